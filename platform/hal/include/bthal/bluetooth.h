/*
 * Bluetooth HAL contract: the adapter side.
 *
 * This header is the binary interface between the conformance program and a
 * Bluetooth stack module. It is plain C so that a module may be written in C
 * or C++. Conventions that every table and callback here follows:
 *
 *  1. Every table and record starts with a `size` field holding the size of
 *     the record itself in bytes (`sizeof`). On a 32-bit build the adapter
 *     callbacks record is 56 bytes and the OS-callouts record 16; on a 64-bit
 *     build each pointer and the size field are 8 bytes, so the same records
 *     are 112 and 32 bytes. A module compares the size it receives against
 *     the size it was built with.
 *  2. Pointers handed to a callback belong to the module and live only for the
 *     duration of that call; a receiver that keeps data copies it.
 *  3. Operations are called on the caller's thread. Callbacks are delivered
 *     only on the module's own threads: never on the caller's thread, and
 *     never from inside `init` or `cleanup`.
 *  4. Callback entries may be null: a module skips a null entry and sends
 *     nothing for it.
 *  5. Enumerations are signed 32-bit values. Values outside an enumeration may
 *     be carried; receivers pass them on unchanged.
 *  6. Callbacks are delivered only after `init` has returned and until
 *     `cleanup` returns: none before bring-up ends, none once clean-up is over.
 *  7. A properties report carries a count of at least 0, and a positive count
 *     comes with a non-null array of that many records.
 *  8. A property record's length fits its type: a name (`BT_PROPERTY_BDNAME`)
 *     is 1 to 249 bytes, either the name's characters alone (no terminator)
 *     or the whole 249-byte buffer, the name terminated and the rest zero
 *     (as the program's own name requests send it). Names are compared
 *     record by record, so a length that counts a terminator without being
 *     the whole buffer makes another record than the same name sent either
 *     way. A receiver takes the characters up to the first NUL within the
 *     length. A record with a positive length has a non-null value.
 *  9. An adapter state report announces a change, or answers `enable` or
 *     `disable`: a module does not repeat the current state unasked. The
 *     adapter properties reports that `enable` sends, if any, come before its
 *     BT_STATE_ON: a caller woken by BT_STATE_ON takes the next properties
 *     report as the answer to its own first request, so one that came later
 *     would be mistaken for it. (The Core rules know no such report; the
 *     order is this contract's.)
 * 10. A module reports only the named values of an enumeration; a receiver
 *     still passes any other value on unchanged (rule 5).
 *
 * Rules 11 to 20, on the GATT client's connections and requests, are in
 * bthal/gatt.h. Rule 14 touches this table: `disable` closes every GATT
 * connection (close_cb for each) before it reports BT_STATE_OFF.
 *
 * The rest of the adapter table (rules 40 to 49; rules 50 to 59, on the GATT
 * server and multi-advertising, are in bthal/gatt.h):
 *
 * 40. Adapter properties. get_adapter_properties is answered by one
 *     adapter_properties_cb(BT_STATUS_SUCCESS, n, records) holding each
 *     adapter type once: BT_PROPERTY_BDADDR (6 bytes), BDNAME (rule 8),
 *     CLASS_OF_DEVICE, TYPE_OF_DEVICE, ADAPTER_SCAN_MODE and
 *     ADAPTER_DISCOVERY_TIMEOUT (4 bytes each), UUIDS (a multiple of 16
 *     bytes) and ADAPTER_BONDED_DEVICES (a multiple of 6). get_adapter_property
 *     (type) is answered by one report holding that type only.
 *     set_adapter_property changes BDNAME, ADAPTER_SCAN_MODE and
 *     ADAPTER_DISCOVERY_TIMEOUT and is answered by one report holding the new
 *     value, the one that call set (two sets called back to back are
 *     answered by a report of each one's value); a later get returns it
 *     until the next init. A name of up to 248 bytes is kept whole; a stack
 *     that keeps fewer (the Linux stack keeps 247) refuses a longer one at
 *     once with BT_STATUS_PARM_INVALID and never cuts it silently. The
 *     contract asks this beyond the Core rules, which let a device shorten
 *     its name, so that an application never shows a name it did not set.
 * 41. Remote device properties. get_remote_device_properties of a device the
 *     module knows (found by discovery, bonded, or connected) is answered by
 *     one remote_device_properties_cb(BT_STATUS_SUCCESS, address, n, records)
 *     with type-correct lengths: BDADDR 6, BDNAME rule 8, CLASS_OF_DEVICE and
 *     TYPE_OF_DEVICE 4, REMOTE_RSSI 1 (int8_t, dBm); get_remote_device_property
 *     (type) by one report holding that type only; set_remote_device_property
 *     changes REMOTE_FRIENDLY_NAME and reports it.
 * 42. Discovery. start_discovery reports BT_DISCOVERY_STARTED, then for each
 *     device that answers one remote_device_properties_cb and one
 *     device_found_cb whose records hold at least BDADDR and TYPE_OF_DEVICE,
 *     then BT_DISCOVERY_STOPPED once, when the inquiry ends by itself or on
 *     cancel_discovery. No device_found_cb comes after BT_DISCOVERY_STOPPED.
 * 43. Bonding. create_bond reports BT_BOND_STATE_BONDING, then, once,
 *     BT_BOND_STATE_BONDED (BT_STATUS_SUCCESS) or BT_BOND_STATE_NONE with the
 *     cause: BT_STATUS_AUTH_FAILURE for a wrong PIN or passkey,
 *     BT_STATUS_AUTH_REJECTED when either side rejected the pairing,
 *     BT_STATUS_FAIL for cancel_bond and disable. Each state once, in that
 *     order. remove_bond reports BT_BOND_STATE_NONE (BT_STATUS_SUCCESS).
 * 44. Pairing dialogue. While a bond is BONDING the module may ask the user,
 *     one request at a time per device: pin_request_cb for legacy pairing
 *     (answered by pin_reply with 1 to 16 bytes, or accept 0), ssp_request_cb
 *     with the variant for simple pairing. `pass_key` is the six-digit value
 *     to show (0 to 999999) for PASSKEY_CONFIRMATION and
 *     PASSKEY_NOTIFICATION, and 0 for PASSKEY_ENTRY and CONSENT.
 *     CONFIRMATION, CONSENT and ENTRY are answered by ssp_reply with the
 *     request's variant (ENTRY with the passkey typed in); NOTIFICATION needs
 *     no reply: the remote types the key. A request is answered once; the
 *     outcome is rule 43's.
 * 45. Remote-initiated pairing. A remote device that starts pairing is
 *     reported as a local create_bond is: BT_BOND_STATE_BONDING, the requests
 *     of rule 44, the outcome of rule 43.
 * 46. ACL. acl_state_changed_cb(BT_STATUS_SUCCESS, address,
 *     BT_ACL_STATE_CONNECTED) comes when a link to a device comes up, before
 *     any pairing request or bond outcome on it; one BT_ACL_STATE_DISCONNECTED
 *     follows each CONNECTED when the link ends (its users are done, the
 *     remote left, or disable).
 * 47. Bonded devices. Each change of the set of bonded devices (a bond
 *     reaching BONDED, remove_bond) is followed by one adapter_properties_cb
 *     holding BT_PROPERTY_ADAPTER_BONDED_DEVICES with the new set, and
 *     get_adapter_property of that type lists exactly the bonded devices.
 * 48. Statuses. Refused at once, with no report (rule 12):
 *       stack not initialised, adapter off (all but
 *       enable, disable, cleanup, set_os_callouts,
 *       get_profile_interface)                          BT_STATUS_NOT_READY
 *       null address or record, negative length, a
 *       length that does not fit the type, unknown
 *       property type or transport or scan mode,
 *       pin_len outside 1..16                           BT_STATUS_PARM_INVALID
 *       a property the adapter has but cannot change,
 *       or a type that is not the adapter's             BT_STATUS_UNSUPPORTED
 *       remote properties of a device the module does
 *       not know                                        BT_STATUS_RMT_DEV_DOWN
 *       create_bond while one with the device is
 *       BONDING                                         BT_STATUS_BUSY
 *       create_bond of a bonded device, remove_bond of
 *       one not bonded, cancel_bond with none in
 *       progress                                        BT_STATUS_DONE
 *       pin_reply or ssp_reply with no request of that
 *       kind pending for the device                     BT_STATUS_PARM_INVALID
 *     (Modules written before this rule answered a reply with nothing
 *     pending with BT_STATUS_FAIL; any refusal passes, a success does not.)
 * 49. What disable ends, in this order: a running discovery
 *     (BT_DISCOVERY_STOPPED), bonds in progress (BT_BOND_STATE_NONE,
 *     BT_STATUS_FAIL; their pending requests are void and later replies
 *     refused), GATT connections of both roles (rules 14 and 51),
 *     advertising instances (rule 58, no report), then each link
 *     (BT_ACL_STATE_DISCONNECTED), and last BT_STATE_OFF. Bonds that reached
 *     BONDED stay.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Whether a record that starts with a `size` field (rule 1) is long enough
 * to hold `field` of `type`: a receiver reads a field only when this holds,
 * so that a record from an older, shorter layout is never read past its end. */
