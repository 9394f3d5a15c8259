#include "adapter/bluetooth_test.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "btcore/property.h"
#include "diagnostics/hal_record.h"
#include "diagnostics/settings.h"
#include "platform/mutex.h"
#include "testing/missing_entries.h"
#include "testing/report_history.h"

using bluetooth::hal::BluetoothInterface;

namespace {

// Failures recorded so far in the running test.
int RecordedFailures() {
  const ::testing::TestInfo* info =
      ::testing::UnitTest::GetInstance()->current_test_info();
  // Outside a running test there is no test info, and the count is then 0.
  if (info == nullptr) return 0;
  const ::testing::TestResult* result = info->result();
  int failures = 0;
  for (int i = 0; i < result->total_part_count(); ++i) {
    // Parts also include successes and skips, so each is asked whether it failed; fatal and
    // non-fatal failures both count.
    if (result->GetTestPartResult(i).failed()) ++failures;
  }
  return failures;
}

// Answers "is the adapter interface still up?" through pointer syntax without
// needing an instance: after CleanUp there is none, and
// BluetoothInterface::Get() would end the process.
class AdapterInterfaceQuery {
 public:
  static bool IsInitialized() { return BluetoothInterface::IsInitialized(); }
};

// Every adapter operation that a test or the GATT fixture calls.
void FillInAdapterEntries(bt_interface_t* copy) {
  static constexpr char kTable[] = "adapter table";
  BT_FILL_IN(bt_interface_t, kTable, enable);
  BT_FILL_IN(bt_interface_t, kTable, disable);
  BT_FILL_IN(bt_interface_t, kTable, get_adapter_property);
  BT_FILL_IN(bt_interface_t, kTable, set_adapter_property);
  BT_FILL_IN(bt_interface_t, kTable, start_discovery);
  BT_FILL_IN(bt_interface_t, kTable, cancel_discovery);
  BT_FILL_IN(bt_interface_t, kTable, create_bond);
  BT_FILL_IN(bt_interface_t, kTable, cancel_bond);
}

}  // namespace

// Writes the default first, so timeout_ms holds a usable value when the setting is unset and also
// when it is refused. False with a text in error is returned only for a setting that is present
// but invalid.
bool ReadReportTimeout(uint32_t* timeout_ms, std::string* error) {
  *timeout_ms = kReportTimeoutMs;
  const char* text = getenv(kReportTimeoutSetting);
  if (text == nullptr) return true;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a leftover value would
  // otherwise refuse a good setting.
  errno = 0;
  const long long value = strtoll(text, &end, 10);
  // The first character must be a digit because strtoll itself would accept leading spaces and a
  // sign: "+500" and " 500" are refused, as is the empty text. The check on end refuses trailing
  // characters, such as "500ms".
  if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 ||
      value < 1 || value > kMaxReportTimeoutMs) {
    *error = std::string("invalid value for ") + kReportTimeoutSetting +
             ": \"" + text +
             "\" (expected a whole number of milliseconds "
             "from 1 to " +
             std::to_string(kMaxReportTimeoutMs) +
             ", the bound on each wait for a report; unset it for the "
             "default of " +
             DurationText(kReportTimeoutMs) + ")";
    return false;
  }
  *timeout_ms = static_cast<uint32_t>(value);
  return true;
}

