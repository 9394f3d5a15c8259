/*
 * Every entry of the HAL's tables, listed once.
 *
 * This header is for the program's own code: bluetooth.h and gatt.h stay
 * the contract a module is written against, and the assertions at the end
 * tie each line here to them at compile time (position and offset of every
 * entry, each table's entry count, and in C++ each entry's exact type).
 *
 * Each table is one X-macro, expanded with two macros of the caller's:
 *
 *   callbacks:  X(position, field, name, ARGS)
 *   operations: X(position, field, name, return type, report, ARGS)
 *
 * where ARGS is a sequence of A(kind, type, argument name), one per
 * argument in order, with no commas between them (empty for none). The
 * caller's A decides what each argument becomes: a parameter type, a name
 * text, a kind. `position` counts the table's entries from 0, after the size
 * field where the table has one. `name` is the entry's name as the record of
 * the boundary shows it, without the table's prefix ("client.", "server.",
 * "gatt."). An operation's `report` is the name of the callback that answers
 * it (with its table's prefix), or "" when none does.
 *
 * Adding an entry to the HAL: add it to bluetooth.h or gatt.h, then its one
 * line here; the boundary's recording and decoding, the entry names, the
 * test module's default, the fuzzer's dispatch and the recorders' events
 * (test/suite/testing/hal_event.h) follow from the line. A GATT callback that
 * the interface layer hands to its observers takes, besides, the observer
 * method and that method's line in the interface layer's table.
 *
 * The lists stand outside clang-format, one entry after another as a
 * reader scans them.
 */
#pragma once

#include <stddef.h>

#include "bthal/bluetooth.h"
#include "bthal/gatt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What an argument is, beyond its type. */
typedef enum {
  // Passed by value, so a consumer can use it without following a pointer. A number is a VALUE
  // even when it sounds like a count, as long as no ARRAY or BYTES in the same entry is measured
  // by it: batch_scan_reports lists num_records as VALUE, because the extent of rep_data comes
  // from data_len. Likewise pin_len in pin_reply is a VALUE, as pin_code is a RECORD of fixed
  // size.
  BTHAL_ARG_VALUE,  /* a number, flag or enumeration value */
  // The pointee's type alone gives its extent, so the entry carries no count or length for it: a
  // bt_bdaddr_t* covers 6 bytes and a bt_pin_code_t* covers 16, however many of those 16 pin_len
  // declares in use. Since null is a permitted value, a consumer tests the pointer before it reads
  // the record.
  BTHAL_ARG_RECORD, /* a pointer to one record, or null */
  // The terminator marks the end, so no LENGTH goes with it. get_profile_interface's profile_id is
  // the one argument of this kind. Device names are listed as RECORD instead: a bt_bdname_t is a
  // fixed buffer that has no terminator when it is full, so reading it as TEXT could run past its
  // 249 bytes.
  BTHAL_ARG_TEXT,   /* a NUL-terminated string */
  // Pairs with the ARRAY of the same entry, and each entry that has one has exactly one of the
  // other. The order differs: adapter_properties passes num_properties before properties, while
  // get_gatt_db passes db before count. Code that walks the arguments from left to right therefore
  // can't assume that the count is known when it meets the array.
  BTHAL_ARG_COUNT,  /* the number of elements of the entry's ARRAY */
  // The element type is the pointee of the listed type, so the extent is COUNT times its size.
  // With a count of 0 the pointer may be null. Copying the elements is not enough for
  // bt_property_t: each one holds a `val` pointer to `len` further bytes, which also live only for
  // the duration of the callback and have to be copied separately.
  BTHAL_ARG_ARRAY,  /* a pointer to COUNT records */
  // The integer type varies by entry: uint8_t in hci_event_received, int in request_write and
  // send_indication, size_t in write_characteristic. A consumer has to convert it to one type, and
  // check an int for a negative value before doing so: -1 turned into a size_t becomes the largest
  // value that type holds.
  BTHAL_ARG_LENGTH, /* the number of bytes of the entry's BYTES */
  // Has to be matched to its LENGTH by kind and not by place. The length follows directly in
  // hci_event_received (buf, len), comes directly before in batch_scan_reports (data_len,
  // rep_data), and stands apart in request_write, where need_rsp and is_prep lie between length
  // and value. Callbacks list the pointer without const, operations with it.
  BTHAL_ARG_BYTES,  /* a pointer to LENGTH bytes */
  // Used by one argument, adv_data of scan_result. Nothing else in that entry tells how many bytes
  // may be read, so a consumer that handles kinds generically needs a separate case here and must
  // not borrow a neighbouring number such as rssi as the length.
  BTHAL_ARG_UNSIZED /* a pointer to bytes whose length the contract omits */
} bthal_arg_kind_t;

#ifdef __cplusplus
} /* extern "C" */
#endif

