/* Modules for the loader's tests, one per LOADER_TEST_KIND:
 *   1: a well-formed module record;
 *   2: a record that carries another module id;
 *   3: a record smaller than the contract's (it ends before `open`);
 *   4: no module record at all;
 *   5: a record of the first layout, which ends after `open` (no author or
 *      version);
 *   6: a record whose size (2^30 bytes, which a 32-bit size_t holds too) no
 *      layout could have. */
#include <errno.h>
#include <stddef.h>

#include "bthal/module.h"

#if LOADER_TEST_KIND != 4
static int OpenDevice(const bt_hal_module_t* module, const char* device_id,
                      bt_hal_device_t** device) {
  (void)module;
  (void)device_id;
  *device = NULL;
  return -ENODEV;
}

BT_HAL_EXPORT const bt_hal_module_t BT_HAL_MODULE_SYMBOL = {
#if LOADER_TEST_KIND == 3
    .size = offsetof(bt_hal_module_t, open),
#elif LOADER_TEST_KIND == 5
    .size = BT_HAL_MODULE_MIN_SIZE,
#elif LOADER_TEST_KIND == 6
    .size = (size_t)1 << 30,
#else
    .size = sizeof(bt_hal_module_t),
#endif
    .abi_version = BT_HAL_ABI_VERSION,
#if LOADER_TEST_KIND == 2
    .id = "camera",
#else
    .id = BT_HARDWARE_MODULE_ID,
#endif
    .name = "loader test module",
    .open = OpenDevice,
#if LOADER_TEST_KIND != 5
    .author = "loader test author",
    .version = "0.1",
#endif
};
#else
BT_HAL_EXPORT int loader_test_unrelated_symbol = 4;
#endif
