/*
 * Turns the arguments of a Bluetooth callback into a CallbackEvent that can be searched and
 * printed after the call has returned. The AddArg overloads are picked by the C++ type of the
 * argument; each copies what it finds into the event's numbers, address, data, properties or db.
 * Their two trailing longs carry the element count for the property and database arrays and the
 * byte length for plain bytes; the other overloads ignore them. Value, Has, Values and Text then
 * read those fields back without changing the event.
 */
#include "bthal_view/callback_event.h"

#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>

namespace bthal_view {
namespace {

// Advertising data and scan response: what an UNSIZED advertisement carries.
constexpr size_t kAdvertisingBytes = 62;

// Longer arrays than this are taken for a count the module got wrong; none
// of their elements is read.
constexpr long kMostElements = 65535;

// Numbers keep the order of these calls, which is the order Values and Text give them in.
void AddNumber(CallbackEvent& event, std::string name, long value) {
  event.numbers.push_back({std::move(name), value});
}

// An event has one byte string, so a second call with bytes replaces the first. Null or a length
// of zero or less leaves it untouched; the length is signed so that a negative one is caught here
// instead of becoming a huge size.
void AddBytes(CallbackEvent& event, const uint8_t* bytes, long length) {
  if (bytes == nullptr || length <= 0) return;
  event.data.assign(bytes, bytes + length);
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  // At most 24 bytes are shown: 30 bytes give 48 hex digits and then "...".
  const size_t shown = bytes.size() < 24 ? bytes.size() : 24;
  for (size_t i = 0; i < shown; ++i) {
    char byte[4];
    snprintf(byte, sizeof(byte), "%02x", bytes[i]);
    text += byte;
  }
  if (shown < bytes.size()) text += "...";
  return text;
}

}  // namespace

// The first match wins if a name was recorded twice. An unknown name throws, so callers that are
// unsure ask Has first.
long CallbackEvent::Value(const std::string& wanted) const {
  for (const Number& number : numbers) {
    if (number.name == wanted) return number.value;
  }
  throw std::out_of_range("the " + std::string(table) + name +
                          " event has no value named " + wanted);
}

bool CallbackEvent::Has(const std::string& wanted) const {
  for (const Number& number : numbers) {
    if (number.name == wanted) return true;
  }
  return false;
}

std::vector<long> CallbackEvent::Values() const {
  std::vector<long> values;
  for (const Number& number : numbers) values.push_back(number.value);
  return values;
}

// Groups the parts by kind, not by argument position: numbers, address, data, properties, then
// database elements. Empty parts are left out.
std::string CallbackEvent::Text() const {
  std::string text = std::string(table) + name + "(";
  const char* separator = "";
  auto add = [&text, &separator](const std::string& piece) {
    text += separator;
    text += piece;
    separator = ", ";
  };
  for (const Number& number : numbers) {
    add(number.name + "=" + std::to_string(number.value));
  }
  if (!address.empty()) add("address=" + address);
  if (!data.empty()) add("data=" + Hex(data));
  for (const Property& p : properties) {
    add("{type=" + std::to_string(p.type) + ", len=" +
        std::to_string(p.value.size()) + ", val=" + Hex(p.value) + "}");
  }
  for (const btgatt_db_element_t& element : db) {
    add("{type=" + std::to_string(element.type) +
        ", handle=" + std::to_string(element.attribute_handle) + "}");
  }
  return text + ")";
}

pid_t CurrentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

std::string AddressText(const bt_bdaddr_t& address) {
  // Six pairs of digits, five colons and the terminating NUL make 18.
  char text[18];
  const uint8_t* a = address.address;
  snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1],
           a[2], a[3], a[4], a[5]);
  return text;
}

// Flags and enum values arrive widened to long, so a true flag is recorded as 1.
void AddArg(CallbackEvent& event, const Arg& arg, long value, long, long) {
  AddNumber(event, arg.name, value);
}

void AddArg(CallbackEvent& event, const Arg&, const bt_bdaddr_t* address, long,
            long) {
  // The word "null" keeps a null address visible in Text, whereas an event without an address
  // argument has an empty field that is not printed.
  event.address = address != nullptr ? AddressText(*address) : "null";
}

