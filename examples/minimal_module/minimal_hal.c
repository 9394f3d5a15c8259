/*
 * A minimal Bluetooth HAL module: enough of an adapter to pass the six
 * adapter tests of the conformance program, and no GATT profile (the five
 * GATT tests therefore fail at set-up, naming the missing profile).
 *
 * It is the skeleton that the vendor guide (sim/README.md, "Writing your own
 * module") walks through, built out of tree against an installed copy of the
 * HAL headers:
 *
 *   cc $(pkg-config --cflags bthal) -shared -fPIC -fvisibility=hidden \
 *      -o minimal_hal.so minimal_hal.c -lpthread
 *
 * Thread model. Operations run on the caller's thread and return at once;
 * they only queue a report. One delivery thread per bring-up (started by
 * init, told to stop by cleanup) sends the queued reports, so no callback
 * ever runs on the caller's thread or inside init or cleanup (rule 3).
 * cleanup never waits for the delivery thread: the program holds a lock
 * exclusively while it calls cleanup, and a callback in flight waits for that
 * lock, so waiting for it would deadlock. cleanup drops the queue and tells
 * the thread to stop; a callback already running finishes after cleanup has
 * returned, and its thread then ends by itself and frees its own state.
 *
 * Locks: g_mutex guards the module's state (g_delivery, g_enabled, g_name);
 * each delivery's own mutex guards its queue. Order: g_mutex, then a
 * delivery's mutex. No lock is held while a callback runs.
 */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>

#include "bthal/hal.h"

/* --- Queued reports --------------------------------------------------------
 */

typedef enum { REPORT_STATE, REPORT_DISCOVERY, REPORT_NAME } report_kind_t;

typedef struct report {
  report_kind_t kind;
  int value;        /* REPORT_STATE, REPORT_DISCOVERY */
  bt_bdname_t name; /* REPORT_NAME: the name, copied when queued */
  int name_length;  /* its exact length, no terminator */
  struct report* next;
} report_t;

/* One bring-up's delivery thread and its queue. Freed by the thread itself
 * once it has been told to stop. */
typedef struct {
  pthread_mutex_t mutex;
  pthread_cond_t wake;
  report_t* head;                  /* guarded by mutex */
  report_t* tail;                  /* guarded by mutex */
  bool stopping;                   /* guarded by mutex */
  const bt_callbacks_t* callbacks; /* the program's record; set once */
} delivery_t;

static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static delivery_t* g_delivery = NULL; /* null outside init..cleanup */
static bool g_enabled = false;
static char g_name[BT_BDNAME_LENGTH];
static size_t g_name_length = 0;

static const char kDefaultName[] = "minimal-hal";

static void free_reports(report_t* report) {
  while (report != NULL) {
    report_t* next = report->next;
    free(report);
    report = next;
  }
}

/* Sends one report through the program's callbacks, skipping null entries
 * (rule 4). Pointers handed over live only for the call (rule 2). */
static void send_report(const bt_callbacks_t* callbacks, report_t* report) {
  switch (report->kind) {
    case REPORT_STATE:
      if (callbacks->adapter_state_changed_cb != NULL) {
        callbacks->adapter_state_changed_cb((bt_state_t)report->value);
      }
      break;
    case REPORT_DISCOVERY:
      if (callbacks->discovery_state_changed_cb != NULL) {
        callbacks->discovery_state_changed_cb(
            (bt_discovery_state_t)report->value);
      }
      break;
    case REPORT_NAME:
      if (callbacks->adapter_properties_cb != NULL) {
        /* Rule 8: the name's exact length, no terminator. */
        bt_property_t property = {BT_PROPERTY_BDNAME, report->name_length,
                                  &report->name};
        callbacks->adapter_properties_cb(BT_STATUS_SUCCESS, 1, &property);
      }
      break;
  }
}

