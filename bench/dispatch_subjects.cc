/*
 * BringUpLayer loads the layer and caches the callback pointers that the Fire functions then call
 * without a null check, so it must have returned true before anything is fired. SetObserverCount
 * builds three equally long sets of sinks, owned by the vectors here and registered by raw
 * pointer. Because of those raw pointers, WithdrawAll unregisters before it destroys, both when
 * the set is replaced and when the layer goes down.
 */
#include "dispatch_subjects.h"

#include <stdio.h>
#include <stdlib.h>

#include <mutex>
#include <shared_mutex>

#include "diagnostics/hal_boundary.h"
#include "platform/logging.h"
#include "service/hal/testing/test_hal.h"

namespace bench {
namespace {

// The baseline subject: the bare form of a notification.
std::shared_mutex g_baseline_lock;
// Borrowed pointers into g_baseline_sinks, guarded by g_baseline_lock.
std::vector<BaselineObserver*> g_baseline_observers;

void BaselineStateChanged(int state) {
  std::shared_lock<std::shared_mutex> lock(g_baseline_lock);
  for (BaselineObserver* observer : g_baseline_observers) {
    observer->OnStateChanged(state);
  }
}

// The owners of the registered sinks. Growing a vector moves the unique_ptrs but not the sinks, so
// pointers registered earlier stay valid.
std::vector<std::unique_ptr<SinkAdapterObserver>> g_adapter_observers;
std::vector<std::unique_ptr<SinkClientObserver>> g_client_observers;
std::vector<std::unique_ptr<SinkBaselineObserver>> g_baseline_sinks;

// Unregisters first and destroys second, since a sink freed while still listed would leave a
// dangling pointer for the next dispatch. An interface that is not up is skipped, because its Get
// is only called once IsInitialized holds.
void WithdrawAll() {
  if (bluetooth::hal::BluetoothInterface::IsInitialized()) {
    auto* adapter = bluetooth::hal::BluetoothInterface::Get();
    for (auto& observer : g_adapter_observers)
      adapter->RemoveObserver(observer.get());
  }
  if (bluetooth::hal::BluetoothGattInterface::IsInitialized()) {
    auto* gatt = bluetooth::hal::BluetoothGattInterface::Get();
    for (auto& observer : g_client_observers)
      gatt->RemoveClientObserver(observer.get());
  }
  g_adapter_observers.clear();
  g_client_observers.clear();
  {
    // The baseline list is emptied before g_baseline_sinks frees what it points to.
    std::unique_lock<std::shared_mutex> lock(g_baseline_lock);
    g_baseline_observers.clear();
  }
  g_baseline_sinks.clear();
}

}  // namespace

// Reached through these pointers so that neither side can be inlined into
// the caller. Set by BringUpLayer.
const bt_callbacks_t* g_adapter_record = nullptr;
const btgatt_client_callbacks_t* g_client_record = nullptr;
void (*g_baseline_entry)(int) = nullptr;

bool BringUpLayer() {
  // The boundary, as the conformance program installs it.
  bluetooth::hal::boundary::Install();
  // Must come before Initialize, which loads the module. The final 1 overwrites a value inherited
  // from the environment.
  setenv("BT_HAL_MODULE", test_hal::kTestHalPath, 1);
  test_hal::Reset();
  // Tracing off: neither interface source writes or formats a trace line.
  logging::SetVerboseLevel("bluetooth_interface", 0);
  logging::SetVerboseLevel("bluetooth_gatt_interface", 0);
  if (!bluetooth::hal::BluetoothInterface::Initialize()) {
    fprintf(stderr, "bench: the adapter interface did not come up on %s\n",
            test_hal::kTestHalPath);
    return false;
  }
  if (!bluetooth::hal::BluetoothGattInterface::Initialize()) {
    fprintf(stderr, "bench: the GATT interface did not come up on %s\n",
            test_hal::kTestHalPath);
    // Undoes the adapter's initialisation, so a failed bring-up leaves neither interface up.
    bluetooth::hal::BluetoothInterface::CleanUp();
    return false;
  }
  g_adapter_record = test_hal::AdapterCallbacks();
  const btgatt_callbacks_t* gatt = test_hal::GattCallbacks();
  g_client_record = gatt != nullptr ? gatt->client : nullptr;
  g_baseline_entry = &BaselineStateChanged;
  // Checks exactly what FireAdapter and FireGatt dereference, which keeps null tests out of the
  // measured path.
  if (g_adapter_record == nullptr || g_client_record == nullptr ||
      g_adapter_record->adapter_state_changed_cb == nullptr ||
      g_client_record->listen_cb == nullptr) {
    fprintf(stderr, "bench: the test HAL module holds no callbacks record\n");
    TearDownLayer();
    return false;
  }
  return true;
}

// Observers go first, while the interfaces can still take the removals; then GATT and the adapter
// come down in the reverse of their start order. Each step tests its interface, so a call with
// nothing up does nothing.
void TearDownLayer() {
  WithdrawAll();
  if (bluetooth::hal::BluetoothGattInterface::IsInitialized()) {
    bluetooth::hal::BluetoothGattInterface::CleanUp();
  }
  if (bluetooth::hal::BluetoothInterface::IsInitialized()) {
    bluetooth::hal::BluetoothInterface::CleanUp();
  }
}

// Needs both interfaces up, as Get is called unconditionally. A count of 8 leaves 8 sinks in each
// of the three sets, whatever was there before; 0 leaves none.
void SetObserverCount(size_t count) {
  WithdrawAll();
  auto* adapter = bluetooth::hal::BluetoothInterface::Get();
  auto* gatt = bluetooth::hal::BluetoothGattInterface::Get();
  for (size_t i = 0; i < count; ++i) {
    g_adapter_observers.push_back(std::make_unique<SinkAdapterObserver>());
    adapter->AddObserver(g_adapter_observers.back().get());
    g_client_observers.push_back(std::make_unique<SinkClientObserver>());
    gatt->AddClientObserver(g_client_observers.back().get());
    g_baseline_sinks.push_back(std::make_unique<SinkBaselineObserver>());
  }
  // The list is empty after WithdrawAll, so this append makes it match g_baseline_sinks one for
  // one.
  std::unique_lock<std::shared_mutex> lock(g_baseline_lock);
  for (auto& sink : g_baseline_sinks)
    g_baseline_observers.push_back(sink.get());
}

void FireAdapter() { g_adapter_record->adapter_state_changed_cb(BT_STATE_ON); }

void FireGatt() { g_client_record->listen_cb(BT_STATUS_SUCCESS, 1); }

void FireBaseline() { g_baseline_entry(BT_STATE_ON); }

}  // namespace bench