/* bt_callbacks_t */
/* clang-format off */
#define BTHAL_ADAPTER_CALLBACKS(X, A)                                          \
  X(0, adapter_state_changed_cb, "adapter_state_changed",                      \
    A(VALUE, bt_state_t, state))                                               \
  X(1, adapter_properties_cb, "adapter_properties",                            \
    A(VALUE, bt_status_t, status) A(COUNT, int, num_properties)                \
    A(ARRAY, bt_property_t*, properties))                                      \
  X(2, remote_device_properties_cb, "remote_device_properties",                \
    A(VALUE, bt_status_t, status) A(RECORD, bt_bdaddr_t*, bd_addr)             \
    A(COUNT, int, num_properties) A(ARRAY, bt_property_t*, properties))        \
  X(3, device_found_cb, "device_found",                                        \
    A(COUNT, int, num_properties) A(ARRAY, bt_property_t*, properties))        \
  X(4, discovery_state_changed_cb, "discovery_state_changed",                  \
    A(VALUE, bt_discovery_state_t, state))                                     \
  X(5, pin_request_cb, "pin_request",                                          \
    A(RECORD, bt_bdaddr_t*, remote_bd_addr) A(RECORD, bt_bdname_t*, bd_name)   \
    A(VALUE, uint32_t, cod) A(VALUE, bool, min_16_digit))                      \
  X(6, ssp_request_cb, "ssp_request",                                          \
    A(RECORD, bt_bdaddr_t*, remote_bd_addr) A(RECORD, bt_bdname_t*, bd_name)   \
    A(VALUE, uint32_t, cod) A(VALUE, bt_ssp_variant_t, pairing_variant)        \
    A(VALUE, uint32_t, pass_key))                                              \
  X(7, bond_state_changed_cb, "bond_state_changed",                            \
    A(VALUE, bt_status_t, status) A(RECORD, bt_bdaddr_t*, remote_bd_addr)      \
    A(VALUE, bt_bond_state_t, state))                                          \
  X(8, acl_state_changed_cb, "acl_state_changed",                              \
    A(VALUE, bt_status_t, status) A(RECORD, bt_bdaddr_t*, remote_bd_addr)      \
    A(VALUE, bt_acl_state_t, state))                                           \
  X(9, thread_evt_cb, "thread_evt", A(VALUE, bt_cb_thread_evt, evt))           \
  X(10, hci_event_received_cb, "hci_event_received",                           \
    A(VALUE, uint16_t, opcode) A(BYTES, uint8_t*, buf)                         \
    A(LENGTH, uint8_t, len))                                                   \
  X(11, le_test_result_cb, "le_test_result",                                   \
    A(VALUE, bt_status_t, status) A(VALUE, uint16_t, num_packets))             \
  X(12, activity_info_cb, "activity_info",                                     \
    A(VALUE, uint32_t, tx_time_ms) A(VALUE, uint32_t, rx_time_ms)              \
    A(VALUE, uint32_t, idle_time_ms) A(VALUE, uint32_t, energy_used))
/* clang-format on */

/* bt_interface_t */
/* clang-format off */
#define BTHAL_ADAPTER_OPERATIONS(X, A)                                         \
  X(0, init, "init", bt_status_t, "",                                          \
    A(RECORD, const bt_callbacks_t*, callbacks))                               \
  X(1, enable, "enable", bt_status_t, "adapter_state_changed",                 \
    A(VALUE, bool, guest_mode))                                                \
  X(2, disable, "disable", bt_status_t, "adapter_state_changed", )             \
  X(3, cleanup, "cleanup", void, "", )                                         \
  X(4, get_adapter_properties, "get_adapter_properties", bt_status_t,          \
    "adapter_properties", )                                                    \
  X(5, get_adapter_property, "get_adapter_property", bt_status_t,              \
    "adapter_properties",                                                      \
    A(VALUE, bt_property_type_t, type))                                        \
  X(6, set_adapter_property, "set_adapter_property", bt_status_t,              \
    "adapter_properties",                                                      \
    A(RECORD, const bt_property_t*, property))                                 \
  X(7, get_remote_device_properties, "get_remote_device_properties",           \
    bt_status_t, "remote_device_properties",                                   \
    A(RECORD, bt_bdaddr_t*, remote_addr))                                      \
  X(8, get_remote_device_property, "get_remote_device_property", bt_status_t,  \
    "remote_device_properties",                                                \
    A(RECORD, bt_bdaddr_t*, remote_addr) A(VALUE, bt_property_type_t, type))   \
  X(9, set_remote_device_property, "set_remote_device_property", bt_status_t,  \
    "remote_device_properties",                                                \
    A(RECORD, bt_bdaddr_t*, remote_addr)                                       \
    A(RECORD, const bt_property_t*, property))                                 \
  X(10, start_discovery, "start_discovery", bt_status_t,                       \
    "discovery_state_changed", )                                               \
  X(11, cancel_discovery, "cancel_discovery", bt_status_t,                     \
    "discovery_state_changed", )                                               \
  X(12, create_bond, "create_bond", bt_status_t, "bond_state_changed",         \
    A(RECORD, const bt_bdaddr_t*, bd_addr) A(VALUE, int, transport))           \
  X(13, remove_bond, "remove_bond", bt_status_t, "bond_state_changed",         \
    A(RECORD, const bt_bdaddr_t*, bd_addr))                                    \
  X(14, cancel_bond, "cancel_bond", bt_status_t, "bond_state_changed",         \
    A(RECORD, const bt_bdaddr_t*, bd_addr))                                    \
  X(15, pin_reply, "pin_reply", bt_status_t, "",                               \
    A(RECORD, const bt_bdaddr_t*, bd_addr) A(VALUE, uint8_t, accept)           \
    A(VALUE, uint8_t, pin_len) A(RECORD, bt_pin_code_t*, pin_code))            \
  X(16, ssp_reply, "ssp_reply", bt_status_t, "",                               \
    A(RECORD, const bt_bdaddr_t*, bd_addr) A(VALUE, bt_ssp_variant_t, variant) \
    A(VALUE, uint8_t, accept) A(VALUE, uint32_t, passkey))                     \
  X(17, get_profile_interface, "get_profile_interface", const void*, "",       \
    A(TEXT, const char*, profile_id))                                          \
  X(18, set_os_callouts, "set_os_callouts", bt_status_t, "",                   \
    A(RECORD, const bt_os_callouts_t*, callouts))
/* clang-format on */

/* btgatt_interface_t: its operations (the client and server tables that
 * follow them are listed below). */
/* clang-format off */
#define BTHAL_GATT_OPERATIONS(X, A)                                            \
  X(0, init, "init", bt_status_t, "",                                          \
    A(RECORD, const btgatt_callbacks_t*, callbacks))                           \
  X(1, cleanup, "cleanup", void, "", )
/* clang-format on */

