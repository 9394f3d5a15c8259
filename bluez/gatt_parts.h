/*
 * What the GATT side's files share: gatt.cc (server applications and their
 * services), gatt_attributes.cc (the exported attribute objects and the
 * answers to the remote's requests) and gatt_advertising.cc (client
 * applications and their advertisement). The operations are in gatt.h.
 *
 * Thread model: bus thread.
 */
#pragma once

#include <string>
#include <vector>

#include "gatt.h"

namespace bt_bluez {

class Session;

// Flags of a characteristic from its HAL properties and permissions.
std::vector<std::string> CharacteristicFlags(int properties, int permissions);
// Flags of a descriptor from its HAL permissions.
std::vector<std::string> DescriptorFlags(int permissions);

// Exports the service's objects on the bus; on a failure none stays
// exported and the result is false.
bool ExportService(Session* s, GattService* service);
void UnexportService(GattService* service);

// Withdraws the client's advertisement from the stack and the bus.
void StopAdvertisingNow(Session* s, GattClient* client);
// Exports and registers again the advertisement of a client that wants one,
// after the stack or the bus restarted; a failure is logged as its loss.
void RegisterAdvertisementAgain(Session* s, GattClient* client);

}  // namespace bt_bluez
