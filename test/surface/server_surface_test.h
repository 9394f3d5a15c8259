// The fixture of the GATT server checks: the adapter fixture plus a
// registered server with a started service (a characteristic that reads,
// writes, notifies and indicates, its configuration descriptor, a read-only
// characteristic) and the remote central of the remote device control
// table connected to it.
//
// The server callbacks copy into the event log with their arguments' names
// (testing/hal_event.h): connection (conn_id, server_if, connected, bda),
// request_read (conn_id, trans_id, attr_handle, offset, is_long),
// request_write (conn_id, trans_id, attr_handle, offset, len = length,
// value, need_rsp, is_prep), request_exec_write (conn_id, trans_id,
// exec_write), response_confirmation (status, handle), indication_sent
// (conn_id, status), server_mtu_changed (conn_id, mtu), and the database
// reports (status, server_if, srvc_handle, char_handle, descr_handle,
// incl_srvc_handle).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "adapter_surface_test.h"

namespace bt_surface {

class ServerSurfaceTest : public AdapterSurfaceTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  bool NeedsGatt() const override { return true; }

  // A server set-up step: `status` must be BT_STATUS_SUCCESS, and `report`
  // (matching `match`, from `from` on) must come and carry status 0; else
  // the check fails naming the step. Stores the report in *found.
  bool ServerStep(const char* operation, bt_status_t status, const char* report,
                  const EventPredicate& match, size_t from,
                  GattEvent* found = nullptr);

  // Registers a server and waits for its id; 0 when the check must return.
  int RegisterServer(uint8_t seed);
  // The central connects; returns the server's conn_id, 0 when the check
  // must return.
  int CentralConnects();
  // The central's log, one line per answer it got.
  std::string CentralLog();
  // Whether the stack behind the module answers the central on its own in
  // the way `caveat` (a bt_central_caveat_t bit) names (central_caveats,
  // read within the table's size); then the check is skipped with `why`.
  bool SkipOnCaveat(uint32_t caveat, const char* why);
  // Calls a central entry and checks it worked.
  bool Central(const char* what, int result);
  // Answers `trans_id` with `status` and `value`.
  bt_status_t Respond(int conn_id, int trans_id, int status, uint16_t handle,
                      const std::vector<uint8_t>& value, uint16_t offset = 0);

  const btgatt_server_interface_t* server_ = nullptr;
  int server_if_ = 0;
  int service_ = 0;
  uint16_t value_handle_ = 0;  // read, write, write command, notify, indicate
  uint16_t cccd_handle_ = 0;   // its configuration descriptor
  uint16_t read_only_handle_ = 0;
  bt_bdaddr_t central_address_{};
};

// Whether the server table holds entry `op` within its size, set.
#define SERVER_HAS(op)                                                  \
  (server_->size >=                                                     \
       offsetof(btgatt_server_interface_t, op) + sizeof(server_->op) && \
   server_->op != nullptr)

}  // namespace bt_surface