/* btgatt_client_callbacks_t */
/* clang-format off */
#define BTHAL_GATT_CLIENT_CALLBACKS(X, A)                                      \
  X(0, register_client_cb, "register_client",                                  \
    A(VALUE, int, status) A(VALUE, int, client_if)                             \
    A(RECORD, bt_uuid_t*, app_uuid))                                           \
  X(1, scan_result_cb, "scan_result",                                          \
    A(RECORD, bt_bdaddr_t*, bda) A(VALUE, int, rssi)                           \
    A(UNSIZED, uint8_t*, adv_data))                                            \
  X(2, open_cb, "open",                                                        \
    A(VALUE, int, conn_id) A(VALUE, int, status) A(VALUE, int, client_if)      \
    A(RECORD, bt_bdaddr_t*, bda))                                              \
  X(3, close_cb, "close",                                                      \
    A(VALUE, int, conn_id) A(VALUE, int, status) A(VALUE, int, client_if)      \
    A(RECORD, bt_bdaddr_t*, bda))                                              \
  X(4, search_complete_cb, "search_complete",                                  \
    A(VALUE, int, conn_id) A(VALUE, int, status))                              \
  X(5, register_for_notification_cb, "register_for_notification",              \
    A(VALUE, int, conn_id) A(VALUE, int, registered) A(VALUE, int, status)     \
    A(VALUE, uint16_t, handle))                                                \
  X(6, notify_cb, "notify",                                                    \
    A(VALUE, int, conn_id) A(RECORD, btgatt_notify_params_t*, p_data))         \
  X(7, read_characteristic_cb, "read_characteristic",                          \
    A(VALUE, int, conn_id) A(VALUE, int, status)                               \
    A(RECORD, btgatt_read_params_t*, p_data))                                  \
  X(8, write_characteristic_cb, "write_characteristic",                        \
    A(VALUE, int, conn_id) A(VALUE, int, status) A(VALUE, uint16_t, handle))   \
  X(9, read_descriptor_cb, "read_descriptor",                                  \
    A(VALUE, int, conn_id) A(VALUE, int, status)                               \
    A(RECORD, btgatt_read_params_t*, p_data))                                  \
  X(10, write_descriptor_cb, "write_descriptor",                               \
    A(VALUE, int, conn_id) A(VALUE, int, status) A(VALUE, uint16_t, handle))   \
  X(11, execute_write_cb, "execute_write",                                     \
    A(VALUE, int, conn_id) A(VALUE, int, status))                              \
  X(12, read_remote_rssi_cb, "read_remote_rssi",                               \
    A(VALUE, int, client_if) A(RECORD, bt_bdaddr_t*, bda) A(VALUE, int, rssi)  \
    A(VALUE, int, status))                                                     \
  X(13, listen_cb, "listen", A(VALUE, int, status) A(VALUE, int, client_if))   \
  X(14, configure_mtu_cb, "configure_mtu",                                     \
    A(VALUE, int, conn_id) A(VALUE, int, status) A(VALUE, int, mtu))           \
  X(15, scan_filter_config_cb, "scan_filter_config",                           \
    A(VALUE, int, action) A(VALUE, int, client_if) A(VALUE, int, status)       \
    A(VALUE, int, filter_type) A(VALUE, int, available_space))                 \
  X(16, scan_filter_params_cb, "scan_filter_params",                           \
    A(VALUE, int, action) A(VALUE, int, client_if) A(VALUE, int, status)       \
    A(VALUE, int, available_space))                                            \
  X(17, scan_filter_status_cb, "scan_filter_status",                           \
    A(VALUE, int, enable) A(VALUE, int, client_if) A(VALUE, int, status))      \
  X(18, multi_adv_enable_cb, "multi_adv_enable",                               \
    A(VALUE, int, client_if) A(VALUE, int, status))                            \
  X(19, multi_adv_update_cb, "multi_adv_update",                               \
    A(VALUE, int, client_if) A(VALUE, int, status))                            \
  X(20, multi_adv_data_cb, "multi_adv_data",                                   \
    A(VALUE, int, client_if) A(VALUE, int, status))                            \
  X(21, multi_adv_disable_cb, "multi_adv_disable",                             \
    A(VALUE, int, client_if) A(VALUE, int, status))                            \
  X(22, congestion_cb, "congestion",                                           \
    A(VALUE, int, conn_id) A(VALUE, bool, congested))                          \
  X(23, batch_scan_config_cb, "batch_scan_config",                             \
    A(VALUE, int, client_if) A(VALUE, int, status))                            \
  X(24, batch_scan_enable_cb, "batch_scan_enable",                             \
    A(VALUE, int, action) A(VALUE, int, client_if) A(VALUE, int, status))      \
  X(25, batch_scan_reports_cb, "batch_scan_reports",                           \
    A(VALUE, int, client_if) A(VALUE, int, status)                             \
    A(VALUE, int, report_format) A(VALUE, int, num_records)                    \
    A(LENGTH, int, data_len) A(BYTES, uint8_t*, rep_data))                     \
  X(26, batch_scan_threshold_cb, "batch_scan_threshold",                       \
    A(VALUE, int, client_if))                                                  \
  X(27, track_adv_event_cb, "track_adv_event",                                 \
    A(RECORD, btgatt_track_adv_info_t*, p_adv_track_info))                     \
  X(28, scan_parameters_cb, "scan_parameters",                                 \
    A(VALUE, int, client_if) A(VALUE, int, status))                            \
  X(29, get_gatt_db_cb, "get_gatt_db",                                         \
    A(VALUE, int, conn_id) A(ARRAY, btgatt_db_element_t*, db)                  \
    A(COUNT, int, count))                                                      \
  X(30, services_removed_cb, "services_removed",                               \
    A(VALUE, int, conn_id) A(VALUE, uint16_t, start_handle)                    \
    A(VALUE, uint16_t, end_handle))                                            \
  X(31, services_added_cb, "services_added",                                   \
    A(VALUE, int, conn_id) A(ARRAY, btgatt_db_element_t*, added)               \
    A(COUNT, int, added_count))
/* clang-format on */

