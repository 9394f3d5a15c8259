#include "diagnostics/hal_boundary.h"

#include <dlfcn.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "arg_writer.h"
#include "bthal_view/entries.h"
#include "diagnostics/contract_monitor.h"
#include "diagnostics/hal_record.h"
#include "service/hal/boundary_hook.h"
#include "service/hal/call_watchdog.h"
#include "service/hal/callback_deadlock.h"
#include "service/hal/text_helpers.h"

// Everything a module thread can reach here (the copies it holds, the
// layer's records behind them, the entries' names and arguments) is either
// a compile-time constant or a global without a destructor: none of it is
// torn down at process exit while a module thread may still call in.

namespace bluetooth {
namespace hal {
namespace boundary {
namespace {

using bthal_view::Entry;
using contract::Side;

// The arguments of entry `M` as one JSON object, named and decoded as the
// entry list gives them.
template <auto M, typename... A>
std::string EncodeArgs(ArgWriter& writer, A... args) {
  static_assert(sizeof...(A) == Entry<M>::arg_count,
                "the entry list gives every argument a name and a kind");
  size_t i = 0;
  ((writer.Put(Entry<M>::args[i].name, Entry<M>::args[i].kind, args), ++i),
   ...);
  (void)i;
  return writer.Finish();
}

// ---------------------------------------------------------------------------
// The layer's callbacks records behind the boundary's copies.

std::atomic<const bt_callbacks_t*> g_layer_adapter{nullptr};
std::atomic<const btgatt_client_callbacks_t*> g_layer_client{nullptr};
std::atomic<const btgatt_server_callbacks_t*> g_layer_server{nullptr};

template <typename R>
const R* LayerRecord();
template <>
const bt_callbacks_t* LayerRecord<bt_callbacks_t>() {
  return g_layer_adapter.load(std::memory_order_acquire);
}
template <>
const btgatt_client_callbacks_t* LayerRecord<btgatt_client_callbacks_t>() {
  return g_layer_client.load(std::memory_order_acquire);
}
template <>
const btgatt_server_callbacks_t* LayerRecord<btgatt_server_callbacks_t>() {
  return g_layer_server.load(std::memory_order_acquire);
}

template <typename R>
constexpr Side SideOf() {
  return std::is_same_v<R, bt_callbacks_t> ? Side::kAdapter : Side::kGatt;
}

// One callback entry: checked, recorded, passed on.
template <auto M>
struct Callback;

template <typename R, typename... A, void (*R::*M)(A...)>
struct Callback<M> {
  static constexpr const char* kName = Entry<M>::name;

  // The interface layer's own entry drops a callback on the lock holder's
  // thread (service/hal/callback_deadlock.h) and reports it; the record
  // notes it as dropped.
  static void Call(A... args) {
    if (record::Capturing()) Record(DroppedOnLockHolder(), args...);
    (LayerRecord<R>()->*M)(args...);
  }

  // Whether the layer drops this callback as arriving on the lock holder's
  // thread: every one but thread_evt, which takes no lock.
  static bool DroppedOnLockHolder() {
    if constexpr (std::is_same_v<decltype(M),
                                 decltype(&bt_callbacks_t::thread_evt_cb)>) {
      if (M == &bt_callbacks_t::thread_evt_cb) return false;
    }
    return HoldsLockExclusively(SideOf<R>());
  }

  static void Record(bool dropped, A... args) {
    // Where bring-up stood when the callback arrived, before the time spent
    // recording it.
    const contract::Phase phase = contract::CurrentPhase(SideOf<R>());
    ArgWriter writer(/*checking=*/true);
    record::Event event;
    event.kind = record::EventKind::kCallback;
    event.name = kName;
    event.args = EncodeArgs<M>(writer, args...);
    event.dropped = dropped;
    record::Append(std::move(event));
    if (dropped) return;
    contract::CheckCallbackContext(SideOf<R>(), kName, phase);
    for (const Unnamed& u : writer.unnamed()) {
      contract::ReportUnnamedValue(kName, u.param.c_str(), u.type, u.value);
    }
    if (writer.has_properties()) {
      contract::CheckProperties(kName, writer.properties_count(),
                                writer.properties());
    }
    if constexpr (std::is_same_v<std::tuple<A...>, std::tuple<bt_state_t>>) {
      contract::CheckAdapterState(kName, static_cast<int>(args)...);
    }
    if constexpr (std::is_same_v<R, btgatt_client_callbacks_t> ||
                  std::is_same_v<R, btgatt_server_callbacks_t>) {
      CheckGatt(args...);
    }
  }

