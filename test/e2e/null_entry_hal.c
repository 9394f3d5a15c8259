/* A test-only Bluetooth HAL module that is the simulated stack (loaded from
 * BT_NULL_ENTRY_SIM, its open passed on) with one operation entry left null:
 * BT_NULL_ENTRY names it as the record names it ("enable", "disable",
 * "get_profile_interface", "gatt.init", "client.register_client",
 * "server.register_server"). The tables handed out are copies of the
 * simulated stack's with that entry null; everything else is the simulated
 * stack's own. Its peer and remote control tables are not exported, so the
 * checks that need a remote skip.
 *
 * With BT_NULL_ENTRY_FLOOD=1 it also floods: from the first successful
 * enable until the adapter's cleanup, a thread of its own sends
 * discovery_state_changed(BT_DISCOVERY_STOPPED) without pause, as a module
 * gone wild would (for measuring the program's memory under a flood).
 *
 * With BT_NULL_ENTRY_LATE=1 it calls back late: once the GATT profile's
 * cleanup has returned, the adapter's next disable first has a thread of
 * the module deliver one client scan_result_cb and waits for it, as a stack
 * whose scan thread outlives the profile's cleanup would. The callback thus
 * comes after cleanup, yet always inside the check that cleaned up. */
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

#include "bthal/hal.h"

BT_HAL_EXPORT extern bt_hal_module_t BT_HAL_MODULE_SYMBOL;

static const bt_interface_t* g_real_adapter;
static bt_interface_t g_adapter;
static btgatt_interface_t g_gatt;
static btgatt_client_interface_t g_client;
static btgatt_server_interface_t g_server;
static const bt_interface_t* (*g_real_get_interface)(void);
static const bt_callbacks_t* _Atomic g_callbacks;
static atomic_int g_flooding;
static pthread_t g_flood_thread;

static void* Flood(void* unused) {
  (void)unused;
  while (atomic_load(&g_flooding)) {
    const bt_callbacks_t* callbacks = atomic_load(&g_callbacks);
    if (callbacks != NULL && callbacks->discovery_state_changed_cb != NULL)
      callbacks->discovery_state_changed_cb(BT_DISCOVERY_STOPPED);
  }
  return NULL;
}

static bt_status_t flood_init(const bt_callbacks_t* callbacks) {
  atomic_store(&g_callbacks, callbacks);
  return g_real_adapter->init(callbacks);
}

static bt_status_t flood_enable(bool guest_mode) {
  const bt_status_t status = g_real_adapter->enable(guest_mode);
  if (status == BT_STATUS_SUCCESS && !atomic_exchange(&g_flooding, 1))
    pthread_create(&g_flood_thread, NULL, Flood, NULL);
  return status;
}

static void flood_cleanup(void) {
  if (atomic_exchange(&g_flooding, 0)) pthread_join(g_flood_thread, NULL);
  g_real_adapter->cleanup();
}

static const btgatt_interface_t* g_real_gatt;
static const btgatt_callbacks_t* _Atomic g_gatt_callbacks;
static atomic_int g_gatt_cleaned_up;

static bt_status_t late_gatt_init(const btgatt_callbacks_t* callbacks) {
  atomic_store(&g_gatt_callbacks, callbacks);
  atomic_store(&g_gatt_cleaned_up, 0);
  return g_real_gatt->init(callbacks);
}

static void late_gatt_cleanup(void) {
  g_real_gatt->cleanup();
  atomic_store(&g_gatt_cleaned_up, 1);
}

static void* LateScanResult(void* unused) {
  (void)unused;
  static bt_bdaddr_t address = {{0xc2, 0x5b, 0x00, 0x00, 0x0e, 0x01}};
  static uint8_t adv_data[62];
  const btgatt_callbacks_t* callbacks = atomic_load(&g_gatt_callbacks);
  if (callbacks != NULL && callbacks->client != NULL &&
      callbacks->client->scan_result_cb != NULL)
    callbacks->client->scan_result_cb(&address, -60, adv_data);
  return NULL;
}

