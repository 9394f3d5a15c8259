/* A test-only Bluetooth HAL module whose chosen adapter operation does not
 * return, or returns late. Everything is the simulated stack's, at
 * BT_STUCK_SIM: open is passed on to it, and the adapter table handed out is
 * the simulated stack's with one entry wrapped:
 *   BT_STUCK_CALL=<init|enable|cleanup|get_profile_interface>  the entry
 *   BT_STUCK_MS=<ms>  how long it takes before it goes on as the simulated
 *                     stack's entry; unset: it never returns
 * A late cleanup also sends a discovery state report from a thread of its
 * own as it starts, so that the report waits for the interface lock for as
 * long as cleanup takes (as a slow stack's last report would). */
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "bthal/hal.h"

BT_HAL_EXPORT extern bt_hal_module_t BT_HAL_MODULE_SYMBOL;

static const bt_interface_t* g_real;
static bt_interface_t g_table;
static const bt_callbacks_t* g_callbacks;

static int is_stuck(const char* call) {
  const char* chosen = getenv("BT_STUCK_CALL");
  return chosen != NULL && strcmp(chosen, call) == 0;
}

/* Takes BT_STUCK_MS, or for ever. */
static void take_long(void) {
  const char* ms = getenv("BT_STUCK_MS");
  if (ms == NULL) {
    for (;;) pause();
  }
  const long value = atol(ms);
  struct timespec delay = {value / 1000, (value % 1000) * 1000000L};
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}

static void* send_report(void* unused) {
  (void)unused;
  g_callbacks->discovery_state_changed_cb(BT_DISCOVERY_STOPPED);
  return NULL;
}

static bt_status_t stuck_init(const bt_callbacks_t* callbacks) {
  g_callbacks = callbacks;
  if (is_stuck("init")) take_long();
  return g_real->init(callbacks);
}

static bt_status_t stuck_enable(bool guest_mode) {
  if (is_stuck("enable")) take_long();
  return g_real->enable(guest_mode);
}

static void stuck_cleanup(void) {
  if (is_stuck("cleanup")) {
    pthread_t thread;
    if (g_callbacks != NULL &&
        pthread_create(&thread, NULL, send_report, NULL) == 0) {
      pthread_detach(thread);
    }
    take_long();
  }
  g_real->cleanup();
}

static const void* stuck_get_profile_interface(const char* profile_id) {
  if (is_stuck("get_profile_interface")) take_long();
  return g_real->get_profile_interface(profile_id);
}

static const bt_interface_t* stuck_adapter(void) { return &g_table; }

static bt_hal_device_t g_device;

static int forward_open(const bt_hal_module_t* module, const char* device_id,
                        bt_hal_device_t** device) {
  (void)module;
  const char* sim = getenv("BT_STUCK_SIM");
  void* handle = sim != NULL ? dlopen(sim, RTLD_NOW | RTLD_LOCAL) : NULL;
  if (handle == NULL) return -ENOENT;
  const bt_hal_module_t* real =
      (const bt_hal_module_t*)dlsym(handle, BT_HAL_MODULE_SYMBOL_NAME);
  if (real == NULL || real->open == NULL) return -ENOENT;
  bt_hal_device_t* opened = NULL;
  const int result = real->open(real, device_id, &opened);
  if (result != 0 || opened == NULL) return result != 0 ? result : -ENODEV;
  g_real = opened->get_bluetooth_interface();
  if (g_real == NULL) return -ENODEV;
  g_table = *g_real;
  g_table.init = stuck_init;
  g_table.enable = stuck_enable;
  g_table.cleanup = stuck_cleanup;
  g_table.get_profile_interface = stuck_get_profile_interface;
  g_device = *opened;
  g_device.module = &BT_HAL_MODULE_SYMBOL;
  g_device.get_bluetooth_interface = stuck_adapter;
  *device = &g_device;
  return 0;
}

BT_HAL_EXPORT bt_hal_module_t BT_HAL_MODULE_SYMBOL = {
    .size = sizeof(bt_hal_module_t),
    .abi_version = BT_HAL_ABI_VERSION,
    .id = BT_HARDWARE_MODULE_ID,
    .name = "stuck call module",
    .open = forward_open,
    .author = "bt_conformance developers",
    .version = "test",
};
