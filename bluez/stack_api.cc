/*
 * Turns what the stack sends over D-Bus into the bridge's plain types. ReadProperties walks a
 * property dictionary and hands the contents of each variant to ReadVariant, which fills a Value
 * according to the signature. Two functions map D-Bus errors, one to a HAL status by name alone,
 * the other to an ATT code by name and message text. The remaining helpers convert addresses and
 * shorten names. Nothing here keeps state between calls, but the readers advance the message's
 * read position, so after a negative result the message is left part-way through.
 */
#include "stack_api.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace bt_bluez {

const char kLogTag[] = "bt_bluez";

namespace {

struct ErrorStatus {
  const char* name;
  bt_status_t status;
};

// What each error of the stack or of the bus means to a HAL caller. Errors
// not listed are a plain failure; so is the bus refusing the call
// (org.freedesktop.DBus.Error.AccessDenied: a permission of this process,
// not a remote device rejecting authentication).
const ErrorStatus kErrorStatuses[] = {
    {"org.bluez.Error.NotReady", BT_STATUS_NOT_READY},
    {"org.bluez.Error.InProgress", BT_STATUS_BUSY},
    {"org.bluez.Error.Busy", BT_STATUS_BUSY},
    // rfkill: the adapter cannot be switched on until it is unblocked.
    {"org.bluez.Error.Blocked", BT_STATUS_NOT_READY},
    {"org.bluez.Error.AlreadyExists", BT_STATUS_DONE},
    {"org.bluez.Error.AlreadyConnected", BT_STATUS_DONE},
    {"org.bluez.Error.InvalidArguments", BT_STATUS_PARM_INVALID},
    {"org.bluez.Error.InvalidLength", BT_STATUS_PARM_INVALID},
    {"org.bluez.Error.DoesNotExist", BT_STATUS_PARM_INVALID},
    {"org.bluez.Error.NotSupported", BT_STATUS_UNSUPPORTED},
    {"org.bluez.Error.NotAvailable", BT_STATUS_UNSUPPORTED},
    {"org.bluez.Error.AuthenticationFailed", BT_STATUS_AUTH_FAILURE},
    {"org.bluez.Error.AuthenticationRejected", BT_STATUS_AUTH_REJECTED},
    {"org.bluez.Error.NotAuthorized", BT_STATUS_AUTH_REJECTED},
    // The remote device did not complete the authentication in time.
    {"org.bluez.Error.AuthenticationTimeout", BT_STATUS_AUTH_FAILURE},
    {"org.bluez.Error.ConnectionAttemptFailed", BT_STATUS_RMT_DEV_DOWN},
    {"org.bluez.Error.NotConnected", BT_STATUS_RMT_DEV_DOWN},
    {"org.freedesktop.DBus.Error.UnknownMethod", BT_STATUS_UNSUPPORTED},
    {"org.freedesktop.DBus.Error.UnknownInterface", BT_STATUS_UNSUPPORTED},
    {"org.freedesktop.DBus.Error.UnknownObject", BT_STATUS_NOT_READY},
    {"org.freedesktop.DBus.Error.UnknownProperty", BT_STATUS_UNSUPPORTED},
    {"org.freedesktop.DBus.Error.ServiceUnknown", BT_STATUS_NOT_READY},
    {"org.freedesktop.DBus.Error.NameHasNoOwner", BT_STATUS_NOT_READY},
    {"org.freedesktop.DBus.Error.NoReply", BT_STATUS_NOT_READY},
    {"org.freedesktop.DBus.Error.Disconnected", BT_STATUS_NOT_READY},
    {"org.freedesktop.DBus.Error.Timeout", BT_STATUS_NOT_READY},
    {"org.freedesktop.DBus.Error.NoMemory", BT_STATUS_NOMEM},
};

}  // namespace

bt_status_t StatusFromError(const sd_bus_error* error) {
  // A failure without a name still has to yield a status, and strcmp below needs a real string.
  if (error == nullptr || error->name == nullptr) return BT_STATUS_FAIL;
  for (const ErrorStatus& entry : kErrorStatuses) {
    if (strcmp(entry.name, error->name) == 0) return entry.status;
  }
  return BT_STATUS_FAIL;
}

