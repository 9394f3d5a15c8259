// The fixture of the GATT server checks: the adapter fixture plus a
// registered server with a started service (a characteristic that reads,
// writes, notifies and indicates, its configuration descriptor, a read-only
// characteristic) and the remote central of the remote device control
// table connected to it.
//
// The server callbacks copy into the event log with these fields:
// connection (conn_id, server_if, state = connected, bda), request_read
// (conn_id, trans_id, handle, offset, registered = is_long), request_write
// (conn_id, trans_id, handle, offset, count = length, value, registered =
// need_rsp, is_notify = is_prep), request_exec_write (conn_id, trans_id,
// registered = exec_write), response_confirmation (status, handle),
// indication_sent (conn_id, status), server_mtu_changed (conn_id, mtu), and
// the database reports (status, server_if, handle, start = service handle).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "adapter_surface_test.h"

namespace bt_surface {

// The server callbacks record of the surface suite.
const btgatt_server_callbacks_t* ServerCallbacks();

class ServerSurfaceTest : public AdapterSurfaceTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Registers a server and waits for its id; 0 when the check must return.
  int RegisterServer(uint8_t seed);
  // The central connects; returns the server's conn_id, 0 when the check
  // must return.
  int CentralConnects();
  // The central's log, one line per answer it got.
  std::string CentralLog();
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