static void* deliver(void* arg) {
  delivery_t* delivery = arg;
  pthread_mutex_lock(&delivery->mutex);
  for (;;) {
    while (!delivery->stopping && delivery->head == NULL) {
      pthread_cond_wait(&delivery->wake, &delivery->mutex);
    }
    if (delivery->stopping) break;
    report_t* report = delivery->head;
    delivery->head = report->next;
    if (delivery->head == NULL) delivery->tail = NULL;
    pthread_mutex_unlock(&delivery->mutex);
    send_report(delivery->callbacks, report);
    free(report);
    pthread_mutex_lock(&delivery->mutex);
  }
  free_reports(delivery->head);
  pthread_mutex_unlock(&delivery->mutex);
  pthread_mutex_destroy(&delivery->mutex);
  pthread_cond_destroy(&delivery->wake);
  free(delivery);
  return NULL;
}

/* Queues `report` (taking it) for the current bring-up. Called with g_mutex
 * held. Returns BT_STATUS_NOT_READY outside init..cleanup. */
static bt_status_t queue_report(report_t* report) {
  if (g_delivery == NULL) {
    free(report);
    return BT_STATUS_NOT_READY;
  }
  report->next = NULL;
  pthread_mutex_lock(&g_delivery->mutex);
  if (g_delivery->tail != NULL) {
    g_delivery->tail->next = report;
  } else {
    g_delivery->head = report;
  }
  g_delivery->tail = report;
  pthread_cond_signal(&g_delivery->wake);
  pthread_mutex_unlock(&g_delivery->mutex);
  return BT_STATUS_SUCCESS;
}

static bt_status_t queue_value(report_kind_t kind, int value) {
  report_t* report = calloc(1, sizeof(*report));
  if (report == NULL) return BT_STATUS_NOMEM;
  report->kind = kind;
  report->value = value;
  return queue_report(report);
}

/* Called with g_mutex held. */
static bt_status_t queue_name(void) {
  report_t* report = calloc(1, sizeof(*report));
  if (report == NULL) return BT_STATUS_NOMEM;
  report->kind = REPORT_NAME;
  memcpy(report->name.name, g_name, g_name_length);
  report->name_length = (int)g_name_length;
  return queue_report(report);
}

/* --- The adapter table ------------------------------------------------------
 */

static bt_status_t init(const bt_callbacks_t* callbacks) {
  /* Rule 1: refuse a record smaller than the one this module was built
   * with. */
  if (callbacks == NULL || callbacks->size < sizeof(bt_callbacks_t)) {
    return BT_STATUS_PARM_INVALID;
  }
  delivery_t* delivery = calloc(1, sizeof(*delivery));
  if (delivery == NULL) return BT_STATUS_NOMEM;
  pthread_mutex_init(&delivery->mutex, NULL);
  pthread_cond_init(&delivery->wake, NULL);
  delivery->callbacks = callbacks;

  pthread_mutex_lock(&g_mutex);
  if (g_delivery != NULL) {
    pthread_mutex_unlock(&g_mutex);
    pthread_mutex_destroy(&delivery->mutex);
    pthread_cond_destroy(&delivery->wake);
    free(delivery);
    return BT_STATUS_BUSY;
  }
  pthread_t thread;
  if (pthread_create(&thread, NULL, deliver, delivery) != 0) {
    pthread_mutex_unlock(&g_mutex);
    pthread_mutex_destroy(&delivery->mutex);
    pthread_cond_destroy(&delivery->wake);
    free(delivery);
    return BT_STATUS_NOMEM;
  }
  pthread_detach(thread);
  g_delivery = delivery;
  /* Every bring-up starts afresh: adapter off, the default name. */
  g_enabled = false;
  g_name_length = strlen(kDefaultName);
  memcpy(g_name, kDefaultName, g_name_length);
  pthread_mutex_unlock(&g_mutex);
  return BT_STATUS_SUCCESS;
}

static void cleanup(void) {
  pthread_mutex_lock(&g_mutex);
  delivery_t* delivery = g_delivery;
  g_delivery = NULL;
  g_enabled = false;
  pthread_mutex_unlock(&g_mutex);
  if (delivery == NULL) return;
  /* Never wait for the thread: tell it to stop and return. It frees the
   * delivery itself, so nothing here touches it after the unlock. */
  pthread_mutex_lock(&delivery->mutex);
  delivery->stopping = true;
  pthread_cond_signal(&delivery->wake);
  pthread_mutex_unlock(&delivery->mutex);
}

