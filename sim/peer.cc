#include "peer.h"

#include <stdio.h>
#include <string.h>

namespace bt_sim {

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
  char text[8];
  snprintf(text, sizeof(text), "0x%04x", handle);
  return text;
}

namespace {

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

std::vector<uint8_t> Text(const char* text) {
  return std::vector<uint8_t>(text, text + strlen(text));
}

// Lays out services, characteristics and descriptors at ascending handles,
// filling the element list and the attribute table together.
class Builder {
 public:
  Builder(std::vector<btgatt_db_element_t>* elements, att::Table* table)
      : elements_(elements), table_(table) {}

  void At(uint16_t handle) { next_ = handle; }

  void Service(const bt_uuid_t& uuid, bool primary) {
    service_ = elements_->size();
    btgatt_db_element_t e{};
    e.id = static_cast<int>(elements_->size()) + 1;
    e.uuid = uuid;
    e.type = primary ? BTGATT_DB_PRIMARY_SERVICE : BTGATT_DB_SECONDARY_SERVICE;
    e.attribute_handle = e.start_handle = e.end_handle = next_;
    elements_->push_back(e);
    (*table_)[next_] = att::Attribute{
        att::kRead, std::vector<uint8_t>(uuid.uu, uuid.uu + 16), 16};
    ++next_;
  }

  void Include(uint16_t start, uint16_t end, const bt_uuid_t& uuid) {
    btgatt_db_element_t e{};
    e.id = static_cast<int>(elements_->size()) + 1;
    e.uuid = uuid;
    e.type = BTGATT_DB_INCLUDED_SERVICE;
    e.attribute_handle = next_;
    e.start_handle = start;
    e.end_handle = end;
    elements_->push_back(e);
    (*table_)[next_] = att::Attribute{att::kRead, {}, 0};
    Close(next_++);
  }

  uint16_t Characteristic(const bt_uuid_t& uuid, uint8_t properties,
                          uint8_t permissions, std::vector<uint8_t> value,
                          size_t max_length = att::kMaxValueLength) {
    (*table_)[next_] =
        att::Attribute{att::kRead, {properties}, 0};  // declaration
    ++next_;
    btgatt_db_element_t e{};
    e.id = static_cast<int>(elements_->size()) + 1;
    e.uuid = uuid;
    e.type = BTGATT_DB_CHARACTERISTIC;
    e.attribute_handle = e.start_handle = e.end_handle = next_;
    e.properties = properties;
    elements_->push_back(e);
    (*table_)[next_] =
        att::Attribute{permissions, std::move(value), max_length};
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
    (*table_)[next_] =
        att::Attribute{permissions, std::move(value), att::kMaxValueLength};
    Close(next_);
    return next_++;
  }

  uint16_t Cccd() {
    return Descriptor(Uuid16(kUuidCccd), att::kRead | att::kWrite, {0, 0});
  }

  uint16_t next() const { return next_; }

 private:
  void Close(uint16_t handle) { (*elements_)[service_].end_handle = handle; }

  std::vector<btgatt_db_element_t>* elements_;
  att::Table* table_;
  size_t service_ = 0;
  uint16_t next_ = 1;
};

constexpr uint16_t kSecondaryStart = 0x000A;
constexpr uint16_t kTestStart = 0x0010;
constexpr uint16_t kExtraStart = 0x0040;

}  // namespace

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
  if (kind_ == PeerDatabase::kStandard) return;

  b.At(kSecondaryStart);
  b.Service(TestUuid(kSecondaryService), false);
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
  b.Characteristic(TestUuid(kEdgeChar), kR, att::kRead, Pattern(22, 9));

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

std::pair<uint16_t, uint16_t> Peer::ChangeDatabase() {
  changed_ = !changed_;
  // Values written by clients stay where the layout does not change.
  att::Table before = table_;
  Build();
  for (auto& entry : before) {
    if (entry.first >= kExtraStart) continue;
    table_[entry.first].value = entry.second.value;
  }
  // Prepared writes point at handles that may be gone.
  for (auto& link : links_) link.second.queue.writes.clear();
  Log(0, "database changed");
  return {kExtraStart, 0xFFFF};
}

void Peer::LinkUp(int link) {
  Link& l = links_[link];
  l = Link();
  l.queue.limit = prepare_limit_;
}

void Peer::LinkDown(int link) { links_.erase(link); }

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
  if (log_.size() >= kMaxLog)
    log_.erase(log_.begin(), log_.begin() + kMaxLog / 2);
  log_.push_back(PeerEvent{link, std::move(text)});
}

bool Peer::TakeInjected(uint8_t* error) {
  if (injected_error_ == 0) return false;
  *error = injected_error_;
  injected_error_ = 0;
  return true;
}

