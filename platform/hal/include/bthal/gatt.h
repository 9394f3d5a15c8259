/*
 * Bluetooth HAL contract: the GATT profile.
 *
 * The profile table is obtained from the adapter table with
 * get_profile_interface(BT_PROFILE_GATT_ID). The conventions of bluetooth.h
 * hold here too: every table starts with its size, pointers handed to a
 * callback live only for the call, callbacks come only on the module's own
 * threads (never on the caller's thread, never inside init or cleanup), and a
 * null callback entry is skipped by the module.
 *
 * Client and server ids ("client_if", "server_if") are handed out by the
 * module in the registration reports; handles are attribute handles.
 *
 * The GATT client's connection rules continue the numbering of bluetooth.h:
 *
 * 11. Status. In every client callback that carries a `conn_id`, and in
 *     read_remote_rssi_cb, `status` is 0 on success, otherwise the ATT error
 *     code the remote answered (BTGATT_ERROR_*, 0x01 to 0xFF) passed on
 *     unchanged. A failure the remote did not answer (the link was lost, the
 *     connection attempt failed, the request timed out) carries a non-zero
 *     status too, BTGATT_ERROR_UNLIKELY when nothing better fits; receivers
 *     treat every non-zero status as a failure. The application reports
 *     (register_client_cb, listen_cb, the multi_adv_* reports) keep carrying
 *     a bt_status_t.
 * 12. Refusal. An operation that does not return BT_STATUS_SUCCESS sends at
 *     most one report for that call, and that report carries a failure: a
 *     refused call never leads to a success report. (Modules written before
 *     this rule either sent nothing or one failure report; both still pass.)
 *     A refusal is decided within the call: the report a refused adapter
 *     operation sends comes before the report of any adapter operation
 *     called after it, and that of a refused listen or multi-advertising
 *     call before the report of the same application's next listen or
 *     multi-advertising call.
 * 13. One outcome. An operation that returns BT_STATUS_SUCCESS is answered
 *     by exactly one report of its own: the "then" callback named below,
 *     with success or a failure, never none and never two. Requests of one
 *     connection are answered in the order they were called. A registration
 *     report (register_client_cb, register_server_cb) carries the
 *     application UUID its call was given, byte for byte: it is how an
 *     application that registers several tells their reports apart.
 * 14. Closing. open_cb comes once per `connect`; a successful one hands out
 *     a `conn_id` (positive) that stays with the connection until its one
 *     close_cb, whichever side ended it. When a link is lost, every request
 *     outstanding on it completes with a failure (rule 11) before close_cb,
 *     and nothing carrying that `conn_id` arrives after its close_cb.
 *     `unregister_client` closes the client's connections (close_cb for
 *     each); `disable` closes every connection before it reports
 *     BT_STATE_OFF.
 * 15. One request in flight. A connection carries one ATT request at a
 *     time. A module accepts a request while another of the same connection
 *     is outstanding and sends it when the earlier one is answered, so the
 *     reports come in call order (rule 13); a module whose queue is full
 *     refuses with BT_STATUS_BUSY and sends nothing (rule 12).
 * 16. Notifications. register_for_notification is answered by one
 *     register_for_notification_cb(conn_id, 1, status, handle) after the
 *     module has written the characteristic's Client Characteristic
 *     Configuration descriptor on the remote (0x0001 for a characteristic
 *     that notifies, 0x0002 for one that only indicates); registering a
 *     handle again changes nothing and each notification is still delivered
 *     once. deregister_for_notification is answered by one
 *     register_for_notification_cb(conn_id, 0, status, handle); no notify_cb
 *     for that handle follows it, even for a notification that crossed the
 *     descriptor write. notify_cb carries the bytes, length and handle the
 *     remote sent, `is_notify` 1 for a notification and 0 for an
 *     indication; the module confirms every indication to the remote
 *     exactly once.
 * 17. MTU. configure_mtu (`mtu` from 23 to 517, BTGATT_MIN_MTU to
 *     BTGATT_MAX_MTU) succeeds once per connection. The stack offers the
 *     remote the requested MTU, or its own MTU when that is smaller (a stack
 *     may cap what it can receive), and reports configure_mtu_cb(conn_id, 0,
 *     mtu) with the smaller of what it offered and the remote's MTU, as the
 *     Core rules set the ATT MTU from the two sides' MTUs. A later
 *     call on the same connection is refused (BT_STATUS_DONE) or answered
 *     with a failure, and the MTU stays; a rejected exchange leaves the MTU
 *     at 23. Values up to the MTU are carried whole: reads of longer values
 *     use blob reads, writes longer than MTU - 3 bytes use prepared writes.
 *     A long write whose part the remote refuses (or answers without echoing
 *     it exactly) reports that part's error and cancels the remote's queue
 *     with Execute Write flags 0x00, so that the parts queued before it are
 *     never committed; a blob read refused in the middle of a long read
 *     fails the read with that error, with no value.
 * 18. Discovery and database. search_service is answered by one
 *     search_complete_cb. get_gatt_db is answered by one get_gatt_db_cb
 *     listing the remote's database as last discovered on this connection
 *     (empty before the first search): each service (primary or
 *     secondary), then its included services, then its characteristics,
 *     each followed by its descriptors, in ascending handle order; a search
 *     with a filter UUID lists only services of that UUID. A database of an
 *     earlier connection is never served. When the remote indicates Service
 *     Changed, the module reports services_removed_cb for the range, then
 *     discovers it again and reports services_added_cb with what it found;
 *     requests to a handle that is gone go to the remote, which answers them
 *     (0x01), never a cache.
 * 19. Ids, handles and states. Bad arguments are refused at once, with no
 *     report (rule 12):
 *       GATT profile not initialised, adapter off      BT_STATUS_NOT_READY
 *       unknown client_if, server_if or conn_id         BT_STATUS_PARM_INVALID
 *       null address or UUID, value over
 *       BTGATT_MAX_ATTR_LEN, negative length, unknown
 *       write_type, mtu outside 23 to 517               BT_STATUS_PARM_INVALID
 *       read_remote_rssi of a device not connected      BT_STATUS_PARM_INVALID
 *       request queue of the connection full (rule 15)  BT_STATUS_BUSY
 *       configure_mtu once the MTU was exchanged        BT_STATUS_DONE
 *     A handle the remote does not have is no local refusal: the request is
 *     sent and its report carries the remote's answer (0x01, invalid
 *     handle). read_remote_rssi of a connected device is answered by one
 *     read_remote_rssi_cb(client_if, address, rssi, 0) with `rssi` in dBm
 *     from -127 to 20.
 * 20. Unasked callbacks. The scan-filter, batch-scan, track_adv_event and
 *     scan_parameters callbacks (and the adapter's hci_event_received,
 *     le_test_result and activity_info) answer operations this contract does
 *     not have: a module never sends them.
 * 21. The client's ATT timeout and security. A request the remote leaves
 *     unanswered for the ATT transaction timeout (BTGATT_ATT_TIMEOUT_MS)
 *     completes with a failure (rule 11), and since no more ATT PDUs may go
 *     over that bearer, every connection on the link then closes with its
 *     close_cb (rule 14). A read or write the remote refuses with 0x05
 *     (insufficient authentication) or 0x0F (insufficient encryption) is
 *     reported with that status when `auth_req` is BTGATT_AUTH_REQ_NONE;
 *     otherwise the module pairs or encrypts the link and tries once more,
 *     and reports only the second outcome.
 *
 * The GATT server and multi-advertising (rules 40 to 49 are the adapter's,
 * in bluetooth.h):
 *
 * 50. Local database. The module stores what add_characteristic and
 *     add_descriptor were given (properties BTGATT_CHAR_PROP_*, permissions
 *     BTGATT_PERM_*) and serves the Client Characteristic Configuration
 *     descriptors (UUID 0x2902) the application added itself, one value per
 *     connection. Handles of every server share one database and are
 *     never given twice. add_included_service(server_if, service, included)
 *     takes one handle of `service` for a reference to the started or
 *     unstarted service `included` and reports
 *     included_service_added_cb(status, server_if, service, handle). Only
 *     started services are seen by a remote client; starting or stopping one
 *     while a remote is connected indicates Service Changed to it.
 * 51. Server connections. connect(server_if, address, ...) is answered by one
 *     connection_cb(conn_id, server_if, 1, address) when the link is up, or
 *     connection_cb(0, server_if, 0, address) when the attempt fails. A
 *     remote central that connects on its own (it found the device
 *     advertising after listen, or knows it) gives each registered server
 *     one connection_cb(conn_id, server_if, 1, address). Each connected=1 is
 *     followed by exactly one connection_cb(conn_id, server_if, 0, address),
 *     whichever side ends it (disconnect, the remote, link loss,
 *     unregister_server, disable, rule 54); nothing carrying the conn_id
 *     comes after it. A server's connection reports come in the order its
 *     links came up and went down. mtu_changed_cb(conn_id, mtu) reports an
 *     exchange the remote made, with the smaller of the remote's MTU and the
 *     local stack's own, before any request that follows it.
 * 52. Requests from the remote. The module answers by itself what the
 *     stored database decides: an unknown handle 0x01, a read without read
 *     permission 0x02, a write without write permission 0x03 (a prepared
 *     write too, at prepare time), a read or write of an attribute whose
 *     permission asks for encryption (BTGATT_PERM_READ_ENCRYPTED,
 *     BTGATT_PERM_WRITE_ENCRYPTED) on a link that is not encrypted 0x0F,
 *     reads and writes of the configuration descriptors it serves (a write
 *     of other than 2 bytes 0x0D), a write request longer than 512 bytes
 *     0x0D, a request it does not know 0x06 (Request Not Supported), a PDU
 *     too short or too long for its opcode 0x04 (Invalid PDU); a command it
 *     does not know is dropped. Anything else goes to the application,
 *     one request at a time per connection, in the order the remote sent
 *     them (the remote waits for each answer): a read or blob read as
 *     request_read_cb(conn_id, trans_id, address, handle, offset, is_long)
 *     (is_long 1 for a blob read); a write request as request_write_cb(...,
 *     offset 0, length, need_rsp 1, is_prep 0, value); a write command with
 *     need_rsp 0 and no answer expected; a prepared write with need_rsp 1,
 *     is_prep 1 and its offset; Execute Write as
 *     request_exec_write_cb(conn_id, trans_id, address, exec_write) with 1
 *     to commit and 0 to cancel. Discovery is the module's own: each
 *     started service's group runs from its declaration to at least its
 *     last attribute and short of the next service (the end group handle
 *     of Read By Group Type and Find By Type Value), so that the remote's
 *     discovery finds every characteristic and descriptor in the group of
 *     its service; declarations read back in their wire form (a service's
 *     UUID in 2 bytes little-endian when it is a 16-bit one, else 16; a
 *     characteristic's 5 or 19 bytes; an include's 6 or 4).
 * 53. Transactions. Each request that expects an answer carries a trans_id
 *     that no other outstanding request of the module carries. The
 *     application answers it once with send_response(conn_id, trans_id,
 *     status, response): status 0 sends response->value (response->len
 *     bytes, already starting at the request's offset) to the remote, any
 *     other status is sent as that ATT error. An accepted send_response is
 *     followed by one response_confirmation_cb(0, handle) once the answer
 *     has gone out. A trans_id that is not outstanding on conn_id (never
 *     issued, answered already, timed out, of a write command or of another
 *     connection) is refused with BT_STATUS_PARM_INVALID, and nothing is sent.
 * 54. ATT timeout. A request left unanswered for 30 seconds (the ATT
 *     transaction timeout) ends its connection: connection_cb(conn_id,
 *     server_if, 0, address); the remote sees the link drop, and a late
 *     send_response is refused (rule 53).
 * 55. Indications. send_indication(server_if, handle, conn_id, len, confirm,
 *     value) sends a notification (confirm 0) or an indication (confirm 1) of
 *     `len` bytes, at most MTU - 3, and is answered by one
 *     indication_sent_cb(conn_id, 0): for a notification once it is sent, for
 *     an indication only after the remote confirmed it (a link that ends
 *     first gives a non-zero status). One indication waits for its
 *     confirmation per connection: another send_indication with confirm 1
 *     meanwhile is refused with BT_STATUS_BUSY.
 * 56. Server statuses. Refused at once, with no success report (rule 12):
 *       profile not initialised, adapter off            BT_STATUS_NOT_READY
 *       unknown server_if, conn_id, service or
 *       attribute handle of the server, null UUID,
 *       address, service id or response, len negative
 *       or over BTGATT_MAX_ATTR_LEN or MTU - 3, an
 *       included service that does not exist, a
 *       trans_id not outstanding                        BT_STATUS_PARM_INVALID
 *       an indication while one awaits its
 *       confirmation                                    BT_STATUS_BUSY
 *     A refused registration or database step may still send its one
 *     failure report, as rule 12 allows.
 * 57. Ends. unregister_server closes its connections (rule 51) and frees its
 *     handles; disable closes every server connection before BT_STATE_OFF
 *     (rule 49).
 * 58. Multi-advertising. Each client application has at most one
 *     advertising instance, and the module at most its number of instances.
 *     multi_adv_enable, multi_adv_update, multi_adv_set_data and
 *     multi_adv_disable are answered by one multi_adv_enable_cb,
 *     multi_adv_update_cb, multi_adv_data_cb or multi_adv_disable_cb
 *     (client_if, BT_STATUS_SUCCESS) for that client_if. Refused at once,
 *     with no report: adapter off BT_STATUS_NOT_READY; unknown client_if, an
 *     update, set_data or disable of a client without an instance, advertising
 *     data over 31 bytes (the payload, less what include_name and
 *     include_txpower add) BT_STATUS_PARM_INVALID; enable of a client that has
 *     an instance BT_STATUS_BUSY; enable when every instance is taken
 *     BT_STATUS_NOMEM. unregister_client and disable end the client's
 *     instance with no report; after disable no instance is left. The
 *     reports of one application's listen and multi-advertising calls come
 *     in the order of the calls.
 * 59. Congestion. congestion_cb (client and server) is sent only for an open
 *     connection, alternating congested true and false starting with true,
 *     and never after the connection's close report. A module that reported
 *     congested true reports false once what it had queued for the
 *     connection has gone out, unless the connection ends first. Congestion
 *     loses nothing: the write commands and notifications accepted meanwhile
 *     reach the remote whole and in call order, each with its one report
 *     (rules 13, 55); a module whose queue is full may refuse another with
 *     BT_STATUS_BUSY (rule 15). Congestion reports are optional: a module
 *     that sends none passes.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bthal/bluetooth.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Largest attribute value carried in a record. */
