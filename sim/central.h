/*
 * The GATT server side of the simulated stack: what the local attribute
 * database stores for each attribute (properties, permissions, value), the
 * server's connections, and a remote central acting as GATT client of the
 * local server. The central connects (on its own, or when a server calls
 * connect), discovers the started services, reads (blob reads too), writes
 * requests and commands, prepares and executes or cancels, writes
 * configuration descriptors, confirms indications, and logs every answer it
 * got for the checks.
 *
 * What the stored database decides (unknown handle, permissions,
 * configuration descriptors) the stack answers itself; everything else
 * becomes a request_* report with a trans_id that send_response must answer
 * within the ATT timeout (BT_SIM_ATT_TIMEOUT_MS), else the connection ends.
 * The central has one request outstanding at a time.
 *
 * Notifications and indications the server sends wait in the connection's
 * link queue (congestion.h) and go out one per link interval, in call order;
 * the connection reports the server's congestion_cb as that queue fills and
 * drains.
 *
 * Thread model: everything runs with the stack's mutex held; reports go to
 * the connection source, so a connection's reports keep their order.
 */
#pragma once

#include <stdint.h>

#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "att.h"
#include "bthal/gatt.h"
#include "congestion.h"

namespace bt_sim {

struct StackState;
struct Outcome;

// The remote central's address.
bt_bdaddr_t CentralAddress();

enum class AttributeKind { kCharacteristic, kDescriptor, kIncluded };

struct LocalAttribute {
  AttributeKind kind = AttributeKind::kCharacteristic;
  int service = 0;  // service handle
  bt_uuid_t uuid{};
  int properties = 0;
  int permissions = 0;
  std::vector<uint8_t> value;
  int included = 0;  // the included service's handle
};

// What the central is waiting for.
enum class Transaction { kNone, kRead, kWrite, kPrepare, kExecute };

// A notification (confirm false) or indication waiting on the link.
struct ServerPdu {
  int handle = 0;
  bool confirm = false;
  std::vector<uint8_t> value;
};

struct ServerConnection {
  int conn_id = 0;
  int server_if = 0;
  bt_bdaddr_t address{};
  uint16_t mtu = BTGATT_MIN_MTU;
  bool indication_pending = false;
  // The server's side of the bearer: configuration values by descriptor
  // handle, the prepared writes handed to the application.
  att::ServerLink att;
  LinkQueue<ServerPdu> outgoing;
};

constexpr size_t kCentralLogLines = 1024;

struct Central {
  std::map<int, LocalAttribute> attributes;  // by handle
  std::map<int, ServerConnection> connections;
  int next_conn_id = 1001;  // apart from the client's connection ids
  int next_trans_id = 1;
  // The one outstanding request of the central.
  Transaction pending = Transaction::kNone;
  int pending_trans_id = 0;
  int pending_conn_id = 0;
  int pending_handle = 0;
  uint64_t pending_serial = 0;  // which request an ATT timeout belongs to
  // When the outstanding request times out; one timer is armed at a time
  // and re-arms itself for a later request, so that a busy server does not
  // pile up a timer per request.
  std::chrono::steady_clock::time_point pending_deadline{};
  bool timer_armed = false;
  std::vector<std::pair<int, std::vector<uint8_t>>> prepared;  // handle, bytes
  // The link's security: raised when the central encrypts it.
  att::Security security;
  // What the central got, the latest kCentralLogLines lines.
  std::deque<std::string> log;
};

// The attribute's server, or 0.
int ServerOfAttribute(const StackState& s, int handle);

// Server operations beyond the database (gatt_server.cc calls these).
Outcome ServerConnect(StackState& s, int server_if, const bt_bdaddr_t& address);
Outcome ServerDisconnect(StackState& s, int server_if,
                         const bt_bdaddr_t& address, int conn_id);
Outcome SendResponse(StackState& s, int conn_id, int trans_id, int status,
                     const btgatt_response_t* response);
Outcome SendIndication(StackState& s, int server_if, int handle, int conn_id,
                       int len, int confirm, const uint8_t* value);
// Ends every connection of `server_if` (0: of every server). Returns how
// many ended.
int CloseServerConnections(StackState& s, int server_if);
// Forgets connections and stored attributes without reports.
void ForgetServerSide(StackState& s);
// A service started or stopped: a connected central hears Service Changed.
void ServiceChanged(StackState& s, int service_handle);

// The central's actions, from the remote control table. Each goes to the
// local server as ATT PDUs, answered by the stack from the stored database
// (att::Serve) or passed to the application. Each returns 0 or a negative
// errno value: -ENOTCONN with no connection, -EBUSY while a request is
// outstanding.
int CentralConnect(StackState& s);
int CentralDisconnect(StackState& s);
int CentralExchangeMtu(StackState& s, uint16_t mtu);
int CentralDiscover(StackState& s);
int CentralRead(StackState& s, uint16_t handle, uint16_t offset);
int CentralWrite(StackState& s, uint16_t handle,
                 const std::vector<uint8_t>& value, bool command);
int CentralPrepare(StackState& s, uint16_t handle, uint16_t offset,
                   const std::vector<uint8_t>& value);
int CentralExecute(StackState& s, bool commit);
// The central encrypts the link (authenticated: with a key from a pairing
// that had protection against a man in the middle).
int CentralEncrypt(StackState& s, bool authenticated);
// Sends one ATT PDU as it is; a response the module gave at once is stored
// in *response (empty when the request went to the application, whose
// answer comes to the log, or for a command).
int CentralRequest(StackState& s, const std::vector<uint8_t>& pdu,
                   std::vector<uint8_t>* response);

// The local database as a server's attribute table: declarations in their
// wire form, the application's values deferred, configuration descriptors
// held per connection. Only started services are in it.
att::Table LocalTable(const StackState& s);

}  // namespace bt_sim
