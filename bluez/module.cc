// The module record, the device, and the HAL tables of the bridge: each
// operation checks its arguments, then hands its work to the session.
#include <errno.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "adapter.h"
#include "gatt.h"
#include "gatt_client.h"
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

std::shared_ptr<Session> Current() {
  platform::MutexLock lock(g_mutex);
  return g_session;
}

}  // namespace

bool AwaitDeviceListed(const bt_bdaddr_t& address) {
  auto s = Current();
  return s != nullptr && s->AwaitKnown(address, s->settings().timeout_ms);
}

namespace {

// The latest error line of a bring-up, for bt_hal_module_failure_reason.
platform::Mutex g_reason_mutex;
std::string& g_reason GUARDED_BY(g_reason_mutex) = *new std::string();

void ClearReason() {
  platform::MutexLock lock(g_reason_mutex);
  g_reason.clear();
}

// A platform log sink: keeps the last error line.
void KeepReason(void* /*context*/, platform_log_priority_t priority,
                const char* /*tag*/, const char* message) {
  if (priority < PLATFORM_LOG_ERROR || message == nullptr) return;
  platform::MutexLock lock(g_reason_mutex);
  g_reason = message;
}

bt_status_t NotStarted(const char* operation) {
  LOG_WARN(kLogTag, "%s refused: the stack is not started (call init first)",
           operation);
  return BT_STATUS_NOT_READY;
}

bt_status_t Unsupported(const char* operation) {
  LOG_WARN(kLogTag,
           "%s: not supported by the bridge to the Linux Bluetooth stack",
           operation);
  return BT_STATUS_UNSUPPORTED;
}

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
  return (type >= BT_PROPERTY_BDNAME &&
          type <= BT_PROPERTY_LOCAL_LE_FEATURES) ||
         type == BT_PROPERTY_REMOTE_DEVICE_TIMESTAMP;
}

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
  return SessionAdapterProperties(s.get(), 0);
}

