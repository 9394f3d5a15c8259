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
  BT_REMOTE_PAIRING_PIN = 2,           /* key: the PIN's digits as a number */
  BT_REMOTE_PAIRING_CONFIRMATION = 3,  /* key: the passkey both sides show */
  BT_REMOTE_PAIRING_ENTRY = 4,         /* key: the passkey the remote shows */
  BT_REMOTE_PAIRING_CONSENT = 5,
  BT_REMOTE_PAIRING_NOTIFICATION = 6,  /* key: the passkey the remote types */
  BT_REMOTE_PAIRING_REJECT = 7,        /* the remote refuses */
  BTHAL_ENUM_RANGE(BT_REMOTE_PAIRING),
} bt_remote_pairing_t;

typedef struct {
  size_t size;
  /* Stores the address of a device that pairs in the way `kind`, and its
   * key (0 when the way has none). */
  int (*pairing_device)(bt_remote_pairing_t kind, bt_bdaddr_t* address, uint32_t* key);
  /* The device at `address` starts pairing with the local adapter. */
  int (*start_pairing)(const bt_bdaddr_t* address);
} bt_hal_remote_control_t;

#ifdef __cplusplus
}  /* extern "C" */
#endif
