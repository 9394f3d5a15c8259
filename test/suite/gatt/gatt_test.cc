/*
 * Runs a GATT test's life around one shared record: set-up switches the adapter on, then brings
 * GATT up and registers the fixture as observer, and tear-down undoes what was reached, GATT
 * first. In between, HAL threads enter through the callbacks, which store the reported values
 * under gatt_record_lock_ and then post the semaphore for that kind of report. The test thread
 * waits on that semaphore and reads the values through the locking getters. The semaphores must
 * exist before the observers are registered and outlive the GATT clean-up.
 */
#include "gatt/gatt_test.h"
#include "platform/mutex.h"

#include "testing/missing_entries.h"
#include "testing/report_history.h"

using bluetooth::hal::BluetoothGattInterface;

namespace {

// Every GATT client and server operation that a test calls.
void FillInClientEntries(btgatt_client_interface_t* copy) {
  static constexpr char kTable[] = "GATT client table";
  BT_FILL_IN(btgatt_client_interface_t, kTable, register_client);
  BT_FILL_IN(btgatt_client_interface_t, kTable, unregister_client);
  BT_FILL_IN(btgatt_client_interface_t, kTable, scan);
  BT_FILL_IN(btgatt_client_interface_t, kTable, listen);
}

// With add_characteristic left null by the module, a call to it fails the test by name and returns
// BT_STATUS_UNSUPPORTED, while the other entries remain the module's own.
void FillInServerEntries(btgatt_server_interface_t* copy) {
  static constexpr char kTable[] = "GATT server table";
  BT_FILL_IN(btgatt_server_interface_t, kTable, register_server);
  BT_FILL_IN(btgatt_server_interface_t, kTable, unregister_server);
  BT_FILL_IN(btgatt_server_interface_t, kTable, add_service);
  BT_FILL_IN(btgatt_server_interface_t, kTable, add_characteristic);
  BT_FILL_IN(btgatt_server_interface_t, kTable, add_descriptor);
  BT_FILL_IN(btgatt_server_interface_t, kTable, start_service);
  BT_FILL_IN(btgatt_server_interface_t, kTable, stop_service);
  BT_FILL_IN(btgatt_server_interface_t, kTable, delete_service);
}

}  // namespace

// A failed ASSERT returns from here at once and leaves the later steps undone. TearDown still runs
// then, so each step must leave behind state from which TearDown can tell how far set-up came.
void GattTest::SetUp() {
  gatt_client_interface_ = nullptr;
  gatt_server_interface_ = nullptr;
  adapter_enabled_ = false;
  {
    // The scope ends before the adapter work, so the lock is not held during the waits below. A
    // status of 0 is also what a successful report stores, so only the semaphore tells that a
    // report arrived.
    platform::MutexLock lock(gatt_record_lock_);
    client_if_ = 0;
    server_if_ = 0;
    srvc_handle_ = 0;
    char_handle_ = 0;
    desc_handle_ = 0;
    status_ = 0;
  }

  BluetoothTest::SetUp();
  // The adapter fixture holds a HAL table only when its set-up completed.
  if (HasFatalFailure() || bt_interface() == nullptr) return;

  NoteOperation("enable");
  ASSERT_EQ(bt_interface()->enable(false), BT_STATUS_SUCCESS);
  // Set ahead of the wait, so that tear-down calls disable even when a later step fails. If GATT
  // bring-up fails, for example, the adapter still sees one disable.
  adapter_enabled_ = true;
  WaitForReport(state_changed_sem_, "adapter state report");
  {
    // The state is read once, so that the check and its message show the
    // same report even when another one races in between (the local name
    // keeps the check's text).
    const bt_state_t reported = BluetoothTest::GetState();
    const auto GetState = [reported] { return reported; };
    // This check is not fatal: a wrong state is recorded as a failure and set-up goes on.
    EXPECT_TRUE(GetState() == BT_STATE_ON)
        << "The adapter reported " << ::testing::PrintToString(GetState())
        << " after enable.";
  }

  // The count starts at 0, so a first wait blocks until a report posts. Creation comes before the
  // observer registration because a callback may post as soon as the fixture is registered.
  for (semaphore_t** semaphore : SemaphoreFields()) {
    *semaphore = semaphore_new(0);
    // A null semaphore would end the process at its first post or wait.
    ASSERT_NE(nullptr, *semaphore) << "Unable to create semaphore.";
  }

  // The outcome is read through IsInitialized. On failure set-up ends before any observer is
  // added, both table pointers stay null and tear-down skips the GATT clean-up.
  BluetoothGattInterface::Initialize();
  ASSERT_TRUE(bluetooth::hal::BluetoothGattInterface::IsInitialized())
      << "GATT bring-up failed: "
      << BluetoothGattInterface::LastInitializeError()
      << ". Every GATT test needs a GATT profile from get_profile_interface.";

  BluetoothGattInterface* gatt = BluetoothGattInterface::Get();
  gatt->AddClientObserver(this);
  gatt->AddServerObserver(this);
  // The result is the module's own table when no listed entry is null, otherwise the copy inside
  // this fixture, so the pointer must not be used beyond the fixture's life.
  gatt_client_interface_ = missing_entries::Callable(
      gatt->GetClientHALInterface(), &client_table_copy_, FillInClientEntries);
  gatt_server_interface_ = missing_entries::Callable(
      gatt->GetServerHALInterface(), &server_table_copy_, FillInServerEntries);
  ASSERT_NE(nullptr, gatt_client_interface_);
  ASSERT_NE(nullptr, gatt_server_interface_);
}

