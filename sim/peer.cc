/*
 * Simulates the remote GATT server that a client under test talks to. Build lays out one attribute
 * database in two forms, an element list for discovery and an ATT table for serving requests. The
 * client calls pack their arguments into an ATT PDU and pass it through Exchange, which logs it,
 * applies any armed fault and otherwise has att::Serve answer from the table and the link's state.
 * Subscribe, Pair and Confirm skip that path and act on the link or the counters directly. Reset
 * must run first, since it sets the limits and builds the database.
 */
#include "peer.h"

#include <stdio.h>
#include <string.h>

namespace bt_sim {

// Puts the short form into bytes 2 and 3 of the Bluetooth base UUID, high byte first: 0x2902 gives
// uu[2] = 0x29 and uu[3] = 0x02.
bt_uuid_t Uuid16(uint16_t short_uuid) {
  // 0000xxxx-0000-1000-8000-00805f9b34fb, in text order.
  bt_uuid_t uuid = {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                     0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb}};
  uuid.uu[2] = static_cast<uint8_t>(short_uuid >> 8);
  uuid.uu[3] = static_cast<uint8_t>(short_uuid);
  return uuid;
}

bt_uuid_t TestUuid(uint8_t part) {
  // A random-looking 128-bit base that no assigned number uses.
  bt_uuid_t uuid = {{0x5b, 0x51, 0x3e, 0x00, 0x6a, 0x1c, 0x4d, 0x2e, 0x9f, 0x0b,
                     0x7c, 0x31, 0x0e, 0x5a, 0x00, 0x00}};
  uuid.uu[15] = part;
  return uuid;
}

std::string HandleText(uint16_t handle) {
  // "0x", four digits and the terminator take 7 bytes, so any 16-bit handle fits.
  char text[8];
  snprintf(text, sizeof(text), "0x%04x", handle);
  return text;
}

namespace {

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 01 08 0f 16. As 7 is odd, the sequence
// repeats only after 256 bytes, and a part of a long value placed at a wrong nearby offset shows
// up as a mismatch.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// Copies the characters without the terminating zero, so the attribute length equals the string
// length.
std::vector<uint8_t> Text(const char* text) {
  return std::vector<uint8_t>(text, text + strlen(text));
}

// Lays out services, characteristics and descriptors at ascending handles,
// filling the element list and the attribute table together.
class Builder {
 public:
  Builder(std::vector<btgatt_db_element_t>* elements, att::Table* table)
      : elements_(elements), table_(table) {}

  // Leaves a gap before the next attribute. Callers must only move forward: a lower handle would
  // overwrite table entries while the list gained a second element for the same handle.
  void At(uint16_t handle) { next_ = handle; }

  // Opens a service that later calls extend through Close. It must come before any other
  // attribute, because Close indexes the element and table entry recorded here.
  void Service(const bt_uuid_t& uuid, bool primary) {
    service_ = elements_->size();
    btgatt_db_element_t e{};
    e.id = static_cast<int>(elements_->size()) + 1;
    e.uuid = uuid;
    e.type = primary ? BTGATT_DB_PRIMARY_SERVICE : BTGATT_DB_SECONDARY_SERVICE;
    e.attribute_handle = e.start_handle = e.end_handle = next_;
    elements_->push_back(e);
    service_handle_ = next_;
    att::Attribute& a = (*table_)[next_];
    a = att::Declaration(
        primary ? att::kPrimaryServiceType : att::kSecondaryServiceType,
        att::ServiceValue(uuid));
    // A service with nothing in it ends at its own handle; each attribute added later moves the
    // end up.
    a.group_end = next_;
    ++next_;
  }

  // Here start and end name the included service, while attribute_handle is the include's own
  // position. The included service has to be laid out already, so that its end is known.
  void Include(uint16_t start, uint16_t end, const bt_uuid_t& uuid) {
    btgatt_db_element_t e{};
    e.id = static_cast<int>(elements_->size()) + 1;
    e.uuid = uuid;
    e.type = BTGATT_DB_INCLUDED_SERVICE;
    e.attribute_handle = next_;
    e.start_handle = start;
    e.end_handle = end;
    elements_->push_back(e);
    (*table_)[next_] = att::Declaration(att::kIncludeType,
                                        att::IncludeValue(start, end, uuid));
    Close(next_++);
  }