#define BTGATT_MAX_ATTR_LEN 600

/* Smallest and largest ATT MTU (rule 17). */
#define BTGATT_MIN_MTU 23
#define BTGATT_MAX_MTU 517

/* ATT error codes carried as a GATT `status` (rule 11). */
#define BTGATT_SUCCESS 0x00
#define BTGATT_ERROR_INVALID_HANDLE 0x01
#define BTGATT_ERROR_READ_NOT_PERMITTED 0x02
#define BTGATT_ERROR_WRITE_NOT_PERMITTED 0x03
#define BTGATT_ERROR_INVALID_PDU 0x04
#define BTGATT_ERROR_INSUFFICIENT_AUTHENTICATION 0x05
#define BTGATT_ERROR_REQUEST_NOT_SUPPORTED 0x06
#define BTGATT_ERROR_INVALID_OFFSET 0x07
#define BTGATT_ERROR_INSUFFICIENT_AUTHORIZATION 0x08
#define BTGATT_ERROR_PREPARE_QUEUE_FULL 0x09
#define BTGATT_ERROR_ATTRIBUTE_NOT_FOUND 0x0A
#define BTGATT_ERROR_ATTRIBUTE_NOT_LONG 0x0B
#define BTGATT_ERROR_INSUFFICIENT_KEY_SIZE 0x0C
#define BTGATT_ERROR_INVALID_ATTRIBUTE_LENGTH 0x0D
#define BTGATT_ERROR_UNLIKELY 0x0E
#define BTGATT_ERROR_INSUFFICIENT_ENCRYPTION 0x0F

