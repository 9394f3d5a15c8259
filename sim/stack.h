/*
 * The state of the simulated stack and the plumbing every operation shares.
 *
 * The HAL's tables carry no context, so the stack is one process-wide
 * StackState. Its mutex guards every field. Operations run on the caller's
 * thread: RunOperation takes the mutex, runs the operation's handler, which
 * changes the state and queues the reports that the change causes, releases
 * the mutex and maps the handler's outcome to a bt_status_t in one place
 * (FinishOperation), logging what was refused. Reports run later on the
 * scheduler's threads with no lock of the stack held, so a callback may call
 * back into the stack. Timers are tasks too; they take the mutex themselves
 * and check, through the generation numbers, that what they belong to still
 * exists.
 */
#pragma once

#include <errno.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "bthal/hal.h"
#include "central.h"
#include "connection.h"
#include "peer.h"
#include "platform/mutex.h"
#include "scheduler.h"
#include "settings.h"

namespace bt_sim {

constexpr char kLogTag[] = "bt_sim";

// What a handler made of an operation: 0, or a negative errno value with a
// short text saying why it was refused.
struct Outcome {
  int error = 0;
  const char* detail = nullptr;
};
inline Outcome Done() { return Outcome(); }
inline Outcome Refuse(int error, const char* detail) {
  return Outcome{error, detail};
}

// The status for an error code:
//   0 success; -EINVAL PARM_INVALID; -ENETDOWN and -ENODEV NOT_READY (adapter
//   off, stack or profile not started); -EBUSY BUSY; -EALREADY DONE;
//   -EOPNOTSUPP UNSUPPORTED; -ENOMEM NOMEM; -EHOSTUNREACH RMT_DEV_DOWN;
//   anything else FAIL.
bt_status_t StatusForError(int error);

// Maps `outcome` to a status; a refusal is logged as
// "<operation> refused: <detail> (<status>)" under the tag "bt_sim".
bt_status_t FinishOperation(const char* operation, const Outcome& outcome);

const char* StatusName(bt_status_t status);

// What a bond in progress waits for from the user (pairing.h).
enum class PendingRequest { kNone, kPin, kSsp };

struct Bond {
  bt_bond_state_t state = BT_BOND_STATE_NONE;
  uint64_t attempt = 0;  // which create_bond a pairing timer belongs to
  PendingRequest pending = PendingRequest::kNone;
  bt_ssp_variant_t variant =
      BT_SSP_VARIANT_CONSENT;  // of a pending SSP request
};

struct AddressLess {
  bool operator()(const bt_bdaddr_t& a, const bt_bdaddr_t& b) const;
};

struct GattClient {
  bt_uuid_t app_uuid;
  bool listening = false;
};

struct GattServer {
  bt_uuid_t app_uuid;
};

// A service of the local attribute database: handles
// [start_handle, start_handle + num_handles).
struct GattService {
  int server_if = 0;
  btgatt_srvc_id_t id;
  int start_handle = 0;
  int num_handles = 0;
  int next_handle = 0;       // first handle not yet used
  int last_char_handle = 0;  // value handle of the last characteristic
  bool started = false;
  bool was_started = false;  // started at least once (a fault's memory)
};

// A report queued by a handler, delivered when the handler is done.
struct PendingReport {
  Source source;
  const char* name;
  std::string args;
  std::function<void()> deliver;
};

struct StackState {
  platform::Mutex mutex;

  // Reports of the running handler, in the order queued.
  std::vector<PendingReport> pending GUARDED_BY(mutex);
  // One per source; changes when the reports of the source that are queued
  // or being delivered become void (cleanup, profile cleanup, scan stop). A
  // delivery thread checks it before each report, without the mutex.
  std::atomic<uint64_t> epochs[4] = {};
  // Per source, the reports past their last look at the epoch whose
  // callback has not returned yet; `delivered` is signalled as each returns.
  // The profile's cleanup waits a little for them (WaitForDeliveries).
  int delivering[4] GUARDED_BY(mutex) = {};
  platform::CondVar delivered;

  // Settings of the current bring-up (read at open and init).
  Settings settings GUARDED_BY(mutex);

  // Bring-up.
  bool initialized GUARDED_BY(mutex) = false;
  uint64_t generation GUARDED_BY(mutex) =
      0;  // changes at every init and cleanup
  bt_callbacks_t callbacks GUARDED_BY(mutex){};
  bt_os_callouts_t os_callouts GUARDED_BY(mutex){};
  bool os_callouts_set GUARDED_BY(mutex) = false;
  std::unique_ptr<Scheduler> scheduler GUARDED_BY(mutex);

  // Adapter.
  bool powered GUARDED_BY(mutex) = false;
  std::string name GUARDED_BY(mutex);
  bt_scan_mode_t scan_mode GUARDED_BY(mutex) = BT_SCAN_MODE_CONNECTABLE;
  uint32_t discovery_timeout_s GUARDED_BY(mutex) = 0;
  bool discovering GUARDED_BY(mutex) = false;
  uint64_t discovery_session GUARDED_BY(mutex) = 0;
  uint64_t next_bond_attempt GUARDED_BY(mutex) = 0;
  std::map<bt_bdaddr_t, Bond, AddressLess> bonds GUARDED_BY(mutex);
  std::map<bt_bdaddr_t, std::string, AddressLess> friendly_names
      GUARDED_BY(mutex);
  std::set<bt_bdaddr_t, AddressLess> acl_links
      GUARDED_BY(mutex);  // links up (ACL connected)

