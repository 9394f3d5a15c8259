/*
 * The attribute protocol of the simulated stack, as pure functions over an
 * attribute table.
 *
 * Two layers. The value layer: read and blob read at an offset, write, a
 * prepare queue with a limit, execute; each answers with a value or an ATT
 * error code (BTGATT_ERROR_*). The PDU layer: Serve takes one request PDU
 * as it came over the bearer and gives the response PDU a server sends
 * (or none, for a command), answering discovery (Read By Group Type, Find
 * By Type Value, Read By Type, Find Information), reads (Read, Read Blob,
 * Read Multiple), writes, prepared writes and the MTU exchange from the
 * table; an attribute whose value the application holds (the local server's
 * characteristics) is checked here and then handed back as Deferred, for
 * the caller to pass on. Discover runs the client's side of discovery over
 * any server reached through an exchange function.
 *
 * No threads, no locks, no global state: the caller owns the table, the
 * link state and the queue (the stack keeps them under its mutex) and the
 * unit tests call these directly.
 */
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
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
  // Read, or write, only on an encrypted link (else 0x0F).
  kReadEncrypted = 1u << 5,
  kWriteEncrypted = 1u << 6,
};

// How an attribute's value is held.
enum class Holder : uint8_t {
  kTable,        // in the table (declarations, the peer's values)
  kPerLink,      // one 2-byte value per link (configuration descriptors)
  kApplication,  // by the application: Serve defers the request
};

struct Attribute {
  uint8_t permissions = 0;
  std::vector<uint8_t> value;
  size_t max_length = kMaxValueLength;
  // The attribute type in text order (bt_uuid_t form); a zero type is
  // taken for an untyped value, found by no type search.
  bt_uuid_t type{};
  Holder holder = Holder::kTable;
  // For a grouping declaration (a service): the last handle of its group.
  uint16_t group_end = 0;
};

// Attributes by handle.
using Table = std::map<uint16_t, Attribute>;