bt_status_t GetAdapterProperty(bt_property_type_t type) {
  auto s = Current();
  if (s == nullptr) return NotStarted("get_adapter_property");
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
  if (property->type == BT_PROPERTY_ADAPTER_SCAN_MODE ||
      property->type == BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT) {
    const size_t size = property->type == BT_PROPERTY_ADAPTER_SCAN_MODE
                            ? sizeof(bt_scan_mode_t)
                            : sizeof(uint32_t);
    if (property->val == nullptr || property->len != static_cast<int>(size)) {
      LOG_WARN(
          kLogTag,
          "set_adapter_property refused: a value of %d bytes where %zu are due",
          property->len, size);
      return BT_STATUS_PARM_INVALID;
    }
    if (property->type == BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT) {
      uint32_t seconds;
      memcpy(&seconds, property->val, sizeof(seconds));
      return SessionSetDiscoveryTimeout(s.get(), seconds);
    }
    bt_scan_mode_t mode;
    memcpy(&mode, property->val, sizeof(mode));
    if (mode == BT_SCAN_MODE_NONE) {
      // The stack's API switches discoverability, not connectability.
      return Unsupported("set_adapter_property of scan mode BT_SCAN_MODE_NONE");
    }
    if (mode != BT_SCAN_MODE_CONNECTABLE &&
        mode != BT_SCAN_MODE_CONNECTABLE_DISCOVERABLE) {
      LOG_WARN(kLogTag,
               "set_adapter_property refused: scan mode %d is not a scan mode",
               static_cast<int>(mode));
      return BT_STATUS_PARM_INVALID;
    }
    return SessionSetScanMode(s.get(), mode);
  }
  if (!KnownType(property->type)) {
    LOG_WARN(kLogTag, "set_adapter_property refused: %d is not a property type",
             static_cast<int>(property->type));
    return BT_STATUS_PARM_INVALID;
  }
  if (property->type != BT_PROPERTY_BDNAME)
    return Unsupported("set_adapter_property of this type");
  if (property->len < 0 || property->len > BT_BDNAME_LENGTH ||
      (property->len > 0 && property->val == nullptr)) {
    LOG_WARN(kLogTag, "set_adapter_property refused: a name of length %d",
             property->len);
    return BT_STATUS_PARM_INVALID;
  }
  const char* text = static_cast<const char*>(property->val);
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
  if (address == nullptr ||
      (accept != 0 && (pin == nullptr || length < 1 || length > 16))) {
    LOG_WARN(kLogTag, "pin_reply refused: %s",
             address == nullptr ? "the address is null"
                                : "a PIN of 1 to 16 bytes is due");
    return BT_STATUS_PARM_INVALID;
  }
  std::string text;
  if (accept != 0) {
    text.assign(reinterpret_cast<const char*>(pin->pin), length);
    // The stack takes the PIN as a D-Bus string: printable characters.
    for (char c : text) {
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

const void* GetProfileInterface(const char* profile_id);

bt_status_t SetOsCallouts(const bt_os_callouts_t* callouts) {
  // The bridge sets no alarms and takes no wake locks: the record is
  // accepted and not used.
  if (callouts == nullptr) return BT_STATUS_PARM_INVALID;
  return BT_STATUS_SUCCESS;
}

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

// --- GATT profile. ---

// The session, when the GATT profile is started on it.
std::shared_ptr<Session> GattSession(const char* operation) {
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

#define BT_BLUEZ_GATT_SESSION(name) \
  auto s = GattSession(name);       \
  if (s == nullptr) return BT_STATUS_NOT_READY

bt_status_t RegisterClient(const bt_uuid_t* uuid) {
  BT_BLUEZ_GATT_SESSION("register_client");
  if (uuid == nullptr) return BT_STATUS_PARM_INVALID;
  return GattRegisterClient(s.get(), *uuid);
}
bt_status_t UnregisterClient(int client_if) {
  BT_BLUEZ_GATT_SESSION("unregister_client");
  return GattUnregisterClient(s.get(), client_if);
}
bt_status_t Scan(bool start) {
  BT_BLUEZ_GATT_SESSION("scan");
  return GattScan(s.get(), start);
}
bt_status_t Listen(int client_if, bool start) {
  BT_BLUEZ_GATT_SESSION("listen");
  return GattListen(s.get(), client_if, start);
}
bt_status_t ClientConnect(int client_if, const bt_bdaddr_t* address, bool,
                          int) {
  // The stack picks the transport and connects directly.
  BT_BLUEZ_GATT_SESSION("connect");
  if (address == nullptr) {
    LOG_WARN(kLogTag, "connect refused: the address is null");
    return BT_STATUS_PARM_INVALID;
  }
  return GattConnect(s.get(), client_if, *address);
}
bt_status_t ClientDisconnect(int client_if, const bt_bdaddr_t* address,
                             int conn_id) {
  BT_BLUEZ_GATT_SESSION("disconnect");
  if (address == nullptr) {
    LOG_WARN(kLogTag, "disconnect refused: the address is null");
    return BT_STATUS_PARM_INVALID;
  }
  return GattDisconnect(s.get(), client_if, *address, conn_id);
}
bt_status_t SearchService(int conn_id, const bt_uuid_t* filter) {
  BT_BLUEZ_GATT_SESSION("search_service");
  return GattSearch(s.get(), conn_id, filter);
}
bt_status_t ReadCharacteristic(int conn_id, uint16_t handle, int) {
  // The stack raises the link's security itself when the remote asks for
  // it: auth_req has no counterpart.
  BT_BLUEZ_GATT_SESSION("read_characteristic");
  return GattRead(s.get(), conn_id, handle, false);
}
bt_status_t ReadDescriptor(int conn_id, uint16_t handle, int) {
  BT_BLUEZ_GATT_SESSION("read_descriptor");
  return GattRead(s.get(), conn_id, handle, true);
}
bt_status_t WriteValue(const char* operation, int conn_id, uint16_t handle,
                       bool descriptor, int write_type, const uint8_t* value,
                       size_t len) {
  BT_BLUEZ_GATT_SESSION(operation);
  if (len > BTGATT_MAX_ATTR_LEN || (len > 0 && value == nullptr)) {
    LOG_WARN(kLogTag, "%s refused: a value of %zu bytes (at most %d, not null)",
             operation, len, BTGATT_MAX_ATTR_LEN);
    return BT_STATUS_PARM_INVALID;
  }
  if (write_type == BTGATT_WRITE_TYPE_PREPARE) {
    // The stack queues no prepared writes for a later execute: its long and
    // reliable writes prepare and execute within one call.
    return Unsupported("a prepared write (BTGATT_WRITE_TYPE_PREPARE)");
  }
  if (write_type != BTGATT_WRITE_TYPE_NO_RSP &&
      write_type != BTGATT_WRITE_TYPE_DEFAULT) {
    LOG_WARN(kLogTag, "%s refused: write_type %d is not a write type",
             operation, write_type);
    return BT_STATUS_PARM_INVALID;
  }
  if (descriptor && write_type == BTGATT_WRITE_TYPE_NO_RSP) {
    // The stack writes descriptors with write requests only.
    return Unsupported("a descriptor write command (BTGATT_WRITE_TYPE_NO_RSP)");
  }
  return GattWrite(s.get(), conn_id, handle, descriptor, write_type, value,
                   len);
}
bt_status_t WriteCharacteristic(int conn_id, uint16_t handle, int write_type,
                                int, const uint8_t* value, size_t len) {
  return WriteValue("write_characteristic", conn_id, handle, false, write_type,
                    value, len);
}
bt_status_t WriteDescriptor(int conn_id, uint16_t handle, int write_type, int,
                            const uint8_t* value, size_t len) {
  return WriteValue("write_descriptor", conn_id, handle, true, write_type,
                    value, len);
}
bt_status_t ExecuteWrite(int, int) { return Unsupported("execute_write"); }
bt_status_t Notification(const char* operation, int client_if,
                         const bt_bdaddr_t* address, uint16_t handle, bool on) {
  BT_BLUEZ_GATT_SESSION(operation);
  if (address == nullptr) {
    LOG_WARN(kLogTag, "%s refused: the address is null", operation);
    return BT_STATUS_PARM_INVALID;
  }
  return GattNotification(s.get(), client_if, *address, handle, on);
}
bt_status_t RegisterForNotification(int client_if, const bt_bdaddr_t* address,
                                    uint16_t handle) {
  return Notification("register_for_notification", client_if, address, handle,
                      true);
}
bt_status_t DeregisterForNotification(int client_if, const bt_bdaddr_t* address,
                                      uint16_t handle) {
  return Notification("deregister_for_notification", client_if, address, handle,
                      false);
}
bt_status_t ReadRemoteRssi(int, const bt_bdaddr_t*) {
  return Unsupported("read_remote_rssi");
}
bt_status_t ConfigureMtu(int, int) { return Unsupported("configure_mtu"); }
bt_status_t MultiAdvEnable(int, int, int, int, int, int, int) {
  return Unsupported("multi_adv_enable");
}
bt_status_t MultiAdvUpdate(int, int, int, int, int, int, int) {
  return Unsupported("multi_adv_update");
}
bt_status_t MultiAdvSetData(int, bool, bool, bool, int, const uint8_t*,
                            size_t) {
  return Unsupported("multi_adv_set_data");
}
bt_status_t MultiAdvDisable(int) { return Unsupported("multi_adv_disable"); }
bt_status_t GetGattDb(int conn_id) {
  BT_BLUEZ_GATT_SESSION("get_gatt_db");
  return GattGetDb(s.get(), conn_id);
}

const btgatt_client_interface_t kClientTable = {
    sizeof(btgatt_client_interface_t),
    RegisterClient,
    UnregisterClient,
    Scan,
    ClientConnect,
    ClientDisconnect,
    Listen,
    SearchService,
    ReadCharacteristic,
    WriteCharacteristic,
    ReadDescriptor,
    WriteDescriptor,
    ExecuteWrite,
    RegisterForNotification,
    DeregisterForNotification,
    ReadRemoteRssi,
    ConfigureMtu,
    MultiAdvEnable,
    MultiAdvUpdate,
    MultiAdvSetData,
    MultiAdvDisable,
    GetGattDb,
};

bt_status_t RegisterServer(const bt_uuid_t* uuid) {
  BT_BLUEZ_GATT_SESSION("register_server");
  if (uuid == nullptr) return BT_STATUS_PARM_INVALID;
  return GattRegisterServer(s.get(), *uuid);
}
bt_status_t UnregisterServer(int server_if) {
  BT_BLUEZ_GATT_SESSION("unregister_server");
  return GattUnregisterServer(s.get(), server_if);
}
bt_status_t ServerConnect(int, const bt_bdaddr_t*, bool, int) {
  return Unsupported("GATT server connect");
}
bt_status_t ServerDisconnect(int, const bt_bdaddr_t*, int) {
  return Unsupported("GATT server disconnect");
}
bt_status_t AddService(int server_if, const btgatt_srvc_id_t* id,
                       int num_handles) {
  BT_BLUEZ_GATT_SESSION("add_service");
  if (id == nullptr) return BT_STATUS_PARM_INVALID;
  return GattAddService(s.get(), server_if, *id, num_handles);
}
bt_status_t AddIncludedService(int, int, int) {
  return Unsupported("add_included_service");
}
bt_status_t AddCharacteristic(int server_if, int handle, const bt_uuid_t* uuid,
                              int properties, int permissions) {
  BT_BLUEZ_GATT_SESSION("add_characteristic");
  if (uuid == nullptr) return BT_STATUS_PARM_INVALID;
  return GattAddMember(s.get(), AttributeKind::kCharacteristic, server_if,
                       handle, *uuid, properties, permissions);
}
bt_status_t AddDescriptor(int server_if, int handle, const bt_uuid_t* uuid,
                          int permissions) {
  BT_BLUEZ_GATT_SESSION("add_descriptor");
  if (uuid == nullptr) return BT_STATUS_PARM_INVALID;
  return GattAddMember(s.get(), AttributeKind::kDescriptor, server_if, handle,
                       *uuid, 0, permissions);
}
bt_status_t StartService(int server_if, int handle, int) {
  // The stack offers a service on every transport the adapter has.
  BT_BLUEZ_GATT_SESSION("start_service");
  return GattStartService(s.get(), server_if, handle);
}
bt_status_t StopService(int server_if, int handle) {
  BT_BLUEZ_GATT_SESSION("stop_service");
  return GattStopOrDelete(s.get(), server_if, handle, false);
}
bt_status_t DeleteService(int server_if, int handle) {
  BT_BLUEZ_GATT_SESSION("delete_service");
  return GattStopOrDelete(s.get(), server_if, handle, true);
}
bt_status_t SendIndication(int server_if, int handle, int conn_id, int len,
                           int confirm, const uint8_t* value) {
  // The stack sends the value to every subscribed remote: `conn_id` only
  // names the report.
  BT_BLUEZ_GATT_SESSION("send_indication");
  if (len < 0 || len > BTGATT_MAX_ATTR_LEN || (len > 0 && value == nullptr)) {
    LOG_WARN(kLogTag, "send_indication refused: a value of length %d", len);
    return BT_STATUS_PARM_INVALID;
  }
  return GattSendIndication(s.get(), server_if, handle, conn_id, confirm != 0,
                            std::vector<uint8_t>(value, value + len));
}
bt_status_t SendResponse(int conn_id, int trans_id, int status,
                         const btgatt_response_t* response) {
  BT_BLUEZ_GATT_SESSION("send_response");
  if (response != nullptr && response->len > BTGATT_MAX_ATTR_LEN) {
    LOG_WARN(kLogTag, "send_response refused: a value of %u bytes (at most %d)",
             response->len, BTGATT_MAX_ATTR_LEN);
    return BT_STATUS_PARM_INVALID;
  }
  return GattSendResponse(s.get(), conn_id, trans_id, status, response);
}

const btgatt_server_interface_t kServerTable = {
    sizeof(btgatt_server_interface_t),
    RegisterServer,
    UnregisterServer,
    ServerConnect,
    ServerDisconnect,
    AddService,
    AddIncludedService,
    AddCharacteristic,
    AddDescriptor,
    StartService,
    StopService,
    DeleteService,
    SendIndication,
    SendResponse,
};

const btgatt_interface_t kGattTable = {
    sizeof(btgatt_interface_t),
    GattInit,
    GattCleanup,
    &kClientTable,
    &kServerTable,
};

const void* GetProfileInterface(const char* profile_id) {
  if (profile_id != nullptr && strcmp(profile_id, BT_PROFILE_GATT_ID) == 0)
    return &kGattTable;
  LOG_WARN(kLogTag, "get_profile_interface: no profile \"%s\"",
           profile_id != nullptr ? profile_id : "(null)");
  return nullptr;
}

const bt_interface_t* GetBluetoothInterface() { return &kAdapterTable; }

int CloseDevice(bt_hal_device_t*) { return 0; }

bt_hal_device_t* Device();

int OpenDevice(const bt_hal_module_t*, const char* device_id,
               bt_hal_device_t** device) {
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
  platform::MutexLock lock(bt_bluez::g_reason_mutex);
  const std::string& reason = bt_bluez::g_reason;
  if (size > 0) {
    const size_t copied = reason.size() < size - 1 ? reason.size() : size - 1;
    memcpy(buffer, reason.data(), copied);
    buffer[copied] = '\0';
  }
  return reason.size();
}

extern "C" BT_HAL_EXPORT const bt_hal_module_t BT_HAL_MODULE_SYMBOL = {
    sizeof(bt_hal_module_t), BT_HAL_ABI_VERSION,
    BT_HARDWARE_MODULE_ID,   "bridge to the Linux Bluetooth stack over D-Bus",
    bt_bluez::OpenDevice,    "bt_conformance developers",
    BT_BLUEZ_VERSION,
};

namespace bt_bluez {
namespace {

bt_hal_device_t* Device() {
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