std::string DurationText(uint32_t ms) {
  // Only whole seconds are shortened: 10000 gives "10 s", while 1500 stays "1500 ms".
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

void BluetoothTest::SetUp() {
  noted_ = NotedOperation();
  failures_at_note_ = 0;
  {
    platform::MutexLock lock(record_lock_);
    bt_interface_ = nullptr;
    replaced_properties_.clear();
    state_ = BT_STATE_OFF;
    properties_changed_count_ = 0;
    changed_properties_ = nullptr;
    discovery_state_ = BT_DISCOVERY_STOPPED;
  }

  properties_changed_sem_ = semaphore_new(0);
  state_changed_sem_ = semaphore_new(0);
  discovery_state_changed_sem_ = semaphore_new(0);
  // A null semaphore would end the process at its first post or wait.
  ASSERT_NE(nullptr, properties_changed_sem_) << "Unable to create semaphore.";
  ASSERT_NE(nullptr, state_changed_sem_) << "Unable to create semaphore.";
  ASSERT_NE(nullptr, discovery_state_changed_sem_)
      << "Unable to create semaphore.";

  std::string timeout_error;
  ASSERT_TRUE(ReadReportTimeout(&report_timeout_ms_, &timeout_error))
      << timeout_error;
  // A refused value of the record, report or contract settings.
  const std::string& settings_problem =
      bluetooth::diagnostics::RunSettings().problem;
  ASSERT_TRUE(settings_problem.empty()) << settings_problem;
  ASSERT_TRUE(report_history::SettingProblem().empty())
      << report_history::SettingProblem();

  BluetoothInterface::Initialize();
  ASSERT_TRUE(bluetooth::hal::BluetoothInterface::IsInitialized())
      << "Bluetooth bring-up failed: "
      << BluetoothInterface::LastInitializeError();

  BluetoothInterface::Get()->AddObserver(this);
  bt_interface_ =
      missing_entries::Callable(BluetoothInterface::Get()->GetHALInterface(),
                                &adapter_table_copy_, FillInAdapterEntries);
  ASSERT_NE(nullptr, bt_interface_) << "bt_interface is null.";
}

void BluetoothTest::TearDown() {
  // Set-up may have ended before the interface came up; Get and CleanUp would
  // then end the process, so only an interface that exists is shut down.
  if (BluetoothInterface::IsInitialized()) {
    BluetoothInterface::Get()->RemoveObserver(this);
    BluetoothInterface::CleanUp();
  }

  // CleanUp has waited for every callback in flight and no observer is
  // called after it: nothing can post a released semaphore now.
  ReleaseRecords();

  AdapterInterfaceQuery query;
  const AdapterInterfaceQuery* bt_hal_interface = &query;
  ASSERT_FALSE(bt_hal_interface->IsInitialized());
}

// Called once callbacks can no longer arrive: the semaphores are freed without the lock, which
// guards only the stored records. Pointers obtained from GetProperty become invalid here.
void BluetoothTest::ReleaseRecords() {
  semaphore_free(properties_changed_sem_);
  semaphore_free(state_changed_sem_);
  semaphore_free(discovery_state_changed_sem_);
  properties_changed_sem_ = nullptr;
  state_changed_sem_ = nullptr;
  discovery_state_changed_sem_ = nullptr;

  platform::MutexLock lock(record_lock_);
  // Each replaced array was stored with its own record count, which is needed to free it.
  for (const auto& [array, count] : replaced_properties_) {
    property_free_array(array, static_cast<size_t>(count));
  }
  replaced_properties_.clear();
  property_free_array(changed_properties_,
                      static_cast<size_t>(properties_changed_count_));
  changed_properties_ = nullptr;
  properties_changed_count_ = 0;
}

void BluetoothTest::AdapterPropertiesChangedCallback(
    bt_status_t status, int num_properties, bt_property_t* properties) {
  {
    platform::MutexLock lock(record_lock_);
    // The previous copy is kept until TearDown rather than released here:
    // the test thread may still be reading a record of it.
    if (changed_properties_ != nullptr) {
      replaced_properties_.emplace_back(changed_properties_,
                                        properties_changed_count_);
    }
    // A report without records (null array, or a count of zero or less) is
    // kept as a report of zero records; the copy is never handed a null
    // array or a negative count.
    if (properties == nullptr || num_properties <= 0) {
      changed_properties_ = nullptr;
      properties_changed_count_ = 0;
    } else {
      changed_properties_ =
          property_copy_array(properties, static_cast<size_t>(num_properties));
      properties_changed_count_ = num_properties;
    }
  }
  report_history::NoteArrived("adapter properties report");
  semaphore_post(properties_changed_sem_);
}

void BluetoothTest::AdapterStateChangedCallback(bt_state_t state) {
  {
    platform::MutexLock lock(record_lock_);
    state_ = state;
  }
  report_history::NoteArrived("adapter state report");
  semaphore_post(state_changed_sem_);
}

void BluetoothTest::DiscoveryStateChangedCallback(bt_discovery_state_t state) {
  {
    platform::MutexLock lock(record_lock_);
    discovery_state_ = state;
  }
  report_history::NoteArrived("discovery state report");
  semaphore_post(discovery_state_changed_sem_);
}

const bt_interface_t* BluetoothTest::bt_interface() const {
  return bt_interface_;
}

bt_state_t BluetoothTest::GetState() const {
  platform::MutexLock lock(record_lock_);
  return state_;
}

bt_discovery_state_t BluetoothTest::GetDiscoveryState() const {
  platform::MutexLock lock(record_lock_);
  return discovery_state_;
}

// The number of records in the latest report, not the number of reports received.
int BluetoothTest::GetPropertiesChangedCount() const {
  platform::MutexLock lock(record_lock_);
  return properties_changed_count_;
}

// Returns the first record of that type in the latest report, or null if it has none. The pointer
// stays readable after the lock is released, even when a newer report arrives, but it then still
// shows the older report.
bt_property_t* BluetoothTest::GetProperty(int type) const {
  platform::MutexLock lock(record_lock_);
  for (int i = 0; i < properties_changed_count_; ++i) {
    if (changed_properties_[i].type == type) return &changed_properties_[i];
  }
  return nullptr;
}

// Discards posts from earlier reports so that the next wait is answered by a new one. The stored
// records are left as they are.
void BluetoothTest::DrainSemaphore(semaphore_t* semaphore) {
  while (semaphore_try_wait(semaphore)) {
  }
}

// Must come before the operation is called: the failure count taken here is the baseline for
// WaitForReport. If the count is 2 here and the test's status check fails, it becomes 3, and the
// wait treats the operation as refused. Earlier failures do not matter, but an unrelated failure
// between note and wait counts as a refusal too.
void BluetoothTest::NoteOperation(const char* operation) {
  noted_ = NotedOperation();
  noted_.name = operation;
  failures_at_note_ = RecordedFailures();
}

// For a caller that already has the returned status: WaitForReport then judges by that status and
// ignores the failure count.
void BluetoothTest::NoteOperation(const char* operation, bt_status_t returned) {
  NoteOperation(operation);
  noted_.status_known = true;
  noted_.status = returned;
}

bool BluetoothTest::WaitForReport(semaphore_t* semaphore, const char* what,
                                  const char* file, int line) {
  NotedOperation operation = noted_;
  noted_ = NotedOperation();
  if (operation.name != nullptr) {
    operation.refused = operation.status_known
                            ? operation.status != BT_STATUS_SUCCESS
                            : RecordedFailures() > failures_at_note_;
  }
  // A report that never came since it timed out earlier in the run is
  // awaited only a short grace (report_history.h).
  std::string since_test;
  const bool repeated =
      !operation.refused && report_history::MissingSince(what, &since_test);
  const uint32_t bound = operation.refused ? kRefusedGraceMs
                         : repeated        ? report_history::kRepeatGraceMs
                                           : report_timeout_ms_;
  if (bluetooth::hal::record::RecordedWait(what, [semaphore, bound] {
        return semaphore_wait_timeout(semaphore, bound);
      })) {
    return true;
  }
  if (!operation.refused)
    report_history::NoteTimedOut(what, report_history::CurrentTestName());
  std::string message = TimeoutMessage(what, operation, bound);
  if (repeated) {
    // The bound's advice does not apply to a wait that was cut short.
    const size_t advice = message.find("; for a slow stack raise the bound");
    if (advice != std::string::npos) message.resize(advice);
    message += "; " + report_history::ShortenedText(what, since_test);
  }
  ADD_FAILURE_AT(file, line)
      << message << bluetooth::hal::record::RecentEventsText();
  return false;
}

std::string BluetoothTest::TimeoutMessage(const char* what,
                                          const NotedOperation& operation,
                                          uint32_t waited_ms) {
  std::string text =
      "Timed out after " + DurationText(waited_ms) + " waiting for the " + what;
  // Without a noted operation the text ends after naming the awaited report.
  if (operation.name == nullptr) return text;
  text += std::string(" that ") + operation.name + " must send";
  if (operation.refused) {
    text += std::string("; ") + operation.name + " was refused (" +
            (operation.status_known
                 ? "it returned " + StatusDescription(operation.status)
                 : std::string("its status check failed")) +
            "), so the wait was cut short";
  } else {
    // The hint appears only here because the setting has no effect on the shortened wait after a
    // refusal.
    text += std::string("; for a slow stack raise the bound with ") +
            kReportTimeoutSetting + "=<milliseconds>";
  }
  return text;
}
