// The peer control table: the one other exported symbol of the module. Each
// entry takes the stack's mutex, changes the simulated peer and queues the
// reports that follow, like an operation does.
#include <errno.h>
#include <string.h>

#include "adapter.h"
#include "bthal/peer_control.h"
#include "devices.h"
#include "gatt.h"
#include "platform/mutex.h"
#include "stack.h"
#include "trace.h"

namespace bt_sim {
namespace {

// Reads no stack state, so it takes no lock and works before the stack is initialized.
int ServerAddress(bt_bdaddr_t* address) {
  if (address == nullptr) return -EINVAL;
  *address = PeerAddress();
  return 0;
}

// Returns the full element count even when max is smaller, so a caller can pass a null pointer
// first to learn the size. With 20 elements and max 8, eight are copied and 20 is returned.
int ServerDatabase(btgatt_db_element_t* elements, int max) {
  return WithRunningGatt([&](StackState& s) REQUIRES(s.mutex) {
    const auto& db = s.peer.database();
    const int n = static_cast<int>(db.size());
    if (elements != nullptr) {
      for (int i = 0; i < n && i < max; ++i)
        elements[i] = db[static_cast<size_t>(i)];
    }
    return n;
  });
}

// Returns -ENOTCONN when there is no link to the peer; otherwise the result is whatever PeerNotify
// gives. A null value is accepted only together with length 0, which makes an empty notification.
int Notify(uint16_t handle, const uint8_t* value, size_t len, int indicate) {
  if (len > BTGATT_MAX_ATTR_LEN || (len > 0 && value == nullptr))
    return -EINVAL;
  // The arguments of TraceCall are built before the call is made, so this check saves that work
  // when tracing is off.
  if (TraceEnabled()) {
    TraceCall("peer_notify", Args({Arg("handle", handle),
                                   Arg("len", static_cast<long long>(len)),
                                   Arg("indicate", indicate)}));
  }
  // The caller's bytes are copied only after the checks above, because the range value to value +
  // len must be readable. The copy is made before the mutex is taken.
  std::vector<uint8_t> bytes(value, value + len);
  return WithRunningGatt([&](StackState& s) REQUIRES(s.mutex) {
    if (PeerLink(s) == 0) return -ENOTCONN;
    return PeerNotify(s, handle, bytes, indicate != 0);
  });
}

int ChangeDatabase() {
  TraceCall("peer_change_database", "");
  return WithRunningGatt([](StackState& s) REQUIRES(s.mutex) {
    PeerChangeDatabase(s);
    return 0;
  });
}

int DropLink() {
  TraceCall("peer_drop_link", "");
  return WithRunningGatt([](StackState& s) REQUIRES(s.mutex) {
    if (PeerLink(s) == 0) return -ENOTCONN;
    return DropPeerLink(s);
  });
}

// Same knob as FailLaterRequest with a skip of 0, so either call replaces an error that the other
// armed and that has not been used yet.
int FailNextRequest(uint8_t error) {
  TraceCall("peer_fail_next_request", Arg("att_error", error));
  return WithRunningGatt([error](StackState& s) REQUIRES(s.mutex) {
    s.peer.FailNextRequest(error);
    return 0;
  });
}

int HoldAnswers(int hold) {
  TraceCall("peer_hold_answers", Arg("hold", hold));
  return WithRunningGatt([hold](StackState& s) REQUIRES(s.mutex) {
    HoldPeerAnswers(s, hold != 0);
    return 0;
  });
}

// The value belongs to the current link, not to the characteristic as such, so without a link
// there is nothing to read. An int holds the whole 16-bit range and still leaves negative numbers
// free for errors.
int CccdValue(uint16_t handle) {
  return WithRunningGatt([handle](StackState& s) REQUIRES(s.mutex) {
    const int link = PeerLink(s);
    if (link == 0) return -ENOTCONN;
    return static_cast<int>(s.peer.Cccd(link, handle));
  });
}

// Copies the peer's log as text, one line per event, and returns its full length without the
// terminator. A result equal to or above size means the copy was cut: for an 8 character log and
// size 8, seven characters and the terminator are stored and 8 is returned.
size_t Received(char* buffer, size_t size) {
  std::string text;
  // The status is dropped because the return type has no room for a negative error. When the
  // lambda does not run, the text stays empty and the length is 0.
  WithRunningGatt([&](StackState& s) REQUIRES(s.mutex) {
    for (const PeerEvent& e : s.peer.log()) text += e.text + "\n";
    return 0;
  });
  if (buffer != nullptr && size > 0) {
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return text.size();
}

int Confirmations() {
  return WithRunningGatt(
      [](StackState& s) REQUIRES(s.mutex) { return s.peer.confirmations(); });
}

// Returns the full length of the stored value, which can exceed what was copied into the buffer. A
// null buffer asks for the length alone.
int AttributeValue(uint16_t handle, uint8_t* buffer, size_t size) {
  return WithRunningGatt([&](StackState& s) REQUIRES(s.mutex) {
    // Peer::Value gives an empty vector for an attribute without a value, so the handle is looked
    // up in the database first. That keeps an unknown handle (-EINVAL) apart from an empty value
    // (0).
    bool known = false;
    for (const auto& e : s.peer.database())
      known |= e.attribute_handle == handle;
    if (!known) return -EINVAL;
    const std::vector<uint8_t> value = s.peer.Value(handle);
    if (buffer != nullptr)
      memcpy(buffer, value.data(), std::min(size, value.size()));
    return static_cast<int>(value.size());
  });
}

// Goes from the role to a test part, from the part to its UUID, and from there to the first
// database element with that UUID. The result is 0 when the role is not in the table or the
// database has no such element; 0 is never a valid attribute handle. The search uses the database
// as it is now, so look handles up again after ChangeDatabase.
int FindAttribute(bt_peer_role_t role) {
  struct Entry {
    bt_peer_role_t role;
    uint8_t part;
  };
  // Static, so the lambda below can use the table without capturing it. A new role needs a row
  // here, or the lookup returns 0 for it.
  static const Entry kRoles[] = {
      {BT_PEER_ROLE_SHORT_VALUE, kShortChar},
      {BT_PEER_ROLE_LONG_VALUE, kLongChar},
      {BT_PEER_ROLE_READ_ONLY, kReadOnlyChar},
      {BT_PEER_ROLE_WRITE_ONLY, kWriteOnlyChar},
      {BT_PEER_ROLE_AUTHENTICATION, kAuthChar},
      {BT_PEER_ROLE_NOTIFY, kNotifyChar},
      {BT_PEER_ROLE_INDICATE, kIndicateChar},
      {BT_PEER_ROLE_AUTHORIZATION, kAuthorizationChar},
      {BT_PEER_ROLE_KEY_SIZE, kKeySizeChar},
      {BT_PEER_ROLE_EDGE_VALUE, kEdgeChar},
      {BT_PEER_ROLE_READ_ONLY_DESCRIPTOR, kReadOnlyDescriptor},
      {BT_PEER_ROLE_WRITE_ONLY_DESCRIPTOR, kWriteOnlyDescriptor},
      {BT_PEER_ROLE_AUTHENTICATION_DESCRIPTOR, kAuthDescriptor},
      {BT_PEER_ROLE_CHANGING_SERVICE, kExtraService},
      {BT_PEER_ROLE_CHANGING_VALUE, kExtraChar},
      {BT_PEER_ROLE_ENCRYPTION, kEncryptionChar},
  };
  return WithRunningGatt([role](StackState& s) REQUIRES(s.mutex) {
    for (const Entry& entry : kRoles) {
      if (entry.role != role) continue;
      const bt_uuid_t uuid = TestUuid(entry.part);
      for (const auto& e : s.peer.database()) {
        if (memcmp(e.uuid.uu, uuid.uu, 16) == 0)
          return static_cast<int>(e.attribute_handle);
      }
    }
    return 0;
  });
}

// With skip 2, two value requests are served normally and the third is answered with the error.
// Peer keeps one error and one skip count, so a second call replaces the first instead of queuing
// behind it.
int FailLaterRequest(int skip, uint8_t error) {
  TraceCall("peer_fail_later_request",
            Args({Arg("skip", skip), Arg("att_error", error)}));
  if (skip < 0) return -EINVAL;
  return WithRunningGatt([skip, error](StackState& s) REQUIRES(s.mutex) {
    s.peer.FailRequest(skip, error);
    return 0;
  });
}

// Arms a flag, not a counter: two calls before the next value request still ask for a single
// unanswered request.
int IgnoreNextRequest() {
  TraceCall("peer_ignore_next_request", "");
  return WithRunningGatt([](StackState& s) REQUIRES(s.mutex) {
    s.peer.IgnoreNextRequest();
    return 0;
  });
}

int AttTimeoutMs() {
  return WithRunningGatt([](StackState& s) REQUIRES(s.mutex) {
    return static_cast<int>(s.settings.att_timeout_ms);
  });
}

int ServerMtu() {
  return WithRunningGatt([](StackState& s) REQUIRES(s.mutex) {
    return static_cast<int>(s.peer.mtu());
  });
}

// Writes the address only on success. The inquiry length is in milliseconds and is multiplied by
// 1000 to compare it with the spacing in microseconds; a length equal to the spacing still counts
// as too short.
int DiscoverableDevice(bt_bdaddr_t* address) {
  if (address == nullptr) return -EINVAL;
  // Discovery is the adapter's: the GATT profile need not be up.
  StackState& s = State();
  platform::MutexLock lock(s.mutex);
  if (!s.initialized) return -ENODEV;
  // The first classic device answers every inquiry long enough for one
  // result (adapter.h).
  if (s.settings.inquiry_ms * 1000 <= kInquiryResultSpacingUs ||
      ClassicDevices().empty())
    return -ENOENT;
  *address = ClassicDevices().front().address;
  return 0;
}

int AbsentDevice(bt_bdaddr_t* address) {
  if (address == nullptr) return -EINVAL;
  // Only the peer answers a connection attempt (connection.cc).
  *address = bt_bdaddr_t{{0xC0, 0xFF, 0xEE, 0x00, 0x00, 0x01}};
  return 0;
}

}  // namespace
}  // namespace bt_sim

// The entries are matched to the struct's fields by position, so their order must follow the
// declaration, and an entry that is not offered needs an explicit null to keep the later ones in
// place. A const object has internal linkage in C++ by default; extern "C" makes this one visible
// under its plain name. The functions themselves are reachable only through these pointers.
extern "C" BT_HAL_EXPORT const bt_hal_peer_control_t
    BT_HAL_PEER_CONTROL_SYMBOL = {
        sizeof(bt_hal_peer_control_t),
        bt_sim::ServerAddress,
        bt_sim::ServerDatabase,
        bt_sim::Notify,
        bt_sim::ChangeDatabase,
        bt_sim::DropLink,
        bt_sim::FailNextRequest,
        bt_sim::HoldAnswers,
        bt_sim::CccdValue,
        bt_sim::Received,
        bt_sim::Confirmations,
        bt_sim::AttributeValue,
        bt_sim::FindAttribute,
        bt_sim::ServerMtu,
        nullptr,  // every ATT error reaches the callbacks as the peer answered
                  // it
        bt_sim::FailLaterRequest,
        bt_sim::IgnoreNextRequest,
        bt_sim::AttTimeoutMs,
        bt_sim::DiscoverableDevice,
        bt_sim::AbsentDevice,
};
