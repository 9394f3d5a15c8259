#include "att.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace bt_sim {
namespace att {
namespace {

uint8_t Check(const Attribute& attribute, Permission access,
              const Security& security) {
  if ((attribute.permissions & access) == 0) {
    return access == kRead ? BTGATT_ERROR_READ_NOT_PERMITTED
                           : BTGATT_ERROR_WRITE_NOT_PERMITTED;
  }
  if ((attribute.permissions & kNeedsAuthentication) &&
      !security.authenticated) {
    return BTGATT_ERROR_INSUFFICIENT_AUTHENTICATION;
  }
  const uint8_t encrypted = access == kRead ? kReadEncrypted : kWriteEncrypted;
  if ((attribute.permissions & encrypted) && !security.encrypted)
    return BTGATT_ERROR_INSUFFICIENT_ENCRYPTION;
  if (attribute.permissions & kNeedsAuthorization) {
    return BTGATT_ERROR_INSUFFICIENT_AUTHORIZATION;
  }
  if (attribute.permissions & kNeedsKeySize)
    return BTGATT_ERROR_INSUFFICIENT_KEY_SIZE;
  return BTGATT_SUCCESS;
}

uint8_t CheckRead(const Attribute& attribute, const Security& security) {
  return Check(attribute, kRead, security);
}

uint8_t CheckWrite(const Attribute& attribute, const Security& security) {
  return Check(attribute, kWrite, security);
}

}  // namespace

Answer Read(const Table& table, uint16_t handle, size_t offset, uint16_t mtu,
            const Security& security) {
  Answer answer;
  auto found = table.find(handle);
  if (handle == 0 || found == table.end()) {
    answer.error = BTGATT_ERROR_INVALID_HANDLE;
    return answer;
  }
  answer.error = Check(found->second, kRead, security);
  if (answer.error != BTGATT_SUCCESS) return answer;
  const std::vector<uint8_t>& value = found->second.value;
  if (offset > value.size()) {
    answer.error = BTGATT_ERROR_INVALID_OFFSET;
    return answer;
  }
  // An MTU of 0 or 1 leaves no room instead of wrapping round to a huge number.
  const size_t room = mtu > 1 ? mtu - 1u : 0u;
  // The subtraction cannot wrap, since a larger offset was refused above. With MTU 23, offset 500
  // of 512 bytes gives min(22, 12) = 12.
  const size_t length = std::min(room, value.size() - offset);
  answer.value.assign(value.begin() + static_cast<long>(offset),
                      value.begin() + static_cast<long>(offset + length));
  return answer;
}

Answer ReadLong(const Table& table, uint16_t handle, uint16_t mtu,
                const Security& security, int* requests) {
  const size_t room = mtu > 1 ? mtu - 1u : 0u;
  Answer whole = Read(table, handle, 0, mtu, security);
  *requests = 1;
  if (whole.error != BTGATT_SUCCESS) return whole;
  size_t got = whole.value.size();
  // A full answer may have more behind it, so a value of exactly 22 bytes at MTU 23 costs a
  // second, empty read. Without the test of room, an MTU of 1 would loop for ever on empty
  // answers.
  while (got == room && room > 0) {
    Answer part = Read(table, handle, whole.value.size(), mtu, security);
    ++*requests;
    if (part.error != BTGATT_SUCCESS) return part;
    got = part.value.size();
    whole.value.insert(whole.value.end(), part.value.begin(), part.value.end());
  }
  return whole;
}

void StoreAt(std::vector<uint8_t>* value, size_t offset,
             const std::vector<uint8_t>& bytes, WriteMode mode) {
  const size_t end = offset + bytes.size();
  if (mode == WriteMode::kReplace || end > value->size()) value->resize(end);
  std::copy(bytes.begin(), bytes.end(),
            value->begin() + static_cast<long>(offset));
}

uint8_t Write(Table* table, uint16_t handle, const std::vector<uint8_t>& value,
              const Security& security, WriteMode mode) {
  auto found = table->find(handle);
  if (handle == 0 || found == table->end()) return BTGATT_ERROR_INVALID_HANDLE;
  const uint8_t error = Check(found->second, kWrite, security);
  if (error != BTGATT_SUCCESS) return error;
  if (value.size() > found->second.max_length)
    return BTGATT_ERROR_INVALID_ATTRIBUTE_LENGTH;
  StoreAt(&found->second.value, 0, value, mode);
  return BTGATT_SUCCESS;
}

uint8_t Prepare(const Table& table, PrepareQueue* queue, uint16_t handle,
                uint16_t offset, const std::vector<uint8_t>& bytes,
                const Security& security) {
  auto found = table.find(handle);
  if (handle == 0 || found == table.end()) return BTGATT_ERROR_INVALID_HANDLE;
  const uint8_t error = Check(found->second, kWrite, security);
  if (error != BTGATT_SUCCESS) return error;
  // The offset and length are not checked here; Execute does that, when the earlier parts are
  // known.
  if (queue->writes.size() >= queue->limit)
    return BTGATT_ERROR_PREPARE_QUEUE_FULL;
  queue->writes.push_back(PreparedWrite{handle, offset, bytes});
  return BTGATT_SUCCESS;
}

uint8_t Execute(Table* table, PrepareQueue* queue, bool commit,
                uint16_t* failed, WriteMode mode) {
  std::vector<PreparedWrite> writes;
  writes.swap(queue->writes);
  if (!commit) return BTGATT_SUCCESS;
  // Build every new value first, so that a bad part writes nothing.
  std::map<uint16_t, std::vector<uint8_t>> values;
  for (const PreparedWrite& write : writes) {
    if (failed != nullptr) *failed = write.handle;
    auto found = table->find(write.handle);
    if (found == table->end()) return BTGATT_ERROR_INVALID_HANDLE;
    auto slot = values.find(write.handle);
    if (slot == values.end())
      slot = values.emplace(write.handle, found->second.value).first;
    std::vector<uint8_t>& value = slot->second;
    if (write.offset > value.size()) return BTGATT_ERROR_INVALID_OFFSET;
    const size_t end = write.offset + write.bytes.size();
    if (end > found->second.max_length)
      return BTGATT_ERROR_INVALID_ATTRIBUTE_LENGTH;
    // A part is stored as a write at its offset is: the parts of one long
    // write build the new value.
    StoreAt(&value, write.offset, write.bytes, mode);
  }
  for (auto& entry : values)
    (*table)[entry.first].value = std::move(entry.second);
  if (failed != nullptr) *failed = 0;
  return BTGATT_SUCCESS;
}

// --- PDUs -------------------------------------------------------------------

namespace {

uint16_t Le16(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

void Put16(std::vector<uint8_t>* out, uint16_t value) {
  out->push_back(static_cast<uint8_t>(value));
  out->push_back(static_cast<uint8_t>(value >> 8));
}

// Text order of the base UUID 0000xxxx-0000-1000-8000-00805f9b34fb.
constexpr uint8_t kBase[16] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                               0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb};

bool IsShort(const bt_uuid_t& uuid) {
  return uuid.uu[0] == 0 && uuid.uu[1] == 0 &&
         memcmp(uuid.uu + 4, kBase + 4, 12) == 0;
}

bool IsZero(const bt_uuid_t& uuid) {
  for (uint8_t b : uuid.uu) {
    if (b != 0) return false;
  }
  return true;
}

bool IsCommand(uint8_t opcode) { return (opcode & 0x40) != 0; }

// PDUs a server receives that answer nothing: what a server itself sends.
bool IsServerBound(uint8_t opcode) {
  switch (opcode) {
    case kErrorRsp:
    case kMtuRsp:
    case kFindInfoRsp:
    case kFindByTypeRsp:
    case kReadByTypeRsp:
    case kReadRsp:
    case kReadBlobRsp:
    case kReadMultipleRsp:
    case kReadByGroupRsp:
    case kWriteRsp:
    case kPrepareRsp:
    case kExecuteRsp:
    case kNotification:
    case kIndication:
      return false;
    default:
      return true;
  }
}

Served Respond(std::vector<uint8_t> pdu) {
  Served served;
  served.response = std::move(pdu);
  return served;
}

Served Fail(uint8_t request, uint16_t handle, uint8_t error) {
  return Respond(ErrorPdu(request, handle, error));
}

Served Defer(Deferred request) {
  Served served;
  served.deferred = true;
  served.request = std::move(request);
  return served;
}

// The value a read sees: per-link values from the link, the rest from the
// table.
std::vector<uint8_t> StoredValue(const Attribute& a, const ServerLink& link,
                                 uint16_t handle) {
  if (a.holder != Holder::kPerLink) return a.value;
  auto found = link.per_link.find(handle);
  const uint16_t v = found == link.per_link.end() ? 0 : found->second;
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}

// Checks a handle range of a Find Information, Find By Type Value, Read By
// Type or Read By Group Type request.
bool BadRange(uint16_t start, uint16_t end) {
  return start == 0 || start > end;
}

Served FindInformation(const Table& table, const ServerLink& link,
                       const std::vector<uint8_t>& pdu) {
  if (pdu.size() != 5) return Fail(pdu[0], 0, BTGATT_ERROR_INVALID_PDU);
  const uint16_t start = Le16(&pdu[1]), end = Le16(&pdu[3]);
  if (BadRange(start, end))
    return Fail(pdu[0], start, BTGATT_ERROR_INVALID_HANDLE);
  std::vector<uint8_t> out = {kFindInfoRsp, 0};
  size_t entry = 0;
  for (auto it = table.lower_bound(start);
       it != table.end() && it->first <= end; ++it) {
    if (IsZero(it->second.type)) continue;
    const std::vector<uint8_t> uuid = WireUuid(it->second.type);
    if (entry == 0) {
      entry = 2 + uuid.size();
      out[1] = uuid.size() == 2 ? 0x01 : 0x02;
    } else if (2 + uuid.size() != entry) {
      break;  // one format per response
    }
    if (out.size() + entry > link.mtu) break;
    Put16(&out, it->first);
    out.insert(out.end(), uuid.begin(), uuid.end());
  }
  if (entry == 0) return Fail(pdu[0], start, BTGATT_ERROR_ATTRIBUTE_NOT_FOUND);
  return Respond(std::move(out));
}

Served FindByTypeValue(const Table& table, const ServerLink& link,
                       const std::vector<uint8_t>& pdu) {
  if (pdu.size() < 7) return Fail(pdu[0], 0, BTGATT_ERROR_INVALID_PDU);
  const uint16_t start = Le16(&pdu[1]), end = Le16(&pdu[3]);
  if (BadRange(start, end))
    return Fail(pdu[0], start, BTGATT_ERROR_INVALID_HANDLE);
  const bt_uuid_t type = BaseUuid(Le16(&pdu[5]));
  const std::vector<uint8_t> value(pdu.begin() + 7, pdu.end());
  std::vector<uint8_t> out = {kFindByTypeRsp};
  for (auto it = table.lower_bound(start);
       it != table.end() && it->first <= end; ++it) {
    const Attribute& a = it->second;
    // Only values the server holds can be compared.
    if (a.holder == Holder::kApplication || !SameUuid(a.type, type) ||
        StoredValue(a, link, it->first) != value)
      continue;
    if (out.size() + 4 > link.mtu) break;
    Put16(&out, it->first);
    Put16(&out, a.group_end != 0 ? a.group_end : it->first);
  }
  if (out.size() == 1)
    return Fail(pdu[0], start, BTGATT_ERROR_ATTRIBUTE_NOT_FOUND);
  return Respond(std::move(out));
}

Served ReadByType(const Table& table, const ServerLink& link,
                  const std::vector<uint8_t>& pdu, bool group) {
  const uint8_t request = pdu[0];
  if (pdu.size() != 7 && pdu.size() != 21)
    return Fail(request, 0, BTGATT_ERROR_INVALID_PDU);
  const uint16_t start = Le16(&pdu[1]), end = Le16(&pdu[3]);
  if (BadRange(start, end))
    return Fail(request, start, BTGATT_ERROR_INVALID_HANDLE);
  bt_uuid_t type;
  UuidFromWire(&pdu[5], pdu.size() - 5, &type);
  if (group && !SameUuid(type, BaseUuid(kPrimaryServiceType)) &&
      !SameUuid(type, BaseUuid(kSecondaryServiceType))) {
    return Fail(request, start, 0x10);  // Unsupported Group Type
  }
  // Group entries carry the end handle too; a value fills at most the rest
  // of the MTU and the one-byte length field.
  const size_t head = group ? 4 : 2;
  const size_t room = std::min<size_t>(link.mtu - 2 - head, 255 - head);
  std::vector<uint8_t> out = {group ? kReadByGroupRsp : kReadByTypeRsp, 0};
  size_t entry = 0;
  for (auto it = table.lower_bound(start);
       it != table.end() && it->first <= end; ++it) {
    const Attribute& a = it->second;
    if (!SameUuid(a.type, type)) continue;
    const uint8_t error = CheckRead(a, link.security);
    if (error != BTGATT_SUCCESS) {
      if (entry == 0) return Fail(request, it->first, error);
      break;
    }
    if (a.holder == Holder::kApplication) {
      if (entry != 0 || group) break;
      Deferred d;
      d.opcode = kReadByTypeReq;
      d.handle = it->first;
      return Defer(std::move(d));
    }
    std::vector<uint8_t> value = StoredValue(a, link, it->first);
    if (value.size() > room) value.resize(room);
    if (entry == 0) {
      entry = head + value.size();
      out[1] = static_cast<uint8_t>(entry);
    } else if (head + value.size() != entry) {
      break;  // one length per response
    }
    if (out.size() + entry > link.mtu) break;
    Put16(&out, it->first);
    if (group) Put16(&out, a.group_end != 0 ? a.group_end : it->first);
    out.insert(out.end(), value.begin(), value.end());
  }
  if (entry == 0) return Fail(request, start, BTGATT_ERROR_ATTRIBUTE_NOT_FOUND);
  return Respond(std::move(out));
}

Served ReadValue(const Table& table, const ServerLink& link,
                 const std::vector<uint8_t>& pdu) {
  const bool blob = pdu[0] == kReadBlobReq;
  if (pdu.size() != (blob ? 5u : 3u))
    return Fail(pdu[0], 0, BTGATT_ERROR_INVALID_PDU);
  const uint16_t handle = Le16(&pdu[1]);
  const uint16_t offset = blob ? Le16(&pdu[3]) : 0;
  auto found = table.find(handle);
  if (handle == 0 || found == table.end())
    return Fail(pdu[0], handle, BTGATT_ERROR_INVALID_HANDLE);
  const Attribute& a = found->second;
  const uint8_t error = CheckRead(a, link.security);
  if (error != BTGATT_SUCCESS) return Fail(pdu[0], handle, error);
  if (a.holder == Holder::kApplication) {
    Deferred d;
    d.opcode = pdu[0];
    d.handle = handle;
    d.offset = offset;
    return Defer(std::move(d));
  }
  const std::vector<uint8_t> value = StoredValue(a, link, handle);
  if (offset > value.size())
    return Fail(pdu[0], handle, BTGATT_ERROR_INVALID_OFFSET);
  std::vector<uint8_t> out = {blob ? kReadBlobRsp : kReadRsp};
  const size_t n = std::min<size_t>(link.mtu - 1u, value.size() - offset);
  const auto from = value.begin() + static_cast<std::ptrdiff_t>(offset);
  out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(n));
  return Respond(std::move(out));
}

Served ReadMultiple(const Table& table, const ServerLink& link,
                    const ServerOptions& options,
                    const std::vector<uint8_t>& pdu) {
  if (!options.read_multiple)
    return Fail(pdu[0], 0, BTGATT_ERROR_REQUEST_NOT_SUPPORTED);
  if (pdu.size() < 5 || pdu.size() % 2 == 0)
    return Fail(pdu[0], 0, BTGATT_ERROR_INVALID_PDU);
  std::vector<uint8_t> out = {kReadMultipleRsp};
  for (size_t i = 1; i < pdu.size(); i += 2) {
    const uint16_t handle = Le16(&pdu[i]);
    auto found = table.find(handle);
    if (handle == 0 || found == table.end())
      return Fail(pdu[0], handle, BTGATT_ERROR_INVALID_HANDLE);
    const uint8_t error = CheckRead(found->second, link.security);
    if (error != BTGATT_SUCCESS) return Fail(pdu[0], handle, error);
    if (found->second.holder == Holder::kApplication)
      return Fail(pdu[0], handle, BTGATT_ERROR_REQUEST_NOT_SUPPORTED);
    const std::vector<uint8_t> value = StoredValue(found->second, link, handle);
    out.insert(out.end(), value.begin(), value.end());
  }
  if (out.size() > link.mtu) out.resize(link.mtu);
  return Respond(std::move(out));
}

// A Write Request, or (no response) a Write Command.
Served WriteValue(Table* table, ServerLink* link, const ServerOptions& options,
                  const std::vector<uint8_t>& pdu) {
  const bool command = pdu[0] == kWriteCmd;
  if (pdu.size() < 3) {
    if (command) return Served();
    return Fail(pdu[0], 0, BTGATT_ERROR_INVALID_PDU);
  }
  const uint16_t handle = Le16(&pdu[1]);
  std::vector<uint8_t> value(pdu.begin() + 3, pdu.end());
  // A command is never answered, whatever its fate.
  auto refuse = [&](uint8_t error) {
    return command ? Served() : Fail(pdu[0], handle, error);
  };
  auto found = table->find(handle);
  if (handle == 0 || found == table->end())
    return refuse(BTGATT_ERROR_INVALID_HANDLE);
  Attribute* a = &found->second;
  const uint8_t error = CheckWrite(*a, link->security);
  if (error != BTGATT_SUCCESS) return refuse(error);
  if ((a->holder == Holder::kPerLink && value.size() != 2) ||
      value.size() > a->max_length) {
    return refuse(BTGATT_ERROR_INVALID_ATTRIBUTE_LENGTH);
  }
  if (a->holder == Holder::kApplication) {
    Deferred d;
    d.opcode = pdu[0];
    d.handle = handle;
    d.value = std::move(value);
    return Defer(std::move(d));
  }
  if (a->holder == Holder::kPerLink) {
    link->per_link[handle] = Le16(value.data());
  } else {
    StoreAt(&a->value, 0, value, options.writes);
  }
  if (command) return Served();
  return Respond({kWriteRsp});
}

Served PrepareValue(Table* table, ServerLink* link,
                    const std::vector<uint8_t>& pdu) {
  if (pdu.size() < 5) return Fail(pdu[0], 0, BTGATT_ERROR_INVALID_PDU);
  const uint16_t handle = Le16(&pdu[1]);
  const uint16_t offset = Le16(&pdu[3]);
  std::vector<uint8_t> part(pdu.begin() + 5, pdu.end());
  auto found = table->find(handle);
  if (handle == 0 || found == table->end())
    return Fail(pdu[0], handle, BTGATT_ERROR_INVALID_HANDLE);
  // Permissions now; offsets and lengths are checked at execute time.
  const uint8_t error = CheckWrite(found->second, link->security);
  if (error != BTGATT_SUCCESS) return Fail(pdu[0], handle, error);
  if (found->second.holder == Holder::kApplication) {
    ++link->deferred_prepares;
    Deferred d;
    d.opcode = kPrepareReq;
    d.handle = handle;
    d.offset = offset;
    d.value = std::move(part);
    return Defer(std::move(d));
  }
  if (link->queue.writes.size() >= link->queue.limit)
    return Fail(pdu[0], handle, BTGATT_ERROR_PREPARE_QUEUE_FULL);
  link->queue.writes.push_back(PreparedWrite{handle, offset, part});
  // The response echoes the request.
  std::vector<uint8_t> out = pdu;
  out[0] = kPrepareRsp;
  return Respond(std::move(out));
}

Served ExecuteWrites(Table* table, ServerLink* link,
                     const ServerOptions& options,
                     const std::vector<uint8_t>& pdu) {
  if (pdu.size() != 2 || pdu[1] > 0x01)
    return Fail(pdu[0], 0, BTGATT_ERROR_INVALID_PDU);
  const bool commit = pdu[1] == 0x01;
  if (link->deferred_prepares > 0) {
    link->deferred_prepares = 0;
    link->queue.writes.clear();
    Deferred d;
    d.opcode = kExecuteReq;
    d.commit = commit;
    return Defer(std::move(d));
  }
  // Per-link values are built from their parts here; the rest by Execute.
  std::map<uint16_t, std::vector<uint8_t>> per_link;
  PrepareQueue rest;
  rest.limit = link->queue.limit;
  for (const PreparedWrite& w : link->queue.writes) {
    auto found = table->find(w.handle);
    if (found == table->end() || found->second.holder != Holder::kPerLink) {
      rest.writes.push_back(w);
      continue;
    }
    auto slot = per_link.find(w.handle);
    if (slot == per_link.end()) {
      slot = per_link
                 .emplace(w.handle, StoredValue(found->second, *link, w.handle))
                 .first;
    }
    if (w.offset > slot->second.size()) {
      link->queue.writes.clear();
      return Fail(pdu[0], w.handle, BTGATT_ERROR_INVALID_OFFSET);
    }
    slot->second.resize(w.offset);
    slot->second.insert(slot->second.end(), w.bytes.begin(), w.bytes.end());
  }
  link->queue.writes.clear();
  if (commit) {
    for (const auto& entry : per_link) {
      if (entry.second.size() != 2) {
        return Fail(pdu[0], entry.first, BTGATT_ERROR_INVALID_ATTRIBUTE_LENGTH);
      }
    }
  }
  uint16_t failed = 0;
  const uint8_t error = Execute(table, &rest, commit, &failed, options.writes);
  if (error != BTGATT_SUCCESS) return Fail(pdu[0], failed, error);
  if (commit) {
    for (const auto& entry : per_link)
      link->per_link[entry.first] = Le16(entry.second.data());
  }
  return Respond({kExecuteRsp});
}

}  // namespace