// Also runs after a set-up that ended early, hence the checks before the GATT clean-up and the
// switch-off. The base tear-down comes last because the switch-off still uses the base's
// bt_interface() and state_changed_sem_.
void GattTest::TearDown() {
  gatt_client_interface_ = nullptr;
  gatt_server_interface_ = nullptr;

  // CleanUp waits for the GATT callbacks in flight and discards the observer
  // lists, so the semaphores can be released right after it.
  if (BluetoothGattInterface::IsInitialized())
    BluetoothGattInterface::CleanUp();
  // After an early end of set-up some or all fields are still null and are passed on as such, so
  // semaphore_free has to accept null.
  for (semaphore_t** semaphore : SemaphoreFields()) {
    semaphore_free(*semaphore);
    *semaphore = nullptr;
  }

  // Only an adapter that set-up switched on is switched off: when enable was
  // never called or failed, no state report would come.
  if (bt_interface() != nullptr && adapter_enabled_) SwitchAdapterOff();

  BluetoothTest::TearDown();
}

void GattTest::SwitchAdapterOff() {
  NoteOperation("disable");
  ASSERT_EQ(bt_interface()->disable(), BT_STATUS_SUCCESS);
  WaitForReport(state_changed_sem_, "adapter state report");
}

// Creation and release both go through this list, so a new semaphore field must be added here and
// the array size raised with it. A size without a matching entry would leave a null pointer that
// both loops dereference.
std::array<semaphore_t**, 10> GattTest::SemaphoreFields() {
  return {&register_client_sem_,  &scan_result_sem_,
          &listen_sem_,           &register_server_sem_,
          &service_added_sem_,    &characteristic_added_sem_,
          &descriptor_added_sem_, &service_started_sem_,
          &service_stopped_sem_,  &service_deleted_sem_};
}

// The values are stored before the post, so a test woken by the semaphore finds them in place. A
// report with status 0 and id 7 leaves status() at 0, client_if() at 7 and one post.
void GattTest::RegisterClientCallback(BluetoothGattInterface* gatt_iface,
                                      int status, int client_if,
                                      const bt_uuid_t& app_uuid) {
  {
    platform::MutexLock lock(gatt_record_lock_);
    status_ = status;
    client_if_ = client_if;
  }
  report_history::NoteArrived("register client report");
  semaphore_post(register_client_sem_);
}

// Stores nothing, so the previous status survives: after a registration with status 3, two scan
// results leave status() at 3 and two posts on scan_result_sem_.
void GattTest::ScanResultCallback(BluetoothGattInterface* gatt_iface,
                                  const bt_bdaddr_t& bda, int rssi,
                                  uint8_t* adv_data) {
  report_history::NoteArrived("scan result");
  semaphore_post(scan_result_sem_);
}

// Writes the same client_if_ as the registration report: registering as 7 and then a listen report
// for 9 leaves 9.
void GattTest::ListenCallback(BluetoothGattInterface* gatt_iface, int status,
                              int client_if) {
  {
    platform::MutexLock lock(gatt_record_lock_);
    status_ = status;
    client_if_ = client_if;
  }
  report_history::NoteArrived("listen report");
  semaphore_post(listen_sem_);
}

void GattTest::RegisterServerCallback(BluetoothGattInterface* gatt_iface,
                                      int status, int server_if,
                                      const bt_uuid_t& app_uuid) {
  {
    platform::MutexLock lock(gatt_record_lock_);
    status_ = status;
    server_if_ = server_if;
  }
  report_history::NoteArrived("register server report");
  semaphore_post(register_server_sem_);
}

