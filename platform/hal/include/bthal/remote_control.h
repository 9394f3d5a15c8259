/*
 * Bluetooth HAL contract, optional part: the remote device control table.
 *
 * Beside the peer control table (bthal/peer_control.h), which drives the
 * remote GATT server, a module that simulates its surroundings may export
 * BT_HAL_REMOTE_CONTROL_SYMBOL_NAME, a bt_hal_remote_control_t, for the
 * surface suite's pairing checks: which remote device pairs in which way,
 * with what key, and a device that starts pairing on its own. A module
 * without it is tested all the same; the checks that need it are skipped
 * with that reason.
 *
 * The table starts with its size (rule 1); a reader calls only entries that
 * lie within it. Entries may be called from any thread at any time; none
 * calls back on the caller's thread. They return 0 on success and a negative
 * errno value otherwise (-ENODEV while the stack is not running, -ENOENT
 * when no device pairs that way).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bthal/bluetooth.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BT_HAL_REMOTE_CONTROL_SYMBOL bt_hal_remote_control
#define BT_HAL_REMOTE_CONTROL_SYMBOL_NAME "bt_hal_remote_control"

/* How a remote device pairs. */
typedef enum {
  BT_REMOTE_PAIRING_JUST_WORKS = 1,
  BT_REMOTE_PAIRING_PIN = 2,          /* key: the PIN's digits as a number */
  BT_REMOTE_PAIRING_CONFIRMATION = 3, /* key: the passkey both sides show */
  BT_REMOTE_PAIRING_ENTRY = 4,        /* key: the passkey the remote shows */
  BT_REMOTE_PAIRING_CONSENT = 5,
  BT_REMOTE_PAIRING_NOTIFICATION = 6, /* key: the passkey the remote types */
  BT_REMOTE_PAIRING_REJECT = 7,       /* the remote refuses */
  BTHAL_ENUM_RANGE(BT_REMOTE_PAIRING),
} bt_remote_pairing_t;

typedef struct {
  size_t size;
  /* Stores the address of a device that pairs in the way `kind`, and its
   * key (0 when the way has none). */
  int (*pairing_device)(bt_remote_pairing_t kind, bt_bdaddr_t* address,
                        uint32_t* key);
  /* The device at `address` starts pairing with the local adapter. */
  int (*start_pairing)(const bt_bdaddr_t* address);

  /* A remote central, GATT client of the local server. Its requests are
   * answered by the module or passed to the application (rule 52); what it
   * got back is in its log. Entries return -ENOTCONN with no connection and
   * -EBUSY while its one request is outstanding. */
  /* Stores the central's address. */
  int (*central_address)(bt_bdaddr_t* address);
  /* Connects on its own to every registered server; -ENOENT when there is
   * none. */
  int (*central_connect)(void);
  /* Ends its connections. */
  int (*central_disconnect)(void);
  /* Exchanges the MTU. */
  int (*central_exchange_mtu)(uint16_t mtu);
  /* Discovers the started services over ATT (Read By Group Type, Read By
   * Type, Find Information); returns the number of attributes seen, each a
   * line of the log: "service 0x0028-0x002d uuid=..." (its group),
   * "secondary ...", "included 0x0029 0x0040-0x0042 uuid=...",
   * "characteristic 0x002b properties=10 uuid=...", "descriptor 0x002c
   * uuid=...". */
  int (*central_discover)(void);
  /* A read (offset 0) or blob read of `handle`. */
  int (*central_read)(uint16_t handle, uint16_t offset);
  /* A write request (command 0) or write command. */
  int (*central_write)(uint16_t handle, const uint8_t* value, size_t len,
                       int command);
  /* A prepared write at `offset`. */
  int (*central_prepare)(uint16_t handle, uint16_t offset, const uint8_t* value,
                         size_t len);
  /* Execute Write: commit 1, cancel 0. */
  int (*central_execute)(int commit);
  /* What the central got, one line each, oldest first: "read_rsp 0x000b
   * len=4 value=01020304", "write_rsp 0x000b", "prepare_rsp 0x000b",
   * "execute_rsp", "error 0x000b 0x02", "write_cmd 0x000b len=4",
   * "notification 0x000b len=2 value=0102", "indication ...", "confirm
   * 0x000b", "mtu 185" (the MTU an exchange agreed: the smaller of the
   * central's and the local server's; left out by a table that cannot see
   * it), "service_changed 0x000a-0x000d", "connected",
   * "disconnected (ATT timeout)". Copies the text cut to `size` - 1 bytes
   * and terminated; returns the whole text's length. */
  size_t (*central_log)(char* buffer, size_t size);
  /* The central encrypts the link with a key from an earlier pairing
   * (authenticated 1: one made with protection against a man in the
   * middle); attributes that need encryption are served from then on. */
  int (*central_encrypt)(int authenticated);
  /* Sends the ATT PDU `pdu` (`len` bytes, opcode first) as it is. When the
   * module answers it at once, copies the response PDU cut to `size` bytes
   * and returns its whole length; returns 0 when no answer came back yet (a
   * command, or a request passed to the application, whose answer comes to
   * the log). */
  int (*central_request)(const uint8_t* pdu, size_t len, uint8_t* response,
                         size_t size);
} bt_hal_remote_control_t;

#ifdef __cplusplus
} /* extern "C" */
#endif