bt_uuid_t BaseUuid(uint16_t short_uuid) {
  bt_uuid_t uuid;
  memcpy(uuid.uu, kBase, 16);
  uuid.uu[2] = static_cast<uint8_t>(short_uuid >> 8);
  uuid.uu[3] = static_cast<uint8_t>(short_uuid);
  return uuid;
}

std::vector<uint8_t> WireUuid(const bt_uuid_t& uuid) {
  if (IsShort(uuid)) return {uuid.uu[3], uuid.uu[2]};
  return std::vector<uint8_t>(std::rbegin(uuid.uu), std::rend(uuid.uu));
}

bool UuidFromWire(const uint8_t* bytes, size_t length, bt_uuid_t* uuid) {
  if (length == 2) {
    *uuid = BaseUuid(Le16(bytes));
    return true;
  }
  if (length != 16) return false;
  for (size_t i = 0; i < 16; ++i) uuid->uu[i] = bytes[15 - i];
  return true;
}

bool SameUuid(const bt_uuid_t& a, const bt_uuid_t& b) {
  return memcmp(a.uu, b.uu, 16) == 0;
}

std::vector<uint8_t> ServiceValue(const bt_uuid_t& uuid) {
  return WireUuid(uuid);
}

std::vector<uint8_t> IncludeValue(uint16_t start, uint16_t end,
                                  const bt_uuid_t& uuid) {
  std::vector<uint8_t> value;
  Put16(&value, start);
  Put16(&value, end);
  if (IsShort(uuid)) {
    const std::vector<uint8_t> wire = WireUuid(uuid);
    value.insert(value.end(), wire.begin(), wire.end());
  }
  return value;
}