/* btgatt_client_interface_t */
/* clang-format off */
#define BTHAL_GATT_CLIENT_OPERATIONS(X, A)                                     \
  X(0, register_client, "register_client", bt_status_t,                        \
    "client.register_client",                                                  \
    A(RECORD, const bt_uuid_t*, uuid))                                         \
  X(1, unregister_client, "unregister_client", bt_status_t, "",                \
    A(VALUE, int, client_if))                                                  \
  X(2, scan, "scan", bt_status_t, "client.scan_result", A(VALUE, bool, start)) \
  X(3, connect, "connect", bt_status_t, "client.open",                         \
    A(VALUE, int, client_if) A(RECORD, const bt_bdaddr_t*, bd_addr)            \
    A(VALUE, bool, is_direct) A(VALUE, int, transport))                        \
  X(4, disconnect, "disconnect", bt_status_t, "client.close",                  \
    A(VALUE, int, client_if) A(RECORD, const bt_bdaddr_t*, bd_addr)            \
    A(VALUE, int, conn_id))                                                    \
  X(5, listen, "listen", bt_status_t, "client.listen",                         \
    A(VALUE, int, client_if) A(VALUE, bool, start))                            \
  X(6, search_service, "search_service", bt_status_t,                          \
    "client.search_complete",                                                  \
    A(VALUE, int, conn_id) A(RECORD, const bt_uuid_t*, filter_uuid))           \
  X(7, read_characteristic, "read_characteristic", bt_status_t,                \
    "client.read_characteristic",                                              \
    A(VALUE, int, conn_id) A(VALUE, uint16_t, handle) A(VALUE, int, auth_req)) \
  X(8, write_characteristic, "write_characteristic", bt_status_t,              \
    "client.write_characteristic",                                             \
    A(VALUE, int, conn_id) A(VALUE, uint16_t, handle)                          \
    A(VALUE, int, write_type) A(VALUE, int, auth_req)                          \
    A(BYTES, const uint8_t*, value) A(LENGTH, size_t, len))                    \
  X(9, read_descriptor, "read_descriptor", bt_status_t,                        \
    "client.read_descriptor",                                                  \
    A(VALUE, int, conn_id) A(VALUE, uint16_t, handle) A(VALUE, int, auth_req)) \
  X(10, write_descriptor, "write_descriptor", bt_status_t,                     \
    "client.write_descriptor",                                                 \
    A(VALUE, int, conn_id) A(VALUE, uint16_t, handle)                          \
    A(VALUE, int, write_type) A(VALUE, int, auth_req)                          \
    A(BYTES, const uint8_t*, value) A(LENGTH, size_t, len))                    \
  X(11, execute_write, "execute_write", bt_status_t, "client.execute_write",   \
    A(VALUE, int, conn_id) A(VALUE, int, execute))                             \
  X(12, register_for_notification, "register_for_notification", bt_status_t,   \
    "client.register_for_notification",                                        \
    A(VALUE, int, client_if) A(RECORD, const bt_bdaddr_t*, bd_addr)            \
    A(VALUE, uint16_t, handle))                                                \
  X(13, deregister_for_notification, "deregister_for_notification",            \
    bt_status_t, "",                                                           \
    A(VALUE, int, client_if) A(RECORD, const bt_bdaddr_t*, bd_addr)            \
    A(VALUE, uint16_t, handle))                                                \
  X(14, read_remote_rssi, "read_remote_rssi", bt_status_t,                     \
    "client.read_remote_rssi",                                                 \
    A(VALUE, int, client_if) A(RECORD, const bt_bdaddr_t*, bd_addr))           \
  X(15, configure_mtu, "configure_mtu", bt_status_t, "client.configure_mtu",   \
    A(VALUE, int, conn_id) A(VALUE, int, mtu))                                 \
  X(16, multi_adv_enable, "multi_adv_enable", bt_status_t,                     \
    "client.multi_adv_enable",                                                 \
    A(VALUE, int, client_if) A(VALUE, int, min_interval)                       \
    A(VALUE, int, max_interval) A(VALUE, int, adv_type)                        \
    A(VALUE, int, channel_map) A(VALUE, int, tx_power)                         \
    A(VALUE, int, timeout_s))                                                  \
  X(17, multi_adv_update, "multi_adv_update", bt_status_t,                     \
    "client.multi_adv_update",                                                 \
    A(VALUE, int, client_if) A(VALUE, int, min_interval)                       \
    A(VALUE, int, max_interval) A(VALUE, int, adv_type)                        \
    A(VALUE, int, channel_map) A(VALUE, int, tx_power)                         \
    A(VALUE, int, timeout_s))                                                  \
  X(18, multi_adv_set_data, "multi_adv_set_data", bt_status_t,                 \
    "client.multi_adv_data",                                                   \
    A(VALUE, int, client_if) A(VALUE, bool, set_scan_rsp)                      \
    A(VALUE, bool, include_name) A(VALUE, bool, include_txpower)               \
    A(VALUE, int, appearance) A(BYTES, const uint8_t*, data)                   \
    A(LENGTH, size_t, data_len))                                               \
  X(19, multi_adv_disable, "multi_adv_disable", bt_status_t,                   \
    "client.multi_adv_disable",                                                \
    A(VALUE, int, client_if))                                                  \
  X(20, get_gatt_db, "get_gatt_db", bt_status_t, "client.get_gatt_db",         \
    A(VALUE, int, conn_id))
/* clang-format on */

/* btgatt_server_callbacks_t */
/* clang-format off */
#define BTHAL_GATT_SERVER_CALLBACKS(X, A)                                      \
  X(0, register_server_cb, "register_server",                                  \
    A(VALUE, int, status) A(VALUE, int, server_if)                             \
    A(RECORD, bt_uuid_t*, app_uuid))                                           \
  X(1, connection_cb, "connection",                                            \
    A(VALUE, int, conn_id) A(VALUE, int, server_if) A(VALUE, int, connected)   \
    A(RECORD, bt_bdaddr_t*, bda))                                              \
  X(2, service_added_cb, "service_added",                                      \
    A(VALUE, int, status) A(VALUE, int, server_if)                             \
    A(RECORD, btgatt_srvc_id_t*, srvc_id) A(VALUE, int, srvc_handle))          \
  X(3, included_service_added_cb, "included_service_added",                    \
    A(VALUE, int, status) A(VALUE, int, server_if) A(VALUE, int, srvc_handle)  \
    A(VALUE, int, incl_srvc_handle))                                           \
  X(4, characteristic_added_cb, "characteristic_added",                        \
    A(VALUE, int, status) A(VALUE, int, server_if) A(RECORD, bt_uuid_t*, uuid) \
    A(VALUE, int, srvc_handle) A(VALUE, int, char_handle))                     \
  X(5, descriptor_added_cb, "descriptor_added",                                \
    A(VALUE, int, status) A(VALUE, int, server_if) A(RECORD, bt_uuid_t*, uuid) \
    A(VALUE, int, srvc_handle) A(VALUE, int, descr_handle))                    \
  X(6, service_started_cb, "service_started",                                  \
    A(VALUE, int, status) A(VALUE, int, server_if) A(VALUE, int, srvc_handle)) \
  X(7, service_stopped_cb, "service_stopped",                                  \
    A(VALUE, int, status) A(VALUE, int, server_if) A(VALUE, int, srvc_handle)) \
  X(8, service_deleted_cb, "service_deleted",                                  \
    A(VALUE, int, status) A(VALUE, int, server_if) A(VALUE, int, srvc_handle)) \
  X(9, request_read_cb, "request_read",                                        \
    A(VALUE, int, conn_id) A(VALUE, int, trans_id)                             \
    A(RECORD, bt_bdaddr_t*, bda) A(VALUE, int, attr_handle)                    \
    A(VALUE, int, offset) A(VALUE, bool, is_long))                             \
  X(10, request_write_cb, "request_write",                                     \
    A(VALUE, int, conn_id) A(VALUE, int, trans_id)                             \
    A(RECORD, bt_bdaddr_t*, bda) A(VALUE, int, attr_handle)                    \
    A(VALUE, int, offset) A(LENGTH, int, length) A(VALUE, bool, need_rsp)      \
    A(VALUE, bool, is_prep) A(BYTES, uint8_t*, value))                         \
  X(11, request_exec_write_cb, "request_exec_write",                           \
    A(VALUE, int, conn_id) A(VALUE, int, trans_id)                             \
    A(RECORD, bt_bdaddr_t*, bda) A(VALUE, int, exec_write))                    \
  X(12, response_confirmation_cb, "response_confirmation",                     \
    A(VALUE, int, status) A(VALUE, int, handle))                               \
  X(13, indication_sent_cb, "indication_sent",                                 \
    A(VALUE, int, conn_id) A(VALUE, int, status))                              \
  X(14, congestion_cb, "congestion",                                           \
    A(VALUE, int, conn_id) A(VALUE, bool, congested))                          \
  X(15, mtu_changed_cb, "mtu_changed",                                         \
    A(VALUE, int, conn_id) A(VALUE, int, mtu))