/* `write_type` of write_characteristic and write_descriptor. */
#define BTGATT_WRITE_TYPE_NO_RSP \
  1 /* write command: no answer from the remote */
#define BTGATT_WRITE_TYPE_DEFAULT \
  2 /* write request (prepared writes when long) */
#define BTGATT_WRITE_TYPE_PREPARE \
  3 /* queued on the remote until execute_write */

/* `auth_req` of reads and writes: whether the module may pair when the remote
 * asks for authentication, and retry. */
#define BTGATT_AUTH_REQ_NONE 0
#define BTGATT_AUTH_REQ_NO_MITM 1
#define BTGATT_AUTH_REQ_MITM 2

/* Attribute permissions of add_characteristic and add_descriptor (rule 50). */
#define BTGATT_PERM_READ 0x01
#define BTGATT_PERM_READ_ENCRYPTED 0x02
#define BTGATT_PERM_WRITE 0x10
#define BTGATT_PERM_WRITE_ENCRYPTED 0x20

/* Longest advertising data of one instance (rule 58). */
#define BTGATT_MAX_ADV_DATA_LEN 31

/* The ATT transaction timeout (rule 54), in milliseconds. */
#define BTGATT_ATT_TIMEOUT_MS 30000

/* Characteristic properties (btgatt_db_element_t.properties). */
#define BTGATT_CHAR_PROP_BROADCAST 0x01
#define BTGATT_CHAR_PROP_READ 0x02
#define BTGATT_CHAR_PROP_WRITE_NO_RSP 0x04
#define BTGATT_CHAR_PROP_WRITE 0x08
#define BTGATT_CHAR_PROP_NOTIFY 0x10
#define BTGATT_CHAR_PROP_INDICATE 0x20