  // Uses two handles: the declaration at next_ and the value right after it. With next_ = 2 the
  // declaration sits at 2, pointing to 3, and 3 is returned. Only the value handle enters the
  // element list; the declaration exists in the table alone.
  uint16_t Characteristic(const bt_uuid_t& uuid, uint8_t properties,
                          uint8_t permissions, std::vector<uint8_t> value,
                          size_t max_length = att::kMaxValueLength) {
    (*table_)[next_] = att::Declaration(
        att::kCharacteristicType,
        att::CharacteristicValue(properties, static_cast<uint16_t>(next_ + 1),
                                 uuid));
    ++next_;
    btgatt_db_element_t e{};
    e.id = static_cast<int>(elements_->size()) + 1;
    e.uuid = uuid;
    e.type = BTGATT_DB_CHARACTERISTIC;
    e.attribute_handle = e.start_handle = e.end_handle = next_;
    e.properties = properties;
    elements_->push_back(e);
    att::Attribute& a = (*table_)[next_];
    a = att::Attribute{permissions, std::move(value), max_length};
    a.type = uuid;
    Close(next_);
    return next_++;
  }

  uint16_t Descriptor(const bt_uuid_t& uuid, uint8_t permissions,
                      std::vector<uint8_t> value) {
    btgatt_db_element_t e{};
    e.id = static_cast<int>(elements_->size()) + 1;
    e.uuid = uuid;
    e.type = BTGATT_DB_DESCRIPTOR;
    e.attribute_handle = e.start_handle = e.end_handle = next_;
    elements_->push_back(e);
    att::Attribute& a = (*table_)[next_];
    a = att::Attribute{permissions, std::move(value), att::kMaxValueLength};
    a.type = uuid;
    Close(next_);
    return next_++;
  }

  // A configuration descriptor: one value per link, 2 bytes.
  uint16_t Cccd() {
    // The table entry holds no shared value: each link keeps its own in per_link, which is why
    // Peer::Value returns nothing for this handle.
    const uint16_t handle =
        Descriptor(Uuid16(kUuidCccd), att::kRead | att::kWrite, {});
    (*table_)[handle].holder = att::Holder::kPerLink;
    (*table_)[handle].max_length = 2;
    return handle;
  }

  uint16_t next() const { return next_; }

 private:
  // Keeps both copies of the service's end handle equal; discovery results and the served table
  // would disagree if only one moved.
  void Close(uint16_t handle) {
    (*elements_)[service_].end_handle = handle;
    (*table_)[service_handle_].group_end = handle;
  }

  std::vector<btgatt_db_element_t>* elements_;
  att::Table* table_;
  // An index rather than a pointer, because push_back may reallocate the element vector.
  size_t service_ = 0;
  uint16_t service_handle_ = 0;
  uint16_t next_ = 1;
};

constexpr uint16_t kSecondaryStart = 0x000A;
constexpr uint16_t kTestStart = 0x0010;
constexpr uint16_t kExtraStart = 0x0040;

}  // namespace

// Drops the links, the log and the confirmation count along with the old database. The limits are
// stored first, since links take prepare_limit_ when they are created, and Build comes last
// because it reads kind_ and changed_.
void Peer::Reset(PeerDatabase kind, size_t prepare_limit, uint16_t mtu,
                 att::WriteMode writes) {
  kind_ = kind;
  writes_ = writes;
  changed_ = false;
  prepare_limit_ = prepare_limit;
  mtu_ = mtu;
  links_.clear();
  injected_error_ = 0;
  log_.clear();
  confirmations_ = 0;
  Build();
}

