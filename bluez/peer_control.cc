// The peer control table of the bridge: the remote GATT server is the mocked
// stack's peer device (bluez/testing/bluez_mock.py), driven through the
// mock's own control methods (org.bluez.Mock Peer* on /), each entry one
// call on a private connection to the system bus. Against a real stack
// those methods do not exist: every entry then returns -ENODEV and the
// surface checks that need a peer are skipped. att_error_folded answers
// from the bridge's own error mapping, whatever the stack.
#include <errno.h>
#include <string.h>
#include <systemd/sd-bus.h>

#include <functional>
#include <string>
#include <vector>

#include "bthal/peer_control.h"
#include "mock_call.h"
#include "properties.h"
#include "stack_api.h"

namespace bt_bluez {

constexpr char kMockIface[] = "org.bluez.Mock";

// Opens a connection, makes one blocking call and closes the connection again, so no state is kept
// between calls. `append` fills in the arguments and `read` takes the reply; either may be null.
// The result is 0, -EINVAL when the mock answers InvalidArguments, or -ENODEV for every other
// failure, including a negative result of `append` or `read`. It stands outside the unnamed
// namespace because the remote control table calls it too.
int CallMock(const char* member,
             const std::function<int(sd_bus_message*)>& append,
             const std::function<int(sd_bus_message*)>& read) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return -ENODEV;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  r = sd_bus_message_new_method_call(bus, &call, kService, "/", kMockIface,
                                     member);
  if (r >= 0 && append) r = append(call);
  // The timeout is in microseconds: 10 * 1000 * 1000 is ten seconds, the longest this call waits
  // for the reply.
  if (r >= 0)
    r = sd_bus_call(bus, call, uint64_t{10} * 1000 * 1000, &error, &reply);
  if (r >= 0 && read) r = read(reply);
  // The name belongs to `error`, so it has to be compared before sd_bus_error_free releases it.
  const bool invalid =
      error.name != nullptr &&
      strcmp(error.name, "org.bluez.Error.InvalidArguments") == 0;
  sd_bus_error_free(&error);
  // Strings and arrays read from the reply point into it and die here, which is why the readers
  // below copy what they keep.
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  if (r >= 0) return 0;
  return invalid ? -EINVAL : -ENODEV;
}

namespace {

// Goes through an int32_t, the type "i" stands for. `out` is written even when the read fails, and
// is then 0.
int ReadInt(sd_bus_message* m, int* out) {
  int32_t value = 0;
  const int r = sd_bus_message_read(m, "i", &value);
  *out = value;
  return r;
}

// A reply without a usable address ends as -ENODEV, the same answer as having no mock at all.
int ServerAddress(bt_bdaddr_t* address) {
  if (address == nullptr) return -EINVAL;
  std::string text;
  const int r = CallMock("PeerAddress", nullptr, [&](sd_bus_message* m) {
    const char* s = nullptr;
    const int got = sd_bus_message_read(m, "s", &s);
    if (got >= 0 && s != nullptr) text = s;
    return got;
  });
  if (r < 0) return r;
  return ParseAddress(text, address) ? 0 : -ENODEV;
}

// Returns the full number of elements, whatever `max` is, so a caller can ask for the size first
// with null `elements`. With 12 elements and a `max` of 5, five are copied and 12 is returned.
int ServerDatabase(btgatt_db_element_t* elements, int max) {
  std::vector<btgatt_db_element_t> db;
  const int r = CallMock("PeerDatabase", nullptr, [&](sd_bus_message* m) {
    int got = sd_bus_message_enter_container(m, 'a', "(syqqqy)");
    // Entering a struct gives 0 at the end of the array, which ends the loop and is returned as
    // success; a negative value ends it as an error.
    while (got > 0 &&
           (got = sd_bus_message_enter_container(m, 'r', "syqqqy")) > 0) {
      const char* uuid = nullptr;
      uint8_t type = 0, properties = 0;
      uint16_t handle = 0, start = 0, end = 0;
      got = sd_bus_message_read(m, "syqqqy", &uuid, &type, &handle, &start,
                                &end, &properties);
      if (got < 0) break;
      btgatt_db_element_t e{};
      // Ids count from 1 in reply order: the first element gets 0 + 1, the third 2 + 1.
      e.id = static_cast<int>(db.size()) + 1;
      // The type is checked while it is still a plain byte, before the cast to the enum. The
      // -EINVAL returned here reaches the caller as -ENODEV, since CallMock keeps -EINVAL for the
      // mock's own error.
      if (uuid == nullptr || !ParseUuid(uuid, &e.uuid) ||
          type > BTGATT_DB_DESCRIPTOR) {
        return -EINVAL;
      }
      e.type = static_cast<btgatt_db_attribute_type_t>(type);
      e.attribute_handle = handle;
      e.start_handle = start;
      e.end_handle = end;
      e.properties = properties;
      db.push_back(e);
      got = sd_bus_message_exit_container(m);
    }
    return got;
  });
  if (r < 0) return r;
  for (int i = 0;
       elements != nullptr && i < max && i < static_cast<int>(db.size()); ++i) {
    elements[i] = db[static_cast<size_t>(i)];
  }
  return static_cast<int>(db.size());
}

// Bad arguments are refused before a connection is opened. The result is the integer the mock
// replies with, or a negative errno.
int Notify(uint16_t handle, const uint8_t* value, size_t len, int indicate) {
  if (len > BTGATT_MAX_ATTR_LEN || (len > 0 && value == nullptr))
    return -EINVAL;
  int links = 0;
  const int r = CallMock(
      "PeerNotify",
      [&](sd_bus_message* m) {
        int got = sd_bus_message_append(m, "q", handle);
        if (got >= 0) got = sd_bus_message_append_array(m, 'y', value, len);
        if (got >= 0) got = sd_bus_message_append(m, "b", indicate != 0);
        return got;
      },
      [&](sd_bus_message* m) { return ReadInt(m, &links); });
  return r < 0 ? r : links;
}

// For methods without arguments that reply with one integer. Result and error share the return
// value, so a negative one is read as a failure.
int IntCall(const char* member) {
  int result = 0;
  const int r = CallMock(
      member, nullptr, [&](sd_bus_message* m) { return ReadInt(m, &result); });
  return r < 0 ? r : result;
}

int DropLink() { return IntCall("PeerDropLink"); }

int ChangeDatabase() { return IntCall("PeerChangeDatabase"); }

// Gives 0 once the mock has taken the error code; there is no reply value to read.
int FailNextRequest(uint8_t att_error) {
  return CallMock(
      "PeerFailNext",
      [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "y", att_error);
      },
      nullptr);
}

