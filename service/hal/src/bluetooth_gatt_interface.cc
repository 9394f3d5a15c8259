#include "service/hal/bluetooth_gatt_interface.h"

#include <cstddef>
#include <cstring>
#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "bring_up_text.h"
#include "bthal_view/entries.h"
#include "callback_trampoline.h"
#include "platform/logging.h"
#include "service/hal/bluetooth_interface.h"
#include "service/hal/boundary_hook.h"
#include "service/hal/callback_deadlock.h"
#include "service/hal/callback_supplement.h"
#include "service/hal/observer_list.h"
#include "service/hal/shared_exclusive_lock.h"
#include "service/hal/text_helpers.h"

namespace bluetooth {
namespace hal {

namespace {

// The one instance, owned from a successful Initialize to CleanUp. Guarded by
// g_interface_lock: written only with the lock held exclusively, read only
// with it held (in either mode).
BluetoothGattInterface* g_interface = nullptr;

// Exclusive in Initialize and CleanUp, shared in IsInitialized, Get and every
// callback for its whole run. Distinct from the adapter interface's lock;
// Initialize takes that one (shared, through BluetoothInterface::Get) while
// holding this one exclusively, never the other way round. Never destroyed,
// for the reason given at the adapter interface's lock: HAL threads may call
// back until the process has ended.
SharedExclusiveLock& g_interface_lock = *new SharedExclusiveLock();

using SharedLock = std::shared_lock<SharedExclusiveLock>;
using ExclusiveLock = std::unique_lock<SharedExclusiveLock>;
using ClientObserver = BluetoothGattInterface::ClientObserver;
using ServerObserver = BluetoothGattInterface::ServerObserver;

class BluetoothGattInterfaceImpl : public BluetoothGattInterface {
 public:
  BluetoothGattInterfaceImpl() = default;

  // Stops the profile first (when it was started), then the members go in
  // reverse order of declaration: server list, then client list.
  ~BluetoothGattInterfaceImpl() override {
    if (hal_iface_) hal_iface_->cleanup();
  }

  // The observer operations take no lock: each list's own mutex keeps a
  // change apart from a walk running at the same time on a HAL thread.
  void AddClientObserver(ClientObserver* observer) override {
    client_observers_.AddObserver(observer);
  }

  void RemoveClientObserver(ClientObserver* observer) override {
    client_observers_.RemoveObserver(observer);
  }

  void AddServerObserver(ServerObserver* observer) override {
    server_observers_.AddObserver(observer);
  }

  void RemoveServerObserver(ServerObserver* observer) override {
    server_observers_.RemoveObserver(observer);
  }

  const btgatt_client_interface_t* GetClientHALInterface() const override {
    return hal_iface_->client;
  }

  const btgatt_server_interface_t* GetServerHALInterface() const override {
    return hal_iface_->server;
  }

  ObserverList<ClientObserver>& client_observers() { return client_observers_; }

  ObserverList<ServerObserver>& server_observers() { return server_observers_; }

  // Obtains the GATT profile from the adapter HAL table and starts it. The
  // table is stored only once init has succeeded, so a failed bring-up leaves
  // nothing for the destructor to clean up.
  bool Initialize();