void Peer::Build() {
  database_.clear();
  table_.clear();
  Builder b(&database_, &table_);
  constexpr uint8_t kR = BTGATT_CHAR_PROP_READ;
  constexpr uint8_t kW = BTGATT_CHAR_PROP_WRITE;
  b.Service(Uuid16(kUuidGap), true);
  b.Characteristic(Uuid16(kUuidDeviceName), kR, att::kRead,
                   Text("bt-sim-peer"));
  b.Characteristic(Uuid16(kUuidAppearance), kR, att::kRead, {0x00, 0x00});
  b.Service(Uuid16(kUuidGatt), true);
  service_changed_handle_ = b.Characteristic(
      Uuid16(kUuidServiceChanged), BTGATT_CHAR_PROP_INDICATE, 0, {}, 4);
  b.Cccd();
  // The standard database ends here at handle 9, so ChangeDatabase does not alter its layout.
  if (kind_ == PeerDatabase::kStandard) return;

  b.At(kSecondaryStart);
  b.Service(TestUuid(kSecondaryService), false);
  // The secondary service spans 0x000A to 0x000C; this value handle is the end that the include
  // below needs.
  const uint16_t secondary_end = b.Characteristic(
      TestUuid(kSecondaryChar), kR, att::kRead, Text("secondary"));

  b.At(kTestStart);
  b.Service(TestUuid(kTestService), true);
  b.Include(kSecondaryStart, secondary_end, TestUuid(kSecondaryService));
  b.Characteristic(TestUuid(kShortChar),
                   kR | kW | BTGATT_CHAR_PROP_WRITE_NO_RSP,
                   att::kRead | att::kWrite, {0x01, 0x02, 0x03, 0x04});
  b.Descriptor(TestUuid(kReadOnlyDescriptor), att::kRead,
               Text("read-only descriptor"));
  b.Descriptor(TestUuid(kWriteOnlyDescriptor), att::kWrite, {});
  b.Descriptor(TestUuid(kAuthDescriptor),
               att::kRead | att::kWrite | att::kNeedsAuthentication, {0x0a});
  // 512 bytes is the longest value an attribute may have, so reading it takes several requests at
  // small MTUs.
  b.Characteristic(TestUuid(kLongChar), kR | kW, att::kRead | att::kWrite,
                   Pattern(512, 1));
  b.Characteristic(TestUuid(kReadOnlyChar), kR, att::kRead, Text("read only"));
  b.Characteristic(TestUuid(kWriteOnlyChar), kW | BTGATT_CHAR_PROP_WRITE_NO_RSP,
                   att::kWrite, {});
  b.Characteristic(TestUuid(kAuthChar), kR | kW,
                   att::kRead | att::kWrite | att::kNeedsAuthentication,
                   Text("secret"));
  b.Characteristic(TestUuid(kNotifyChar), kR | BTGATT_CHAR_PROP_NOTIFY,
                   att::kRead, {0});
  b.Cccd();
  b.Characteristic(TestUuid(kIndicateChar), kR | BTGATT_CHAR_PROP_INDICATE,
                   att::kRead, {0});
  b.Cccd();
  b.Characteristic(TestUuid(kAuthorizationChar), kR | kW,
                   att::kRead | att::kWrite | att::kNeedsAuthorization, {0});
  b.Characteristic(TestUuid(kKeySizeChar), kR | kW,
                   att::kRead | att::kWrite | att::kNeedsKeySize, {0});
  // With an MTU of 23 a read response carries at most 22 bytes, so this value exactly fills one
  // and the client cannot tell from the length whether more follows.
  b.Characteristic(TestUuid(kEdgeChar), kR, att::kRead, Pattern(22, 9));
  b.Characteristic(
      TestUuid(kEncryptionChar), kR | kW,
      att::kRead | att::kWrite | att::kReadEncrypted | att::kWriteEncrypted,
      Text("encrypted"));

  if (!changed_) {
    b.At(kExtraStart);
    b.Service(TestUuid(kExtraService), true);
    b.Characteristic(TestUuid(kExtraChar), kR, att::kRead, Text("extra"));
  } else {
    // Higher up, so that the handles of the service it replaces are gone.
    b.At(kExtraStart + 0x10);
    b.Service(TestUuid(kReplacementService), true);
    b.Characteristic(TestUuid(kReplacementChar), kR, att::kRead,
                     Text("replacement"));
    b.Characteristic(TestUuid(kExtraChar), kR, att::kRead, Text("moved"));
  }
}

