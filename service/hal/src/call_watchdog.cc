#include "service/hal/call_watchdog.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <system_error>
#include <thread>

#include "platform/logging.h"
#include "platform/mutex.h"
#include "service/hal/callback_deadlock.h"

namespace bluetooth {
namespace hal {

namespace {

constexpr std::chrono::milliseconds kDefaultReportBound{10000};

std::atomic<int64_t> g_report_bound_ms{kDefaultReportBound.count()};
std::atomic<StuckCallHandler> g_handler{nullptr};

// Read once per thread: a system call per watched call would cost more than
// the rest of the watching.
int ThisThreadId() {
  thread_local const int tid = static_cast<int>(syscall(SYS_gettid));
  return tid;
}

[[noreturn]] void EndWithoutHandler(const StuckCall& call) {
  LOG(ERROR) << call.name << " did not return within " << call.bound.count()
             << " ms; a thread stuck inside the module cannot be taken back, "
                "so the run ends with status "
             << kExitStuckCall;
  _exit(kExitStuckCall);
}

}  // namespace

// The calls in flight, as a list through the WatchedCall objects themselves
// (on their callers' stacks), so that watching a call allocates nothing.
// Never destroyed: a module thread may make a watched call while the
// process exits.
class CallWatchdog {
 public:
  static CallWatchdog& Get() {
    static CallWatchdog* watchdog = new CallWatchdog();
    return *watchdog;
  }

  // Adds `call`; false when the watchdog's thread could not be started (the
  // call then runs unwatched, and that is logged once).
  bool Add(WatchedCall* call) {
    platform::MutexLock lock(mutex_);
    if (!StartedLocked()) return false;
    call->next_ = head_;
    if (head_ != nullptr) head_->prev_ = call;
    head_ = call;
    // Only a watchdog asleep without a deadline, or with a later one, needs
    // waking; a nearer deadline in its sleep covers this call as well.
    if (!sleeping_until_ || call->deadline_ < sleep_deadline_)
      wake_.NotifyOne();
    return true;
  }

  void Remove(WatchedCall* call) {
    platform::MutexLock lock(mutex_);
    if (call->prev_ != nullptr) call->prev_->next_ = call->next_;
    if (call->next_ != nullptr) call->next_->prev_ = call->prev_;
    if (head_ == call) head_ = call->next_;
    call->prev_ = call->next_ = nullptr;
  }

 private:
  CallWatchdog() = default;

  bool StartedLocked() REQUIRES(mutex_) {
    if (started_) return true;
    if (failed_) return false;
    try {
      std::thread([this] { Run(); }).detach();
      started_ = true;
    } catch (const std::system_error& error) {
      failed_ = true;
      LOG(ERROR) << "the call watchdog could not start (" << error.what()
                 << "): a module call that never returns will hang the run";
    }
    return started_;
  }

  // Waits until a call in flight has passed its deadline, then has the
  // handler end the process.
  void Run() {
    StuckCall stuck = {};
    {
      platform::MutexLock lock(mutex_);
      WaitForStuckCallLocked(&stuck);
    }
    // The handler writes the reports; callers that take the mutex meanwhile
    // only add or remove their own calls.
    const StuckCallHandler handler = g_handler.load();
    if (handler != nullptr) handler(stuck);
    EndWithoutHandler(stuck);
  }

  void WaitForStuckCallLocked(StuckCall* stuck) REQUIRES(mutex_) {
    for (;;) {
      if (head_ == nullptr) {
        sleeping_until_ = false;
        wake_.Wait(mutex_);
        continue;
      }
      const WatchedCall* earliest = head_;
      for (const WatchedCall* c = head_; c != nullptr; c = c->next_) {
        if (c->deadline_ < earliest->deadline_) earliest = c;
      }
      if (std::chrono::steady_clock::now() >= earliest->deadline_) {
        *stuck = {earliest->name_, earliest->bound_, earliest->bring_up_step_,
                  earliest->tid_};
        return;
      }
      // A copy: the call, and its deadline on the caller's stack, may end
      // while the watchdog sleeps.
      const std::chrono::steady_clock::time_point deadline =
          earliest->deadline_;
      sleeping_until_ = true;
      sleep_deadline_ = deadline;
      wake_.WaitUntil(mutex_, deadline);
    }
  }

  platform::Mutex mutex_;
  platform::CondVar wake_;
  WatchedCall* head_ GUARDED_BY(mutex_) = nullptr;
  bool started_ GUARDED_BY(mutex_) = false;
  bool failed_ GUARDED_BY(mutex_) = false;
  bool sleeping_until_ GUARDED_BY(mutex_) = false;
  std::chrono::steady_clock::time_point sleep_deadline_ GUARDED_BY(mutex_);
};

void SetReportBound(std::chrono::milliseconds bound) {
  g_report_bound_ms.store(bound.count() > 0 ? bound.count()
                                            : kDefaultReportBound.count());
}

std::chrono::milliseconds ReportBound() {
  return std::chrono::milliseconds(g_report_bound_ms.load());
}

std::chrono::milliseconds BringUpCallBound() {
  return CallbackLockWaitBound() + ReportBound();
}

void SetStuckCallHandler(StuckCallHandler handler) { g_handler.store(handler); }

WatchedCall::WatchedCall(const char* name)
    : name_(name),
      bring_up_step_(HoldsLockExclusively(InterfaceSide::kAdapter) ||
                     HoldsLockExclusively(InterfaceSide::kGatt)),
      tid_(ThisThreadId()) {
  bound_ = bring_up_step_ ? BringUpCallBound() : ReportBound();
  deadline_ = std::chrono::steady_clock::now() + bound_;
  watched_ = CallWatchdog::Get().Add(this);
}

WatchedCall::~WatchedCall() {
  if (watched_) CallWatchdog::Get().Remove(this);
}

}  // namespace hal
}  // namespace bluetooth
