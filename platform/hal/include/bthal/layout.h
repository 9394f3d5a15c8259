/*
 * Compile-time checks of the layouts that binary compatibility with a module
 * depends on: entry counts, offsets and types of every table's entries (from
 * the entry list, entries.h), and the sizes of the value types. Included by
 * every translation unit that includes bthal/bluetooth.h through bthal/hal.h,
 * in C and in C++.
 */
#pragma once

#include <stddef.h>

#include "bthal/bluetooth.h"
#include "bthal/entries.h"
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

/* Records with a size field that the entry list (entries.h) does not
 * cover: the size, then one pointer per entry. The tables' entries are
 * checked one by one against the list. */
BTHAL_STATIC_ASSERT(sizeof(bt_os_callouts_t) ==
                        sizeof(size_t) + 3 * sizeof(void (*)(void)),
                    "OS callouts record: size and 3 callouts");
BTHAL_STATIC_ASSERT(sizeof(btgatt_callbacks_t) ==
                        sizeof(size_t) + 2 * sizeof(void*),
                    "GATT callbacks record: size, client, server");
