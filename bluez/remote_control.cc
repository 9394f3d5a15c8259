// The remote device control table of the bridge: the devices that pair in
// each way are the mocked stack's (bluez/testing/bluez_mock.py
// PairingDevice, StartPairing), each entry one call on a private bus
// connection (mock_call.h). Against a real stack those methods do not
// exist and every entry returns -ENODEV: the surface checks that need a
// remote device are then skipped.
//
// No device pairs with consent for create_bond: the stack accepts a just
// works pairing its client started without asking (src/device.c
// device_confirm_passkey: with a bonding request it confirms itself) and
// asks RequestAuthorization only when the remote starts. pairing_device of
// BT_REMOTE_PAIRING_CONSENT is therefore -ENOENT, and the consent checks of
// create_bond are skipped; the mock's consent device (StartPairing) is
// exercised by bluez_bridge_test.
//
// The remote central entries: the Linux stack's GATT server is reached only
// by a remote device over the air. Against the mocked stack the central is
// the mock's (bluez/testing/bluez_mock.py CentralConnect, CentralRequest,
// CentralLog), which calls the application's ReadValue, WriteValue,
// StartNotify and StopNotify with the stack's options as
// src/gatt-database.c does and logs the answers; the central's requests
// are answered into that log, so no entry waits for the application.
// Against a real stack those methods do not exist: there is no remote
// central on this bench, every central entry returns -ENODEV, central_log
// says why, and the server checks skip with that reason.
#include <errno.h>
#include <string.h>

#include <functional>
#include <string>

#include "bthal/remote_control.h"
#include "mock_call.h"
#include "stack_api.h"

namespace bt_bluez {
namespace {

int PairingDevice(bt_remote_pairing_t kind, bt_bdaddr_t* address,
                  uint32_t* key) {
  if (address == nullptr || key == nullptr) return -EINVAL;
  if (kind == BT_REMOTE_PAIRING_CONSENT) return -ENOENT;
  std::string text;
  uint32_t value = 0;
  const int r = CallMock(
      "PairingDevice",
      [kind](sd_bus_message* m) {
        return sd_bus_message_append(m, "u", static_cast<uint32_t>(kind));
      },
      [&](sd_bus_message* m) {
        const char* s = nullptr;
        const int got = sd_bus_message_read(m, "su", &s, &value);
        if (got >= 0 && s != nullptr) text = s;
        return got;
      });
  if (r == -EINVAL) return -ENOENT;  // no device pairs that way
  if (r < 0) return r;
  if (!ParseAddress(text, address)) return -ENODEV;
  *key = value;
  // The device may be new to the stack: create_bond may follow at once.
  return AwaitDeviceListed(*address) ? 0 : -ENODEV;
}

int StartPairing(const bt_bdaddr_t* address) {
  if (address == nullptr) return -EINVAL;
  const std::string text = AddressText(*address);
  const int r = CallMock(
      "StartPairing",
      [&text](sd_bus_message* m) {
        return sd_bus_message_append(m, "s", text.c_str());
      },
      nullptr);
  return r == -EINVAL ? -ENOENT : r;
}

constexpr char kNoCentral[] =
    "no remote central on this bench (the Linux stack's GATT server is "
    "reached only by a remote device over the air; the bridge drives none)";

// A mock method that answers with an errno-style int.
int CallCentral(const char* member,
                const std::function<int(sd_bus_message*)>& append) {
  int32_t result = 0;
  const int r = CallMock(member, append, [&result](sd_bus_message* m) {
    return sd_bus_message_read(m, "i", &result);
  });
  if (r < 0) return r;  // -ENODEV on a real stack
  return result;
}

int Request(const char* op, uint16_t handle, uint16_t offset,
            const uint8_t* value, size_t len) {
  if (value == nullptr && len > 0) return -EINVAL;
  return CallCentral("CentralRequest", [=](sd_bus_message* m) {
    int r = sd_bus_message_append(m, "sqq", op, handle, offset);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', value, len);
    return r;
  });
}

// A mock method that answers with a string.
int MockText(const char* member, std::string* text) {
  return CallMock(member, nullptr, [text](sd_bus_message* m) {
    const char* s = nullptr;
    const int got = sd_bus_message_read(m, "s", &s);
    if (got >= 0 && s != nullptr) *text = s;
    return got;
  });
}

// The central is the mock's peer device, in its central role.
int CentralAddress(bt_bdaddr_t* address) {
  if (address == nullptr) return -EINVAL;
  std::string text;
  const int r = MockText("PeerAddress", &text);
  if (r < 0) return r;
  if (!ParseAddress(text, address)) return -ENODEV;
  // The bridge reports the central's connection with the device's address:
  // the stack must list it first.
  return AwaitDeviceListed(*address) ? 0 : -ENODEV;
}
int CentralConnect() { return CallCentral("CentralConnect", nullptr); }
int CentralDisconnect() { return CallCentral("CentralDisconnect", nullptr); }
int CentralMtu(uint16_t mtu) { return Request("mtu", 0, mtu, nullptr, 0); }
int CentralDiscover() { return Request("discover", 0, 0, nullptr, 0); }
int CentralRead(uint16_t handle, uint16_t offset) {
  return Request("read", handle, offset, nullptr, 0);
}
int CentralWrite(uint16_t handle, const uint8_t* value, size_t len,
                 int command) {
  return Request(command != 0 ? "command" : "write", handle, 0, value, len);
}
int CentralPrepare(uint16_t handle, uint16_t offset, const uint8_t* value,
                   size_t len) {
  return Request("prepare", handle, offset, value, len);
}
int CentralExecute(int commit) {
  return Request("execute", 0, commit != 0 ? 1 : 0, nullptr, 0);
}

size_t CentralLog(char* buffer, size_t size) {
  std::string text;
  if (MockText("CentralLog", &text) < 0) text = kNoCentral;
  if (buffer != nullptr && size > 0) {
    const size_t kept = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(buffer, text.data(), kept);
    buffer[kept] = '\0';
  }
  return text.size();
}

// What the Linux stack answers on its own (src/gatt-database.c):
// chrc_write_cb sends a write of a characteristic with
// write-without-response with no reply handler and answers the remote at
// once; prepared writes of a characteristic without "authorize" are
// accepted by gatt_db_attribute_write_result and reach the application only
// when executed (src/shared/gatt-server.c prep_write_cb, exec_write_cb);
// send_notification_to_devices picks notification or indication from the
// remote's configuration value.
uint32_t CentralCaveats() {
  return BT_CENTRAL_STACK_ANSWERS_UNACKED_WRITES |
         BT_CENTRAL_STACK_QUEUES_PREPARED_WRITES |
         BT_CENTRAL_REMOTE_CHOOSES_INDICATION;
}

}  // namespace
}  // namespace bt_bluez

extern "C" BT_HAL_EXPORT const bt_hal_remote_control_t
    BT_HAL_REMOTE_CONTROL_SYMBOL = {
        sizeof(bt_hal_remote_control_t),
        bt_bluez::PairingDevice,
        bt_bluez::StartPairing,
        bt_bluez::CentralAddress,
        bt_bluez::CentralConnect,
        bt_bluez::CentralDisconnect,
        bt_bluez::CentralMtu,
        bt_bluez::CentralDiscover,
        bt_bluez::CentralRead,
        bt_bluez::CentralWrite,
        bt_bluez::CentralPrepare,
        bt_bluez::CentralExecute,
        bt_bluez::CentralLog,
        nullptr,  // central_encrypt: the mock's central has no keys
        nullptr,  // central_request: no raw ATT PDUs over D-Bus
        bt_bluez::CentralCaveats,
};
