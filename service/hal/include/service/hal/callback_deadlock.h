// The interface layer's deadlock check: a callback that arrives on the very
// thread that is inside its interface's Initialize or CleanUp (and so inside
// the module's init or cleanup, or another step of bring-up or clean-up)
// would wait for ever for the interface lock that this thread holds
// exclusively. Initialize and CleanUp mark their thread with a
// LockHolderScope; every callback of the layer asks DropCallbackOnLockHolder
// before it takes its lock. On the lock holder's thread the callback is
// dropped, and the violation
//   "HAL contract rule 3: <callback> was called on the thread that is inside
//   the <adapter|GATT> interface's <init|cleanup>, which holds the interface
//   lock; the callback was dropped instead of waiting for that lock for ever"
// is logged at error severity and handed to the boundary hook
// (boundary_hook.h), through which a diagnostics layer fails the test and
// records it. The check runs always, whether anything is recorded or not.
//
// The same wait for ever, one thread removed: a module whose init or cleanup
// waits for its own callback thread while that thread waits for the
// interface lock. A callback therefore waits for its lock at most
// CallbackLockWaitBound() (the report bound, call_watchdog.h) while its side
// is inside Initialize or CleanUp; then it is dropped and reported under the
// same rule:
//   "HAL contract rule 3: <callback> waited <N> ms (the report bound,
//   BT_REPORT_TIMEOUT_MS) for the <side> interface lock, which the <side>
//   interface's <init|cleanup> holds; the module's <init|cleanup> seems to
//   wait for this callback's thread, so the callback was dropped to let
//   <init|cleanup> return"
// and init or cleanup can return. While init or cleanup is still waiting
// for the lock (behind a callback that holds it shared) the text says "for
// which the <side> interface's <step> is still waiting" instead. (Only
// Initialize and CleanUp take the lock exclusively, so a callback waits that
// long only behind them.) ThreadEventCallback takes no lock and is never
// dropped.
//
// Thread model: the scope and the checks read and write the calling thread's
// own flags, and the scope also publishes its side's step for callbacks on
// other threads; any thread.
#pragma once

#include <chrono>

#include "service/hal/shared_exclusive_lock.h"

namespace bluetooth {
namespace hal {

// How long a callback waits for its interface lock while Initialize or
// CleanUp holds it or waits for it before it is dropped: the report bound
// (SetReportBound in call_watchdog.h), unless a test set its own.
std::chrono::milliseconds CallbackLockWaitBound();

// The two interfaces, each with its own lock and its own init and cleanup.
enum class InterfaceSide { kAdapter = 0, kGatt = 1 };

// Marks the calling thread as holding `side`'s interface lock exclusively
// for the scope's life; `what` ("init" or "cleanup", never null) names the
// step in the violation's text. Each scope restores what it found.
class LockHolderScope {
 public:
  LockHolderScope(InterfaceSide side, const char* what);
  ~LockHolderScope();
  LockHolderScope(const LockHolderScope&) = delete;
  LockHolderScope& operator=(const LockHolderScope&) = delete;

  // Says that the scope's Initialize or CleanUp now holds the lock (until
  // then it is waiting for it), for the drop's message.
  void NoteHeld();

 private:
  InterfaceSide side_;
  const char* previous_what_;
};

// Whether the calling thread holds `side`'s lock exclusively, so that a
// callback of that side must be dropped.
bool HoldsLockExclusively(InterfaceSide side);

// Returns true when `callback` (its name as the record writes it, such as
// "adapter_state_changed" or "client.listen") of `side` must be dropped
// because the calling thread holds that side's lock exclusively, after
// logging the violation and handing it to the boundary hook. Returns false,
// doing nothing, on any other thread.
bool DropCallbackOnLockHolder(InterfaceSide side, const char* callback);

// How every callback of the layer takes its interface lock shared: dropped
// at once on the lock holder's thread (DropCallbackOnLockHolder), and after
// CallbackLockWaitBound() of waiting while `side`'s Initialize or CleanUp
// holds the lock (logged and handed to the boundary hook as above). Holds
// the lock for its own life when held() is true.
//
// Cancellation of the calling thread is off for the hold's life: a module
// may cancel its own thread while it is inside a callback, and a callback
// unwound half-way (in a log line's write, an observer's semaphore post)
// would end the process or leave the lock held. The cancellation takes
// effect at the thread's next cancellation point back in the module.
class CallbackHold {
 public:
  CallbackHold(InterfaceSide side, SharedExclusiveLock& lock,
               const char* callback);
  ~CallbackHold();
  CallbackHold(const CallbackHold&) = delete;
  CallbackHold& operator=(const CallbackHold&) = delete;

  bool held() const { return held_; }

 private:
  SharedExclusiveLock& lock_;
  bool held_ = false;
  int cancel_state_ = 0;  // the thread's cancellation state before
};

// Replaces CallbackLockWaitBound(), for tests; a zero duration makes it
// follow the report bound again.
void SetCallbackLockWaitBoundForTesting(std::chrono::milliseconds bound);

}  // namespace hal
}  // namespace bluetooth
