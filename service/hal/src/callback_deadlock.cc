#include "service/hal/callback_deadlock.h"

#include <pthread.h>

#include <atomic>
#include <string>

#include "platform/logging.h"
#include "service/hal/boundary_hook.h"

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

std::atomic<int64_t> g_bound_ms{kCallbackLockWaitBound.count()};

int Index(InterfaceSide side) { return static_cast<int>(side); }

const char* SideText(InterfaceSide side) {
  return side == InterfaceSide::kAdapter ? "adapter" : "GATT";
}

}  // namespace

LockHolderScope::LockHolderScope(InterfaceSide side, const char* what)
    : side_(side), previous_what_(t_what[Index(side)]) {
  t_what[Index(side)] = what;
  g_step[Index(side)].store(what);
}

LockHolderScope::~LockHolderScope() {
  t_what[Index(side_)] = previous_what_;
  g_step[Index(side_)].store(previous_what_);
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
  const std::chrono::milliseconds bound(g_bound_ms.load());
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
  const std::string message =
      "HAL contract rule " + std::to_string(kRule) + ": " + callback +
      " waited " + std::to_string(bound.count()) + " ms for the " +
      SideText(side) + " interface lock, which the " + SideText(side) +
      " interface's " + step + " holds; the module's " + step +
      " seems to wait for this callback's thread, so the callback was "
      "dropped to let " +
      step + " return";
  LOG(ERROR) << message;
  ReportHardViolation(kRule, callback, message);
}

CallbackHold::~CallbackHold() {
  if (held_) lock_.unlock_shared();
  pthread_setcancelstate(cancel_state_, nullptr);
}

void SetCallbackLockWaitBoundForTesting(std::chrono::milliseconds bound) {
  g_bound_ms.store(bound.count() > 0 ? bound.count()
                                     : kCallbackLockWaitBound.count());
}

}  // namespace hal
}  // namespace bluetooth