  // Argument `I` as an int when it is an integer, else 0.
  template <size_t I, typename... T>
  static int IntegerAt(T... values) {
    if constexpr (I < sizeof...(T)) {
      using TI = std::tuple_element_t<I, std::tuple<T...>>;
      if constexpr (std::is_integral_v<TI>) {
        return static_cast<int>(std::get<I>(std::make_tuple(values...)));
      }
    }
    return 0;
  }

  // The GATT callbacks whose first parameter is the conn_id carry one.
  template <typename... T>
  static void CheckGatt(T... args) {
    bool carries = false;
    if constexpr (sizeof...(T) > 0) {
      using T0 = std::tuple_element_t<0, std::tuple<T...>>;
      carries = std::is_integral_v<T0> && Entry<M>::arg_count > 0 &&
                strcmp(Entry<M>::args[0].name, "conn_id") == 0;
    }
    contract::CheckGattCallback(kName, carries, IntegerAt<0>(args...),
                                IntegerAt<1>(args...), IntegerAt<2>(args...));
  }
};

// `copy` with every entry that `layer` fills replaced by its boundary entry;
// the entries the layer leaves empty stay empty, so the module skips the
// same ones.
template <typename R>
void InstallCallbacks(R* copy, const R* layer) {
  bthal_view::Table<R>::ForEach([copy, layer](auto entry) {
    constexpr auto member = decltype(entry)::value;
    if (layer->*member != nullptr) copy->*member = &Callback<member>::Call;
  });
}

bt_callbacks_t g_adapter_copy;
btgatt_client_callbacks_t g_client_copy;
btgatt_server_callbacks_t g_server_copy;
btgatt_callbacks_t g_gatt_copy;

// ---------------------------------------------------------------------------
// The module's operation tables behind the recording copies.

std::atomic<const bt_interface_t*> g_module_adapter{nullptr};
std::atomic<const btgatt_interface_t*> g_module_gatt{nullptr};
std::atomic<const btgatt_client_interface_t*> g_module_client{nullptr};
std::atomic<const btgatt_server_interface_t*> g_module_server{nullptr};

template <typename R>
const R* ModuleTable();
template <>
const bt_interface_t* ModuleTable<bt_interface_t>() {
  return g_module_adapter.load(std::memory_order_acquire);
}
template <>
const btgatt_interface_t* ModuleTable<btgatt_interface_t>() {
  return g_module_gatt.load(std::memory_order_acquire);
}
template <>
const btgatt_client_interface_t* ModuleTable<btgatt_client_interface_t>() {
  return g_module_client.load(std::memory_order_acquire);
}
template <>
const btgatt_server_interface_t* ModuleTable<btgatt_server_interface_t>() {
  return g_module_server.load(std::memory_order_acquire);
}

// What an operation does to the contract monitor's view besides being
// recorded.
enum class Hook {
  kNone,
  kAdapterInit,
  kAdapterCleanup,
  kGattInit,
  kGattCleanup,
  kStateRequest,
};

template <auto M>
constexpr Hook kOpHook = Hook::kNone;
template <>
constexpr Hook kOpHook<&bt_interface_t::init> = Hook::kAdapterInit;
template <>
constexpr Hook kOpHook<&bt_interface_t::cleanup> = Hook::kAdapterCleanup;
template <>
constexpr Hook kOpHook<&bt_interface_t::enable> = Hook::kStateRequest;
template <>
constexpr Hook kOpHook<&bt_interface_t::disable> = Hook::kStateRequest;
template <>
constexpr Hook kOpHook<&btgatt_interface_t::init> = Hook::kGattInit;
template <>
constexpr Hook kOpHook<&btgatt_interface_t::cleanup> = Hook::kGattCleanup;

void Before(Hook hook) {
  switch (hook) {
    case Hook::kAdapterInit:
      contract::ResetAdapterState();
      contract::SetPhase(Side::kAdapter, contract::Phase::kInInit);
      break;
    case Hook::kAdapterCleanup:
      contract::SetPhase(Side::kAdapter, contract::Phase::kInCleanup);
      break;
    case Hook::kGattInit:
      contract::SetPhase(Side::kGatt, contract::Phase::kInInit);
      break;
    case Hook::kGattCleanup:
      contract::SetPhase(Side::kGatt, contract::Phase::kInCleanup);
      break;
    case Hook::kStateRequest:
      contract::NoteStateRequest();
      break;
    case Hook::kNone:
      break;
  }
}

void After(Hook hook, bool succeeded) {
  switch (hook) {
    case Hook::kAdapterInit:
      contract::SetPhase(Side::kAdapter, succeeded ? contract::Phase::kUp
                                                   : contract::Phase::kDown);
      break;
    case Hook::kGattInit:
      contract::SetPhase(Side::kGatt, succeeded ? contract::Phase::kUp
                                                : contract::Phase::kDown);
      break;
    case Hook::kAdapterCleanup:
      contract::SetPhase(Side::kAdapter, contract::Phase::kDown);
      break;
    case Hook::kGattCleanup:
      contract::SetPhase(Side::kGatt, contract::Phase::kDown);
      break;
    case Hook::kStateRequest:
    case Hook::kNone:
      break;
  }
}

std::string ResultText(bt_status_t status) {
  const char* name = StatusName(status);
  return name != nullptr ? name : std::to_string(static_cast<int>(status));
}

void RecordReturn(const char* name, std::string result) {
  record::Event event;
  event.kind = record::EventKind::kReturn;
  event.name = name;
  event.result = std::move(result);
  record::Append(std::move(event));
}

// One operation entry: recorded, passed on, its result recorded.
template <auto M>
struct Op;

template <typename R, typename Ret, typename... A, Ret (*R::*M)(A...)>
struct Op<M> {
  static constexpr const char* kName = Entry<M>::name;