#define BTHAL_RECORD_HAS(type, record, field) \
  ((record)->size >= offsetof(type, field) + sizeof(((type*)0)->field))

/* Every enumeration of the contract carries these two enumerators, so that
 * its type holds any signed 32-bit value: a module may pass a value outside
 * the named ones, and a receiver may store and pass it on without the value
 * being out of the type's range. They name no value of their own. */
#define BTHAL_ENUM_RANGE(prefix) \
  prefix##_RANGE_MIN_ = INT32_MIN, prefix##_RANGE_MAX_ = INT32_MAX

/* Status of an operation or report; 0 is success. */
typedef enum {
  BT_STATUS_SUCCESS = 0,
  BT_STATUS_FAIL = 1,
  BT_STATUS_NOT_READY = 2,
  BT_STATUS_NOMEM = 3,
  BT_STATUS_BUSY = 4,
  BT_STATUS_DONE = 5,
  BT_STATUS_UNSUPPORTED = 6,
  BT_STATUS_PARM_INVALID = 7,
  BT_STATUS_UNHANDLED = 8,
  BT_STATUS_AUTH_FAILURE = 9,
  BT_STATUS_RMT_DEV_DOWN = 10,
  BT_STATUS_AUTH_REJECTED = 11,
  BTHAL_ENUM_RANGE(BT_STATUS),
} bt_status_t;

