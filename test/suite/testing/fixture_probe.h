// For the fixtures' own tests: the two fixtures with their protected hooks,
// accessors and semaphores opened to the test, so that a test can run
// SetUp and TearDown itself, fire callbacks and look at what the fixture
// recorded and posted.
#pragma once

#include <utility>
#include <vector>

#include "adapter/bluetooth_test.h"
#include "gatt/gatt_test.h"
#include "osi/semaphore.h"

// A BluetoothTest whose hooks and accessors a test can call directly.
class AdapterFixtureProbe : public BluetoothTest {
 public:
  void TestBody() override {}

  using BluetoothTest::bt_interface;
  using BluetoothTest::discovery_state_changed_sem_;
  using BluetoothTest::DrainSemaphore;
  using BluetoothTest::GetDiscoveryState;
  using BluetoothTest::GetPropertiesChangedCount;
  using BluetoothTest::GetProperty;
  using BluetoothTest::GetState;
  using BluetoothTest::NoteOperation;
  using BluetoothTest::properties_changed_sem_;
  using BluetoothTest::ReportTimeoutMs;
  using BluetoothTest::SetUp;
  using BluetoothTest::state_changed_sem_;
  using BluetoothTest::TearDown;
  using BluetoothTest::WaitForReport;
};

// A GattTest whose hooks and accessors a test can call directly.
class GattFixtureProbe : public GattTest {
 public:
  void TestBody() override {}

  using GattTest::bt_interface;
  using GattTest::char_handle;
  using GattTest::client_if;
  using GattTest::desc_handle;
  using GattTest::gatt_client_interface;
  using GattTest::gatt_server_interface;
  using GattTest::server_if;
  using GattTest::SetUp;
  using GattTest::srvc_handle;
  using GattTest::status;
  using GattTest::TearDown;

  // The ten semaphores in declaration order, with their names.
  std::vector<std::pair<const char*, semaphore_t*>> Semaphores() const {
    return {{"register_client", register_client_sem_},
            {"scan_result", scan_result_sem_},
            {"listen", listen_sem_},
            {"register_server", register_server_sem_},
            {"service_added", service_added_sem_},
            {"characteristic_added", characteristic_added_sem_},
            {"descriptor_added", descriptor_added_sem_},
            {"service_started", service_started_sem_},
            {"service_stopped", service_stopped_sem_},
            {"service_deleted", service_deleted_sem_}};
  }
};

// Takes every post off `semaphore` and returns how many there were.
inline int CountPosts(semaphore_t* semaphore) {
  int posts = 0;
  while (semaphore_try_wait(semaphore)) ++posts;
  return posts;
}