// Toggles between the two layouts, so a second call restores the first. Links stay up and keep
// their per-link values and security. The characteristic kExtraChar moves from 0x0042 to 0x0054.
std::pair<uint16_t, uint16_t> Peer::ChangeDatabase() {
  changed_ = !changed_;
  // Values written by clients stay where the layout does not change.
  att::Table before = table_;
  Build();
  // Build has refilled the table with initial values, so those below kExtraStart are put back from
  // the copy. Only the value is restored; permissions and types come from the new build.
  for (auto& entry : before) {
    if (entry.first >= kExtraStart) continue;
    table_[entry.first].value = entry.second.value;
  }
  // Prepared writes point at handles that may be gone.
  for (auto& link : links_) link.second.queue.writes.clear();
  Log(0, "database changed");
  // The range covers the extra service at 0x0040 as well as its replacement at 0x0050, so it holds
  // for a change in either direction.
  return {kExtraStart, 0xFFFF};
}

// Starts the link from a fresh state even if one with this number exists, so subscriptions,
// security and queued writes do not carry over.
void Peer::LinkUp(int link) {
  Link& l = links_[link];
  l = Link();
  l.queue.limit = prepare_limit_;
}

void Peer::LinkDown(int link) { links_.erase(link); }

// Creates a missing link on demand, so a request works without a prior LinkUp, and one sent after
// LinkDown starts a new link with default state.
Peer::Link& Peer::LinkFor(int link) {
  auto found = links_.find(link);
  if (found == links_.end()) {
    found = links_.emplace(link, Link()).first;
    found->second.queue.limit = prepare_limit_;
  }
  return found->second;
}

void Peer::Log(int link, std::string text) {
  // A long run (a benchmark's thousands of reads) keeps the latest part.
  constexpr size_t kMaxLog = 8192;
  // Drops the oldest 4096 events once 8192 are held, rather than one per call, so the shifting
  // cost is spread out. Positions in the log are therefore not stable over a long run.
  if (log_.size() >= kMaxLog)
    log_.erase(log_.begin(), log_.begin() + kMaxLog / 2);
  log_.push_back(PeerEvent{link, std::move(text)});
}

namespace {

std::string Hex(const std::vector<uint8_t>& bytes, size_t from) {
  std::string hex;
  char byte[4];
  for (size_t i = from; i < bytes.size(); ++i) {
    snprintf(byte, sizeof(byte), "%02x", bytes[i]);
    hex += byte;
  }
  return hex;
}

// The log line of a request, in the form the peer control table documents.
std::string RequestText(const std::vector<uint8_t>& pdu) {
  const std::string handle = HandleText(att::HandleOfPdu(pdu));
  // Opcode and handle take 3 bytes; the rest is the value. Prepare requests subtract 5, as they
  // also carry a 2-byte offset, low byte first: 16 00 is offset 22.
  const size_t value = pdu.size() >= 3 ? pdu.size() - 3 : 0;
  switch (pdu.empty() ? 0 : pdu[0]) {
    case att::kReadReq:
      return "read " + handle;
    case att::kReadBlobReq:
      return "read_blob " + handle + " offset=" +
             std::to_string(pdu.size() >= 5 ? pdu[3] | (pdu[4] << 8) : 0);
    case att::kWriteReq:
      return "write_req " + handle + " len=" + std::to_string(value);
    case att::kWriteCmd:
      // With the value, so that the order of a burst of commands shows.
      return "write_cmd " + handle + " len=" + std::to_string(value) +
             " value=" + Hex(pdu, 3);
    case att::kPrepareReq:
      return "prepare " + handle + " offset=" +
             std::to_string(pdu.size() >= 5 ? pdu[3] | (pdu[4] << 8) : 0) +
             " len=" + std::to_string(pdu.size() >= 5 ? pdu.size() - 5 : 0);
    case att::kExecuteReq:
      return std::string("execute ") +
             (pdu.size() >= 2 && pdu[1] == 0x01 ? "1" : "0");
    // The client's MTU occupies the two bytes where other requests carry a handle, so the same
    // reader extracts it.
    case att::kMtuReq:
      return "mtu " + std::to_string(att::HandleOfPdu(pdu));
    default:
      return att::PduText(pdu);
  }
}

}  // namespace