/* clang-format on */

/* btgatt_server_interface_t */
/* clang-format off */
#define BTHAL_GATT_SERVER_OPERATIONS(X, A)                                     \
  X(0, register_server, "register_server", bt_status_t,                        \
    "server.register_server",                                                  \
    A(RECORD, const bt_uuid_t*, uuid))                                         \
  X(1, unregister_server, "unregister_server", bt_status_t, "",                \
    A(VALUE, int, server_if))                                                  \
  X(2, connect, "connect", bt_status_t, "server.connection",                   \
    A(VALUE, int, server_if) A(RECORD, const bt_bdaddr_t*, bd_addr)            \
    A(VALUE, bool, is_direct) A(VALUE, int, transport))                        \
  X(3, disconnect, "disconnect", bt_status_t, "server.connection",             \
    A(VALUE, int, server_if) A(RECORD, const bt_bdaddr_t*, bd_addr)            \
    A(VALUE, int, conn_id))                                                    \
  X(4, add_service, "add_service", bt_status_t, "server.service_added",        \
    A(VALUE, int, server_if) A(RECORD, const btgatt_srvc_id_t*, srvc_id)       \
    A(VALUE, int, num_handles))                                                \
  X(5, add_included_service, "add_included_service", bt_status_t,              \
    "server.included_service_added",                                           \
    A(VALUE, int, server_if) A(VALUE, int, service_handle)                     \
    A(VALUE, int, included_handle))                                            \
  X(6, add_characteristic, "add_characteristic", bt_status_t,                  \
    "server.characteristic_added",                                             \
    A(VALUE, int, server_if) A(VALUE, int, service_handle)                     \
    A(RECORD, const bt_uuid_t*, uuid) A(VALUE, int, properties)                \
    A(VALUE, int, permissions))                                                \
  X(7, add_descriptor, "add_descriptor", bt_status_t,                          \
    "server.descriptor_added",                                                 \
    A(VALUE, int, server_if) A(VALUE, int, service_handle)                     \
    A(RECORD, const bt_uuid_t*, uuid) A(VALUE, int, permissions))              \
  X(8, start_service, "start_service", bt_status_t, "server.service_started",  \
    A(VALUE, int, server_if) A(VALUE, int, service_handle)                     \
    A(VALUE, int, transport))                                                  \
  X(9, stop_service, "stop_service", bt_status_t, "server.service_stopped",    \
    A(VALUE, int, server_if) A(VALUE, int, service_handle))                    \
  X(10, delete_service, "delete_service", bt_status_t,                         \
    "server.service_deleted",                                                  \
    A(VALUE, int, server_if) A(VALUE, int, service_handle))                    \
  X(11, send_indication, "send_indication", bt_status_t,                       \
    "server.indication_sent",                                                  \
    A(VALUE, int, server_if) A(VALUE, int, attribute_handle)                   \
    A(VALUE, int, conn_id) A(LENGTH, int, len) A(VALUE, int, confirm)          \
    A(BYTES, const uint8_t*, value))                                           \
  X(12, send_response, "send_response", bt_status_t,                           \
    "server.response_confirmation",                                            \
    A(VALUE, int, conn_id) A(VALUE, int, trans_id) A(VALUE, int, status)       \
    A(RECORD, const btgatt_response_t*, response))
/* clang-format on */

/* The enumerations whose values the program names:
 *   E(type, Id, what, NAMED)
 * where NAMED is a sequence of N(enumerator), one per named value. `Id`
 * names the enumeration in code (the text helpers' `<Id>Name`), `what` is
 * how a value outside the named ones is described ("unknown <what>"). The
 * enumerators are the headers' own: a name that is not one does not
 * compile. */
