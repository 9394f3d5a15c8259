/* The module record and device of a test-only HAL module that has one
 * static device: BT_TEST_MODULE(name, adapter) defines the exported record
 * named `name` and a device whose adapter interface is `adapter` (a
 * bt_interface_t with static storage), opened by every open and closed by
 * every close without effect. Use it once, at file scope, after `adapter`. */
#pragma once

#include "bthal/hal.h"

#define BT_TEST_MODULE(module_name, adapter_interface)                  \
  static const bt_interface_t* test_module_adapter(void) {              \
    return &(adapter_interface);                                        \
  }                                                                     \
  static int test_module_close(bt_hal_device_t* d) {                    \
    (void)d;                                                            \
    return 0;                                                           \
  }                                                                     \
  static int test_module_open(const bt_hal_module_t* m, const char* id, \
                              bt_hal_device_t** device);                \
  BT_HAL_EXPORT const bt_hal_module_t BT_HAL_MODULE_SYMBOL = {          \
      .size = sizeof(bt_hal_module_t),                                  \
      .abi_version = BT_HAL_ABI_VERSION,                                \
      .id = BT_HARDWARE_MODULE_ID,                                      \
      .name = (module_name),                                            \
      .open = test_module_open,                                         \
      .author = "bt_conformance developers",                            \
      .version = "test",                                                \
  };                                                                    \
  static bt_hal_device_t g_test_module_device = {                       \
      .size = sizeof(bt_hal_device_t),                                  \
      .module = &BT_HAL_MODULE_SYMBOL,                                  \
      .get_bluetooth_interface = test_module_adapter,                   \
      .close = test_module_close,                                       \
  };                                                                    \
  static int test_module_open(const bt_hal_module_t* m, const char* id, \
                              bt_hal_device_t** device) {               \
    (void)m;                                                            \
    (void)id;                                                           \
    *device = &g_test_module_device;                                    \
    return 0;                                                           \
  }
