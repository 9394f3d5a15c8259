// The remote device control table: which simulated device pairs in which
// way, and pairing started by the remote. Each entry takes the stack's mutex
// like an operation does.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "bthal/remote_control.h"
#include "devices.h"
#include "pairing.h"
#include "stack.h"
#include "trace.h"

namespace bt_sim {
namespace {

// Maps the requested kind to a Pairing value and returns the first device in PairingDevices that
// uses it, with the key for that kind. Both outputs are written only on success. It neither locks
// the stack nor asks whether it is initialized.
int PairingDeviceFor(bt_remote_pairing_t kind, bt_bdaddr_t* address,
                     uint32_t* key) {
  if (address == nullptr || key == nullptr) return -EINVAL;
  // Just works has no row in the table below: it is served by the first classic device and has no
  // key, so the key is set to 0.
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
  // Built once, on the first call. The PIN is kept as text while the key is a number, so atoi
  // converts it: a text of "1234" would give 1234. Kinds that involve no number carry 0.
  static const Entry kEntries[] = {
      {BT_REMOTE_PAIRING_PIN, Pairing::kPin,
       static_cast<uint32_t>(atoi(kDevicePin))},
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
  // Reached both when the kind has no row and when no device uses the matching pairing.
  return -ENOENT;
}

// Does its own locking and checks instead of using WithRunningGatt, because pairing needs a
// powered adapter but not the GATT profile. An uninitialized stack gives -ENODEV, and one that is
// initialized but off gives -ENETDOWN.
int StartPairing(const bt_bdaddr_t* address) {
  if (address == nullptr) return -EINVAL;
  TraceCall("remote_start_pairing", Arg("addr", AddressText(*address)));
  StackState& s = State();
  platform::MutexLock lock(s.mutex);
  if (!s.initialized) return -ENODEV;
  if (!s.powered) return -ENETDOWN;
  const Outcome outcome = RemoteStartsPairing(s, *address);
  // Called whatever the outcome and while the mutex is still held, so reports queued by the
  // attempt are not left waiting for a later operation.
  FlushReports(s);
  return outcome.error;
}

int CentralAddressOf(bt_bdaddr_t* address) {
  if (address == nullptr) return -EINVAL;
  *address = CentralAddress();
  return 0;
}

int RemoteConnect() {
  TraceCall("central_connect", "");
  return WithRunningGatt([](StackState& s)
                             REQUIRES(s.mutex) { return CentralConnect(s); });
}

int RemoteDisconnect() {
  TraceCall("central_disconnect", "");
  return WithRunningGatt(
      [](StackState& s) REQUIRES(s.mutex) { return CentralDisconnect(s); });
}

// The MTU is passed on without a range check here; the result comes from CentralExchangeMtu.
int RemoteExchangeMtu(uint16_t mtu) {
  TraceCall("central_exchange_mtu", Arg("mtu", mtu));
  return WithRunningGatt([mtu](StackState& s) REQUIRES(s.mutex) {
    return CentralExchangeMtu(s, mtu);
  });
}

int RemoteDiscover() {
  TraceCall("central_discover", "");
  return WithRunningGatt([](StackState& s)
                             REQUIRES(s.mutex) { return CentralDiscover(s); });
}

int RemoteRead(uint16_t handle, uint16_t offset) {
  TraceCall("central_read",
            Args({Arg("handle", handle), Arg("offset", offset)}));
  return WithRunningGatt([=](StackState& s) REQUIRES(s.mutex) {
    return CentralRead(s, handle, offset);
  });
}

// Any nonzero command selects a write command instead of a write request. The value is checked and
// copied before the mutex is taken, and a null pointer is accepted only with length 0.
int RemoteWrite(uint16_t handle, const uint8_t* value, size_t len,
                int command) {
  if (len > BTGATT_MAX_ATTR_LEN || (len > 0 && value == nullptr))
    return -EINVAL;
  TraceCall("central_write", Args({Arg("handle", handle),
                                   Arg("len", static_cast<long long>(len)),
                                   Arg("command", command)}));
  const std::vector<uint8_t> bytes(value, value + len);
  return WithRunningGatt([&](StackState& s) REQUIRES(s.mutex) {
    return CentralWrite(s, handle, bytes, command != 0);
  });
}

// Only the length of this one part is checked here. The offset goes on unchanged, even when offset
// plus length passes the attribute limit, so a test can send such a part on purpose.
int RemotePrepare(uint16_t handle, uint16_t offset, const uint8_t* value,
                  size_t len) {
  if (len > BTGATT_MAX_ATTR_LEN || (len > 0 && value == nullptr))
    return -EINVAL;
  TraceCall("central_prepare",
            Args({Arg("handle", handle), Arg("offset", offset),
                  Arg("len", static_cast<long long>(len))}));
  const std::vector<uint8_t> bytes(value, value + len);
  return WithRunningGatt([&](StackState& s) REQUIRES(s.mutex) {
    return CentralPrepare(s, handle, offset, bytes);
  });
}

// Zero asks for the prepared parts to be cancelled, and any other value for them to be written.
int RemoteExecute(int commit) {
  TraceCall("central_execute", Arg("commit", commit));
  return WithRunningGatt([commit](StackState& s) REQUIRES(s.mutex) {
    return CentralExecute(s, commit != 0);
  });
}

// Returns the length of the whole log, not of the copy, so a caller can ask with a null buffer,
// allocate that length plus one for the terminator and call again. The log may have grown between
// the two calls.
size_t CentralLog(char* buffer, size_t size) {
  std::string text;
  WithRunningGatt([&](StackState& s) REQUIRES(s.mutex) {
    for (const std::string& line : s.central.log) text += line + "\n";
    return 0;
  });
  if (buffer != nullptr && size > 0) {
    // One byte is kept for the terminator: with size 1 nothing is copied and the buffer holds an
    // empty string.
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return text.size();
}

// Any nonzero argument asks for an authenticated link; zero asks for encryption alone.
int RemoteEncrypt(int authenticated) {
  TraceCall("central_encrypt", Arg("authenticated", authenticated));
  return WithRunningGatt([authenticated](StackState& s) REQUIRES(s.mutex) {
    return CentralEncrypt(s, authenticated != 0);
  });
}

// Sends a raw PDU, so a test can use requests that the other entries cannot form. Returns the full
// length of the answer, 0 when it is empty, or a negative error. The response buffer may be null,
// and an answer longer than size is cut to fit.
int RemoteRequest(const uint8_t* pdu, size_t len, uint8_t* response,
                  size_t size) {
  // The limit is the largest MTU and not the largest attribute length, because the bytes are a
  // whole PDU with its opcode. An empty PDU has no opcode and is refused.
  if (pdu == nullptr || len == 0 || len > BTGATT_MAX_MTU) return -EINVAL;
  TraceCall("central_request", Arg("len", static_cast<long long>(len)));
  const std::vector<uint8_t> bytes(pdu, pdu + len);
  std::vector<uint8_t> answer;
  const int result = WithRunningGatt([&](StackState& s) REQUIRES(s.mutex) {
    return CentralRequest(s, bytes, &answer);
  });
  // Errors return before the response buffer is touched. The answer is a local vector, so it can
  // be copied after the mutex is released.
  if (result < 0) return result;
  if (response != nullptr)
    memcpy(response, answer.data(), std::min(size, answer.size()));
  return static_cast<int>(answer.size());
}

}  // namespace
}  // namespace bt_sim

// Filled by position: each function must stand where the struct declares its entry, after the
// leading size.
extern "C" BT_HAL_EXPORT const bt_hal_remote_control_t
    BT_HAL_REMOTE_CONTROL_SYMBOL = {
        sizeof(bt_hal_remote_control_t),
        bt_sim::PairingDeviceFor,
        bt_sim::StartPairing,
        bt_sim::CentralAddressOf,
        bt_sim::RemoteConnect,
        bt_sim::RemoteDisconnect,
        bt_sim::RemoteExchangeMtu,
        bt_sim::RemoteDiscover,
        bt_sim::RemoteRead,
        bt_sim::RemoteWrite,
        bt_sim::RemotePrepare,
        bt_sim::RemoteExecute,
        bt_sim::CentralLog,
        bt_sim::RemoteEncrypt,
        bt_sim::RemoteRequest,
};
