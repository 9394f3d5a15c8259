#include "service/hal/bluetooth_interface.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "bring_up_text.h"
#include "callback_trampoline.h"
#include "platform/logging.h"
#include "platform/safe_text.h"
#include "service/hal/boundary_hook.h"
#include "service/hal/call_watchdog.h"
#include "service/hal/callback_deadlock.h"
#include "service/hal/callback_supplement.h"
#include "service/hal/observer_list.h"
#include "service/hal/shared_exclusive_lock.h"
#include "service/hal/text_helpers.h"

namespace bluetooth {
namespace hal {

namespace {

// The one instance and the lock that guards it. The lock is constructed
// during static initialisation, before any test runs, and is never
// destroyed: a module may keep a callback thread running, or stop its
// threads from an exit-time destructor, so callbacks can take the lock until
// the process has ended. (The instance, when present at exit, is not
// destroyed either.)
BluetoothInterface* g_bluetooth_interface = nullptr;
SharedExclusiveLock& g_bluetooth_interface_lock = *new SharedExclusiveLock();

using Observer = BluetoothInterface::Observer;
using callback_trampoline::TraceAt;

// Writes a remote name record: up to its first NUL, and never more than the
// record's own BT_BDNAME_LENGTH bytes, terminated or not, escaped for the
// log (the name is the module's text). A null record is written as a
// placeholder.
struct NameText {
  const bt_bdname_t* name;
};

std::ostream& operator<<(std::ostream& os, const NameText& text) {
  if (text.name == nullptr) return os << "<null name>";
  const char* bytes = reinterpret_cast<const char*>(text.name->name);
  const void* end = memchr(bytes, '\0', sizeof(text.name->name));
  const size_t length =
      end != nullptr
          ? static_cast<size_t>(static_cast<const char*>(end) - bytes)
          : sizeof(text.name->name);
  return os << bt_text::ForTerminal(std::string_view(bytes, length));
}

}  // namespace

class BluetoothInterfaceImpl : public BluetoothInterface {
 public:
  BluetoothInterfaceImpl() = default;

  // Stops the stack when bring-up got as far as the adapter table. The
  // device record is not closed and the module stays loaded.
  ~BluetoothInterfaceImpl() override {
    if (hal_iface_ != nullptr && hal_iface_->cleanup != nullptr) {
      hal_iface_->cleanup();
    }
  }

  void AddObserver(Observer* observer) override {
    std::shared_lock<SharedExclusiveLock> lock(g_bluetooth_interface_lock);
    observers_.AddObserver(observer);
  }

  void RemoveObserver(Observer* observer) override {
    std::shared_lock<SharedExclusiveLock> lock(g_bluetooth_interface_lock);
    observers_.RemoveObserver(observer);
  }

  const bt_interface_t* GetHALInterface() const override { return hal_iface_; }

  const bt_hal_device_t* GetHALAdapter() const override { return hal_adapter_; }

  // Loads the module, opens the device and starts the stack. Logs the step
  // that failed and returns false on failure; the destructor then undoes
  // what was done.
  bool Initialize();

  // The observers, walked by the callbacks with g_bluetooth_interface_lock
  // held shared.
  ObserverList<Observer>& observers() { return observers_; }

 private:
  ObserverList<Observer> observers_;
  const bt_interface_t* hal_iface_ = nullptr;  // not owned
  bt_hal_device_t* hal_adapter_ = nullptr;     // not owned
};

namespace {

// The instance, or null (after logging why the callback is dropped) while
// there is none. Called with g_bluetooth_interface_lock held shared.
BluetoothInterfaceImpl* InstanceForCallback() {
  if (g_bluetooth_interface == nullptr) {
    LOG(WARNING) << "Callback received while |g_interface| is NULL";
    return nullptr;
  }
  return static_cast<BluetoothInterfaceImpl*>(g_bluetooth_interface);
}

// The HAL's adapter callbacks. Each holds the lock shared for its whole run,
// so CleanUp waits for it and no observer is called after CleanUp. Each is
// dropped instead on the thread that holds the lock exclusively, where taking
// it would wait for ever, and after waiting CallbackLockWaitBound() for an
// init or cleanup that may be waiting for it (callback_deadlock.h).
class Hold : public CallbackHold {
 public:
  explicit Hold(const char* callback)
      : CallbackHold(InterfaceSide::kAdapter, g_bluetooth_interface_lock,
                     callback) {}
};

// What each adapter callback writes and whom it calls
// (callback_trampoline.h). Every callback but the thread event holds the
// lock as Hold describes; the thread event touches no shared state and
// takes no lock, so it cannot wait for the lock holder and is never
// dropped, on the lock holder's thread included.
struct AdapterSide {
  using Hold = bluetooth::hal::Hold;

