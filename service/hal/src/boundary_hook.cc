/*
 * Lets one process-wide hook of optional functions see or replace the tables and callback records
 * passed through here. Without a hook, or with that entry null, the argument comes back unchanged.
 * Rule violations go to the same hook.
 */
#include "service/hal/boundary_hook.h"

#include <atomic>

namespace bluetooth {
namespace hal {
namespace {

// Not owned: the hook must outlive any call that may have loaded it, since readers take no lock.
std::atomic<const BoundaryHook*> g_hook{nullptr};

const BoundaryHook* Hook() { return g_hook.load(std::memory_order_acquire); }

}  // namespace

void SetBoundaryHook(const BoundaryHook* hook) {
  // Pairs with the acquire in Hook(): a thread that sees the pointer also sees fields filled in
  // before this store.
  g_hook.store(hook, std::memory_order_release);
}

const bt_interface_t* HookedAdapterTable(const bt_hal_device_t* device,
                                         const bt_interface_t* table) {
  // Loaded once, so test and call use the same hook even if SetBoundaryHook runs in between.
  const BoundaryHook* hook = Hook();
  if (hook == nullptr || hook->adapter_table == nullptr) return table;
  return hook->adapter_table(device, table);
}

const bt_callbacks_t* HookedAdapterCallbacks(const bt_callbacks_t* layer) {
  const BoundaryHook* hook = Hook();
  if (hook == nullptr || hook->adapter_callbacks == nullptr) return layer;
  return hook->adapter_callbacks(layer);
}

const btgatt_callbacks_t* HookedGattCallbacks(const btgatt_callbacks_t* layer) {
  const BoundaryHook* hook = Hook();
  if (hook == nullptr || hook->gatt_callbacks == nullptr) return layer;
  // The hook's result is returned unchecked, even if null.
  return hook->gatt_callbacks(layer);
}

const btgatt_interface_t* HookedGattTable(const btgatt_interface_t* table) {
  const BoundaryHook* hook = Hook();
  if (hook == nullptr || hook->gatt_table == nullptr) return table;
  return hook->gatt_table(table);
}

void ReportHardViolation(int rule, const char* callback,
                         const std::string& message) {
  // With no hook the report ends here; CallbackHold and DropCallbackOnLockHolder log the message
  // first.
  const BoundaryHook* hook = Hook();
  if (hook != nullptr && hook->hard_violation != nullptr) {
    hook->hard_violation(rule, callback, message);
  }
}

}  // namespace hal
}  // namespace bluetooth