  static Ret Call(A... args) {
    // Every call is watched; only a capturing run records it.
    WatchedCall watch(kName);
    const R* table = ModuleTable<R>();
    if (!record::Capturing()) return (table->*M)(args...);
    {
      ArgWriter writer(/*checking=*/false);
      record::Event event;
      event.kind = record::EventKind::kCall;
      event.name = kName;
      event.args = EncodeArgs<M>(writer, args...);
      record::Append(std::move(event));
    }
    Before(kOpHook<M>);
    const char* outer = contract::internal::t_inside_operation;
    contract::internal::t_inside_operation = kName;
    if constexpr (std::is_void_v<Ret>) {
      (table->*M)(args...);
      contract::internal::t_inside_operation = outer;
      After(kOpHook<M>, true);
      RecordReturn(kName, "void");
    } else {
      const Ret result = (table->*M)(args...);
      contract::internal::t_inside_operation = outer;
      if constexpr (std::is_same_v<Ret, const void*>) {
        RecordReturn(kName, result != nullptr ? "table" : "null");
      } else {
        After(kOpHook<M>, result == BT_STATUS_SUCCESS);
        RecordReturn(kName, ResultText(result));
      }
      return result;
    }
  }
};

// The module's table as far as its size field says it reaches, the rest
// zero: the only read of the module's table besides the entries' own calls.
template <typename T>
T BoundedCopy(const T* module) {
  T copy;
  memset(&copy, 0, sizeof(T));
  memcpy(&copy, module, std::min(sizeof(T), module->size));
  return copy;
}

// `copy` (a bounded copy) with every entry the module filled replaced by
// its recording entry; the entries past the module's size stay empty.
template <typename R>
void InstallOperations(R* copy) {
  bthal_view::Table<R>::ForEach([copy](auto entry) {
    constexpr auto member = decltype(entry)::value;
    if (copy->*member != nullptr) copy->*member = &Op<member>::Call;
  });
}

bt_interface_t g_adapter_table_copy;
btgatt_interface_t g_gatt_table_copy;
btgatt_client_interface_t g_client_table_copy;
btgatt_server_interface_t g_server_table_copy;

std::once_flag g_adapter_once;
std::once_flag g_gatt_once;

// What the interface layer calls at the boundary.
const BoundaryHook kHook = {
    AdapterTableFor,           AdapterCallbacksFor, GattCallbacksFor,
    contract::OnHardViolation, GattTableFor,
};

}  // namespace

void Install() { SetBoundaryHook(&kHook); }

const bt_callbacks_t* AdapterCallbacksFor(const bt_callbacks_t* layer_record) {
  g_layer_adapter.store(layer_record, std::memory_order_release);
  std::call_once(g_adapter_once, [layer_record] {
    bt_callbacks_t copy;
    memset(&copy, 0, sizeof(copy));
    copy.size = layer_record->size;
    InstallCallbacks(&copy, layer_record);
    g_adapter_copy = copy;
  });
  return &g_adapter_copy;
}

const btgatt_callbacks_t* GattCallbacksFor(
    const btgatt_callbacks_t* layer_record) {
  g_layer_client.store(layer_record->client, std::memory_order_release);
  g_layer_server.store(layer_record->server, std::memory_order_release);
  std::call_once(g_gatt_once, [layer_record] {
    g_gatt_copy.size = layer_record->size;
    if (layer_record->client != nullptr) {
      btgatt_client_callbacks_t copy;
      memset(&copy, 0, sizeof(copy));
      InstallCallbacks(&copy, layer_record->client);
      g_client_copy = copy;
      g_gatt_copy.client = &g_client_copy;
    }
    if (layer_record->server != nullptr) {
      btgatt_server_callbacks_t copy;
      memset(&copy, 0, sizeof(copy));
      InstallCallbacks(&copy, layer_record->server);
      g_server_copy = copy;
      g_gatt_copy.server = &g_server_copy;
    }
  });
  return &g_gatt_copy;
}

const bt_callbacks_t* LayerAdapterCallbacks() {
  return LayerRecord<bt_callbacks_t>();
}

const btgatt_client_callbacks_t* LayerClientCallbacks() {
  return LayerRecord<btgatt_client_callbacks_t>();
}

std::string ModulePath(const bt_hal_module_t* module) {
  // The loader knows the resolved path of the module it handed out; a record
  // that did not come through it (a test's own) is found by its address.
  const char* loaded = bt_hal_loaded_module_path();
  Dl_info info;
  if (module != nullptr && dladdr(module, &info) != 0 &&
      info.dli_fname != nullptr) {
    if (loaded != nullptr) {
      char* resolved = realpath(info.dli_fname, nullptr);
      const bool same = resolved != nullptr && strcmp(resolved, loaded) == 0;
      free(resolved);
      if (same) return loaded;
    }
    return info.dli_fname;
  }
  return loaded != nullptr ? loaded : "";
}

// The text field of the module record at `offset`, or "unknown" when the
// record is too short to carry it (an older module) or leaves it null. The
// field is read only once the record's size says it is there.
std::string ModuleText(const bt_hal_module_t* module, size_t offset) {
  if (module->size < offset + sizeof(const char*)) return "unknown";
  const char* value = nullptr;
  memcpy(&value, reinterpret_cast<const unsigned char*>(module) + offset,
         sizeof(value));
  return value != nullptr ? value : "unknown";
}

const bt_interface_t* AdapterTableFor(const bt_hal_device_t* device,
                                      const bt_interface_t* table) {
  if (table == nullptr) return table;
  record::ModuleIdentity identity;
  const bt_hal_module_t* module = device != nullptr ? device->module : nullptr;
  if (module != nullptr) {
    identity.id = module->id != nullptr ? module->id : "";
    identity.name = module->name != nullptr ? module->name : "";
    identity.path = ModulePath(module);
    identity.author = ModuleText(module, offsetof(bt_hal_module_t, author));
    identity.version = ModuleText(module, offsetof(bt_hal_module_t, version));
  }
  record::SetLoadedModule(identity);
  g_module_adapter.store(table, std::memory_order_release);
  bt_interface_t copy = BoundedCopy(table);
  InstallOperations(&copy);
  g_adapter_table_copy = copy;
  return &g_adapter_table_copy;
}

const btgatt_interface_t* GattTableFor(const btgatt_interface_t* table) {
  if (table == nullptr) return table;
  g_module_gatt.store(table, std::memory_order_release);
  btgatt_interface_t copy = BoundedCopy(table);
  InstallOperations(&copy);
  if (copy.client != nullptr) {
    g_module_client.store(copy.client, std::memory_order_release);
    btgatt_client_interface_t client = BoundedCopy(copy.client);
    InstallOperations(&client);
    g_client_table_copy = client;
    copy.client = &g_client_table_copy;
  }
  if (copy.server != nullptr) {
    g_module_server.store(copy.server, std::memory_order_release);
    btgatt_server_interface_t server = BoundedCopy(copy.server);
    InstallOperations(&server);
    g_server_table_copy = server;
    copy.server = &g_server_table_copy;
  }
  g_gatt_table_copy = copy;
  return &g_gatt_table_copy;
}

}  // namespace boundary
}  // namespace hal
}  // namespace bluetooth