/* Power state of the adapter. */
typedef enum {
  BT_STATE_OFF = 0,
  BT_STATE_ON = 1,
  BTHAL_ENUM_RANGE(BT_STATE),
} bt_state_t;

/* State of device discovery (inquiry). */
typedef enum {
  BT_DISCOVERY_STOPPED = 0,
  BT_DISCOVERY_STARTED = 1,
  BTHAL_ENUM_RANGE(BT_DISCOVERY),
} bt_discovery_state_t;

/* Bonding state with a remote device. */
typedef enum {
  BT_BOND_STATE_NONE = 0,
  BT_BOND_STATE_BONDING = 1,
  BT_BOND_STATE_BONDED = 2,
  BTHAL_ENUM_RANGE(BT_BOND_STATE),
} bt_bond_state_t;

/* Link-level connection state with a remote device. */
typedef enum {
  BT_ACL_STATE_CONNECTED = 0,
  BT_ACL_STATE_DISCONNECTED = 1,
  BTHAL_ENUM_RANGE(BT_ACL_STATE),
} bt_acl_state_t;

/* Secure simple pairing variant of a pairing request. */
typedef enum {
  BT_SSP_VARIANT_PASSKEY_CONFIRMATION = 0,
  BT_SSP_VARIANT_PASSKEY_ENTRY = 1,
  BT_SSP_VARIANT_CONSENT = 2,
  BT_SSP_VARIANT_PASSKEY_NOTIFICATION = 3,
  BTHAL_ENUM_RANGE(BT_SSP_VARIANT),
} bt_ssp_variant_t;

