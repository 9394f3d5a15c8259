// Bring-up cycles against the simulated stack: both interfaces are
// initialised and cleaned up thousands of times in one process while the
// stack keeps reporting (the adapter is switched on and a scan runs in every
// cycle; BT_SIM_STRESS=scan_race keeps scan results flowing into clean-up).
// After a warm-up the process must end with as many threads, as many open
// descriptors and as much heap in use as it had before the cycles.
//
// BT_STRESS_CYCLES sets the number of cycles (default 10000).
#include <dirent.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "btcore/property.h"
#include "osi/semaphore.h"
#include "service/hal/bluetooth_gatt_interface.h"
#include "service/hal/bluetooth_interface.h"

namespace {

using bluetooth::hal::BluetoothGattInterface;
using bluetooth::hal::BluetoothInterface;

constexpr uint32_t kReportTimeoutMs = 10000;
constexpr int kDefaultCycles = 10000;
constexpr int kWarmUpCycles = 200;
// Heap in use may differ by what thread caches and lazily grown tables hold
// at the moment of measuring; a leak of even a few bytes per cycle exceeds
// this over thousands of cycles.
constexpr int64_t kHeapSlackBytes = int64_t{64} * 1024;

int CountEntries(const char* directory) {
  DIR* dir = opendir(directory);
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

int ThreadCount() { return CountEntries("/proc/self/task"); }
int DescriptorCount() { return CountEntries("/proc/self/fd"); }
int64_t HeapInUse() { return static_cast<int64_t>(mallinfo2().uordblks); }

bool HeapCheckOff() {
  const char* text = getenv("BT_STRESS_HEAP");
  return text != nullptr && strcmp(text, "off") == 0;
}

int CyclesFromEnvironment() {
  const char* text = getenv("BT_STRESS_CYCLES");
  if (text == nullptr || *text == '\0') return kDefaultCycles;
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  if (*end != '\0' || value <= 0 || value > 10000000) return kDefaultCycles;
  return static_cast<int>(value);
}

// The adapter fixture's kind of observer: records the state and the latest
// property report (a deep copy), posts a semaphore per report.
class AdapterRecorder : public BluetoothInterface::Observer {
 public:
  AdapterRecorder()
      : state_sem_(semaphore_new(0)), properties_sem_(semaphore_new(0)) {}
  ~AdapterRecorder() override {
    property_free_array(properties_, static_cast<size_t>(property_count_));
    semaphore_free(state_sem_);
    semaphore_free(properties_sem_);
  }

  void AdapterStateChangedCallback(bt_state_t state) override {
    state_ = state;
    semaphore_post(state_sem_);
  }
  void AdapterPropertiesChangedCallback(bt_status_t /*status*/,
                                        int num_properties,
                                        bt_property_t* properties) override {
    property_free_array(properties_, static_cast<size_t>(property_count_));
    properties_ = nullptr;
    property_count_ = 0;
    if (properties != nullptr && num_properties > 0) {
      properties_ =
          property_copy_array(properties, static_cast<size_t>(num_properties));
      property_count_ = num_properties;
    }
    semaphore_post(properties_sem_);
  }

  bool Ready() const {
    return state_sem_ != nullptr && properties_sem_ != nullptr;
  }
  void Drain() {
    while (semaphore_try_wait(state_sem_)) {
    }
    while (semaphore_try_wait(properties_sem_)) {
    }
  }
  bool WaitState() {
    return semaphore_wait_timeout(state_sem_, kReportTimeoutMs);
  }
  bt_state_t state() const { return state_; }

 private:
  semaphore_t* state_sem_;
  semaphore_t* properties_sem_;
  bt_state_t state_ = BT_STATE_OFF;
  bt_property_t* properties_ = nullptr;
  int property_count_ = 0;
};

// The GATT fixture's kind of client observer: records the client id, posts
// per registration and per scan result.
class ClientRecorder : public BluetoothGattInterface::ClientObserver {
 public:
  ClientRecorder()
      : register_sem_(semaphore_new(0)), scan_sem_(semaphore_new(0)) {}
  ~ClientRecorder() override {
    semaphore_free(register_sem_);
    semaphore_free(scan_sem_);
  }

  void RegisterClientCallback(BluetoothGattInterface* /*gatt_iface*/,
                              int status, int client_if,
                              const bt_uuid_t& /*app_uuid*/) override {
    status_ = status;
    client_if_ = client_if;
    semaphore_post(register_sem_);
  }
  void ScanResultCallback(BluetoothGattInterface* /*gatt_iface*/,
                          const bt_bdaddr_t& /*bda*/, int /*rssi*/,
                          uint8_t* /*adv_data*/) override {
    semaphore_post(scan_sem_);
  }

  bool Ready() const {
    return register_sem_ != nullptr && scan_sem_ != nullptr;
  }
  void Drain() {
    while (semaphore_try_wait(register_sem_)) {
    }
    while (semaphore_try_wait(scan_sem_)) {
    }
  }
  bool WaitRegistered() {
    return semaphore_wait_timeout(register_sem_, kReportTimeoutMs);
  }
  bool WaitScanResult() {
    return semaphore_wait_timeout(scan_sem_, kReportTimeoutMs);
  }
  int status() const { return status_; }
  int client_if() const { return client_if_; }

 private:
  semaphore_t* register_sem_;
  semaphore_t* scan_sem_;
  int status_ = 0;
  int client_if_ = 0;
};

class BringUpCyclesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Always the simulated stack, whatever the caller's environment says.
    setenv("BT_HAL_MODULE", BT_SIM_MODULE_PATH, 1);
    ASSERT_TRUE(adapter_.Ready());
    ASSERT_TRUE(client_.Ready());
  }