namespace {

// `T` must be the exact type sd-bus stores for `sig`, since it writes through the pointer
// unchecked: "b" stores a whole int, "y" a single byte. Widening to the 64-bit `number` keeps the
// sign, so an "n" of -60 stays -60.
template <typename T>
int ReadNumber(sd_bus_message* m, const char* sig, Value* value) {
  T v = 0;
  const int r = sd_bus_message_read(m, sig, &v);
  value->number = v;
  return r;
}

// Reads the variant's contents (`contents`: its signature) into `value`;
// a type the bridge does not use is skipped and leaves `value->type` 0.
int ReadVariant(sd_bus_message* m, const char* contents, Value* value) {
  // A one-character signature is its own type code. Of the longer ones only "as" and "ay" are
  // kept, as 'a' and 'B'; any other, such as "a{sv}", becomes 0 and takes the default branch,
  // which skips it.
  value->type = contents[0];
  if (contents[1] != '\0') {
    value->type = strcmp(contents, "as") == 0   ? 'a'
                  : strcmp(contents, "ay") == 0 ? 'B'
                                                : '\0';
  }
  switch (value->type) {
    case 'B': {
      const void* data = nullptr;
      size_t size = 0;
      const int r = sd_bus_message_read_array(m, 'y', &data, &size);
      if (r >= 0 && size > 0) {
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        // The array memory belongs to the message, so the bytes are copied out. An empty array
        // leaves `bytes` empty but keeps type 'B', which tells it from a skipped value.
        value->bytes.assign(bytes, bytes + size);
      }
      return r;
    }
    case 'a': {
      char** strv = nullptr;
      // sd-bus allocates this array and its strings for the caller, who must free both. The list
      // may be null for an empty array, hence the null tests. The freeing loop does not look at
      // `r`, so it also runs after a failed read.
      const int r = sd_bus_message_read_strv(m, &strv);
      for (char** s = strv; r >= 0 && s != nullptr && *s != nullptr; ++s)
        value->list.push_back(*s);
      for (char** s = strv; s != nullptr && *s != nullptr; ++s) free(*s);
      free(strv);
      return r;
    }
    case 's':
    case 'o': {
      const char* text = nullptr;
      const char sig[2] = {value->type, '\0'};
      const int r = sd_bus_message_read(m, sig, &text);
      if (r >= 0 && text != nullptr) value->text = text;
      return r;
    }
    case 'b':
      return ReadNumber<int>(m, "b", value);
    case 'y':
      return ReadNumber<uint8_t>(m, "y", value);
    case 'n':
      return ReadNumber<int16_t>(m, "n", value);
    case 'q':
      return ReadNumber<uint16_t>(m, "q", value);
    case 'i':
      return ReadNumber<int32_t>(m, "i", value);
    case 'u':
      return ReadNumber<uint32_t>(m, "u", value);
    default:
      value->type = 0;
      // The contents must be stepped over, not just ignored: ReadProperties leaves the variant
      // next, and sd-bus refuses to leave a container that has unread data.
      return sd_bus_message_skip(m, contents);
  }
}

}  // namespace

// Adds to `out` without clearing it, and a name already there is overwritten. On a negative return
// the properties read before the failure stay in the map.
int ReadProperties(sd_bus_message* m, PropertyMap* out) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  // Entering an entry gives 0 at the end of the array, which ends the loop normally; a negative
  // result ends it too and is returned below.
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* name = nullptr;
    if ((r = sd_bus_message_read(m, "s", &name)) < 0) return r;
    char type = 0;
    const char* contents = nullptr;
    // The variant can only be entered with the signature of what it holds, so that is peeked at
    // first; ReadVariant then picks its reader by the same string.
    if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0) return r;
    if ((r = sd_bus_message_enter_container(m, 'v', contents)) < 0) return r;
    Value value;
    if ((r = ReadVariant(m, contents, &value)) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;  // v
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;  // e
    // Skipped values are left out of the map, so callers see such a property as absent rather than
    // as an empty value.
    if (value.type != 0) (*out)[name] = value;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

bool ParseAddress(const std::string& text, bt_bdaddr_t* out) {
  unsigned b[6];
  char tail = 0;
  // `tail` detects text after the sixth pair: "AA:BB:CC:DD:EE:FF0" converts seven items and is
  // refused, and a text that breaks off early converts fewer than six. `out` is written only after
  // this test, with the first pair in address[0].
  if (sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2],
             &b[3], &b[4], &b[5], &tail) != 6) {
    return false;
  }
  for (int i = 0; i < 6; ++i) out->address[i] = static_cast<uint8_t>(b[i]);
  return true;
}

std::string AddressText(const bt_bdaddr_t& a) {
  // Six pairs of digits, five colons and the terminating zero: 12 + 5 + 1 = 18.
  char text[18];
  snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", a.address[0],
           a.address[1], a.address[2], a.address[3], a.address[4],
           a.address[5]);
  return text;
}

