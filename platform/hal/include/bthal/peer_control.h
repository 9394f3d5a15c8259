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
  int (*notify)(uint16_t handle, const uint8_t* value, size_t len, int indicate);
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
   * "write_cmd 0x0013 len=4", "confirm 0x0022". Copies the text into
   * `buffer` cut to `size` - 1 bytes and terminated; returns the length of
   * the whole text. */
  size_t (*received)(char* buffer, size_t size);
  /* Number of indications the server had confirmed. */
  int (*confirmations)(void);
  /* Copies the server's stored value of `handle`, cut to `size` bytes;
   * returns its whole length, or -EINVAL when the handle has no value. */
  int (*attribute_value)(uint16_t handle, uint8_t* buffer, size_t size);
} bt_hal_peer_control_t;

/* Smallest control table a reader uses: through `received`. */
#define BT_HAL_PEER_CONTROL_MIN_SIZE                    \
  (offsetof(bt_hal_peer_control_t, received) +          \
   sizeof(((bt_hal_peer_control_t*)0)->received))

/* The loader's look-up of an optional symbol of the loaded Bluetooth module
 * (declared in bthal/module.h): bt_hal_loaded_module_symbol(
 * BT_HAL_PEER_CONTROL_SYMBOL_NAME). */

#ifdef __cplusplus
}  /* extern "C" */
#endif
