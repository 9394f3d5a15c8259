/*
 * The GATT profile of the simulated stack: the profile table with its init
 * and cleanup (gatt_profile.cc), the client table (gatt_client.cc: client
 * applications, scanning, advertising) and the server table
 * (gatt_server.cc: server applications and the local attribute database).
 * Handlers run on the caller's thread with the state mutex held; reports go
 * to the GATT source of the scheduler, scan results to the scan source.
 */
#pragma once

#include <string>

#include "stack.h"

namespace bt_sim {

// Applications of each kind get ids 1 to kMaxApplications, lowest free first.
constexpr int kMaxApplications = 32;

// The local attribute database spans handles 1 to kLastHandle; the built-in
// GAP and GATT services hold 1 to kFirstServiceHandle - 1, and services that
// servers add get the lowest free range above them.
constexpr int kFirstServiceHandle = 10;
constexpr int kLastHandle = 0xFFFF;

// A characteristic takes two handles (declaration, then value; its handle is
// the value's), a descriptor one, a service declaration one.
constexpr int kCharacteristicHandles = 2;

// Scan rounds: every advertiser in range is reported once per round, the
// first round at once.
constexpr long kScanIntervalUs = 1000;
constexpr long kScanRaceIntervalUs = 20;

// Checks that GATT requests can be served: stack and profile initialised,
// adapter on.
Outcome NeedGatt(const StackState& s) REQUIRES(s.mutex);

// Lowest free application id of `apps`, or 0 when all are taken.
template <typename Map>
int FreeApplicationId(const Map& apps) {
  for (int id = 1; id <= kMaxApplications; ++id) {
    if (apps.find(id) == apps.end()) return id;
  }
  return 0;
}

// The status a GATT report carries: BT_STATUS_FAIL when the settings make
// this operation's report fail, else `status`.
bt_status_t ReportStatus(const StackState& s, GattOp op, bt_status_t status)
    REQUIRES(s.mutex);

std::string SrvcIdText(const btgatt_srvc_id_t* id);

const btgatt_client_interface_t* GattClientInterface();
const btgatt_server_interface_t* GattServerInterface();

}  // namespace bt_sim