/* A service identifier: service UUID, instance number, primary flag. */
typedef struct {
  bt_uuid_t uuid;
  uint8_t inst_id;
  uint8_t is_primary;
} btgatt_srvc_id_t;

/* A notification or indication received from a remote server. */
typedef struct {
  uint8_t value[BTGATT_MAX_ATTR_LEN];
  bt_bdaddr_t bda;
  uint16_t handle;
  uint16_t len;
  uint8_t is_notify;
} btgatt_notify_params_t;

/* The value of a characteristic or descriptor that was read. */
typedef struct {
  uint16_t handle;
  uint16_t value_len;
  uint8_t value[BTGATT_MAX_ATTR_LEN];
  uint8_t status;
} btgatt_read_params_t;

/* Kind of an element of a remote attribute database. */
typedef enum {
  BTGATT_DB_PRIMARY_SERVICE = 0,
  BTGATT_DB_SECONDARY_SERVICE = 1,
  BTGATT_DB_INCLUDED_SERVICE = 2,
  BTGATT_DB_CHARACTERISTIC = 3,
  BTGATT_DB_DESCRIPTOR = 4,
  BTHAL_ENUM_RANGE(BTGATT_DB),
} btgatt_db_attribute_type_t;

/* One element of a remote attribute database. */
typedef struct {
  int id;
  bt_uuid_t uuid;
  btgatt_db_attribute_type_t type;
  uint16_t attribute_handle;
  uint16_t start_handle;
  uint16_t end_handle;
  uint8_t properties;
} btgatt_db_element_t;