std::vector<uint8_t> CharacteristicValue(uint8_t properties,
                                         uint16_t value_handle,
                                         const bt_uuid_t& uuid) {
  std::vector<uint8_t> value = {properties};
  Put16(&value, value_handle);
  const std::vector<uint8_t> wire = WireUuid(uuid);
  value.insert(value.end(), wire.begin(), wire.end());
  return value;
}

Attribute Declaration(uint16_t type, std::vector<uint8_t> value,
                      uint16_t group_end) {
  Attribute a{kRead, std::move(value), 0};
  a.max_length = a.value.size();
  a.type = BaseUuid(type);
  a.group_end = group_end;
  return a;
}

std::vector<uint8_t> ReadPdu(uint16_t handle, uint16_t offset) {
  std::vector<uint8_t> pdu = {offset == 0 ? kReadReq : kReadBlobReq};
  Put16(&pdu, handle);
  if (offset != 0) Put16(&pdu, offset);
  return pdu;
}

std::vector<uint8_t> WritePdu(uint16_t handle,
                              const std::vector<uint8_t>& value, bool command) {
  std::vector<uint8_t> pdu = {command ? kWriteCmd : kWriteReq};
  Put16(&pdu, handle);
  pdu.insert(pdu.end(), value.begin(), value.end());
  return pdu;
}

