// The HAL's entry list (bthal/entries.h) as C++: what the list says about
// each entry, found by the entry's member pointer, and a walk over a table's
// entries in order. Everything here is a compile-time constant: nothing is
// built at run time, so nothing needs to outlive a module's threads.
//
//   bthal_view::Entry<&bt_interface_t::enable>::name      "enable"
//   bthal_view::Entry<&btgatt_client_interface_t::scan>::name   "client.scan"
//   bthal_view::Table<bt_callbacks_t>::ForEach([](auto entry) {
//     constexpr auto member = decltype(entry)::value;  // &bt_callbacks_t::...
//     ... bthal_view::Entry<member>::args ...
//   });
#pragma once

#include <stddef.h>

#include <type_traits>

#include "bthal/entries.h"
#include "bthal/hal.h"

namespace bthal_view {

// One argument: its kind, its name and its type as the list spells it
// ("bt_bdaddr_t*").
struct Arg {
  bthal_arg_kind_t kind;
  const char* name;
  const char* type;
};

// The facts of the entry that member pointer `M` designates:
//   using table;                    the table type
//   static constexpr int position;  counted from 0 after the size field
//   static constexpr const char* name;    with the table's prefix
//   static constexpr const char* report;  operations: the answering callback
//                                         ("" for none); callbacks: ""
//   static constexpr Arg args[];    args[0 .. arg_count)
//   static constexpr size_t arg_count;
template <auto M>
struct Entry;

// Table<T>::ForEach(f) calls f(std::integral_constant<member pointer, M>())
// for every entry of table T, in table order. Table<T>::kPrefix is the
// prefix of its entries' names.
template <typename T>
struct Table;

// Index of the argument of kind `kind` in `Entry<M>`, or -1.
template <auto M>
constexpr int ArgIndex(bthal_arg_kind_t kind) {
  for (size_t i = 0; i < Entry<M>::arg_count; ++i) {
    if (Entry<M>::args[i].kind == kind) return static_cast<int>(i);
  }
  return -1;
}

#define BTHAL_VIEW_ARG_(kind, type, name) {BTHAL_ARG_##kind, #name, #type},
#define BTHAL_VIEW_ENTRY_(T, prefix, position_, field, name_, report_, ...) \
  template <>                                                               \
  struct Entry<&T::field> {                                                 \
    using table = T;                                                        \
    static constexpr int position = position_;                              \
    static constexpr const char* name = prefix name_;                       \
    static constexpr const char* report = report_;                          \
    static constexpr Arg args[] = {                                         \
        __VA_ARGS__{BTHAL_ARG_VALUE, nullptr, nullptr}};                    \
    static constexpr size_t arg_count = sizeof(args) / sizeof(args[0]) - 1; \
  };
#define BTHAL_VIEW_CALLBACK_(T, prefix, position, field, name, ...) \
  BTHAL_VIEW_ENTRY_(T, prefix, position, field, name, "", __VA_ARGS__)
#define BTHAL_VIEW_OPERATION_(T, prefix, position, field, name, ret, report, \
                              ...)                                           \
  BTHAL_VIEW_ENTRY_(T, prefix, position, field, name, report, __VA_ARGS__)
#define BTHAL_VIEW_VISIT_(position, field, ...) \
  f(std::integral_constant<decltype(&T::field), &T::field>());
#define BTHAL_VIEW_IGNORE_ARG_(kind, type, name)

#define BTHAL_VIEW_ADAPTER_CB_(...) \
  BTHAL_VIEW_CALLBACK_(bt_callbacks_t, "", __VA_ARGS__)
#define BTHAL_VIEW_CLIENT_CB_(...) \
  BTHAL_VIEW_CALLBACK_(btgatt_client_callbacks_t, "client.", __VA_ARGS__)
#define BTHAL_VIEW_SERVER_CB_(...) \
  BTHAL_VIEW_CALLBACK_(btgatt_server_callbacks_t, "server.", __VA_ARGS__)
