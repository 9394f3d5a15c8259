/*
 * The GATT client over the stack's remote objects: connections of client
 * applications to remote devices (Device1.Connect / Disconnect and
 * ServicesResolved), the remote database from the GattService1,
 * GattCharacteristic1 and GattDescriptor1 objects the stack exports under a
 * connected device, reads and writes (ReadValue / WriteValue), and
 * notifications (StartNotify / StopNotify and the Value signal).
 *
 * The stack keeps one link per device for all its clients; the bridge is one
 * client of the stack, so its connections (one per client application and
 * device) share that link: the first connection asks the stack to connect,
 * the last one to go asks it to disconnect, and a characteristic is
 * subscribed at the stack while any connection wants its notifications.
 *
 * Handles: the stack names its objects by handle (src/gatt-client.c:
 * "service%04x" of a service's first handle, "char%04x" of a
 * characteristic's declaration, whose value is at the next handle,
 * "desc%04x" of a descriptor), and the bridge reads them from there. A
 * service's end handle is not in the API: it is the last attribute the
 * stack lists for it.
 *
 * Owned by the Session and touched only on its bus thread; the operations
 * run on the caller's thread, refuse bad ids at once (from the Session's
 * id mirror) and queue their work.
 */
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bthal/hal.h"
#include "stack_api.h"

namespace bt_bluez {

class Session;

// One attribute of the remote database, as the stack lists it.
struct RemoteAttribute {
  btgatt_db_attribute_type_t type = BTGATT_DB_PRIMARY_SERVICE;
  uint16_t handle = 0;   // a characteristic's value handle
  uint16_t service = 0;  // first handle of the service it belongs to
  uint16_t end = 0;      // a service's last attribute
  std::string path;
  bt_uuid_t uuid{};
  uint8_t properties = 0;
};

// A request of a connection: `start` sends it and calls the connection's
// Finish when answered; `fail` reports it failed with `status` (the link was
// lost, or the connection closed, before its answer).
struct ClientRequest {
  std::function<void(uint64_t serial)> start;
  std::function<void(int status)> fail;
};

struct ClientConnection {
  int id = 0;
  int client_if = 0;
  bt_bdaddr_t address{};
  std::string device_path;
  bool open = false;                    // open_cb sent
  std::vector<btgatt_db_element_t> db;  // as last searched on this connection
  bool searched = false;
  bool filtered = false;  // the last search kept one service UUID
  bt_uuid_t filter{};
  std::deque<ClientRequest> queue;  // the first is in flight when busy
  bool busy = false;
  uint64_t serial = 0;  // of the request in flight; counts the requests sent
  std::set<uint16_t> notify;  // value handles registered
};

// The stack's link to one remote device, shared by the connections.
struct RemoteLink {
  std::string device_path;
  bool connected = false;
  bool resolved = false;
  bool connecting = false;     // Device1.Connect sent
  bool disconnecting = false;  // Device1.Disconnect sent
  std::vector<int> waiting;    // connections whose open_cb waits for the link
  std::map<uint16_t, RemoteAttribute> attributes;  // by handle
  std::map<std::string, uint16_t> by_path;
  std::map<uint16_t, std::set<int>> subscribers;  // value handle: connections
  std::map<uint16_t, int> reads;  // value handle: reads in flight
  // Attributes with a write of this bridge at the stack, and the writes
  // waiting for them, oldest first.
  std::set<uint16_t> writing;
  std::map<uint16_t, std::deque<std::function<void()>>> write_waiters;
  uint64_t generation = 0;  // changes at every loss of the link
};

// --- Bus thread. ---

// A change of a Device1's properties (Connected, ServicesResolved).
void GattDeviceChanged(Session* s, const std::string& path,
                       const PropertyMap& changed);
// A GattService1 object under a device appeared or went: after the
// remote's Service Changed the stack drops the range's objects and exports
// what it discovered there again (services_removed_cb, services_added_cb).
void GattServiceAdded(Session* s, const std::string& path);
void GattServiceRemoved(Session* s, const std::string& path);
// A change of a remote characteristic's properties (its Value).
void GattCharacteristicChanged(Session* s, const std::string& path,
                               const PropertyMap& changed);
// Every connection ends (the adapter is off or gone): outstanding requests
// fail, then close_cb for each.
void GattCloseAllConnections(Session* s);
// The client application is gone: its connections close (close_cb each).
void GattCloseClientConnections(Session* s, int client_if);
// The GATT profile stops: connections are dropped without reports and the
// links this bridge asked for are disconnected.
void GattClearConnections(Session* s);

// --- Operations (caller's thread). ---

bt_status_t GattConnect(Session* s, int client_if, const bt_bdaddr_t& address);
bt_status_t GattDisconnect(Session* s, int client_if,
                           const bt_bdaddr_t& address, int conn_id);
bt_status_t GattSearch(Session* s, int conn_id, const bt_uuid_t* filter);
bt_status_t GattGetDb(Session* s, int conn_id);
bt_status_t GattRead(Session* s, int conn_id, uint16_t handle, bool descriptor);
bt_status_t GattWrite(Session* s, int conn_id, uint16_t handle, bool descriptor,
                      int write_type, const uint8_t* value, size_t len);
bt_status_t GattNotification(Session* s, int client_if,
                             const bt_bdaddr_t& address, uint16_t handle,
                             bool on);

}  // namespace bt_bluez