std::vector<uint8_t> PreparePdu(uint16_t handle, uint16_t offset,
                                const std::vector<uint8_t>& part) {
  std::vector<uint8_t> pdu = {kPrepareReq};
  Put16(&pdu, handle);
  Put16(&pdu, offset);
  pdu.insert(pdu.end(), part.begin(), part.end());
  return pdu;
}

std::vector<uint8_t> ExecutePdu(bool commit) {
  return {kExecuteReq, static_cast<uint8_t>(commit ? 0x01 : 0x00)};
}

std::vector<uint8_t> MtuPdu(uint16_t client_mtu) {
  std::vector<uint8_t> pdu = {kMtuReq};
  Put16(&pdu, client_mtu);
  return pdu;
}

uint16_t HandleOfPdu(const std::vector<uint8_t>& pdu) {
  return pdu.size() >= 3 ? Le16(&pdu[1]) : 0;
}

std::vector<uint8_t> ErrorPdu(uint8_t request, uint16_t handle, uint8_t error) {
  std::vector<uint8_t> pdu = {kErrorRsp, request};
  Put16(&pdu, handle);
  pdu.push_back(error);
  return pdu;
}

uint8_t ErrorOfPdu(const std::vector<uint8_t>& pdu) {
  return pdu.size() == 5 && pdu[0] == kErrorRsp ? pdu[4] : 0;
}