namespace {
bool IsCccd(const att::Table& table, const std::vector<btgatt_db_element_t>& db,
            uint16_t handle) {
  (void)table;
  const bt_uuid_t cccd = Uuid16(kUuidCccd);
  for (const auto& e : db) {
    if (e.type == BTGATT_DB_DESCRIPTOR && e.attribute_handle == handle &&
        memcmp(e.uuid.uu, cccd.uu, 16) == 0) {
      return true;
    }
  }
  return false;
}
}  // namespace

att::Answer Peer::Read(int link, uint16_t handle, uint16_t offset,
                       uint16_t mtu) {
  Log(link, (offset == 0 ? "read " : "read_blob ") + HandleText(handle) +
                (offset == 0 ? "" : " offset=" + std::to_string(offset)));
  att::Answer answer;
  if (TakeInjected(&answer.error)) return answer;
  Link& l = LinkFor(link);
  if (IsCccd(table_, database_, handle)) {
    const uint16_t value = l.cccd.count(handle) ? l.cccd[handle] : 0;
    answer.value = {static_cast<uint8_t>(value),
                    static_cast<uint8_t>(value >> 8)};
    if (offset > answer.value.size()) {
      answer.value.clear();
      answer.error = BTGATT_ERROR_INVALID_OFFSET;
    } else {
      answer.value.erase(answer.value.begin(), answer.value.begin() + offset);
    }
    return answer;
  }
  return att::Read(table_, handle, offset, mtu, l.security);
}

uint8_t Peer::Write(int link, uint16_t handle,
                    const std::vector<uint8_t>& value) {
  Log(link, "write_req " + HandleText(handle) +
                " len=" + std::to_string(value.size()));
  uint8_t error;
  if (TakeInjected(&error)) return error;
  Link& l = LinkFor(link);
  if (IsCccd(table_, database_, handle)) {
    if (value.size() != 2) return BTGATT_ERROR_INVALID_ATTRIBUTE_LENGTH;
    l.cccd[handle] = static_cast<uint16_t>(value[0] | (value[1] << 8));
    return BTGATT_SUCCESS;
  }
  return att::Write(&table_, handle, value, l.security, writes_);
}

void Peer::WriteCommand(int link, uint16_t handle,
                        const std::vector<uint8_t>& value) {
  // With the value, so that the order of a burst of commands shows.
  std::string hex;
  char byte[4];
  for (uint8_t b : value) {
    snprintf(byte, sizeof(byte), "%02x", b);
    hex += byte;
  }
  Log(link, "write_cmd " + HandleText(handle) +
                " len=" + std::to_string(value.size()) + " value=" + hex);
  att::Write(&table_, handle, value, LinkFor(link).security, writes_);
}

uint8_t Peer::Prepare(int link, uint16_t handle, uint16_t offset,
                      const std::vector<uint8_t>& bytes) {
  Log(link, "prepare " + HandleText(handle) +
                " offset=" + std::to_string(offset) +
                " len=" + std::to_string(bytes.size()));
  uint8_t error;
  if (TakeInjected(&error)) return error;
  Link& l = LinkFor(link);
  return att::Prepare(table_, &l.queue, handle, offset, bytes, l.security);
}

uint8_t Peer::Execute(int link, bool commit) {
  Log(link, std::string("execute ") + (commit ? "1" : "0"));
  uint8_t error;
  if (commit && TakeInjected(&error)) {
    LinkFor(link).queue.writes.clear();
    return error;
  }
  return att::Execute(&table_, &LinkFor(link).queue, commit, writes_);
}

uint16_t Peer::ExchangeMtu(int link, uint16_t client_mtu) {
  Log(link, "mtu " + std::to_string(client_mtu));
  return client_mtu < mtu_ ? client_mtu : mtu_;
}

void Peer::Confirm(int link, uint16_t handle) {
  Log(link, "confirm " + HandleText(handle));
  ++confirmations_;
}

void Peer::Subscribe(int link, uint16_t cccd_handle, uint16_t value) {
  Log(link, "write_req " + HandleText(cccd_handle) + " len=2");
  LinkFor(link).cccd[cccd_handle] = value;
}

void Peer::Pair(int link) {
  Log(link, "pair");
  LinkFor(link).security.authenticated = true;
}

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

uint16_t Peer::Cccd(int link, uint16_t handle) const {
  const uint16_t cccd = CccdHandleOf(handle);
  auto l = links_.find(link);
  if (cccd == 0 || l == links_.end()) return 0;
  auto v = l->second.cccd.find(cccd);
  return v == l->second.cccd.end() ? 0 : v->second;
}

std::vector<uint8_t> Peer::Value(uint16_t handle) const {
  auto found = table_.find(handle);
  return found == table_.end() ? std::vector<uint8_t>() : found->second.value;
}

}  // namespace bt_sim
