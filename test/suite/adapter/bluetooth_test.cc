#include "adapter/bluetooth_test.h"

#include <string>

#include "btcore/property.h"
#include "service/hal/hal_record.h"

using bluetooth::hal::BluetoothInterface;

namespace {

// Answers "is the adapter interface still up?" through pointer syntax without
// needing an instance: after CleanUp there is none, and
// BluetoothInterface::Get() would end the process.
class AdapterInterfaceQuery {
 public:
  static bool IsInitialized() { return BluetoothInterface::IsInitialized(); }
};

}  // namespace

void BluetoothTest::SetUp() {
  {
    std::lock_guard<std::mutex> lock(record_lock_);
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

  BluetoothInterface::Initialize();
  ASSERT_TRUE(bluetooth::hal::BluetoothInterface::IsInitialized());

  BluetoothInterface::Get()->AddObserver(this);
  bt_interface_ = BluetoothInterface::Get()->GetHALInterface();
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

void BluetoothTest::ReleaseRecords() {
  semaphore_free(properties_changed_sem_);
  semaphore_free(state_changed_sem_);
  semaphore_free(discovery_state_changed_sem_);
  properties_changed_sem_ = nullptr;
  state_changed_sem_ = nullptr;
  discovery_state_changed_sem_ = nullptr;

  std::lock_guard<std::mutex> lock(record_lock_);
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
    std::lock_guard<std::mutex> lock(record_lock_);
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
      changed_properties_ = property_copy_array(
          properties, static_cast<size_t>(num_properties));
      properties_changed_count_ = num_properties;
    }
  }
  semaphore_post(properties_changed_sem_);
}

void BluetoothTest::AdapterStateChangedCallback(bt_state_t state) {
  {
    std::lock_guard<std::mutex> lock(record_lock_);
    state_ = state;
  }
  semaphore_post(state_changed_sem_);
}

void BluetoothTest::DiscoveryStateChangedCallback(bt_discovery_state_t state) {
  {
    std::lock_guard<std::mutex> lock(record_lock_);
    discovery_state_ = state;
  }
  semaphore_post(discovery_state_changed_sem_);
}

const bt_interface_t* BluetoothTest::bt_interface() const {
  return bt_interface_;
}

bt_state_t BluetoothTest::GetState() const {
  std::lock_guard<std::mutex> lock(record_lock_);
  return state_;
}

bt_discovery_state_t BluetoothTest::GetDiscoveryState() const {
  std::lock_guard<std::mutex> lock(record_lock_);
  return discovery_state_;
}

int BluetoothTest::GetPropertiesChangedCount() const {
  std::lock_guard<std::mutex> lock(record_lock_);
  return properties_changed_count_;
}

bt_property_t* BluetoothTest::GetProperty(int type) const {
  std::lock_guard<std::mutex> lock(record_lock_);
  for (int i = 0; i < properties_changed_count_; ++i) {
    if (changed_properties_[i].type == type) return &changed_properties_[i];
  }
  return nullptr;
}

void BluetoothTest::DrainSemaphore(semaphore_t* semaphore) {
  while (semaphore_try_wait(semaphore)) {
  }
}

bool BluetoothTest::WaitForReport(semaphore_t* semaphore, const char* what) {
  if (bluetooth::hal::record::RecordedWait(what, [semaphore] {
        return semaphore_wait_timeout(semaphore, kReportTimeoutMs);
      })) {
    return true;
  }
  ADD_FAILURE() << "Timed out after " << kReportTimeoutMs / 1000
                << " s waiting for the " << what
                << bluetooth::hal::record::RecentEventsText();
  return false;
}
