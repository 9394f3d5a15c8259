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

bt_bdaddr_t CentralAddress() {
  return bt_bdaddr_t{{0xC2, 0x5B, 0x00, 0x00, 0x05, 0x01}};
}

namespace {

void Queue(StackState& s, const char* name, std::string args,
           std::function<void()> deliver) REQUIRES(s.mutex) {
  QueueReport(s, Source::kConnection, name, std::move(args),
              std::move(deliver));
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char byte[4];
  for (uint8_t b : bytes) {
    snprintf(byte, sizeof(byte), "%02x", b);
    text += byte;
  }
  return text;
}

void Log(StackState& s, std::string line) REQUIRES(s.mutex) {
  s.central.log.push_back(std::move(line));
  if (s.central.log.size() > kCentralLogLines) s.central.log.pop_front();
}

void ReportConnection(StackState& s, int conn_id, int server_if, bool connected,
                      const bt_bdaddr_t& address) REQUIRES(s.mutex) {
  auto cb = s.server_callbacks.connection_cb;
  if (cb == nullptr) return;
  const int up = connected ? 1 : 0;
  Queue(s, "connection",
        Args({Arg("conn_id", conn_id), Arg("server_if", server_if),
              Arg("connected", up), Arg("bda", AddressText(address))}),
        [cb, conn_id, server_if, up, address] {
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
void Send(StackState& s, int conn_id, int handle, bool confirm,
          const std::vector<uint8_t>& bytes) REQUIRES(s.mutex);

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

void EndConnection(StackState& s, int conn_id, const char* why)
    REQUIRES(s.mutex) {
  auto found = s.central.connections.find(conn_id);
  if (found == s.central.connections.end()) return;
  ServerConnection c = found->second;
  s.central.connections.erase(found);
  // What never went out fails, in call order; an indication among it is
  // the pending one.
  const std::deque<ServerPdu> unsent = c.outgoing.Drop();
  for (const ServerPdu& pdu : unsent) {
    ReportIndicationSent(s, c.conn_id, BTGATT_ERROR_UNLIKELY);
    if (pdu.confirm) c.indication_pending = false;
  }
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
  ++s.central.pending_serial;
  s.central.pending_deadline =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(s.settings.att_timeout_ms);
  report(trans_id);
  ArmAttTimer(s, s.settings.att_timeout_ms * 1000);
  return 0;
}

int Busy(const StackState& s) REQUIRES(s.mutex) {
  if (!s.initialized || !s.gatt_initialized) return -ENODEV;
  if (s.central.connections.empty()) return -ENOTCONN;
  if (s.central.pending != Transaction::kNone) return -EBUSY;
  return 0;
}

// The central's attempt at `handle`: the attribute it may act on and its
// connection, or an ATT error it was answered with (logged).
const LocalAttribute* Target(StackState& s, uint16_t handle, int permission,
                             uint8_t denied, ServerConnection** c)
    REQUIRES(s.mutex) {
  *c = ConnectionFor(s, handle);
  const LocalAttribute* a = Visible(s, handle);
  if (a == nullptr || *c == nullptr) {
    Log(s, "error " + HandleText(handle) + " 0x01");
    return nullptr;
  }
  if (!IsCccd(*a) && (a->permissions & permission) == 0) {
    char text[8];
    snprintf(text, sizeof(text), "0x%02x", denied);
    Log(s, "error " + HandleText(handle) + " " + text);
    return nullptr;
  }
  return a;
}

}  // namespace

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
  auto found = s.central.connections.find(conn_id);
  if (found == s.central.connections.end() ||
      found->second.server_if != server_if ||
      !SameAddress(found->second.address, address)) {
    return Refuse(-EINVAL, "no such connection of this server to the address");
  }
  EndConnection(s, conn_id, "(by the server)");
  return Done();
}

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

Outcome SendIndication(StackState& s, int server_if, int handle, int conn_id,
                       int len, int confirm, const uint8_t* value)
    REQUIRES(s.mutex) {
  auto found = s.central.connections.find(conn_id);
  if (found == s.central.connections.end() ||
      found->second.server_if != server_if) {
    return Refuse(-EINVAL, "no such connection of this server");
  }
  ServerConnection& c = found->second;
  if (ServerOfAttribute(s, handle) != server_if ||
      s.central.attributes.count(handle) == 0) {
    return Refuse(-EINVAL, "the handle is no attribute of this server");
  }
  if (len < 0 || len > c.mtu - 3)
    return Refuse(-EINVAL, "the length is negative or over MTU - 3");
  if (len > 0 && value == nullptr) return Refuse(-EINVAL, "the value is null");
  if (confirm != 0 && c.indication_pending) {
    return Refuse(-EBUSY, "an indication awaits its confirmation");
  }
  if (c.outgoing.size() >= kMaxQueuedRequests)
    return Refuse(-EBUSY, "the connection's link queue is full");
  if (confirm != 0) c.indication_pending = true;
  ServerPdu pdu;
  pdu.handle = handle;
  pdu.confirm = confirm != 0;
  pdu.value.assign(value, value + len);
  if (c.outgoing.Push(std::move(pdu)) == CongestionChange::kCongested)
    ReportCongestion(s, conn_id, true);
  ArmLink(s, c);
  return Done();
}

namespace {

void ArmLink(StackState& s, ServerConnection& c) REQUIRES(s.mutex) {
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
  c.outgoing.timer_armed = false;
  if (c.outgoing.empty()) return;
  CongestionChange change;
  const ServerPdu pdu = c.outgoing.Pop(&change);
  Send(s, conn_id, pdu.handle, pdu.confirm, pdu.value);
  if (change == CongestionChange::kCleared) ReportCongestion(s, conn_id, false);
  ArmLink(s, c);
}

void Send(StackState& s, int conn_id, int handle, bool confirm,
          const std::vector<uint8_t>& bytes) REQUIRES(s.mutex) {
  Log(s, std::string(confirm ? "indication " : "notification ") +
             HandleText(static_cast<uint16_t>(handle)) +
             " len=" + std::to_string(bytes.size()) + " value=" + Hex(bytes));
  if (!confirm) {
    ReportIndicationSent(s, conn_id, 0);
    return;
  }
  // The central confirms a moment later, if the connection is still the
  // one of this bring-up of the profile (connection ids start again with it).
  const uint64_t generation = s.gatt_generation;
  QueueTimer(s, Source::kConnection, 1000,
             [conn_id, handle, generation](StackState& st) REQUIRES(st.mutex) {
               if (st.gatt_generation != generation) return;
               auto again = st.central.connections.find(conn_id);
               if (again == st.central.connections.end() ||
                   !again->second.indication_pending)
                 return;
               again->second.indication_pending = false;
               Log(st, "confirm " + HandleText(static_cast<uint16_t>(handle)));
               ReportIndicationSent(st, conn_id, 0);
             });
}

}  // namespace

int CloseServerConnections(StackState& s, int server_if) REQUIRES(s.mutex) {
  std::vector<int> ids;
  for (const auto& entry : s.central.connections) {
    if (server_if == 0 || entry.second.server_if == server_if)
      ids.push_back(entry.first);
  }
  for (int id : ids) EndConnection(s, id, "(local end)");
  return static_cast<int>(ids.size());
}

void ForgetServerSide(StackState& s) REQUIRES(s.mutex) {
  s.central = Central();
}

void ServiceChanged(StackState& s, int service_handle) REQUIRES(s.mutex) {
  if (s.central.connections.empty()) return;
  auto found = s.services.find(service_handle);
  if (found == s.services.end()) return;
  Log(s, "service_changed " +
             HandleText(static_cast<uint16_t>(service_handle)) + "-" +
             HandleText(static_cast<uint16_t>(service_handle +
                                              found->second.num_handles - 1)));
}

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

int CentralDiscover(StackState& s) REQUIRES(s.mutex) {
  const int busy = Busy(s);
  if (busy != 0) return busy;
  int seen = 0;
  for (const auto& service : s.services) {
    if (!Started(s, service.first)) continue;
    Log(s, "service " + HandleText(static_cast<uint16_t>(service.first)) +
               " uuid=" + UuidText(&service.second.id.uuid));
    ++seen;
    for (const auto& a : s.central.attributes) {
      if (a.second.service != service.first) continue;
      const char* kind =
          a.second.kind == AttributeKind::kCharacteristic ? "characteristic"
          : a.second.kind == AttributeKind::kDescriptor   ? "descriptor"
                                                          : "included";
      Log(s, std::string(kind) + " " +
                 HandleText(static_cast<uint16_t>(a.first)) +
                 " properties=" + std::to_string(a.second.properties));
      ++seen;
    }
  }
  return seen;
}

int CentralRead(StackState& s, uint16_t handle, uint16_t offset)
    REQUIRES(s.mutex) {
  const int busy = Busy(s);
  if (busy != 0) return busy;
  ServerConnection* c = nullptr;
  const LocalAttribute* a =
      Target(s, handle, BTGATT_PERM_READ | BTGATT_PERM_READ_ENCRYPTED,
             BTGATT_ERROR_READ_NOT_PERMITTED, &c);
  if (a == nullptr) return 0;
  if (IsCccd(*a)) {
    const uint16_t value = c->cccd[handle];
    Log(s, "read_rsp " + HandleText(handle) + " len=2 value=" +
               Hex({static_cast<uint8_t>(value & 0xFF),
                    static_cast<uint8_t>(value >> 8)}));
    return 0;
  }
  auto cb = s.server_callbacks.request_read_cb;
  const int conn_id = c->conn_id;
  const bt_bdaddr_t bda = c->address;
  return Issue(s, *c, Transaction::kRead, handle,
               [&](int trans_id) REQUIRES(s.mutex) {
                 if (cb == nullptr) return;
                 const bool is_long = offset > 0;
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

namespace {

int Write(StackState& s, uint16_t handle, uint16_t offset,
          const std::vector<uint8_t>& value, bool command, bool prepare)
    REQUIRES(s.mutex) {
  const int busy = Busy(s);
  if (busy != 0) return busy;
  ServerConnection* c = nullptr;
  const LocalAttribute* a =
      Target(s, handle, BTGATT_PERM_WRITE | BTGATT_PERM_WRITE_ENCRYPTED,
             BTGATT_ERROR_WRITE_NOT_PERMITTED, &c);
  if (a == nullptr) return 0;
  if (IsCccd(*a) && !prepare) {
    c->cccd[handle] = static_cast<uint16_t>(
        value.size() >= 2 ? value[0] | (value[1] << 8) : 0);
    if (!command) Log(s, "write_rsp " + HandleText(handle));
    return 0;
  }
  auto cb = s.server_callbacks.request_write_cb;
  const int conn_id = c->conn_id;
  const bt_bdaddr_t bda = c->address;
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
  if (prepare) s.central.prepared.emplace_back(handle, value);
  return Issue(s, *c, prepare ? Transaction::kPrepare : Transaction::kWrite,
               handle, report);
}

}  // namespace

int CentralWrite(StackState& s, uint16_t handle,
                 const std::vector<uint8_t>& value, bool command)
    REQUIRES(s.mutex) {
  return Write(s, handle, 0, value, command, false);
}

int CentralPrepare(StackState& s, uint16_t handle, uint16_t offset,
                   const std::vector<uint8_t>& value) REQUIRES(s.mutex) {
  return Write(s, handle, offset, value, false, true);
}

int CentralExecute(StackState& s, bool commit) REQUIRES(s.mutex) {
  const int busy = Busy(s);
  if (busy != 0) return busy;
  ServerConnection* c =
      s.central.prepared.empty()
          ? AnyConnection(s)
          : ConnectionFor(s, s.central.prepared.front().first);
  if (c == nullptr) return -ENOTCONN;
  s.central.prepared.clear();
  auto cb = s.server_callbacks.request_exec_write_cb;
  const int conn_id = c->conn_id;
  const bt_bdaddr_t bda = c->address;
  const int exec = commit ? 1 : 0;
  return Issue(s, *c, Transaction::kExecute, 0,
               [&](int trans_id) REQUIRES(s.mutex) {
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

}  // namespace bt_sim
