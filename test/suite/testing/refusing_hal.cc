// A test-only Bluetooth HAL module whose adapter comes up but refuses to be
// switched on: `enable` returns BT_STATUS_NOT_READY. It offers no GATT profile
// and sends no callback. Tests load it through the real loader
// (BT_HAL_MODULE=<path of this module>) and read its counters with dlsym on
// the loaded module (symbol "refusing_hal_call_count"); they do not link it,
// so its entry record does not clash with another test module's.
//
// Thread model: the counters may be read from any thread.

#include <atomic>
#include <cstring>

#include "bthal/hal.h"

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

// How often an adapter operation ("enable", "disable", "cleanup", "init")
// was called since the module was loaded; 0 for any other name.
extern "C" BT_HAL_EXPORT int refusing_hal_call_count(const char* operation) {
  if (std::strcmp(operation, "enable") == 0) return g_enable;
  if (std::strcmp(operation, "disable") == 0) return g_disable;
  if (std::strcmp(operation, "cleanup") == 0) return g_cleanup;
  if (std::strcmp(operation, "init") == 0) return g_init;
  return 0;
}

extern "C" BT_HAL_EXPORT const bt_hal_module_t BT_HAL_MODULE_SYMBOL = {
    sizeof(bt_hal_module_t),
    BT_HAL_ABI_VERSION,
    BT_HARDWARE_MODULE_ID,
    "refusing test stack",
    Open,
    "bt_conformance developers",
    "test"};