/* An advertiser that started or stopped being tracked. */
typedef struct {
  int client_if;
  int filter_index;
  bt_bdaddr_t bda;
  int advertiser_state;
  int adv_data_len;
  uint8_t* adv_data;
  int scan_rsp_len;
  uint8_t* scan_rsp;
} btgatt_track_adv_info_t;

/* A response to a remote read request. */
typedef struct {
  uint16_t handle;
  uint16_t offset;
  uint16_t len;
  uint8_t auth_req;
  uint8_t value[BTGATT_MAX_ATTR_LEN];
} btgatt_response_t;

/* Client callbacks. Position in btgatt_client_callbacks_t in brackets. */
/* [0] */ typedef void (*register_client_callback)(int status, int client_if,
                                                   bt_uuid_t* app_uuid);
/* [1] */ typedef void (*scan_result_callback)(bt_bdaddr_t* bda, int rssi,
                                               uint8_t* adv_data);
/* [2] */ typedef void (*connect_callback)(int conn_id, int status,
                                           int client_if, bt_bdaddr_t* bda);
/* [3] */ typedef void (*disconnect_callback)(int conn_id, int status,
                                              int client_if, bt_bdaddr_t* bda);
/* [4] */ typedef void (*search_complete_callback)(int conn_id, int status);
/* [5] */ typedef void (*register_for_notification_callback)(int conn_id,
                                                             int registered,
                                                             int status,
                                                             uint16_t handle);
/* [6] */ typedef void (*notify_callback)(int conn_id,
                                          btgatt_notify_params_t* p_data);
/* [7] */ typedef void (*read_characteristic_callback)(
    int conn_id, int status, btgatt_read_params_t* p_data);
/* [8] */ typedef void (*write_characteristic_callback)(int conn_id, int status,
                                                        uint16_t handle);
/* [9] */ typedef void (*read_descriptor_callback)(
    int conn_id, int status, btgatt_read_params_t* p_data);
/* [10] */ typedef void (*write_descriptor_callback)(int conn_id, int status,
                                                     uint16_t handle);
/* [11] */ typedef void (*execute_write_callback)(int conn_id, int status);
/* [12] */ typedef void (*read_remote_rssi_callback)(int client_if,
                                                     bt_bdaddr_t* bda, int rssi,
                                                     int status);
/* [13] */ typedef void (*listen_callback)(int status, int client_if);
/* [14] */ typedef void (*client_mtu_changed_callback)(int conn_id, int status,
                                                       int mtu);
/* [15] */ typedef void (*scan_filter_config_callback)(int action,
                                                       int client_if,
                                                       int status,
                                                       int filter_type,
                                                       int available_space);
/* [16] */ typedef void (*scan_filter_params_callback)(int action,
                                                       int client_if,
                                                       int status,
                                                       int available_space);
/* [17] */ typedef void (*scan_filter_status_callback)(int enable,
                                                       int client_if,
                                                       int status);
/* [18] */ typedef void (*multi_adv_enable_callback)(int client_if, int status);
/* [19] */ typedef void (*multi_adv_update_callback)(int client_if, int status);
/* [20] */ typedef void (*multi_adv_data_callback)(int client_if, int status);
/* [21] */ typedef void (*multi_adv_disable_callback)(int client_if,
                                                      int status);
/* [22] */ typedef void (*client_congestion_callback)(int conn_id,
                                                      bool congested);
/* [23] */ typedef void (*batch_scan_config_callback)(int client_if,
                                                      int status);
/* [24] */ typedef void (*batch_scan_enable_callback)(int action, int client_if,
                                                      int status);
/* [25] */ typedef void (*batch_scan_reports_callback)(
    int client_if, int status, int report_format, int num_records, int data_len,
    uint8_t* rep_data);
/* [26] */ typedef void (*batch_scan_threshold_callback)(int client_if);
/* [27] */ typedef void (*track_adv_event_callback)(
    btgatt_track_adv_info_t* p_adv_track_info);