Served Serve(Table* table, ServerLink* link, const ServerOptions& options,
             const std::vector<uint8_t>& pdu) {
  if (pdu.empty()) return Served();
  const uint8_t opcode = pdu[0];
  if (!IsServerBound(opcode)) return Served();
  if (opcode == kConfirmation) return Served();
  if (opcode == kWriteCmd) return WriteValue(table, link, options, pdu);
  if (IsCommand(opcode)) return Served();  // unknown commands are dropped
  // A bearer carries at most its MTU in one PDU (the MTU request always
  // fits the default).
  if (pdu.size() > std::max<size_t>(link->mtu, kMinMtu))
    return Fail(opcode, 0, BTGATT_ERROR_INVALID_PDU);
  switch (opcode) {
    case kMtuReq: {
      if (pdu.size() != 3) return Fail(opcode, 0, BTGATT_ERROR_INVALID_PDU);
      const uint16_t client = Le16(&pdu[1]);
      const uint16_t server = std::max(options.mtu, kMinMtu);
      link->mtu = std::max(kMinMtu, std::min(client, server));
      std::vector<uint8_t> out = {kMtuRsp};
      Put16(&out, server);
      return Respond(std::move(out));
    }
    case kFindInfoReq:
      return FindInformation(*table, *link, pdu);
    case kFindByTypeReq:
      return FindByTypeValue(*table, *link, pdu);
    case kReadByTypeReq:
      return ReadByType(*table, *link, pdu, false);
    case kReadByGroupReq:
      return ReadByType(*table, *link, pdu, true);
    case kReadReq:
    case kReadBlobReq:
      return ReadValue(*table, *link, pdu);
    case kReadMultipleReq:
      return ReadMultiple(*table, *link, options, pdu);
    case kWriteReq:
      return WriteValue(table, link, options, pdu);
    case kPrepareReq:
      return PrepareValue(table, link, pdu);
    case kExecuteReq:
      return ExecuteWrites(table, link, options, pdu);
    default:
      return Fail(opcode, 0, BTGATT_ERROR_REQUEST_NOT_SUPPORTED);
  }
}

