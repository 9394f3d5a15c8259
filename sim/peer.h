/*
 * The simulated remote device that acts as a GATT server: its attribute
 * database (one of a few built in), what each link to it has configured
 * (Client Characteristic Configuration values, the prepare queue, whether
 * the link is authenticated), and a log of every request it received.
 *
 * It answers ATT requests through the attribute model (att.h). Knobs set by
 * the peer control table let a check fail its next request with an ATT error,
 * hold its answers back, or change its database.
 *
 * Thread model: a Peer is a plain value inside the stack's state, guarded by
 * the stack's mutex; nothing here takes a lock or starts a thread.
 */
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "att.h"
#include "bthal/gatt.h"
#include "settings.h"

namespace bt_sim {

// Which database the peer serves (BT_SIM_PEER_DB).
using PeerDatabase = PeerDb;

// UUIDs of the peer's database. 16-bit ones are carried on the Bluetooth
// base UUID.
bt_uuid_t Uuid16(uint16_t short_uuid);
// The test service and its parts: 128-bit UUIDs that differ in their last
// byte (kTestServiceUuid, then a per-part value).
bt_uuid_t TestUuid(uint8_t part);

constexpr uint16_t kUuidGap = 0x1800;
constexpr uint16_t kUuidGatt = 0x1801;
constexpr uint16_t kUuidDeviceName = 0x2A00;
constexpr uint16_t kUuidAppearance = 0x2A01;
constexpr uint16_t kUuidServiceChanged = 0x2A05;
constexpr uint16_t kUuidCccd = 0x2902;
constexpr uint16_t kUuidUserDescription = 0x2901;

// Parts of the test database, by the last byte of their UUID.
enum TestPart : uint8_t {
  kTestService = 0x00,
  kSecondaryService = 0x01,
  kShortChar = 0x10,      // read, write, write command; 4 bytes
  kLongChar = 0x11,       // read, write; 512 bytes
  kReadOnlyChar = 0x12,   // read
  kWriteOnlyChar = 0x13,  // write
  kAuthChar = 0x14,       // read, write on an authenticated link
  kNotifyChar = 0x15,     // read, notify
  kIndicateChar = 0x16,   // read, indicate
  kAuthorizationChar = 0x17,
  kKeySizeChar = 0x18,
  kEdgeChar = 0x19,        // read; exactly 22 bytes (MTU 23 less one)
  kSecondaryChar = 0x1A,   // read, in the secondary service
  kEncryptionChar = 0x1B,  // read, write on an encrypted link
  kReadOnlyDescriptor = 0x20,
  kWriteOnlyDescriptor = 0x21,
  kAuthDescriptor = 0x22,
  kExtraService = 0x30,  // the service that a database change replaces
  kExtraChar = 0x31,
  kReplacementService = 0x32,
  kReplacementChar = 0x33,
};

// One PDU the peer received, in the order received.
struct PeerEvent {
  int link;  // the link it came on
  std::string text;
};

class Peer {
 public:
  // Builds the database `kind` with a prepare queue limit, an MTU and the
  // way its writes store a value (att::StoreAt).
  void Reset(PeerDatabase kind, size_t prepare_limit, uint16_t mtu,
             att::WriteMode writes = att::WriteMode::kReplace);

  const std::vector<btgatt_db_element_t>& database() const { return database_; }
  uint16_t mtu() const { return mtu_; }

  // A link came up or went down: its configuration starts afresh and its
  // prepare queue is dropped.
  void LinkUp(int link);
  void LinkDown(int link);

  // One ATT PDU received on `link`: logged, then answered by the attribute
  // protocol (att::Serve) over the database, or by a knob: an injected error
  // (FailRequest) answers a value request without reaching the database;
  // an ignored one (IgnoreNextRequest) gets no answer at all, and
  // unanswered() says so until the next PDU. Returns the response PDU
  // (empty for a command or when none came).
  std::vector<uint8_t> Exchange(int link, const std::vector<uint8_t>& pdu);
  bool unanswered() const { return unanswered_; }

  // Requests built as PDUs through Exchange, their answers decoded. With no
  // answer, the error is BTGATT_ERROR_UNLIKELY and unanswered() is true.
  att::Answer Read(int link, uint16_t handle, uint16_t offset, uint16_t mtu);
  uint8_t Write(int link, uint16_t handle, const std::vector<uint8_t>& value);
  void WriteCommand(int link, uint16_t handle,
                    const std::vector<uint8_t>& value);
  // *echoed: the response repeated handle, offset and part exactly.
  uint8_t Prepare(int link, uint16_t handle, uint16_t offset,
                  const std::vector<uint8_t>& bytes, bool* echoed = nullptr);
  uint8_t Execute(int link, bool commit);
  // The MTU the link uses after the exchange: the smaller of the two, and
  // never below 23.
  uint16_t ExchangeMtu(int link, uint16_t client_mtu);
  void Confirm(int link, uint16_t handle);
  // Pairing on request of the client: the link is encrypted and
  // authenticated afterwards.
  void Pair(int link);
  // The client stack's own configuration write (Service Changed): logged,
  // never answered by an injected error.
  void Subscribe(int link, uint16_t cccd_handle, uint16_t value);
  // Notes an event on `link` (0: the peer itself) in the log.
  void Log(int link, std::string text);

  // The CCCD value of the characteristic with value handle `handle` on
  // `link` (0 when none was written), and the CCCD handle of that
  // characteristic (0 when it has none).
  uint16_t Cccd(int link, uint16_t handle) const;
  uint16_t CccdHandleOf(uint16_t value_handle) const;
  // Properties of the characteristic whose value handle is `handle` (0 when
  // it is not one).
  uint8_t PropertiesOf(uint16_t value_handle) const;
  // The Service Changed characteristic's value handle.
  uint16_t service_changed_handle() const { return service_changed_handle_; }

  // Knobs.
  // The value request after `skip` more (read, blob read, write request,
  // prepare, execute with commit) is answered with `error`.
  void FailRequest(int skip, uint8_t error) {
    injected_error_ = error;
    injected_skip_ = skip;
  }
  void FailNextRequest(uint8_t error) { FailRequest(0, error); }
  // The next value request is never answered.
  void IgnoreNextRequest() { ignore_next_ = true; }
  // Swaps the extra service for its replacement, or back. Returns the
  // affected handle range for the Service Changed indication.
  std::pair<uint16_t, uint16_t> ChangeDatabase();

  const std::vector<PeerEvent>& log() const { return log_; }
  int confirmations() const { return confirmations_; }
  // The stored value of an attribute (empty when none).
  std::vector<uint8_t> Value(uint16_t handle) const;

 private:
  using Link = att::ServerLink;
  void Build();
  // Whether the knobs act on `pdu`: value requests, not discovery.
  bool Knobbed(const std::vector<uint8_t>& pdu) const;
  Link& LinkFor(int link);

  PeerDatabase kind_ = PeerDatabase::kTest;
  bool changed_ = false;
  size_t prepare_limit_ = 64;
  uint16_t mtu_ = 247;
  att::WriteMode writes_ = att::WriteMode::kReplace;
  uint16_t service_changed_handle_ = 0;
  std::vector<btgatt_db_element_t> database_;
  att::Table table_;
  std::map<int, Link> links_;
  uint8_t injected_error_ = 0;
  int injected_skip_ = 0;
  bool ignore_next_ = false;
  bool unanswered_ = false;
  std::vector<PeerEvent> log_;
  int confirmations_ = 0;
};

std::string HandleText(uint16_t handle);

}  // namespace bt_sim