/* [28] */ typedef void (*scan_parameters_callback)(int client_if, int status);
/* [29] */ typedef void (*get_gatt_db_callback)(int conn_id,
                                                btgatt_db_element_t* db,
                                                int count);
/* [30] */ typedef void (*services_removed_callback)(int conn_id,
                                                     uint16_t start_handle,
                                                     uint16_t end_handle);
/* [31] */ typedef void (*services_added_callback)(int conn_id,
                                                   btgatt_db_element_t* added,
                                                   int added_count);

/* The client callback table: 32 entries, no size field. */
typedef struct {
  register_client_callback register_client_cb;
  scan_result_callback scan_result_cb;
  connect_callback open_cb;
  disconnect_callback close_cb;
  search_complete_callback search_complete_cb;
  register_for_notification_callback register_for_notification_cb;
  notify_callback notify_cb;
  read_characteristic_callback read_characteristic_cb;
  write_characteristic_callback write_characteristic_cb;
  read_descriptor_callback read_descriptor_cb;
  write_descriptor_callback write_descriptor_cb;
  execute_write_callback execute_write_cb;
  read_remote_rssi_callback read_remote_rssi_cb;
  listen_callback listen_cb;
  client_mtu_changed_callback configure_mtu_cb;
  scan_filter_config_callback scan_filter_config_cb;
  scan_filter_params_callback scan_filter_params_cb;
  scan_filter_status_callback scan_filter_status_cb;
  multi_adv_enable_callback multi_adv_enable_cb;
  multi_adv_update_callback multi_adv_update_cb;
  multi_adv_data_callback multi_adv_data_cb;
  multi_adv_disable_callback multi_adv_disable_cb;
  client_congestion_callback congestion_cb;
  batch_scan_config_callback batch_scan_config_cb;
  batch_scan_enable_callback batch_scan_enable_cb;
  batch_scan_reports_callback batch_scan_reports_cb;
  batch_scan_threshold_callback batch_scan_threshold_cb;
  track_adv_event_callback track_adv_event_cb;
  scan_parameters_callback scan_parameters_cb;
  get_gatt_db_callback get_gatt_db_cb;
  services_removed_callback services_removed_cb;
  services_added_callback services_added_cb;
} btgatt_client_callbacks_t;

/* Server callbacks. Position in btgatt_server_callbacks_t in brackets. */
/* [0] */ typedef void (*register_server_callback)(int status, int server_if,
                                                   bt_uuid_t* app_uuid);
/* [1] */ typedef void (*connection_callback)(int conn_id, int server_if,
                                              int connected, bt_bdaddr_t* bda);
/* [2] */ typedef void (*service_added_callback)(int status, int server_if,
                                                 btgatt_srvc_id_t* srvc_id,
                                                 int srvc_handle);
/* [3] */ typedef void (*included_service_added_callback)(int status,
                                                          int server_if,
                                                          int srvc_handle,
                                                          int incl_srvc_handle);
/* [4] */ typedef void (*characteristic_added_callback)(int status,
                                                        int server_if,
                                                        bt_uuid_t* uuid,
                                                        int srvc_handle,
                                                        int char_handle);
/* [5] */ typedef void (*descriptor_added_callback)(int status, int server_if,
                                                    bt_uuid_t* uuid,
                                                    int srvc_handle,
                                                    int descr_handle);
/* [6] */ typedef void (*service_started_callback)(int status, int server_if,
                                                   int srvc_handle);
/* [7] */ typedef void (*service_stopped_callback)(int status, int server_if,
                                                   int srvc_handle);
/* [8] */ typedef void (*service_deleted_callback)(int status, int server_if,
                                                   int srvc_handle);
/* [9] */ typedef void (*request_read_callback)(int conn_id, int trans_id,
                                                bt_bdaddr_t* bda,
                                                int attr_handle, int offset,
                                                bool is_long);
/* [10] */ typedef void (*request_write_callback)(int conn_id, int trans_id,
                                                  bt_bdaddr_t* bda,
                                                  int attr_handle, int offset,
                                                  int length, bool need_rsp,
                                                  bool is_prep, uint8_t* value);
/* [11] */ typedef void (*request_exec_write_callback)(int conn_id,
                                                       int trans_id,
                                                       bt_bdaddr_t* bda,
                                                       int exec_write);
/* [12] */ typedef void (*response_confirmation_callback)(int status,
                                                          int handle);
/* [13] */ typedef void (*indication_sent_callback)(int conn_id, int status);
/* [14] */ typedef void (*server_congestion_callback)(int conn_id,
                                                      bool congested);
/* [15] */ typedef void (*server_mtu_changed_callback)(int conn_id, int mtu);