#define BTHAL_VIEW_ADAPTER_OP_(...) \
  BTHAL_VIEW_OPERATION_(bt_interface_t, "", __VA_ARGS__)
#define BTHAL_VIEW_GATT_OP_(...) \
  BTHAL_VIEW_OPERATION_(btgatt_interface_t, "gatt.", __VA_ARGS__)
#define BTHAL_VIEW_CLIENT_OP_(...) \
  BTHAL_VIEW_OPERATION_(btgatt_client_interface_t, "client.", __VA_ARGS__)
#define BTHAL_VIEW_SERVER_OP_(...) \
  BTHAL_VIEW_OPERATION_(btgatt_server_interface_t, "server.", __VA_ARGS__)

BTHAL_ADAPTER_CALLBACKS(BTHAL_VIEW_ADAPTER_CB_, BTHAL_VIEW_ARG_)
BTHAL_GATT_CLIENT_CALLBACKS(BTHAL_VIEW_CLIENT_CB_, BTHAL_VIEW_ARG_)
BTHAL_GATT_SERVER_CALLBACKS(BTHAL_VIEW_SERVER_CB_, BTHAL_VIEW_ARG_)
BTHAL_ADAPTER_OPERATIONS(BTHAL_VIEW_ADAPTER_OP_, BTHAL_VIEW_ARG_)
BTHAL_GATT_OPERATIONS(BTHAL_VIEW_GATT_OP_, BTHAL_VIEW_ARG_)
BTHAL_GATT_CLIENT_OPERATIONS(BTHAL_VIEW_CLIENT_OP_, BTHAL_VIEW_ARG_)
BTHAL_GATT_SERVER_OPERATIONS(BTHAL_VIEW_SERVER_OP_, BTHAL_VIEW_ARG_)

#define BTHAL_VIEW_TABLE_(Type, prefix, list)         \
  template <>                                         \
  struct Table<Type> {                                \
    static constexpr const char* kPrefix = prefix;    \
    template <typename F>                             \
    static void ForEach(F&& f) {                      \
      using T = Type;                                 \
      list(BTHAL_VIEW_VISIT_, BTHAL_VIEW_IGNORE_ARG_) \
    }                                                 \
  };

BTHAL_VIEW_TABLE_(bt_callbacks_t, "", BTHAL_ADAPTER_CALLBACKS)
BTHAL_VIEW_TABLE_(btgatt_client_callbacks_t, "client.",
                  BTHAL_GATT_CLIENT_CALLBACKS)
BTHAL_VIEW_TABLE_(btgatt_server_callbacks_t, "server.",
                  BTHAL_GATT_SERVER_CALLBACKS)
BTHAL_VIEW_TABLE_(bt_interface_t, "", BTHAL_ADAPTER_OPERATIONS)
BTHAL_VIEW_TABLE_(btgatt_interface_t, "gatt.", BTHAL_GATT_OPERATIONS)
BTHAL_VIEW_TABLE_(btgatt_client_interface_t, "client.",
                  BTHAL_GATT_CLIENT_OPERATIONS)
BTHAL_VIEW_TABLE_(btgatt_server_interface_t, "server.",
                  BTHAL_GATT_SERVER_OPERATIONS)

#undef BTHAL_VIEW_TABLE_
#undef BTHAL_VIEW_ADAPTER_CB_
#undef BTHAL_VIEW_CLIENT_CB_
#undef BTHAL_VIEW_SERVER_CB_
#undef BTHAL_VIEW_ADAPTER_OP_
#undef BTHAL_VIEW_GATT_OP_
#undef BTHAL_VIEW_CLIENT_OP_
#undef BTHAL_VIEW_SERVER_OP_
#undef BTHAL_VIEW_CALLBACK_
#undef BTHAL_VIEW_OPERATION_
#undef BTHAL_VIEW_ENTRY_
#undef BTHAL_VIEW_ARG_

}  // namespace bthal_view
