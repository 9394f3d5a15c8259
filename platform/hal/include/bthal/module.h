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

/* The record a module exports. `author` and `version` were added after the
 * first records were written: a record whose `size` ends before them (an
 * older module) is still accepted, and its author and version count as
 * unknown. Test a field with BTHAL_RECORD_HAS before reading it. */
struct bt_hal_module_t {
  size_t size;
  uint32_t abi_version; /* BT_HAL_ABI_VERSION */
  const char* id;       /* BT_HARDWARE_MODULE_ID */
  const char* name;     /* human-readable name of the stack */
  /* Opens the device `device_id` (BT_STACK_MODULE_ID) and stores it in
   * *device. Returns 0 on success, a negative errno value otherwise. */
  int (*open)(const bt_hal_module_t* module, const char* device_id,
              bt_hal_device_t** device);
  const char* author;  /* who made the module; may be null */
  const char* version; /* the module's own version text; may be null */
};

/* Smallest module record the loader accepts: every field up to `open`. */
#define BT_HAL_MODULE_MIN_SIZE \
  (offsetof(bt_hal_module_t, open) + sizeof(((bt_hal_module_t*)0)->open))

/*
 * Finds the module for `id` and stores its record in *module.
 *
 * For BT_HARDWARE_MODULE_ID the module is the shared object named by the
 * environment variable BT_HAL_MODULE when it is set. Set but empty, or naming
 * a directory, is a load failure, never a fall-back to another module. With
 * BT_HAL_MODULE unset the module is this project's simulated stack, found
 * relative to the running program: <bindir>/../<libdir>/bt_conformance/
 * bt_sim_hal.so once installed, <dir of the program>/lib/bt_sim_hal.so in a
 * build tree. No absolute path of the build tree is ever used.
 *
 * Returns 0 on success; -ENOENT (-2) when no file exists for the id (or
 * BT_HAL_MODULE is empty); -EISDIR when the path names a directory; -ENOEXEC
 * when the file cannot be loaded; -EINVAL when it exports no usable record.
 * Every failure is kept, with the path tried and the cause, for
 * bt_hal_last_load_error; the loader does not log it itself (its caller
 * reports it).
 */
int hw_get_module(const char* id, const bt_hal_module_t** module);

/*
 * Loader queries: which Bluetooth module the program is testing.
 *
 * bt_hal_loaded_module_path returns the resolved path (absolute, symbolic
 * links followed) of the Bluetooth module that the latest successful
 * hw_get_module(BT_HARDWARE_MODULE_ID, ...) returned, or null when no look-up
 * has succeeded yet. The text is never freed or changed: it stays valid for
 * the life of the process (modules are never unloaded).
 *
 * bt_hal_last_load_error copies the message of the latest failed look-up of
 * the Bluetooth module (e.g. "cannot load HAL
 * module /x/y.so: No such file or directory") into `buffer`, cut to
 * `size` - 1 bytes and terminated, and returns the length of the whole
 * message. It returns 0 (and stores an empty text when `size` > 0) when the
 * latest look-up succeeded or none was made. `buffer` may be null when `size`
 * is 0, to learn the length.
 *
 * Both may be called from any thread at any time.
 */
const char* bt_hal_loaded_module_path(void);
size_t bt_hal_last_load_error(char* buffer, size_t size);

/*
 * Finds an optional exported symbol, such as BT_HAL_PEER_CONTROL_SYMBOL_NAME
 * (bthal/peer_control.h), in the Bluetooth module that the latest successful
 * look-up returned. Returns its address, or null when no module was loaded or
 * the module exports no such symbol. The address stays valid for the life of
 * the process. May be called from any thread.
 */
const void* bt_hal_loaded_module_symbol(const char* name);

/*
 * Why the module's latest bring-up step failed, in its own words.
 *
 * A module may export a function named BT_HAL_MODULE_REASON_SYMBOL_NAME of
 * type bt_hal_module_reason_fn that copies the cause of its latest failed
 * operation (e.g. "init: the Bluetooth stack did not answer within 10000 ms;
 * is bluetoothd running?") into `buffer`, cut to `size` - 1 bytes and
 * terminated, and returns the length of the whole text, 0 when it has
 * nothing to say. Exporting it is optional. The program adds the text to the
 * failure of the bring-up step (open, init, set_os_callouts) that failed,
 * escaped: it is the module's text.
 *
 * bt_hal_loaded_module_reason asks the Bluetooth module that the latest
 * successful hw_get_module returned; it returns 0 and stores an empty text
 * (when `size` > 0) when that module exports no such function.
 */
#define BT_HAL_MODULE_REASON_SYMBOL bt_hal_module_failure_reason
#define BT_HAL_MODULE_REASON_SYMBOL_NAME "bt_hal_module_failure_reason"
typedef size_t (*bt_hal_module_reason_fn)(char* buffer, size_t size);
size_t bt_hal_loaded_module_reason(char* buffer, size_t size);

#ifdef __cplusplus
} /* extern "C" */
#endif
