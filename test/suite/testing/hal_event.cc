/*
 * Fills an Event from a callback's arguments and renders it as text. The header's Copier calls the
 * internal setters in two passes: the first stores the plain values, including the COUNT and
 * LENGTH that end up in count and len, and the second copies the arrays those two fields size, so
 * the order of the passes matters. SetValue keeps each plain value twice, in the values list and,
 * when its name is known, in a field of its own. The lookups and Text() work from the values list,
 * and Text() adds the pieces that came from records.
 */
#include "testing/hal_event.h"

#include <stdio.h>

#include <stdexcept>

#include "service/hal/text_helpers.h"
#include "testing/hal_printers.h"

namespace hal_event {
namespace {

// The mask keeps the low 32 bits, because a negative int widened to 64 bits would otherwise print
// as sixteen digits: -1 gives 0xffffffff. Small codes are padded to two digits, so 5 gives 0x05.
std::string Hex(int64_t value) {
  char text[24];
  snprintf(text, sizeof(text), "0x%02llx",
           static_cast<unsigned long long>(value) & 0xFFFFFFFFull);
  return text;
}

// The ATT error codes a GATT status carries (rule 11), by the names the
// ATT rules give them.
const char* AttErrorName(int code) {
  switch (code) {
    case BTGATT_SUCCESS:
      return "success";
    case BTGATT_ERROR_INVALID_HANDLE:
      return "invalid handle";
    case BTGATT_ERROR_READ_NOT_PERMITTED:
      return "read not permitted";
    case BTGATT_ERROR_WRITE_NOT_PERMITTED:
      return "write not permitted";
    case BTGATT_ERROR_INVALID_PDU:
      return "invalid PDU";
    case BTGATT_ERROR_INSUFFICIENT_AUTHENTICATION:
      return "insufficient authentication";
    case BTGATT_ERROR_REQUEST_NOT_SUPPORTED:
      return "request not supported";
    case BTGATT_ERROR_INVALID_OFFSET:
      return "invalid offset";
    case BTGATT_ERROR_INSUFFICIENT_AUTHORIZATION:
      return "insufficient authorization";
    case BTGATT_ERROR_PREPARE_QUEUE_FULL:
      return "prepare queue full";
    case BTGATT_ERROR_ATTRIBUTE_NOT_FOUND:
      return "attribute not found";
    case BTGATT_ERROR_ATTRIBUTE_NOT_LONG:
      return "attribute not long";
    case BTGATT_ERROR_INSUFFICIENT_KEY_SIZE:
      return "insufficient key size";
    case BTGATT_ERROR_INVALID_ATTRIBUTE_LENGTH:
      return "invalid attribute value length";
    case BTGATT_ERROR_UNLIKELY:
      return "unlikely error";
    case BTGATT_ERROR_INSUFFICIENT_ENCRYPTION:
      return "insufficient encryption";
    // Null makes GattStatusText fall back to the hex number alone.
    default:
      return nullptr;
  }
}

std::string Named(const char* name, int64_t value) {
  return hal_printers::Describe(name, "unknown", static_cast<int>(value));
}

}  // namespace

std::string GattStatusText(int status) {
  const char* name = AttErrorName(status);
  return name != nullptr ? std::string(name) + " (" + Hex(status) + ")"
                         : Hex(status);
}

std::string ValueText(const Value& v) {
  namespace hal = bluetooth::hal;
  // The enumeration and status cases work on this narrowed int; kNumber and kFlag use the full
  // 64-bit value.
  const int value = static_cast<int>(v.value);
  switch (v.shown) {
    case Shown::kNumber:
      return std::to_string(v.value);
    case Shown::kFlag:
      return v.value != 0 ? "true" : "false";
    case Shown::kStatus:
      return StatusDescription(static_cast<bt_status_t>(value));
    case Shown::kGattStatus:
      return GattStatusText(value);
    case Shown::kAdapterState:
      return Named(hal::AdapterStateName(value), value);
    case Shown::kDiscoveryState:
      return Named(hal::DiscoveryStateName(value), value);
    case Shown::kBondState:
      return Named(hal::BondStateName(value), value);
    case Shown::kAclState:
      return Named(hal::AclStateName(value), value);
    case Shown::kSspVariant:
      return Named(hal::SspVariantName(value), value);
    case Shown::kThreadEvent:
      return Named(hal::ThreadEventName(value), value);
    case Shown::kPropertyType:
      return Named(hal::PropertyTypeName(value), value);
  }
  // Reached only when shown holds none of the enumerators; the switch has no default, so a
  // compiler can warn when a new enumerator lacks a case.
  return std::to_string(v.value);
}

std::string AddressText(const bt_bdaddr_t& a) {
  return bluetooth::hal::AddressText(&a);
}

std::string BytesText(const std::vector<uint8_t>& bytes) {
  std::string text = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    char b[4];
    snprintf(b, sizeof(b), "%02x", bytes[i]);
    if (i > 0) text += " ";
    text += b;
    // At most 32 bytes are written out. A 40-byte value gets its 32nd pair at i == 31, then " ...
    // (40 bytes)", while a value of exactly 32 bytes ends without the suffix.
    if (i == 31 && bytes.size() > 32) {
      text += " ... (" + std::to_string(bytes.size()) + " bytes)";
      break;
    }
  }
  return text + "]";
}