/* Event about one of the module's callback threads. */
typedef enum {
  ASSOCIATE_JVM = 0,
  DISASSOCIATE_JVM = 1,
  BTHAL_ENUM_RANGE(BT_THREAD_EVT),
} bt_cb_thread_evt;

/* Transport of a bond or a service. */
typedef enum {
  BT_TRANSPORT_AUTO = 0,
  BT_TRANSPORT_BR_EDR = 1,
  BT_TRANSPORT_LE = 2,
  BTHAL_ENUM_RANGE(BT_TRANSPORT),
} bt_transport_t;

/* Adapter and remote device property types. */
typedef enum {
  BT_PROPERTY_BDNAME = 1,            /* bt_bdname_t; length 1 to 249 (rule 8) */
  BT_PROPERTY_BDADDR = 2,            /* bt_bdaddr_t */
  BT_PROPERTY_UUIDS = 3,             /* array of bt_uuid_t */
  BT_PROPERTY_CLASS_OF_DEVICE = 4,   /* uint32_t */
  BT_PROPERTY_TYPE_OF_DEVICE = 5,    /* bt_device_type_t */
  BT_PROPERTY_SERVICE_RECORD = 6,    /* opaque */
  BT_PROPERTY_ADAPTER_SCAN_MODE = 7, /* bt_scan_mode_t */
  BT_PROPERTY_ADAPTER_BONDED_DEVICES = 8,    /* array of bt_bdaddr_t */
  BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT = 9, /* uint32_t, seconds */
  BT_PROPERTY_REMOTE_FRIENDLY_NAME = 10,     /* bt_bdname_t */
  BT_PROPERTY_REMOTE_RSSI = 11,              /* int8_t */
  BT_PROPERTY_REMOTE_VERSION_INFO = 12,      /* opaque */
  BT_PROPERTY_LOCAL_LE_FEATURES = 13,        /* opaque */
  BT_PROPERTY_REMOTE_DEVICE_TIMESTAMP = 0xFF,
  BTHAL_ENUM_RANGE(BT_PROPERTY),
} bt_property_type_t;

/* Kind of a device, carried by BT_PROPERTY_TYPE_OF_DEVICE. */
typedef enum {
  BT_DEVICE_DEVTYPE_BREDR = 1,
  BT_DEVICE_DEVTYPE_BLE = 2,
  BT_DEVICE_DEVTYPE_DUAL = 3,
  BTHAL_ENUM_RANGE(BT_DEVICE_DEVTYPE),
} bt_device_type_t;

/* Scan mode, carried by BT_PROPERTY_ADAPTER_SCAN_MODE. */
typedef enum {
  BT_SCAN_MODE_NONE = 0,
  BT_SCAN_MODE_CONNECTABLE = 1,
  BT_SCAN_MODE_CONNECTABLE_DISCOVERABLE = 2,
  BTHAL_ENUM_RANGE(BT_SCAN_MODE),
} bt_scan_mode_t;

/* A device address, first byte first. */
typedef struct {
  uint8_t address[6];
} bt_bdaddr_t;

/* Length of a device name buffer, terminator included. */
#define BT_BDNAME_LENGTH 249

/* A device name: up to 248 characters, then a terminating NUL when the
 * buffer is not full. In a property (rule 8) the length is the name's exact
 * length (no terminator) or the whole 249-byte buffer; a receiver takes the
 * characters up to the first NUL within the length. The program's own name
 * requests (set_adapter_property) send the whole buffer: length 249, the name
 * terminated and the rest zero. */
typedef struct {
  uint8_t name[BT_BDNAME_LENGTH];
} bt_bdname_t;