void AddArg(CallbackEvent& event, const Arg& arg,
            const btgatt_notify_params_t* params, long, long) {
  if (params == nullptr) return;
  // Fields get the argument's name as prefix, as in "p_data.handle", so they cannot be confused
  // with a plain argument called "handle".
  const std::string prefix = std::string(arg.name) + ".";
  AddNumber(event, prefix + "handle", params->handle);
  AddNumber(event, prefix + "len", params->len);
  AddNumber(event, prefix + "is_notify", params->is_notify);
  event.address = AddressText(params->bda);
  // The copy is capped at BTGATT_MAX_ATTR_LEN, while the number "len" above keeps what the module
  // declared.
  AddBytes(
      event, params->value,
      params->len < BTGATT_MAX_ATTR_LEN ? params->len : BTGATT_MAX_ATTR_LEN);
}

void AddArg(CallbackEvent& event, const Arg& arg,
            const btgatt_read_params_t* params, long, long) {
  if (params == nullptr) return;
  const std::string prefix = std::string(arg.name) + ".";
  AddNumber(event, prefix + "handle", params->handle);
  AddNumber(event, prefix + "value_len", params->value_len);
  AddNumber(event, prefix + "status", params->status);
  // Capped in the same way: a declared length of 5000 stays visible in "value_len", but no more
  // than BTGATT_MAX_ATTR_LEN bytes are read.
  AddBytes(event, params->value,
           params->value_len < BTGATT_MAX_ATTR_LEN ? params->value_len
                                                   : BTGATT_MAX_ATTR_LEN);
}

void AddArg(CallbackEvent& event, const Arg& arg,
            const btgatt_track_adv_info_t* info, long, long) {
  if (info == nullptr) return;
  const std::string prefix = std::string(arg.name) + ".";
  AddNumber(event, prefix + "client_if", info->client_if);
  AddNumber(event, prefix + "filter_index", info->filter_index);
  AddNumber(event, prefix + "advertiser_state", info->advertiser_state);
  AddNumber(event, prefix + "adv_data_len", info->adv_data_len);
  AddNumber(event, prefix + "scan_rsp_len", info->scan_rsp_len);
  event.address = AddressText(info->bda);
}

void AddArg(CallbackEvent& event, const Arg&, const bt_property_t* properties,
            long count, long) {
  // A negative count needs no test here because the loop below then never runs.
  if (properties == nullptr || count > kMostElements) return;
  for (long i = 0; i < count; ++i) {
    Property copy;
    copy.type = properties[i].type;
    const auto* bytes = static_cast<const uint8_t*>(properties[i].val);
    // A property without a value is still added, with empty bytes, so positions in the event match
    // those in the module's array.
    if (bytes != nullptr && properties[i].len > 0) {
      copy.value.assign(bytes, bytes + properties[i].len);
    }
    event.properties.push_back(std::move(copy));
  }
}

void AddArg(CallbackEvent& event, const Arg&,
            const btgatt_db_element_t* elements, long count, long) {
  // Here a negative count must be refused, since elements + count would otherwise end before it
  // starts.
  if (elements == nullptr || count <= 0 || count > kMostElements) return;
  event.db.assign(elements, elements + count);
}

void AddArg(CallbackEvent& event, const Arg& arg, const uint8_t* bytes, long,
            long length) {
  // This kind comes with no length, so a fixed 62 bytes are read; the pointer must have that many
  // behind it.
  if (arg.kind == BTHAL_ARG_UNSIZED) {
    AddBytes(event, bytes, static_cast<long>(kAdvertisingBytes));
  } else {
    AddBytes(event, bytes, length);
  }
}

// Copies the record as it lies in memory, padding included, into the same field that byte
// arguments use.
void AddRecordBytes(CallbackEvent& event, const void* record, size_t size) {
  AddBytes(event, static_cast<const uint8_t*>(record), static_cast<long>(size));
}

}  // namespace bthal_view