  static BluetoothInterfaceImpl* Instance() { return InstanceForCallback(); }

  static auto& Observers(BluetoothInterfaceImpl* impl) {
    return impl->observers();
  }

  template <typename Method>
  struct ParamsOf;
  template <typename... P>
  struct ParamsOf<void (Observer::*)(P...)> {
    using type = std::tuple<P...>;
  };
  template <typename Method>
  using Params = typename ParamsOf<Method>::type;

  // The arguments travel by value: a HAL may send enumeration values outside
  // their enumeration, which are passed on unchanged.
  template <typename Method, typename... P>
  static void Invoke(Observer* observer, Method method, P... args) {
    (observer->*method)(args...);
  }

  template <typename T>
  static constexpr bool Shows() {
    return std::is_integral_v<T> || std::is_enum_v<T> ||
           std::is_same_v<T, bt_bdaddr_t*> || std::is_same_v<T, bt_bdname_t*>;
  }

  static void Write(std::ostream& os, bt_state_t state) {
    os << AdapterStateText(state);
  }
  static void Write(std::ostream& os, bt_discovery_state_t state) {
    os << DiscoveryStateText(state);
  }
  static void Write(std::ostream& os, bt_status_t status) {
    os << StatusText(status);
  }
  static void Write(std::ostream& os, bt_acl_state_t state) {
    os << (state == BT_ACL_STATE_CONNECTED ? "CONNECTED" : "DISCONNECTED");
  }
  static void Write(std::ostream& os, bt_cb_thread_evt event) {
    os << ThreadEventText(event);
  }
  static void Write(std::ostream& os, bt_bdaddr_t* address) {
    os << AddressText(address);
  }
  static void Write(std::ostream& os, bt_bdname_t* name) {
    os << NameText{name};
  }
  // Any other enumeration as its number, a number, a flag as 0 or 1.
  template <typename T>
  static void Write(std::ostream& os, T value) {
    if constexpr (std::is_enum_v<T>) {
      os << static_cast<uint32_t>(value);
    } else {
      os << +value;
    }
  }