static bt_status_t enable(bool guest_mode) {
  (void)guest_mode;
  pthread_mutex_lock(&g_mutex);
  bt_status_t status = BT_STATUS_NOT_READY;
  if (g_delivery != NULL) {
    g_enabled = true;
    status = queue_value(REPORT_STATE, BT_STATE_ON);
  }
  pthread_mutex_unlock(&g_mutex);
  return status;
}

static bt_status_t disable(void) {
  pthread_mutex_lock(&g_mutex);
  g_enabled = false;
  const bt_status_t status = queue_value(REPORT_STATE, BT_STATE_OFF);
  pthread_mutex_unlock(&g_mutex);
  return status;
}

/* Runs `queue` for an operation that needs the adapter on. */
static bt_status_t when_enabled(bt_status_t (*queue)(report_kind_t, int),
                                report_kind_t kind, int value) {
  pthread_mutex_lock(&g_mutex);
  const bt_status_t status =
      g_enabled ? queue(kind, value) : BT_STATUS_NOT_READY;
  pthread_mutex_unlock(&g_mutex);
  return status;
}

static bt_status_t get_adapter_property(bt_property_type_t type) {
  if (type != BT_PROPERTY_BDNAME) return BT_STATUS_UNSUPPORTED;
  pthread_mutex_lock(&g_mutex);
  const bt_status_t status = g_enabled ? queue_name() : BT_STATUS_NOT_READY;
  pthread_mutex_unlock(&g_mutex);
  return status;
}

static bt_status_t set_adapter_property(const bt_property_t* property) {
  if (property == NULL) return BT_STATUS_PARM_INVALID;
  if (property->type != BT_PROPERTY_BDNAME) return BT_STATUS_UNSUPPORTED;
  /* Rule 8: 1 to 249 bytes, the characters optionally followed by a NUL;
   * the program sends the whole 249-byte buffer, terminated. */
  if (property->len < 1 || property->len > BT_BDNAME_LENGTH ||
      property->val == NULL) {
    return BT_STATUS_PARM_INVALID;
  }
  const size_t length = strnlen(property->val, (size_t)property->len);
  if (length > BT_BDNAME_LENGTH - 1) return BT_STATUS_PARM_INVALID;
  pthread_mutex_lock(&g_mutex);
  bt_status_t status = BT_STATUS_NOT_READY;
  if (g_enabled) {
    memcpy(g_name, property->val, length);
    g_name_length = length;
    status = queue_name();
  }
  pthread_mutex_unlock(&g_mutex);
  return status;
}

static bt_status_t start_discovery(void) {
  return when_enabled(queue_value, REPORT_DISCOVERY, BT_DISCOVERY_STARTED);
}

static bt_status_t cancel_discovery(void) {
  return when_enabled(queue_value, REPORT_DISCOVERY, BT_DISCOVERY_STOPPED);
}

/* No remote device ever answers: a bond is accepted, stays in progress and
 * is dropped by cancel_bond. This module sends no bond-state report. */
static bt_status_t create_bond(const bt_bdaddr_t* bd_addr, int transport) {
  (void)transport;
  if (bd_addr == NULL) return BT_STATUS_PARM_INVALID;
  pthread_mutex_lock(&g_mutex);
  const bt_status_t status =
      g_enabled ? BT_STATUS_SUCCESS : BT_STATUS_NOT_READY;
  pthread_mutex_unlock(&g_mutex);
  return status;
}

static bt_status_t cancel_bond(const bt_bdaddr_t* bd_addr) {
  return bd_addr != NULL ? BT_STATUS_SUCCESS : BT_STATUS_PARM_INVALID;
}

/* No GATT profile: the program's GATT tests fail at set-up. */
static const void* get_profile_interface(const char* profile_id) {
  (void)profile_id;
  return NULL;
}

