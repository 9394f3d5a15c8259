// One callback of a module, copied as it came: a value type that test code
// keeps after the call (rule 2: the module's pointers live for the call
// only), built from the HAL's entry list (bthal/entries.h).
//
// Every field is named as the list names the argument it holds, and holds
// only that argument, whichever callback carried it: `state` is only ever a
// `state` argument, `status` only a `status`. The pointed-to records are
// copied within their sizes: an address, a UUID, a notification's or read's
// handle and value, a written value (LENGTH bytes), properties and database
// elements (COUNT records).
//
//   hal_event::Event e;
//   hal_event::Copy<&btgatt_client_callbacks_t::open_cb>(&e, conn_id, status,
//                                                         client_if, bda);
//   e.Text()  ->  "open(conn_id=1, status=success (0x00), client_if=2, ...)"
//
// Text() writes the arguments in the list's order, enumeration values and
// GATT statuses by name through the same names the eleven tests' printers
// use, module bytes escaped.
//
// Thread model: Copy runs on whichever thread delivers the callback and
// touches only the event it is given.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bthal/hal.h"
#include "bthal_view/entries.h"

namespace hal_event {

// Bytes of a value kept at most (BTGATT_MAX_ATTR_LEN is the longest value
// an attribute can have).
constexpr size_t kMaxValueBytes = BTGATT_MAX_ATTR_LEN;
// Records of a properties report or database kept at most.
constexpr int kMaxRecords = 4096;

// How Text() names a value: as a number, a bt_status_t, a GATT status (an
// ATT error code), or one of the list's other enumerations.
enum class Shown {
  kNumber,
  kFlag,
  kStatus,
  kGattStatus,
  kAdapterState,
  kDiscoveryState,
  kBondState,
  kAclState,
  kSspVariant,
  kThreadEvent,
  kPropertyType,
};

struct Value {
  const char* name;  // the argument's name in the list
  int64_t value;
  Shown shown;
};

struct Event {
  // The callback entry's name without "_cb" and its table's prefix; the
  // server's two reports whose bare names would read as the client's are
  // "server_congestion" and "server_mtu_changed".
  std::string name;

  // Values, each from the argument of the same name only.
  int status = 0;
  int state = -1;
  int conn_id = 0;
  int client_if = 0;
  int server_if = 0;
  int rssi = 0;
  int registered = -1;
  int handle = 0;  // a `handle` argument, or a notification's or read's
  int mtu = 0;
  int congested = -1;
  int trans_id = 0;
  int attr_handle = 0;
  int offset = 0;
  int is_long = -1;
  int need_rsp = -1;
  int is_prep = -1;
  int exec_write = -1;
  int connected = -1;
  int srvc_handle = 0;
  int incl_srvc_handle = 0;
  int char_handle = 0;
  int descr_handle = 0;
  int start_handle = 0;
  int end_handle = 0;
  int pairing_variant = -1;
  int min_16_digit = -1;
  uint32_t cod = 0;
  uint32_t pass_key = 0;
  // The COUNT argument: how many records the module said it sent.
  int count = 0;
  // A value's length as the module gave it (a LENGTH argument, or a
  // notification's or read's own length field); `value` holds at most
  // kMaxValueBytes of it.
  int len = 0;
  int is_notify = -1;  // a notification's record
  bool has_address = false;
  bt_bdaddr_t bda{};
  bool has_uuid = false;
  bt_uuid_t uuid{};
  std::vector<uint8_t> value;
  std::vector<btgatt_db_element_t> db;
  std::vector<std::pair<int, std::vector<uint8_t>>> properties;

  // Every value argument in the list's order, for Text().
  std::vector<Value> values;
  // Order of arrival in the log that keeps it.
  uint64_t sequence = 0;

