// The remote device control table: which simulated device pairs in which
// way, and pairing started by the remote. Each entry takes the stack's mutex
// like an operation does.
#include <errno.h>
#include <stdlib.h>

#include "bthal/remote_control.h"
#include "devices.h"
#include "pairing.h"
#include "stack.h"
#include "trace.h"

namespace bt_sim {
namespace {

int PairingDeviceFor(bt_remote_pairing_t kind, bt_bdaddr_t* address, uint32_t* key) {
  if (address == nullptr || key == nullptr) return -EINVAL;
  if (kind == BT_REMOTE_PAIRING_JUST_WORKS) {
    *address = ClassicDevices().front().address;
    *key = 0;
    return 0;
  }
  struct Entry {
    bt_remote_pairing_t kind;
    Pairing pairing;
    uint32_t key;
  };
  static const Entry kEntries[] = {
      {BT_REMOTE_PAIRING_PIN, Pairing::kPin, static_cast<uint32_t>(atoi(kDevicePin))},
      {BT_REMOTE_PAIRING_CONFIRMATION, Pairing::kConfirm, kConfirmPasskey},
      {BT_REMOTE_PAIRING_ENTRY, Pairing::kEntry, kEntryPasskey},
      {BT_REMOTE_PAIRING_CONSENT, Pairing::kConsent, 0},
      {BT_REMOTE_PAIRING_NOTIFICATION, Pairing::kNotification, kNotifyPasskey},
      {BT_REMOTE_PAIRING_REJECT, Pairing::kReject, 0},
  };
  for (const Entry& e : kEntries) {
    if (e.kind != kind) continue;
    for (const auto& device : PairingDevices()) {
      if (device.pairing != e.pairing) continue;
      *address = device.address;
      *key = e.key;
      return 0;
    }
  }
  return -ENOENT;
}

int StartPairing(const bt_bdaddr_t* address) {
  if (address == nullptr) return -EINVAL;
  TraceCall("remote_start_pairing", Arg("addr", AddressText(*address)));
  StackState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.initialized) return -ENODEV;
  if (!s.powered) return -ENETDOWN;
  const Outcome outcome = RemoteStartsPairing(s, *address);
  FlushReports(s);
  return outcome.error;
}

}  // namespace
}  // namespace bt_sim

extern "C" BT_HAL_EXPORT const bt_hal_remote_control_t BT_HAL_REMOTE_CONTROL_SYMBOL = {
    sizeof(bt_hal_remote_control_t),
    bt_sim::PairingDeviceFor,
    bt_sim::StartPairing,
};
