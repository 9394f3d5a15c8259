/*
 * Bluetooth HAL contract, optional part: the peer control table.
 *
 * A module that simulates the remote side of its links (as the project's
 * simulated stack does) may export one more constant symbol,
 * BT_HAL_PEER_CONTROL_SYMBOL_NAME, holding a bt_hal_peer_control_t. The
 * surface suite drives the remote device through it: what its database is,
 * make it notify or indicate, change its database, drop the link, fail its
 * next request, hold its answers, and what it received. A module without the
 * symbol is tested all the same; checks that need to drive the peer are then
 * skipped with that reason.
 *
 * The table starts with its size (rule 1): a reader calls only the entries
 * that lie within it. Every entry may be called from any thread, at any
 * time, including while the module is not initialised; none calls back on
 * the caller's thread (rule 3), but what it makes the peer do may lead to
 * callbacks on the module's threads. Entries return 0 or a count on success
 * and a negative errno value otherwise: -ENODEV when the stack or its GATT
 * profile is not running, -ENOTCONN when no link to the peer is up.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bthal/gatt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BT_HAL_PEER_CONTROL_SYMBOL bt_hal_peer_control
#define BT_HAL_PEER_CONTROL_SYMBOL_NAME "bt_hal_peer_control"

/* What an attribute of the server's database is for, so that a check can
 * find it whatever the layout (find_attribute). */
typedef enum {
  BT_PEER_ROLE_SHORT_VALUE = 1, /* read, write, write command; a few bytes */
  BT_PEER_ROLE_LONG_VALUE = 2,  /* read, write; 512 bytes */
  BT_PEER_ROLE_READ_ONLY = 3,
  BT_PEER_ROLE_WRITE_ONLY = 4,
  BT_PEER_ROLE_AUTHENTICATION = 5, /* 0x05 until the link is authenticated */
  BT_PEER_ROLE_NOTIFY = 6,        /* notifies; has a configuration descriptor */
  BT_PEER_ROLE_INDICATE = 7,      /* indicates only */
  BT_PEER_ROLE_AUTHORIZATION = 8, /* always 0x08 */
  BT_PEER_ROLE_KEY_SIZE = 9,      /* always 0x0C */
  BT_PEER_ROLE_EDGE_VALUE = 10,   /* exactly 22 bytes: MTU 23 less one */
  BT_PEER_ROLE_READ_ONLY_DESCRIPTOR = 11,
  BT_PEER_ROLE_WRITE_ONLY_DESCRIPTOR = 12,
  BT_PEER_ROLE_AUTHENTICATION_DESCRIPTOR = 13,
  BT_PEER_ROLE_CHANGING_SERVICE = 14, /* the service change_database replaces */
  BT_PEER_ROLE_CHANGING_VALUE = 15,   /* a characteristic of that service */
  BT_PEER_ROLE_ENCRYPTION = 16,       /* 0x0F until the link is encrypted */
  BTHAL_ENUM_RANGE(BT_PEER_ROLE),
} bt_peer_role_t;

