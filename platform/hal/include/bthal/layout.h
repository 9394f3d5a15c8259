/*
 * Compile-time checks of the layouts that binary compatibility with a module
 * depends on: entry counts and offsets of the callback tables, and the sizes
 * of the value types. Included by every translation unit that includes
 * bthal/bluetooth.h through bthal/hal.h, in C and in C++.
 */
#pragma once

#include <stddef.h>

#include "bthal/bluetooth.h"
#include "bthal/gatt.h"
#include "bthal/module.h"

#ifdef __cplusplus
#define BTHAL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define BTHAL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Value types. */
BTHAL_STATIC_ASSERT(sizeof(bt_status_t) == 4, "enums are 32-bit");
BTHAL_STATIC_ASSERT(sizeof(bt_state_t) == 4, "enums are 32-bit");
BTHAL_STATIC_ASSERT(sizeof(bt_discovery_state_t) == 4, "enums are 32-bit");
BTHAL_STATIC_ASSERT(sizeof(bt_property_type_t) == 4, "enums are 32-bit");
BTHAL_STATIC_ASSERT(sizeof(bt_bdaddr_t) == 6, "address is 6 bytes");
BTHAL_STATIC_ASSERT(sizeof(bt_bdname_t) == 249, "name buffer is 249 bytes");
BTHAL_STATIC_ASSERT(sizeof(bt_uuid_t) == 16, "uuid is 16 bytes");
BTHAL_STATIC_ASSERT(sizeof(btgatt_srvc_id_t) == 18,
                    "service id is uuid, instance, primary flag");
BTHAL_STATIC_ASSERT(offsetof(btgatt_srvc_id_t, inst_id) == 16,
                    "instance number follows the uuid");
BTHAL_STATIC_ASSERT(offsetof(btgatt_srvc_id_t, is_primary) == 17,
                    "primary flag follows the instance number");
BTHAL_STATIC_ASSERT(offsetof(bt_property_t, len) == 4,
                    "property length follows its type");

/* Records with a size field: the size, then one pointer per entry. */
BTHAL_STATIC_ASSERT(sizeof(bt_callbacks_t) ==
                        sizeof(size_t) + 13 * sizeof(void (*)(void)),
                    "adapter callbacks record: size and 13 entries");
BTHAL_STATIC_ASSERT(offsetof(bt_callbacks_t, adapter_state_changed_cb) ==
                        sizeof(size_t),
                    "entry 1 follows the size");
BTHAL_STATIC_ASSERT(offsetof(bt_callbacks_t, device_found_cb) ==
                        sizeof(size_t) + 3 * sizeof(void (*)(void)),
                    "entry 4 is the device-found report");
BTHAL_STATIC_ASSERT(offsetof(bt_callbacks_t, thread_evt_cb) ==
                        sizeof(size_t) + 9 * sizeof(void (*)(void)),
                    "entry 10 is the thread event");
BTHAL_STATIC_ASSERT(sizeof(bt_os_callouts_t) ==
                        sizeof(size_t) + 3 * sizeof(void (*)(void)),
                    "OS callouts record: size and 3 callouts");
BTHAL_STATIC_ASSERT(sizeof(btgatt_callbacks_t) ==
                        sizeof(size_t) + 2 * sizeof(void*),
                    "GATT callbacks record: size, client, server");

/* GATT callback tables: 32 and 16 entries at fixed positions. */
#define BTHAL_ENTRY_OFFSET(n) ((n) * sizeof(void (*)(void)))
BTHAL_STATIC_ASSERT(sizeof(btgatt_client_callbacks_t) == BTHAL_ENTRY_OFFSET(32),
                    "client callback table has 32 entries");
BTHAL_STATIC_ASSERT(offsetof(btgatt_client_callbacks_t, listen_cb) ==
                        BTHAL_ENTRY_OFFSET(13),
                    "listen report at client position 13");
BTHAL_STATIC_ASSERT(offsetof(btgatt_client_callbacks_t, configure_mtu_cb) ==
                        BTHAL_ENTRY_OFFSET(14),
                    "MTU report at client position 14");
BTHAL_STATIC_ASSERT(offsetof(btgatt_client_callbacks_t, multi_adv_enable_cb) ==
                        BTHAL_ENTRY_OFFSET(18),
                    "advertising enable report at client position 18");
BTHAL_STATIC_ASSERT(offsetof(btgatt_client_callbacks_t, get_gatt_db_cb) ==
                        BTHAL_ENTRY_OFFSET(29),
                    "database report at client position 29");
BTHAL_STATIC_ASSERT(offsetof(btgatt_client_callbacks_t, services_added_cb) ==
                        BTHAL_ENTRY_OFFSET(31),
                    "services-added report at client position 31");
BTHAL_STATIC_ASSERT(sizeof(btgatt_server_callbacks_t) == BTHAL_ENTRY_OFFSET(16),
                    "server callback table has 16 entries");
BTHAL_STATIC_ASSERT(offsetof(btgatt_server_callbacks_t,
                             characteristic_added_cb) == BTHAL_ENTRY_OFFSET(4),
                    "characteristic report at server position 4");
BTHAL_STATIC_ASSERT(offsetof(btgatt_server_callbacks_t, request_read_cb) ==
                        BTHAL_ENTRY_OFFSET(9),
                    "read request at server position 9");
BTHAL_STATIC_ASSERT(offsetof(btgatt_server_callbacks_t, mtu_changed_cb) ==
                        BTHAL_ENTRY_OFFSET(15),
                    "MTU report at server position 15");
