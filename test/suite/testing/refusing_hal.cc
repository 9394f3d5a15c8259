// The refusing module: an adapter that comes up but cannot be switched on.

#pragma GCC visibility push(default)
#include "refusing_hal.h"
#pragma GCC visibility pop

#include <atomic>
#include <cstring>

#include "bthal/hal.h"

namespace refusing_hal {

const char* const kRefusingHalPath = BT_REFUSING_HAL_PATH;

namespace {

std::atomic<int> g_enable{0};
std::atomic<int> g_disable{0};
std::atomic<int> g_cleanup{0};
std::atomic<int> g_init{0};

bt_status_t Init(const bt_callbacks_t*) {
  ++g_init;
  return BT_STATUS_SUCCESS;
}
bt_status_t Enable(bool) {
  ++g_enable;
  return BT_STATUS_NOT_READY;
}
bt_status_t Disable() {
  ++g_disable;
  return BT_STATUS_SUCCESS;
}
void Cleanup() { ++g_cleanup; }
const void* GetProfileInterface(const char*) { return nullptr; }
bt_status_t SetOsCallouts(const bt_os_callouts_t*) { return BT_STATUS_SUCCESS; }

bt_interface_t MakeAdapterTable() {
  bt_interface_t table;
  std::memset(&table, 0, sizeof(table));
  table.size = sizeof(table);
  table.init = Init;
  table.enable = Enable;
  table.disable = Disable;
  table.cleanup = Cleanup;
  table.get_profile_interface = GetProfileInterface;
  table.set_os_callouts = SetOsCallouts;
  return table;
}

const bt_interface_t kAdapterTable = MakeAdapterTable();

const bt_interface_t* GetBluetoothInterface() { return &kAdapterTable; }
int Close(bt_hal_device_t*) { return 0; }

bt_hal_device_t g_device = {sizeof(bt_hal_device_t), nullptr,
                            GetBluetoothInterface, Close};

int Open(const bt_hal_module_t* module, const char*, bt_hal_device_t** device) {
  g_device.module = module;
  *device = &g_device;
  return 0;
}

}  // namespace

void Reset() {
  g_enable = 0;
  g_disable = 0;
  g_cleanup = 0;
  g_init = 0;
}

int CallCount(const char* operation) {
  if (std::strcmp(operation, "enable") == 0) return g_enable;
  if (std::strcmp(operation, "disable") == 0) return g_disable;
  if (std::strcmp(operation, "cleanup") == 0) return g_cleanup;
  if (std::strcmp(operation, "init") == 0) return g_init;
  return 0;
}

}  // namespace refusing_hal

extern "C" BT_HAL_EXPORT const bt_hal_module_t BT_HAL_MODULE_SYMBOL = {
    sizeof(bt_hal_module_t), BT_HAL_ABI_VERSION, BT_HARDWARE_MODULE_ID,
    "refusing test stack", refusing_hal::Open};