namespace {

const Value* Find(const std::vector<Value>& values, const std::string& name) {
  for (const Value& v : values) {
    if (name == v.name) return &v;
  }
  return nullptr;
}

}  // namespace

// Looks in the list of arguments, not in the fields, so asking for an argument the callback did
// not carry throws and names both, where a field would quietly give its default. Inside Event the
// plain name Value means this method, hence the qualified type below.
int64_t Event::Value(const std::string& wanted) const {
  const hal_event::Value* found = Find(values, wanted);
  if (found == nullptr) {
    throw std::out_of_range("the " + name + " event has no value named " +
                            wanted);
  }
  return found->value;
}

bool Event::Has(const std::string& wanted) const {
  return Find(values, wanted) != nullptr;
}

// The numbers follow the order of the SetValue calls. A handle or length taken from a
// notification's or read's record is not among them, since SetNotification and SetRead write only
// the fields.
std::vector<long> Event::Values() const {
  std::vector<long> numbers;
  for (const hal_event::Value& v : values) {
    numbers.push_back(static_cast<long>(v.value));
  }
  return numbers;
}

// Empty when the callback carried no address or a null one, because SetAddress then leaves
// has_address false.
std::string Event::Address() const {
  return has_address ? AddressText(bda) : std::string();
}

std::string Event::Text() const {
  std::string text = name + "(";
  bool first = true;
  auto add = [&](const std::string& piece) {
    if (!first) text += ", ";
    text += piece;
    first = false;
  };
  for (const hal_event::Value& v : values) {
    add(std::string(v.name) + "=" + ValueText(v));
  }
  // These callbacks bring the handle inside a record, so it never enters the values list and has
  // to be added from the field.
  if (name == "notify" || name == "read_characteristic" ||
      name == "read_descriptor") {
    add("handle=" + std::to_string(handle));
    if (name == "notify") add("is_notify=" + std::to_string(is_notify));
  }
  // Testing len as well as value keeps a reported length visible when no bytes were copied. The
  // two can differ, as len is the module's figure and value is capped by SetBytes.
  if (!value.empty() || len > 0) {
    add("len=" + std::to_string(len) + ", value=" + BytesText(value));
  }
  for (const Property& p : properties) {
    add("{type=" + Named(bluetooth::hal::PropertyTypeName(p.type), p.type) +
        ", len=" + std::to_string(p.value.size()) +
        ", val=" + BytesText(p.value) + "}");
  }
  if (!db.empty()) add("db: " + std::to_string(db.size()) + " elements");
  if (has_address) add("bda=" + AddressText(bda));
  return text + ")";
}

