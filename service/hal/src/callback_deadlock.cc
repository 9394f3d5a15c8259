#include "service/hal/callback_deadlock.h"

#include <pthread.h>

#include <atomic>
#include <string>

#include "platform/logging.h"
#include "service/hal/boundary_hook.h"
#include "service/hal/call_watchdog.h"

namespace bluetooth {
namespace hal {
namespace {

// The contract rule a callback on the lock holder's thread breaks.
constexpr int kRule = 3;

// Per side: the step ("init" or "cleanup") in which this thread holds its
// lock exclusively, or null when it does not.
thread_local const char* t_what[2] = {nullptr, nullptr};

// Per side: the step of the Initialize or CleanUp that holds the lock or is
// about to take it, or null, as seen from any thread.
std::atomic<const char*> g_step[2] = {{nullptr}, {nullptr}};

// Per side: whether that Initialize or CleanUp holds the lock already (else
// it is still waiting for it).
std::atomic<bool> g_step_holds[2] = {{false}, {false}};

// A test's own drop wait, or 0 to follow the report bound.
std::atomic<int64_t> g_bound_ms{0};

int Index(InterfaceSide side) { return static_cast<int>(side); }

const char* SideText(InterfaceSide side) {
  return side == InterfaceSide::kAdapter ? "adapter" : "GATT";
}

}  // namespace

LockHolderScope::LockHolderScope(InterfaceSide side, const char* what)
    : side_(side), previous_what_(t_what[Index(side)]) {
  t_what[Index(side)] = what;
  g_step_holds[Index(side)].store(false);
  g_step[Index(side)].store(what);
}

LockHolderScope::~LockHolderScope() {
  t_what[Index(side_)] = previous_what_;
  g_step_holds[Index(side_)].store(previous_what_ != nullptr);
  g_step[Index(side_)].store(previous_what_);
}

void LockHolderScope::NoteHeld() { g_step_holds[Index(side_)].store(true); }

std::chrono::milliseconds CallbackLockWaitBound() {
  const int64_t own = g_bound_ms.load();
  return own > 0 ? std::chrono::milliseconds(own) : ReportBound();
}

bool HoldsLockExclusively(InterfaceSide side) {
  return t_what[Index(side)] != nullptr;
}

bool DropCallbackOnLockHolder(InterfaceSide side, const char* callback) {
  const char* what = t_what[Index(side)];
  if (what == nullptr) return false;
  const std::string message =
      "HAL contract rule " + std::to_string(kRule) + ": " + callback +
      " was called on the thread that is inside the " + SideText(side) +
      " interface's " + what +
      ", which holds the interface lock; the callback was dropped instead of "
      "waiting for that lock for ever";
  LOG(ERROR) << message;
  ReportHardViolation(kRule, callback, message);
  return true;
}

CallbackHold::CallbackHold(InterfaceSide side, SharedExclusiveLock& lock,
                           const char* callback)
    : lock_(lock) {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state_);
  if (DropCallbackOnLockHolder(side, callback)) return;
  const std::chrono::milliseconds bound = CallbackLockWaitBound();
  if (lock_.try_lock_shared_for(bound)) {
    held_ = true;
    return;
  }
  const char* step = g_step[Index(side)].load();
  if (step == nullptr) {
    // The long hold has just ended: not an init or cleanup that waits.
    lock_.lock_shared();
    held_ = true;
    return;
  }
  const bool holds = g_step_holds[Index(side)].load();
  const std::string waited =
      "HAL contract rule " + std::to_string(kRule) + ": " + callback +
      " waited " + std::to_string(bound.count()) +
      " ms (the report bound, BT_REPORT_TIMEOUT_MS) for the " + SideText(side) +
      " interface lock, ";
  const std::string message =
      holds ? waited + "which the " + SideText(side) + " interface's " + step +
                  " holds; the module's " + step +
                  " seems to wait for this callback's thread, so the "
                  "callback was dropped to let " +
                  step + " return"
            : waited + "for which the " + SideText(side) + " interface's " +
                  step +
                  " is still waiting (another thread holds it shared); the "
                  "callback was dropped so that " +
                  step + " is not kept waiting behind it";
  LOG(ERROR) << message;
  ReportHardViolation(kRule, callback, message);
}

CallbackHold::~CallbackHold() {
  if (held_) lock_.unlock_shared();
  pthread_setcancelstate(cancel_state_, nullptr);
}

void SetCallbackLockWaitBoundForTesting(std::chrono::milliseconds bound) {
  g_bound_ms.store(bound.count() > 0 ? bound.count() : 0);
}

}  // namespace hal
}  // namespace bluetooth