static bt_status_t late_disable(void) {
  pthread_t thread;
  if (atomic_exchange(&g_gatt_cleaned_up, 0) &&
      pthread_create(&thread, NULL, LateScanResult, NULL) == 0)
    pthread_join(thread, NULL);
  return g_real_adapter->disable();
}

static int Enabled(const char* setting) {
  const char* value = getenv(setting);
  return value != NULL && strcmp(value, "1") == 0;
}

static int Nulled(const char* entry) {
  const char* which = getenv("BT_NULL_ENTRY");
  return which != NULL && strcmp(which, entry) == 0;
}

static const void* get_profile_interface(const char* profile_id) {
  const btgatt_interface_t* real =
      (const btgatt_interface_t*)g_real_adapter->get_profile_interface(
          profile_id);
  if (real == NULL || strcmp(profile_id, BT_PROFILE_GATT_ID) != 0) return real;
  g_gatt = *real;
  g_real_gatt = real;
  if (Enabled("BT_NULL_ENTRY_LATE")) {
    g_gatt.init = late_gatt_init;
    g_gatt.cleanup = late_gatt_cleanup;
  }
  if (Nulled("gatt.init")) g_gatt.init = NULL;
  if (real->client != NULL) {
    g_client = *real->client;
    if (Nulled("client.register_client")) g_client.register_client = NULL;
    g_gatt.client = &g_client;
  }
  if (real->server != NULL) {
    g_server = *real->server;
    if (Nulled("server.register_server")) g_server.register_server = NULL;
    g_gatt.server = &g_server;
  }
  return &g_gatt;
}

static const bt_interface_t* get_bluetooth_interface(void) {
  g_real_adapter = g_real_get_interface();
  if (g_real_adapter == NULL) return NULL;
  g_adapter = *g_real_adapter;
  g_adapter.get_profile_interface = get_profile_interface;
  if (Nulled("enable")) g_adapter.enable = NULL;
  if (Nulled("get_profile_interface")) g_adapter.get_profile_interface = NULL;
  if (Enabled("BT_NULL_ENTRY_LATE")) g_adapter.disable = late_disable;
  if (Nulled("disable")) g_adapter.disable = NULL;
  if (Enabled("BT_NULL_ENTRY_FLOOD")) {
    g_adapter.init = flood_init;
    g_adapter.enable = flood_enable;
    g_adapter.cleanup = flood_cleanup;
  }
  return &g_adapter;
}

static bt_hal_device_t g_device;

static int forward_open(const bt_hal_module_t* module, const char* device_id,
                        bt_hal_device_t** device) {
  (void)module;
  const char* sim = getenv("BT_NULL_ENTRY_SIM");
  void* handle = sim != NULL ? dlopen(sim, RTLD_NOW | RTLD_LOCAL) : NULL;
  if (handle == NULL) return -ENOENT;
  const bt_hal_module_t* real =
      (const bt_hal_module_t*)dlsym(handle, BT_HAL_MODULE_SYMBOL_NAME);
  if (real == NULL || real->open == NULL) return -ENOENT;
  bt_hal_device_t* real_device = NULL;
  const int result = real->open(real, device_id, &real_device);
  if (result != 0 || real_device == NULL) return result;
  g_real_get_interface = real_device->get_bluetooth_interface;
  g_device = *real_device;
  g_device.module = &BT_HAL_MODULE_SYMBOL;
  g_device.get_bluetooth_interface = get_bluetooth_interface;
  *device = &g_device;
  return 0;
}

BT_HAL_EXPORT bt_hal_module_t BT_HAL_MODULE_SYMBOL = {
    .size = sizeof(bt_hal_module_t),
    .abi_version = BT_HAL_ABI_VERSION,
    .id = BT_HARDWARE_MODULE_ID,
    .name = "null entry module",
    .open = forward_open,
    .author = "bt_conformance developers",
    .version = "test",
};