/* The server callback table: 16 entries, no size field. */
typedef struct {
  register_server_callback register_server_cb;
  connection_callback connection_cb;
  service_added_callback service_added_cb;
  included_service_added_callback included_service_added_cb;
  characteristic_added_callback characteristic_added_cb;
  descriptor_added_callback descriptor_added_cb;
  service_started_callback service_started_cb;
  service_stopped_callback service_stopped_cb;
  service_deleted_callback service_deleted_cb;
  request_read_callback request_read_cb;
  request_write_callback request_write_cb;
  request_exec_write_callback request_exec_write_cb;
  response_confirmation_callback response_confirmation_cb;
  indication_sent_callback indication_sent_cb;
  server_congestion_callback congestion_cb;
  server_mtu_changed_callback mtu_changed_cb;
} btgatt_server_callbacks_t;

/* The GATT callbacks record handed to the profile's init. */
typedef struct {
  size_t size;
  const btgatt_client_callbacks_t* client;
  const btgatt_server_callbacks_t* server;
} btgatt_callbacks_t;

/* GATT client operations. Each returns at once; the outcome arrives through
 * the client callbacks. */
typedef struct {
  size_t size;
  /* Registers a client application; then register_client_cb with the same
   * UUID (rule 13). */
  bt_status_t (*register_client)(const bt_uuid_t* uuid);
  /* Unregisters a client application. No report of its own; its open
   * connections close first, each with its close_cb (rule 14). */
  bt_status_t (*unregister_client)(int client_if);
  /* Starts (true) or stops (false) scanning; scan_result_cb while on. */
  bt_status_t (*scan)(bool start);
  /* Connects to a remote server; then one open_cb: status 0 and a new
   * positive conn_id, or a non-zero status when the attempt failed (no
   * close_cb follows a failed one). Connecting again to a device the client
   * is connected to answers open_cb with the same conn_id (rules 11, 13,
   * 14). */
  bt_status_t (*connect)(int client_if, const bt_bdaddr_t* bd_addr,
                         bool is_direct, int transport);
  /* Disconnects; then one close_cb with the same conn_id, client_if and
   * address as its open_cb, after the outstanding requests of the
   * connection have completed with a failure (rule 14). */
  bt_status_t (*disconnect)(int client_if, const bt_bdaddr_t* bd_addr,
                            int conn_id);
  /* Starts (true) or stops (false) advertising for a client; then
   * listen_cb. */
  bt_status_t (*listen)(int client_if, bool start);
  /* Discovers the services of a connection, all of them or those of
   * `filter_uuid` when it is not null; then one search_complete_cb (rule
   * 18). */
  bt_status_t (*search_service)(int conn_id, const bt_uuid_t* filter_uuid);
  /* Reads a characteristic's whole value (with blob reads beyond MTU - 1
   * bytes, up to BTGATT_MAX_ATTR_LEN); then one read_characteristic_cb whose
   * status is also in p_data->status (rules 11, 13, 15, 17). */
  bt_status_t (*read_characteristic)(int conn_id, uint16_t handle,
                                     int auth_req);
  /* Writes a characteristic: a write request (BTGATT_WRITE_TYPE_DEFAULT,
   * prepared writes and an execute when longer than MTU - 3), a write
   * command (BTGATT_WRITE_TYPE_NO_RSP, reported once sent), or a prepared
   * write appended to the connection's queue at the next offset of that
   * handle (BTGATT_WRITE_TYPE_PREPARE, committed by execute_write); then one
   * write_characteristic_cb. After a failed prepared write the module
   * cancels the remote's queue. */
  bt_status_t (*write_characteristic)(int conn_id, uint16_t handle,
                                      int write_type, int auth_req,
                                      const uint8_t* value, size_t len);
  /* Reads a descriptor; then one read_descriptor_cb (as
   * read_characteristic). */
  bt_status_t (*read_descriptor)(int conn_id, uint16_t handle, int auth_req);
  /* Writes a descriptor; then one write_descriptor_cb (as
   * write_characteristic). */
  bt_status_t (*write_descriptor)(int conn_id, uint16_t handle, int write_type,
                                  int auth_req, const uint8_t* value,
                                  size_t len);
  /* Commits (execute 1) or cancels (execute 0) the connection's prepared
   * writes; then one execute_write_cb with the remote's answer. */
  bt_status_t (*execute_write)(int conn_id, int execute);
  /* Asks for notifications or indications of a characteristic value
   * handle of a connected device; then one register_for_notification_cb
   * with registered 1 (rule 16). */
  bt_status_t (*register_for_notification)(int client_if,
                                           const bt_bdaddr_t* bd_addr,
                                           uint16_t handle);
  /* Withdraws a notification request; then one
   * register_for_notification_cb with registered 0, after which nothing
   * more comes for the handle (rule 16). */
  bt_status_t (*deregister_for_notification)(int client_if,
                                             const bt_bdaddr_t* bd_addr,
                                             uint16_t handle);
  /* Reads the signal strength of a connected device; then one
   * read_remote_rssi_cb (rule 19). */
  bt_status_t (*read_remote_rssi)(int client_if, const bt_bdaddr_t* bd_addr);
  /* Exchanges the MTU of a connection, once (rule 17); then one
   * configure_mtu_cb. */
  bt_status_t (*configure_mtu)(int conn_id, int mtu);
  /* Starts the client's advertising instance; then multi_adv_enable_cb
   * (rule 58, as are the three below). */
  bt_status_t (*multi_adv_enable)(int client_if, int min_interval,
                                  int max_interval, int adv_type,
                                  int channel_map, int tx_power, int timeout_s);
  /* Changes an advertising instance; then multi_adv_update_cb. */
  bt_status_t (*multi_adv_update)(int client_if, int min_interval,
                                  int max_interval, int adv_type,
                                  int channel_map, int tx_power, int timeout_s);
  /* Sets the data of an advertising instance; then multi_adv_data_cb. */
  bt_status_t (*multi_adv_set_data)(int client_if, bool set_scan_rsp,
                                    bool include_name, bool include_txpower,
                                    int appearance, const uint8_t* data,
                                    size_t data_len);
  /* Stops an advertising instance; then multi_adv_disable_cb. */
  bt_status_t (*multi_adv_disable)(int client_if);
  /* Lists the attribute database discovered on a connection; then one
   * get_gatt_db_cb (rule 18). */
  bt_status_t (*get_gatt_db)(int conn_id);
} btgatt_client_interface_t;