namespace internal {

// Stores the name pointer without copying the text, so the string must outlive the event. A name
// that matches no field is still kept in the list, where Event::Value and Text() find it.
void SetValue(Event* e, const char* name, int64_t value, Shown shown) {
  e->values.push_back(Value{name, value, shown});
  const int v = static_cast<int>(value);
  struct Field {
    const char* name;
    int Event::*field;
  };
  // Maps argument names to int members through member pointers. A new int field of Event needs a
  // row here, or it keeps its default however often the argument arrives.
  static const Field kFields[] = {
      {"status", &Event::status},
      {"state", &Event::state},
      {"conn_id", &Event::conn_id},
      {"client_if", &Event::client_if},
      {"server_if", &Event::server_if},
      {"rssi", &Event::rssi},
      {"registered", &Event::registered},
      {"handle", &Event::handle},
      {"mtu", &Event::mtu},
      {"congested", &Event::congested},
      {"trans_id", &Event::trans_id},
      {"attr_handle", &Event::attr_handle},
      {"offset", &Event::offset},
      {"is_long", &Event::is_long},
      {"need_rsp", &Event::need_rsp},
      {"is_prep", &Event::is_prep},
      {"exec_write", &Event::exec_write},
      {"connected", &Event::connected},
      {"srvc_handle", &Event::srvc_handle},
      {"incl_srvc_handle", &Event::incl_srvc_handle},
      {"char_handle", &Event::char_handle},
      {"descr_handle", &Event::descr_handle},
      {"start_handle", &Event::start_handle},
      {"end_handle", &Event::end_handle},
      {"pairing_variant", &Event::pairing_variant},
      {"min_16_digit", &Event::min_16_digit},
  };
  for (const Field& f : kFields) {
    if (strcmp(f.name, name) == 0) {
      e->*f.field = v;
      return;
    }
  }
  // These two are uint32_t, which an int member pointer in the table cannot address.
  if (strcmp(name, "cod") == 0) e->cod = static_cast<uint32_t>(value);
  if (strcmp(name, "pass_key") == 0) e->pass_key = static_cast<uint32_t>(value);
}

void SetAddress(Event* e, const bt_bdaddr_t* address) {
  if (address == nullptr) return;
  e->has_address = true;
  e->bda = *address;
}

// Copies at most kMaxValueBytes and leaves len alone, so a longer value is cut while its reported
// length survives. The caller makes sure that bytes is readable for the length copied.
void SetBytes(Event* e, const uint8_t* bytes, size_t length) {
  const size_t n = length < kMaxValueBytes ? length : kMaxValueBytes;
  e->value.assign(bytes, bytes + n);
}

// Each value is read only within its own length (rule 8).
void SetProperties(Event* e, const bt_property_t* properties) {
  // Depends on count from the first pass; a null array or a count of zero or less leaves the list
  // empty.
  if (properties == nullptr || e->count <= 0) return;
  // Caps the copy but not count itself: a report of 5000 records stores 4096 and count stays 5000.
  const int n = e->count < kMaxRecords ? e->count : kMaxRecords;
  e->properties.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const bt_property_t& p = properties[i];
    Property copy;
    copy.type = static_cast<int>(p.type);
    // A property with a null value, or a length outside 1 to 65536, is still added with its type
    // and no bytes, so the positions in the list match the module's array.
    if (p.len > 0 && p.val != nullptr && p.len <= 65536) {
      const auto* bytes = static_cast<const uint8_t*>(p.val);
      copy.value.assign(bytes, bytes + p.len);
    }
    e->properties.push_back(std::move(copy));
  }
}

// Like SetProperties, needs count to be set first and caps the copy at kMaxRecords. Text() prints
// the number of elements kept, not count.
void SetDatabase(Event* e, const btgatt_db_element_t* db) {
  if (db == nullptr || e->count <= 0) return;
  const int n = e->count < kMaxRecords ? e->count : kMaxRecords;
  e->db.assign(db, db + n);
}

void SetNotification(Event* e, const btgatt_notify_params_t* p) {
  if (p == nullptr) return;
  e->handle = p->handle;
  e->is_notify = p->is_notify;
  SetAddress(e, &p->bda);
  e->len = p->len;
  SetBytes(e, p->value, p->len);
}

void SetRead(Event* e, const btgatt_read_params_t* p) {
  if (p == nullptr) return;
  e->handle = p->handle;
  e->len = p->value_len;
  SetBytes(e, p->value, p->value_len);
}

}  // namespace internal
}  // namespace hal_event
