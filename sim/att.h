/*
 * The attribute protocol of the simulated peer, as pure functions over an
 * attribute table: read and blob read at an offset, write, a prepare queue
 * with a limit, execute. Each answers with a value or an ATT error code
 * (BTGATT_ERROR_*), as a server would put it in an Error Response.
 *
 * No threads, no locks, no global state: the caller owns the table and the
 * queue (the stack keeps them under its mutex) and the unit tests call these
 * directly.
 */
#pragma once

#include <stdint.h>

#include <map>
#include <vector>

#include "bthal/gatt.h"

namespace bt_sim {
namespace att {

// Largest attribute value ATT carries.
constexpr size_t kMaxValueLength = 512;

// Access an attribute allows. A read or write that the attribute does not
// allow at all is refused with "read/write not permitted"; one that it
// allows only on an authenticated link, with an authorization or with a
// long key fails with that error on a link that lacks it.
enum Permission : uint8_t {
  kRead = 1u << 0,
  kWrite = 1u << 1,
  kNeedsAuthentication = 1u << 2,
  kNeedsAuthorization = 1u << 3,
  kNeedsKeySize = 1u << 4,
};

struct Attribute {
  uint8_t permissions = 0;
  std::vector<uint8_t> value;
  size_t max_length = kMaxValueLength;
};

// Attributes by handle.
using Table = std::map<uint16_t, Attribute>;

// What the link offers the attribute's requirements.
struct Security {
  bool authenticated = false;
};

// A value, or an ATT error with no value.
struct Answer {
  uint8_t error = BTGATT_SUCCESS;
  std::vector<uint8_t> value;
};

// Read Request (offset 0) or Read Blob Request: at most `mtu` - 1 bytes of
// the value from `offset`. An offset past the end is 0x07; an offset equal
// to the length reads nothing.
Answer Read(const Table& table, uint16_t handle, size_t offset, uint16_t mtu,
            const Security& security);

// Reads the whole value as a client does: a read, then blob reads while a
// full answer came. The number of requests is stored in *requests.
Answer ReadLong(const Table& table, uint16_t handle, uint16_t mtu,
                const Security& security, int* requests);

// How a write stores its bytes from its offset on: the value ends where the
// write ended (kReplace), or a shorter write overwrites that many bytes and
// the rest stay (kInPlace). A server may do either.
enum class WriteMode { kReplace, kInPlace };

// Stores `bytes` at `offset` of `value` in the way `mode` says; the offset
// lies within the value.
void StoreAt(std::vector<uint8_t>* value, size_t offset,
             const std::vector<uint8_t>& bytes, WriteMode mode);

// Write Request: stores the value at offset 0 (StoreAt). Longer than the
// attribute's maximum is 0x0D.
uint8_t Write(Table* table, uint16_t handle, const std::vector<uint8_t>& value,
              const Security& security, WriteMode mode = WriteMode::kReplace);

struct PreparedWrite {
  uint16_t handle;
  uint16_t offset;
  std::vector<uint8_t> bytes;
};

// The prepare queue of one link.
struct PrepareQueue {
  std::vector<PreparedWrite> writes;
  size_t limit = 64;
};

// Prepare Write Request: checks the attribute and its permissions, then
// queues the part. A full queue is 0x09 (the queue is kept as it was).
uint8_t Prepare(const Table& table, PrepareQueue* queue, uint16_t handle,
                uint16_t offset, const std::vector<uint8_t>& bytes,
                const Security& security);

// Execute Write Request: with `commit`, applies every queued part in order,
// each stored at its offset (StoreAt), all or none (an offset beyond the
// value's current end is 0x07, a value longer than the maximum 0x0D, and
// nothing is written); without, drops them. The queue is empty afterwards
// either way.
uint8_t Execute(Table* table, PrepareQueue* queue, bool commit,
                WriteMode mode = WriteMode::kReplace);

}  // namespace att
}  // namespace bt_sim