int HoldAnswers(int hold) {
  return CallMock(
      "PeerHold",
      [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "b", hold != 0);
      },
      nullptr);
}

int CccdValue(uint16_t handle) {
  int value = 0;
  const int r = CallMock(
      "PeerCccd",
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "q", handle); },
      [&](sd_bus_message* m) { return ReadInt(m, &value); });
  return r < 0 ? r : value;
}

// A failed call is not reported: the text stays empty, the buffer gets an empty string and the
// result is 0.
size_t Received(char* buffer, size_t size) {
  std::string text;
  CallMock("PeerReceived", nullptr, [&](sd_bus_message* m) {
    const char* s = nullptr;
    const int got = sd_bus_message_read(m, "s", &s);
    if (got >= 0 && s != nullptr) text = s;
    return got;
  });
  if (buffer != nullptr && size > 0) {
    // One byte is kept for the terminator. A text of 20 characters in a buffer of 8 leaves 7
    // characters and the zero, and the result is still 20, which tells the caller that it was cut.
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return text.size();
}

int Confirmations() { return IntCall("PeerConfirmations"); }

// Returns the value's full length even when the buffer is smaller: a value of 6 bytes with a
// `size` of 4 copies 4 and returns 6.
int AttributeValue(uint16_t handle, uint8_t* buffer, size_t size) {
  std::vector<uint8_t> value;
  const int r = CallMock(
      "PeerValue",
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "q", handle); },
      [&](sd_bus_message* m) {
        const void* data = nullptr;
        size_t n = 0;
        const int got = sd_bus_message_read_array(m, 'y', &data, &n);
        if (got >= 0 && n > 0) {
          value.assign(static_cast<const uint8_t*>(data),
                       static_cast<const uint8_t*>(data) + n);
        }
        return got;
      });
  if (r < 0) return r;
  if (buffer != nullptr)
    memcpy(buffer, value.data(), value.size() < size ? value.size() : size);
  return static_cast<int>(value.size());
}

// Failure is 0 here, not a negative errno: 0 is no valid ATT handle, so it can stand for "not
// found".
int FindAttribute(bt_peer_role_t role) {
  uint16_t handle = 0;
  const int r = CallMock(
      "PeerFind",
      [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "u", static_cast<uint32_t>(role));
      },
      [&](sd_bus_message* m) { return sd_bus_message_read(m, "q", &handle); });
  return r < 0 ? 0 : handle;
}

int ServerMtu() { return IntCall("PeerMtu"); }

// Needs no bus call. It returns 1 with the reason, cut to fit the buffer, when the bridge folds
// this error, and 0 with `why` untouched when it does not.
int AttErrorFoldedEntry(uint8_t att_error, char* why, size_t size) {
  const char* reason = nullptr;
  if (!AttErrorFolded(att_error, &reason)) return 0;
  if (why != nullptr && size > 0) {
    const size_t n = strlen(reason) < size - 1 ? strlen(reason) : size - 1;
    memcpy(why, reason, n);
    why[n] = '\0';
  }
  return 1;
}

}  // namespace
}  // namespace bt_bluez

// Positional: the order is that of bt_hal_peer_control_t, not of the definitions above.
// ChangeDatabase, DropLink, Confirmations and ServerMtu share one signature, so the compiler would
// accept them swapped.
extern "C" BT_HAL_EXPORT const bt_hal_peer_control_t
    BT_HAL_PEER_CONTROL_SYMBOL = {
        sizeof(bt_hal_peer_control_t), bt_bluez::ServerAddress,
        bt_bluez::ServerDatabase, bt_bluez::Notify, bt_bluez::ChangeDatabase,
        bt_bluez::DropLink, bt_bluez::FailNextRequest, bt_bluez::HoldAnswers,
        bt_bluez::CccdValue, bt_bluez::Received, bt_bluez::Confirmations,
        bt_bluez::AttributeValue, bt_bluez::FindAttribute, bt_bluez::ServerMtu,
        bt_bluez::AttErrorFoldedEntry,
        // The mock cannot fail a later request or leave one unanswered, and
        // the stack keeps the ATT timeout of the contract.
        nullptr,  // fail_later_request
        nullptr,  // ignore_next_request
        nullptr,  // att_timeout_ms
        // It promises neither a device in range nor an address nobody
        // answers: the checks that need one are skipped.
        nullptr,  // discoverable_device
        nullptr,  // absent_device
};
