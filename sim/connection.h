/*
 * GATT client connections of the simulated stack: connection ids, a link per
 * remote device shared by the client applications connected to it, the MTU
 * of each connection, a queue of requests of which one at a time is
 * outstanding, notification registrations, the discovered database, and the
 * ends of a connection (disconnect, unregistering, power-off, link loss).
 *
 * A request is queued by its operation and answered by a task on the
 * connection source (one thread, in order), which asks the simulated peer
 * (peer.h) and queues the report on the same source; so the reports of a
 * connection come in call order. A write command expects no answer: it
 * moves on to the link's queue (congestion.h), which sends one PDU per link
 * interval, and is reported once sent; while that queue is full, commands
 * wait in the request queue, and a request waits until the commands before
 * it have gone out, so the remote receives everything in call order. The
 * connection reports congestion_cb when its link's queue fills and again
 * when it has drained. Nothing is answered or sent while the peer holds its
 * answers back.
 *
 * Thread model: everything here runs with the stack's mutex held, on the
 * caller's thread (operations) or on the connection source's thread (answers,
 * timers). Reports are queued, never delivered, under the mutex.
 */
#pragma once

#include <stdint.h>

#include <deque>
#include <map>
#include <set>
#include <vector>

#include "bthal/gatt.h"
#include "congestion.h"
#include "platform/thread_annotations.h"

namespace bt_sim {

struct StackState;
struct Outcome;

// The one simulated remote GATT server's address.
bt_bdaddr_t PeerAddress();

enum class RequestKind {
  kSearch,
  kGetDatabase,
  kReadCharacteristic,
  kReadDescriptor,
  kWriteCharacteristic,
  kWriteDescriptor,
  kExecute,
  kRegister,
  kDeregister,
  kMtu,
  kRssi,
};

struct Request {
  explicit Request(RequestKind k) : kind(k) {}
  RequestKind kind;
  uint16_t handle = 0;
  int write_type = 0;
  int auth_req = 0;
  std::vector<uint8_t> value;
  int number = 0;  // execute flag, MTU
  bool has_filter = false;
  bt_uuid_t filter{};
};

struct Connection {
  int conn_id = 0;
  int client_if = 0;
  bt_bdaddr_t address{};
  int link = 0;
  uint16_t mtu = BTGATT_MIN_MTU;
  bool mtu_exchanged = false;
  std::deque<Request> queue;
  bool answering = false;  // the head of the queue is being answered
  // The request the remote has not answered (at most one): it fails at the
  // ATT timeout, or when the connection ends first.
  std::vector<Request> in_flight;
  bool discovered = false;
  bool has_filter = false;
  bt_uuid_t filter{};
  std::vector<btgatt_db_element_t> database;
  std::set<uint16_t> registered;
  std::map<uint16_t, uint16_t> prepare_offsets;  // next offset per handle
  // Write commands waiting on the link, with its congestion.
  LinkQueue<Request> outgoing;
};

struct Link {
  bt_bdaddr_t address{};
  int users = 0;
  bool service_changed_subscribed = false;
};

struct Connections {
  std::map<int, Connection> by_id;
  std::map<int, Link> links;
  int next_conn_id = 1;  // never reused within the process
  int next_link = 1;
  bool hold = false;  // the peer holds its answers back
};

// Largest number of requests queued on one connection; a request beyond it
// is refused with BT_STATUS_BUSY.
constexpr size_t kMaxQueuedRequests = 64;

// A failure the peer did not answer: link lost, connection closed, attempt
// failed.
constexpr int kLocalFailure = BTGATT_ERROR_UNLIKELY;

// Opens a connection of `client_if` to `address` and reports open_cb (or
// the failure of the attempt when no device answers there).
void Connect(StackState& s, int client_if, const bt_bdaddr_t& address);

// Connection of `client_if` to `address`, or null.
Connection* FindConnection(StackState& s, int client_if,
                           const bt_bdaddr_t& address);

// Queues `request` on `connection`. Refuses with -EBUSY when the queue is
// full.
Outcome Enqueue(StackState& s, Connection& connection, Request request);

// Ends a connection: its outstanding requests fail, then close_cb with
// `status`. The link goes down with its last connection.
void CloseConnection(StackState& s, int conn_id, int status);

// Ends every connection (of `client_if` only when it is not 0). Returns how
// many were closed.
int CloseConnections(StackState& s, int client_if, int status);

// Forgets every connection without reports (profile clean-up).
void ForgetConnections(StackState& s);

// Peer-side events, from the peer control table.
// The link to the peer drops: every connection on it ends with a failure.
int DropPeerLink(StackState& s);
// The peer notifies (or indicates) `value` on `handle` on every link where
// the characteristic's configuration allows it. Returns the number of links
// it was sent on.
int PeerNotify(StackState& s, uint16_t handle,
               const std::vector<uint8_t>& value, bool indicate);
// The peer changes its database and indicates Service Changed.
void PeerChangeDatabase(StackState& s);
// The peer holds its answers back (true) or answers what waits (false).
void HoldPeerAnswers(StackState& s, bool hold);
// The link id of the peer's link, or 0 when none is up.
int PeerLink(const StackState& s);

}  // namespace bt_sim
