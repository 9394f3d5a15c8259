/*
 * Gathers the callbacks of a Bluetooth HAL module in one process-wide log, and implements the
 * fixture that brings the module up, drives its GATT client and judges what it reports. Callbacks
 * reach the log through the supplement's records or through observers, on whatever thread the
 * module uses. A fixture step takes the log's size, calls a table entry, judges the immediate
 * status, then waits for a matching event from that position on. Reports that time out are
 * remembered across checks, so that a later wait for them is short. SetUp clears the log first;
 * TearDown reads it before it undoes the bring-up in reverse.
 */
#include "surface_test.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "adapter/bluetooth_test.h"
#include "coverage.h"
#include "platform/mutex.h"
#include "service/hal/bluetooth_gatt_interface.h"
#include "service/hal/callback_supplement.h"
#include "service/hal/text_helpers.h"
#include "testing/report_history.h"

namespace bt_surface {
namespace {

using bluetooth::hal::BluetoothGattInterface;
using bluetooth::hal::BluetoothInterface;

// Events kept per check: the first ones, and a count of the rest, so that a
// module that floods callbacks cannot exhaust the program's memory.
constexpr size_t kEventsKept = 20000;
// Events a failure message lists at most: a screenful.
constexpr size_t kEventsListed = 20;

// What the EventLog methods work on, shared between the check's thread and the module's. Clear
// resets the events and the thread records for each check, but leaves `sequence` and `hook` as
// they are.
struct LogState {
  platform::Mutex mutex;
  platform::CondVar changed;
  std::vector<GattEvent> events GUARDED_BY(mutex);
  // Events that came after the first kEventsKept of the check.
  size_t not_kept GUARDED_BY(mutex) = 0;
  // Numbers events over the whole process: Clear does not reset it, so two events never share a
  // number. ExpectNoneUpToFence relies on this to tell the fence's own report from others.
  uint64_t sequence GUARDED_BY(mutex) = 0;
  // Shared ownership lets Add copy the pointer under the lock and call the hook after releasing
  // it, even if SetHook replaces the hook in between.
  std::shared_ptr<std::function<void(const GattEvent&)>> hook GUARDED_BY(mutex);
  // The check's own thread (set by Clear), and the first callbacks that came
  // on it: rule 3 wants every callback on a thread of the module's.
  std::thread::id test_thread GUARDED_BY(mutex);
  // Holds at most kEventsListed texts; the count beside it goes on rising, so TearDown can say how
  // many more there were.
  std::vector<std::string> on_test_thread GUARDED_BY(mutex);
  size_t on_test_thread_count GUARDED_BY(mutex) = 0;
};

// Allocated once and never freed, so that a callback on a module thread during process exit still
// finds a live mutex and vector.
LogState& TheLog() {
  static auto* state = new LogState();
  return *state;
}

// Records with every entry copying what it got (rule 2) into the log. The
// layer fills in only the entries its own records leave empty; the records
// live for the process, as a module thread may call them at exit.
const bt_callbacks_t kAdapterRecord =
    hal_event::RecordingCallbacks<bt_callbacks_t, AddToLog>();
const btgatt_client_callbacks_t kClientRecord =
    hal_event::RecordingCallbacks<btgatt_client_callbacks_t, AddToLog>();
const btgatt_server_callbacks_t kServerRecord =
    hal_event::RecordingCallbacks<btgatt_server_callbacks_t, AddToLog>();
const bluetooth::hal::CallbackSupplement kSupplement = {
    &kAdapterRecord, &kClientRecord, &kServerRecord};

// The GATT callbacks the layer passes on to observers, back in the entry
// list's argument order and copied the same way.
class GattObserver : public BluetoothGattInterface::ClientObserver,
                     public BluetoothGattInterface::ServerObserver {
 public:
  using Iface = BluetoothGattInterface;
  // M names the entry of the C callback table under which the event is logged. The arguments must
  // stand in that entry's order, which is not always the order the observer method receives them
  // in.
  template <auto M, typename... A>
  static void Copy(A... args) {
    LogCallback<M>(args...);
  }
  // The table entries take non-const pointers where observers get references, hence the cast. The
  // pointer is to the caller's object, so it may be used only while the callback runs.
  static bt_bdaddr_t* Address(const bt_bdaddr_t& bda) {
    return const_cast<bt_bdaddr_t*>(&bda);
  }
  static bt_uuid_t* Uuid(const bt_uuid_t& uuid) {
    return const_cast<bt_uuid_t*>(&uuid);
  }
  using C = btgatt_client_callbacks_t;
  using S = btgatt_server_callbacks_t;

  // Client.
  void RegisterClientCallback(Iface*, int status, int client_if,
                              const bt_uuid_t& uuid) override {
    Copy<&C::register_client_cb>(status, client_if, Uuid(uuid));
  }
  void ScanResultCallback(Iface*, const bt_bdaddr_t& bda, int rssi,
                          uint8_t* adv_data) override {
    Copy<&C::scan_result_cb>(Address(bda), rssi, adv_data);
  }
  void ConnectCallback(Iface*, int conn_id, int status, int client_if,
                       const bt_bdaddr_t& bda) override {
    Copy<&C::open_cb>(conn_id, status, client_if, Address(bda));
  }
  void DisconnectCallback(Iface*, int conn_id, int status, int client_if,
                          const bt_bdaddr_t& bda) override {
    Copy<&C::close_cb>(conn_id, status, client_if, Address(bda));
  }
  void SearchCompleteCallback(Iface*, int conn_id, int status) override {
    Copy<&C::search_complete_cb>(conn_id, status);
  }
  void RegisterForNotificationCallback(Iface*, int conn_id, int status,
                                       int registered,
                                       uint16_t handle) override {
    // The order changes here: the observer gets status before registered, the table entry takes
    // registered before status. For connection 3 with status 0 and registered 1, the entry's
    // arguments are 3, 1, 0, handle; passing them straight through would log a successful
    // registration as status 1.
    Copy<&C::register_for_notification_cb>(conn_id, registered, status, handle);
  }
  void NotifyCallback(Iface*, int conn_id,
                      const btgatt_notify_params_t* params) override {
    Copy<&C::notify_cb>(conn_id, const_cast<btgatt_notify_params_t*>(params));
  }
  void WriteCharacteristicCallback(Iface*, int conn_id, int status,
                                   uint16_t handle) override {
    Copy<&C::write_characteristic_cb>(conn_id, status, handle);
  }
  void WriteDescriptorCallback(Iface*, int conn_id, int status,
                               uint16_t handle) override {
    Copy<&C::write_descriptor_cb>(conn_id, status, handle);
  }
  void ListenCallback(Iface*, int status, int client_if) override {
    Copy<&C::listen_cb>(status, client_if);
  }
  // The client's form of this callback, which carries a status. The server observer's method has
  // the same name but only conn_id and mtu, so the argument list alone decides which of the two is
  // overridden.
  void MtuChangedCallback(Iface*, int conn_id, int status, int mtu) override {
    Copy<&C::configure_mtu_cb>(conn_id, status, mtu);
  }
  void MultiAdvEnableCallback(Iface*, int client_if, int status) override {
    Copy<&C::multi_adv_enable_cb>(client_if, status);
  }
  void MultiAdvUpdateCallback(Iface*, int client_if, int status) override {
    Copy<&C::multi_adv_update_cb>(client_if, status);
  }
  void MultiAdvDataCallback(Iface*, int client_if, int status) override {
    Copy<&C::multi_adv_data_cb>(client_if, status);
  }
  void MultiAdvDisableCallback(Iface*, int client_if, int status) override {
    Copy<&C::multi_adv_disable_cb>(client_if, status);
  }
  void GetGattDbCallback(Iface*, int conn_id, btgatt_db_element_t* db,
                         int count) override {
    Copy<&C::get_gatt_db_cb>(conn_id, db, count);
  }
  void ServicesRemovedCallback(Iface*, int conn_id, uint16_t start,
                               uint16_t end) override {
    Copy<&C::services_removed_cb>(conn_id, start, end);
  }
  void ServicesAddedCallback(Iface*, int conn_id, btgatt_db_element_t* added,
                             int count) override {
    Copy<&C::services_added_cb>(conn_id, added, count);
  }

  // Server.
  void RegisterServerCallback(Iface*, int status, int server_if,
                              const bt_uuid_t& uuid) override {
    Copy<&S::register_server_cb>(status, server_if, Uuid(uuid));
  }
  void ConnectionCallback(Iface*, int conn_id, int server_if, int connected,
                          const bt_bdaddr_t& bda) override {
    Copy<&S::connection_cb>(conn_id, server_if, connected, Address(bda));
  }
  void ServiceAddedCallback(Iface*, int status, int server_if,
                            const btgatt_srvc_id_t& id,
                            int srvc_handle) override {
    Copy<&S::service_added_cb>(status, server_if,
                               const_cast<btgatt_srvc_id_t*>(&id), srvc_handle);
  }
  void CharacteristicAddedCallback(Iface*, int status, int server_if,
                                   const bt_uuid_t& uuid, int srvc_handle,
                                   int char_handle) override {
    Copy<&S::characteristic_added_cb>(status, server_if, Uuid(uuid),
                                      srvc_handle, char_handle);
  }
  void DescriptorAddedCallback(Iface*, int status, int server_if,
                               const bt_uuid_t& uuid, int srvc_handle,
                               int descr_handle) override {
    Copy<&S::descriptor_added_cb>(status, server_if, Uuid(uuid), srvc_handle,
                                  descr_handle);
  }
  void ServiceStartedCallback(Iface*, int status, int server_if,
                              int srvc_handle) override {
    Copy<&S::service_started_cb>(status, server_if, srvc_handle);
  }
  void ServiceStoppedCallback(Iface*, int status, int server_if,
                              int srvc_handle) override {
    Copy<&S::service_stopped_cb>(status, server_if, srvc_handle);
  }
  void ServiceDeletedCallback(Iface*, int status, int server_if,
                              int srvc_handle) override {
    Copy<&S::service_deleted_cb>(status, server_if, srvc_handle);
  }
  void RequestReadCallback(Iface*, int conn_id, int trans_id,
                           const bt_bdaddr_t& bda, int attr_handle, int offset,
                           bool is_long) override {
    Copy<&S::request_read_cb>(conn_id, trans_id, Address(bda), attr_handle,
                              offset, is_long);
  }
  void RequestWriteCallback(Iface*, int conn_id, int trans_id,
                            const bt_bdaddr_t& bda, int attr_handle, int offset,
                            int length, bool need_rsp, bool is_prep,
                            uint8_t* value) override {
    Copy<&S::request_write_cb>(conn_id, trans_id, Address(bda), attr_handle,
                               offset, length, need_rsp, is_prep, value);
  }
  void RequestExecWriteCallback(Iface*, int conn_id, int trans_id,
                                const bt_bdaddr_t& bda,
                                int exec_write) override {
    Copy<&S::request_exec_write_cb>(conn_id, trans_id, Address(bda),
                                    exec_write);
  }
  void ResponseConfirmationCallback(Iface*, int status, int handle) override {
    Copy<&S::response_confirmation_cb>(status, handle);
  }
  void IndicationSentCallback(Iface*, int conn_id, int status) override {
    Copy<&S::indication_sent_cb>(conn_id, status);
  }
  void MtuChangedCallback(Iface*, int conn_id, int mtu) override {
    Copy<&S::mtu_changed_cb>(conn_id, mtu);
  }
};

// Never destroyed: the layer's lists may still hold it while a module
// thread calls back at exit.
GattObserver& TheGattObserver() {
  static auto* observer = new GattObserver();
  return *observer;
}

// The reports that timed out and have not arrived since, with what matches
// them, so that the event log can note their arrival (report_history.h).
// Never destroyed: module threads add events until the process ends.
struct MissingReports {
  // Separate from the log's mutex, and no function here holds both: Add calls NoteArrivals after
  // it has released the log, and AwaitQuietly calls NoteMissing after WaitFor has returned.
  platform::Mutex mutex;
  std::vector<std::pair<std::string, EventPredicate>> reports GUARDED_BY(mutex);
};

MissingReports& TheMissingReports() {
  static MissingReports* missing = new MissingReports;
  return *missing;
}

// Records a timeout in the report history and remembers the predicate, so that a late arrival can
// be recognised. The predicate outlives the check that made it and later runs on module threads,
// so it must own what it captures and not refer to the check's locals.
void NoteMissing(const std::string& report, const EventPredicate& match) {
  report_history::NoteTimedOut(report, report_history::CurrentTestName());
  MissingReports& m = TheMissingReports();
  platform::MutexLock lock(m.mutex);
  for (const auto& entry : m.reports) {
    // One entry is kept per report text: a second timeout goes into the history again, but the
    // predicate stored first stays in use.
    if (entry.first == report) return;
  }
  m.reports.emplace_back(report, match);
}

// Runs for each event added, including those the log is too full to keep. One event can settle
// several missing reports, so the loop goes on after a match.
void NoteArrivals(const GattEvent& event) {
  MissingReports& m = TheMissingReports();
  platform::MutexLock lock(m.mutex);
  for (size_t i = 0; i < m.reports.size();) {
    if (m.reports[i].second(event)) {
      report_history::NoteArrived(m.reports[i].first);
      // Erasing moves the next entry into position i, so i advances only when nothing was erased;
      // otherwise that entry would be passed over.
      m.reports.erase(m.reports.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
}

}  // namespace

// Hands the layer a pointer to the static supplement. The records are meant for the layer's own
// bring-up, so this has to come before the adapter and GATT profile are initialized.
void InstallCallbackSupplement() {
  bluetooth::hal::SetCallbackSupplement(&kSupplement);
}

void AddToLog(GattEvent event) { EventLog::Get().Add(std::move(event)); }

namespace {
// Read once by main before any check runs, then only read.
std::atomic<uint32_t> window_scale{1};
}  // namespace

// Falls back to 1 before reading the environment, so an unset or rejected setting leaves the
// windows at their plain length. Returns false and fills *error only for a value that is set but
// not acceptable.
bool ReadWindowScale(std::string* error) {
  window_scale = 1;
  const char* text = getenv(kWindowScaleSetting);
  if (text == nullptr) return true;
  char* end = nullptr;
  errno = 0;
  const long long value = strtoll(text, &end, 10);
  // The first-character test turns away what strtoll would accept: an empty string, leading blanks
  // as in " 5" and signs as in "+5". The *end test catches trailing text as in "3x", and errno
  // catches a number too large for long long. The message quotes at most 40 characters of the
  // value.
  if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 ||
      value < 1 || value > kMaxWindowScale) {
    *error = std::string("invalid value for ") + kWindowScaleSetting + ": \"" +
             std::string(text).substr(0, 40) +
             "\" (expected a whole number from 1 to " +
             std::to_string(kMaxWindowScale) +
             " by which the windows that watch that nothing arrives are "
             "lengthened; unset it for 1)";
    return false;
  }
  window_scale = static_cast<uint32_t>(value);
  return true;
}

// Used for windows that must stay quiet, which are always waited out in full when a check passes:
// with a factor of 3, a window of 100 ms becomes 300 ms. The product is computed in 32 bits, so it
// has to stay below 2^32.
uint32_t ScaledWindowMs(uint32_t ms) { return ms * window_scale.load(); }

// The object itself is only a handle: the methods below keep their state in TheLog(), which
// outlives it.
EventLog& EventLog::Get() {
  static EventLog log;
  return log;
}

// Must run on the check's own thread, because the calling thread's id becomes the one that
// callbacks must not arrive on. Positions taken with Size() before a Clear no longer mean anything
// after it.
void EventLog::Clear() {
  LogState& s = TheLog();
  platform::MutexLock lock(s.mutex);
  s.events.clear();
  s.not_kept = 0;
  s.test_thread = std::this_thread::get_id();
  s.on_test_thread.clear();
  s.on_test_thread_count = 0;
}

// Called on the thread the callback came on. Numbering, storing and waking waiters happen under
// the lock; the missing-report check and the hook run after it is released, so a hook can itself
// call EventLog methods without blocking on this mutex.
void EventLog::Add(GattEvent event) {
  LogState& s = TheLog();
  std::shared_ptr<std::function<void(const GattEvent&)>> hook;
  {
    platform::MutexLock lock(s.mutex);
    // Set before the event is copied into the vector, so the stored event and the one the hook
    // sees carry the same number.
    event.sequence = s.sequence++;
    hook = s.hook;
    if (std::this_thread::get_id() == s.test_thread) {
      if (s.on_test_thread.size() < kEventsListed)
        s.on_test_thread.push_back(event.Text());
      ++s.on_test_thread_count;
    }
    // Once the log is full, an event is only counted and waiters are not woken: they search the
    // stored events, so it could not satisfy them. It still reaches NoteArrivals and the hook.
    if (s.events.size() < kEventsKept) {
      s.events.push_back(event);
      s.changed.NotifyAll();
    } else {
      ++s.not_kept;
    }
  }
  NoteArrivals(event);
  if (hook != nullptr) (*hook)(event);
}

// Returns copies, so the caller can go through them without the lock while more events arrive. A
// position at or past the stored events gives an empty result, which can happen because Size()
// also counts events that were not kept.
std::vector<GattEvent> EventLog::Since(size_t from) {
  LogState& s = TheLog();
  platform::MutexLock lock(s.mutex);
  if (from >= s.events.size()) return {};
  return std::vector<GattEvent>(s.events.begin() + static_cast<long>(from),
                                s.events.end());
}

// The position callers take before an operation and pass as `from` afterwards. With 20000 events
// kept and 5 dropped it is 20005, past the stored events, so a search from there finds nothing.
size_t EventLog::Size() {
  LogState& s = TheLog();
  platform::MutexLock lock(s.mutex);
  return s.events.size() + s.not_kept;
}

std::vector<std::string> EventLog::OnCallingThread(size_t* count) {
  LogState& s = TheLog();
  platform::MutexLock lock(s.mutex);
  *count = s.on_test_thread_count;
  return s.on_test_thread;
}

size_t EventLog::NotKept() {
  LogState& s = TheLog();
  platform::MutexLock lock(s.mutex);
  return s.not_kept;
}

// Builds the list shown in failure messages, or an empty string when there is nothing to tell.
// Since and NotKept lock separately, so events may arrive between the two readings; the text is a
// diagnosis, not an exact snapshot.
std::string EventLog::Listing(size_t from) {
  const std::vector<GattEvent> events = Since(from);
  const size_t not_kept = NotKept();
  std::string text;
  for (size_t i = 0; i < events.size() && i < kEventsListed; ++i) {
    text += "\n  " + events[i].Text();
  }
  // Stored events beyond the listed ones, plus those never stored. 25 events with none dropped
  // give 25 - 20 + 0 = 5; 3 events give 3 - 3 + 0 = 0, and the line is omitted.
  const size_t left_out =
      events.size() - std::min(events.size(), kEventsListed) + not_kept;
  if (left_out > 0) {
    text += "\n  ... and " + std::to_string(left_out) + " more";
    if (not_kept > 0) {
      text += " (" + std::to_string(not_kept) + " past the " +
              std::to_string(kEventsKept) + " events a check keeps)";
    }
  }
  return text;
}

// Finds the first matching event at or after `from`, whether it is already logged or comes before
// the timeout. The predicate runs with the log's mutex held, so it must not call EventLog methods.
bool EventLog::WaitFor(size_t from, const EventPredicate& match,
                       uint32_t timeout_ms, GattEvent* found) {
  LogState& s = TheLog();
  platform::MutexLock lock(s.mutex);
  size_t next = from;
  // One deadline is fixed for the whole wait; restarting the timeout on each wake-up would let a
  // stream of unrelated events prolong it without end.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    // `next` survives the wait, so each event is tested once and a wake-up costs only the events
    // that are new.
    for (; next < s.events.size(); ++next) {
      if (match(s.events[next])) {
        if (found != nullptr) *found = s.events[next];
        return true;
      }
    }
    // A timeout ends the wait only if no untested event is left. An event stored just as the
    // deadline passed is therefore still looked at in one more round.
    if (!s.changed.WaitUntil(s.mutex, deadline) && next >= s.events.size()) {
      return false;
    }
  }
}

// Recounts from `from` each time the condition is evaluated, so it needs no state between
// wake-ups. As in WaitFor, the predicate runs under the log's mutex. Only stored events count, and
// a count of 0 is met at once.
bool EventLog::WaitForCount(size_t from, const EventPredicate& match,
                            size_t count, uint32_t timeout_ms) {
  LogState& s = TheLog();
  platform::MutexLock lock(s.mutex);
  return s.changed.WaitFor(s.mutex, std::chrono::milliseconds(timeout_ms),
                           [&]() REQUIRES(s.mutex) {
                             size_t n = 0;
                             for (size_t i = from; i < s.events.size(); ++i)
                               n += match(s.events[i]) ? 1 : 0;
                             return n >= count;
                           });
}

// An empty function is stored as a null pointer, which is what Add tests for. Replacing the hook
// does not wait for a call in progress: a module thread that has already copied the old one may
// still run it after this returns, so what a hook captures has to live that long.
void EventLog::SetHook(std::function<void(const GattEvent&)> hook) {
  LogState& s = TheLog();
  platform::MutexLock lock(s.mutex);
  s.hook = hook ? std::make_shared<std::function<void(const GattEvent&)>>(
                      std::move(hook))
                : nullptr;
}

// Captures a copy of the name, as do the two predicates below, because NoteMissing may keep the
// predicate long after the caller's string is gone.
EventPredicate Named(const std::string& name) {
  return [name](const GattEvent& e) { return e.name == name; };
}

EventPredicate NamedFor(const std::string& name, int conn_id) {
  return [name, conn_id](const GattEvent& e) {
    return e.name == name && e.conn_id == conn_id;
  };
}

EventPredicate NamedStartingWith(const std::string& prefix) {
  // rfind with position 0 can match only at the start, so the rest of the name is not searched:
  // the prefix "read_" accepts "read_descriptor" but not "request_read_x".
  return [prefix](const GattEvent& e) { return e.name.rfind(prefix, 0) == 0; };
}

// --- The fixture -------------------------------------------------------------

SurfaceTest::SetUpGuard::~SetUpGuard() {
  // A set-up step that failed stops the check: the body would run on a
  // table or an id that is not there.
  if (test_->HasFailure() && !test_->HasFatalFailure()) {
    // GoogleTest skips the body only after a fatal failure or a skip, while the set-up helpers
    // report non-fatal ones. The failed parts are counted here before the fatal one below is
    // added, so that one is not included.
    const testing::TestResult* result =
        testing::UnitTest::GetInstance()->current_test_info()->result();
    int failures = 0;
    for (int i = 0; i < result->total_part_count(); ++i)
      failures += result->GetTestPartResult(i).failed() ? 1 : 0;
    NoteSetUpStopped(failures);
    // FAIL() expands to a return with a void expression, which a destructor may not contain; the
    // lambda gives it a function to return from.
    [] { FAIL() << "the check's set-up failed (above), so it did not run"; }();
  }
}

// Judges the immediate answer of a set-up call. An unsupported operation goes to SkipCheck, any
// other error is a failure, and the caller has to return on false in both cases.
bool SurfaceTest::SetUpStep(const char* operation, bt_status_t status) {
  NoteCall(operation, status);
  if (status == BT_STATUS_SUCCESS) return true;
  if (status == BT_STATUS_UNSUPPORTED) {
    SkipCheck(std::string(operation) + " answered BT_STATUS_UNSUPPORTED");
    return false;
  }
  ADD_FAILURE() << operation << " returned " << StatusDescription(status)
                << "; the check's set-up needs BT_STATUS_SUCCESS";
  return false;
}

// Treats a missing entry as a failure, unlike HasEntry, which treats it as an unsupported
// operation. It only reports, so the caller must not make the call when it returns false.
bool SurfaceTest::NeedEntry(const char* table, const char* entry,
                            bool present) {
  if (present) return true;
  ADD_FAILURE() << "the module's " << table << " has no `" << entry
                << "`: the check's set-up needs it, so it was not called";
  return false;
}

void SurfaceTest::SetUp() {
  // Declared first so that its destructor runs on every way out of SetUp, including the returns
  // hidden in the ASSERT macros.
  SetUpGuard guard(this);
  std::string error;
  ASSERT_TRUE(ReadReportTimeout(&timeout_ms_, &error)) << error;
  ASSERT_TRUE(report_history::SettingProblem().empty())
      << report_history::SettingProblem();
  // Done before the bring-up, so that callbacks sent during it belong to this check and are
  // compared with this thread.
  EventLog::Get().Clear();
  EventLog::Get().SetHook(nullptr);
  BluetoothInterface::Initialize();
  ASSERT_TRUE(BluetoothInterface::IsInitialized())
      << "Bluetooth bring-up failed: "
      << BluetoothInterface::LastInitializeError();
  // The bring-up succeeded, so the module's init and set_os_callouts
  // returned BT_STATUS_SUCCESS.
  NoteCall("init", BT_STATUS_SUCCESS);
  NoteCall("set_os_callouts", BT_STATUS_SUCCESS);
  BluetoothInterface::Get()->AddObserver(this);
  // Set as soon as there is something to undo: TearDown also runs after a set-up that stopped
  // further down, and this flag tells it to remove the observer and clean up.
  adapter_up_ = true;
  bt_ = BluetoothInterface::Get()->GetHALInterface();
  ASSERT_NE(nullptr, bt_) << "the module gave no adapter table";

  // Taken before the call, because the report comes on another thread and may be logged before
  // enable returns. A position taken afterwards could lie behind it, and the wait would time out.
  // The other operations here follow the same order.
  const size_t from = EventLog::Get().Size();
  if (!NeedEntry("adapter table", "enable", ADAPTER_HAS(enable))) return;
  const bt_status_t enabled = bt_->enable(false);
  // A module that cannot switch its adapter on offers none of the surface:
  // every check skips (or fails where a capability is required).
  if (!SetUpStep("enable", enabled)) return;
  if (!Await(
          "enable", "adapter_state_changed(BT_STATE_ON)",
          [](const GattEvent& e) {
            return e.name == "adapter_state_changed" && e.state == BT_STATE_ON;
          },
          from)) {
    return;
  }
  if (!NeedsGatt()) return;
  BringUpGatt();
  // BringUpGatt returns nothing, so a failure or skip inside it has to be asked for here.
  if (Stopped()) return;
  // Having no peer is not a set-up failure. The reason is kept for ConnectToPeer, which skips only
  // the checks that need a connection.
  peer_ = PeerDriverForLoadedModule(&why_no_peer_);
  if (peer_ != nullptr && !peer_->ServerAddress(&peer_address_)) {
    why_no_peer_ = peer_->Name() + " gives no server address";
    peer_.reset();
  }
}

void SurfaceTest::BringUpGatt() {
  // The layer's bring-up: it takes the profile table through the adapter
  // table, checks its sizes, and starts the profile with its records (the
  // suite's entries filling what they leave empty) through the boundary.
  if (!BluetoothGattInterface::Initialize()) {
    // The wording of the layer's error decides the outcome: the two texts searched for below mean
    // the capability is not offered and lead to a skip, anything else is a failure. A change to
    // those messages has to be matched here.
    const std::string cause = BluetoothGattInterface::LastInitializeError();
    if (cause.find("returned null") != std::string::npos) {
      // No GATT profile at all: none of this check's capability is offered.
      NoteCall("get_profile_interface", BT_STATUS_UNSUPPORTED);
      SkipCheck(cause);
      return;
    }
    if (cause.find("init returned BT_STATUS_UNSUPPORTED") !=
        std::string::npos) {
      // The profile's init can only have answered if its table was obtained, so the lookup is
      // noted as a success and only gatt.init as unsupported.
      NoteCall("get_profile_interface", BT_STATUS_SUCCESS);
      NoteCall("gatt.init", BT_STATUS_UNSUPPORTED);
      SkipCheck(cause);
      return;
    }
    ADD_FAILURE() << "GATT bring-up failed: " << cause;
    return;
  }
  NoteCall("get_profile_interface", BT_STATUS_SUCCESS);
  NoteCall("gatt.init", BT_STATUS_SUCCESS);
  // Set before the remaining steps, so that TearDown removes the observers and cleans up the
  // profile even if one of them fails.
  gatt_up_ = true;
  BluetoothGattInterface::Get()->AddClientObserver(&TheGattObserver());
  BluetoothGattInterface::Get()->AddServerObserver(&TheGattObserver());
  client_ = BluetoothGattInterface::Get()->GetClientHALInterface();
  if (!NeedEntry("GATT profile table", "client", client_ != nullptr)) return;
  // unregister_client is required up front although only TearDown calls it: a client registered
  // without it could not be released, and TearDown calls the entry without testing for it.
  if (!NeedEntry("GATT client table", "register_client",
                 CLIENT_HAS(register_client)) ||
      !NeedEntry("GATT client table", "unregister_client",
                 CLIENT_HAS(unregister_client))) {
    return;
  }
  client_if_ = RegisterClient(0x51);
}

// Does nothing when GATT is not up, so it may be called more than once. The observers are removed
// while the interface still exists, and client_if_ is zeroed because the id ends with the profile.
void SurfaceTest::CleanUpGatt() {
  if (!gatt_up_) return;
  BluetoothGattInterface::Get()->RemoveClientObserver(&TheGattObserver());
  BluetoothGattInterface::Get()->RemoveServerObserver(&TheGattObserver());
  BluetoothGattInterface::CleanUp();
  NoteCall("gatt.cleanup", BT_STATUS_SUCCESS);
  gatt_up_ = false;
  client_if_ = 0;
}

// Runs after a failed or skipped set-up too, so each part depends on the flags SetUp left. The log
// is judged first, before the shutdown adds events of its own; then client, GATT and adapter are
// undone in that order.
void SurfaceTest::TearDown() {
  EventLog::Get().SetHook(nullptr);
  // Rule 20: reports that no operation of the contract causes.
  static const char* const kUnasked[] = {
      "scan_filter_config",   "scan_filter_params", "scan_filter_status",
      "batch_scan_config",    "batch_scan_enable",  "batch_scan_reports",
      "batch_scan_threshold", "track_adv_event",    "scan_parameters"};
  // Rule 3: callbacks on the module's threads only, never on the caller's.
  size_t on_caller = 0;
  for (const std::string& text : EventLog::Get().OnCallingThread(&on_caller)) {
    ADD_FAILURE() << text
                  << " came on the check's own thread, inside its call: "
                     "callbacks come only on the module's threads (HAL "
                     "contract rule 3)";
  }
  // Only the first kEventsListed texts were kept. With 23 such callbacks, 20 are reported one by
  // one above and this adds "3 more".
  if (on_caller > kEventsListed) {
    ADD_FAILURE() << on_caller - kEventsListed
                  << " more callbacks came on the check's own thread (HAL "
                     "contract rule 3)";
  }
  for (const GattEvent& e : EventLog::Get().Since(0)) {
    for (const char* name : kUnasked) {
      if (e.name == name) {
        ADD_FAILURE()
            << name
            << "_cb was sent, but no operation of the contract causes it "
               "(HAL contract rule 20)";
      }
    }
  }
  if (gatt_up_) {
    // Has to precede CleanUpGatt, which ends the profile and zeroes the id. An id of 0 means
    // registration never succeeded, so there is nothing to release.
    if (client_if_ > 0) {
      NoteCall("unregister_client", client_->unregister_client(client_if_));
    }
    CleanUpGatt();
  }
  if (adapter_up_) {
    const size_t from = EventLog::Get().Size();
    const bool has_disable = bt_ != nullptr && ADAPTER_HAS(disable);
    // A null bt_ was already reported by SetUp, so it is passed as present here to avoid a second,
    // misleading failure about the entry.
    NeedEntry("adapter table", "disable", has_disable || bt_ == nullptr);
    // BT_STATUS_NOT_READY stands for "not called": it is not noted as an answer, and it keeps the
    // wait below from running for a report that nothing would cause.
    const bt_status_t disabled =
        has_disable ? bt_->disable() : BT_STATUS_NOT_READY;
    if (has_disable) NoteCall("disable", disabled);
    if (disabled == BT_STATUS_SUCCESS) {
      Await(
          "disable", "adapter_state_changed(BT_STATE_OFF)",
          [](const GattEvent& e) {
            return e.name == "adapter_state_changed" && e.state == BT_STATE_OFF;
          },
          from);
    }
    // Only after the wait above, because the fixture logs adapter states as an observer; removed
    // earlier, it would miss the report of the adapter going off.
    BluetoothInterface::Get()->RemoveObserver(this);
    BluetoothInterface::CleanUp();
    NoteCall("cleanup", BT_STATUS_SUCCESS);
    adapter_up_ = false;
  }
}

void SurfaceTest::AdapterStateChangedCallback(bt_state_t state) {
  LogCallback<&bt_callbacks_t::adapter_state_changed_cb>(state);
}

// Registers a client and returns its id, or 0 when the call or its report went wrong. The report
// is matched by name alone, so two registrations must not be under way at the same time.
int SurfaceTest::RegisterClient(uint8_t seed) {
  bt_uuid_t uuid;
  // Sixteen consecutive byte values, so different seeds give different UUIDs. Seed 0x51 gives 0x51
  // to 0x60; the cast lets a high seed wrap, so 0xF8 runs up to 0xFF and goes on from 0x00 to
  // 0x07.
  for (int i = 0; i < 16; ++i) uuid.uu[i] = static_cast<uint8_t>(seed + i);
  const size_t from = EventLog::Get().Size();
  const bt_status_t status = client_->register_client(&uuid);
  NoteCall("register_client", status);
  if (!Answered("register_client", status)) return 0;
  GattEvent report;
  if (!Await("register_client", "register_client_cb", Named("register_client"),
             from, &report)) {
    return 0;
  }
  // EXPECT records the failure but does not leave the function, hence the separate status test in
  // the return.
  EXPECT_EQ(0, report.status) << "register_client_cb: " << report.Text();
  EXPECT_GT(report.client_if, 0) << "register_client_cb: " << report.Text();
  return report.status == 0 ? report.client_if : 0;
}

// A missing entry is noted as if the operation had answered unsupported, and the check is skipped
// unless its capability is required.
bool SurfaceTest::HasEntry(const char* operation, size_t end, bool set) {
  if (set) return true;
  NoteCall(operation, BT_STATUS_UNSUPPORTED);
  SkipCheck(std::string(operation) + " is not in the module's client table (" +
            std::to_string(client_->size) + " bytes, " + std::to_string(end) +
            " needed, or the entry is null)");
  return false;
}

// The test suite's name serves as the capability's name, so renaming a suite changes which
// required capability it answers to. A required capability turns the skip into a failure.
void SurfaceTest::SkipCheck(const std::string& why) {
  const std::string capability = ::testing::UnitTest::GetInstance()
                                     ->current_test_info()
                                     ->test_suite_name();
  const bool required = CapabilityRequired(capability);
  NoteNotChecked(why, required);
  if (required) {
    ADD_FAILURE() << why << "; BT_SURFACE_REQUIRE names " << capability
                  << ", so this check must not be skipped";
    return;
  }
  // GTEST_SKIP returns from this function only. Callers still have to return themselves, which is
  // why the helpers pass back false or 0.
  GTEST_SKIP() << why;
}

// Judges only the immediate status; what the operation achieved comes later in its callback, which
// the caller awaits separately.
bool SurfaceTest::Answered(const char* operation, bt_status_t status) {
  NoteCall(operation, status);
  if (status == BT_STATUS_SUCCESS) return true;
  if (status == BT_STATUS_UNSUPPORTED) {
    SkipCheck(std::string(operation) + " answered BT_STATUS_UNSUPPORTED");
    return false;
  }
  ADD_FAILURE() << operation << " returned "
                << bluetooth::hal::StatusName(status)
                << "; the check needs BT_STATUS_SUCCESS";
  return false;
}

// Waits without adding a failure, for callers that have a fallback. The report text is the key to
// the history: if "open_cb" times out in one check, the next wait for "open_cb" gets only the
// grace period, until a matching event arrives and restores the full timeout.
bool SurfaceTest::AwaitQuietly(const std::string& report,
                               const EventPredicate& match, size_t from,
                               GattEvent* found, std::string* repeated_since) {
  // A report that never came since it timed out earlier in the run is
  // awaited only a short grace.
  std::string since_test;
  const bool repeated = report_history::MissingSince(report, &since_test);
  if (repeated_since != nullptr) *repeated_since = repeated ? since_test : "";
  const uint32_t bound =
      repeated ? report_history::kRepeatGraceMs : timeout_ms_;
  if (EventLog::Get().WaitFor(from, match, bound, found)) return true;
  NoteMissing(report, match);
  return false;
}

bool SurfaceTest::Await(const char* operation, const char* report,
                        const EventPredicate& match, size_t from,
                        GattEvent* found) {
  std::string since_test;
  if (AwaitQuietly(report, match, from, found, &since_test)) return true;
  const bool repeated = !since_test.empty();
  // Works out again the bound AwaitQuietly used, so that the message gives the time really waited;
  // the two expressions have to stay the same.
  const uint32_t bound =
      repeated ? report_history::kRepeatGraceMs : timeout_ms_;
  const std::string instead = EventLog::Get().Listing(from);
  ADD_FAILURE()
      << operation << ": no " << report << " within " << DurationText(bound)
      << (repeated ? "; " + report_history::ShortenedText(report, since_test)
                   : std::string())
      << "; came instead:" << (instead.empty() ? " nothing" : instead);
  return false;
}

// A passing check takes the whole scaled window, as only its end shows that nothing came. A
// failing one ends at the first match, and only that event is reported.
void SurfaceTest::ExpectNone(const EventPredicate& match, size_t from,
                             uint32_t window_ms, const std::string& why) {
  GattEvent e;
  if (EventLog::Get().WaitFor(from, match, ScaledWindowMs(window_ms), &e)) {
    ADD_FAILURE() << e.Text() << " came, but " << why;
  }
}

// Uses the answer to a harmless query as a marker: once the get_gatt_db report is in the log,
// events the module sent before it are there too, so they can be checked without waiting out a
// window. This rests on the module delivering its callbacks in order.
void SurfaceTest::ExpectNoneUpToFence(const EventPredicate& match, size_t from,
                                      int fence_conn, const std::string& why) {
  const size_t mark = EventLog::Get().Size();
  GattEvent fence;
  const EventPredicate fence_reply = NamedFor("get_gatt_db", fence_conn);
  // When the query is missing, refused or unanswered there is no marker, so a timed window takes
  // its place. AwaitQuietly is used because a lost fence is not itself a failure of the check.
  if (!CLIENT_HAS(get_gatt_db) ||
      client_->get_gatt_db(fence_conn) != BT_STATUS_SUCCESS ||
      !AwaitQuietly("get_gatt_db_cb (the fence)", fence_reply, mark, &fence)) {
    ExpectNone(match, from, 100, why);
    return;
  }
  for (const GattEvent& e : EventLog::Get().Since(from)) {
    // The predicate may also accept the fence's own report, which this check caused, so it is
    // excluded by its number. The loop does not stop at the fence: events already logged behind it
    // are judged as well.
    if (e.sequence != fence.sequence && match(e)) {
      ADD_FAILURE() << e.Text() << " came, but " << why;
      return;
    }
  }
}

int SurfaceTest::ConnectToPeer(int client_if) {
  if (peer_ == nullptr) {
    SkipCheck("no remote GATT server to connect to: " + why_no_peer_);
    return 0;
  }
  // 0 stands for the client that SetUp registered; registered ids are greater than 0, so it cannot
  // be mistaken for one.
  if (client_if == 0) client_if = client_if_;
  const size_t from = EventLog::Get().Size();
  if (!HasEntry("connect", 0, CLIENT_HAS(connect))) return 0;
  if (!Answered("connect", client_->connect(client_if, &peer_address_, true,
                                            BT_TRANSPORT_LE))) {
    return 0;
  }
  GattEvent open;
  // The connection's id is not known until this report, so the first open event after the call is
  // taken, and the client id in it is compared afterwards.
  if (!Await("connect", "open_cb", Named("open"), from, &open)) return 0;
  EXPECT_EQ(0, open.status) << "open_cb after connect: " << open.Text();
  EXPECT_GT(open.conn_id, 0) << "open_cb after connect: " << open.Text();
  EXPECT_EQ(client_if, open.client_if)
      << "open_cb after connect: " << open.Text();
  return open.status == 0 ? open.conn_id : 0;
}

// Returns a connection whose service search has completed, or 0 when the check must return. From
// here on the id is known, so the report is matched by connection and one from another link is not
// taken for it.
int SurfaceTest::ConnectAndSearch() {
  const int conn_id = ConnectToPeer();
  if (conn_id == 0 || Stopped()) return 0;
  const size_t from = EventLog::Get().Size();
  if (!HasEntry("search_service", 0, CLIENT_HAS(search_service))) return 0;
  if (!Answered("search_service", client_->search_service(conn_id, nullptr)))
    return 0;
  GattEvent done;
  if (!Await("search_service", "search_complete_cb",
             NamedFor("search_complete", conn_id), from, &done)) {
    return 0;
  }
  EXPECT_EQ(0, done.status) << done.Text();
  return done.status == 0 ? conn_id : 0;
}

// Returns 0 after skipping the check, both when there is no peer and when the peer lacks the
// attribute. 0 can serve as "none" because ATT reserves handle 0x0000.
uint16_t SurfaceTest::Need(bt_peer_role_t role, const char* what) {
  const uint16_t handle = peer_ != nullptr ? peer_->Find(role) : 0;
  if (handle == 0)
    SkipCheck(std::string("the remote GATT server has no ") + what);
  return handle;
}

bool SurfaceTest::Read(int conn_id, uint16_t handle, int auth_req,
                       GattEvent* report, bool descriptor) {
  // The same string names the operation in messages and the event in the log, so it has to equal
  // the logged name, which has no "_cb" suffix.
  const char* op = descriptor ? "read_descriptor" : "read_characteristic";
  const size_t from = EventLog::Get().Size();
  bt_status_t status;
  if (descriptor) {
    if (!HasEntry(op, 0, CLIENT_HAS(read_descriptor))) return false;
    status = client_->read_descriptor(conn_id, handle, auth_req);
  } else {
    if (!HasEntry(op, 0, CLIENT_HAS(read_characteristic))) return false;
    status = client_->read_characteristic(conn_id, handle, auth_req);
  }
  if (!Answered(op, status)) return false;
  // True means only that the report came. Its status is left to the caller, so that a check can
  // also expect a read to be refused.
  return Await(op, descriptor ? "read_descriptor_cb" : "read_characteristic_cb",
               NamedFor(op, conn_id), from, report);
}

// Follows the same steps as Read: entry, immediate answer, then the report for this connection,
// whose status the caller judges. An empty value is passed on with length 0 and a pointer that may
// be null.
bool SurfaceTest::Write(int conn_id, uint16_t handle, int write_type,
                        const std::vector<uint8_t>& value, GattEvent* report,
                        bool descriptor) {
  const char* op = descriptor ? "write_descriptor" : "write_characteristic";
  const size_t from = EventLog::Get().Size();
  bt_status_t status;
  if (descriptor) {
    if (!HasEntry(op, 0, CLIENT_HAS(write_descriptor))) return false;
    status = client_->write_descriptor(conn_id, handle, write_type, 0,
                                       value.data(), value.size());
  } else {
    if (!HasEntry(op, 0, CLIENT_HAS(write_characteristic))) return false;
    status = client_->write_characteristic(conn_id, handle, write_type, 0,
                                           value.data(), value.size());
  }
  if (!Answered(op, status)) return false;
  return Await(op,
               descriptor ? "write_descriptor_cb" : "write_characteristic_cb",
               NamedFor(op, conn_id), from, report);
}

}  // namespace bt_surface