/* A 128-bit UUID. */
typedef struct {
  uint8_t uu[16];
} bt_uuid_t;

/* A PIN code for legacy pairing. */
typedef struct {
  uint8_t pin[16];
} bt_pin_code_t;

/* A property: type, value length in bytes, value. */
typedef struct {
  bt_property_type_t type;
  int len;
  void* val;
} bt_property_t;

/* Adapter callbacks. Position in bt_callbacks_t is given in brackets. */
/* [1] The adapter's power state changed. */
typedef void (*adapter_state_changed_callback)(bt_state_t state);
/* [2] Adapter properties were read or changed. */
typedef void (*adapter_properties_callback)(bt_status_t status,
                                            int num_properties,
                                            bt_property_t* properties);
/* [3] Properties of a remote device were read or changed. */
typedef void (*remote_device_properties_callback)(bt_status_t status,
                                                  bt_bdaddr_t* bd_addr,
                                                  int num_properties,
                                                  bt_property_t* properties);
/* [4] Discovery found a device. */
typedef void (*device_found_callback)(int num_properties,
                                      bt_property_t* properties);
/* [5] Discovery started or stopped. */
typedef void (*discovery_state_changed_callback)(bt_discovery_state_t state);
/* [6] A remote device asks for a PIN. */
typedef void (*pin_request_callback)(bt_bdaddr_t* remote_bd_addr,
                                     bt_bdname_t* bd_name, uint32_t cod,
                                     bool min_16_digit);
/* [7] A remote device asks for simple pairing. */
typedef void (*ssp_request_callback)(bt_bdaddr_t* remote_bd_addr,
                                     bt_bdname_t* bd_name, uint32_t cod,
                                     bt_ssp_variant_t pairing_variant,
                                     uint32_t pass_key);
/* [8] The bond state with a remote device changed. */
typedef void (*bond_state_changed_callback)(bt_status_t status,
                                            bt_bdaddr_t* remote_bd_addr,
                                            bt_bond_state_t state);
/* [9] The link with a remote device came up or went down. */
typedef void (*acl_state_changed_callback)(bt_status_t status,
                                           bt_bdaddr_t* remote_bd_addr,
                                           bt_acl_state_t state);
/* [10] One of the module's callback threads started or is ending. */
typedef void (*callback_thread_event)(bt_cb_thread_evt evt);
/* [11] A raw controller event received in device-under-test mode. */
typedef void (*hci_event_received_callback)(uint16_t opcode, uint8_t* buf,
                                            uint8_t len);
/* [12] Result of a low-energy radio test. */
typedef void (*le_test_result_callback)(bt_status_t status,
                                        uint16_t num_packets);
/* [13] Controller activity and energy figures. */
typedef void (*activity_info_callback)(uint32_t tx_time_ms, uint32_t rx_time_ms,
                                       uint32_t idle_time_ms,
                                       uint32_t energy_used);

/* The adapter callbacks record handed to init: its size, then 13 entries. */
typedef struct {
  size_t size;
  adapter_state_changed_callback adapter_state_changed_cb;
  adapter_properties_callback adapter_properties_cb;
  remote_device_properties_callback remote_device_properties_cb;
  device_found_callback device_found_cb;
  discovery_state_changed_callback discovery_state_changed_cb;
  pin_request_callback pin_request_cb;
  ssp_request_callback ssp_request_cb;
  bond_state_changed_callback bond_state_changed_cb;
  acl_state_changed_callback acl_state_changed_cb;
  callback_thread_event thread_evt_cb;
  hci_event_received_callback hci_event_received_cb;
  le_test_result_callback le_test_result_cb;
  activity_info_callback activity_info_cb;
} bt_callbacks_t;

/* Called back by the module when an alarm set through set_alarm fires. */
typedef void (*bt_alarm_cb)(void* data);

/* Services of the operating system that the stack calls out to: its size,
 * then 3 callouts. Called on any of the module's threads. */
