/*
 * Plays a remote central against the local GATT servers, as a simulation whose state sits in
 * s.central and is used under s.mutex. Requests run from the Central* calls through Send, which
 * builds an attribute table and either logs an immediate answer or hands the request to the
 * application through Forward and Issue; SendResponse then completes it. In the other direction,
 * SendIndication queues values on a connection and a link timer drains them one at a time. A
 * single request may be outstanding across all connections, and an ATT timer ends the connection
 * whose request goes unanswered. Results reach the server as queued callbacks and the observer as
 * log lines.
 */
#include "central.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "devices.h"
#include "peer.h"
#include "stack.h"
#include "trace.h"

namespace bt_sim {

// The remote has this one fixed address, and each connection made by Open carries it.
// ServerConnect compares its target with it to decide whether anybody answers.
bt_bdaddr_t CentralAddress() {
  return bt_bdaddr_t{{0xC2, 0x5B, 0x00, 0x00, 0x05, 0x01}};
}

namespace {

// Tags the report as connection traffic, the same source the timers here use. The closures handed
// in capture their data by value, so they stay usable after the caller's frame or the connection
// itself is gone.
void Queue(StackState& s, const char* name, std::string args,
           std::function<void()> deliver) REQUIRES(s.mutex) {
  QueueReport(s, Source::kConnection, name, std::move(args),
              std::move(deliver));
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  // Two hex digits and the terminating zero need three bytes, so four are enough for each value.
  char byte[4];
  for (uint8_t b : bytes) {
    snprintf(byte, sizeof(byte), "%02x", b);
    text += byte;
  }
  return text;
}

// Keeps the newest kCentralLogLines lines. One line goes in per call, so dropping at most one from
// the front is enough to hold the bound.
void Log(StackState& s, std::string line) REQUIRES(s.mutex) {
  s.central.log.push_back(std::move(line));
  if (s.central.log.size() > kCentralLogLines) s.central.log.pop_front();
}

void ReportConnection(StackState& s, int conn_id, int server_if, bool connected,
                      const bt_bdaddr_t& address) REQUIRES(s.mutex) {
  // The callback pointer is read when the report is queued and travels inside the closure, so a
  // later change to server_callbacks does not redirect this report. With no callback registered,
  // nothing is queued at all.
  auto cb = s.server_callbacks.connection_cb;
  if (cb == nullptr) return;
  const int up = connected ? 1 : 0;
  Queue(s, "connection",
        Args({Arg("conn_id", conn_id), Arg("server_if", server_if),
              Arg("connected", up), Arg("bda", AddressText(address))}),
        [cb, conn_id, server_if, up, address] {
          // The captured address is const inside the closure, while the callback takes a mutable
          // pointer, so it gets its own copy.
          bt_bdaddr_t copy = address;
          cb(conn_id, server_if, up, &copy);
        });
}

void ReportIndicationSent(StackState& s, int conn_id, int status)
    REQUIRES(s.mutex) {
  auto cb = s.server_callbacks.indication_sent_cb;
  if (cb == nullptr) return;
  Queue(s, "indication_sent",
        Args({Arg("conn_id", conn_id), Arg("status", status)}),
        [cb, conn_id, status] { cb(conn_id, status); });
}

void ReportCongestion(StackState& s, int conn_id, bool congested)
    REQUIRES(s.mutex) {
  auto cb = s.server_callbacks.congestion_cb;
  if (cb == nullptr) return;
  Queue(s, "congestion",
        Args({Arg("conn_id", conn_id), Arg("congested", congested ? 1 : 0)}),
        [cb, conn_id, congested] { cb(conn_id, congested); });
}

// The server's side of the link (after SendIndication).
void ArmLink(StackState& s, ServerConnection& c) REQUIRES(s.mutex);
void SendNext(StackState& s, int conn_id) REQUIRES(s.mutex);
// This overload puts one notification or indication on the link towards the central. The overload
// further down that takes a PDU and a response pointer carries requests the opposite way.
void Send(StackState& s, int conn_id, int handle, bool confirm,
          const std::vector<uint8_t>& bytes) REQUIRES(s.mutex);

// UUIDs are held in their 128-bit form, so the 16-bit constant is expanded before all 16 bytes are
// compared. The kind check keeps a characteristic that happens to use the same UUID from matching.
bool IsCccd(const LocalAttribute& a) {
  const bt_uuid_t cccd = Uuid16(kUuidCccd);
  return a.kind == AttributeKind::kDescriptor &&
         memcmp(a.uuid.uu, cccd.uu, 16) == 0;
}

bool Started(const StackState& s, int service) REQUIRES(s.mutex) {
  auto found = s.services.find(service);
  // The fault serves a service that was started once, stopped or not.
  return found != s.services.end() &&
         (found->second.started ||
          (found->second.was_started &&
           s.settings.Commits(Fault::kStoppedServiceVisible)));
}

// The attribute at `handle` that a remote can see, or null.
const LocalAttribute* Visible(const StackState& s, int handle)
    REQUIRES(s.mutex) {
  auto found = s.central.attributes.find(handle);
  if (found == s.central.attributes.end() || !Started(s, found->second.service))
    return nullptr;
  return &found->second;
}

// The central's connection to the server owning `handle`, or null.
ServerConnection* ConnectionFor(StackState& s, int handle) REQUIRES(s.mutex) {
  // Servers have at most one connection each, because Open reuses an existing one, so the first
  // match is the only match.
  const int server_if = ServerOfAttribute(s, handle);
  for (auto& entry : s.central.connections) {
    if (entry.second.server_if == server_if) return &entry.second;
  }
  return nullptr;
}

ServerConnection* AnyConnection(StackState& s) REQUIRES(s.mutex) {
  return s.central.connections.empty() ? nullptr
                                       : &s.central.connections.begin()->second;
}

// Ends one connection and settles what it still owes the application: failed sends first, then the
// disconnect report. An unknown conn_id is ignored. Any request outstanding on the connection is
// dropped, so an answer arriving later is refused by SendResponse.
void EndConnection(StackState& s, int conn_id, const char* why)
    REQUIRES(s.mutex) {
  auto found = s.central.connections.find(conn_id);
  if (found == s.central.connections.end()) return;
  // The connection is copied before the erase because the reports below still need its queue,
  // flags and address, and a reference into the map would dangle.
  ServerConnection c = found->second;
  s.central.connections.erase(found);
  // What never went out fails, in call order; an indication among it is
  // the pending one.
  const std::deque<ServerPdu> unsent = c.outgoing.Drop();
  for (const ServerPdu& pdu : unsent) {
    ReportIndicationSent(s, c.conn_id, BTGATT_ERROR_UNLIKELY);
    if (pdu.confirm) c.indication_pending = false;
  }
  // The flag survives the loop only if the indication had already left the queue and was awaiting
  // confirmation. For example, one sent but unconfirmed indication plus two queued notifications
  // gives three failure reports, while a queued indication is counted once by the loop and not
  // again here.
  if (c.indication_pending)
    ReportIndicationSent(s, c.conn_id, BTGATT_ERROR_UNLIKELY);
  if (s.central.pending_conn_id == conn_id) {
    s.central.pending = Transaction::kNone;
    s.central.pending_trans_id = 0;
  }
  Log(s, std::string("disconnected ") + why);
  ReportConnection(s, c.conn_id, c.server_if, false, c.address);
  if (!unsent.empty() && s.settings.Commits(Fault::kCongestionAfterClose))
    ReportCongestion(s, c.conn_id, false);
}

// Returns the id of the server's connection, creating it if needed. A second call for the same
// server returns the existing id and sends no second connection report.
int Open(StackState& s, int server_if) REQUIRES(s.mutex) {
  for (auto& entry : s.central.connections) {
    if (entry.second.server_if == server_if) return entry.first;
  }
  ServerConnection c;
  c.outgoing =
      LinkQueue<ServerPdu>(static_cast<size_t>(s.settings.congestion_limit));
  c.conn_id = s.central.next_conn_id++;
  c.server_if = server_if;
  c.address = CentralAddress();
  s.central.connections[c.conn_id] = c;
  ReportConnection(s, c.conn_id, server_if, true, c.address);
  return c.conn_id;
}

// The ATT timer: when it fires, an outstanding request past its deadline
// ends its connection; one not yet due re-arms the timer for its rest.
void ArmAttTimer(StackState& s, long delay_us) REQUIRES(s.mutex) {
  // One timer serves successive requests. With a 30 s timeout, a request issued at 0 s arms it; if
  // that is answered and another is issued at 10 s, the timer fires at 30 s, finds a deadline of
  // 40 s and re-arms for the remaining 10 s.
  if (s.central.timer_armed) return;
  s.central.timer_armed = true;
  QueueTimer(s, Source::kConnection, delay_us,
             [](StackState& st) REQUIRES(st.mutex) {
               st.central.timer_armed = false;
               if (st.central.pending == Transaction::kNone) return;
               const auto now = std::chrono::steady_clock::now();
               if (now < st.central.pending_deadline) {
                 const auto rest =
                     std::chrono::duration_cast<std::chrono::microseconds>(
                         st.central.pending_deadline - now);
                 // The conversion to microseconds rounds down, so a remainder below one
                 // microsecond would become zero. Adding one keeps the next firing from landing
                 // just before the deadline.
                 ArmAttTimer(st, static_cast<long>(rest.count()) + 1);
                 return;
               }
               EndConnection(st, st.central.pending_conn_id, "(ATT timeout)");
             });
}

// Hands a request to the application: a trans_id, the report, the ATT
// timeout.
int Issue(StackState& s, ServerConnection& c, Transaction kind, int handle,
          const std::function<void(int trans_id)>& report) REQUIRES(s.mutex) {
  const int trans_id = s.central.next_trans_id++;
  s.central.pending = kind;
  s.central.pending_trans_id = trans_id;
  s.central.pending_conn_id = c.conn_id;
  s.central.pending_handle = handle;
  // Goes up by one for each request issued and is left alone when the request completes, so it
  // tells two requests apart even when the pending fields look the same.
  ++s.central.pending_serial;
  s.central.pending_deadline =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(s.settings.att_timeout_ms);
  // The pending fields are complete before the report is queued, so the trans_id the application
  // sees is already one SendResponse accepts. The report function runs before Issue returns, which
  // is why callers may let it capture their locals by reference.
  report(trans_id);
  ArmAttTimer(s, s.settings.att_timeout_ms * 1000);
  return 0;
}

// The gate for requests: returns 0 if one may be sent, else a negative errno. The pending slot
// belongs to the central and not to a connection, so a request outstanding on one server's
// connection also blocks requests to the others.
int Busy(const StackState& s) REQUIRES(s.mutex) {
  if (!s.initialized || !s.gatt_initialized) return -ENODEV;
  if (s.central.connections.empty()) return -ENOTCONN;
  if (s.central.pending != Transaction::kNone) return -EBUSY;
  return 0;
}

}  // namespace

// Accepts an attribute handle or a service's own handle: whatever is not in the attribute map is
// looked up as a service. Returns 0 when neither lookup finds an owner.
int ServerOfAttribute(const StackState& s, int handle) REQUIRES(s.mutex) {
  auto a = s.central.attributes.find(handle);
  const int service =
      a != s.central.attributes.end() ? a->second.service : handle;
  auto found = s.services.find(service);
  return found != s.services.end() ? found->second.server_if : 0;
}

Outcome ServerConnect(StackState& s, int server_if, const bt_bdaddr_t& address)
    REQUIRES(s.mutex) {
  if (!SameAddress(address, CentralAddress())) {
    // Nobody answers there.
    ReportConnection(s, 0, server_if, false, address);
    return Done();
  }
  Log(s, "connected");
  Open(s, server_if);
  return Done();
}

Outcome ServerDisconnect(StackState& s, int server_if,
                         const bt_bdaddr_t& address, int conn_id)
    REQUIRES(s.mutex) {
  // All three must agree: the id exists, it belongs to the calling server, and it leads to the
  // given address. One server therefore cannot end another server's connection by passing its id.
  auto found = s.central.connections.find(conn_id);
  if (found == s.central.connections.end() ||
      found->second.server_if != server_if ||
      !SameAddress(found->second.address, address)) {
    return Refuse(-EINVAL, "no such connection of this server to the address");
  }
  EndConnection(s, conn_id, "(by the server)");
  return Done();
}

// Completes the central's outstanding request with the application's answer. All refusals come
// before any state changes, so after a refused call the request is still outstanding and can be
// answered again correctly. The response must be non-null even when status reports an error.
Outcome SendResponse(StackState& s, int conn_id, int trans_id, int status,
                     const btgatt_response_t* response) REQUIRES(s.mutex) {
  Central& c = s.central;
  auto connection = c.connections.find(conn_id);
  if (connection == c.connections.end())
    return Refuse(-EINVAL, "no such connection");
  if (response == nullptr) return Refuse(-EINVAL, "the response is null");
  if (response->len > BTGATT_MAX_ATTR_LEN)
    return Refuse(-EINVAL, "the response is too long");
  const bool outstanding = c.pending != Transaction::kNone &&
                           c.pending_conn_id == conn_id &&
                           c.pending_trans_id == trans_id;
  // trans_ids are handed out in increasing order.
  const bool issued = trans_id >= 1 && trans_id < c.next_trans_id;
  // The fault answers the central's request with any trans_id once issued.
  const bool stale_accepted = s.settings.Commits(Fault::kStaleTransId) &&
                              issued && c.pending != Transaction::kNone &&
                              c.pending_conn_id == conn_id;
  if (!outstanding && !stale_accepted) {
    return Refuse(
        -EINVAL,
        "no request with that trans_id is outstanding on the connection");
  }
  // Kind and handle are saved before the slot is released. Releasing it lets the central send its
  // next request and makes a second answer with the same trans_id fail.
  const Transaction kind = c.pending;
  const int handle = c.pending_handle;
  c.pending = Transaction::kNone;
  c.pending_trans_id = 0;
  char code[8];
  snprintf(code, sizeof(code), "0x%02x", status & 0xFF);
  if (status != 0) {
    Log(s, "error " + HandleText(static_cast<uint16_t>(handle)) + " " + code);
  } else {
    std::vector<uint8_t> bytes(response->value,
                               response->value + response->len);
    switch (kind) {
      case Transaction::kRead: {
        // The opcode takes one byte of a read response, so an MTU of 23 leaves room for 22 value
        // bytes. A longer value is cut to fit and not refused.
        const size_t room = connection->second.mtu - 1u;
        if (bytes.size() > room) bytes.resize(room);
        Log(s, "read_rsp " + HandleText(static_cast<uint16_t>(handle)) +
                   " len=" + std::to_string(bytes.size()) +
                   " value=" + Hex(bytes));
        break;
      }
      case Transaction::kWrite:
        Log(s, "write_rsp " + HandleText(static_cast<uint16_t>(handle)));
        break;
      case Transaction::kPrepare:
        Log(s, "prepare_rsp " + HandleText(static_cast<uint16_t>(handle)));
        break;
      case Transaction::kExecute:
        Log(s, "execute_rsp");
        break;
      case Transaction::kNone:
        break;
    }
  }
  auto cb = s.server_callbacks.response_confirmation_cb;
  if (cb != nullptr) {
    Queue(s, "response_confirmation",
          Args({Arg("status", 0), Arg("handle", handle)}),
          [cb, handle] { cb(0, handle); });
  }
  return Done();
}

// Accepts a value for delivery and returns before it is sent; the outcome follows as an
// indication_sent report. The checks all precede the first change, so a refused call leaves the
// queue and the pending flag as they were.
Outcome SendIndication(StackState& s, int server_if, int handle, int conn_id,
                       int len, int confirm, const uint8_t* value)
    REQUIRES(s.mutex) {
  auto found = s.central.connections.find(conn_id);
  if (found == s.central.connections.end() ||
      found->second.server_if != server_if) {
    return Refuse(-EINVAL, "no such connection of this server");
  }
  ServerConnection& c = found->second;
  // ServerOfAttribute also resolves a service's own handle, so ownership alone would let a service
  // declaration through. The count check requires a real entry in the attribute map.
  if (ServerOfAttribute(s, handle) != server_if ||
      s.central.attributes.count(handle) == 0) {
    return Refuse(-EINVAL, "the handle is no attribute of this server");
  }
  // The opcode and the handle take three bytes of the PDU, so an MTU of 23 allows 20 bytes of
  // value.
  if (len < 0 || len > c.mtu - 3)
    return Refuse(-EINVAL, "the length is negative or over MTU - 3");
  if (len > 0 && value == nullptr) return Refuse(-EINVAL, "the value is null");
  if (confirm != 0 && c.indication_pending &&
      !s.settings.Commits(Fault::kIndicationNotHeld)) {
    return Refuse(-EBUSY, "an indication awaits its confirmation");
  }
  if (c.outgoing.size() >= kMaxQueuedRequests)
    return Refuse(-EBUSY, "the connection's link queue is full");
  // Set on acceptance, not on transmission, so a second indication is refused even while the first
  // still waits in the queue. It is cleared by the central's confirmation or when the connection
  // ends.
  if (confirm != 0) c.indication_pending = true;
  ServerPdu pdu;
  pdu.handle = handle;
  pdu.confirm = confirm != 0;
  pdu.value.assign(value, value + len);
  // Congestion is reported on the push that causes the change, not on each push while the queue
  // stays congested. The value has been accepted either way.
  if (c.outgoing.Push(std::move(pdu)) == CongestionChange::kCongested)
    ReportCongestion(s, conn_id, true);
  ArmLink(s, c);
  return Done();
}

namespace {

void ArmLink(StackState& s, ServerConnection& c) REQUIRES(s.mutex) {
  // One timer at most runs per connection. It is started by the first value queued and again by
  // SendNext while values remain, which spaces transmissions by kLinkIntervalUs.
  if (c.outgoing.timer_armed || c.outgoing.empty()) return;
  c.outgoing.timer_armed = true;
  // Connection ids start again with the profile: the timer belongs to this
  // bring-up of it.
  const int conn_id = c.conn_id;
  const uint64_t generation = s.gatt_generation;
  QueueTimer(s, Source::kConnection, kLinkIntervalUs,
             [conn_id, generation](StackState& st) REQUIRES(st.mutex) {
               if (st.gatt_generation != generation) return;
               SendNext(st, conn_id);
             });
}

// The link sends the oldest notification or indication waiting on it.
void SendNext(StackState& s, int conn_id) REQUIRES(s.mutex) {
  auto found = s.central.connections.find(conn_id);
  if (found == s.central.connections.end()) return;
  ServerConnection& c = found->second;
  // The timer that led here has fired, so the flag must be cleared before the final ArmLink;
  // otherwise that call would see a timer as armed and the rest of the queue would stall.
  c.outgoing.timer_armed = false;
  if (c.outgoing.empty()) return;
  CongestionChange change;
  const ServerPdu pdu = c.outgoing.Pop(&change);
  Send(s, conn_id, pdu.handle, pdu.confirm, pdu.value);
  // Reported after the send, so the application hears of the value that made room before it hears
  // that congestion is over.
  if (change == CongestionChange::kCleared) ReportCongestion(s, conn_id, false);
  ArmLink(s, c);
}

void Send(StackState& s, int conn_id, int handle, bool confirm,
          const std::vector<uint8_t>& bytes) REQUIRES(s.mutex) {
  Log(s, std::string(confirm ? "indication " : "notification ") +
             HandleText(static_cast<uint16_t>(handle)) +
             " len=" + std::to_string(bytes.size()) + " value=" + Hex(bytes));
  // A notification has no confirmation, so it counts as sent as soon as it goes out. An indication
  // is reported only once the timer below has run.
  if (!confirm) {
    ReportIndicationSent(s, conn_id, 0);
    return;
  }
  // The central confirms a moment later, if the connection is still the
  // one of this bring-up of the profile (connection ids start again with it).
  const uint64_t generation = s.gatt_generation;
  QueueTimer(s, Source::kConnection, s.settings.confirm_ms * 1000,
             [conn_id, handle, generation](StackState& st) REQUIRES(st.mutex) {
               if (st.gatt_generation != generation) return;
               auto again = st.central.connections.find(conn_id);
               // Either the connection ended, in which case EndConnection has already reported the
               // failure, or nothing awaits confirmation any more. A success report here would be
               // a second outcome for the same indication.
               if (again == st.central.connections.end() ||
                   !again->second.indication_pending)
                 return;
               again->second.indication_pending = false;
               Log(st, "confirm " + HandleText(static_cast<uint16_t>(handle)));
               ReportIndicationSent(st, conn_id, 0);
             });
}

}  // namespace

// Ends the connections of one server, or of all servers when server_if is 0, and returns how many
// were ended.
int CloseServerConnections(StackState& s, int server_if) REQUIRES(s.mutex) {
  // The ids are collected first because EndConnection erases from the map being walked.
  std::vector<int> ids;
  for (const auto& entry : s.central.connections) {
    if (server_if == 0 || entry.second.server_if == server_if)
      ids.push_back(entry.first);
  }
  for (int id : ids) EndConnection(s, id, "(local end)");
  return static_cast<int>(ids.size());
}

// Resets connections, attributes, log, counters and security in one step. No disconnect or failure
// reports are queued here, so a caller that wants them has to run CloseServerConnections
// beforehand. gatt_generation lies outside this structure, which lets link timers from before the
// reset recognise that they are stale.
void ForgetServerSide(StackState& s) REQUIRES(s.mutex) {
  s.central = Central();
}

// Logs the range the central would be told to rediscover, and does so only while it is connected.
// The service must still be in s.services, since its size gives the end: handle 40 with 4 handles
// covers 40 to 43.
void ServiceChanged(StackState& s, int service_handle) REQUIRES(s.mutex) {
  if (s.central.connections.empty()) return;
  auto found = s.services.find(service_handle);
  if (found == s.services.end()) return;
  Log(s, "service_changed " +
             HandleText(static_cast<uint16_t>(service_handle)) + "-" +
             HandleText(static_cast<uint16_t>(service_handle +
                                              found->second.num_handles - 1)));
}

// Opens a connection for each registered server, since the central's one link appears to every
// server under its own conn_id. Servers already connected keep theirs.
int CentralConnect(StackState& s) REQUIRES(s.mutex) {
  if (!s.initialized || !s.gatt_initialized) return -ENODEV;
  if (!s.powered) return -ENETDOWN;
  if (s.servers.empty()) return -ENOENT;
  Log(s, "connected");
  for (const auto& server : s.servers) {
    Open(s, server.first);
    if (s.settings.Commits(Fault::kConnectOneServer)) break;
  }
  return 0;
}

int CentralDisconnect(StackState& s) REQUIRES(s.mutex) {
  if (!s.initialized || !s.gatt_initialized) return -ENODEV;
  if (s.central.connections.empty()) return -ENOTCONN;
  std::vector<int> ids;
  for (const auto& entry : s.central.connections) ids.push_back(entry.first);
  for (int id : ids) EndConnection(s, id, "(by the central)");
  return 0;
}

int CentralExchangeMtu(StackState& s, uint16_t mtu) REQUIRES(s.mutex) {
  const int busy = Busy(s);
  if (busy != 0) return busy;
  // The local server answers with its own MTU: the smaller one holds.
  const uint16_t agreed = std::max<uint16_t>(
      BTGATT_MIN_MTU,
      std::min<uint16_t>(std::min<uint16_t>(mtu, BTGATT_MAX_MTU),
                         static_cast<uint16_t>(s.settings.local_mtu)));
  auto cb = s.server_callbacks.mtu_changed_cb;
  // The connections stand for one link to the central, so the agreed MTU applies to all of them,
  // and each gets its own report.
  for (auto& entry : s.central.connections) {
    entry.second.mtu = agreed;
    if (cb == nullptr) continue;
    const int conn_id = entry.first, value = agreed;
    Queue(s, "mtu_changed", Args({Arg("conn_id", conn_id), Arg("mtu", value)}),
          [cb, conn_id, value] { cb(conn_id, value); });
  }
  Log(s, "mtu " + std::to_string(agreed));
  return 0;
}

// Builds the table the central sees from the started services and their attributes. It is built
// afresh for each request, so starting or stopping a service shows at the very next one. Values
// held by the application are not in it, only their types and permissions.
att::Table LocalTable(const StackState& s) REQUIRES(s.mutex) {
  att::Table table;
  // A service's group ends at its last attribute. (The fault ends it at
  // its last characteristic's declaration, leaving that characteristic's
  // value and descriptors outside.)
  const bool groups_wrong = s.settings.Commits(Fault::kDiscoveryGroupsWrong);
  std::map<int, int> last;
  // Each group starts out ending at the service's own handle, so a service without attributes
  // still has a valid range of one.
  for (const auto& service : s.services) last[service.first] = service.first;
  for (const auto& a : s.central.attributes) {
    int& end = last[a.second.service];
    end = std::max(end, a.first);
  }
  if (groups_wrong) {
    for (const auto& a : s.central.attributes) {
      // Attributes are keyed by the characteristic's value handle, and the declaration sits one
      // below. With a service at 40, a value at 42 and a descriptor at 43, the group normally ends
      // at 43; under the fault it ends at 41.
      if (a.second.kind == AttributeKind::kCharacteristic)
        last[a.second.service] = std::max(a.first - 1, a.second.service);
    }
  }
  auto group_end = [&](int service) {
    return static_cast<uint16_t>(last[service]);
  };
  for (const auto& entry : s.services) {
    const GattService& service = entry.second;
    if (!Started(s, entry.first)) continue;
    table[static_cast<uint16_t>(entry.first)] = att::Declaration(
        service.id.is_primary ? att::kPrimaryServiceType
                              : att::kSecondaryServiceType,
        att::ServiceValue(service.id.uuid), group_end(entry.first));
  }
  for (const auto& entry : s.central.attributes) {
    const LocalAttribute& a = entry.second;
    if (!Started(s, a.service)) continue;
    const uint16_t handle = static_cast<uint16_t>(entry.first);
    if (a.kind == AttributeKind::kIncluded) {
      table[handle] =
          att::Declaration(att::kIncludeType,
                           att::IncludeValue(static_cast<uint16_t>(a.included),
                                             group_end(a.included), a.uuid));
      continue;
    }
    // One stored characteristic yields two table entries: the declaration here at handle - 1, and
    // the value entry built below at the handle itself.
    if (a.kind == AttributeKind::kCharacteristic) {
      table[static_cast<uint16_t>(handle - 1)] = att::Declaration(
          att::kCharacteristicType,
          att::CharacteristicValue(static_cast<uint8_t>(a.properties), handle,
                                   a.uuid));
    }
    att::Attribute value;
    value.type = a.uuid;
    value.holder = att::Holder::kApplication;
    if (a.kind == AttributeKind::kDescriptor && IsCccd(a)) {
      // Served by the stack, one value per connection (rule 50).
      value.holder = att::Holder::kPerLink;
      value.permissions = att::kRead | att::kWrite;
      value.max_length = 2;
    } else {
      // An encrypted permission also grants the plain one, and the extra encryption flag added
      // below then restricts it. Under kEncryptionIgnored only the plain flag remains, so the
      // attribute is served without regard to encryption.
      if (a.permissions & (BTGATT_PERM_READ | BTGATT_PERM_READ_ENCRYPTED))
        value.permissions |= att::kRead;
      if (a.permissions & (BTGATT_PERM_WRITE | BTGATT_PERM_WRITE_ENCRYPTED))
        value.permissions |= att::kWrite;
      if (!s.settings.Commits(Fault::kEncryptionIgnored)) {
        if (a.permissions & BTGATT_PERM_READ_ENCRYPTED)
          value.permissions |= att::kReadEncrypted;
        if (a.permissions & BTGATT_PERM_WRITE_ENCRYPTED)
          value.permissions |= att::kWriteEncrypted;
      }
    }
    table[handle] = value;
  }
  return table;
}

namespace {

// Serves `pdu` on connection `c` from the local table.
att::Served ServeLocal(StackState& s, ServerConnection& c,
                       const std::vector<uint8_t>& pdu) REQUIRES(s.mutex) {
  att::Table table = LocalTable(s);
  if (!pdu.empty() && pdu[0] == att::kPrepareReq &&
      s.settings.Commits(Fault::kServerForwardsForbiddenWrite)) {
    // The fault: permissions are left to execute time.
    auto found = table.find(att::HandleOfPdu(pdu));
    // This changes the local table, which is rebuilt for each request, so the added permission
    // lasts for this one PDU.
    if (found != table.end()) found->second.permissions |= att::kWrite;
  }
  if (!pdu.empty() && pdu[0] == att::kWriteReq && pdu.size() != 5 &&
      s.settings.Commits(Fault::kCccdAnyLength)) {
    // The fault: a configuration write of any length is taken, padded.
    auto found = table.find(att::HandleOfPdu(pdu));
    if (found != table.end() && found->second.holder == att::Holder::kPerLink) {
      std::vector<uint8_t> padded = pdu;
      // A write request is one opcode byte, two handle bytes and the value, so five bytes means a
      // two-byte value. A one-byte write gains a zero byte, and a longer one is cut to two.
      padded.resize(5, 0);
      c.att.mtu = c.mtu;
      c.att.security = s.central.security;
      att::ServerOptions options;
      options.mtu = BTGATT_MAX_MTU;
      return att::Serve(&table, &c.att, options, padded);
    }
  }
  // MTU and security are kept outside c.att and copied in just before serving, so an exchange or
  // encryption made since the last request takes effect. The rest of c.att carries over between
  // requests on this connection.
  c.att.mtu = c.mtu;
  c.att.security = s.central.security;
  att::ServerOptions options;
  options.mtu = BTGATT_MAX_MTU;
  options.read_multiple = false;  // optional; values are the application's
  return att::Serve(&table, &c.att, options, pdu);
}

// The connection a request goes on: that of the server owning its handle,
// or any.
ServerConnection* ConnectionOfRequest(StackState& s,
                                      const std::vector<uint8_t>& pdu)
    REQUIRES(s.mutex) {
  // An execute request names no handle, so it follows the first prepared write to the server that
  // received it.
  if (!pdu.empty() && pdu[0] == att::kExecuteReq &&
      !s.central.prepared.empty()) {
    ServerConnection* c = ConnectionFor(s, s.central.prepared.front().first);
    if (c != nullptr) return c;
  }
  const uint8_t op = pdu.empty() ? 0 : pdu[0];
  const bool has_handle = op == att::kReadReq || op == att::kReadBlobReq ||
                          op == att::kWriteReq || op == att::kWriteCmd ||
                          op == att::kPrepareReq;
  if (has_handle && Visible(s, att::HandleOfPdu(pdu)) != nullptr) {
    ServerConnection* c = ConnectionFor(s, att::HandleOfPdu(pdu));
    if (c != nullptr) return c;
  }
  // Requests without a visible handle still need a connection to be answered on. The table covers
  // all servers' started services, so whichever connection is used sees the same attributes.
  return AnyConnection(s);
}

// Logs what the module answered at once.
void LogAnswer(StackState& s, const std::vector<uint8_t>& request,
               const std::vector<uint8_t>& response) REQUIRES(s.mutex) {
  if (response.empty()) return;
  const uint16_t handle = att::HandleOfPdu(request);
  const uint8_t error = att::ErrorOfPdu(response);
  char text[32];
  if (error != 0) {
    snprintf(text, sizeof(text), "error 0x%04x 0x%02x",
             response[2] | (response[3] << 8), error);
    Log(s, text);
    return;
  }
  switch (response[0]) {
    case att::kReadRsp:
    case att::kReadBlobRsp: {
      const std::vector<uint8_t> value(response.begin() + 1, response.end());
      Log(s, "read_rsp " + HandleText(handle) + " len=" +
                 std::to_string(value.size()) + " value=" + Hex(value));
      break;
    }
    case att::kWriteRsp:
      Log(s, "write_rsp " + HandleText(handle));
      break;
    case att::kPrepareRsp:
      Log(s, "prepare_rsp " + HandleText(handle));
      break;
    case att::kExecuteRsp:
      Log(s, "execute_rsp");
      break;
    // Other answers, such as those to discovery requests, leave no log line here.
    default:
      break;
  }
}

// Passes a request the stack checked to the application.
int Forward(StackState& s, ServerConnection& c, const att::Deferred& d)
    REQUIRES(s.mutex) {
  const int conn_id = c.conn_id;
  const bt_bdaddr_t bda = c.address;
  const uint16_t handle = d.handle;
  const uint16_t offset = d.offset;
  if (d.opcode == att::kReadReq || d.opcode == att::kReadBlobReq ||
      d.opcode == att::kReadByTypeReq) {
    auto cb = s.server_callbacks.request_read_cb;
    const bool is_long = d.opcode == att::kReadBlobReq;
    return Issue(
        s, c, Transaction::kRead, handle, [&](int trans_id) REQUIRES(s.mutex) {
          // Without a callback nothing is reported, yet the request is still issued and stays
          // outstanding until it is answered or the ATT timer ends the connection.
          if (cb == nullptr) return;
          Queue(s, "request_read",
                Args({Arg("conn_id", conn_id), Arg("trans_id", trans_id),
                      Arg("attr_handle", handle), Arg("offset", offset),
                      Arg("is_long", is_long ? 1 : 0)}),
                [cb, conn_id, trans_id, bda, handle, offset, is_long] {
                  bt_bdaddr_t copy = bda;
                  cb(conn_id, trans_id, &copy, handle, offset, is_long);
                });
        });
  }
  if (d.opcode == att::kExecuteReq) {
    // The list is emptied for a commit and a cancel alike, before the application answers. The
    // queued values themselves are not passed on: the application got each one with its prepare
    // request and has to apply or discard them itself.
    s.central.prepared.clear();
    auto cb = s.server_callbacks.request_exec_write_cb;
    const int exec = d.commit ? 1 : 0;
    return Issue(
        s, c, Transaction::kExecute, 0, [&](int trans_id) REQUIRES(s.mutex) {
          if (cb == nullptr) return;
          Queue(s, "request_exec_write",
                Args({Arg("conn_id", conn_id), Arg("trans_id", trans_id),
                      Arg("exec_write", exec)}),
                [cb, conn_id, trans_id, bda, exec] {
                  bt_bdaddr_t copy = bda;
                  cb(conn_id, trans_id, &copy, exec);
                });
        });
  }
  const bool command = d.opcode == att::kWriteCmd;
  const bool prepare = d.opcode == att::kPrepareReq;
  const std::vector<uint8_t> value = d.value;
  auto cb = s.server_callbacks.request_write_cb;
  auto report = [&s, cb, conn_id, bda, handle, offset, value, command,
                 prepare](int trans_id) REQUIRES(s.mutex) {
    if (cb == nullptr) return;
    const bool need_rsp = !command;
    Queue(
        s, "request_write",
        Args({Arg("conn_id", conn_id), Arg("trans_id", trans_id),
              Arg("attr_handle", handle), Arg("offset", offset),
              Arg("length", static_cast<long long>(value.size())),
              Arg("need_rsp", need_rsp ? 1 : 0),
              Arg("is_prep", prepare ? 1 : 0)}),
        [cb, conn_id, trans_id, bda, handle, offset, value, need_rsp, prepare] {
          bt_bdaddr_t copy = bda;
          std::vector<uint8_t> bytes = value;  // the callee may write into it
          cb(conn_id, trans_id, &copy, handle, offset,
             static_cast<int>(bytes.size()), need_rsp, prepare,
             bytes.empty() ? nullptr : bytes.data());
        });
  };
  if (command) {
    // No answer is expected: the trans_id is never outstanding.
    const int trans_id = s.central.next_trans_id++;
    Log(s, "write_cmd " + HandleText(handle) +
               " len=" + std::to_string(value.size()));
    report(trans_id);
    return 0;
  }
  // Remembered so that the later execute request can be routed to the server owning the first of
  // these handles.
  if (prepare) s.central.prepared.emplace_back(handle, value);
  return Issue(s, c, prepare ? Transaction::kPrepare : Transaction::kWrite,
               handle, report);
}

// Sends `pdu` from the central: answered at once (logged, and stored in
// *response when given) or passed to the application.
int Send(StackState& s, const std::vector<uint8_t>& pdu,
         std::vector<uint8_t>* response) REQUIRES(s.mutex) {
  const int busy = Busy(s);
  if (busy != 0) return busy;
  ServerConnection* c = ConnectionOfRequest(s, pdu);
  if (c == nullptr) return -ENOTCONN;
  const att::Served served = ServeLocal(s, *c, pdu);
  if (response != nullptr) *response = served.response;
  if (!served.deferred) {
    LogAnswer(s, pdu, served.response);
    return 0;
  }
  return Forward(s, *c, served.request);
}

}  // namespace

// Runs a full discovery over the local table and logs what it finds. Returns the number of
// elements, or a negative errno if the central may not send; a failed discovery is logged and
// returns 0, the same as finding nothing.
int CentralDiscover(StackState& s) REQUIRES(s.mutex) {
  const int busy = Busy(s);
  if (busy != 0) return busy;
  // Not null here: Busy has already returned -ENOTCONN if there is no connection.
  ServerConnection* c = AnyConnection(s);
  att::Exchange exchange =
      [&](const std::vector<uint8_t>& request,
          std::vector<uint8_t>* response) REQUIRES(s.mutex) {
        const att::Served served = ServeLocal(s, *c, request);
        // Discovery reads declarations only, which the stack holds.
        *response = served.deferred
                        ? att::ErrorPdu(request[0], att::HandleOfPdu(request),
                                        BTGATT_ERROR_UNLIKELY)
                        : served.response;
        return true;
      };
  std::vector<btgatt_db_element_t> found;
  uint8_t error = 0;
  if (!att::Discover(exchange, nullptr, 1, 0xFFFF, &found, &error)) {
    char text[32];
    snprintf(text, sizeof(text), "discovery failed 0x%02x", error);
    Log(s, text);
    return 0;
  }
  for (const btgatt_db_element_t& e : found) {
    const std::string handle =
        HandleText(static_cast<uint16_t>(e.attribute_handle));
    switch (e.type) {
      case BTGATT_DB_PRIMARY_SERVICE:
      case BTGATT_DB_SECONDARY_SERVICE:
        Log(s, std::string(e.type == BTGATT_DB_PRIMARY_SERVICE ? "service "
                                                               : "secondary ") +
                   handle + "-" +
                   HandleText(static_cast<uint16_t>(e.end_handle)) +
                   " uuid=" + UuidText(&e.uuid));
        break;
      case BTGATT_DB_INCLUDED_SERVICE:
        Log(s, "included " + handle + " " +
                   HandleText(static_cast<uint16_t>(e.start_handle)) + "-" +
                   HandleText(static_cast<uint16_t>(e.end_handle)) +
                   " uuid=" + UuidText(&e.uuid));
        break;
      case BTGATT_DB_CHARACTERISTIC:
        Log(s, "characteristic " + handle + " properties=" +
                   std::to_string(e.properties) + " uuid=" + UuidText(&e.uuid));
        break;
      default:
        Log(s, "descriptor " + handle + " uuid=" + UuidText(&e.uuid));
        break;
    }
  }
  return static_cast<int>(found.size());
}

// A 0 means the read was sent. If the application holds the value, the read_rsp line appears in
// the log only after it calls SendResponse.
int CentralRead(StackState& s, uint16_t handle, uint16_t offset)
    REQUIRES(s.mutex) {
  return Send(s, att::ReadPdu(handle, offset), nullptr);
}

int CentralWrite(StackState& s, uint16_t handle,
                 const std::vector<uint8_t>& value, bool command)
    REQUIRES(s.mutex) {
  return Send(s, att::WritePdu(handle, value, command), nullptr);
}

// Each prepared write is a request of its own, so the application must answer it before the next
// prepare or the execute is accepted.
int CentralPrepare(StackState& s, uint16_t handle, uint16_t offset,
                   const std::vector<uint8_t>& value) REQUIRES(s.mutex) {
  return Send(s, att::PreparePdu(handle, offset, value), nullptr);
}

int CentralExecute(StackState& s, bool commit) REQUIRES(s.mutex) {
  return Send(s, att::ExecutePdu(commit), nullptr);
}

// Security is kept once for the central and applied to a connection when its next request is
// served. No Busy check is made, so it may change while a request is outstanding, without
// affecting that request.
int CentralEncrypt(StackState& s, bool authenticated) REQUIRES(s.mutex) {
  if (!s.initialized || !s.gatt_initialized) return -ENODEV;
  if (s.central.connections.empty()) return -ENOTCONN;
  s.central.security.encrypted = true;
  // Or-ed in, so a later unauthenticated call does not lower a link that is already authenticated.
  s.central.security.authenticated |= authenticated;
  Log(s, authenticated ? "encrypted (authenticated)" : "encrypted");
  return 0;
}

// Sends a PDU built by the caller, which reaches the same checks and routing as the typed calls.
// An empty one is refused before the connection state is looked at.
int CentralRequest(StackState& s, const std::vector<uint8_t>& pdu,
                   std::vector<uint8_t>* response) REQUIRES(s.mutex) {
  if (pdu.empty()) return -EINVAL;
  return Send(s, pdu, response);
}

}  // namespace bt_sim