 private:
  ObserverList<ClientObserver> client_observers_;
  ObserverList<ServerObserver> server_observers_;
  const btgatt_interface_t* hal_iface_ = nullptr;
};

// Callers hold g_interface_lock (shared). Returns the instance, or logs the
// warning and returns null when there is none; the callback then drops its
// values.
BluetoothGattInterfaceImpl* PresentInterfaceOrWarn() {
  if (!g_interface) {
    LOG(WARNING) << "Callback received while |g_interface| is NULL";
    return nullptr;
  }
  return static_cast<BluetoothGattInterfaceImpl*>(g_interface);
}

// ---------------------------------------------------------------------------
// The GATT callbacks: one trampoline per entry of the HAL's list
// (bthal/entries.h), instantiated for each entry that has a line in the
// table further down.
//
// Each trampoline holds g_interface_lock shared for its whole run, so CleanUp
// cannot destroy the instance or its lists under a walk; on the thread that
// holds it exclusively, where taking it would wait for ever, and after
// waiting CallbackLockWaitBound() for an init or cleanup that may be waiting
// for it, the callback is dropped instead (callback_deadlock.h). Its trace
// line is streamed straight into VLOG (or LOG), so that nothing, the address
// text included, is formatted unless the line is written. A pointer argument
// that an observer receives by reference, or that comes without a length
// (the advertising data), is checked only once the interface is known to be
// present; the other pointers are passed on without being read, apart from
// the notification record, whose trace reads it only when it is there.

class GattHold : public CallbackHold {
 public:
  explicit GattHold(const char* callback)
      : CallbackHold(InterfaceSide::kGatt, g_interface_lock, callback) {}
};

using callback_trampoline::TraceAt;

// Whether a trace line can show a value of type T.
template <typename T>
constexpr bool kTraceable =
    std::is_integral_v<T> || std::is_same_v<T, bt_bdaddr_t*> ||
    std::is_same_v<T, btgatt_notify_params_t*>;

void WriteTraceValue(std::ostream& os, bt_bdaddr_t* address) {
  os << AddressText(address);
}

// A notification record as its four fields, or "<null>" for each of them
// when the HAL passed none.
void WriteTraceValue(std::ostream& os, btgatt_notify_params_t* params) {
  if (params == nullptr) {
    os << "address: <null> - handle: <null> - len: <null> - is_notify: <null>";
    return;
  }
  os << "address: " << AddressText(&params->bda)
     << " - handle: " << params->handle << " - len: " << params->len
     << " - is_notify: " << static_cast<int>(params->is_notify);
}

// A number, a flag as 0 or 1.
template <typename T>
void WriteTraceValue(std::ostream& os, T value) {
  os << +value;
}

// What each GATT callback writes and whom it calls (callback_trampoline.h).
template <typename R>
struct GattSide {
  using Hold = GattHold;

  static BluetoothGattInterfaceImpl* Instance() {
    return PresentInterfaceOrWarn();
  }

  static auto& Observers(BluetoothGattInterfaceImpl* iface) {
    if constexpr (std::is_same_v<R, btgatt_client_callbacks_t>) {
      return iface->client_observers();
    } else {
      return iface->server_observers();
    }
  }

  // An observer method's parameters after the interface.
  template <typename Method>
  struct ParamsAfterInterface;
  template <typename Observer, typename... P>
  struct ParamsAfterInterface<void (Observer::*)(BluetoothGattInterface*,
                                                 P...)> {
    using type = std::tuple<P...>;
  };
  template <typename Method>
  using Params = typename ParamsAfterInterface<Method>::type;

  template <typename Observer, typename Method, typename... P>
  static void Invoke(Observer* observer, Method method, P&&... args) {
    (observer->*method)(g_interface, std::forward<P>(args)...);
  }

  template <typename T>
  static constexpr bool Shows() {
    return kTraceable<T>;
  }

  template <typename T>
  static void Write(std::ostream& os, T value) {
    WriteTraceValue(os, value);
  }

  template <typename Text>
  static void Log(TraceAt at, const Text& text) {
    if (at == TraceAt::kLastInfo) {
      LOG(INFO) << text;
    } else {
      VLOG(2) << text;
    }
  }

