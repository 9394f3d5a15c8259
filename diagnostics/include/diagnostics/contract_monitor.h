// The contract monitor: checks the numbered rules of the HAL contract
// (bthal/bluetooth.h) that the tests' own checks do not, from the events at
// the HAL boundary (hal_boundary.h).
//
// One check runs always, recording or not: a callback on the very thread
// that holds its interface's lock exclusively (inside Initialize or CleanUp,
// and so inside the module's init or cleanup) would wait for ever for that
// lock. HoldsLockExclusively spots it before the lock is taken; the
// callback is then dropped, the rule 3 message is logged at error severity
// and kept as a hard violation that fails the test (record::
// TakeHardViolations).
//
// The other checks run while capture is on (hal_record.h) and append a
// warning event "HAL contract rule N: ..." to the test's record:
//   rule 3   a callback on the calling thread inside an operation
//   rule 6   a callback before init returned or after cleanup returned
//   rule 7   a properties report with a negative count, or a positive count
//            and a null array
//   rule 8   a property length outside its type's bounds (a name of 0 or
//            fewer, or more than 249 bytes), or a positive length with a null
//            value
//   rule 9   an adapter state report that repeats the current state unasked
//   rule 10  an enumeration value outside its named values
//
// Thread model: the scope and the deadlock check touch only the calling
// thread's own flags; the other hooks may be called on any thread and
// serialise themselves.
#pragma once

#include <stdint.h>

#include <string>

#include "bthal/hal.h"

namespace bluetooth {
namespace hal {
namespace contract {

// The two interfaces, each with its own lock and its own init and cleanup.
enum class Side { kAdapter = 0, kGatt = 1 };

namespace internal {
// Bit (1 << side) set while this thread holds that side's lock exclusively.
inline thread_local unsigned t_lock_holder = 0;
// What the holder is doing, per side ("init" or "cleanup").
inline thread_local const char* t_lock_holder_what[2] = {nullptr, nullptr};
// The HAL operation this thread is inside, or null (set only while
// capturing).
inline thread_local const char* t_inside_operation = nullptr;
}  // namespace internal

// Marks the calling thread as holding `side`'s interface lock exclusively
// for the scope's life; `what` is "init" or "cleanup".
class LockHolderScope {
 public:
  LockHolderScope(Side side, const char* what);
  ~LockHolderScope();
  LockHolderScope(const LockHolderScope&) = delete;
  LockHolderScope& operator=(const LockHolderScope&) = delete;

 private:
  Side side_;
  unsigned previous_bits_;
  const char* previous_what_;
};

// Whether the calling thread holds `side`'s lock exclusively: a callback of
// that side must then be dropped (after ReportDeadlock) rather than take the
// lock. One thread-local test.
inline bool HoldsLockExclusively(Side side) {
  return (internal::t_lock_holder & (1u << static_cast<unsigned>(side))) != 0;
}

// Reports "HAL contract rule 3: <callback> was called on the thread that is
// inside ...": logged at error severity, kept as a hard violation and, while
// capturing, recorded as a warning.
void ReportDeadlock(Side side, const char* callback);

// Where a side is in its bring-up cycle, as the boundary saw it.
enum class Phase { kDown, kInInit, kUp, kInCleanup };
void SetPhase(Side side, Phase phase);

// An adapter init is starting: forget what the previous cycle knew.
void ResetAdapterState();

// enable or disable was called: the next state report answers it.
void NoteStateRequest();

// The phase of `side` now.
Phase CurrentPhase(Side side);

// Rules 3 and 6 for a callback of `side` that arrived on this thread while
// `side` was in `phase_at_entry`.
void CheckCallbackContext(Side side, const char* callback,
                          Phase phase_at_entry);

// Rule 9 for an adapter state report.
void CheckAdapterState(const char* callback, int state);

// Rules 7 and 8 (and 10 for the type codes) for a properties report.
void CheckProperties(const char* callback, int count,
                     const bt_property_t* properties);

// Rule 10: `value` of parameter `param` (of enumeration `type`) is not one
// of its named values.
void ReportUnnamedValue(const char* callback, const char* param,
                        const char* type, int value);

}  // namespace contract
}  // namespace hal
}  // namespace bluetooth
