/*
 * Bluetooth HAL contract: the module record and the module loader.
 *
 * A HAL module is a shared object that exports one constant symbol,
 * BT_HAL_MODULE_SYMBOL_NAME, holding its bt_hal_module_t. The loader
 * (hw_get_module) opens the shared object, checks the record and hands it out;
 * the program then opens the "bluetooth" device through the record's `open`
 * and takes the adapter table from the device.
 *
 * hw_get_module may be called from any thread; it serialises itself. A module
 * that was loaded stays loaded for the life of the process, so looking it up
 * again after a clean-up returns the same record.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bthal/bluetooth.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Identifier of the Bluetooth module and of its device. */
#define BT_HARDWARE_MODULE_ID "bluetooth"
#define BT_STACK_MODULE_ID "bluetooth"

/* Version of this contract that a module was built against. */
#define BT_HAL_ABI_VERSION 1u

/* Name of the one symbol a module exports: a const bt_hal_module_t. */
#define BT_HAL_MODULE_SYMBOL bt_hal_module_info
#define BT_HAL_MODULE_SYMBOL_NAME "bt_hal_module_info"

/* Marks the module's entry symbol as exported in a hidden-visibility build. */
#if defined(__GNUC__)
#define BT_HAL_EXPORT __attribute__((visibility("default")))
#else
#define BT_HAL_EXPORT
#endif

typedef struct bt_hal_module_t bt_hal_module_t;

/* A device opened from a module. */
typedef struct bt_hal_device_t {
  size_t size;
  const bt_hal_module_t* module;
  /* Returns the adapter operation table; never null for a working module. */
  const bt_interface_t* (*get_bluetooth_interface)(void);
  /* Closes the device. The program never closes it. */
  int (*close)(struct bt_hal_device_t* device);
} bt_hal_device_t;

/* The record a module exports. */
struct bt_hal_module_t {
  size_t size;
  uint32_t abi_version; /* BT_HAL_ABI_VERSION */
  const char* id;       /* BT_HARDWARE_MODULE_ID */
  const char* name;     /* human-readable name of the stack */
  /* Opens the device `device_id` (BT_STACK_MODULE_ID) and stores it in
   * *device. Returns 0 on success, a negative errno value otherwise. */
  int (*open)(const bt_hal_module_t* module, const char* device_id,
              bt_hal_device_t** device);
};

/*
 * Finds the module for `id` and stores its record in *module.
 *
 * For BT_HARDWARE_MODULE_ID the module is the shared object named by the
 * environment variable BT_HAL_MODULE when it is set and not empty; otherwise
 * the simulated stack of this project, from the build tree or, once
 * installed, from the install location.
 *
 * Returns 0 on success; -ENOENT (-2) when no file exists for the id; -ENOEXEC
 * when the file cannot be loaded; -EINVAL when it exports no usable record.
 * Every failure is logged with the path tried and the cause.
 */
int hw_get_module(const char* id, const bt_hal_module_t** module);

#ifdef __cplusplus
}  /* extern "C" */
#endif
