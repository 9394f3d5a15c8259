/*
 * What the bridge reads and writes on the Linux Bluetooth stack's D-Bus API:
 * its names, property values as the stack sends them, device addresses,
 * names cut to a size, and the meaning of its errors to a HAL caller.
 *
 * Thread model: plain functions on their arguments; any thread.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <systemd/sd-bus.h>

#include <map>
#include <string>
#include <vector>

#include "bthal/hal.h"

namespace bt_bluez {

extern const char kLogTag[];

constexpr char kService[] = "org.bluez";
constexpr char kAdapterIface[] = "org.bluez.Adapter1";
constexpr char kDeviceIface[] = "org.bluez.Device1";
constexpr char kGattServiceIface[] = "org.bluez.GattService1";
constexpr char kCharacteristicIface[] = "org.bluez.GattCharacteristic1";
constexpr char kDescriptorIface[] = "org.bluez.GattDescriptor1";
constexpr char kGattManagerIface[] = "org.bluez.GattManager1";
constexpr char kAdvertisingManagerIface[] = "org.bluez.LEAdvertisingManager1";
constexpr char kPropertiesIface[] = "org.freedesktop.DBus.Properties";
constexpr char kObjectManagerIface[] = "org.freedesktop.DBus.ObjectManager";

// One property value as the stack sends it (the basic types the bridge
// reads; containers are skipped and left out).
struct Value {
  char type = 0;  // D-Bus type code; 0 when the value was skipped
  int64_t number = 0;
  std::string text;               // strings and object paths
  std::vector<std::string> list;  // string arrays ("as"; type 'a')
  std::vector<uint8_t> bytes;     // byte arrays ("ay"; type 'B')
};
using PropertyMap = std::map<std::string, Value>;

// Maps a D-Bus error to the HAL status it stands for (one table for the
// whole bridge).
bt_status_t StatusFromError(const sd_bus_error* error);

// The ATT error code a failed GATT call of the stack stands for
// (src/gatt-client.c create_gatt_dbus_error, read backwards); errors that
// carry no ATT code are BTGATT_ERROR_UNLIKELY.
uint8_t AttStatusFromError(const sd_bus_error* error);

// Whether the bridge's reports cannot carry ATT error `code` as the remote
// answered it; *why says why (the stack folds it into another error, or
// handles it itself).
bool AttErrorFolded(uint8_t code, const char** why);

// Reads an a{sv} container at the message's read position into `out`.
int ReadProperties(sd_bus_message* message, PropertyMap* out);

// Parses "AA:BB:CC:DD:EE:FF"; returns false when the text is not an
// address.
bool ParseAddress(const std::string& text, bt_bdaddr_t* out);
std::string AddressText(const bt_bdaddr_t& address);

// The most of a name the stack keeps: src/adapter.c set_name copies
// MAX_NAME_LENGTH - 1 (247) bytes and refuses a cut that splits a
// character (g_utf8_validate: InvalidArguments).
constexpr size_t kStackNameBytes = 247;

// `text` (UTF-8, as every D-Bus string is) cut to at most `max_bytes`
// bytes without splitting a character.
std::string CutUtf8(const std::string& text, size_t max_bytes);

// The stack's Flags names of a characteristic's properties, by bit of the
// GATT properties byte (bit 0 broadcast ... bit 7 extended properties).
extern const char* const kCharacteristicPropertyFlags[8];

}  // namespace bt_bluez