// The service handle kept here is overwritten by the later characteristic, descriptor and service
// state reports, so a test that handles several services should copy it first.
void GattTest::ServiceAddedCallback(BluetoothGattInterface* gatt_iface,
                                    int status, int server_if,
                                    const btgatt_srvc_id_t& srvc_id,
                                    int srvc_handle) {
  {
    platform::MutexLock lock(gatt_record_lock_);
    status_ = status;
    server_if_ = server_if;
    srvc_handle_ = srvc_handle;
  }
  report_history::NoteArrived("service added report");
  semaphore_post(service_added_sem_);
}

void GattTest::CharacteristicAddedCallback(BluetoothGattInterface* gatt_iface,
                                           int status, int server_if,
                                           const bt_uuid_t& uuid,
                                           int srvc_handle, int char_handle) {
  {
    platform::MutexLock lock(gatt_record_lock_);
    status_ = status;
    server_if_ = server_if;
    srvc_handle_ = srvc_handle;
    char_handle_ = char_handle;
  }
  report_history::NoteArrived("characteristic added report");
  semaphore_post(characteristic_added_sem_);
}

// Leaves char_handle_ alone: after a characteristic with handle 42 and a descriptor with handle
// 43, both can still be read.
void GattTest::DescriptorAddedCallback(BluetoothGattInterface* gatt_iface,
                                       int status, int server_if,
                                       const bt_uuid_t& uuid, int srvc_handle,
                                       int desc_handle) {
  {
    platform::MutexLock lock(gatt_record_lock_);
    status_ = status;
    server_if_ = server_if;
    srvc_handle_ = srvc_handle;
    desc_handle_ = desc_handle;
  }
  report_history::NoteArrived("descriptor added report");
  semaphore_post(descriptor_added_sem_);
}

void GattTest::ServiceStartedCallback(BluetoothGattInterface* gatt_iface,
                                      int status, int server_if,
                                      int srvc_handle) {
  RecordServiceReport(status, server_if, srvc_handle, service_started_sem_,
                      "service started report");
}

void GattTest::ServiceStoppedCallback(BluetoothGattInterface* gatt_iface,
                                      int status, int server_if,
                                      int srvc_handle) {
  RecordServiceReport(status, server_if, srvc_handle, service_stopped_sem_,
                      "service stopped report");
}

// Deletion does not clear the handle. Started, stopped and deleted reports for 50, 51 and 52 leave
// srvc_handle() at 52.
void GattTest::ServiceDeletedCallback(BluetoothGattInterface* gatt_iface,
                                      int status, int server_if,
                                      int srvc_handle) {
  RecordServiceReport(status, server_if, srvc_handle, service_deleted_sem_,
                      "service deleted report");
}

// A failed report is stored and posted just like a successful one, so a wait that returns proves
// only arrival and the test must check status() itself.
void GattTest::RecordServiceReport(int status, int server_if, int srvc_handle,
                                   semaphore_t* semaphore, const char* what) {
  {
    platform::MutexLock lock(gatt_record_lock_);
    status_ = status;
    server_if_ = server_if;
    srvc_handle_ = srvc_handle;
  }
  report_history::NoteArrived(what);
  semaphore_post(semaphore);
}

// Needs no lock: the table pointers are written only by SetUp and TearDown, on the test thread,
// and the callbacks do not touch them.
const btgatt_client_interface_t* GattTest::gatt_client_interface() const {
  return gatt_client_interface_;
}

const btgatt_server_interface_t* GattTest::gatt_server_interface() const {
  return gatt_server_interface_;
}

// The lock covers this one read. Values fetched by two getter calls can stem from different
// reports if one arrives in between.
int GattTest::client_if() const {
  platform::MutexLock lock(gatt_record_lock_);
  return client_if_;
}

int GattTest::server_if() const {
  platform::MutexLock lock(gatt_record_lock_);
  return server_if_;
}

int GattTest::srvc_handle() const {
  platform::MutexLock lock(gatt_record_lock_);
  return srvc_handle_;
}

int GattTest::char_handle() const {
  platform::MutexLock lock(gatt_record_lock_);
  return char_handle_;
}

int GattTest::desc_handle() const {
  platform::MutexLock lock(gatt_record_lock_);
  return desc_handle_;
}

int GattTest::status() const {
  platform::MutexLock lock(gatt_record_lock_);
  return status_;
}

// Reads the status afresh through status(), which takes the lock, so it must not be called with
// gatt_record_lock_ held. The leading space lets the text follow a finished sentence.
std::string GattTest::ReportedStatus() const {
  return " The report carried " +
         StatusDescription(static_cast<bt_status_t>(status())) + ".";
}
