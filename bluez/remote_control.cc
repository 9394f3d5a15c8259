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
// by a remote device over the air, and this bench drives none (the mock's
// Central* methods serve bluez_bridge_test, not this table), so there is no
// remote central on this bench: every central entry returns -ENODEV and
// central_log says why, and the server checks skip with that reason.
#include <errno.h>
#include <string.h>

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

int CentralAddress(bt_bdaddr_t* address) {
  return address == nullptr ? -EINVAL : -ENODEV;
}
int NoCentral() { return -ENODEV; }
int NoCentralMtu(uint16_t) { return -ENODEV; }
int NoCentralRead(uint16_t, uint16_t) { return -ENODEV; }
int NoCentralWrite(uint16_t, const uint8_t*, size_t, int) { return -ENODEV; }
int NoCentralPrepare(uint16_t, uint16_t, const uint8_t*, size_t) {
  return -ENODEV;
}
int NoCentralExecute(int) { return -ENODEV; }

size_t CentralLog(char* buffer, size_t size) {
  const size_t n = sizeof(kNoCentral) - 1;
  if (buffer != nullptr && size > 0) {
    const size_t kept = n < size - 1 ? n : size - 1;
    memcpy(buffer, kNoCentral, kept);
    buffer[kept] = '\0';
  }
  return n;
}

}  // namespace
}  // namespace bt_bluez

extern "C" BT_HAL_EXPORT const bt_hal_remote_control_t
    BT_HAL_REMOTE_CONTROL_SYMBOL = {
        sizeof(bt_hal_remote_control_t),
        bt_bluez::PairingDevice,
        bt_bluez::StartPairing,
        bt_bluez::CentralAddress,
        bt_bluez::NoCentral,  // central_connect
        bt_bluez::NoCentral,  // central_disconnect
        bt_bluez::NoCentralMtu,
        bt_bluez::NoCentral,  // central_discover
        bt_bluez::NoCentralRead,
        bt_bluez::NoCentralWrite,
        bt_bluez::NoCentralPrepare,
        bt_bluez::NoCentralExecute,
        bt_bluez::CentralLog,
        nullptr,  // central_encrypt: no remote central
        nullptr,  // central_request: no remote central
};