/* GATT server operations. Each returns at once; the outcome arrives through
 * the server callbacks. */
typedef struct {
  size_t size;
  /* Registers a server application; then register_server_cb with the same
   * UUID (rule 13). */
  bt_status_t (*register_server)(const bt_uuid_t* uuid);
  /* Unregisters a server application and removes its services. No report
   * of its own; its connections close first (rule 57). */
  bt_status_t (*unregister_server)(int server_if);
  /* Connects to a remote client; then one connection_cb (rule 51). */
  bt_status_t (*connect)(int server_if, const bt_bdaddr_t* bd_addr,
                         bool is_direct, int transport);
  /* Disconnects; then one connection_cb with connected 0 (rule 51). */
  bt_status_t (*disconnect)(int server_if, const bt_bdaddr_t* bd_addr,
                            int conn_id);
  /* Creates a service with room for num_handles attributes; then
   * service_added_cb with the service handle. */
  bt_status_t (*add_service)(int server_if, const btgatt_srvc_id_t* srvc_id,
                             int num_handles);
  /* Adds a reference to service `included_handle` to a service; then one
   * included_service_added_cb (rule 50). */
  bt_status_t (*add_included_service)(int server_if, int service_handle,
                                      int included_handle);
  /* Adds a characteristic; then characteristic_added_cb. */
  bt_status_t (*add_characteristic)(int server_if, int service_handle,
                                    const bt_uuid_t* uuid, int properties,
                                    int permissions);
  /* Adds a descriptor to the last characteristic; then
   * descriptor_added_cb. */
  bt_status_t (*add_descriptor)(int server_if, int service_handle,
                                const bt_uuid_t* uuid, int permissions);
  /* Starts a service on a bt_transport_t; then service_started_cb. */
  bt_status_t (*start_service)(int server_if, int service_handle,
                               int transport);
  /* Stops a service; then service_stopped_cb. */
  bt_status_t (*stop_service)(int server_if, int service_handle);
  /* Deletes a service; then service_deleted_cb. */
  bt_status_t (*delete_service)(int server_if, int service_handle);
  /* Sends a notification (confirm 0) or an indication (confirm 1); then one
   * indication_sent_cb, for an indication after the remote confirmed it
   * (rule 55). */
  bt_status_t (*send_indication)(int server_if, int attribute_handle,
                                 int conn_id, int len, int confirm,
                                 const uint8_t* value);
  /* Answers the outstanding remote request `trans_id` (rule 53); then one
   * response_confirmation_cb. */
  bt_status_t (*send_response)(int conn_id, int trans_id, int status,
                               const btgatt_response_t* response);
} btgatt_server_interface_t;

/* The GATT profile table. */
typedef struct {
  size_t size;
  /* Starts the profile with the callbacks record, which must outlive the
   * next cleanup. Only BT_STATUS_SUCCESS counts as started. */
  bt_status_t (*init)(const btgatt_callbacks_t* callbacks);
  /* Stops the profile. No callback runs after it has returned, except one
   * already in flight. */
  void (*cleanup)(void);
  const btgatt_client_interface_t* client;
  const btgatt_server_interface_t* server;
} btgatt_interface_t;

#ifdef __cplusplus
} /* extern "C" */
#endif
