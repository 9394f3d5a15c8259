// The module record, the device, the adapter table and the GATT profile's
// start and end: each operation checks its arguments, then hands its work to
// the session. The GATT client and server tables are in module_gatt.cc.
#include "module.h"

#include <errno.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "adapter.h"
#include "gatt.h"
#include "mock_call.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/reaper.h"
#include "session.h"
#include "settings.h"

namespace bt_bluez {

namespace {

// Bus threads that cleanup left inside a callback, with their sessions.
// Joined once the thread has ended (at the next init, or at process exit);
// never waited for while it is inside a callback. At process exit the
// callbacks that held a thread have long returned (nothing holds the
// caller's locks any more); a thread that still runs after a short grace is
// let go with its session.
platform::Reaper& TheReaper() {
  static platform::Reaper reaper(std::chrono::seconds(2));
  return reaper;
}

platform::Mutex g_mutex;
// The running session; guarded by g_mutex. Never destroyed: a program that
// exits without cleanup leaves the bus thread running until the process
// ends, instead of destroying the session under it.
std::shared_ptr<Session>& g_session GUARDED_BY(g_mutex) =
    *new std::shared_ptr<Session>();
bool g_gatt_started GUARDED_BY(g_mutex) = false;
// Whether a bring-up of this process has found the stack.
bool g_stack_seen GUARDED_BY(g_mutex) = false;

// Returns a copy of the shared pointer. The caller's copy keeps the session object valid until its
// operation returns, even if Cleanup clears g_session on another thread in the meantime.
std::shared_ptr<Session> Current() {
  platform::MutexLock lock(g_mutex);
  return g_session;
}

}  // namespace

bool AwaitDeviceListed(const bt_bdaddr_t& address) {
  // The wait runs on the copied pointer with g_mutex released, so other operations are not blocked
  // for up to timeout_ms.
  auto s = Current();
  return s != nullptr && s->AwaitKnown(address, s->settings().timeout_ms);
}

namespace {

// The latest error line of a bring-up, for bt_hal_module_failure_reason.
platform::Mutex g_reason_mutex;
// Bound to a heap string that is not destroyed, so a log line or a query for the reason during
// process exit still finds a valid object.
std::string& g_reason GUARDED_BY(g_reason_mutex) = *new std::string();

// Run before a start, so a start that fails without logging an error yields an empty reason
// instead of the one from an earlier attempt.
void ClearReason() {
  platform::MutexLock lock(g_reason_mutex);
  g_reason.clear();
}

// A platform log sink: keeps the last error line.
void KeepReason(void* /*context*/, platform_log_priority_t priority,
                const char* /*tag*/, const char* message) {
  // Relies on the priorities rising with severity: warnings and lower are dropped. Each further
  // error line replaces the one before, so the last one logged during the start is what remains.
  if (priority < PLATFORM_LOG_ERROR || message == nullptr) return;
  platform::MutexLock lock(g_reason_mutex);
  g_reason = message;
}

// Logs and returns the status in one step, so an operation can refuse with a single return
// statement. The name passed in is used for the log line alone.
bt_status_t NotStarted(const char* operation) {
  LOG_WARN(kLogTag, "%s refused: the stack is not started (call init first)",
           operation);
  return BT_STATUS_NOT_READY;
}

}  // namespace

// Kept apart from BT_STATUS_PARM_INVALID: the request is one the HAL defines, or was not checked
// further, but this bridge has no way to carry it out.
bt_status_t Unsupported(const char* operation) {
  LOG_WARN(kLogTag,
           "%s: not supported by the bridge to the Linux Bluetooth stack",
           operation);
  return BT_STATUS_UNSUPPORTED;
}

namespace {

// Ends a session: stops its thread and joins it unless it is inside a
// callback, in which case it is retired and joined later.
void End(std::shared_ptr<Session> session) {
  const bool outside = session->Stop();
  if (!session->thread().joinable()) return;
  if (outside) {
    session->thread().join();
    return;
  }
  std::thread thread = std::move(session->thread());
  std::shared_ptr<platform::ThreadEnd> end = session->thread_end();
  TheReaper().Add(std::move(thread), std::move(end), std::move(session));
}

// --- Adapter table. ---

bt_status_t Init(const bt_callbacks_t* callbacks) {
  if (callbacks == nullptr || callbacks->size < sizeof(bt_callbacks_t)) {
    LOG_ERROR(kLogTag, "init refused: the callbacks record is %s",
              callbacks == nullptr ? "null" : "smaller than this module's");
    return BT_STATUS_PARM_INVALID;
  }
  TheReaper().Reap();
  Settings settings;
  std::string error;
  if (!LoadSettings(&settings, &error)) {
    LOG_ERROR(kLogTag, "init refused: %s", error.c_str());
    return BT_STATUS_PARM_INVALID;
  }
  platform::MutexLock lock(g_mutex);
  if (g_session != nullptr) {
    LOG_WARN(kLogTag, "init refused: the stack is already started");
    return BT_STATUS_DONE;
  }
  // Once a bring-up of this process has found the stack, a missing stack
  // is one restarting: init waits for it, within half the report bound so
  // that the program never takes the wait for a bring-up that hangs.
  if (g_stack_seen) settings.comeback_ms = settings.report_bound_ms / 2;
  auto session = std::make_shared<Session>(settings, callbacks);
  // The cause of a failed start, as the log line gives it, is kept for the
  // program's bring-up failure (bt_hal_module_failure_reason).
  ClearReason();
  platform_log_set_sink(KeepReason, nullptr);
  const bt_status_t status = session->Start();
  platform_log_set_sink(nullptr, nullptr);
  if (status != BT_STATUS_SUCCESS) {
    End(session);
    return status;
  }
  g_session = session;
  g_gatt_started = false;
  g_stack_seen = true;
  return BT_STATUS_SUCCESS;
}

// The session is taken out under the lock but ended outside it. End may join the bus thread, and a
// callback on that thread that calls an operation needs g_mutex; holding it here could deadlock
// the two. Such an operation now finds no session and gets BT_STATUS_NOT_READY. A cleanup without
// a session does nothing.
void Cleanup() {
  std::shared_ptr<Session> session;
  {
    platform::MutexLock lock(g_mutex);
    session = std::move(g_session);
    g_session = nullptr;
    g_gatt_started = false;
  }
  if (session != nullptr) End(std::move(session));
}

bt_status_t Enable(bool guest_mode) {
  auto s = Current();
  if (s == nullptr) return NotStarted("enable");
  if (guest_mode) return Unsupported("enable in guest mode");
  return SessionEnable(s.get(), true);
}

bt_status_t Disable() {
  auto s = Current();
  if (s == nullptr) return NotStarted("disable");
  return SessionEnable(s.get(), false);
}

// Whether `type` is a property type of the HAL at all.
bool KnownType(bt_property_type_t type) {
  // Depends on the enumerators between the two bounds being contiguous; the timestamp type is
  // tested separately. SetAdapterProperty uses this to tell a number that is no type from a type
  // the bridge cannot set.
  return (type >= BT_PROPERTY_BDNAME &&
          type <= BT_PROPERTY_LOCAL_LE_FEATURES) ||
         type == BT_PROPERTY_REMOTE_DEVICE_TIMESTAMP;
}

// Types that may be asked of the adapter. A type added here must also be answered by
// SessionAdapterProperties, since this check is what lets it through. Unknown numbers fall into
// the default and are reported as unsupported, not as invalid.
bool AdapterTypeMapped(bt_property_type_t type) {
  switch (type) {
    case BT_PROPERTY_TYPE_OF_DEVICE:
    case BT_PROPERTY_BDNAME:
    case BT_PROPERTY_BDADDR:
    case BT_PROPERTY_UUIDS:
    case BT_PROPERTY_CLASS_OF_DEVICE:
    case BT_PROPERTY_ADAPTER_SCAN_MODE:
    case BT_PROPERTY_ADAPTER_BONDED_DEVICES:
    case BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT:
      return true;
    default:
      return false;
  }
}

// The counterpart for remote devices: it adds the friendly name and RSSI and leaves out the scan
// mode, bonded devices and discovery timeout, which belong to the adapter.
bool RemoteTypeMapped(bt_property_type_t type) {
  switch (type) {
    case BT_PROPERTY_BDNAME:
    case BT_PROPERTY_BDADDR:
    case BT_PROPERTY_UUIDS:
    case BT_PROPERTY_CLASS_OF_DEVICE:
    case BT_PROPERTY_TYPE_OF_DEVICE:
    case BT_PROPERTY_REMOTE_FRIENDLY_NAME:
    case BT_PROPERTY_REMOTE_RSSI:
      return true;
    default:
      return false;
  }
}

bt_status_t GetAdapterProperties() {
  auto s = Current();
  if (s == nullptr) return NotStarted("get_adapter_properties");
  // Zero in the type's place means no single property is singled out; GetAdapterProperty passes
  // the type it wants here.
  return SessionAdapterProperties(s.get(), 0);
}

bt_status_t GetAdapterProperty(bt_property_type_t type) {
  auto s = Current();
  if (s == nullptr) return NotStarted("get_adapter_property");
  // The name takes its own path and so returns before the mapping check, although
  // BT_PROPERTY_BDNAME is listed there as well.
  if (type == BT_PROPERTY_BDNAME) return SessionGetName(s.get());
  if (!AdapterTypeMapped(type))
    return Unsupported("get_adapter_property of this type");
  return SessionAdapterProperties(s.get(), type);
}

bt_status_t SetAdapterProperty(const bt_property_t* property) {
  auto s = Current();
  if (s == nullptr) return NotStarted("set_adapter_property");
  if (property == nullptr) {
    LOG_WARN(kLogTag, "set_adapter_property refused: the property is null");
    return BT_STATUS_PARM_INVALID;
  }
  // These two have a fixed-size value, so they are checked and handled together. Every path in
  // this block returns; what follows deals with the name and with refusals.
  if (property->type == BT_PROPERTY_ADAPTER_SCAN_MODE ||
      property->type == BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT) {
    const size_t size = property->type == BT_PROPERTY_ADAPTER_SCAN_MODE
                            ? sizeof(bt_scan_mode_t)
                            : sizeof(uint32_t);
    // The length must match exactly. A discovery timeout needs the 4 bytes of a uint32_t, so a len
    // of 2 or 8 is refused, and so is a negative one. The cast keeps the comparison signed.
    if (property->val == nullptr || property->len != static_cast<int>(size)) {
      LOG_WARN(
          kLogTag,
          "set_adapter_property refused: a value of %d bytes where %zu are due",
          property->len, size);
      return BT_STATUS_PARM_INVALID;
    }
    if (property->type == BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT) {
      uint32_t seconds;
      // Copied instead of read through a cast pointer, because val is an untyped pointer with no
      // promise of alignment.
      memcpy(&seconds, property->val, sizeof(seconds));
      return SessionSetDiscoveryTimeout(s.get(), seconds);
    }
    bt_scan_mode_t mode;
    memcpy(&mode, property->val, sizeof(mode));
    if (mode == BT_SCAN_MODE_NONE) {
      // The stack's API switches discoverability, not connectability.
      return Unsupported("set_adapter_property of scan mode BT_SCAN_MODE_NONE");
    }
    // BT_SCAN_MODE_NONE was answered above as unsupported; a value that is none of the three modes
    // is a bad argument instead. Keep the two tests in this order, or NONE would be reported as
    // not being a scan mode.
    if (mode != BT_SCAN_MODE_CONNECTABLE &&
        mode != BT_SCAN_MODE_CONNECTABLE_DISCOVERABLE) {
      LOG_WARN(kLogTag,
               "set_adapter_property refused: scan mode %d is not a scan mode",
               static_cast<int>(mode));
      return BT_STATUS_PARM_INVALID;
    }
    return SessionSetScanMode(s.get(), mode);
  }
  // Separates two refusals: BT_PROPERTY_UUIDS passes here and is then answered as unsupported,
  // while a number outside the known types gets BT_STATUS_PARM_INVALID.
  if (!KnownType(property->type)) {
    LOG_WARN(kLogTag, "set_adapter_property refused: %d is not a property type",
             static_cast<int>(property->type));
    return BT_STATUS_PARM_INVALID;
  }
  if (property->type != BT_PROPERTY_BDNAME)
    return Unsupported("set_adapter_property of this type");
  // A length of zero is allowed, even with a null value, and gives an empty name. A null value
  // with a positive length is refused because it would be read below.
  if (property->len < 0 || property->len > BT_BDNAME_LENGTH ||
      (property->len > 0 && property->val == nullptr)) {
    LOG_WARN(kLogTag, "set_adapter_property refused: a name of length %d",
             property->len);
    return BT_STATUS_PARM_INVALID;
  }
  const char* text = static_cast<const char*>(property->val);
  // The name ends at the first zero byte or after len bytes, whichever comes first: a len of 5
  // over "Car" and two zero bytes gives "Car", and a value without a terminator is not read past
  // len.
  const std::string name(text,
                         text != nullptr ? strnlen(text, property->len) : 0);
  return SessionSetName(s.get(), name);
}

bt_status_t GetRemoteDeviceProperties(bt_bdaddr_t* address) {
  auto s = Current();
  if (s == nullptr) return NotStarted("get_remote_device_properties");
  if (address == nullptr) {
    LOG_WARN(kLogTag,
             "get_remote_device_properties refused: the address is null");
    return BT_STATUS_PARM_INVALID;
  }
  return SessionRemoteProperties(s.get(), *address, 0);
}
bt_status_t GetRemoteDeviceProperty(bt_bdaddr_t* address,
                                    bt_property_type_t type) {
  auto s = Current();
  if (s == nullptr) return NotStarted("get_remote_device_property");
  if (address == nullptr) {
    LOG_WARN(kLogTag,
             "get_remote_device_property refused: the address is null");
    return BT_STATUS_PARM_INVALID;
  }
  // Checked before the session is asked, so an unmapped type is refused at once whether or not the
  // device is known.
  if (!RemoteTypeMapped(type))
    return Unsupported("get_remote_device_property of this type");
  return SessionRemoteProperties(s.get(), *address, type);
}
bt_status_t SetRemoteDeviceProperty(bt_bdaddr_t* address,
                                    const bt_property_t* property) {
  auto s = Current();
  if (s == nullptr) return NotStarted("set_remote_device_property");
  if (address == nullptr || property == nullptr) {
    LOG_WARN(kLogTag, "set_remote_device_property refused: the %s is null",
             address == nullptr ? "address" : "property");
    return BT_STATUS_PARM_INVALID;
  }
  // Unlike SetAdapterProperty, this does not tell unknown type numbers from known ones: whatever
  // is not the friendly name is unsupported.
  if (property->type != BT_PROPERTY_REMOTE_FRIENDLY_NAME) {
    return Unsupported("set_remote_device_property of this type");
  }
  if (property->len < 0 || property->len > BT_BDNAME_LENGTH ||
      (property->len > 0 && property->val == nullptr)) {
    LOG_WARN(kLogTag, "set_remote_device_property refused: a name of length %d",
             property->len);
    return BT_STATUS_PARM_INVALID;
  }
  const char* text = static_cast<const char*>(property->val);
  // Cut in the same way as the adapter's name: at the first zero byte, or at len when there is
  // none.
  const std::string name(text,
                         text != nullptr ? strnlen(text, property->len) : 0);
  return SessionSetFriendlyName(s.get(), *address, name);
}

bt_status_t StartDiscovery() {
  auto s = Current();
  if (s == nullptr) return NotStarted("start_discovery");
  return SessionDiscovery(s.get(), true);
}

bt_status_t CancelDiscovery() {
  auto s = Current();
  if (s == nullptr) return NotStarted("cancel_discovery");
  return SessionDiscovery(s.get(), false);
}

// Common body of the three bond entries below. The name serves the log lines; the op alone decides
// what the session does.
bt_status_t BondOperation(const char* name, const bt_bdaddr_t* address,
                          BondOp op) {
  auto s = Current();
  if (s == nullptr) return NotStarted(name);
  if (address == nullptr) {
    LOG_WARN(kLogTag, "%s refused: the address is null", name);
    return BT_STATUS_PARM_INVALID;
  }
  return SessionBond(s.get(), *address, op);
}

bt_status_t CreateBond(const bt_bdaddr_t* address, int) {
  // The stack picks the transport of a pairing itself.
  return BondOperation("create_bond", address, BondOp::kCreate);
}
bt_status_t CancelBond(const bt_bdaddr_t* address) {
  return BondOperation("cancel_bond", address, BondOp::kCancel);
}
bt_status_t RemoveBond(const bt_bdaddr_t* address) {
  return BondOperation("remove_bond", address, BondOp::kRemove);
}

bt_status_t PinReply(const bt_bdaddr_t* address, uint8_t accept, uint8_t length,
                     bt_pin_code_t* pin) {
  auto s = Current();
  if (s == nullptr) return NotStarted("pin_reply");
  // The PIN is checked only when the request is accepted. A rejection may come with a null pin and
  // a length of zero, and the text passed on is then empty.
  if (address == nullptr ||
      (accept != 0 && (pin == nullptr || length < 1 || length > 16))) {
    LOG_WARN(kLogTag, "pin_reply refused: %s",
             address == nullptr ? "the address is null"
                                : "a PIN of 1 to 16 bytes is due");
    return BT_STATUS_PARM_INVALID;
  }
  std::string text;
  if (accept != 0) {
    // Taken by length, since the PIN array need not be zero-terminated. A zero byte within the
    // length is kept here and refused by the loop below.
    text.assign(reinterpret_cast<const char*>(pin->pin), length);
    // The stack takes the PIN as a D-Bus string: printable characters.
    for (char c : text) {
      // Both bounds are needed because char may be signed. The byte 0xC3 is -61 where char is
      // signed and fails the first test; where it is unsigned it is 195 and fails the second.
      if (c < 0x20 || c > 0x7e) {
        LOG_WARN(kLogTag,
                 "pin_reply refused: the PIN holds a byte that is not a "
                 "printable character");
        return BT_STATUS_PARM_INVALID;
      }
    }
  }
  return AgentPinReply(s.get(), *address, accept != 0, text);
}
bt_status_t SspReply(const bt_bdaddr_t* address, bt_ssp_variant_t variant,
                     uint8_t accept, uint32_t passkey) {
  auto s = Current();
  if (s == nullptr) return NotStarted("ssp_reply");
  if (address == nullptr) {
    LOG_WARN(kLogTag, "ssp_reply refused: the address is null");
    return BT_STATUS_PARM_INVALID;
  }
  return AgentSspReply(s.get(), *address, variant, accept != 0, passkey);
}

// Declared ahead because the adapter table needs its address, while its body returns kGattTable,
// which is defined further down.
const void* GetProfileInterface(const char* profile_id);

bt_status_t SetOsCallouts(const bt_os_callouts_t* callouts) {
  // The bridge sets no alarms and takes no wake locks: the record is
  // accepted and not used.
  if (callouts == nullptr) return BT_STATUS_PARM_INVALID;
  return BT_STATUS_SUCCESS;
}

// Filled by position, so the entries must follow the field order of bt_interface_t. The compiler
// does not catch every swap: RemoveBond and CancelBond have the same signature, as do
// StartDiscovery and CancelDiscovery.
const bt_interface_t kAdapterTable = {
    sizeof(bt_interface_t),
    Init,
    Enable,
    Disable,
    Cleanup,
    GetAdapterProperties,
    GetAdapterProperty,
    SetAdapterProperty,
    GetRemoteDeviceProperties,
    GetRemoteDeviceProperty,
    SetRemoteDeviceProperty,
    StartDiscovery,
    CancelDiscovery,
    CreateBond,
    RemoveBond,
    CancelBond,
    PinReply,
    SspReply,
    GetProfileInterface,
    SetOsCallouts,
};

}  // namespace

// --- GATT profile. ---

// The session, when the GATT profile is started on it.
std::shared_ptr<Session> GattSession(const char* operation) {
  // The flag and the pointer are read under one lock, so they belong to the same bring-up. A null
  // result has already been logged, so callers just return.
  std::shared_ptr<Session> s;
  {
    platform::MutexLock lock(g_mutex);
    if (g_gatt_started) s = g_session;
  }
  if (s == nullptr) {
    LOG_WARN(kLogTag, "%s refused: the GATT profile is not started", operation);
  }
  return s;
}

bt_status_t GattInit(const btgatt_callbacks_t* callbacks) {
  if (callbacks == nullptr || callbacks->size < sizeof(btgatt_callbacks_t)) {
    LOG_ERROR(kLogTag, "GATT init refused: the callbacks record is %s",
              callbacks == nullptr ? "null" : "smaller than this module's");
    return BT_STATUS_PARM_INVALID;
  }
  // Held to the end, so Cleanup cannot take the session away between the check and the two
  // assignments. Calling this again while GATT is started replaces the callbacks.
  platform::MutexLock lock(g_mutex);
  if (g_session == nullptr) {
    LOG_WARN(kLogTag, "GATT init refused: the stack is not started");
    return BT_STATUS_NOT_READY;
  }
  g_session->SetGattCallbacks(callbacks);
  g_gatt_started = true;
  return BT_STATUS_SUCCESS;
}

void GattCleanup() {
  std::shared_ptr<Session> s;
  {
    platform::MutexLock lock(g_mutex);
    if (!g_gatt_started) return;
    g_gatt_started = false;
    s = g_session;
  }
  if (s == nullptr) return;
  s->SetGattCallbacks(nullptr);
  // Registrations and a scan end at the stack too; nothing is reported
  // any more.
  s->Post("GATT cleanup", [session = s.get()] {
    ClearGatt(session);
    StopDiscoverySessionIfUnused(session);
  });
}

namespace {

const void* GetProfileInterface(const char* profile_id) {
  if (profile_id != nullptr && strcmp(profile_id, BT_PROFILE_GATT_ID) == 0)
    return GattTable();
  LOG_WARN(kLogTag, "get_profile_interface: no profile \"%s\"",
           profile_id != nullptr ? profile_id : "(null)");
  return nullptr;
}

const bt_interface_t* GetBluetoothInterface() { return &kAdapterTable; }

// The device is a static object, so there is nothing to free. Closing does not stop a running
// session either; that is the work of Cleanup.
int CloseDevice(bt_hal_device_t*) { return 0; }

// Breaks a circle of definitions: the device points to the module record, the record points to
// OpenDevice, and OpenDevice returns the device. The body follows after the record.
bt_hal_device_t* Device();

int OpenDevice(const bt_hal_module_t*, const char* device_id,
               bt_hal_device_t** device) {
  // Tested first because the next line writes through the pointer. From then on a refused open
  // leaves the caller with a null device.
  if (device == nullptr) return -EINVAL;
  *device = nullptr;
  if (device_id == nullptr || strcmp(device_id, BT_STACK_MODULE_ID) != 0) {
    LOG_WARN(kLogTag, "open refused: no device \"%s\"",
             device_id != nullptr ? device_id : "(null)");
    return -ENODEV;
  }
  *device = Device();
  return 0;
}

}  // namespace
}  // namespace bt_bluez