typedef struct {
  size_t size;
  /* Stores the address of the remote device acting as GATT server. */
  int (*server_address)(bt_bdaddr_t* address);
  /* Copies up to `max` elements of the server's database, in the order and
   * form get_gatt_db_cb lists them, and returns how many it has in all. */
  int (*server_database)(btgatt_db_element_t* elements, int max);
  /* The server sends `value` on `handle` as a notification (indicate 0) or
   * an indication, where the link's configuration asks for it. Returns the
   * number of links it was sent on (0 when none is subscribed). */
  int (*notify)(uint16_t handle, const uint8_t* value, size_t len,
                int indicate);
  /* The server changes its database and indicates Service Changed. Returns
   * 0. */
  int (*change_database)(void);
  /* The link to the server drops as if out of range. Returns the number of
   * connections it carried. */
  int (*drop_link)(void);
  /* The server answers its next read, write, prepare or execute with
   * `att_error` (an ATT error code). */
  int (*fail_next_request)(uint8_t att_error);
  /* The server holds back its answers (hold 1) or answers what waits
   * (hold 0). */
  int (*hold_answers)(int hold);
  /* The Client Characteristic Configuration value the current link set for
   * the characteristic with value handle `handle` (0 when none). */
  int (*cccd_value)(uint16_t handle);
  /* What the server received, one line per request, oldest first, e.g.
   * "read 0x0013", "prepare 0x0016 offset=18 len=18", "execute 1",
   * "write_cmd 0x0013 len=4 value=01020304" (the value may be left out),
   * "confirm 0x0022", discovery requests such as "read_by_type
   * 0x0011-0x002c 0x2803", "mtu 158" (the MTU the client offered in an
   * exchange; a table that cannot see it leaves the line out). Copies the text
   * into `buffer` cut to `size` - 1 bytes and terminated; returns the length of
   * the whole text. */
  size_t (*received)(char* buffer, size_t size);
  /* Number of indications the server had confirmed. */
  int (*confirmations)(void);
  /* Copies the server's stored value of `handle`, cut to `size` bytes;
   * returns its whole length, or -EINVAL when the handle has no value.
   * A write stores its bytes at its offset: a write request or command at 0,
   * each executed prepared part at its own. What becomes of stored bytes
   * past the end of a shorter write the Core rules leave to the attribute:
   * the server may end the value where the write ended or keep them. A
   * reader compares the bytes a write wrote, and the whole value only where
   * nothing was written since it last read it. */
  int (*attribute_value)(uint16_t handle, uint8_t* buffer, size_t size);
  /* The handle of the attribute that plays `role` now (a characteristic's
   * value handle, a service's first handle), or 0 when none does. */
  int (*find_attribute)(bt_peer_role_t role);
  /* The MTU the server offers in an exchange. */
  int (*server_mtu)(void);
  /* Whether the module's client reports cannot carry the server's ATT
   * error `att_error` as the server answered it (its stack folds it into
   * another error, or acts on it itself): 1 with the reason copied into
   * `why` (cut to `size` - 1 bytes, terminated), 0 when they carry it. A
   * check of that error is skipped with the reason rather than passed. */
  int (*att_error_folded)(uint8_t att_error, char* why, size_t size);
  /* The server answers `skip` more reads, writes, prepares or executes as
   * usual and the one after them with `att_error` (skip 0 is
   * fail_next_request): the second part of a long write, a blob read in the
   * middle of a long read. */
  int (*fail_later_request)(int skip, uint8_t att_error);
  /* The server never answers its next read, write, prepare or execute; the
   * link stays up. */
  int (*ignore_next_request)(void);
  /* The ATT transaction timeout the module keeps, in milliseconds, when it
   * keeps a shorter one than BTGATT_ATT_TIMEOUT_MS (a simulation's
   * setting); a module without the entry keeps BTGATT_ATT_TIMEOUT_MS. */
  int (*att_timeout_ms)(void);
  /* Stores the address of a remote device in range that a discovery of the
   * local adapter finds (it answers inquiries or advertises) and returns 0;
   * -ENOENT when the module's surroundings have none. Whether a device is in
   * range is a property of the test bench, not a rule: the discovery checks
   * that need one are skipped without it. */
  int (*discoverable_device)(bt_bdaddr_t* address);
  /* Stores an address where no device answers, so that a connection
   * attempt to it is made in vain, and returns 0; -ENOENT when the module's
   * surroundings cannot promise one (the checks that need one are then
   * skipped). */
  int (*absent_device)(bt_bdaddr_t* address);
} bt_hal_peer_control_t;

/* Smallest control table a reader uses: through `received`. */
#define BT_HAL_PEER_CONTROL_MIN_SIZE           \
  (offsetof(bt_hal_peer_control_t, received) + \
   sizeof(((bt_hal_peer_control_t*)0)->received))

/* The loader's look-up of an optional symbol of the loaded Bluetooth module
 * (declared in bthal/module.h): bt_hal_loaded_module_symbol(
 * BT_HAL_PEER_CONTROL_SYMBOL_NAME). */

#ifdef __cplusplus
} /* extern "C" */
#endif