// Tells whether the ignore and error knobs may act on a request. Write commands and discovery
// opcodes fall to the default and neither trigger a knob nor use up its skip count.
bool Peer::Knobbed(const std::vector<uint8_t>& pdu) const {
  if (pdu.empty()) return false;
  switch (pdu[0]) {
    case att::kReadReq:
    case att::kReadBlobReq:
    case att::kWriteReq:
    case att::kPrepareReq:
      break;
    case att::kExecuteReq:
      return pdu.size() == 2 && pdu[1] == 0x01;  // a cancel always goes
    default:
      return false;
  }
  // Reads of declarations are discovery, which the knobs leave alone.
  auto found = table_.find(att::HandleOfPdu(pdu));
  // An unknown handle is no declaration, so the knobs still apply to it.
  if (found == table_.end()) return true;
  const att::Attribute& a = found->second;
  return !(att::SameUuid(a.type, att::BaseUuid(att::kPrimaryServiceType)) ||
           att::SameUuid(a.type, att::BaseUuid(att::kSecondaryServiceType)) ||
           att::SameUuid(a.type, att::BaseUuid(att::kIncludeType)) ||
           att::SameUuid(a.type, att::BaseUuid(att::kCharacteristicType)));
}

// Every request passes here and is logged before any fault, so ignored and failed ones appear too.
// An empty result means no response; unanswered_ is set only when the ignore knob caused it.
std::vector<uint8_t> Peer::Exchange(int link, const std::vector<uint8_t>& pdu) {
  unanswered_ = false;
  Log(link, RequestText(pdu));
  Link& l = LinkFor(link);
  if (Knobbed(pdu)) {
    if (ignore_next_) {
      ignore_next_ = false;
      unanswered_ = true;
      return {};
    }
    // The skip count falls only while an error is armed, and only for requests the knobs cover. A
    // skip of 2 lets two through (2, then 1) and fails the third, after which the knob is
    // disarmed. An ignored request returns earlier and does not count.
    if (injected_error_ != 0 && injected_skip_-- <= 0) {
      const uint8_t error = injected_error_;
      injected_error_ = 0;
      injected_skip_ = 0;
      // An execute ends the queue even when it fails, so the next prepare starts from an empty
      // one. An ignored execute leaves the queue as it was.
      if (pdu[0] == att::kExecuteReq) l.queue.writes.clear();
      return att::ErrorPdu(pdu[0], att::HandleOfPdu(pdu), error);
    }
  }
  att::ServerOptions options;
  options.mtu = mtu_;
  options.writes = writes_;
  return att::Serve(&table_, &l, options, pdu).response;
}

att::Answer Peer::Read(int link, uint16_t handle, uint16_t offset,
                       uint16_t mtu) {
  // Set before the exchange, so that the request is served with the MTU the caller gave; the link
  // keeps it afterwards.
  LinkFor(link).mtu = mtu;
  const std::vector<uint8_t> pdu = att::ReadPdu(handle, offset);
  const std::vector<uint8_t> rsp = Exchange(link, pdu);
  att::Answer answer;
  if (rsp.empty()) {
    answer.error = BTGATT_ERROR_UNLIKELY;  // no answer; see unanswered()
    return answer;
  }
  answer.error = att::ErrorOfPdu(rsp);
  // The first byte of the response is the opcode; the value starts after it.
  if (answer.error == 0) answer.value.assign(rsp.begin() + 1, rsp.end());
  return answer;
}

uint8_t Peer::Write(int link, uint16_t handle,
                    const std::vector<uint8_t>& value) {
  const std::vector<uint8_t> rsp =
      Exchange(link, att::WritePdu(handle, value, false));
  if (rsp.empty()) return BTGATT_ERROR_UNLIKELY;
  return att::ErrorOfPdu(rsp);
}

// ATT sends no response to a write command, so the result is dropped and a refusal goes unreported
// to the caller.
void Peer::WriteCommand(int link, uint16_t handle,
                        const std::vector<uint8_t>& value) {
  Exchange(link, att::WritePdu(handle, value, true));
}