static bt_status_t set_os_callouts(const bt_os_callouts_t* callouts) {
  if (callouts == NULL || callouts->size < sizeof(bt_os_callouts_t)) {
    return BT_STATUS_PARM_INVALID;
  }
  return BT_STATUS_SUCCESS;
}

/* Every other entry is filled too (the program may call any of them) and
 * refuses. */
static bt_status_t get_adapter_properties(void) {
  return BT_STATUS_UNSUPPORTED;
}
static bt_status_t get_remote_device_properties(bt_bdaddr_t* a) {
  (void)a;
  return BT_STATUS_UNSUPPORTED;
}
static bt_status_t get_remote_device_property(bt_bdaddr_t* a,
                                              bt_property_type_t t) {
  (void)a;
  (void)t;
  return BT_STATUS_UNSUPPORTED;
}
static bt_status_t set_remote_device_property(bt_bdaddr_t* a,
                                              const bt_property_t* p) {
  (void)a;
  (void)p;
  return BT_STATUS_UNSUPPORTED;
}
static bt_status_t remove_bond(const bt_bdaddr_t* a) {
  (void)a;
  return BT_STATUS_UNSUPPORTED;
}
static bt_status_t pin_reply(const bt_bdaddr_t* a, uint8_t accept,
                             uint8_t pin_len, bt_pin_code_t* pin) {
  (void)a;
  (void)accept;
  (void)pin_len;
  (void)pin;
  return BT_STATUS_UNSUPPORTED;
}
static bt_status_t ssp_reply(const bt_bdaddr_t* a, bt_ssp_variant_t v,
                             uint8_t accept, uint32_t passkey) {
  (void)a;
  (void)v;
  (void)accept;
  (void)passkey;
  return BT_STATUS_UNSUPPORTED;
}

static const bt_interface_t kAdapterTable = {
    .size = sizeof(bt_interface_t),
    .init = init,
    .enable = enable,
    .disable = disable,
    .cleanup = cleanup,
    .get_adapter_properties = get_adapter_properties,
    .get_adapter_property = get_adapter_property,
    .set_adapter_property = set_adapter_property,
    .get_remote_device_properties = get_remote_device_properties,
    .get_remote_device_property = get_remote_device_property,
    .set_remote_device_property = set_remote_device_property,
    .start_discovery = start_discovery,
    .cancel_discovery = cancel_discovery,
    .create_bond = create_bond,
    .remove_bond = remove_bond,
    .cancel_bond = cancel_bond,
    .pin_reply = pin_reply,
    .ssp_reply = ssp_reply,
    .get_profile_interface = get_profile_interface,
    .set_os_callouts = set_os_callouts,
};

/* --- The module record and its device ---------------------------------------
 */

static const bt_interface_t* get_bluetooth_interface(void) {
  return &kAdapterTable;
}

static int close_device(bt_hal_device_t* device) {
  (void)device;
  return 0;
}

static int open_device(const bt_hal_module_t* module, const char* device_id,
                       bt_hal_device_t** device);

BT_HAL_EXPORT const bt_hal_module_t BT_HAL_MODULE_SYMBOL = {
    .size = sizeof(bt_hal_module_t),
    .abi_version = BT_HAL_ABI_VERSION,
    .id = BT_HARDWARE_MODULE_ID,
    .name = "minimal example stack",
    .open = open_device,
    .author = "example vendor",
    .version = "0.1",
};

static bt_hal_device_t g_device = {
    .size = sizeof(bt_hal_device_t),
    .module = &BT_HAL_MODULE_SYMBOL,
    .get_bluetooth_interface = get_bluetooth_interface,
    .close = close_device,
};

static int open_device(const bt_hal_module_t* module, const char* device_id,
                       bt_hal_device_t** device) {
  (void)module;
  if (device == NULL) return -22; /* -EINVAL */
  if (device_id == NULL || strcmp(device_id, BT_STACK_MODULE_ID) != 0) {
    return -19; /* -ENODEV */
  }
  *device = &g_device;
  return 0;
}
