/*
 * Carries out the client side of GATT connections to the simulated peer: requests wait in a queue
 * per connection, are put to the peer one at a time, and end as reports to the client's callbacks.
 * Enqueue and Pump set a timer, Answer takes the head of the queue, exchanges with s.peer over the
 * connection's link, reports, and pumps again. Write commands take a side path through the
 * outgoing link queue, which SendNext empties one per interval. Connections of several clients
 * share one link, counted by its users. Timers carry a connection id and look it up again, since
 * the connection may have ended meanwhile. Whatever touches StackState needs s.mutex held.
 */
#include "connection.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include "devices.h"
#include "peer.h"
#include "stack.h"
#include "trace.h"

namespace bt_sim {

// The one address that answers: Connect fails for any other, and PeerLink recognizes the peer's
// link by it.
bt_bdaddr_t PeerAddress() {
  return bt_bdaddr_t{{0xC2, 0x5B, 0x00, 0x00, 0x03, 0x01}};
}

namespace {

// All reports here go through one source, so results, congestion changes and the close reach the
// client in the order they were queued.
void Queue(StackState& s, const char* name, std::string args,
           std::function<void()> deliver) REQUIRES(s.mutex) {
  QueueReport(s, Source::kConnection, name, std::move(args),
              std::move(deliver));
}

// --- Reports ---------------------------------------------------------------

void ReportOpen(StackState& s, int conn_id, int status, int client_if,
                const bt_bdaddr_t& bda) REQUIRES(s.mutex) {
  // The callback is read when the report is queued, not when it is delivered. With none set,
  // nothing is queued; the other reports do the same.
  auto cb = s.client_callbacks.open_cb;
  if (cb == nullptr) return;
  Queue(s, "open",
        Args({Arg("conn_id", conn_id), Arg("status", status),
              Arg("client_if", client_if), Arg("bda", AddressText(bda))}),
        [cb, conn_id, status, client_if, bda] {
          // A capture is const in a lambda that is not mutable, so the callback gets a pointer to
          // a local copy, valid only during the call.
          bt_bdaddr_t copy = bda;
          cb(conn_id, status, client_if, &copy);
        });
}

void ReportClose(StackState& s, const Connection& c, int status)
    REQUIRES(s.mutex) {
  auto cb = s.client_callbacks.close_cb;
  if (cb == nullptr) return;
  // Copied out because the report is delivered later, when the Connection that CloseConnection
  // holds as a local is gone.
  const int conn_id = c.conn_id, client_if = c.client_if;
  const bt_bdaddr_t bda = c.address;
  Queue(s, "close",
        Args({Arg("conn_id", conn_id), Arg("status", status),
              Arg("client_if", client_if), Arg("bda", AddressText(bda))}),
        [cb, conn_id, status, client_if, bda] {
          bt_bdaddr_t copy = bda;
          cb(conn_id, status, client_if, &copy);
        });
}

void ReportRead(StackState& s, bool descriptor, int conn_id, int status,
                uint16_t handle, const std::vector<uint8_t>& value)
    REQUIRES(s.mutex) {
  auto cb = descriptor ? s.client_callbacks.read_descriptor_cb
                       : s.client_callbacks.read_characteristic_cb;
  if (cb == nullptr) return;
  // Capped at BTGATT_MAX_ATTR_LEN, since the lambda copies these bytes into params.value without a
  // further check.
  std::vector<uint8_t> bytes(
      value.begin(), value.begin() + static_cast<long>(std::min<size_t>(
                                         value.size(), BTGATT_MAX_ATTR_LEN)));
  Queue(s, descriptor ? "read_descriptor" : "read_characteristic",
        Args({Arg("conn_id", conn_id), Arg("status", status),
              Arg("handle", handle),
              Arg("value_len", static_cast<long long>(bytes.size()))}),
        [cb, conn_id, status, handle, bytes] {
          btgatt_read_params_t params;
          memset(&params, 0, sizeof(params));
          params.handle = handle;
          params.value_len = static_cast<uint16_t>(bytes.size());
          if (!bytes.empty()) memcpy(params.value, bytes.data(), bytes.size());
          params.status = static_cast<uint8_t>(status);
          cb(conn_id, status, &params);
        });
}

void ReportWrite(StackState& s, bool descriptor, int conn_id, int status,
                 uint16_t handle) REQUIRES(s.mutex) {
  auto cb = descriptor ? s.client_callbacks.write_descriptor_cb
                       : s.client_callbacks.write_characteristic_cb;
  if (cb == nullptr) return;
  Queue(s, descriptor ? "write_descriptor" : "write_characteristic",
        Args({Arg("conn_id", conn_id), Arg("status", status),
              Arg("handle", handle)}),
        [cb, conn_id, status, handle] { cb(conn_id, status, handle); });
}

// Called on a change that Push or Pop returned, which makes the reports alternate; the one other
// call belongs to a fault in CloseConnection.
void ReportCongestion(StackState& s, int conn_id, bool congested)
    REQUIRES(s.mutex) {
  auto cb = s.client_callbacks.congestion_cb;
  if (cb == nullptr) return;
  Queue(s, "congestion",
        Args({Arg("conn_id", conn_id), Arg("congested", congested ? 1 : 0)}),
        [cb, conn_id, congested] { cb(conn_id, congested); });
}

// Decides the path in Answer: a command gets no ATT response, so it goes through the link's queue
// instead of a request and answer exchange.
bool IsWriteCommand(const Request& r) {
  return (r.kind == RequestKind::kWriteCharacteristic ||
          r.kind == RequestKind::kWriteDescriptor) &&
         r.write_type == BTGATT_WRITE_TYPE_NO_RSP;
}

// Serves the kinds whose result is a status, plus r.number for MTU and RSSI or c.database for the
// database. Reads and writes have their own report functions and fall to the default here, which
// reports nothing.
void ReportSimple(StackState& s, RequestKind kind, const Connection& c,
                  int status, const Request& r) REQUIRES(s.mutex) {
  const int conn_id = c.conn_id;
  switch (kind) {
    case RequestKind::kSearch: {
      auto cb = s.client_callbacks.search_complete_cb;
      if (cb == nullptr) return;
      Queue(s, "search_complete",
            Args({Arg("conn_id", conn_id), Arg("status", status)}),
            [cb, conn_id, status] { cb(conn_id, status); });
      return;
    }
    case RequestKind::kExecute: {
      auto cb = s.client_callbacks.execute_write_cb;
      if (cb == nullptr) return;
      Queue(s, "execute_write",
            Args({Arg("conn_id", conn_id), Arg("status", status)}),
            [cb, conn_id, status] { cb(conn_id, status); });
      return;
    }
    case RequestKind::kRegister:
    case RequestKind::kDeregister: {
      auto cb = s.client_callbacks.register_for_notification_cb;
      if (cb == nullptr) return;
      const int registered = kind == RequestKind::kRegister ? 1 : 0;
      const uint16_t handle = r.handle;
      Queue(s, "register_for_notification",
            Args({Arg("conn_id", conn_id), Arg("registered", registered),
                  Arg("status", status), Arg("handle", handle)}),
            [cb, conn_id, registered, status, handle] {
              cb(conn_id, registered, status, handle);
            });
      return;
    }
    case RequestKind::kMtu: {
      auto cb = s.client_callbacks.configure_mtu_cb;
      if (cb == nullptr) return;
      // By now this is the result, not the question: Answer normally puts the negotiated MTU here,
      // and ReportFailure the one still in force.
      const int mtu = r.number;
      Queue(s, "configure_mtu",
            Args({Arg("conn_id", conn_id), Arg("status", status),
                  Arg("mtu", mtu)}),
            [cb, conn_id, status, mtu] { cb(conn_id, status, mtu); });
      return;
    }
    case RequestKind::kRssi: {
      auto cb = s.client_callbacks.read_remote_rssi_cb;
      if (cb == nullptr) return;
      const int client_if = c.client_if, rssi = r.number;
      const bt_bdaddr_t bda = c.address;
      Queue(s, "read_remote_rssi",
            Args({Arg("client_if", client_if), Arg("bda", AddressText(bda)),
                  Arg("rssi", rssi), Arg("status", status)}),
            [cb, client_if, bda, rssi, status] {
              bt_bdaddr_t copy = bda;
              cb(client_if, &copy, rssi, status);
            });
      return;
    }
    case RequestKind::kGetDatabase: {
      auto cb = s.client_callbacks.get_gatt_db_cb;
      if (cb == nullptr) return;
      // A failed request hands over no elements, whatever was discovered before. An empty list
      // reaches the callback as a null pointer with count 0, and the lambda is mutable so that
      // data() is not const.
      std::vector<btgatt_db_element_t> db =
          status == 0 ? c.database : std::vector<btgatt_db_element_t>();
      Queue(s, "get_gatt_db",
            Args({Arg("conn_id", conn_id),
                  Arg("count", static_cast<long long>(db.size()))}),
            [cb, conn_id, db]() mutable {
              cb(conn_id, db.empty() ? nullptr : db.data(),
                 static_cast<int>(db.size()));
            });
      return;
    }
    default:
      return;
  }
}

// The report a request gets when it fails without an answer.
void ReportFailure(StackState& s, const Connection& c, const Request& r,
                   int status) REQUIRES(s.mutex) {
  // A failure uses the callback that success would have used, so the client can match it to its
  // request.
  switch (r.kind) {
    case RequestKind::kReadCharacteristic:
    case RequestKind::kReadDescriptor:
      ReportRead(s, r.kind == RequestKind::kReadDescriptor, c.conn_id, status,
                 r.handle, {});
      return;
    case RequestKind::kWriteCharacteristic:
    case RequestKind::kWriteDescriptor:
      ReportWrite(s, r.kind == RequestKind::kWriteDescriptor, c.conn_id, status,
                  r.handle);
      return;
    case RequestKind::kMtu: {
      Request failed = r;
      // No exchange took place, so the report carries the connection's unchanged MTU rather than
      // the size that was asked for.
      failed.number = c.mtu;
      ReportSimple(s, r.kind, c, status, failed);
      return;
    }
    default:
      ReportSimple(s, r.kind, c, status, r);
      return;
  }
}

// The elements of the peer's database in [start, end], services of the
// connection's filter only when it has one, discovered over ATT as a client
// does. A failed discovery finds nothing.
std::vector<btgatt_db_element_t> Discover(StackState& s, const Connection& c,
                                          uint16_t start, uint16_t end)
    REQUIRES(s.mutex) {
  const int link = c.link;
  att::Exchange exchange = [&s, link](const std::vector<uint8_t>& request,
                                      std::vector<uint8_t>* response)
                               REQUIRES(s.mutex) {
                                 *response = s.peer.Exchange(link, request);
                                 // False means that no answer came at all; an ATT error response
                                 // is still an answer and returns true.
                                 return !s.peer.unanswered();
                               };
  std::vector<btgatt_db_element_t> found;
  uint8_t error = 0;
  if (!att::Discover(exchange, c.has_filter ? &c.filter : nullptr, start, end,
                     &found, &error)) {
    // Drops what was found before the failure, so the caller gets the whole range or nothing,
    // never a part of it.
    found.clear();
  }
  return found;
}

// The room for value bytes in one PDU. The header is what precedes them: 1 byte in a read
// response, 3 in a write request, 5 in a prepare write request, which also carries an offset.
uint16_t AttPayload(uint16_t mtu, int header) {
  return static_cast<uint16_t>(mtu - header);
}

// A whole read as a client does it: a read, then blob reads while full
// parts come.
att::Answer ReadWhole(StackState& s, const Connection& c, uint16_t handle)
    REQUIRES(s.mutex) {
  att::Answer whole = s.peer.Read(c.link, handle, 0, c.mtu);
  if (whole.error != 0 || s.settings.Commits(Fault::kTruncateLongRead))
    return whole;
  // An error in the middle fails the whole read: no part is reported.
  const size_t room = AttPayload(c.mtu, 1);
  size_t got = whole.value.size();
  // A part shorter than the room is the last. At MTU 23 the room is 22, so 50 bytes come as 22, 22
  // and 6. A value of exactly 44 bytes takes a third read, because its second part was full too.
  // The length limit ends the loop for a peer that keeps sending full parts.
  while (got == room && whole.value.size() < att::kMaxValueLength) {
    att::Answer part = s.peer.Read(
        c.link, handle, static_cast<uint16_t>(whole.value.size()), c.mtu);
    // The value ended at the edge of a full part, for example at exactly 22 bytes with MTU 23, so
    // the read is complete and succeeds with what it has.
    if (part.error == BTGATT_ERROR_ATTRIBUTE_NOT_LONG && !s.peer.unanswered())
      break;
    // Under this fault an error in the middle passes for the normal end, and the bytes read so far
    // are reported as a success.
    if (part.error != 0 && !s.peer.unanswered() &&
        s.settings.Commits(Fault::kLongReadErrorDropped))
      break;
    if (part.error != 0) return part;
    got = part.value.size();
    whole.value.insert(whole.value.end(), part.value.begin(), part.value.end());
  }
  return whole;
}

// Execute Write with flags 0x00: the remote drops what was queued.
void CancelQueue(StackState& s, int link) REQUIRES(s.mutex) {
  // Under this fault the cancel is not sent, and the remote keeps the parts it queued before the
  // failure.
  if (s.settings.Commits(Fault::kNoCancelAfterFailedPrepare)) return;
  s.peer.Execute(link, false);
}

// Performs one write that expects an answer and returns its error: a single prepare that the
// application executes later, a plain write request, or a whole prepared series with its execute.
// WithPairing may run it a second time from the start.
uint8_t WriteValue(StackState& s, Connection& c, const Request& r)
    REQUIRES(s.mutex) {
  const int link = c.link;
  // Write commands go out through the link's queue (SendNext).
  switch (r.write_type) {
    case BTGATT_WRITE_TYPE_PREPARE: {
      // A handle not prepared yet starts at 0, and each prepare continues where the last one
      // ended: writes of 18 and 10 bytes go to offsets 0 and 18, and the next would go to 28.
      const uint16_t offset = c.prepare_offsets[r.handle];
      const uint8_t error = s.peer.Prepare(link, r.handle, offset, r.value);
      // Not even a cancel may follow an unanswered request on the bearer, so this leaves at once
      // and Answer passes the request to AwaitTimeout.
      if (s.peer.unanswered()) return error;
      if (error != BTGATT_SUCCESS) {
        CancelQueue(s, link);
        // The cancel emptied the remote's queue for all handles, so the offsets of all handles
        // start again at 0.
        c.prepare_offsets.clear();
        return error;
      }
      c.prepare_offsets[r.handle] =
          static_cast<uint16_t>(offset + r.value.size());
      return BTGATT_SUCCESS;
    }
    default:
      break;
  }
  // At MTU 23 a write request holds 20 bytes; a value of 21 already takes the prepared path below.
  const size_t room = AttPayload(c.mtu, 3);
  if (r.value.size() <= room) return s.peer.Write(link, r.handle, r.value);
  // A long write: prepared parts, then execute. A failed part, or one
  // that the remote does not echo exactly, cancels the remote's queue, so
  // that the parts queued before it are never committed.
  const size_t part = AttPayload(c.mtu, 5);
  // At MTU 23 a part is 18 bytes, so 40 bytes go as 18, 18 and 4 at offsets 0, 18 and 36. The loop
  // ends with every part queued at the remote and none committed.
  for (size_t offset = 0; offset < r.value.size(); offset += part) {
    const size_t n = std::min(part, r.value.size() - offset);
    std::vector<uint8_t> bytes(r.value.begin() + static_cast<long>(offset),
                               r.value.begin() + static_cast<long>(offset + n));
    bool echoed = false;
    uint8_t error = s.peer.Prepare(
        link, r.handle, static_cast<uint16_t>(offset), bytes, &echoed);
    if (s.peer.unanswered()) return error;
    // The remote accepted the part, so there is no ATT error to pass on; the mismatch was found on
    // this side.
    if (error == BTGATT_SUCCESS && !echoed) error = kLocalFailure;
    if (error != BTGATT_SUCCESS) {
      CancelQueue(s, link);
      return error;
    }
  }
  // The prepared parts take effect only here, so this error decides the result of the whole write.
  return s.peer.Execute(link, true);
}

// The two overloads let WithPairing read the error of either result: the plain code of WriteValue
// or the Answer of ReadWhole.
uint8_t ErrorOf(uint8_t error) { return error; }
uint8_t ErrorOf(const att::Answer& answer) { return answer.error; }

// Runs `attempt`; when the peer asks for authentication or encryption and
// the request allows pairing, pairs and tries once more. The attempts are
// written
// `[&]() REQUIRES(s.mutex)` and checked where they are written; the analysis
// is off in here only because clang cannot tell the caller's `s` from this
// one's at the call.
template <typename Attempt>
auto WithPairing(StackState& s, const Connection& c, const Request& r,
                 Attempt attempt) REQUIRES(s.mutex) NO_THREAD_SAFETY_ANALYSIS {
  auto result = attempt();
  const uint8_t error = ErrorOf(result);
  // True when the error is one that pairing can cure; the condition below still decides whether it
  // is tried. Under kEncryptionNotRetried an encryption error goes straight to the client.
  const bool retried = error == BTGATT_ERROR_INSUFFICIENT_AUTHENTICATION ||
                       (error == BTGATT_ERROR_INSUFFICIENT_ENCRYPTION &&
                        !s.settings.Commits(Fault::kEncryptionNotRetried));
  if (retried && !s.peer.unanswered() && r.auth_req != BTGATT_AUTH_REQ_NONE) {
    s.peer.Pair(c.link);
    // The whole attempt runs again, so a long read starts over at offset 0. Its result is final: a
    // peer that still refuses does not cause a loop.
    result = attempt();
  }
  return result;
}

// Declared ahead because SendNext uses both before they are defined, and Pump leads back to it by
// way of Answer.
void Pump(StackState& s, Connection& c) REQUIRES(s.mutex);
void ArmLink(StackState& s, Connection& c) REQUIRES(s.mutex);

// The link sends the oldest write command waiting on it.
void SendNext(StackState& s, int conn_id) REQUIRES(s.mutex) {
  auto found = s.connections.by_id.find(conn_id);
  if (found == s.connections.by_id.end()) return;
  Connection& c = found->second;
  // Cleared before the early return: if a hold stops the link here, HoldPeerAnswers must find the
  // timer unarmed to start it again.
  c.outgoing.timer_armed = false;
  if (s.connections.hold || c.outgoing.empty()) return;
  CongestionChange change;
  const Request r = c.outgoing.Pop(&change);
  s.peer.WriteCommand(c.link, r.handle, r.value);
  // With no response to wait for, a command counts as done once it is sent. Its report is queued
  // before the clearing one, so the last command of a burst shows as written, then the congestion
  // as over.
  ReportWrite(s, r.kind == RequestKind::kWriteDescriptor, c.conn_id,
              BTGATT_SUCCESS, r.handle);
  if (change == CongestionChange::kCleared)
    ReportCongestion(s, c.conn_id, false);
  ArmLink(s, c);
  // Answer leaves the head in the request queue while the link is too full for it, or not yet
  // empty. A PDU has just left, so the head gets another try.
  Pump(s, c);
}

void ArmLink(StackState& s, Connection& c) REQUIRES(s.mutex) {
  // A second timer on the same queue would send two PDUs per interval. Under a hold none is set;
  // HoldPeerAnswers arms it on release.
  if (c.outgoing.timer_armed || c.outgoing.empty() || s.connections.hold)
    return;
  c.outgoing.timer_armed = true;
  const int conn_id = c.conn_id;
  QueueTimer(s, Source::kConnection, kLinkIntervalUs,
             [conn_id](StackState& st)
                 REQUIRES(st.mutex) { SendNext(st, conn_id); });
}

// A request the remote left unanswered: it stays in flight, nothing more
// goes out on the connection, and when the ATT timeout passes it fails and
// the link closes, since no more ATT PDUs may go over a bearer whose
// transaction timed out. Returns whether `r` was left unanswered.
bool AwaitTimeout(StackState& s, Connection& c, const Request& r)
    REQUIRES(s.mutex) {
  if (!s.peer.unanswered()) return false;
  // Answer has already taken the request off the queue, so this copy is what lets CloseConnection
  // report its failure.
  c.in_flight.assign(1, r);
  c.answering = true;  // holds the queue
  // Under this fault no timer is set, and the request stays in flight until something else closes
  // the connection.
  if (s.settings.Commits(Fault::kClientTimeoutNotKept)) return true;
  const int conn_id = c.conn_id;
  const uint64_t generation = s.gatt_generation;
  // The setting is in milliseconds, while QueueTimer takes microseconds, as with kLinkIntervalUs.
  QueueTimer(s, Source::kConnection, s.settings.att_timeout_ms * 1000,
             [conn_id, generation](StackState& st) REQUIRES(st.mutex) {
               // A timer set under an earlier generation must not close a connection of the
               // present one.
               if (st.gatt_generation != generation) return;
               auto found = st.connections.by_id.find(conn_id);
               if (found == st.connections.by_id.end() ||
                   found->second.in_flight.empty())
                 return;
               const int link = found->second.link;
               st.peer.Log(link, "ATT timeout");
               // The clients on a link share its bearer, so all of their connections close. The
               // ids are collected first because CloseConnection erases from by_id, which must not
               // happen while a loop walks it.
               std::vector<int> ids;
               for (const auto& entry : st.connections.by_id) {
                 if (entry.second.link == link) ids.push_back(entry.first);
               }
               for (int id : ids) CloseConnection(st, id, kLocalFailure);
             });
  return true;
}

// Answers the head of a connection's queue.
void Answer(StackState& s, int conn_id) REQUIRES(s.mutex) {
  auto found = s.connections.by_id.find(conn_id);
  if (found == s.connections.by_id.end()) return;
  Connection& c = found->second;
  // Cleared before the early returns, so that Pump can set a new timer when the link has sent
  // something or a hold ends.
  c.answering = false;
  if (s.connections.hold || c.queue.empty()) return;
  // A command waits while the link's queue is full, anything else until
  // the commands before it went out; the link's timer pumps again.
  const bool command = IsWriteCommand(c.queue.front());
  if (command ? c.outgoing.full() : !c.outgoing.empty()) return;
  Request r = std::move(c.queue.front());
  c.queue.pop_front();
  if (command) {
    // With a limit of 2 and five commands, the second one fills the queue and reports congested.
    // The third waits for a send, then refills the queue without a new report, since it has not
    // been empty in between.
    if (c.outgoing.Push(std::move(r)) == CongestionChange::kCongested)
      ReportCongestion(s, c.conn_id, true);
    ArmLink(s, c);
    Pump(s, c);
    return;
  }
  switch (r.kind) {
    case RequestKind::kSearch: {
      // The filter is kept on the connection because PeerChangeDatabase discovers the changed
      // range with it later.
      c.has_filter = r.has_filter;
      c.filter = r.filter;
      s.peer.Log(c.link, "discover");
      c.database = Discover(s, c, 1, 0xFFFF);
      c.discovered = true;
      Link& link = s.connections.links[c.link];
      // Subscribed once per link, however many clients search on it. The value 0x0002 asks for
      // indications; without this subscription PeerChangeDatabase tells the clients nothing.
      if (!link.service_changed_subscribed) {
        s.peer.Subscribe(c.link,
                         s.peer.CccdHandleOf(s.peer.service_changed_handle()),
                         0x0002);
        link.service_changed_subscribed = true;
      }
      ReportSimple(s, r.kind, c, BTGATT_SUCCESS, r);
      break;
    }
    case RequestKind::kGetDatabase:
      ReportSimple(s, r.kind, c, BTGATT_SUCCESS, r);
      break;
    case RequestKind::kReadCharacteristic:
    case RequestKind::kReadDescriptor: {
      att::Answer answer = WithPairing(s, c, r, [&]() REQUIRES(s.mutex) {
        return ReadWhole(s, c, r.handle);
      });
      // Must come before the report, as an unanswered read has no result yet. Returning also skips
      // the Pump at the end, so nothing follows it on the bearer.
      if (AwaitTimeout(s, c, r)) return;
      ReportRead(s, r.kind == RequestKind::kReadDescriptor, c.conn_id,
                 answer.error, r.handle, answer.value);
      break;
    }
    case RequestKind::kWriteCharacteristic:
    case RequestKind::kWriteDescriptor: {
      const uint8_t error = WithPairing(
          s, c, r, [&]() REQUIRES(s.mutex) { return WriteValue(s, c, r); });
      if (AwaitTimeout(s, c, r)) return;
      ReportWrite(s, r.kind == RequestKind::kWriteDescriptor, c.conn_id, error,
                  r.handle);
      break;
    }
    case RequestKind::kExecute: {
      const uint8_t error = s.peer.Execute(c.link, r.number != 0);
      if (AwaitTimeout(s, c, r)) return;
      // Committed, cancelled or failed, the series is over, so the next prepare starts at offset
      // 0.
      c.prepare_offsets.clear();
      ReportSimple(s, r.kind, c, error, r);
      break;
    }
    case RequestKind::kRegister:
    case RequestKind::kDeregister: {
      const bool on = r.kind == RequestKind::kRegister;
      const uint16_t cccd = s.peer.CccdHandleOf(r.handle);
      uint8_t status = BTGATT_SUCCESS;
      // Handle 0 stands for no configuration descriptor: there is nothing to write, and both
      // registering and deregistering fail.
      if (cccd == 0) {
        status = BTGATT_ERROR_ATTRIBUTE_NOT_FOUND;
      } else if (on) {
        const uint8_t props = s.peer.PropertiesOf(r.handle);
        // A characteristic that can do both gets notifications; one without the notify property
        // gets the value for indications.
        const uint16_t value =
            (props & BTGATT_CHAR_PROP_NOTIFY) ? 0x0001 : 0x0002;
        status = s.peer.Write(c.link, cccd, {static_cast<uint8_t>(value), 0});
        // Only after the remote took the configuration, because PeerNotify delivers to the handles
        // in this set.
        if (status == BTGATT_SUCCESS) c.registered.insert(r.handle);
      } else if (!s.settings.Commits(Fault::kNotifyAfterDeregister)) {
        // Erased before the loop below, which visits this connection too and would otherwise find
        // the handle still wanted. Under kNotifyAfterDeregister the whole branch is skipped: the
        // handle stays registered although success is reported.
        c.registered.erase(r.handle);
        // The configuration is the link's: it stays while another client
        // application on the link still wants the handle.
        bool wanted = false;
        for (const auto& other : s.connections.by_id) {
          if (other.second.link == c.link &&
              other.second.registered.count(r.handle)) {
            wanted = true;
          }
        }
        // While another client wants the handle no PDU goes out, and the status stays success.
        if (!wanted) status = s.peer.Write(c.link, cccd, {0, 0});
      }
      ReportSimple(s, r.kind, c, status, r);
      break;
    }
    case RequestKind::kMtu: {
      // The stack offers what was asked, or its own MTU when that is
      // smaller.
      const uint16_t offered =
          static_cast<uint16_t>(std::min(r.number, s.settings.local_mtu));
      const uint16_t negotiated = s.peer.ExchangeMtu(c.link, offered);
      c.mtu = negotiated;
      // Asked for 517 with a local MTU of 247, the stack offers 247. If the exchange gives 185,
      // then c.mtu and the report are both 185; under kMtuNotMin the report still says 517.
      if (!s.settings.Commits(Fault::kMtuNotMin)) r.number = negotiated;
      ReportSimple(s, r.kind, c, BTGATT_SUCCESS, r);
      break;
    }
    case RequestKind::kRssi:
      r.number = -52;
      ReportSimple(s, r.kind, c, BTGATT_SUCCESS, r);
      break;
  }
  // Reached by requests that are finished; commands and unanswered requests have returned above.
  Pump(s, c);
}

void Pump(StackState& s, Connection& c) REQUIRES(s.mutex) {
  // The answering flag is set while an Answer timer is due or a request is unanswered. That keeps
  // it to one timer and one outstanding request per connection.
  if (c.answering || c.queue.empty() || s.connections.hold) return;
  c.answering = true;
  const int conn_id = c.conn_id;
  // Even with no delay the answer comes from the connection source, not from within the caller's
  // own call, so Enqueue returns before the peer is asked.
  QueueTimer(s, Source::kConnection, 0,
             [conn_id](StackState& st)
                 REQUIRES(st.mutex) { Answer(st, conn_id); });
}

// Gives back the one user that Connect counted for a connection. The peer hears that the link is
// down only when the last user leaves.
void LinkDown(StackState& s, int link) REQUIRES(s.mutex) {
  auto found = s.connections.links.find(link);
  if (found == s.connections.links.end()) return;
  if (--found->second.users > 0) return;
  s.connections.links.erase(found);
  s.peer.LinkDown(link);
}

}  // namespace

// Returns null when this client has no connection to the address. There is at most one match,
// since Connect does not make a second.
Connection* FindConnection(StackState& s, int client_if,
                           const bt_bdaddr_t& address) REQUIRES(s.mutex) {
  for (auto& entry : s.connections.by_id) {
    if (entry.second.client_if == client_if &&
        SameAddress(entry.second.address, address)) {
      return &entry.second;
    }
  }
  return nullptr;
}

void Connect(StackState& s, int client_if, const bt_bdaddr_t& address)
    REQUIRES(s.mutex) {
  // A repeated connect makes no new connection: the client hears its existing id again, with
  // success.
  if (Connection* existing = FindConnection(s, client_if, address)) {
    ReportOpen(s, existing->conn_id, BTGATT_SUCCESS, client_if, address);
    return;
  }
  if (!SameAddress(address, PeerAddress())) {
    // Nobody answers there: the attempt fails.
    ReportOpen(s, 0,
               s.settings.Commits(Fault::kOpenUnreachableOk) ? BTGATT_SUCCESS
                                                             : kLocalFailure,
               client_if, address);
    return;
  }
  int link = PeerLink(s);
  // PeerLink gives 0 when no link is up. Only the first client raises one; later clients join it.
  if (link == 0) {
    link = s.connections.next_link++;
    s.connections.links[link].address = address;
    s.peer.LinkUp(link);
  }
  // With two clients this reaches 2, and the first close leaves the link up for the other.
  ++s.connections.links[link].users;
  Connection c;
  // A LinkQueue made without a limit has a limit of 1 and would congest at every command, so the
  // configured one is put in before the connection is stored.
  c.outgoing =
      LinkQueue<Request>(static_cast<size_t>(s.settings.congestion_limit));
  c.conn_id = s.connections.next_conn_id++;
  c.client_if = client_if;
  c.address = address;
  c.link = link;
  // Kept for the report, since c is moved from in the next step.
  const int conn_id = c.conn_id;
  s.connections.by_id.emplace(conn_id, std::move(c));
  ReportOpen(s, conn_id, BTGATT_SUCCESS, client_if, address);
}

Outcome Enqueue(StackState& s, Connection& c, Request request)
    REQUIRES(s.mutex) {
  // A refused request gets no report; the returned Outcome is all the caller hears. The size
  // leaves out commands already moved to the link and a request in flight.
  if (c.queue.size() >= kMaxQueuedRequests) {
    return Refuse(-EBUSY, "the connection's request queue is full");
  }
  c.queue.push_back(std::move(request));
  Pump(s, c);
  return Done();
}

void CloseConnection(StackState& s, int conn_id, int status) REQUIRES(s.mutex) {
  auto found = s.connections.by_id.find(conn_id);
  if (found == s.connections.by_id.end()) return;
  // Taken out of the map first, so that timers still due find no connection and do nothing. The
  // local copy supplies the reports below.
  Connection c = std::move(found->second);
  s.connections.by_id.erase(found);
  // What waits on the link was called before what waits in the queue.
  const std::deque<Request> unsent = c.outgoing.Drop();
  const bool close_first = s.settings.Commits(Fault::kCloseBeforeFailure);
  if (close_first) ReportClose(s, c, status);
  // The request in flight was called before all that wait, so it fails first. With a limit of 2
  // and four unsent commands, two fail from the link and two from the queue, in call order, and
  // then the close is reported.
  for (const Request& r : c.in_flight) ReportFailure(s, c, r, kLocalFailure);
  for (const Request& r : unsent) ReportFailure(s, c, r, kLocalFailure);
  for (const Request& r : c.queue) ReportFailure(s, c, r, kLocalFailure);
  if (!close_first) ReportClose(s, c, status);
  // Normally the congestion ends in silence with Drop; this fault reports it as cleared after the
  // close.
  if (!unsent.empty() && s.settings.Commits(Fault::kCongestionAfterClose))
    ReportCongestion(s, c.conn_id, false);
  LinkDown(s, c.link);
}

// Ends one client's connections, or those of every client when client_if is 0, and returns how
// many. As in AwaitTimeout, the ids are collected before the first is closed.
int CloseConnections(StackState& s, int client_if, int status)
    REQUIRES(s.mutex) {
  std::vector<int> ids;
  for (const auto& entry : s.connections.by_id) {
    if (client_if == 0 || entry.second.client_if == client_if)
      ids.push_back(entry.first);
  }
  for (int id : ids) CloseConnection(s, id, status);
  return static_cast<int>(ids.size());
}

// Tells the peer that each link is down but gives the clients no report: waiting requests vanish.
// The hold is lifted as well, so that later connections do not start out held.
void ForgetConnections(StackState& s) REQUIRES(s.mutex) {
  for (const auto& link : s.connections.links) s.peer.LinkDown(link.first);
  s.connections.by_id.clear();
  s.connections.links.clear();
  s.connections.hold = false;
}

// Returns the id of the peer's link, or 0 for none. There is at most one, because Connect reuses
// the link found here.
int PeerLink(const StackState& s) REQUIRES(s.mutex) {
  for (const auto& link : s.connections.links) {
    if (SameAddress(link.second.address, PeerAddress())) return link.first;
  }
  return 0;
}

// Closes every connection on the peer's link and returns how many there were, 0 without a link.
// The link itself goes when the last CloseConnection gives back its user. Under kLinkLossCloseOk
// the closes carry success instead of a failure.
int DropPeerLink(StackState& s) REQUIRES(s.mutex) {
  const int link = PeerLink(s);
  if (link == 0) return 0;
  std::vector<int> ids;
  for (const auto& entry : s.connections.by_id) {
    if (entry.second.link == link) ids.push_back(entry.first);
  }
  s.peer.Log(link, "link lost");
  const int status = s.settings.Commits(Fault::kLinkLossCloseOk)
                         ? BTGATT_SUCCESS
                         : kLocalFailure;
  for (int id : ids) CloseConnection(s, id, status);
  return static_cast<int>(ids.size());
}

int PeerNotify(StackState& s, uint16_t handle,
               const std::vector<uint8_t>& value, bool indicate)
    REQUIRES(s.mutex) {
  const int link = PeerLink(s);
  if (link == 0) return 0;
  const uint16_t wanted = indicate ? 0x0002 : 0x0001;
  // Two conditions apply: the link's configuration decides whether the peer may send at all, and
  // each connection's registered set decides which clients hear it.
  if ((s.peer.Cccd(link, handle) & wanted) == 0) return 0;
  auto cb = s.client_callbacks.notify_cb;
  for (const auto& entry : s.connections.by_id) {
    const Connection& c = entry.second;
    if (c.link != link || c.registered.count(handle) == 0 || cb == nullptr)
      continue;
    const int conn_id = c.conn_id;
    const bt_bdaddr_t bda = c.address;
    std::vector<uint8_t> bytes(
        value.begin(), value.begin() + static_cast<long>(std::min<size_t>(
                                           value.size(), BTGATT_MAX_ATTR_LEN)));
    // The busiest report: its trace text is built only when tracing.
    Queue(s, "notify",
          TraceEnabled()
              ? Args({Arg("conn_id", conn_id), Arg("handle", handle),
                      Arg("len", static_cast<long long>(bytes.size())),
                      Arg("is_notify", indicate ? 0 : 1)})
              : std::string(),
          [cb, conn_id, bda, handle, bytes, indicate] {
            btgatt_notify_params_t params;
            memset(&params, 0, sizeof(params));
            if (!bytes.empty())
              memcpy(params.value, bytes.data(), bytes.size());
            params.bda = bda;
            params.handle = handle;
            params.len = static_cast<uint16_t>(bytes.size());
            params.is_notify = indicate ? 0 : 1;
            cb(conn_id, &params);
          });
  }
  // The stack confirms an indication once per link, whoever receives it.
  if (indicate) s.peer.Confirm(link, handle);
  // Says that the peer could send, even if no client had registered for the handle.
  return 1;
}

void PeerChangeDatabase(StackState& s) REQUIRES(s.mutex) {
  // The database changes with or without a link; a client that searches later simply finds the new
  // one.
  const std::pair<uint16_t, uint16_t> range = s.peer.ChangeDatabase();
  const int link = PeerLink(s);
  if (link == 0 || !s.connections.links[link].service_changed_subscribed)
    return;
  s.peer.Confirm(link, s.peer.service_changed_handle());
  if (s.settings.Commits(Fault::kStaleDatabase)) return;
  auto removed_cb = s.client_callbacks.services_removed_cb;
  auto added_cb = s.client_callbacks.services_added_cb;
  for (auto& entry : s.connections.by_id) {
    Connection& c = entry.second;
    // A connection that has not searched yet holds no stale elements, so it needs neither repair
    // nor a report.
    if (c.link != link || !c.discovered) continue;
    const int conn_id = c.conn_id;
    const uint16_t start = range.first, end = range.second;
    std::vector<btgatt_db_element_t> kept;
    for (const auto& e : c.database) {
      // Both ends belong to the changed range: with 0x0010 to 0x0020, an element at 0x0020 goes
      // and one at 0x0021 stays.
      if (e.attribute_handle < start || e.attribute_handle > end)
        kept.push_back(e);
    }
    std::vector<btgatt_db_element_t> added = Discover(s, c, start, end);
    kept.insert(kept.end(), added.begin(), added.end());
    // Numbered afresh from 1 because the ids of the two lists could coincide: three kept and two
    // added elements become 1 to 5.
    for (size_t i = 0; i < kept.size(); ++i)
      kept[i].id = static_cast<int>(i) + 1;
    c.database = kept;
    // The removal is reported before the addition, because new elements may reuse handles of the
    // range; in the other order a client could discard what it had just been given.
    if (removed_cb != nullptr) {
      Queue(s, "services_removed",
            Args({Arg("conn_id", conn_id), Arg("start_handle", start),
                  Arg("end_handle", end)}),
            [removed_cb, conn_id, start, end] {
              removed_cb(conn_id, start, end);
            });
    }
    if (added_cb != nullptr) {
      Queue(s, "services_added",
            Args({Arg("conn_id", conn_id),
                  Arg("added_count", static_cast<long long>(added.size()))}),
            [added_cb, conn_id, added]() mutable {
              added_cb(conn_id, added.empty() ? nullptr : added.data(),
                       static_cast<int>(added.size()));
            });
    }
  }
}

void HoldPeerAnswers(StackState& s, bool hold) REQUIRES(s.mutex) {
  s.connections.hold = hold;
  // Starting a hold only sets the flag: timers already due find it set and leave their queues as
  // they are.
  if (hold) return;
  // Timers that fired during the hold cleared their flags without doing any work, so both paths
  // are started again here. Where a timer is still due, ArmLink and Pump do nothing.
  for (auto& entry : s.connections.by_id) {
    ArmLink(s, entry.second);
    Pump(s, entry.second);
  }
}

}  // namespace bt_sim