  // One cycle: adapter interface up, adapter on, GATT interface up, a client
  // registered, a scan started and its first result awaited, then both
  // interfaces down again. Odd cycles stop the scan and switch the adapter
  // off before clean-up; even cycles clean up with the scan still running
  // and the adapter on. Returns an empty text on success, else what failed.
  std::string RunCycle(int cycle) {
    adapter_.Drain();
    client_.Drain();
    if (!BluetoothInterface::Initialize())
      return "adapter interface did not come up";
    BluetoothInterface* adapter = BluetoothInterface::Get();
    adapter->AddObserver(&adapter_);
    const bt_interface_t* hal = adapter->GetHALInterface();
    std::string failure = RunAdapterPart(cycle, hal);
    adapter->RemoveObserver(&adapter_);
    BluetoothInterface::CleanUp();
    if (failure.empty() && BluetoothInterface::IsInitialized()) {
      failure = "adapter interface still initialised after CleanUp";
    }
    return failure;
  }

  std::string RunAdapterPart(int cycle, const bt_interface_t* hal) {
    if (hal == nullptr) return "no HAL adapter table";
    if (hal->enable(false) != BT_STATUS_SUCCESS) return "enable failed";
    if (!adapter_.WaitState())
      return "timed out waiting for the adapter state report";
    if (adapter_.state() != BT_STATE_ON)
      return "adapter did not report BT_STATE_ON";

    if (!BluetoothGattInterface::Initialize())
      return "GATT interface did not come up";
    std::string failure = RunGattPart(cycle);
    BluetoothGattInterface::CleanUp();
    if (!failure.empty()) return failure;
    if (BluetoothGattInterface::IsInitialized()) {
      return "GATT interface still initialised after CleanUp";
    }

    if (cycle % 2 == 1) {
      adapter_.Drain();
      if (hal->disable() != BT_STATUS_SUCCESS) return "disable failed";
      if (!adapter_.WaitState())
        return "timed out waiting for the adapter off report";
      if (adapter_.state() != BT_STATE_OFF)
        return "adapter did not report BT_STATE_OFF";
    }
    return std::string();
  }

  std::string RunGattPart(int cycle) {
    BluetoothGattInterface* gatt = BluetoothGattInterface::Get();
    gatt->AddClientObserver(&client_);
    const btgatt_client_interface_t* client = gatt->GetClientHALInterface();
    if (client == nullptr) return "no HAL GATT client table";
    bt_uuid_t uuid = {};
    for (int i = 0; i < 16; ++i) uuid.uu[i] = static_cast<uint8_t>(cycle + i);
    if (client->register_client(&uuid) != BT_STATUS_SUCCESS) {
      return "register_client failed";
    }
    if (!client_.WaitRegistered())
      return "timed out waiting for the register client report";
    if (client_.status() != BT_STATUS_SUCCESS)
      return "client registration reported a failure";
    if (client->scan(true) != BT_STATUS_SUCCESS) return "scan(true) failed";
    if (!client_.WaitScanResult()) return "timed out waiting for a scan result";
    if (cycle % 2 == 1) {
      if (client->scan(false) != BT_STATUS_SUCCESS) return "scan(false) failed";
      client->unregister_client(client_.client_if());
    }
    return std::string();
  }

  // Waits (bounded) until the thread count is back at `expected` or below:
  // a report that was in flight at clean-up may still be finishing.
  static int SettledThreadCount(int expected) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int threads = ThreadCount();
    while (threads > expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      threads = ThreadCount();
    }
    return threads;
  }

  AdapterRecorder adapter_;
  ClientRecorder client_;
};

TEST_F(BringUpCyclesTest,
       ThousandsOfCyclesLeaveNoThreadDescriptorOrHeapBehind) {
  const int cycles = CyclesFromEnvironment();
  for (int i = 0; i < kWarmUpCycles; ++i) {
    const std::string failure = RunCycle(i);
    ASSERT_TRUE(failure.empty()) << "warm-up cycle " << i << ": " << failure;
  }
  const int threads_before = SettledThreadCount(1);
  const int descriptors_before = DescriptorCount();
  const int64_t heap_before = HeapInUse();

  for (int i = 0; i < cycles; ++i) {
    const std::string failure = RunCycle(kWarmUpCycles + i);
    ASSERT_TRUE(failure.empty())
        << "cycle " << i << " of " << cycles << ": " << failure;
  }

  const int threads_after = SettledThreadCount(threads_before);
  const int descriptors_after = DescriptorCount();
  const int64_t heap_after = HeapInUse();
  EXPECT_LE(threads_after, threads_before)
      << "threads grew over " << cycles << " cycles";
  EXPECT_LE(descriptors_after, descriptors_before)
      << "open descriptors grew over " << cycles << " cycles";
  // A sanitizer's allocator keeps its own books (and reports leaks itself at
  // exit), which mallinfo2 does not see: its builds set BT_STRESS_HEAP=off.
  if (!HeapCheckOff()) {
    EXPECT_LE(heap_after - heap_before, kHeapSlackBytes)
        << "heap in use grew from " << heap_before << " to " << heap_after
        << " bytes over " << cycles << " cycles";
  }
}

}  // namespace