// --- The client's side ------------------------------------------------------

namespace {

struct FoundService {
  uint16_t start = 0;
  uint16_t end = 0;
  bt_uuid_t uuid{};
  bool primary = true;
};

// Runs a loop of one kind of request over [start, end]: `request` builds
// the PDU for the next start handle, `take` reads a response (the expected
// opcode, more than one byte) and returns the last handle it covered.
// Attribute Not Found ends the loop; so does reaching the range's end.
bool Loop(
    const Exchange& exchange, uint16_t start, uint16_t end, uint8_t expected,
    const std::function<std::vector<uint8_t>(uint16_t)>& request,
    const std::function<bool(const std::vector<uint8_t>&, uint16_t*)>& take,
    uint8_t* error) {
  uint32_t next = start;
  while (next <= end) {
    std::vector<uint8_t> response;
    if (!exchange(request(static_cast<uint16_t>(next)), &response)) {
      *error = 0;
      return false;
    }
    const uint8_t code = ErrorOfPdu(response);
    if (code == BTGATT_ERROR_ATTRIBUTE_NOT_FOUND) return true;
    if (code != 0) {
      *error = code;
      return false;
    }
    uint16_t last = 0;
    if (response.size() < 2 || response[0] != expected ||
        !take(response, &last) || last < next) {
      *error = BTGATT_ERROR_INVALID_PDU;  // a server that does not progress
      return false;
    }
    next = static_cast<uint32_t>(last) + 1;
  }
  return true;
}

std::vector<uint8_t> RangeRequest(uint8_t opcode, uint16_t start, uint16_t end,
                                  const std::vector<uint8_t>& tail) {
  std::vector<uint8_t> pdu = {opcode};
  Put16(&pdu, start);
  Put16(&pdu, end);
  pdu.insert(pdu.end(), tail.begin(), tail.end());
  return pdu;
}

btgatt_db_element_t Element(btgatt_db_attribute_type_t type,
                            const bt_uuid_t& uuid, uint16_t handle) {
  btgatt_db_element_t e{};
  e.type = type;
  e.uuid = uuid;
  e.attribute_handle = e.start_handle = e.end_handle = handle;
  return e;
}

}  // namespace

