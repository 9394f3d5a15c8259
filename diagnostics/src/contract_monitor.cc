/*
 * Judges what a HAL module sends through its callbacks against numbered contract rules and hands
 * each breach to the session record as a warning. The phase of each side is an atomic that is read
 * without a lock, while adapter state, closed connections and congestion views share
 * g_state_mutex. Checks that need the shared state decide under that lock and warn only after
 * releasing it. Moving the GATT side to kInInit empties the connection books, so that step has to
 * come before the first connection callback of a bring-up.
 */
#include "diagnostics/contract_monitor.h"

#include <string.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "diagnostics/hal_record.h"
#include "platform/mutex.h"
#include "service/hal/text_helpers.h"

namespace bluetooth {
namespace hal {
namespace contract {
namespace {

const char* SideText(Side side) {
  return side == Side::kAdapter ? "adapter" : "GATT";
}

// Indexed by the Side value. Being atomic, a phase can be read on a callback's thread without
// waiting for g_state_mutex.
std::atomic<int> g_phase[2] = {{static_cast<int>(Phase::kDown)},
                               {static_cast<int>(Phase::kDown)}};

// What the adapter last reported and how many state requests await their
// answer. Guarded by g_state_mutex, which a module thread may take until the
// process has ended: allocated once and never destroyed.
platform::Mutex& g_state_mutex = *new platform::Mutex;
int g_known_state GUARDED_BY(g_state_mutex) = BT_STATE_OFF;
int g_pending_requests GUARDED_BY(g_state_mutex) = 0;

std::string Rule(int rule) {
  return "HAL contract rule " + std::to_string(rule) + ": ";
}

}  // namespace

void OnHardViolation(int rule, const char* callback,
                     const std::string& message) {
  // Noted whether or not a session is being captured, so a breach counts in both modes; the
  // warning is added only while capturing.
  record::NoteHardViolation(message);
  if (record::Capturing()) record::Warn(rule, callback, message, /*log=*/false);
}

// Connections whose close_cb came in this GATT bring-up. Guarded by
// g_state_mutex.
std::set<int>& ClosedConnections() REQUIRES(g_state_mutex) {
  // Allocated once and never destroyed, like the mutex, so a module thread that outlives main's
  // statics still finds a live set.
  static auto* closed = new std::set<int>();
  return *closed;
}

namespace {

// What rule 59 follows for one side (client or server) in this GATT
// bring-up: the open connections with the congestion each last reported,
// and the connections whose close report came.
struct CongestionView {
  // Differs from 0 and 1, so a first report of false can be told from a repeated false.
  static constexpr int kNone = -1;  // no congestion report yet
  std::map<int, int> open;          // conn_id: kNone, 0 or 1
  std::set<int> closed;
};

// The same conn_id may be open as client and as server at once, so each side has its own view:
// index 0 for the client, 1 for the server.
CongestionView& Congestion(bool server) REQUIRES(g_state_mutex) {
  static auto* views = new CongestionView[2];
  return views[server ? 1 : 0];
}

// Rule 59 for a congestion_cb; the text after the callback's name says what
// is wrong, empty when nothing is.
std::string CongestionProblem(bool server, int conn_id, bool congested)
    REQUIRES(g_state_mutex) {
  CongestionView& view = Congestion(server);
  auto found = view.open.find(conn_id);
  if (found == view.open.end()) {
    // A conn_id that is not open was either closed in this bring-up or never opened in it; the
    // closed set decides which text is given.
    if (view.closed.count(conn_id) != 0) {
      return std::string(" came after that connection's close report (") +
             (server ? "connection_cb with connected 0" : "close_cb") + ")";
    }
    return " carried no open connection's conn_id";
  }
  const int last = found->second;
  // Stored even when the report is a breach, so the next one is judged against what was last said.
  // After an open, the reports 1, 1, 0 give one problem, at the second 1; the 0 is in turn again.
  found->second = congested ? 1 : 0;
  if (last == CongestionView::kNone && !congested)
    return " was the connection's first and said congested false; the "
           "first says congested true";
  if (last == found->second)
    return std::string(" repeated congested ") +
           (congested ? "true" : "false") + "; the reports alternate";
  return std::string();
}

}  // namespace

void SetPhase(Side side, Phase phase) {
  // Only the start of a GATT bring-up clears the books; later phases keep them. The clearing comes
  // before the store below, so a thread that reads kInInit finds them already emptied.
  if (side == Side::kGatt && phase == Phase::kInInit) {
    platform::MutexLock lock(g_state_mutex);
    ClosedConnections().clear();
    Congestion(false) = CongestionView();
    Congestion(true) = CongestionView();
  }
  g_phase[static_cast<int>(side)].store(static_cast<int>(phase));
}

void ResetAdapterState() {
  platform::MutexLock lock(g_state_mutex);
  g_known_state = BT_STATE_OFF;
  g_pending_requests = 0;
}

// Each request excuses one later state report from the repeat check in CheckAdapterState, which
// takes it off the count again.
void NoteStateRequest() {
  platform::MutexLock lock(g_state_mutex);
  ++g_pending_requests;
}

Phase CurrentPhase(Side side) {
  return static_cast<Phase>(g_phase[static_cast<int>(side)].load());
}

// Rules 3 and 6 are judged separately, so one callback can bring both warnings. The caller passes
// the phase it saw on entry, since the current phase may have moved on by now.
void CheckCallbackContext(Side side, const char* callback,
                          Phase phase_at_entry) {
  if (internal::t_inside_operation != nullptr) {
    record::Warn(3, callback,
                 Rule(3) + callback +
                     " was called on the calling thread inside " +
                     internal::t_inside_operation);
  }
  const Phase phase = phase_at_entry;
  if (phase == Phase::kInInit) {
    record::Warn(6, callback,
                 Rule(6) + callback + " arrived before the " + SideText(side) +
                     " init returned");
  } else if (phase == Phase::kDown) {
    record::Warn(6, callback,
                 Rule(6) + callback + " arrived while the " + SideText(side) +
                     " side was not started (before init returned or after "
                     "cleanup returned)");
  }
}

void CheckGattCallback(const char* callback, bool has_conn_id, int conn_id,
                       int second, int third) {
  static const char* const kUnasked[] = {
      "client.scan_filter_config",   "client.scan_filter_params",
      "client.scan_filter_status",   "client.batch_scan_config",
      "client.batch_scan_enable",    "client.batch_scan_reports",
      "client.batch_scan_threshold", "client.track_adv_event",
      "client.scan_parameters"};
  for (const char* name : kUnasked) {
    if (strcmp(callback, name) == 0) {
      record::Warn(20, callback,
                   Rule(20) + callback +
                       " was sent, but no operation of the contract causes it");
      return;
    }
  }
  if (!has_conn_id) return;
  const bool server = strncmp(callback, "server.", 7) == 0;
  const bool congestion = strcmp(callback, "client.congestion") == 0 ||
                          strcmp(callback, "server.congestion") == 0;
  std::string problem;
  bool after_close = false;
  {
    platform::MutexLock lock(g_state_mutex);
    CongestionView& view = Congestion(server);
    // Congestion is judged by rule 59 alone. Taking it first keeps a late client report from
    // bringing rule 14 as well.
    if (congestion) {
      problem = CongestionProblem(server, conn_id, second != 0);
    } else if (server) {
      if (strcmp(callback, "server.connection") == 0) {
        if (third != 0) {
          // emplace leaves an existing entry as it is, so a second connected report for an open
          // connection keeps its last congestion value.
          view.open.emplace(conn_id, CongestionView::kNone);
          view.closed.erase(conn_id);
        } else {
          view.open.erase(conn_id);
          view.closed.insert(conn_id);
        }
      }
      return;
    } else {
      std::set<int>& closed = ClosedConnections();
      if (strcmp(callback, "client.open") == 0) {
        if (second == 0) {  // a new connection may reuse a conn_id
          closed.erase(conn_id);
          view.closed.erase(conn_id);
          view.open.emplace(conn_id, CongestionView::kNone);
        }
        // An open report never counts as coming after a close, and one with a nonzero status
        // changes no books.
        return;
      }
      // Looked up before this callback's own close is entered below, so the first client.close for
      // a conn_id passes and a second one is reported.
      after_close = closed.count(conn_id) != 0;
      if (strcmp(callback, "client.close") == 0) {
        closed.insert(conn_id);
        view.open.erase(conn_id);
        view.closed.insert(conn_id);
      }
    }
  }
  if (!problem.empty()) {
    record::Warn(59, callback,
                 Rule(59) + callback + " (conn_id " + std::to_string(conn_id) +
                     ", congested " + (second != 0 ? "true" : "false") + ")" +
                     problem);
  }
  if (after_close) {
    record::Warn(14, callback,
                 Rule(14) + callback + " carried conn_id " +
                     std::to_string(conn_id) +
                     " after that connection's close_cb");
  }
}

void CheckAdapterState(const char* callback, int state) {
  // Outside a bring-up there is no current state to repeat (rule 6 has
  // spoken already).
  if (static_cast<Phase>(g_phase[static_cast<int>(Side::kAdapter)].load()) ==
      Phase::kDown) {
    return;
  }
  bool repeated = false;
  {
    platform::MutexLock lock(g_state_mutex);
    // A pending request is used up by one report, whatever state it carries. After one
    // NoteStateRequest, the reports ON, ON bring one warning: the first takes the request, the
    // second equals the known state.
    if (g_pending_requests > 0) {
      --g_pending_requests;
    } else if (state == g_known_state) {
      repeated = true;
    }
    g_known_state = state;
  }
  if (repeated) {
    const char* name = AdapterStateName(state);
    record::Warn(9, callback,
                 Rule(9) + callback + " repeated the current state " +
                     (name != nullptr ? name : std::to_string(state)) +
                     " without a request");
  }
}

void CheckProperties(const char* callback, int count,
                     const bt_property_t* properties) {
  // The two early returns keep the loop from indexing a null array. A count of 0 with a null array
  // passes.
  if (count < 0) {
    record::Warn(7, callback,
                 Rule(7) + callback + " reported num_properties = " +
                     std::to_string(count) + ", a negative count");
    return;
  }
  if (count > 0 && properties == nullptr) {
    record::Warn(7, callback,
                 Rule(7) + callback + " reported num_properties = " +
                     std::to_string(count) + " with a null array");
    return;
  }
  for (int i = 0; i < count; ++i) {
    const bt_property_t& p = properties[i];
    const int type = static_cast<int>(p.type);
    const char* type_name = PropertyTypeName(type);
    const std::string which =
        callback + std::string(" property ") + std::to_string(i) + " (" +
        (type_name != nullptr ? std::string(type_name)
                              : "type " + std::to_string(type)) +
        ")";
    if (type_name == nullptr) {
      ReportUnnamedValue(callback, "type",
                         EnumTypeName(static_cast<bt_property_type_t>(type)),
                         type);
    }
    const bool is_name =
        type == BT_PROPERTY_BDNAME || type == BT_PROPERTY_REMOTE_FRIENDLY_NAME;
    // The length branches exclude each other, so a property gets at most one warning from them.
    // For a zero-padded "name", lengths 4 and 249 pass, while 5 is reported because the byte at
    // index 4 is zero.
    if (is_name && (p.len <= 0 || p.len > BT_BDNAME_LENGTH)) {
      record::Warn(8, callback,
                   Rule(8) + which + " has length " + std::to_string(p.len) +
                       "; a name is 1 to 249 bytes");
    } else if (is_name && p.len > 1 && p.len < BT_BDNAME_LENGTH &&
               p.val != nullptr &&
               static_cast<const uint8_t*>(p.val)[p.len - 1] == 0) {
      // Compared record by record, such a name matches neither the same
      // characters sent alone nor the whole buffer.
      record::Warn(8, callback,
                   Rule(8) + which + " has length " + std::to_string(p.len) +
                       ", which counts a terminating NUL; a name's length is "
                       "its characters alone or the whole 249-byte buffer, "
                       "so this record differs from the same name sent "
                       "either way");
    } else if (p.len < 0) {
      record::Warn(8, callback,
                   Rule(8) + which + " has the negative length " +
                       std::to_string(p.len));
    } else if (type == BT_PROPERTY_BDADDR && p.len != sizeof(bt_bdaddr_t)) {
      record::Warn(8, callback,
                   Rule(8) + which + " has length " + std::to_string(p.len) +
                       "; an address is 6 bytes");
    }
    // Stands outside the chain above, so a name of 250 bytes with a null value is reported twice
    // under rule 8.
    if (p.len > 0 && p.val == nullptr) {
      record::Warn(8, callback,
                   Rule(8) + which + " has length " + std::to_string(p.len) +
                       " and a null value");
    }
  }
}

void ReportUnnamedValue(const char* callback, const char* param,
                        const char* type, int value) {
  record::Warn(10, callback,
               Rule(10) + callback + " passed " + param + " = " +
                   std::to_string(value) + ", which is not a named " + type +
                   " value");
}

}  // namespace contract
}  // namespace hal
}  // namespace bluetooth
