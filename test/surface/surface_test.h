// The surface suite's fixture: brings the module up with complete callback
// records of its own (every client and server entry filled, handed to the
// module through the HAL boundary so that the record and the contract
// monitor see all of it), registers a client application, and offers the
// checks bounded waits, skips on BT_STATUS_UNSUPPORTED and the peer driver.
//
// Thread model: the fixture runs on the test thread; the callbacks run on
// the module's threads and only append to the event log (its own mutex and
// condition variable) and run the test's hook, with no lock held.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bthal/hal.h"
#include "peer_driver.h"
#include "service/hal/bluetooth_interface.h"
#include "service/hal/text_helpers.h"

namespace bt_surface {

// One callback from the module, copied.
struct GattEvent {
  std::string name;  // the callback entry without "_cb"
  int conn_id = 0;
  int status = 0;
  int client_if = 0;
  int handle = 0;
  int registered = -1;
  int mtu = 0;
  int rssi = 0;
  int is_notify = -1;
  int start = 0;
  int end = 0;
  int count = 0;
  bool has_address = false;
  bt_bdaddr_t bda{};
  std::vector<uint8_t> value;
  std::vector<btgatt_db_element_t> db;
  // Adapter and server reports (adapter_surface_test.h): a bond, ACL or
  // discovery state, an SSP variant and pass key, property records copied.
  int state = -1;
  int variant = -1;
  uint32_t passkey = 0;
  int server_if = 0;
  int trans_id = 0;
  int offset = 0;
  std::vector<std::pair<int, std::vector<uint8_t>>> properties;
  uint64_t sequence = 0;

  // One line naming the callback and its arguments, module bytes escaped.
  std::string Text() const;
};

using EventPredicate = std::function<bool(const GattEvent&)>;

// The events of the running test, oldest first. Never destroyed: a callback
// may arrive after a test ended.
class EventLog {
 public:
  static EventLog& Get();
  void Clear();
  void Add(GattEvent event);
  std::vector<GattEvent> Since(size_t from);
  size_t Size();
  // Waits until an event at or after `from` matches; stores it and returns
  // true, or returns false once `timeout_ms` ran out.
  bool WaitFor(size_t from, const EventPredicate& match, uint32_t timeout_ms,
               GattEvent* found);
  // Waits until `count` events at or after `from` match.
  bool WaitForCount(size_t from, const EventPredicate& match, size_t count,
                    uint32_t timeout_ms);
  // Called on the callback's thread after each event is added (no lock
  // held); null removes it.
  void SetHook(std::function<void(const GattEvent&)> hook);
};

// Matchers.
EventPredicate Named(const std::string& name);
EventPredicate NamedFor(const std::string& name, int conn_id);

std::string AddressText(const bt_bdaddr_t& address);
std::string BytesText(const std::vector<uint8_t>& bytes);

class SurfaceTest : public ::testing::Test,
                    public bluetooth::hal::BluetoothInterface::Observer {
 protected:
  void SetUp() override;
  void TearDown() override;

  void AdapterStateChangedCallback(bt_state_t state) override;

  // Whether `operation` of the client table lies within its size and is
  // set; otherwise it counts as unsupported.
  bool HasEntry(const char* operation, size_t end, bool set);

  // Handles an operation's status: true for BT_STATUS_SUCCESS. For
  // BT_STATUS_UNSUPPORTED the check is skipped naming the operation (or
  // fails when its capability is required); any other status fails the
  // check. Both return false, and the check must return.
  bool Answered(const char* operation, bt_status_t status);

  // Skips the check with `why` unless its capability must not skip.
  void SkipCheck(const std::string& why);

  // Waits for the report `report` matching `match` that `operation` should
  // cause, among the events from `from` on. Fails naming the operation, the
  // report awaited and what came instead when none comes in time.
  bool Await(const char* operation, const char* report,
             const EventPredicate& match, size_t from,
             GattEvent* found = nullptr);
  // Fails when an event matching `match` comes from `from` on within
  // `window_ms`, naming it and `why` it must not come.
  void ExpectNone(const EventPredicate& match, size_t from, uint32_t window_ms,
                  const std::string& why);

  // The same, but instead of a fixed window it fences: get_gatt_db on
  // `fence_conn`, whose report comes after every report due before it (a
  // connection's reports come in call order, rule 13), then checks what came
  // from `from` on. Falls back to a 100 ms window when the fence cannot be
  // set.
  void ExpectNoneUpToFence(const EventPredicate& match, size_t from,
                           int fence_conn, const std::string& why);

  // A connection to the peer's GATT server: the peer driver must be there
  // (else the check is skipped). Returns 0 when the check must return.
  int ConnectToPeer(int client_if = 0);
  // A connection whose database was searched.
  int ConnectAndSearch();
  // The handle of the attribute playing `role`; 0 (check skipped) if none.
  uint16_t Need(bt_peer_role_t role, const char* what);
  // Reads a characteristic and returns its report (status and value).
  bool Read(int conn_id, uint16_t handle, int auth_req, GattEvent* report,
            bool descriptor = false);
  bool Write(int conn_id, uint16_t handle, int write_type,
             const std::vector<uint8_t>& value, GattEvent* report,
             bool descriptor = false);
  // Registers a second client application.
  int RegisterClient(uint8_t seed);

  bool Stopped() const {
    return HasFatalFailure() || IsSkipped() || HasFailure();
  }

  const bt_interface_t* bt_ = nullptr;
  const btgatt_interface_t* gatt_ = nullptr;
  const btgatt_client_interface_t* client_ = nullptr;
  std::unique_ptr<PeerDriver> peer_;
  std::string why_no_peer_;
  bt_bdaddr_t peer_address_{};
  int client_if_ = 0;
  uint32_t timeout_ms_ = 10000;
  bool gatt_up_ = false;
  bool adapter_up_ = false;
};

// Whether the client table holds entry `op` within its size, set.
#define CLIENT_HAS(op)                                                  \
  (client_->size >=                                                     \
       offsetof(btgatt_client_interface_t, op) + sizeof(client_->op) && \
   client_->op != nullptr)

// Calls client operation `op` with the arguments after it, skipping or
// failing the check (and returning from it) unless it returned
// BT_STATUS_SUCCESS.
#define SURFACE_CALL(op, ...)                                              \
  do {                                                                     \
    if (!HasEntry(                                                         \
            #op,                                                           \
            offsetof(btgatt_client_interface_t, op) + sizeof(client_->op), \
            CLIENT_HAS(op)))                                               \
      return;                                                              \
    if (!Answered(#op, client_->op(__VA_ARGS__))) return;                  \
  } while (0)

// Runs a fixture step and returns from the check when it failed or skipped.
#define SURFACE_STEP(step) \
  do {                     \
    step;                  \
    if (Stopped()) return; \
  } while (0)

}  // namespace bt_surface