  // Multi-advertising instances by client_if (advertising.cc).
  std::set<int> adv_instances GUARDED_BY(mutex);

  // GATT profile.
  bool gatt_initialized GUARDED_BY(mutex) = false;
  uint64_t gatt_generation GUARDED_BY(mutex) =
      0;  // changes at every profile init and cleanup
  btgatt_client_callbacks_t client_callbacks GUARDED_BY(mutex){};
  btgatt_server_callbacks_t server_callbacks GUARDED_BY(mutex){};
  std::map<int, GattClient> clients GUARDED_BY(mutex);
  std::map<int, GattServer> servers GUARDED_BY(mutex);
  std::map<int, GattService> services GUARDED_BY(mutex);  // by service handle
  bool scanning GUARDED_BY(mutex) = false;                // results flow
  bool scan_stop_requested GUARDED_BY(mutex) =
      false;  // scan(false) seen while racing
  uint64_t scan_session GUARDED_BY(mutex) = 0;
  uint64_t scan_round GUARDED_BY(mutex) = 0;

  // The remote GATT server and the client's connections to it.
  Peer peer GUARDED_BY(mutex);
  Connections connections GUARDED_BY(mutex);

  // The local server's stored attributes, its connections and the remote
  // central (central.h).
  Central central GUARDED_BY(mutex);
};

// The one stack of the process. Never destroyed: a delivery thread may still
// be finishing a report while the process exits.
StackState& State();

// Queues a report on `source` (caller holds state.mutex, inside a handler or
// timer): unless `kind` is withheld by the settings, `deliver` runs on a
// delivery thread after the configured latency, preceded by its trace line
// "report <name>(<args>)"; twice in the duplicate stress mode. The reports
// that one handler queues for a source are delivered in order, as one task,
// even when a pool of threads delivers reports (so an operation's reports
// never overtake each other); each is skipped if its source's reports were
// voided after it was queued. Nothing is queued while the stack is not
// running. Callers skip null callback entries before calling this.
void QueueReport(StackState& state, Source source, Report kind,
                 const char* name, std::string args,
                 std::function<void()> deliver) REQUIRES(state.mutex);
// The same for a report that no setting withholds.
void QueueReport(StackState& state, Source source, const char* name,
                 std::string args, std::function<void()> deliver)
    REQUIRES(state.mutex);

// Hands the reports that the running handler queued to the scheduler
// (caller holds state.mutex), `extra_delay_us` beyond the report latency.
// RunOperation and timers call it.
void FlushReports(StackState& state, long extra_delay_us = 0)
    REQUIRES(state.mutex);

// Waits, at most `bound`, until no report of the sources in the `sources`
// bit mask is between its last look at the epoch and its callback's return
// (caller holds state.mutex, which the wait releases). A cleanup that voided
// those sources calls it, so that a report already on its way reaches its
// callback before the cleanup returns; the bound keeps it from waiting on a
// callback that waits for a lock the cleanup's caller holds.
void WaitForDeliveries(StackState& state, unsigned sources,
                       std::chrono::milliseconds bound) REQUIRES(state.mutex);

// Voids the reports of the sources in the `sources` bit mask: queued ones
// are dropped, and a task that is delivering them stops before its next one
// (caller holds state.mutex).
void VoidReports(StackState& state, unsigned sources) REQUIRES(state.mutex);

// Queues a timer on `source` (caller holds state.mutex): `fire` runs on a
// delivery thread after `delay_us`, with state.mutex held, but only if the
// stack's generation is still the one at queueing time.
void QueueTimer(StackState& state, Source source, long delay_us,
                std::function<void(StackState&)> fire) REQUIRES(state.mutex);

// Runs `handler` with the state mutex held and finishes the operation.
// Handlers are written `[](StackState& s) REQUIRES(s.mutex) -> Outcome`, so
// that their bodies are checked under the lock; the lock analysis itself is
// off here only because clang names the handler's lock after the handler
// object, not after `state`, at the call (the mutex is plainly held).
template <typename Handler>
bt_status_t RunOperation(const char* operation,
                         Handler&& handler) NO_THREAD_SAFETY_ANALYSIS {
  StackState& state = State();
  Outcome outcome;
  {
    platform::MutexLock lock(state.mutex);
    outcome = handler(state);
    FlushReports(state);
  }
  return FinishOperation(operation, outcome);
}

// Runs a control table's `action` (peer or remote control) with the state
// mutex held once the stack and its GATT profile are up, else returns
// -ENODEV; sends what the action queued. Actions are written
// `[](StackState& s) REQUIRES(s.mutex)`; the analysis is off here for the
// reason given at RunOperation.
template <typename Action>
int WithRunningGatt(Action&& action) NO_THREAD_SAFETY_ANALYSIS {
  StackState& state = State();
  platform::MutexLock lock(state.mutex);
  if (!state.initialized || !state.gatt_initialized) return -ENODEV;
  const int result = action(state);
  FlushReports(state);
  return result;
}

// Trace argument helpers: "name=value" pieces joined with ", ".
std::string Args(std::initializer_list<std::string> pieces);
std::string Arg(const char* name, long long value);
std::string Arg(const char* name, const std::string& text);

// Ends the GATT profile (caller holds state.mutex): forgets its callbacks,
// applications and services, stops scanning and drops its queued reports.
void EndGattProfile(StackState& state) REQUIRES(state.mutex);

// The adapter table, the GATT profile table.
const bt_interface_t* AdapterInterface();
const btgatt_interface_t* GattInterface();

}  // namespace bt_sim
