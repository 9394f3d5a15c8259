#include "att.h"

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
  if (attribute.permissions & kNeedsAuthorization) {
    return BTGATT_ERROR_INSUFFICIENT_AUTHORIZATION;
  }
  if (attribute.permissions & kNeedsKeySize)
    return BTGATT_ERROR_INSUFFICIENT_KEY_SIZE;
  return BTGATT_SUCCESS;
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
  const size_t room = mtu > 1 ? mtu - 1u : 0u;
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
  if (queue->writes.size() >= queue->limit)
    return BTGATT_ERROR_PREPARE_QUEUE_FULL;
  queue->writes.push_back(PreparedWrite{handle, offset, bytes});
  return BTGATT_SUCCESS;
}

uint8_t Execute(Table* table, PrepareQueue* queue, bool commit,
                WriteMode mode) {
  std::vector<PreparedWrite> writes;
  writes.swap(queue->writes);
  if (!commit) return BTGATT_SUCCESS;
  // Build every new value first, so that a bad part writes nothing.
  std::map<uint16_t, std::vector<uint8_t>> values;
  for (const PreparedWrite& write : writes) {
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
  return BTGATT_SUCCESS;
}

}  // namespace att
}  // namespace bt_sim