bool Discover(const Exchange& exchange, const bt_uuid_t* filter, uint16_t start,
              uint16_t end, std::vector<btgatt_db_element_t>* elements,
              uint8_t* error) {
  *error = 0;
  std::vector<FoundService> services;
  bool ok;
  if (filter != nullptr) {
    std::vector<uint8_t> tail;
    Put16(&tail, kPrimaryServiceType);
    const std::vector<uint8_t> wire = WireUuid(*filter);
    tail.insert(tail.end(), wire.begin(), wire.end());
    ok = Loop(
        exchange, start, end, kFindByTypeRsp,
        [&](uint16_t from) {
          return RangeRequest(kFindByTypeReq, from, end, tail);
        },
        [&](const std::vector<uint8_t>& rsp, uint16_t* last) {
          if ((rsp.size() - 1) % 4 != 0) return false;
          for (size_t i = 1; i + 4 <= rsp.size(); i += 4) {
            services.push_back(
                FoundService{Le16(&rsp[i]), Le16(&rsp[i + 2]), *filter, true});
            *last = Le16(&rsp[i + 2]);
          }
          return true;
        },
        error);
  } else {
    ok = Loop(
        exchange, start, end, kReadByGroupRsp,
        [&](uint16_t from) {
          std::vector<uint8_t> tail;
          Put16(&tail, kPrimaryServiceType);
          return RangeRequest(kReadByGroupReq, from, end, tail);
        },
        [&](const std::vector<uint8_t>& rsp, uint16_t* last) {
          const size_t n = rsp[1];
          if ((n != 6 && n != 20) || (rsp.size() - 2) % n != 0) return false;
          for (size_t i = 2; i + n <= rsp.size(); i += n) {
            FoundService found;
            found.start = Le16(&rsp[i]);
            found.end = Le16(&rsp[i + 2]);
            UuidFromWire(&rsp[i + 4], n - 4, &found.uuid);
            services.push_back(found);
            *last = found.end;
          }
          return true;
        },
        error);
  }
  if (!ok) return false;

  std::vector<btgatt_db_element_t> out;
  // Every service found is walked; a secondary service found through an
  // include joins the walk. The listing is in handle order.
  std::vector<FoundService> todo = services;
  std::map<uint16_t, bool> known;
  for (const FoundService& f : services) known[f.start] = true;
  std::map<uint16_t, std::vector<btgatt_db_element_t>> by_service;
  for (size_t next = 0; next < todo.size(); ++next) {
    const FoundService service = todo[next];
    std::vector<btgatt_db_element_t>& list = by_service[service.start];
    btgatt_db_element_t head =
        Element(service.primary ? BTGATT_DB_PRIMARY_SERVICE
                                : BTGATT_DB_SECONDARY_SERVICE,
                service.uuid, service.start);
    head.end_handle = service.end;
    list.push_back(head);
    if (service.end == service.start) continue;
    const uint16_t inner = static_cast<uint16_t>(service.start + 1);
    std::vector<uint8_t> include_type, characteristic_type;
    Put16(&include_type, kIncludeType);
    Put16(&characteristic_type, kCharacteristicType);
    // Included services.
    std::vector<btgatt_db_element_t> includes;
    ok = Loop(
        exchange, inner, service.end, kReadByTypeRsp,
        [&](uint16_t from) {
          return RangeRequest(kReadByTypeReq, from, service.end, include_type);
        },
        [&](const std::vector<uint8_t>& rsp, uint16_t* last) {
          const size_t n = rsp[1];
          if ((n != 8 && n != 6) || (rsp.size() - 2) % n != 0) return false;
          for (size_t i = 2; i + n <= rsp.size(); i += n) {
            btgatt_db_element_t e =
                Element(BTGATT_DB_INCLUDED_SERVICE, bt_uuid_t{}, Le16(&rsp[i]));
            e.start_handle = Le16(&rsp[i + 2]);
            e.end_handle = Le16(&rsp[i + 4]);
            if (n == 8) UuidFromWire(&rsp[i + 6], 2, &e.uuid);
            includes.push_back(e);
            *last = e.attribute_handle;
          }
          return true;
        },
        error);
    if (!ok) return false;
    for (btgatt_db_element_t& e : includes) {
      if (IsZero(e.uuid)) {
        // A 128-bit UUID is read from the included service's declaration.
        std::vector<uint8_t> rsp;
        std::vector<uint8_t> read = {kReadReq};
        Put16(&read, e.start_handle);
        if (!exchange(read, &rsp)) return false;
        *error = ErrorOfPdu(rsp);
        if (*error != 0) return false;
        if (rsp.size() != 17 || rsp[0] != kReadRsp ||
            !UuidFromWire(&rsp[1], 16, &e.uuid)) {
          *error = BTGATT_ERROR_INVALID_PDU;
          return false;
        }
      }
      list.push_back(e);
      if (!known[e.start_handle] &&
          (filter == nullptr || SameUuid(*filter, e.uuid))) {
        known[e.start_handle] = true;
        todo.push_back(
            FoundService{e.start_handle, e.end_handle, e.uuid, false});
      }
    }
    // Characteristics.
    struct Found {
      uint16_t declaration;
      btgatt_db_element_t element;
    };
    std::vector<Found> characteristics;
    ok = Loop(
        exchange, inner, service.end, kReadByTypeRsp,
        [&](uint16_t from) {
          return RangeRequest(kReadByTypeReq, from, service.end,
                              characteristic_type);
        },
        [&](const std::vector<uint8_t>& rsp, uint16_t* last) {
          const size_t n = rsp[1];
          if ((n != 7 && n != 21) || (rsp.size() - 2) % n != 0) return false;
          for (size_t i = 2; i + n <= rsp.size(); i += n) {
            btgatt_db_element_t e = Element(BTGATT_DB_CHARACTERISTIC,
                                            bt_uuid_t{}, Le16(&rsp[i + 3]));
            e.properties = rsp[i + 2];
            UuidFromWire(&rsp[i + 5], n - 5, &e.uuid);
            characteristics.push_back(Found{Le16(&rsp[i]), e});
            *last = Le16(&rsp[i]);
          }
          return true;
        },
        error);
    if (!ok) return false;
    // Descriptors: from after a value to before the next declaration.
    for (size_t c = 0; c < characteristics.size(); ++c) {
      list.push_back(characteristics[c].element);
      const uint32_t first =
          static_cast<uint32_t>(characteristics[c].element.attribute_handle) +
          1;
      const uint32_t last = c + 1 < characteristics.size()
                                ? characteristics[c + 1].declaration - 1u
                                : service.end;
      if (first > last) continue;
      ok = Loop(
          exchange, static_cast<uint16_t>(first), static_cast<uint16_t>(last),
          kFindInfoRsp,
          [&](uint16_t from) {
            return RangeRequest(kFindInfoReq, from, static_cast<uint16_t>(last),
                                {});
          },
          [&](const std::vector<uint8_t>& rsp, uint16_t* end_seen) {
            const size_t n = rsp[1] == 0x01 ? 4 : rsp[1] == 0x02 ? 18 : 0;
            if (n == 0 || (rsp.size() - 2) % n != 0) return false;
            for (size_t i = 2; i + n <= rsp.size(); i += n) {
              btgatt_db_element_t e =
                  Element(BTGATT_DB_DESCRIPTOR, bt_uuid_t{}, Le16(&rsp[i]));
              UuidFromWire(&rsp[i + 2], n - 2, &e.uuid);
              list.push_back(e);
              *end_seen = e.attribute_handle;
            }
            return true;
          },
          error);
      if (!ok) return false;
    }
  }
  for (auto& entry : by_service)
    out.insert(out.end(), entry.second.begin(), entry.second.end());
  for (size_t i = 0; i < out.size(); ++i) out[i].id = static_cast<int>(i) + 1;
  *elements = std::move(out);
  return true;
}

