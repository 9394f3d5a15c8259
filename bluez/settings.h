/*
 * Settings of the bridge to the Linux Bluetooth stack, read from the
 * environment at every init.
 *
 *   BT_BLUEZ_ADAPTER     the adapter to drive: its name ("hci1") or its object
 *                        path ("/org/bluez/hci1"); default: the first adapter
 *                        the stack lists
 *   BT_BLUEZ_TIMEOUT_MS  bound on bring-up and on every call into the stack,
 *                        in milliseconds (100 to 600000); default 10000
 *   BT_BLUEZ_PAIR_TIMEOUT_MS  bound on a pairing, which waits for the remote
 *                        device and its user (1000 to 600000); default 60000
 *
 * The bus is the system bus: DBUS_SYSTEM_BUS_ADDRESS, when set, names it.
 * An unknown BT_BLUEZ_ variable or a malformed value is an error, reported
 * in `error`.
 *
 * Thread model: LoadSettings is called by init on the caller's thread; the
 * result is copied into the session and only read afterwards.
 */
#pragma once

#include <stdint.h>

#include <string>

namespace bt_bluez {

struct Settings {
  std::string adapter;  // empty: the first adapter
  uint32_t timeout_ms = 10000;
  uint32_t pair_timeout_ms = 60000;
  // The conformance program's bound on each report (BT_REPORT_TIMEOUT_MS,
  // a whole number of milliseconds from 1 to 3600000, read as the program
  // reads it; 10000 when unset or not such a number, which the program
  // refuses itself). Not a setting of the bridge's own.
  uint32_t report_bound_ms = 10000;
  // Set by init: how long the bring-up waits for a stack that is missing
  // to come back (0: it refuses at once).
  uint32_t comeback_ms = 0;
};

// Fills `settings` from the environment. Returns false and sets `error` to a
// sentence naming the variable and the problem when a setting is unknown or
// malformed.
bool LoadSettings(Settings* settings, std::string* error);

}  // namespace bt_bluez