/* clang-format off */
#define BTHAL_ENUMS(E, N)                                                      \
  E(bt_status_t, Status, "status code",                                        \
    N(BT_STATUS_SUCCESS) N(BT_STATUS_FAIL) N(BT_STATUS_NOT_READY)              \
    N(BT_STATUS_NOMEM) N(BT_STATUS_BUSY) N(BT_STATUS_DONE)                     \
    N(BT_STATUS_UNSUPPORTED) N(BT_STATUS_PARM_INVALID) N(BT_STATUS_UNHANDLED)  \
    N(BT_STATUS_AUTH_FAILURE) N(BT_STATUS_RMT_DEV_DOWN)                        \
    N(BT_STATUS_AUTH_REJECTED))                                                \
  E(bt_state_t, AdapterState, "state code", N(BT_STATE_OFF) N(BT_STATE_ON))    \
  E(bt_discovery_state_t, DiscoveryState, "discovery state code",              \
    N(BT_DISCOVERY_STOPPED) N(BT_DISCOVERY_STARTED))                           \
  E(bt_bond_state_t, BondState, "bond state",                                  \
    N(BT_BOND_STATE_NONE) N(BT_BOND_STATE_BONDING) N(BT_BOND_STATE_BONDED))    \
  E(bt_acl_state_t, AclState, "ACL state",                                     \
    N(BT_ACL_STATE_CONNECTED) N(BT_ACL_STATE_DISCONNECTED))                    \
  E(bt_ssp_variant_t, SspVariant, "SSP variant",                               \
    N(BT_SSP_VARIANT_PASSKEY_CONFIRMATION) N(BT_SSP_VARIANT_PASSKEY_ENTRY)     \
    N(BT_SSP_VARIANT_CONSENT) N(BT_SSP_VARIANT_PASSKEY_NOTIFICATION))          \
  E(bt_cb_thread_evt, ThreadEvent, "state code",                               \
    N(ASSOCIATE_JVM) N(DISASSOCIATE_JVM))                                      \
  E(bt_property_type_t, PropertyType, "property type",                         \
    N(BT_PROPERTY_BDNAME) N(BT_PROPERTY_BDADDR) N(BT_PROPERTY_UUIDS)           \
    N(BT_PROPERTY_CLASS_OF_DEVICE) N(BT_PROPERTY_TYPE_OF_DEVICE)               \
    N(BT_PROPERTY_SERVICE_RECORD) N(BT_PROPERTY_ADAPTER_SCAN_MODE)             \
    N(BT_PROPERTY_ADAPTER_BONDED_DEVICES)                                      \
    N(BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT)                                   \
    N(BT_PROPERTY_REMOTE_FRIENDLY_NAME) N(BT_PROPERTY_REMOTE_RSSI)             \
    N(BT_PROPERTY_REMOTE_VERSION_INFO) N(BT_PROPERTY_LOCAL_LE_FEATURES)        \
    N(BT_PROPERTY_REMOTE_DEVICE_TIMESTAMP))
/* clang-format on */

/* ------------------------------------------------------------------------
 * The list against the headers. */

#ifdef __cplusplus
#define BTHAL_ENTRIES_ASSERT(cond, msg) static_assert(cond, msg)
#else
// C spells the assertion with its own keyword, which is why the position and count checks below
// compile in both languages. The caller supplies the semicolon. The condition is a single macro
// argument, so a comma in it must sit inside parentheses, as the one in offsetof(table, field)
// does.
#define BTHAL_ENTRIES_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

// One function pointer type stands for every entry, since the checks need only its size and not
// its signature. The offset arithmetic also relies on the size field being as wide as a pointer,
// so that no padding follows it: entry 3 of a table with a size field sits at 8 + 3 * 8 = 32 on a
// 64-bit build and at 4 + 3 * 4 = 16 on a 32-bit one.
#define BTHAL_ENTRY_SIZE_ sizeof(void (*)(void))
// Passed as A by the passes that look only at positions or count entries. Every A(...) then
// expands to nothing, so an entry with arguments ends in an empty last argument, just as `disable`
// does, whose list is empty to begin with. The checks' `...` takes up that remainder.
#define BTHAL_IGNORE_ARG_(kind, type, name)
/* Counts entries: a list expanded with it reads `0 +1 +1 ...`, so its
 * expansion cannot stand in parentheses. */
/* NOLINTNEXTLINE(bugprone-macro-parentheses) */
#define BTHAL_ONE_(...) +1

/* Each entry sits at its position: after the size field (`base`), one
 * pointer per earlier entry. */