// What the link offers the attribute's requirements: pairing raises it
// (encryption, then authentication with protection against a man in the
// middle, which encrypts too).
struct Security {
  bool encrypted = false;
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
// The handle of the part that failed is stored in *failed when given.
uint8_t Execute(Table* table, PrepareQueue* queue, bool commit,
                uint16_t* failed = nullptr,
                WriteMode mode = WriteMode::kReplace);

// --- PDUs -------------------------------------------------------------------

enum Opcode : uint8_t {
  kErrorRsp = 0x01,
  kMtuReq = 0x02,
  kMtuRsp = 0x03,
  kFindInfoReq = 0x04,
  kFindInfoRsp = 0x05,
  kFindByTypeReq = 0x06,
  kFindByTypeRsp = 0x07,
  kReadByTypeReq = 0x08,
  kReadByTypeRsp = 0x09,
  kReadReq = 0x0A,
  kReadRsp = 0x0B,
  kReadBlobReq = 0x0C,
  kReadBlobRsp = 0x0D,
  kReadMultipleReq = 0x0E,
  kReadMultipleRsp = 0x0F,
  kReadByGroupReq = 0x10,
  kReadByGroupRsp = 0x11,
  kWriteReq = 0x12,
  kWriteRsp = 0x13,
  kPrepareReq = 0x16,
  kPrepareRsp = 0x17,
  kExecuteReq = 0x18,
  kExecuteRsp = 0x19,
  kNotification = 0x1B,
  kIndication = 0x1D,
  kConfirmation = 0x1E,
  kWriteCmd = 0x52,
};

// The default and smallest ATT MTU of an LE bearer.
constexpr uint16_t kMinMtu = 23;

// GATT attribute types.
constexpr uint16_t kPrimaryServiceType = 0x2800;
constexpr uint16_t kSecondaryServiceType = 0x2801;
constexpr uint16_t kIncludeType = 0x2802;
constexpr uint16_t kCharacteristicType = 0x2803;
constexpr uint16_t kCccdType = 0x2902;

// A 16-bit UUID on the Bluetooth base UUID, in text order.
bt_uuid_t BaseUuid(uint16_t short_uuid);
// The UUID as ATT carries it: 2 bytes little-endian when it is on the base
// UUID, else 16 bytes little-endian.
std::vector<uint8_t> WireUuid(const bt_uuid_t& uuid);
// The UUID of 2 or 16 wire bytes; false for another length.
bool UuidFromWire(const uint8_t* bytes, size_t length, bt_uuid_t* uuid);
bool SameUuid(const bt_uuid_t& a, const bt_uuid_t& b);

// Declaration values as a server stores them: a service's UUID (2 or 16
// bytes); an include's start, end and, for a 16-bit UUID, the UUID (6 or 4
// bytes); a characteristic's properties, value handle and UUID (5 or 19).
std::vector<uint8_t> ServiceValue(const bt_uuid_t& uuid);
std::vector<uint8_t> IncludeValue(uint16_t start, uint16_t end,
                                  const bt_uuid_t& uuid);
std::vector<uint8_t> CharacteristicValue(uint8_t properties,
                                         uint16_t value_handle,
                                         const bt_uuid_t& uuid);

// One bearer's state on the server's side.
struct ServerLink {
  uint16_t mtu = kMinMtu;
  Security security;
  PrepareQueue queue;
  std::map<uint16_t, uint16_t> per_link;  // kPerLink values, by handle
  // Prepared writes handed to the application since the last execute.
  int deferred_prepares = 0;
};

// What the server supports beyond the mandatory requests.
struct ServerOptions {
  uint16_t mtu = 247;  // the server's receive MTU
  bool read_multiple = true;
  WriteMode writes = WriteMode::kReplace;  // how its writes store a value
};

// A request on an application-held value, checked and left to the caller.
struct Deferred {
  uint8_t opcode = 0;  // kReadReq (also for a Read By Type on the value),
                       // kReadBlobReq, kWriteReq, kWriteCmd, kPrepareReq,
                       // kExecuteReq
  uint16_t handle = 0;
  uint16_t offset = 0;
  std::vector<uint8_t> value;
  bool commit = false;  // Execute Write flags 0x01
};

struct Served {
  std::vector<uint8_t> response;  // empty: nothing goes back
  bool deferred = false;          // `request` holds what to pass on
  Deferred request;
};

// Answers one PDU received on `link`. A request the server does not know
// is 0x06; an unknown command (bit 6 of the opcode) is dropped; a PDU too
// short or too long for its opcode is 0x04.
Served Serve(Table* table, ServerLink* link, const ServerOptions& options,
             const std::vector<uint8_t>& pdu);

// A declaration as a server stores it: readable, of GATT type `type`
// (kPrimaryServiceType, ...), with its wire-form value; a service's carries
// its group's end in `group_end`.
Attribute Declaration(uint16_t type, std::vector<uint8_t> value,
                      uint16_t group_end = 0);

// Request PDUs a client sends: Read (offset 0) or Read Blob, Write Request
// or Write Command, Prepare Write, Execute Write, Exchange MTU.
std::vector<uint8_t> ReadPdu(uint16_t handle, uint16_t offset);
std::vector<uint8_t> WritePdu(uint16_t handle,
                              const std::vector<uint8_t>& value, bool command);
std::vector<uint8_t> PreparePdu(uint16_t handle, uint16_t offset,
                                const std::vector<uint8_t>& part);
std::vector<uint8_t> ExecutePdu(bool commit);
std::vector<uint8_t> MtuPdu(uint16_t client_mtu);
// The handle a PDU carries after its opcode (0 when it is too short).
uint16_t HandleOfPdu(const std::vector<uint8_t>& pdu);

// Error Response PDU.
std::vector<uint8_t> ErrorPdu(uint8_t request, uint16_t handle, uint8_t error);
// The ATT error of an Error Response, 0 when `pdu` is no Error Response.
uint8_t ErrorOfPdu(const std::vector<uint8_t>& pdu);

// --- The client's side ------------------------------------------------------

// Sends a request and stores the response; false when none came.
using Exchange = std::function<bool(const std::vector<uint8_t>& request,
                                    std::vector<uint8_t>* response)>;

// Discovers the server's database as a GATT client does: primary services
// (every one, or those of `filter`), their included services (a secondary
// one among them is listed as a service too), characteristics and
// descriptors, each loop ended by Attribute Not Found or the handle range's
// end. The elements come in get_gatt_db order with ids from 1. Returns
// false when an exchange failed (no answer, or an error other than 0x0A),
// with the ATT error in *error (0 when no answer came).
bool Discover(const Exchange& exchange, const bt_uuid_t* filter, uint16_t start,
              uint16_t end, std::vector<btgatt_db_element_t>* elements,
              uint8_t* error);

// A short text naming a PDU for logs: "read 0x0013",
// "read_by_type 0x0001-0xffff 0x2803", ...
std::string PduText(const std::vector<uint8_t>& pdu);

}  // namespace att
}  // namespace bt_sim
