// One callback from a module, copied, with every argument named as the
// HAL's entry list (bthal/entries.h) names it; and callback tables, built
// from the list, whose every entry copies its call into such an event and
// hands it to a recorder's sink.
//
//   void Keep(bthal_view::CallbackEvent event);   // the recorder's sink
//   static const bt_callbacks_t kAdapter =
//       bthal_view::RecordingCallbacks<bt_callbacks_t, Keep>();
//   ...
//   event.name                 "bond_state_changed"
//   event.Value("state")       BT_BOND_STATE_BONDED
//   event.address              "22:22:22:22:22:22"
//
// What an argument becomes follows from its kind and type in the list:
//  - a number (VALUE, COUNT, LENGTH) is a named value;
//  - an address (bt_bdaddr_t) is `address`, as text;
//  - a notification or read record gives its number fields as named values
//    ("p_data.handle"), its address as `address` and its value bytes (at
//    most their declared length, never past the record) as `data`;
//  - an advertiser record gives its number fields and its address;
//  - any other record (a UUID, a service id, a remote name) is `data`, its
//    bytes;
//  - BYTES are `data` (LENGTH of them, none for a negative length);
//    UNSIZED advertising data is 62 bytes, the most an advertisement and
//    its scan response carry together;
//  - an ARRAY of properties is `properties`, each value copied; an ARRAY of
//    database elements is `db`.
// A null pointer gives nothing, except a null address: "null".
//
// Thread model: the entries run on the module's threads and call the sink
// there, once per call, after the event is complete; they keep no state.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bthal_view/entries.h"

namespace bthal_view {

// A property record, its value copied.
struct Property {
  int type = 0;
  std::vector<uint8_t> value;
  std::string Text() const { return std::string(value.begin(), value.end()); }
};

struct CallbackEvent {
  // A number argument, or a record's number field, by its name.
  struct Number {
    std::string name;
    long value;
  };

  // The entry's name as the list gives it, without its table's prefix
  // ("open"); `table` is that prefix: "" for the adapter's callbacks,
  // "client." or "server.".
  std::string name;
  const char* table = "";
  std::vector<Number> numbers;  // in argument order
  std::string address;          // "" when the entry carries none
  std::vector<uint8_t> data;
  std::vector<Property> properties;
  std::vector<btgatt_db_element_t> db;
  pid_t tid = 0;          // the thread the callback came on
  uint64_t sequence = 0;  // set by the recorder that keeps the event

  // The value named `name`; throws std::out_of_range, naming the event and
  // the name, when the event has none (a test asking for a name the list
  // does not give).
  long Value(const std::string& name) const;
  bool Has(const std::string& name) const;
  // Every value, in the order of the entry's arguments: a whole report to
  // compare at once ({conn_id, status, client_if} for "close").
  std::vector<long> Values() const;

  // One line for a failure message: "client.open(conn_id=1, status=0,
  // client_if=2, address=01:02:03:04:05:06)", data as hexadecimal (its
  // first 24 bytes), properties as {type, len, val}, database elements as
  // {type, handle}; no module byte appears unescaped.
  std::string Text() const;
};

// The thread id of the caller.
pid_t CurrentThreadId();

// The six address bytes as "01:23:45:67:89:AB".
std::string AddressText(const bt_bdaddr_t& address);

// What one argument adds to an event; `count` is the entry's COUNT and
// `length` its LENGTH (0 when it has none).
void AddArg(CallbackEvent& event, const Arg& arg, long value, long count,
            long length);
void AddArg(CallbackEvent& event, const Arg& arg, const bt_bdaddr_t* address,
            long count, long length);
void AddArg(CallbackEvent& event, const Arg& arg,
            const btgatt_notify_params_t* params, long count, long length);
void AddArg(CallbackEvent& event, const Arg& arg,
            const btgatt_read_params_t* params, long count, long length);
void AddArg(CallbackEvent& event, const Arg& arg,
            const btgatt_track_adv_info_t* info, long count, long length);
void AddArg(CallbackEvent& event, const Arg& arg,
            const bt_property_t* properties, long count, long length);
void AddArg(CallbackEvent& event, const Arg& arg,
            const btgatt_db_element_t* elements, long count, long length);
void AddArg(CallbackEvent& event, const Arg& arg, const uint8_t* bytes,
            long count, long length);
// Any other record: its own bytes.
void AddRecordBytes(CallbackEvent& event, const void* record, size_t size);

template <typename T>
void AddArg(CallbackEvent& event, const Arg& arg, const T* record, long count,
            long length) {
  if (record != nullptr) AddRecordBytes(event, record, sizeof(T));
}

// A recording entry for entry `M`, handing each event to `Sink`.
template <auto M, void (*Sink)(CallbackEvent)>
struct Recording;

template <typename R, typename... A, void (*R::*M)(A...),
          void (*Sink)(CallbackEvent)>
struct Recording<M, Sink> {
  using E = Entry<M>;

  static void Call(A... args) {
    CallbackEvent event;
    event.name = E::name + std::char_traits<char>::length(Table<R>::kPrefix);
    event.table = Table<R>::kPrefix;
    event.tid = CurrentThreadId();
    const long count = NumberAt(ArgIndex<M>(BTHAL_ARG_COUNT), args...);
    const long length = NumberAt(ArgIndex<M>(BTHAL_ARG_LENGTH), args...);
    size_t i = 0;
    ((AddOne(event, E::args[i++], args, count, length)), ...);
    (void)i;
    Sink(std::move(event));
  }

  template <typename T>
  static void AddOne(CallbackEvent& event, const Arg& arg, T value, long count,
                     long length) {
    if constexpr (std::is_pointer_v<T>) {
      AddArg(event, arg, static_cast<const std::remove_pointer_t<T>*>(value),
             count, length);
    } else {
      AddArg(event, arg, static_cast<long>(value), count, length);
    }
  }

  // The number argument at `index`, or 0 when there is none.
  static long NumberAt(int index, A... args) {
    long found = 0;
    int i = 0;
    (
        [&](auto value) {
          if constexpr (!std::is_pointer_v<decltype(value)>) {
            if (i == index) found = static_cast<long>(value);
          }
          ++i;
        }(args),
        ...);
    return found;
  }
};

// A callback table (bt_callbacks_t, btgatt_client_callbacks_t or
// btgatt_server_callbacks_t) whose every entry records into `Sink`; the
// adapter's table carries its size.
template <typename R, void (*Sink)(CallbackEvent)>
R RecordingCallbacks() {
  R table{};
  if constexpr (std::is_same_v<R, bt_callbacks_t>) table.size = sizeof(R);
  Table<R>::ForEach([&table](auto entry) {
    constexpr auto member = decltype(entry)::value;
    table.*member = &Recording<member, Sink>::Call;
  });
  return table;
}

}  // namespace bthal_view