typedef struct {
  size_t size;
  bool (*set_alarm)(uint64_t delay_millis, bool should_wake, bt_alarm_cb cb,
                    void* data);
  int (*acquire_wake_lock)(const char* lock_name);
  int (*release_wake_lock)(const char* lock_name);
} bt_os_callouts_t;

/* The adapter operation table. Every operation returns at once; its outcome
 * arrives later through the callbacks record. */
typedef struct {
  size_t size;
  /* Starts the stack with the callbacks record, which must outlive the next
   * cleanup. No callback may run on the caller's thread inside init. */
  bt_status_t (*init)(const bt_callbacks_t* callbacks);
  /* Powers the adapter on; then reports BT_STATE_ON. */
  bt_status_t (*enable)(bool guest_mode);
  /* Powers the adapter off; then reports BT_STATE_OFF. */
  bt_status_t (*disable)(void);
  /* Stops the stack. No callback runs after cleanup has returned, except one
   * already in flight. No callback may run on the caller's thread inside. */
  void (*cleanup)(void);
  /* Reads every adapter property; then one adapter-properties report (rule
   * 40). */
  bt_status_t (*get_adapter_properties)(void);
  /* Reads one adapter property; then one report of that type (rule 40). */
  bt_status_t (*get_adapter_property)(bt_property_type_t type);
  /* Changes one adapter property; then one report of the new value (rule
   * 40). */
  bt_status_t (*set_adapter_property)(const bt_property_t* property);
  /* Reads every property of a remote device; then a remote-properties
   * report. */
  bt_status_t (*get_remote_device_properties)(bt_bdaddr_t* remote_addr);
  /* Reads one property of a remote device; then one remote-properties
   * report of that type (rule 41). */
  bt_status_t (*get_remote_device_property)(bt_bdaddr_t* remote_addr,
                                            bt_property_type_t type);
  /* Changes one property of a remote device; then one remote-properties
   * report of the new value (rule 41). */
  bt_status_t (*set_remote_device_property)(bt_bdaddr_t* remote_addr,
                                            const bt_property_t* property);
  /* Starts discovery; then BT_DISCOVERY_STARTED, device reports, and
   * BT_DISCOVERY_STOPPED when the inquiry ends. */
  bt_status_t (*start_discovery)(void);
  /* Cancels discovery; then BT_DISCOVERY_STOPPED. */
  bt_status_t (*cancel_discovery)(void);
  /* Starts bonding with a remote device over a bt_transport_t; then
   * BT_BOND_STATE_BONDING, the pairing dialogue, the outcome (rules 43, 44). */
  bt_status_t (*create_bond)(const bt_bdaddr_t* bd_addr, int transport);
  /* Removes a bond; then BT_BOND_STATE_NONE and the bonded devices (rule
   * 47). */
  bt_status_t (*remove_bond)(const bt_bdaddr_t* bd_addr);
  /* Cancels a bond in progress; then BT_BOND_STATE_NONE, BT_STATUS_FAIL. */
  bt_status_t (*cancel_bond)(const bt_bdaddr_t* bd_addr);
  /* Answers the pending PIN request of the device (rule 44). */
  bt_status_t (*pin_reply)(const bt_bdaddr_t* bd_addr, uint8_t accept,
                           uint8_t pin_len, bt_pin_code_t* pin_code);
  /* Answers the pending simple pairing request of the device (rule 44). */
  bt_status_t (*ssp_reply)(const bt_bdaddr_t* bd_addr, bt_ssp_variant_t variant,
                           uint8_t accept, uint32_t passkey);
  /* Returns the table of a profile ("gatt": a btgatt_interface_t), or null
   * when the module does not offer it. */
  const void* (*get_profile_interface)(const char* profile_id);
  /* Installs the OS callouts, which must outlive the next cleanup. */
  bt_status_t (*set_os_callouts)(const bt_os_callouts_t* callouts);
} bt_interface_t;

/* The profile identifier of the GATT profile. */
#define BT_PROFILE_GATT_ID "gatt"

#ifdef __cplusplus
} /* extern "C" */
#endif
