// BluetoothTest: the gtest fixture of the adapter conformance tests and the
// base of the GATT fixture.
//
// For every test SetUp brings the adapter interface up, registers the fixture
// as one of its observers and keeps the HAL's adapter operation table, so
// that a test body calls HAL operations on it directly. The fixture turns
// three kinds of adapter report (state, properties, discovery state) into
// recorded values and semaphore posts. A test starts an operation, waits with
// WaitForReport on the semaphore of the report that the operation must cause,
// then reads the recorded value through an accessor. TearDown withdraws the
// fixture and shuts the interface down again, so every test runs against a
// freshly started stack.
//
// Thread model: SetUp, the test body and TearDown run on the test thread; the
// observer callbacks run on the HAL's callback threads (several may run at
// once) while the adapter interface holds its lock shared. Each callback
// writes its recorded value under record_lock_ and posts its semaphore last,
// so a test whose wait has returned reads the new value. The test thread
// waits only through WaitForReport, which gives up after the report bound
// (ReportTimeoutMs) or, after a refused operation, after kRefusedGraceMs.
// The noted operation (NoteOperation) is test-thread state only.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bthal/hal.h"
#include "osi/semaphore.h"
#include "platform/mutex.h"
#include "service/hal/bluetooth_interface.h"
#include "testing/hal_printers.h"

// How long a test waits by default for any one report of the HAL before it
// records a failure and goes on: a HAL that never answers fails its tests
// instead of hanging the run.
constexpr uint32_t kReportTimeoutMs = 10000;

// The environment setting that replaces kReportTimeoutMs, for slow hardware:
// a whole number of milliseconds from 1 to kMaxReportTimeoutMs.
constexpr char kReportTimeoutSetting[] = "BT_REPORT_TIMEOUT_MS";
constexpr uint32_t kMaxReportTimeoutMs = 3600 * 1000;

// How long a test waits for the report of an operation that was refused
// (returned a failure status): such a report should not come at all, so the
// wait is only a short grace period for a module that reports anyway.
constexpr uint32_t kRefusedGraceMs = 250;

// The report bound from kReportTimeoutSetting, or kReportTimeoutMs when it is
// unset. Returns false and stores in *error what is wrong with a malformed
// value; *timeout_ms is then kReportTimeoutMs.
bool ReadReportTimeout(uint32_t* timeout_ms, std::string* error);

// "10 s" for whole seconds, else "250 ms".
std::string DurationText(uint32_t ms);

class BluetoothTest : public ::testing::Test,
                      public bluetooth::hal::BluetoothInterface::Observer {
 protected:
  BluetoothTest() = default;
  ~BluetoothTest() override = default;

  void SetUp() override;
  void TearDown() override;

  // bluetooth::hal::BluetoothInterface::Observer overrides. Called on a HAL
  // thread.
  void AdapterPropertiesChangedCallback(bt_status_t status, int num_properties,
                                        bt_property_t* properties) override;
  void AdapterStateChangedCallback(bt_state_t state) override;
  void DiscoveryStateChangedCallback(bt_discovery_state_t state) override;

  // The HAL's adapter operation table; null before SetUp has obtained it.
  // An entry that a test calls and the module left null is a stand-in that
  // fails the test by name (testing/missing_entries.h).
  const bt_interface_t* bt_interface() const;

  // The latest recorded values; the initial ones until a report came.
  bt_state_t GetState() const;
  bt_discovery_state_t GetDiscoveryState() const;
  int GetPropertiesChangedCount() const;

  // The first record of the latest properties report whose type is `type`,
  // or null. Points into the fixture's copy, which the caller does not
  // release. The copy stays valid until TearDown even when later reports
  // replace it: a report may arrive on a HAL thread while the test is still
  // reading the record.
  bt_property_t* GetProperty(int type) const;

  // Takes every pending post off `semaphore` without blocking.
  void DrainSemaphore(semaphore_t* semaphore);

  // Names the operation (e.g. "enable") whose report the next WaitForReport
  // waits for. Called just before the test calls the operation and checks
  // its status: when a failure is recorded between this note and the wait
  // (the status check failed), the operation counts as refused.
  void NoteOperation(const char* operation);
  // The same for an operation whose status no check examines: `returned` is
  // what it returned, and anything but BT_STATUS_SUCCESS counts as refused.
  void NoteOperation(const char* operation, bt_status_t returned);

  // Waits for one post of `semaphore`: at most the report bound, or only
  // kRefusedGraceMs when the noted operation was refused. When the time runs
  // out, records a non-fatal failure at `file`:`line` (by default the
  // caller's: the test step that waited) whose text TimeoutMessage gives,
  // e.g. "Timed out after 10 s waiting for the adapter state report that
  // enable must send ...", and returns false; the caller goes on as if the
  // report had come and checks whatever the fixture then holds. `what` names
  // the report, e.g. "adapter state report". Consumes the noted operation.
  bool WaitForReport(semaphore_t* semaphore, const char* what,
                     const char* file = __builtin_FILE(),
                     int line = __builtin_LINE());

  // The operation that a wait is for, as NoteOperation left it.
  struct NotedOperation {
    const char* name = nullptr;  // null: none was noted
    bool refused = false;
    bool status_known = false;
    bt_status_t status = BT_STATUS_SUCCESS;
  };

  // The text of a timeout failure: what was awaited, after how long, for
  // which operation, and what the user can do about it.
  static std::string TimeoutMessage(const char* what,
                                    const NotedOperation& operation,
                                    uint32_t waited_ms);

  // The report bound of this test (kReportTimeoutMs or the setting).
  uint32_t ReportTimeoutMs() const { return report_timeout_ms_; }

  // Each posted once by every report of its kind. Owned from SetUp to
  // TearDown.
  semaphore_t* properties_changed_sem_ = nullptr;
  semaphore_t* state_changed_sem_ = nullptr;
  semaphore_t* discovery_state_changed_sem_ = nullptr;

 private:
  // Releases the semaphores and the property copy (each only if it exists).
  void ReleaseRecords();

  const bt_interface_t* bt_interface_ = nullptr;
  // The table bt_interface_ points to when the module's has null entries.
  bt_interface_t adapter_table_copy_ = {};

  uint32_t report_timeout_ms_ = kReportTimeoutMs;

  // The noted operation and the number of failures recorded when it was
  // noted. Test thread only.
  NotedOperation noted_;
  int failures_at_note_ = 0;

  // Guards the recorded values below: reports may arrive on several HAL
  // threads at once, and two properties reports must not both release the
  // same copy.
  mutable platform::Mutex record_lock_;
  bt_state_t state_ GUARDED_BY(record_lock_) = BT_STATE_OFF;
  int properties_changed_count_ GUARDED_BY(record_lock_) = 0;
  bt_property_t* changed_properties_ GUARDED_BY(record_lock_) = nullptr;
  bt_discovery_state_t discovery_state_ GUARDED_BY(record_lock_) =
      BT_DISCOVERY_STOPPED;
  // Copies that later reports replaced, with their counts; released in
  // TearDown.
  std::vector<std::pair<bt_property_t*, int>> replaced_properties_
      GUARDED_BY(record_lock_);
};