  template <typename Text>
  static void Log(TraceAt at, const Text& text) {
    if (at == TraceAt::kLastPlain || at == TraceAt::kOnly) {
      VLOG(1) << text;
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
struct Side<bt_callbacks_t> : AdapterSide {};

#define BT_ADAPTER_ENTRY_(field, method, at, checks, trace) \
  template <>                                               \
  struct Binding<&bt_callbacks_t::field> {                  \
    static constexpr bool kHandled = true;                  \
    static constexpr auto kMethod = &Observer::method;      \
    static constexpr const char* kMethodName = #method;     \
    static constexpr TraceAt kTraceAt = TraceAt::at;        \
    static constexpr const char* kTrace = trace;            \
    static constexpr const char* kChecks = checks;          \
  };

// clang-format off
BT_ADAPTER_ENTRY_(adapter_state_changed_cb, AdapterStateChangedCallback,
                  kLastPlain, "", "Adapter state changed: {state}")
BT_ADAPTER_ENTRY_(adapter_properties_cb, AdapterPropertiesChangedCallback,
                  kLastPlain, "",
                  "Adapter properties changed - status: {status}"
                  ", num_properties: {num_properties}")
BT_ADAPTER_ENTRY_(remote_device_properties_cb,
                  RemoteDevicePropertiesChangedCallback, kLastPlain, "",
                  " Remote device properties changed - status: {status}"
                  " - BD_ADDR: {bd_addr}, num_properties: {num_properties}")
BT_ADAPTER_ENTRY_(discovery_state_changed_cb, DiscoveryStateChangedCallback,
                  kLastPlain, "", "Discovery state changed - state: {state}")
BT_ADAPTER_ENTRY_(pin_request_cb, PinRequestCallback, kLast, "",
                  " - remote_bd_addr: {remote_bd_addr} - bd_name: {bd_name}"
                  " - cod: {cod} - min_16_digit: {min_16_digit}")
// The pass key is deliberately left out of the log.
BT_ADAPTER_ENTRY_(ssp_request_cb, SSPRequestCallback, kLast, "",
                  " - remote_bd_addr: {remote_bd_addr} - bd_name: {bd_name}"
                  " - cod: {cod} - pairing_variant: {pairing_variant}")
BT_ADAPTER_ENTRY_(bond_state_changed_cb, BondStateChangedCallback, kLast, "",
                  " - remote_bd_addr: {remote_bd_addr} - status: {#status}"
                  " - state: {state}")
BT_ADAPTER_ENTRY_(acl_state_changed_cb, AclStateChangedCallback, kLastPlain,
                  "remote_bd_addr",
                  "Remote device ACL state changed - status: {status}"
                  " - BD_ADDR: {remote_bd_addr} - state: {state}")
// clang-format on

#undef BT_ADAPTER_ENTRY_

template <>
struct Binding<&bt_callbacks_t::thread_evt_cb> {
  static constexpr bool kHandled = true;
  static constexpr TraceAt kTraceAt = TraceAt::kOnly;
  static constexpr const char* kTrace = "ThreadEventCallback{evt}";
};

}  // namespace callback_trampoline

namespace {

// Handed to the HAL's init.
bt_callbacks_t AdapterCallbacks() {
  bt_callbacks_t callbacks =
      callback_trampoline::HandledEntries<bt_callbacks_t>();
  callbacks.size = sizeof(bt_callbacks_t);
  return callbacks;
}
bt_callbacks_t bt_callbacks = AdapterCallbacks();

// The OS callouts: the program offers no alarms or wake locks; each callout
// ignores its arguments and reports 0 (false).
bool SetWakeAlarm(uint64_t /*delay_millis*/, bool /*should_wake*/,
                  bt_alarm_cb /*cb*/, void* /*data*/) {
  return false;
}

int AcquireWakeLock(const char* /*lock_name*/) { return 0; }

int ReleaseWakeLock(const char* /*lock_name*/) { return 0; }

bt_os_callouts_t bt_os_callouts = {
    sizeof(bt_os_callouts_t),
    SetWakeAlarm,
    AcquireWakeLock,
    ReleaseWakeLock,
};

}  // namespace

namespace {

using bring_up::ModuleReasonText;
using bring_up::ModuleText;
using bring_up::SizeProblem;
using bring_up::StatusWithValue;

// Why the latest Initialize failed.
bring_up::BringUpCause& Cause() {
  static auto* cause = new bring_up::BringUpCause();
  return *cause;
}

void SetBringUpError(const std::string& cause) { Cause().Set(cause); }

}  // namespace

namespace {

// What a failed open's return value means: the text of the negative errno
// value it should be, or a note that it is none (a module may return anything,
// and negating INT_MIN would overflow).
std::string OpenResultText(int result) {
  if (result < 0 && result != INT_MIN) return strerror(-result);
  return "not a negative errno value";
}

}  // namespace

bool BluetoothInterfaceImpl::Initialize() {
  // Logs the failed step (the message first, then its cause) and keeps the
  // cause for LastInitializeError.
  auto fail = [](const char* message, const std::string& cause) {
    LOG(ERROR) << message << ": " << cause;
    SetBringUpError(cause);
    return false;
  };

  // Loading runs the module's constructors; it, open and the table look-up
  // are watched like every other call into the module (call_watchdog.h).
  const bt_hal_module_t* module = nullptr;
  int status = 0;
  {
    WatchedCall watch("load");
    status = hw_get_module(BT_HARDWARE_MODULE_ID, &module);
  }
  if (status != 0) {
    char loader_error[1024];
    bt_hal_last_load_error(loader_error, sizeof(loader_error));
    const std::string cause = loader_error[0] != '\0'
                                  ? loader_error
                                  : "the module loader gave no cause";
    LOG(ERROR) << "Failed to load Bluetooth library: " << status << " ("
               << cause << ")";
    SetBringUpError(cause + " (hw_get_module returned " +
                    std::to_string(status) + ")");
    return false;
  }

  // A module that reports success without a usable device is treated like
  // one whose open failed, rather than crashing on the missing record.
  bt_hal_device_t* device = nullptr;
  int opened = 0;
  {
    WatchedCall watch("open");
    opened = module->open(module, BT_STACK_MODULE_ID, &device);
  }
  if (opened != 0) {
    return fail("Failed to open the Bluetooth module",
                ModuleText() + ": open(\"" BT_STACK_MODULE_ID "\") returned " +
                    std::to_string(opened) + " (" + OpenResultText(opened) +
                    ")");
  }
  if (device == nullptr) {
    return fail("Failed to open the Bluetooth module",
                ModuleText() + ": open() returned 0 but stored no device");
  }
  const std::string device_problem =
      SizeProblem(device, "the device record (bt_hal_device_t)",
                  BT_BYTES_THROUGH(bt_hal_device_t, get_bluetooth_interface),
                  "get_bluetooth_interface");
  if (!device_problem.empty()) {
    return fail("Failed to open the Bluetooth module",
                ModuleText() + ": " + device_problem);
  }
  if (device->get_bluetooth_interface == nullptr) {
    return fail("Failed to open the Bluetooth module",
                ModuleText() + ": the device has no get_bluetooth_interface");
  }
  hal_adapter_ = device;

  // Likewise a device without an adapter table, or a table shorter than
  // the entries the program calls (an older, smaller layout) or lacking the
  // entries that bring-up calls, fails bring-up instead of crashing in it.
  // Nothing past the size the table declares is ever read.
  const bt_interface_t* iface = nullptr;
  {
    WatchedCall watch("get_bluetooth_interface");
    iface = device->get_bluetooth_interface();
  }
  if (iface == nullptr) {
    return fail("Failed to obtain the Bluetooth adapter interface",
                ModuleText() + ": get_bluetooth_interface() returned null");
  }
  const std::string table_problem = SizeProblem(
      iface, "the adapter operation table (bt_interface_t)",
      BT_BYTES_THROUGH(bt_interface_t, set_os_callouts), "set_os_callouts");
  if (!table_problem.empty()) {
    return fail("Failed to obtain the Bluetooth adapter interface",
                ModuleText() + ": " + table_problem);
  }
  if (iface->init == nullptr || iface->set_os_callouts == nullptr) {
    return fail("Failed to obtain the Bluetooth adapter interface",
                ModuleText() + ": the adapter operation table has no " +
                    (iface->init == nullptr ? "init" : "set_os_callouts"));
  }
  hal_iface_ = HookedAdapterTable(device, iface);

  const bt_status_t init_status = hal_iface_->init(
      HookedAdapterCallbacks(SupplementedAdapterRecord(&bt_callbacks)));
  if (init_status != BT_STATUS_SUCCESS) {
    return fail("Failed to initialize Bluetooth stack",
                ModuleText() + ": init returned " +
                    StatusWithValue(init_status) + ModuleReasonText());
  }

  const bt_status_t callouts_status =
      hal_iface_->set_os_callouts(&bt_os_callouts);
  if (callouts_status != BT_STATUS_SUCCESS) {
    return fail("Failed to set up Bluetooth OS callouts",
                ModuleText() + ": set_os_callouts returned " +
                    StatusWithValue(callouts_status) + ModuleReasonText());
  }

  SetBringUpError(std::string());
  return true;
}

// static
std::string BluetoothInterface::LastInitializeError() { return Cause().Get(); }

// static
bool BluetoothInterface::Initialize() {
  LockHolderScope lock_holder(InterfaceSide::kAdapter, "init");
  std::unique_lock<SharedExclusiveLock> lock(g_bluetooth_interface_lock);
  lock_holder.NoteHeld();
  CHECK(!g_bluetooth_interface);

  std::unique_ptr<BluetoothInterfaceImpl> impl(new BluetoothInterfaceImpl());
  if (!impl->Initialize()) {
    LOG(ERROR) << "Failed to initialize BluetoothInterface";
    return false;
  }

  g_bluetooth_interface = impl.release();
  return true;
}

// static
void BluetoothInterface::CleanUp() {
  LockHolderScope lock_holder(InterfaceSide::kAdapter, "cleanup");
  std::unique_lock<SharedExclusiveLock> lock(g_bluetooth_interface_lock);
  lock_holder.NoteHeld();
  CHECK(g_bluetooth_interface);

  delete g_bluetooth_interface;
  g_bluetooth_interface = nullptr;
}

// static
bool BluetoothInterface::IsInitialized() {
  std::shared_lock<SharedExclusiveLock> lock(g_bluetooth_interface_lock);
  return g_bluetooth_interface != nullptr;
}

// static
BluetoothInterface* BluetoothInterface::Get() {
  std::shared_lock<SharedExclusiveLock> lock(g_bluetooth_interface_lock);
  CHECK(g_bluetooth_interface);
  return g_bluetooth_interface;
}

}  // namespace hal
}  // namespace bluetooth