  static void CheckFailed(const char* name) {
    LOG(FATAL) << "Check failed: " << name << ". ";
  }
};

}  // namespace

namespace callback_trampoline {

template <>
struct Side<btgatt_client_callbacks_t> : GattSide<btgatt_client_callbacks_t> {};
template <>
struct Side<btgatt_server_callbacks_t> : GattSide<btgatt_server_callbacks_t> {};

// Observers receive the status before the registered flag, the reverse of
// the HAL's order.
template <>
struct ObserverOrder<&btgatt_client_callbacks_t::register_for_notification_cb> {
  static constexpr size_t At(size_t k) {
    constexpr size_t kOrder[] = {0, 2, 1, 3};
    return kOrder[k];
  }
};

#define BT_GATT_ENTRY_(table, Observer, field, method, at, trace) \
  template <>                                                     \
  struct Binding<&table::field> {                                 \
    static constexpr bool kHandled = true;                        \
    static constexpr auto kMethod = &Observer::method;            \
    static constexpr const char* kMethodName = #method;           \
    static constexpr TraceAt kTraceAt = TraceAt::at;              \
    static constexpr const char* kTrace = trace;                  \
    static constexpr const char* kChecks = "";                    \
  };
#define BT_CLIENT_ENTRY_(...) \
  BT_GATT_ENTRY_(btgatt_client_callbacks_t, ClientObserver, __VA_ARGS__)
#define BT_SERVER_ENTRY_(...) \
  BT_GATT_ENTRY_(btgatt_server_callbacks_t, ServerObserver, __VA_ARGS__)

// clang-format off
BT_CLIENT_ENTRY_(register_client_cb, RegisterClientCallback, kFirst,
                 " - status: {status} client_if: {client_if}")
BT_CLIENT_ENTRY_(scan_result_cb, ScanResultCallback, kLast,
                 " - BD_ADDR: {bda} RSSI: {rssi}")
BT_CLIENT_ENTRY_(open_cb, ConnectCallback, kLast,
                 " - status: {status} client_if: {client_if}"
                 " - BD_ADDR: {bda} - conn_id: {conn_id}")
BT_CLIENT_ENTRY_(close_cb, DisconnectCallback, kLast,
                 " - conn_id: {conn_id} - status: {status}"
                 " client_if: {client_if} - BD_ADDR: {bda}")
BT_CLIENT_ENTRY_(search_complete_cb, SearchCompleteCallback, kLast,
                 " - conn_id: {conn_id} - status: {status}")
BT_CLIENT_ENTRY_(register_for_notification_cb, RegisterForNotificationCallback,
                 kLastInfo,
                 " - conn_id: {conn_id} - status: {status}"
                 " - registered: {registered} - handle: {handle}")
BT_CLIENT_ENTRY_(notify_cb, NotifyCallback, kLast,
                 " - conn_id: {conn_id} - {p_data}")
BT_CLIENT_ENTRY_(write_characteristic_cb, WriteCharacteristicCallback, kLast,
                 " - conn_id: {conn_id} - status: {status}")
BT_CLIENT_ENTRY_(write_descriptor_cb, WriteDescriptorCallback, kLast,
                 " - conn_id: {conn_id} - status: {status}")
BT_CLIENT_ENTRY_(listen_cb, ListenCallback, kFirst,
                 " - status: {status} client_if: {client_if}")
BT_CLIENT_ENTRY_(configure_mtu_cb, MtuChangedCallback, kLast,
                 " - conn_id: {conn_id} status: {status} mtu: {mtu}")
BT_CLIENT_ENTRY_(multi_adv_enable_cb, MultiAdvEnableCallback, kFirst,
                 " - status: {status} client_if: {client_if}")
BT_CLIENT_ENTRY_(multi_adv_update_cb, MultiAdvUpdateCallback, kFirst,
                 " - status: {status} client_if: {client_if}")
BT_CLIENT_ENTRY_(multi_adv_data_cb, MultiAdvDataCallback, kFirst,
                 " - status: {status} client_if: {client_if}")
BT_CLIENT_ENTRY_(multi_adv_disable_cb, MultiAdvDisableCallback, kFirst,
                 " - status: {status} client_if: {client_if}")
BT_CLIENT_ENTRY_(get_gatt_db_cb, GetGattDbCallback, kFirst,
                 " - conn_id: {conn_id} size: {count}")
BT_CLIENT_ENTRY_(services_removed_cb, ServicesRemovedCallback, kFirst,
                 " - conn_id: {conn_id} start_handle: {start_handle}"
                 " end_handle: {end_handle}")
BT_CLIENT_ENTRY_(services_added_cb, ServicesAddedCallback, kFirst,
                 " - conn_id: {conn_id} added_count: {added_count}")

BT_SERVER_ENTRY_(register_server_cb, RegisterServerCallback, kFirst,
                 " - status: {status} server_if: {server_if}")
BT_SERVER_ENTRY_(connection_cb, ConnectionCallback, kFirst,
                 " - conn_id: {conn_id} server_if: {server_if}"
                 " connected: {connected}")
BT_SERVER_ENTRY_(service_added_cb, ServiceAddedCallback, kFirst,
                 " - status: {status} server_if: {server_if}"
                 " handle: {srvc_handle}")
BT_SERVER_ENTRY_(characteristic_added_cb, CharacteristicAddedCallback, kFirst,
                 " - status: {status} server_if: {server_if}"
                 " srvc_handle: {srvc_handle} char_handle: {char_handle}")
BT_SERVER_ENTRY_(descriptor_added_cb, DescriptorAddedCallback, kFirst,
                 " - status: {status} server_if: {server_if}"
                 " srvc_handle: {srvc_handle} desc_handle: {descr_handle}")
BT_SERVER_ENTRY_(service_started_cb, ServiceStartedCallback, kFirst,
                 " - status: {status} server_if: {server_if}"
                 " handle: {srvc_handle}")
BT_SERVER_ENTRY_(service_stopped_cb, ServiceStoppedCallback, kFirst,
                 " - status: {status} server_if: {server_if}"
                 " handle: {srvc_handle}")
BT_SERVER_ENTRY_(service_deleted_cb, ServiceDeletedCallback, kFirst,
                 " - status: {status} server_if: {server_if}"
                 " handle: {srvc_handle}")
BT_SERVER_ENTRY_(request_read_cb, RequestReadCallback, kFirst,
                 " - conn_id: {conn_id} trans_id: {trans_id}"
                 " attr_handle: {attr_handle} offset: {offset}"
                 " is_long: {is_long}")
BT_SERVER_ENTRY_(request_write_cb, RequestWriteCallback, kFirst,
                 " - conn_id: {conn_id} trans_id: {trans_id}"
                 " attr_handle: {attr_handle} offset: {offset}"
                 " length: {length} need_rsp: {need_rsp} is_prep: {is_prep}")
BT_SERVER_ENTRY_(request_exec_write_cb, RequestExecWriteCallback, kFirst,
                 " - conn_id: {conn_id} trans_id: {trans_id}"
                 " exec_write: {exec_write}")
BT_SERVER_ENTRY_(response_confirmation_cb, ResponseConfirmationCallback, kFirst,
                 " - status: {status} handle: {handle}")
BT_SERVER_ENTRY_(indication_sent_cb, IndicationSentCallback, kFirst,
                 " - conn_id: {conn_id} status: {status}")
BT_SERVER_ENTRY_(mtu_changed_cb, MtuChangedCallback, kFirst,
                 " - conn_id: {conn_id} mtu: {mtu}")
// clang-format on

#undef BT_SERVER_ENTRY_
#undef BT_CLIENT_ENTRY_
#undef BT_GATT_ENTRY_

}  // namespace callback_trampoline

namespace {

using callback_trampoline::HandledEntries;

const btgatt_client_callbacks_t kClientCallbacks =
    HandledEntries<btgatt_client_callbacks_t>();
const btgatt_server_callbacks_t kServerCallbacks =
    HandledEntries<btgatt_server_callbacks_t>();

// Handed to the profile's init; lives for the whole process.
const btgatt_callbacks_t kGattCallbacks = {
    sizeof(btgatt_callbacks_t),
    &kClientCallbacks,
    &kServerCallbacks,
};

// Why the latest Initialize failed.
bring_up::BringUpCause& Cause() {
  static auto* cause = new bring_up::BringUpCause();
  return *cause;
}

void SetBringUpError(const std::string& cause) { Cause().Set(cause); }

using bring_up::ModuleText;

// Empty when `table` declares room for everything through `last`; otherwise
// why not, naming the module and the table.
template <typename Table>
std::string SizeProblem(const Table* table, const char* what, size_t needed,
                        const char* last) {
  const std::string problem = bring_up::SizeProblem(table, what, needed, last);
  return problem.empty() ? problem : ModuleText() + ": " + problem;
}

bool BluetoothGattInterfaceImpl::Initialize() {
  const bt_interface_t* bt_iface = BluetoothInterface::Get()->GetHALInterface();
  CHECK(bt_iface);
  // The adapter's bring-up checked that the table reaches set_os_callouts,
  // past get_profile_interface; the entry itself may still be null.
  if (bt_iface->get_profile_interface == nullptr) {
    const std::string cause =
        ModuleText() +
        ": the adapter operation table has no get_profile_interface";
    LOG(ERROR) << "Failed to obtain HAL GATT interface handle: " << cause;
    SetBringUpError(cause);
    return false;
  }

  const btgatt_interface_t* hal_iface = static_cast<const btgatt_interface_t*>(
      bt_iface->get_profile_interface(BT_PROFILE_GATT_ID));
  if (!hal_iface) {
    const std::string cause =
        ModuleText() + ": get_profile_interface(\"" BT_PROFILE_GATT_ID
                       "\") returned null: the module offers no GATT profile";
    LOG(ERROR) << "Failed to obtain HAL GATT interface handle: " << cause;
    SetBringUpError(cause);
    return false;
  }

  // The tables are checked before the profile is started, so a table too
  // short for the entries the program calls leaves nothing to clean up, and
  // nothing past the size a table declares is ever read. A missing client
  // or server table is left to the caller, which checks for it.
  std::string problem =
      SizeProblem(hal_iface, "the GATT profile table (btgatt_interface_t)",
                  BT_BYTES_THROUGH(btgatt_interface_t, server), "server");
  if (problem.empty() && hal_iface->client != nullptr) {
    problem = SizeProblem(
        hal_iface->client, "the GATT client table (btgatt_client_interface_t)",
        BT_BYTES_THROUGH(btgatt_client_interface_t, listen), "listen");
  }
  if (problem.empty() && hal_iface->server != nullptr) {
    problem = SizeProblem(
        hal_iface->server, "the GATT server table (btgatt_server_interface_t)",
        BT_BYTES_THROUGH(btgatt_server_interface_t, delete_service),
        "delete_service");
  }
  if (problem.empty() &&
      (hal_iface->init == nullptr || hal_iface->cleanup == nullptr)) {
    problem = ModuleText() + ": the GATT profile table has no " +
              (hal_iface->init == nullptr ? "init" : "cleanup");
  }
  if (!problem.empty()) {
    LOG(ERROR) << "Unusable HAL GATT interface: " << problem;
    SetBringUpError(problem);
    return false;
  }

  // Only a table that passed the checks goes through the hook, so that
  // nothing behind it reads past the sizes the module declares either.
  hal_iface = HookedGattTable(hal_iface);
  const bt_status_t status = hal_iface->init(
      HookedGattCallbacks(SupplementedGattRecord(&kGattCallbacks)));
  if (status != BT_STATUS_SUCCESS) {
    const std::string cause = ModuleText() +
                              ": the GATT profile's init returned " +
                              bring_up::StatusWithValue(status);
    LOG(ERROR) << "Failed to initialize HAL GATT interface: " << cause;
    SetBringUpError(cause);
    return false;
  }

  hal_iface_ = hal_iface;
  SetBringUpError(std::string());
  return true;
}

}  // namespace

// static
bool BluetoothGattInterface::Initialize() {
  LockHolderScope lock_holder(InterfaceSide::kGatt, "init");
  ExclusiveLock lock(g_interface_lock);
  lock_holder.NoteHeld();
  CHECK(!g_interface);

  auto* impl = new BluetoothGattInterfaceImpl();
  if (!impl->Initialize()) {
    LOG(ERROR) << "Failed to initialize BluetoothGattInterface";
    delete impl;
    return false;
  }

  g_interface = impl;
  return true;
}

// static
void BluetoothGattInterface::CleanUp() {
  LockHolderScope lock_holder(InterfaceSide::kGatt, "cleanup");
  ExclusiveLock lock(g_interface_lock);
  lock_holder.NoteHeld();
  CHECK(g_interface);

  delete g_interface;
  g_interface = nullptr;
}

// static
std::string BluetoothGattInterface::LastInitializeError() {
  return Cause().Get();
}

// static
bool BluetoothGattInterface::IsInitialized() {
  SharedLock lock(g_interface_lock);
  return g_interface != nullptr;
}

// static
BluetoothGattInterface* BluetoothGattInterface::Get() {
  SharedLock lock(g_interface_lock);
  CHECK(g_interface);
  return g_interface;
}

}  // namespace hal
}  // namespace bluetooth
