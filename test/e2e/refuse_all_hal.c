/* A test-only Bluetooth HAL module that comes up and then refuses every
 * operation with BT_STATUS_UNSUPPORTED, sending no report at all: the
 * program must spend only a short grace period waiting for each report that
 * a refused operation cannot cause. Its GATT profile starts, and every GATT
 * operation is refused likewise. */
#include <stddef.h>
#include <string.h>

#include "bthal/hal.h"
#include "test_module.h"

/* Fills the adapter, GATT client and GATT server tables with stubs that ignore their arguments and
   return one fixed status. Only the init and callouts stubs return success, and a caller gets from
   the adapter table to the GATT tables through profile. The callback tables handed to the init
   stubs are dropped, so nothing here can report back later. No state is kept, so an answer never
   depends on the calls before it. */
static bt_status_t ok_init(const bt_callbacks_t* callbacks) {
  (void)callbacks;
  return BT_STATUS_SUCCESS;
}
static bt_status_t ok_callouts(const bt_os_callouts_t* callouts) {
  (void)callouts;
  return BT_STATUS_SUCCESS;
}
static void no_cleanup(void) {}
/* There is one refusing stub per signature, not per operation: this one serves disable,
   get_adapter_properties, start_discovery and cancel_discovery. */
static bt_status_t refuse_void(void) { return BT_STATUS_UNSUPPORTED; }
static bt_status_t refuse_bool(bool b) {
  (void)b;
  return BT_STATUS_UNSUPPORTED;
}
static bt_status_t refuse_type(bt_property_type_t t) {
  (void)t;
  return BT_STATUS_UNSUPPORTED;
}
static bt_status_t refuse_property(const bt_property_t* p) {
  (void)p;
  return BT_STATUS_UNSUPPORTED;
}
static bt_status_t refuse_bond(const bt_bdaddr_t* a, int transport) {
  (void)a;
  (void)transport;
  return BT_STATUS_UNSUPPORTED;
}
static bt_status_t refuse_address(const bt_bdaddr_t* a) {
  (void)a;
  return BT_STATUS_UNSUPPORTED;
}

static bt_status_t gatt_init(const btgatt_callbacks_t* callbacks) {
  (void)callbacks;
  return BT_STATUS_SUCCESS;
}
static bt_status_t refuse_uuid(const bt_uuid_t* uuid) {
  (void)uuid;
  return BT_STATUS_UNSUPPORTED;
}
static bt_status_t refuse_id(int id) {
  (void)id;
  return BT_STATUS_UNSUPPORTED;
}
static bt_status_t refuse_listen(int id, bool start) {
  (void)id;
  (void)start;
  return BT_STATUS_UNSUPPORTED;
}

/* A member not named in this initializer is null, so a caller must test a pointer before calling
   through it. */
static const btgatt_client_interface_t kClient = {
    .size = sizeof(btgatt_client_interface_t),
    .register_client = refuse_uuid,
    .unregister_client = refuse_id,
    .scan = refuse_bool,
    .listen = refuse_listen,
};
static bt_status_t refuse_service(int s, const btgatt_srvc_id_t* id, int n) {
  (void)s;
  (void)id;
  (void)n;
  return BT_STATUS_UNSUPPORTED;
}
static const btgatt_server_interface_t kServer = {
    .size = sizeof(btgatt_server_interface_t),
    .register_server = refuse_uuid,
    .unregister_server = refuse_id,
    .add_service = refuse_service,
};
static const btgatt_interface_t kGatt = {
    .size = sizeof(btgatt_interface_t),
    .init = gatt_init,
    .cleanup = no_cleanup,
    .client = &kClient,
    .server = &kServer,
};
/* The null test must come first, because strcmp on a null pointer is undefined. Any id but the
   GATT one gets NULL. */
static const void* profile(const char* id) {
  return id != NULL && strcmp(id, BT_PROFILE_GATT_ID) == 0 ? &kGatt : NULL;
}

/* init and set_os_callouts succeed while enable refuses, so the adapter can be set up but not
   powered on. */
static const bt_interface_t kAdapter = {
    .size = sizeof(bt_interface_t),
    .init = ok_init,
    .enable = refuse_bool,
    .disable = refuse_void,
    .cleanup = no_cleanup,
    .get_adapter_properties = refuse_void,
    .get_adapter_property = refuse_type,
    .set_adapter_property = refuse_property,
    .start_discovery = refuse_void,
    .cancel_discovery = refuse_void,
    .create_bond = refuse_bond,
    .remove_bond = refuse_address,
    .cancel_bond = refuse_address,
    .get_profile_interface = profile,
    .set_os_callouts = ok_callouts,
};

BT_TEST_MODULE("stack that refuses everything", kAdapter)