// Why the latest bring-up failed, for the program's failure message.
extern "C" BT_HAL_EXPORT size_t BT_HAL_MODULE_REASON_SYMBOL(char* buffer,
                                                            size_t size) {
  // Held until the return, because the text is used through a reference and a log line on another
  // thread could replace it during the copy.
  platform::MutexLock lock(bt_bluez::g_reason_mutex);
  const std::string& reason = bt_bluez::g_reason;
  // With a size of zero the buffer is not touched, so it may be null, and size - 1 below cannot
  // wrap around.
  if (size > 0) {
    // One byte is kept for the terminator. A reason of 10 characters and a size of 4 copies 3
    // characters and a zero byte.
    const size_t copied = reason.size() < size - 1 ? reason.size() : size - 1;
    memcpy(buffer, reason.data(), copied);
    buffer[copied] = '\0';
  }
  // Returns the full length, not the copied one. A result of size or more tells the caller that
  // the text was cut and how large a buffer to bring.
  return reason.size();
}

// C linkage gives the record an unmangled name that can be looked up in the loaded library, and it
// also gives this const object the external linkage that a C++ namespace constant lacks by
// default. The fields are filled by position.
extern "C" BT_HAL_EXPORT const bt_hal_module_t BT_HAL_MODULE_SYMBOL = {
    sizeof(bt_hal_module_t), BT_HAL_ABI_VERSION,
    BT_HARDWARE_MODULE_ID,   "bridge to the Linux Bluetooth stack over D-Bus",
    bt_bluez::OpenDevice,    "bt_conformance developers",
    BT_BLUEZ_VERSION,
};

namespace bt_bluez {
namespace {

bt_hal_device_t* Device() {
  // One device serves all opens, so repeated opens return the same pointer. It is not const
  // because OpenDevice hands it out through a non-const pointer.
  static bt_hal_device_t device = {
      sizeof(bt_hal_device_t),
      &BT_HAL_MODULE_SYMBOL,
      GetBluetoothInterface,
      CloseDevice,
  };
  return &device;
}

}  // namespace
}  // namespace bt_bluez
