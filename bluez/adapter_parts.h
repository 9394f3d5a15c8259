/*
 * What the adapter side's files share: adapter.cc (power, name, discovery),
 * device.cc (the devices and their properties) and bond.cc (the bond
 * dialogue). The operations and the bus thread's entry points are in
 * adapter.h.
 *
 * Thread model: bus thread.
 */
#pragma once

#include <systemd/sd-bus.h>

#include <string>

#include "bthal/hal.h"

namespace bt_bluez {

class Session;

// A variant of the reply `m` read as a boolean or a text; false when it is
// not one.
bool ReadBool(sd_bus_message* m, bool* out);
bool ReadText(sd_bus_message* m, std::string* out);

// The path of the stack's device object for `address`, or empty.
std::string DevicePath(Session* s, const bt_bdaddr_t& address);

void ReportAcl(Session* s, const bt_bdaddr_t& address, bool up);
void ReportBond(Session* s, bt_status_t status, const bt_bdaddr_t& address,
                bt_bond_state_t state);
// The set of bonded devices changed (rule 47): the devices the stack lists
// Paired.
void ReportBondedDevices(Session* s);
// Ends the bond attempt with `address` with its one outcome (rule 43); a
// question of it still open is void.
void EndBond(Session* s, const bt_bdaddr_t& address, bt_status_t status,
             bt_bond_state_t state);
// Every bond attempt in progress ends with `status`.
void EndBonds(Session* s, bt_status_t status);

}  // namespace bt_bluez
