// The surface suite's fixture: brings the module up through the interface
// layer, as the eleven tests do (the layer's bring-up, the HAL boundary that
// records every call and callback, the contract monitor), with every
// callback entry filled: the layer's own entries reach the event log
// through observers, the ones it leaves empty through the suite's
// supplement (service/hal/callback_supplement.h). Registers a client
// application, and offers the checks bounded waits, skips on
// BT_STATUS_UNSUPPORTED and the peer driver. A set-up step that fails stops
// the check before its body runs.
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
#include "testing/hal_event.h"
#include "testing/hal_printers.h"

namespace bt_surface {

// One callback from the module, copied, its fields named as the HAL's entry
// list names the arguments (testing/hal_event.h).
using GattEvent = hal_event::Event;

using EventPredicate = std::function<bool(const GattEvent&)>;

// The setting that lengthens every fixed window in which a check watches
// that nothing arrives (reports nothing can fence): a whole number from 1 to
// kMaxWindowScale, 1 when unset. For devices or emulators much slower than
// the stack's own timing, where a late report would otherwise land after
// the window and a fault go unseen.
constexpr char kWindowScaleSetting[] = "BT_SURFACE_WINDOW_SCALE";
constexpr uint32_t kMaxWindowScale = 1000;
// Reads kWindowScaleSetting; false with *error naming what is wrong (the
// scale then stays 1).
bool ReadWindowScale(std::string* error);
// `ms` lengthened by the window scale.
uint32_t ScaledWindowMs(uint32_t ms);

// The events of the running test, oldest first. Never destroyed: a callback
// may arrive after a test ended.
class EventLog {
 public:
  static EventLog& Get();
  void Clear();
  void Add(GattEvent event);
  // The kept events at or after `from`.
  std::vector<GattEvent> Since(size_t from);
  // How many events came, the ones not kept included: an index for Since
  // and the waits.
  size_t Size();
  // Events of this check that came after the ones a check keeps (the first
  // 20000): counted, not kept.
  size_t NotKept();
  // The callbacks that came on the check's own thread (the one that last
  // called Clear), at most a screenful, and in *count how many in all.
  std::vector<std::string> OnCallingThread(size_t* count);
  // The events from `from` on, one per line ("\n  " before each), at most a
  // screenful, with a count of the rest.
  std::string Listing(size_t from);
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

// Adds an event to the log.
void AddToLog(GattEvent event);

// Copies callback `M`'s arguments into the event log.
template <auto M, typename... A>
void LogCallback(A... args) {
  hal_event::Recording<M, AddToLog>::Call(args...);
}

// Matchers.
EventPredicate Named(const std::string& name);
EventPredicate NamedFor(const std::string& name, int conn_id);
// Events whose name begins with `prefix` ("multi_adv" for the four
// multi-advertising reports).
EventPredicate NamedStartingWith(const std::string& prefix);

using hal_event::AddressText;
using hal_event::BytesText;

// Hands the interface layer the suite's entries for the callbacks its own
// records leave empty (service/hal/callback_supplement.h), each copying into
// the event log; the layer's entries reach the log through the fixtures'
// observers. Called by main before the first test.
void InstallCallbackSupplement();

class SurfaceTest : public ::testing::Test,
                    public bluetooth::hal::BluetoothInterface::Observer {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Whether the check needs the GATT profile; the adapter's checks do not,
  // so a module without one still has them run.
  virtual bool NeedsGatt() const { return true; }

  // Put first in each fixture's SetUp: when a step failed, its destructor
  // turns the failure fatal, so the body does not run.
  class SetUpGuard {
   public:
    explicit SetUpGuard(SurfaceTest* test) : test_(test) {}
    ~SetUpGuard();
    SetUpGuard(const SetUpGuard&) = delete;
    SetUpGuard& operator=(const SetUpGuard&) = delete;

   private:
    SurfaceTest* test_;
  };

  // A set-up step's status: true for BT_STATUS_SUCCESS; the check is
  // skipped for BT_STATUS_UNSUPPORTED (failed where its capability is
  // required), failed for any other.
  bool SetUpStep(const char* operation, bt_status_t status);
  // Fails the check naming `table` and `entry` when the entry a set-up step
  // needs is missing.
  bool NeedEntry(const char* table, const char* entry, bool present);

  void AdapterStateChangedCallback(bt_state_t state) override;

  // Whether `operation` of the client table lies within its size and is
  // set; otherwise it counts as unsupported.
  bool HasEntry(const char* operation, size_t end, bool set);

  // Handles an operation's status: true for BT_STATUS_SUCCESS. For
  // BT_STATUS_UNSUPPORTED the check is skipped naming the operation (or
  // fails when its capability is required); any other status fails the
  // check. Both return false, and the check must return.
  bool Answered(const char* operation, bt_status_t status);

  // Ends the GATT profile as the tear-down does (the fixture's observers
  // removed, then the interface layer's clean-up, which calls the module's);
  // the check has no client application afterwards.
  void CleanUpGatt();

  // Skips the check with `why` unless its capability must not skip.
  void SkipCheck(const std::string& why);

  // Waits for the report `report` matching `match` that `operation` should
  // cause, among the events from `from` on. Fails naming the operation, the
  // report awaited and what came instead when none comes in time.
  bool Await(const char* operation, const char* report,
             const EventPredicate& match, size_t from,
             GattEvent* found = nullptr);
  // The wait of Await without its failure: up to the report bound, or only
  // a short grace when `report` timed out earlier in the run and has not
  // come since (testing/report_history.h); *repeated_since names the check
  // where it timed out then, or is left empty. For the fences whose absence
  // a check tolerates.
  bool AwaitQuietly(const std::string& report, const EventPredicate& match,
                    size_t from, GattEvent* found,
                    std::string* repeated_since = nullptr);
  // Fails when an event matching `match` comes from `from` on within
  // `window_ms` (lengthened by the window scale), naming it and `why` it
  // must not come.
  void ExpectNone(const EventPredicate& match, size_t from, uint32_t window_ms,
                  const std::string& why);

  // The same, but instead of a fixed window it fences: get_gatt_db on
  // `fence_conn`, whose report comes after every report due before it (a
  // connection's reports come in call order, rule 13), then checks what came
  // from `from` on. Falls back to a 100 ms window (scaled) when the fence
  // cannot be set.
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

  // The GATT side of the set-up: the interface layer's GATT bring-up, the
  // suite's observer, a registered client.
  void BringUpGatt();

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

// Names each row of a value-parameterized check by its `name` field, so the
// report reads Suite.Check/Row. Instantiated with an empty prefix, the rows
// stay in their capability's suite: `--gtest_filter='Suite.*'`, the
// coverage line and BT_SURFACE_REQUIRE take them in with its other checks.
struct RowName {
  template <typename Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
    return info.param.name;
  }
};

// Whether the adapter table holds entry `op` within its size, set.
#define ADAPTER_HAS(op)                                           \
  (bt_->size >= offsetof(bt_interface_t, op) + sizeof(bt_->op) && \
   bt_->op != nullptr)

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
