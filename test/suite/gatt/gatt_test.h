// GattTest: the gtest fixture of the GATT conformance tests.
//
// Extends BluetoothTest: for every test SetUp brings the adapter interface up
// (through BluetoothTest), switches the adapter on and waits for its report,
// brings the GATT interface up, registers the fixture as one of its client
// observers and one of its server observers, and keeps the HAL's GATT client
// and server operation tables for the test bodies. Ten kinds of GATT report
// become recorded values and semaphore posts. TearDown shuts the GATT
// interface down, switches the adapter off (when set-up switched it on) and
// ends with BluetoothTest's tear-down.
//
// Thread model: SetUp, the test body and TearDown run on the test thread; the
// observer methods run on the HAL's callback threads (several at once) while
// the GATT interface holds its lock shared. Each writes its values under
// gatt_record_lock_ and posts its semaphore last. The semaphores are released
// only after the GATT interface has been cleaned up, which waits for the
// callbacks in flight, so no late report can post a released semaphore.
//
// All nine recording reports share status_: a report of one kind that
// arrives between another kind's post and the test's read replaces the
// status that the test reads.
#pragma once

#include <array>
#include <mutex>
#include <string>

#include "adapter/bluetooth_test.h"
#include "platform/mutex.h"
#include "service/hal/bluetooth_gatt_interface.h"

class GattTest : public BluetoothTest,
                 public bluetooth::hal::BluetoothGattInterface::ClientObserver,
                 public bluetooth::hal::BluetoothGattInterface::ServerObserver {
 protected:
  GattTest() = default;
  ~GattTest() override = default;

  void SetUp() override;
  void TearDown() override;

  // ClientObserver overrides. Called on a HAL thread.
  void RegisterClientCallback(
      bluetooth::hal::BluetoothGattInterface* gatt_iface, int status,
      int client_if, const bt_uuid_t& app_uuid) override;
  void ScanResultCallback(bluetooth::hal::BluetoothGattInterface* gatt_iface,
                          const bt_bdaddr_t& bda, int rssi,
                          uint8_t* adv_data) override;
  void ListenCallback(bluetooth::hal::BluetoothGattInterface* gatt_iface,
                      int status, int client_if) override;

  // ServerObserver overrides. Called on a HAL thread.
  void RegisterServerCallback(
      bluetooth::hal::BluetoothGattInterface* gatt_iface, int status,
      int server_if, const bt_uuid_t& app_uuid) override;
  void ServiceAddedCallback(bluetooth::hal::BluetoothGattInterface* gatt_iface,
                            int status, int server_if,
                            const btgatt_srvc_id_t& srvc_id,
                            int srvc_handle) override;
  void CharacteristicAddedCallback(
      bluetooth::hal::BluetoothGattInterface* gatt_iface, int status,
      int server_if, const bt_uuid_t& uuid, int srvc_handle,
      int char_handle) override;
  void DescriptorAddedCallback(
      bluetooth::hal::BluetoothGattInterface* gatt_iface, int status,
      int server_if, const bt_uuid_t& uuid, int srvc_handle,
      int desc_handle) override;
  void ServiceStartedCallback(
      bluetooth::hal::BluetoothGattInterface* gatt_iface, int status,
      int server_if, int srvc_handle) override;
  void ServiceStoppedCallback(
      bluetooth::hal::BluetoothGattInterface* gatt_iface, int status,
      int server_if, int srvc_handle) override;
  void ServiceDeletedCallback(
      bluetooth::hal::BluetoothGattInterface* gatt_iface, int status,
      int server_if, int srvc_handle) override;

  // The HAL's GATT client and server operation tables; null outside a
  // complete set-up. Entries that a test calls and the module left null are
  // stand-ins that fail the test by name (testing/missing_entries.h).
  const btgatt_client_interface_t* gatt_client_interface() const;
  const btgatt_server_interface_t* gatt_server_interface() const;

  // The latest recorded values; 0 until a report wrote them.
  int client_if() const;
  int server_if() const;
  int srvc_handle() const;
  int char_handle() const;
  int desc_handle() const;
  int status() const;

  // " The report carried BT_STATUS_FAIL (1).": context for a failed status
  // check, streamed after its message.
  std::string ReportedStatus() const;

  // Each posted once by every report of its kind. Owned from SetUp to
  // TearDown; null when set-up ended before creating them.
  semaphore_t* register_client_sem_ = nullptr;
  semaphore_t* scan_result_sem_ = nullptr;
  semaphore_t* listen_sem_ = nullptr;
  semaphore_t* register_server_sem_ = nullptr;
  semaphore_t* service_added_sem_ = nullptr;
  semaphore_t* characteristic_added_sem_ = nullptr;
  semaphore_t* descriptor_added_sem_ = nullptr;
  semaphore_t* service_started_sem_ = nullptr;
  semaphore_t* service_stopped_sem_ = nullptr;
  semaphore_t* service_deleted_sem_ = nullptr;

 private:
  // The ten semaphore fields, in declaration order.
  std::array<semaphore_t**, 10> SemaphoreFields();

  // Switches the adapter off and waits for its report; a helper so that a
  // failed check of disable ends only this step of tear-down.
  void SwitchAdapterOff();

  // Records a service started, stopped or deleted report, notes its arrival
  // as `what` (testing/report_history.h), then posts `semaphore`.
  void RecordServiceReport(int status, int server_if, int srvc_handle,
                           semaphore_t* semaphore, const char* what);

  const btgatt_client_interface_t* gatt_client_interface_ = nullptr;
  const btgatt_server_interface_t* gatt_server_interface_ = nullptr;
  // The tables those point to when the module's have null entries.
  btgatt_client_interface_t client_table_copy_ = {};
  btgatt_server_interface_t server_table_copy_ = {};

  // Whether set-up's enable returned success: only then is there an adapter
  // to switch off (and a state report to wait for) in tear-down.
  bool adapter_enabled_ = false;

  mutable platform::Mutex gatt_record_lock_;
  int client_if_ GUARDED_BY(gatt_record_lock_) = 0;
  int server_if_ GUARDED_BY(gatt_record_lock_) = 0;
  int srvc_handle_ GUARDED_BY(gatt_record_lock_) = 0;
  int char_handle_ GUARDED_BY(gatt_record_lock_) = 0;
  int desc_handle_ GUARDED_BY(gatt_record_lock_) = 0;
  int status_ GUARDED_BY(gatt_record_lock_) = 0;
};