  // One line naming the callback and its arguments, module bytes escaped.
  std::string Text() const;
};

// The text of a GATT status: "success (0x00)", "invalid handle (0x01)",
// ..., "0x85" for a code the ATT rules do not name.
std::string GattStatusText(int status);
// "BT_STATUS_FAIL (1)", as the eleven tests' printers write it.
std::string ValueText(const Value& value);
std::string AddressText(const bt_bdaddr_t& address);
std::string BytesText(const std::vector<uint8_t>& bytes);

namespace internal {

// Sets the field named `name` (and notes the value for Text()).
void SetValue(Event* e, const char* name, int64_t value, Shown shown);
void SetAddress(Event* e, const bt_bdaddr_t* address);
void SetBytes(Event* e, const uint8_t* bytes, size_t length);
void SetProperties(Event* e, const bt_property_t* properties);
void SetDatabase(Event* e, const btgatt_db_element_t* db);
void SetNotification(Event* e, const btgatt_notify_params_t* p);
void SetRead(Event* e, const btgatt_read_params_t* p);

template <typename T>
constexpr Shown ShownFor(const char* name) {
  if constexpr (std::is_same_v<T, bool>) return Shown::kFlag;
  if constexpr (std::is_same_v<T, bt_status_t>) return Shown::kStatus;
  if constexpr (std::is_same_v<T, bt_state_t>) return Shown::kAdapterState;
  if constexpr (std::is_same_v<T, bt_discovery_state_t>)
    return Shown::kDiscoveryState;
  if constexpr (std::is_same_v<T, bt_bond_state_t>) return Shown::kBondState;
  if constexpr (std::is_same_v<T, bt_acl_state_t>) return Shown::kAclState;
  if constexpr (std::is_same_v<T, bt_ssp_variant_t>) return Shown::kSspVariant;
  if constexpr (std::is_same_v<T, bt_cb_thread_evt>) return Shown::kThreadEvent;
  if constexpr (std::is_same_v<T, bt_property_type_t>)
    return Shown::kPropertyType;
  // A GATT callback's int `status` is an ATT error code (rule 11).
  if constexpr (std::is_same_v<T, int>) {
    if (strcmp(name, "status") == 0) return Shown::kGattStatus;
  }
  return Shown::kNumber;
}

// First pass: the values (a COUNT or LENGTH among them) and the records.
template <typename T>
void PutValue(Event* e, const bthal_view::Arg& arg, T value) {
  if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    SetValue(e, arg.name, static_cast<int64_t>(value), ShownFor<T>(arg.name));
    if (arg.kind == BTHAL_ARG_COUNT) e->count = static_cast<int>(value);
    if (arg.kind == BTHAL_ARG_LENGTH) e->len = static_cast<int>(value);
  } else if constexpr (std::is_same_v<T, bt_bdaddr_t*>) {
    SetAddress(e, value);
  } else if constexpr (std::is_same_v<T, bt_uuid_t*>) {
    if (value != nullptr) {
      e->has_uuid = true;
      e->uuid = *value;
    }
  } else if constexpr (std::is_same_v<T, btgatt_notify_params_t*>) {
    SetNotification(e, value);
  } else if constexpr (std::is_same_v<T, btgatt_read_params_t*>) {
    SetRead(e, value);
  }
  // Other records (a remote's name, a service id, tracking data) and
  // unsized bytes are not kept.
}

// Second pass: what is sized by another argument.
template <typename T>
void PutSized(Event* e, const bthal_view::Arg& arg, T value) {
  if constexpr (std::is_same_v<T, bt_property_t*>) {
    SetProperties(e, value);
  } else if constexpr (std::is_same_v<T, btgatt_db_element_t*>) {
    SetDatabase(e, value);
  } else if constexpr (std::is_same_v<T, uint8_t*>) {
    if (arg.kind == BTHAL_ARG_BYTES && value != nullptr && e->len > 0)
      SetBytes(e, value, static_cast<size_t>(e->len));
  }
}

template <typename R>
constexpr bool kServerTable = std::is_same_v<R, btgatt_server_callbacks_t>;

// The entry's name as Event::name gives it.
template <auto M>
std::string LocalName() {
  using R = typename bthal_view::Entry<M>::table;
  const char* full = bthal_view::Entry<M>::name;
  const char* dot = strchr(full, '.');
  std::string bare = dot != nullptr ? dot + 1 : full;
  if (kServerTable<R> && (bare == "congestion" || bare == "mtu_changed"))
    return "server_" + bare;
  return bare;
}

template <auto M>
struct Copier;

template <typename R, typename... A, void (*R::*M)(A...)>
struct Copier<M> {
  static void Fill(Event* e, A... args) {
    static_assert(sizeof...(A) == bthal_view::Entry<M>::arg_count,
                  "the entry list names every argument");
    e->name = LocalName<M>();
    e->values.reserve(sizeof...(A));
    size_t i = 0;
    ((PutValue(e, bthal_view::Entry<M>::args[i], args), ++i), ...);
    i = 0;
    ((PutSized(e, bthal_view::Entry<M>::args[i], args), ++i), ...);
    (void)i;
  }
};

}  // namespace internal

// Copies callback `M`'s arguments into `*e`.
template <auto M, typename... A>
void Copy(Event* e, A... args) {
  internal::Copier<M>::Fill(e, args...);
}

}  // namespace hal_event