namespace {
std::string HandleText(unsigned value) {
  char text[8];
  snprintf(text, sizeof(text), "0x%04x", value & 0xFFFFu);
  return text;
}
}  // namespace

std::string PduText(const std::vector<uint8_t>& pdu) {
  if (pdu.empty()) return "empty";
  char text[64];
  auto handle_at = [&](size_t i) -> unsigned {
    return pdu.size() >= i + 2 ? Le16(&pdu[i]) : 0u;
  };
  switch (pdu[0]) {
    case kFindInfoReq:
      snprintf(text, sizeof(text), "find_information 0x%04x-0x%04x",
               handle_at(1), handle_at(3));
      break;
    case kFindByTypeReq:
      snprintf(text, sizeof(text), "find_by_type_value 0x%04x-0x%04x 0x%04x",
               handle_at(1), handle_at(3), handle_at(5));
      break;
    case kReadByTypeReq:
    case kReadByGroupReq:
      snprintf(text, sizeof(text), "%s 0x%04x-0x%04x %s",
               pdu[0] == kReadByTypeReq ? "read_by_type" : "read_by_group_type",
               handle_at(1), handle_at(3),
               pdu.size() == 7 ? HandleText(handle_at(5)).c_str() : "uuid128");
      break;
    case kReadMultipleReq:
      snprintf(text, sizeof(text), "read_multiple len=%zu", pdu.size() - 1);
      break;
    default:
      snprintf(text, sizeof(text), "opcode 0x%02x len=%zu", pdu[0], pdu.size());
      break;
  }
  return text;
}

}  // namespace att
}  // namespace bt_sim
