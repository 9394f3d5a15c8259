// The GATT tables of the bridge's module: the client and server operations,
// each checking its arguments before it hands its work to the session.
#include "module.h"

#include <string.h>

#include <memory>

#include "gatt.h"
#include "gatt_client.h"
#include "platform/log.h"
#include "session.h"

namespace bt_bluez {
namespace {

// Expands to two statements: it declares `s` in the calling function and leaves that function with
// BT_STATUS_NOT_READY when there is no session. Use it once per function and in the function's own
// scope, never as the body of an unbraced if. `s` is a shared_ptr, so the session object outlives
// the call even if another thread ends the profile meanwhile; the raw s.get() handed on relies on
// that.
#define BT_BLUEZ_GATT_SESSION(name) \
  auto s = GattSession(name);       \
  if (s == nullptr) return BT_STATUS_NOT_READY

// The session is checked before the argument, so a null uuid gives BT_STATUS_NOT_READY while the
// profile is down and BT_STATUS_PARM_INVALID once it runs. The other entries that take pointers
// keep the same order.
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
// The address is passed on by reference, so null has to be refused before the dereference.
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
// Unlike the uuid of RegisterClient, `filter` goes on as a pointer, so a null filter reaches
// GattSearch and is no error here.
bt_status_t SearchService(int conn_id, const bt_uuid_t* filter) {
  BT_BLUEZ_GATT_SESSION("search_service");
  return GattSearch(s.get(), conn_id, filter);
}
// Shares GattRead with ReadDescriptor; the last argument, false here and true there, tells it
// which kind of attribute the handle names.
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
// The common path of both characteristic and descriptor writes. `operation` names the entry in the
// logs and in the session check. The checks run from the value to the write type, so an oversized
// prepared write is BT_STATUS_PARM_INVALID, while one of a valid size is BT_STATUS_UNSUPPORTED.
bt_status_t WriteValue(const char* operation, int conn_id, uint16_t handle,
                       bool descriptor, int write_type, const uint8_t* value,
                       size_t len) {
  BT_BLUEZ_GATT_SESSION(operation);
  // A length of exactly BTGATT_MAX_ATTR_LEN passes, and so does an empty write with a null value;
  // null is refused only when there are bytes to read from it.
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
  // Prepared writes have left above, so anything but the two remaining types is a caller's
  // mistake, not a missing feature, and gets the other status.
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
// The unnamed int between write_type and value is dropped: WriteValue takes no such argument.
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
// Like the other entries that only call Unsupported, this one needs no session: it gives the same
// answer before GattInit as after it. It matches WriteValue, which refuses to queue the prepared
// writes an execute would send.
bt_status_t ExecuteWrite(int, int) { return Unsupported("execute_write"); }
// Registers when `on` is true and deregisters when it is false. Both entries below come through
// here, so the null check and the session check stay the same for the two.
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

// The initializers are positional, so their order must be that of btgatt_client_interface_t, not
// that of the definitions above: Listen is defined before ClientConnect but stands after
// ClientDisconnect here. The compiler does not catch every swap: ReadCharacteristic and
// ReadDescriptor have the same signature, as do WriteCharacteristic and WriteDescriptor, or
// MultiAdvEnable and MultiAdvUpdate.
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
// Only the pointer is checked here; server_if and num_handles go on as the caller gave them.
bt_status_t AddService(int server_if, const btgatt_srvc_id_t* id,
                       int num_handles) {
  BT_BLUEZ_GATT_SESSION("add_service");
  if (id == nullptr) return BT_STATUS_PARM_INVALID;
  return GattAddService(s.get(), server_if, *id, num_handles);
}
bt_status_t AddIncludedService(int, int, int) {
  return Unsupported("add_included_service");
}
// Characteristics and descriptors are both added through GattAddMember, told apart by the
// AttributeKind.
bt_status_t AddCharacteristic(int server_if, int handle, const bt_uuid_t* uuid,
                              int properties, int permissions) {
  BT_BLUEZ_GATT_SESSION("add_characteristic");
  if (uuid == nullptr) return BT_STATUS_PARM_INVALID;
  return GattAddMember(s.get(), AttributeKind::kCharacteristic, server_if,
                       handle, *uuid, properties, permissions);
}
// A descriptor has no properties of its own, so 0 fills that argument of GattAddMember.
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
// Stop and delete share one session function; the last argument is true when the service is to be
// deleted.
bt_status_t StopService(int server_if, int handle) {
  BT_BLUEZ_GATT_SESSION("stop_service");
  return GattStopOrDelete(s.get(), server_if, handle, false);
}
bt_status_t DeleteService(int server_if, int handle) {
  BT_BLUEZ_GATT_SESSION("delete_service");
  return GattStopOrDelete(s.get(), server_if, handle, true);
}
// `len` is a signed int here, unlike the size_t of the client writes, so a negative length must be
// refused before it serves as a pointer offset: with -1 the vector's end would lie before its
// start. The bytes are copied into a vector, and any nonzero `confirm` becomes true.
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
// A null response is let through to GattSendResponse; the length is checked only when there is a
// response to read it from.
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

// Positional like the client table. StopService and DeleteService have the same signature, as do
// AddIncludedService and StartService, so a swap of either pair would compile and call the wrong
// operation.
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

// Ties the profile's start and end to the two tables above. It holds their addresses, so they must
// stay objects of static storage.
const btgatt_interface_t kGattTable = {
    sizeof(btgatt_interface_t),
    GattInit,
    GattCleanup,
    &kClientTable,
    &kServerTable,
};

}  // namespace

// The table is constant and lives as long as the module: the caller frees nothing and may ask for
// it before any session exists.
const btgatt_interface_t* GattTable() { return &kGattTable; }

}  // namespace bt_bluez