#define BTHAL_CHECK_CALLBACK_(table, base, position, field, ...)       \
  BTHAL_ENTRIES_ASSERT(                                                \
      offsetof(table, field) == (base) + (position)*BTHAL_ENTRY_SIZE_, \
      #table "." #field " is entry " #position);
// Fixes the base at the size field, because all four operation tables start with one. The name,
// return type, report and arguments fall into `...` and are dropped here. The empty argument after
// the last comma below gives the callback check something for its own `...`, which older language
// standards require. Example: `enable` is entry 1, expected at 8 + 1 * 8 = 16 on a 64-bit build.
#define BTHAL_CHECK_OPERATION_(table, position, field, ...) \
  BTHAL_CHECK_CALLBACK_(table, sizeof(size_t), position, field, )

// Supplies the table and its base; the position and field come from the list line through
// __VA_ARGS__, which is split into separate arguments again when the inner macro is expanded. On a
// 64-bit build the last entry, activity_info_cb at position 12, is expected at 8 + 12 * 8 = 104,
// and the record ends one pointer later, at 112.
#define BTHAL_CHECK_ADAPTER_CB_(...) \
  BTHAL_CHECK_CALLBACK_(bt_callbacks_t, sizeof(size_t), __VA_ARGS__)
// The base is 0 because this table has no size field of its own: entry 0 is the first member.
// open_cb, at position 2, is expected at 2 * 8 = 16 on a 64-bit build. Giving this table a size
// field would shift every entry by one place and fail every assertion of the list.
#define BTHAL_CHECK_CLIENT_CB_(...) \
  BTHAL_CHECK_CALLBACK_(btgatt_client_callbacks_t, 0, __VA_ARGS__)
// Also without a size field, so mtu_changed_cb at position 15 is expected at 15 * 8 = 120 on a
// 64-bit build. Client and server both have a congestion_cb, at positions 22 and 14; the table
// name in the assertion's message tells which of the two has moved.
#define BTHAL_CHECK_SERVER_CB_(...) \
  BTHAL_CHECK_CALLBACK_(btgatt_server_callbacks_t, 0, __VA_ARGS__)
// Takes list lines with the return type and report in them, hence the operation check and not the
// callback one. The last of the 19 entries, set_os_callouts at position 18, is expected at 8 + 18
// * 8 = 152 on a 64-bit build.
#define BTHAL_CHECK_ADAPTER_OP_(...) \
  BTHAL_CHECK_OPERATION_(bt_interface_t, __VA_ARGS__)
// Covers init and cleanup alone, expected at 8 and 16 on a 64-bit build. The client and server
// tables that follow them are not operations and have no list line, so their places are not
// checked here; they enter only into the size assertion for this table.
#define BTHAL_CHECK_GATT_OP_(...) \
  BTHAL_CHECK_OPERATION_(btgatt_interface_t, __VA_ARGS__)
// Positions are counted per table, so the same name may have another place elsewhere: `connect` is
// entry 3 here and entry 2 in the server table. The last entry, get_gatt_db at position 20, is
// expected at 8 + 20 * 8 = 168 on a 64-bit build.
#define BTHAL_CHECK_CLIENT_OP_(...) \
  BTHAL_CHECK_OPERATION_(btgatt_client_interface_t, __VA_ARGS__)
// Has 13 entries, the last being send_response at position 12, expected at 8 + 12 * 8 = 104 on a
// 64-bit build.
#define BTHAL_CHECK_SERVER_OP_(...) \
  BTHAL_CHECK_OPERATION_(btgatt_server_interface_t, __VA_ARGS__)

// First pass over the lists, in C and C++ alike: each line becomes one assertion that ends in its
// own semicolon, so none follows these calls. An entry inserted in the middle of a header's table
// moves all later ones, and their lines fail until they are renumbered. A field added after the
// last listed one moves nothing and passes here; the size assertions below catch that case.
BTHAL_ADAPTER_CALLBACKS(BTHAL_CHECK_ADAPTER_CB_, BTHAL_IGNORE_ARG_)
BTHAL_GATT_CLIENT_CALLBACKS(BTHAL_CHECK_CLIENT_CB_, BTHAL_IGNORE_ARG_)
BTHAL_GATT_SERVER_CALLBACKS(BTHAL_CHECK_SERVER_CB_, BTHAL_IGNORE_ARG_)
BTHAL_ADAPTER_OPERATIONS(BTHAL_CHECK_ADAPTER_OP_, BTHAL_IGNORE_ARG_)
BTHAL_GATT_OPERATIONS(BTHAL_CHECK_GATT_OP_, BTHAL_IGNORE_ARG_)
BTHAL_GATT_CLIENT_OPERATIONS(BTHAL_CHECK_CLIENT_OP_, BTHAL_IGNORE_ARG_)
BTHAL_GATT_SERVER_OPERATIONS(BTHAL_CHECK_SERVER_OP_, BTHAL_IGNORE_ARG_)

/* Each table holds the listed entries and nothing else (the GATT profile
 * table ends with its client and server tables). */
BTHAL_ENTRIES_ASSERT(sizeof(bt_callbacks_t) ==
                         sizeof(size_t) +
                             (0 BTHAL_ADAPTER_CALLBACKS(BTHAL_ONE_,
                                                        BTHAL_IGNORE_ARG_)) *
                                 BTHAL_ENTRY_SIZE_,
                     "every adapter callback is listed");
// No size field is added, as this table has none: 32 entries make 256 bytes on a 64-bit build and
// 128 on a 32-bit one. The parentheses around the count are essential. Without them `0 +1 +1 *
// size` would multiply only the last 1 by the entry size.
BTHAL_ENTRIES_ASSERT(sizeof(btgatt_client_callbacks_t) ==
                         (0 BTHAL_GATT_CLIENT_CALLBACKS(BTHAL_ONE_,
                                                        BTHAL_IGNORE_ARG_)) *
                             BTHAL_ENTRY_SIZE_,
                     "every GATT client callback is listed");
// 16 entries and no size field, so 128 bytes on a 64-bit build and 64 on a 32-bit one. A callback
// appended to the header but not listed leaves every listed offset right and makes the record one
// pointer larger, so this is the assertion that fails.
BTHAL_ENTRIES_ASSERT(sizeof(btgatt_server_callbacks_t) ==
                         (0 BTHAL_GATT_SERVER_CALLBACKS(BTHAL_ONE_,
                                                        BTHAL_IGNORE_ARG_)) *
                             BTHAL_ENTRY_SIZE_,
                     "every GATT server callback is listed");
// 19 operations after the size field make 8 + 19 * 8 = 160 bytes on a 64-bit build and 4 + 19 * 4
// = 80 on a 32-bit one. Both numbers follow from the list, so adding an operation to the header
// and to the list needs no edit here.
BTHAL_ENTRIES_ASSERT(sizeof(bt_interface_t) ==
                         sizeof(size_t) +
                             (0 BTHAL_ADAPTER_OPERATIONS(BTHAL_ONE_,
                                                         BTHAL_IGNORE_ARG_)) *
                                 BTHAL_ENTRY_SIZE_,
                     "every adapter operation is listed");
// The last term stands for the client and server tables, two pointer-sized members that no list
// line counts. On a 64-bit build this gives 8 + 2 * 8 + 2 * 8 = 40 bytes. Unlike the entry count,
// this 2 is written by hand: a further table in the profile has to be added to it.
BTHAL_ENTRIES_ASSERT(sizeof(btgatt_interface_t) ==
                         sizeof(size_t) +
                             (0 BTHAL_GATT_OPERATIONS(BTHAL_ONE_,
                                                      BTHAL_IGNORE_ARG_)) *
                                 BTHAL_ENTRY_SIZE_ +
                             2 * sizeof(void*),
                     "every GATT profile operation is listed");
// 21 operations after the size field, 8 + 21 * 8 = 176 bytes on a 64-bit build. The count also
// catches a list line that was copied without being changed: both copies name the right field at
// the right position and pass the offset check, but the sum becomes 8 + 22 * 8 = 184.
BTHAL_ENTRIES_ASSERT(sizeof(btgatt_client_interface_t) ==
                         sizeof(size_t) + (0 BTHAL_GATT_CLIENT_OPERATIONS(
                                              BTHAL_ONE_, BTHAL_IGNORE_ARG_)) *
                                              BTHAL_ENTRY_SIZE_,
                     "every GATT client operation is listed");
// 13 operations after the size field, 8 + 13 * 8 = 112 bytes on a 64-bit build. This is the last
// check that a C compiler sees. Everything below needs templates, so a wrong argument or return
// type in a list line comes to light only when the header is compiled as C++.
BTHAL_ENTRIES_ASSERT(sizeof(btgatt_server_interface_t) ==
                         sizeof(size_t) + (0 BTHAL_GATT_SERVER_OPERATIONS(
                                              BTHAL_ONE_, BTHAL_IGNORE_ARG_)) *
                                              BTHAL_ENTRY_SIZE_,
                     "every GATT server operation is listed");

#ifdef __cplusplus
/* Each entry has exactly the listed signature. */
#include <type_traits>

namespace bthal_entries_check_ {
// Builds a function pointer type from a return type and a list that may be empty. `Unused` takes
// the `void` written ahead of the arguments: each listed type brings its own leading comma, so
// something has to stand before the first. Signature<void, void> gives void (*)(), and
// Signature<void, void, bt_state_t> gives void (*)(bt_state_t). Templates can't have C linkage, so
// this stands outside the extern "C" block.
template <typename Ret, typename Unused, typename... Args>
struct Signature {
  using type = Ret (*)(Args...);
};
}  // namespace bthal_entries_check_

// Passed as A by the signature pass. The leading comma lets the A calls stand side by side in the
// lists with nothing between them: (int, bool) arrives as `, int , bool`, and an empty list as
// nothing at all. The kind and the argument name are dropped, so the compiler compares types only;
// those two have to be kept right by hand.
#define BTHAL_ARG_TYPE_(kind, type, name) , type
/* The argument types arrive last, each after a comma. */
#define BTHAL_CHECK_CALLBACK_TYPE_(table, position, field, name, ...)   \
  static_assert(std::is_same<decltype(table::field),                    \
                             bthal_entries_check_::Signature<           \
                                 void, void __VA_ARGS__>::type>::value, \
                #table "." #field " has the listed signature");
// Differs from the callback check in taking the return type from the list line. `report` is named
// only to keep it out of __VA_ARGS__, which must hold nothing but argument types.
// get_profile_interface becomes Signature<const void*, void, const char*>, that is const void*
// (*)(const char*). static_assert is written out directly because the commas between template
// arguments are not inside parentheses and would split the condition of BTHAL_ENTRIES_ASSERT.
#define BTHAL_CHECK_OPERATION_TYPE_(table, position, field, name, ret, report, \
                                    ...)                                       \
  static_assert(std::is_same<decltype(table::field),                           \
                             bthal_entries_check_::Signature<                  \
                                 ret, void __VA_ARGS__>::type>::value,         \
                #table "." #field " has the listed signature");
// This extra step matters: __VA_ARGS__ is fully expanded before it is handed on, so the A calls
// have already become comma-separated types when the inner macro sorts its arguments. Entry 0
// arrives there as position, field, name, an empty argument and bt_state_t, and the last two
// together form `, bt_state_t`.
#define BTHAL_TYPE_ADAPTER_CB_(...) \
  BTHAL_CHECK_CALLBACK_TYPE_(bt_callbacks_t, __VA_ARGS__)
// Catches what the layout checks can't see: a function pointer is equally large whatever it takes,
// so listing the uint16_t handle of write_characteristic_cb as int would pass every offset and
// size assertion and fail only here.
#define BTHAL_TYPE_CLIENT_CB_(...) \
  BTHAL_CHECK_CALLBACK_TYPE_(btgatt_client_callbacks_t, __VA_ARGS__)
// Attribute handles are int throughout this table, while the client callbacks use uint16_t. A line
// copied from one list to the other therefore needs its types adapted, or this check fails.
#define BTHAL_TYPE_SERVER_CB_(...) \
  BTHAL_CHECK_CALLBACK_TYPE_(btgatt_server_callbacks_t, __VA_ARGS__)
// `disable` has an empty argument list and becomes bt_status_t (*)(), which in C++ is the same
// type as the header's (void) form. `cleanup` shows why the return type is part of the line: it is
// the one operation of this table that returns void.
#define BTHAL_TYPE_ADAPTER_OP_(...) \
  BTHAL_CHECK_OPERATION_TYPE_(bt_interface_t, __VA_ARGS__)
// Qualifiers count in the comparison: init matches only with `const btgatt_callbacks_t*`, and the
// same pointer without const is a different type.
#define BTHAL_TYPE_GATT_OP_(...) \
  BTHAL_CHECK_OPERATION_TYPE_(btgatt_interface_t, __VA_ARGS__)
// Addresses and UUIDs are pointers to const here, but plain pointers in the client callbacks; the
// list has to follow each side exactly. The two write operations and multi_adv_set_data take their
// lengths as size_t.
#define BTHAL_TYPE_CLIENT_OP_(...) \
  BTHAL_CHECK_OPERATION_TYPE_(btgatt_client_interface_t, __VA_ARGS__)
// send_indication takes its length as int, where the client's writes take size_t. An implicit
// conversion between the two would let a call compile, but the comparison is for identical types,
// so the list can't blur the difference.
#define BTHAL_TYPE_SERVER_OP_(...) \
  BTHAL_CHECK_OPERATION_TYPE_(btgatt_server_interface_t, __VA_ARGS__)

// Second pass over the same lists, now with the argument types kept and the positions ignored. It
// complements the first and can't replace it: multi_adv_enable_cb and multi_adv_update_cb both
// take two ints, so swapping them in the header changes no signature and is caught by position
// alone. As before, every assertion brings its own semicolon.
BTHAL_ADAPTER_CALLBACKS(BTHAL_TYPE_ADAPTER_CB_, BTHAL_ARG_TYPE_)
BTHAL_GATT_CLIENT_CALLBACKS(BTHAL_TYPE_CLIENT_CB_, BTHAL_ARG_TYPE_)
BTHAL_GATT_SERVER_CALLBACKS(BTHAL_TYPE_SERVER_CB_, BTHAL_ARG_TYPE_)
BTHAL_ADAPTER_OPERATIONS(BTHAL_TYPE_ADAPTER_OP_, BTHAL_ARG_TYPE_)
BTHAL_GATT_OPERATIONS(BTHAL_TYPE_GATT_OP_, BTHAL_ARG_TYPE_)
BTHAL_GATT_CLIENT_OPERATIONS(BTHAL_TYPE_CLIENT_OP_, BTHAL_ARG_TYPE_)
BTHAL_GATT_SERVER_OPERATIONS(BTHAL_TYPE_SERVER_OP_, BTHAL_ARG_TYPE_)
#endif /* __cplusplus */