// The index is the bit number, so the order is fixed: a properties byte of 0x0A has bits 1 and 3
// set and means "read" and "write".
const char* const kCharacteristicPropertyFlags[8] = {
    "broadcast",
    "read",
    "write-without-response",
    "write",
    "notify",
    "indicate",
    "authenticated-signed-writes",
    "extended-properties"};

std::string CutUtf8(const std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte dropped, and it exists because the text is longer than the limit.
  // For "aé" (61 C3 A9) cut to 2 bytes, A9 is a continuation byte, so `end` drops to 1; C3 starts
  // a character, and "a" is returned.
  size_t end = max_bytes;
  // Back off over continuation bytes (10xxxxxx) to the start of the
  // character the cut would split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return text.substr(0, end);
}

}  // namespace bt_bluez

namespace bt_bluez {

uint8_t AttStatusFromError(const sd_bus_error* error) {
  if (error == nullptr || error->name == nullptr) return BTGATT_ERROR_UNLIKELY;
  const std::string name = error->name;
  // The message may be missing; an empty string then matches none of the texts below. They are
  // compared exactly, so a different wording falls through to the unlikely error.
  const std::string message = error->message != nullptr ? error->message : "";
  if (name == "org.bluez.Error.NotPermitted") {
    if (message == "Read not permitted") return BTGATT_ERROR_READ_NOT_PERMITTED;
    if (message == "Write not permitted")
      return BTGATT_ERROR_WRITE_NOT_PERMITTED;
    // "Not paired": 0x05, 0x0f or 0x0c; reported as the first.
    if (message == "Not paired")
      return BTGATT_ERROR_INSUFFICIENT_AUTHENTICATION;
    return BTGATT_ERROR_UNLIKELY;
  }
  if (name == "org.bluez.Error.InvalidArguments") {
    if (message == "Invalid offset") return BTGATT_ERROR_INVALID_OFFSET;
    if (message == "Invalid Length")
      return BTGATT_ERROR_INVALID_ATTRIBUTE_LENGTH;
    return BTGATT_ERROR_UNLIKELY;
  }
  if (name == "org.bluez.Error.NotAuthorized")
    return BTGATT_ERROR_INSUFFICIENT_AUTHORIZATION;
  if (name == "org.bluez.Error.NotSupported")
    return BTGATT_ERROR_REQUEST_NOT_SUPPORTED;
  if (name == "org.bluez.Error.Failed") {
    static const char kPrefix[] = "Operation failed with ATT error: 0x";
    if (message.compare(0, sizeof(kPrefix) - 1, kPrefix) == 0) {
      char* end = nullptr;
      // Points just past the "0x" of the prefix, so a message ending in "0x80" leaves "80", read
      // in base 16 as 128.
      const char* digits = message.c_str() + sizeof(kPrefix) - 1;
      const unsigned long code = strtoul(digits, &end, 16);
      // Requires at least one digit and nothing after the number. Zero is not an error code, and
      // anything above 0xFF would be cut by the cast to a byte.
      if (end != digits && *end == '\0' && code >= 1 && code <= 0xFF) {
        return static_cast<uint8_t>(code);
      }
    }
  }
  return BTGATT_ERROR_UNLIKELY;
}

// `why` is set only when the result is true, and then to a string literal that the caller must not
// free.
bool AttErrorFolded(uint8_t code, const char** why) {
  switch (code) {
    case BTGATT_ERROR_INSUFFICIENT_AUTHENTICATION:
      *why =
          "the Linux stack raises the link's security and retries on its own "
          "when the remote "
          "answers 0x05 (the request's auth_req cannot be passed), and answers "
          "NotPermitted "
          "\"Not paired\" for 0x05, 0x0f and 0x0c alike";
      return true;
    case BTGATT_ERROR_INSUFFICIENT_ENCRYPTION:
    case BTGATT_ERROR_INSUFFICIENT_KEY_SIZE:
      *why =
          "the Linux stack answers NotPermitted \"Not paired\" for ATT errors "
          "0x05, 0x0f and 0x0c "
          "alike; the bridge reports them all as 0x05";
      return true;
    // Write Not Permitted (0x03) is not folded: the bridge names the write
    // ("type" "request" or "command"), and src/gatt-client.c
    // characteristic_write_value then makes that procedure whatever the
    // characteristic's properties (only a write without "type" is checked
    // against them, NotSupported when none applies), so the remote's 0x03
    // comes back as NotPermitted "Write not permitted".
    default:
      return false;
  }
}

}  // namespace bt_bluez