// Queues one part of a long write on the link; Execute later commits or cancels it. When no answer
// comes, echoed is left untouched, so the caller should initialise it.
uint8_t Peer::Prepare(int link, uint16_t handle, uint16_t offset,
                      const std::vector<uint8_t>& bytes, bool* echoed) {
  const std::vector<uint8_t> pdu = att::PreparePdu(handle, offset, bytes);
  const std::vector<uint8_t> rsp = Exchange(link, pdu);
  if (rsp.empty()) return BTGATT_ERROR_UNLIKELY;
  const uint8_t error = att::ErrorOfPdu(rsp);
  // The response echoes handle, offset and part.
  if (echoed != nullptr) {
    std::vector<uint8_t> expected = pdu;
    // A correct response equals the request except for the opcode, so patching that byte lets one
    // comparison check handle, offset and data.
    expected[0] = att::kPrepareRsp;
    *echoed = error == 0 && rsp == expected;
  }
  return error;
}

uint8_t Peer::Execute(int link, bool commit) {
  const std::vector<uint8_t> rsp = Exchange(link, att::ExecutePdu(commit));
  if (rsp.empty()) return BTGATT_ERROR_UNLIKELY;
  return att::ErrorOfPdu(rsp);
}

// Returns the MTU held by the link after the exchange instead of parsing the response.
uint16_t Peer::ExchangeMtu(int link, uint16_t client_mtu) {
  Exchange(link, att::MtuPdu(client_mtu));
  return LinkFor(link).mtu;
}

void Peer::Confirm(int link, uint16_t handle) {
  Log(link, "confirm " + HandleText(handle));
  ++confirmations_;
}

// Stores the value directly, without Exchange, so knobs and permission checks do not apply. The
// log line matches that of a real 2-byte write request.
void Peer::Subscribe(int link, uint16_t cccd_handle, uint16_t value) {
  Log(link, "write_req " + HandleText(cccd_handle) + " len=2");
  LinkFor(link).per_link[cccd_handle] = value;
}

void Peer::Pair(int link) {
  Log(link, "pair");
  att::Security& security = LinkFor(link).security;
  security.encrypted = true;
  security.authenticated = true;
}

// Relies on Build listing descriptors right after their characteristic: the search stops at the
// first element of another type. The notify value at 0x0020 yields 0x0021. Returns 0, which is
// never a valid ATT handle, when nothing matches.
uint16_t Peer::CccdHandleOf(uint16_t value_handle) const {
  const bt_uuid_t cccd = Uuid16(kUuidCccd);
  for (size_t i = 0; i < database_.size(); ++i) {
    if (database_[i].type != BTGATT_DB_CHARACTERISTIC ||
        database_[i].attribute_handle != value_handle) {
      continue;
    }
    for (size_t j = i + 1;
         j < database_.size() && database_[j].type == BTGATT_DB_DESCRIPTOR;
         ++j) {
      if (memcmp(database_[j].uuid.uu, cccd.uu, 16) == 0)
        return database_[j].attribute_handle;
    }
    return 0;
  }
  return 0;
}

uint8_t Peer::PropertiesOf(uint16_t value_handle) const {
  for (const auto& e : database_) {
    if (e.type == BTGATT_DB_CHARACTERISTIC &&
        e.attribute_handle == value_handle) {
      return e.properties;
    }
  }
  return 0;
}

// Takes the characteristic's value handle, not the descriptor's. Looks the link up without
// creating it; an unknown link, a missing descriptor and a value never written all read as 0.
uint16_t Peer::Cccd(int link, uint16_t handle) const {
  const uint16_t cccd = CccdHandleOf(handle);
  auto l = links_.find(link);
  if (cccd == 0 || l == links_.end()) return 0;
  auto v = l->second.per_link.find(cccd);
  return v == l->second.per_link.end() ? 0 : v->second;
}

// An empty result can mean an unknown handle, a value held outside the table or a value that is
// really empty.
std::vector<uint8_t> Peer::Value(uint16_t handle) const {
  auto found = table_.find(handle);
  if (found == table_.end() || found->second.holder != att::Holder::kTable)
    return std::vector<uint8_t>();
  return found->second.value;
}

}  // namespace bt_sim
