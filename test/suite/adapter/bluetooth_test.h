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
// waits only through WaitForReport, which gives up after kReportTimeoutMs.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bthal/hal.h"
#include "osi/semaphore.h"
#include "service/hal/bluetooth_interface.h"

// How long a test waits for any one report of the HAL before it records a
// failure and goes on: a HAL that never answers fails its tests instead of
// hanging the run.
constexpr uint32_t kReportTimeoutMs = 10000;

class BluetoothTest : public ::testing::Test,
                      public bluetooth::hal::BluetoothInterface::Observer {
 protected:
  BluetoothTest() = default;
  ~BluetoothTest() override = default;

  void SetUp() override;
  void TearDown() override;

  // bluetooth::hal::BluetoothInterface::Observer overrides. Called on a HAL
  // thread.
  void AdapterPropertiesChangedCallback(bt_status_t status,
                                        int num_properties,
                                        bt_property_t* properties) override;
  void AdapterStateChangedCallback(bt_state_t state) override;
  void DiscoveryStateChangedCallback(bt_discovery_state_t state) override;

  // The HAL's adapter operation table; null before SetUp has obtained it.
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

  // Waits at most kReportTimeoutMs for one post of `semaphore`. When the time
  // runs out, records a non-fatal failure "Timed out after 10 s waiting for
  // the <what>" and returns false; the caller goes on as if the report had
  // come and checks whatever the fixture then holds. `what` names the report,
  // e.g. "adapter state report".
  static bool WaitForReport(semaphore_t* semaphore, const char* what);

  // Each posted once by every report of its kind. Owned from SetUp to
  // TearDown.
  semaphore_t* properties_changed_sem_ = nullptr;
  semaphore_t* state_changed_sem_ = nullptr;
  semaphore_t* discovery_state_changed_sem_ = nullptr;

 private:
  // Releases the semaphores and the property copy (each only if it exists).
  void ReleaseRecords();

  const bt_interface_t* bt_interface_ = nullptr;

  // Guards the recorded values below: reports may arrive on several HAL
  // threads at once, and two properties reports must not both release the
  // same copy.
  mutable std::mutex record_lock_;
  bt_state_t state_ = BT_STATE_OFF;             // guarded by record_lock_
  int properties_changed_count_ = 0;            // guarded by record_lock_
  bt_property_t* changed_properties_ = nullptr; // guarded by record_lock_
  bt_discovery_state_t discovery_state_ = BT_DISCOVERY_STOPPED;  // ditto
  // Copies that later reports replaced, with their counts; released in
  // TearDown. Guarded by record_lock_.
  std::vector<std::pair<bt_property_t*, int>> replaced_properties_;
};
