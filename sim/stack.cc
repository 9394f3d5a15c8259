/*
 * Carries reports from the handlers that cause them to the callbacks that receive them. A handler
 * queues reports under the state mutex, FlushReports groups them by source and posts one task per
 * group, and the task runs on a scheduler thread, taking the mutex only around its bookkeeping. A
 * per-source epoch, copied when a task is posted, lets VoidReports cancel work already handed
 * over, and a per-source count lets WaitForDeliveries see callbacks still running. Timers use the
 * same scheduler but are guarded by the stack's generation instead. The rest turns handler
 * outcomes into statuses and builds trace text.
 */
#include "stack.h"

#include <errno.h>
#include <string.h>

#include "platform/log.h"
#include "platform/mutex.h"
#include "trace.h"

namespace bt_sim {

// Orders addresses byte by byte from the first, as unsigned values, so equal addresses are one key
// in the maps and sets.
bool AddressLess::operator()(const bt_bdaddr_t& a, const bt_bdaddr_t& b) const {
  return memcmp(a.address, b.address, sizeof(a.address)) < 0;
}

// Codes must be negative: a positive EBUSY matches no case and becomes BT_STATUS_FAIL.
bt_status_t StatusForError(int error) {
  switch (error) {
    case 0:
      return BT_STATUS_SUCCESS;
    case -EINVAL:
      return BT_STATUS_PARM_INVALID;
    case -ENETDOWN:
    case -ENODEV:
      return BT_STATUS_NOT_READY;
    case -EBUSY:
      return BT_STATUS_BUSY;
    case -EALREADY:
      return BT_STATUS_DONE;
    case -EOPNOTSUPP:
      return BT_STATUS_UNSUPPORTED;
    case -ENOMEM:
      return BT_STATUS_NOMEM;
    case -EHOSTUNREACH:
      return BT_STATUS_RMT_DEV_DOWN;
    default:
      return BT_STATUS_FAIL;
  }
}

const char* StatusName(bt_status_t status) {
  switch (status) {
    case BT_STATUS_SUCCESS:
      return "BT_STATUS_SUCCESS";
    case BT_STATUS_FAIL:
      return "BT_STATUS_FAIL";
    case BT_STATUS_NOT_READY:
      return "BT_STATUS_NOT_READY";
    case BT_STATUS_NOMEM:
      return "BT_STATUS_NOMEM";
    case BT_STATUS_BUSY:
      return "BT_STATUS_BUSY";
    case BT_STATUS_DONE:
      return "BT_STATUS_DONE";
    case BT_STATUS_UNSUPPORTED:
      return "BT_STATUS_UNSUPPORTED";
    case BT_STATUS_PARM_INVALID:
      return "BT_STATUS_PARM_INVALID";
    case BT_STATUS_UNHANDLED:
      return "BT_STATUS_UNHANDLED";
    case BT_STATUS_AUTH_FAILURE:
      return "BT_STATUS_AUTH_FAILURE";
    case BT_STATUS_RMT_DEV_DOWN:
      return "BT_STATUS_RMT_DEV_DOWN";
    case BT_STATUS_AUTH_REJECTED:
      return "BT_STATUS_AUTH_REJECTED";
    default:
      return "unknown status";
  }
}

// RunOperation calls this after releasing the mutex, so logging does not hold up the stack.
// Without a detail the text comes from strerror, which needs the positive errno, hence the
// negation.
bt_status_t FinishOperation(const char* operation, const Outcome& outcome) {
  const bt_status_t status = StatusForError(outcome.error);
  if (status != BT_STATUS_SUCCESS) {
    LOG_WARN(
        kLogTag, "%s refused: %s (%s)", operation,
        outcome.detail != nullptr ? outcome.detail : strerror(-outcome.error),
        StatusName(status));
  }
  return status;
}

StackState& State() {
  static auto* state = new StackState();
  return *state;
}

namespace {

// Source values are bits, combined into masks by the callers, so they need this mapping to index
// the four-element epochs and delivering arrays.
size_t SourceIndex(Source source) {
  switch (source) {
    case Source::kAdapter:
      return 0;
    case Source::kGatt:
      return 1;
    case Source::kScan:
      return 2;
    case Source::kConnection:
      return 3;
  }
  return 0;
}

}  // namespace

// Only the pointer to the name is kept, so it must outlive the delivery, as a string literal does.
void QueueReport(StackState& state, Source source, const char* name,
                 std::string args, std::function<void()> deliver)
    REQUIRES(state.mutex) {
  if (state.scheduler == nullptr) return;
  state.pending.push_back(
      PendingReport{source, name, std::move(args), std::move(deliver)});
}

void FlushReports(StackState& state, long extra_delay_us)
    REQUIRES(state.mutex) {
  if (state.pending.empty()) return;
  // Emptied before the scheduler check, so reports left from a stack that has stopped are
  // discarded and not sent by a later flush.
  std::vector<PendingReport> pending;
  pending.swap(state.pending);
  if (state.scheduler == nullptr) return;
  const bool twice = state.settings.stress == StressMode::kDuplicate;
  for (Source source :
       {Source::kAdapter, Source::kGatt, Source::kScan, Source::kConnection}) {
    auto batch = std::make_shared<std::vector<PendingReport>>();
    for (auto& report : pending) {
      if (report.source == source) batch->push_back(std::move(report));
    }
    if (batch->empty()) continue;
    const size_t index = SourceIndex(source);
    std::atomic<uint64_t>* epoch = &state.epochs[index];
    // Read under the mutex at flush time. If it is 5 here and a cleanup makes it 6, the task finds
    // the difference and stops.
    const uint64_t queued_at = epoch->load();
    state.scheduler->Post(
        source,
        std::chrono::microseconds(state.settings.latency_us + extra_delay_us),
        [batch, epoch, queued_at, twice, index] {
          StackState& s = State();
          for (auto& report : *batch) {
            // Duplicates follow each other directly: reports A and B arrive as A, A, B, B.
            for (int i = 0; i < (twice ? 2 : 1); ++i) {
              // Returning drops the rest of the batch too, since all of it was queued under the
              // same epoch. Checking before the trace keeps most voided reports out of the log.
              if (epoch->load() != queued_at) return;
              TraceReport(report.name, report.args);
              {
                // Looked at again under the mutex, after the
                // trace line: a cleanup that voids the source
                // either comes first, and the report is
                // dropped, or finds it counted and waits for
                // it.
                platform::MutexLock lock(s.mutex);
                if (epoch->load() != queued_at) return;
                ++s.delivering[index];
              }
              // Called without the mutex, because the callback may call back into the stack, which
              // takes it.
              report.deliver();
              platform::MutexLock lock(s.mutex);
              --s.delivering[index];
              s.delivered.NotifyAll();
            }
          }
        });
  }
}

// The deadline is fixed once, so repeated wake-ups cannot extend the wait. Called from a callback
// of one of these sources it lasts the full bound, as that delivery stays counted until it
// returns.
void WaitForDeliveries(StackState& state, unsigned sources,
                       std::chrono::milliseconds bound) REQUIRES(state.mutex) {
  const auto busy = [&state, sources]() REQUIRES(state.mutex) {
    for (Source source : {Source::kAdapter, Source::kGatt, Source::kScan,
                          Source::kConnection}) {
      if ((sources & static_cast<unsigned>(source)) &&
          state.delivering[SourceIndex(source)] > 0)
        return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (busy() && state.delivered.WaitUntil(state.mutex, deadline)) {
  }
}

// Reports still in state.pending are not affected: the next FlushReports gives them the new epoch.
void VoidReports(StackState& state, unsigned sources) REQUIRES(state.mutex) {
  for (Source source :
       {Source::kAdapter, Source::kGatt, Source::kScan, Source::kConnection}) {
    if (sources & static_cast<unsigned>(source))
      ++state.epochs[SourceIndex(source)];
  }
  if (state.scheduler != nullptr) state.scheduler->Drop(sources);
}

void QueueReport(StackState& state, Source source, Report kind,
                 const char* name, std::string args,
                 std::function<void()> deliver) REQUIRES(state.mutex) {
  if (state.settings.Withholds(kind)) return;
  QueueReport(state, source, name, std::move(args), std::move(deliver));
}

void QueueTimer(StackState& state, Source source, long delay_us,
                std::function<void(StackState&)> fire) REQUIRES(state.mutex) {
  if (state.scheduler == nullptr) return;
  const uint64_t generation = state.generation;
  state.scheduler->Post(source, std::chrono::microseconds(delay_us),
                        [generation, fire = std::move(fire)] {
                          StackState& s = State();
                          platform::MutexLock lock(s.mutex);
                          if (s.generation != generation) return;
                          fire(s);
                          // Sends what fire queued; otherwise those reports would sit in
                          // state.pending until another handler or timer flushed.
                          FlushReports(s);
                        });
}

// Args({"a=1", "b=2"}) gives "a=1, b=2".
std::string Args(std::initializer_list<std::string> pieces) {
  std::string text;
  for (const auto& piece : pieces) {
    if (!text.empty()) text += ", ";
    text += piece;
  }
  return text;
}

std::string Arg(const char* name, long long value) {
  return std::string(name) + "=" + std::to_string(value);
}

std::string Arg(const char* name, const std::string& text) {
  return std::string(name) + "=" + text;
}

}  // namespace bt_sim
