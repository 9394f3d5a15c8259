/*
 * GATT records of the bridge: client applications with their advertisement,
 * server applications with their services, characteristics and descriptors
 * exported on the bus. Owned by the Session and touched only on its bus
 * thread; the operations run on the caller's thread and queue their work.
 *
 * When the stack restarts it forgets this client's registrations; when the
 * bus connection is lost the exported objects go with it. Both are
 * restored once the adapter is back (RestoreGatt); what cannot be
 * restored is logged as lost.
 */
#pragma once

#include <systemd/sd-bus.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bthal/hal.h"

namespace bt_bluez {

class Session;

struct GattClient {
  int id = 0;
  bt_uuid_t uuid{};
  std::string advertisement_path;
  sd_bus_slot* advertisement_slot = nullptr;  // exported LEAdvertisement1
  bool advertising = false;                   // registered with the stack
  bool wants_advertising = false;  // listen(true) succeeded, not stopped
  Session* session = nullptr;
};

enum class AttributeKind { kService, kCharacteristic, kDescriptor };

// One exported attribute: a GattService1, GattCharacteristic1 or
// GattDescriptor1 object.
struct GattAttribute {
  AttributeKind kind = AttributeKind::kService;
  int handle = 0;
  std::string path;
  std::string uuid;    // text form
  std::string parent;  // object path of the service or characteristic
  bool primary = true;
  std::vector<std::string> flags;
  sd_bus_slot* slot = nullptr;  // set while exported
  Session* session = nullptr;
  int server_if = 0;
  // A characteristic's value as last sent by send_indication, whether the
  // stack subscribed (StartNotify), and the connections whose indication
  // waits for the stack's Confirm, oldest first.
  std::vector<uint8_t> value;
  bool notifying = false;
  std::deque<int> confirms;
};

// A remote read or write of an exported attribute, waiting for the
// caller's send_response; `call` is the stack's method call, kept until
// answered.
struct RemoteRequest {
  sd_bus_message* call = nullptr;
  bool read = true;
  int handle = 0;
  int conn_id = 0;
  int server_if = 0;
};

struct GattService {
  GattAttribute attribute;
  btgatt_srvc_id_t id{};
  int last_handle = 0;                // end of the handle range
  int next_free = 0;                  // next handle to hand out in the range
  std::deque<GattAttribute> members;  // characteristics and descriptors
  bool started = false;
};

struct GattServer {
  int id = 0;
  bt_uuid_t uuid{};
  std::string path;                     // the application's root
  sd_bus_slot* manager_slot = nullptr;  // ObjectManager at the root
  bool registered = false;              // registered with the stack
  std::map<int, std::unique_ptr<GattService>> services;  // by handle
  // Registration changes run one at a time, in order.
  std::deque<std::function<void()>> jobs;
  bool job_running = false;
};

std::string UuidText(const bt_uuid_t& uuid);
// Where this process exports its objects (advertisements, applications).
std::string ObjectRoot();

// --- Bus thread. ---

// Ends every client and server: registrations withdrawn, objects
// unexported, the scan stopped being reported.
void ClearGatt(Session* s);
// The stack dropped this client's registrations (it left the bus).
void ForgetGattRegistrations(Session* s);
// The bus connection is gone: every exported object is withdrawn (and
// exported again by RestoreGatt on the new connection).
void UnexportGatt(Session* s);
// Exports what is missing and registers again the applications with
// started services and the advertisements that were on.
void RestoreGatt(Session* s);

// --- Operations (caller's thread). ---

bt_status_t GattRegisterClient(Session* s, const bt_uuid_t& uuid);
bt_status_t GattUnregisterClient(Session* s, int client_if);
bt_status_t GattScan(Session* s, bool start);
bt_status_t GattListen(Session* s, int client_if, bool start);
bt_status_t GattRegisterServer(Session* s, const bt_uuid_t& uuid);
bt_status_t GattUnregisterServer(Session* s, int server_if);
bt_status_t GattAddService(Session* s, int server_if,
                           const btgatt_srvc_id_t& id, int num_handles);
// Adds a characteristic (`kind` kCharacteristic) or descriptor to a service.
bt_status_t GattAddMember(Session* s, AttributeKind kind, int server_if,
                          int service_handle, const bt_uuid_t& uuid,
                          int properties, int permissions);
bt_status_t GattStartService(Session* s, int server_if, int handle);
bt_status_t GattStopOrDelete(Session* s, int server_if, int handle,
                             bool remove);
bt_status_t GattSendIndication(Session* s, int server_if, int handle,
                               int conn_id, bool confirm,
                               const std::vector<uint8_t>& value);
bt_status_t GattSendResponse(Session* s, int conn_id, int trans_id, int status,
                             const btgatt_response_t* response);

// Answers the remote requests still waiting for server `server_if` (0:
// every server) with a failure: the server, the profile or the bus
// connection is going.
void FailRemoteRequests(Session* s, int server_if = 0);

}  // namespace bt_bluez
