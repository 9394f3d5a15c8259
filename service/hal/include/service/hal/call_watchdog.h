// The call watchdog: a bound on every call into the module.
//
// A module whose operation never returns would hang the program for ever,
// so every call into the module (bring-up's load, open and table look-ups,
// init and cleanup, every operation of the adapter and GATT tables) runs
// inside a WatchedCall. When a call has not returned within its bound, the
// installed stuck-call handler runs on the watchdog's own thread; it writes
// what it can and ends the process, since a thread stuck inside the module
// cannot be taken back. With no handler installed the watchdog logs the
// call and ends the process with kExitStuckCall itself, as it does when a
// handler returns.
//
// The bound of a call is the report bound (SetReportBound, the program's
// BT_REPORT_TIMEOUT_MS). A call made while its thread is inside an
// interface's Initialize or CleanUp (init, cleanup and the other bring-up
// and clean-up steps) gets the interface lock's drop wait on top
// (callback_deadlock.h), so a correct module whose callback waited out that
// wait and was dropped is never taken for stuck: see BringUpCallBound.
//
// The watchdog is one thread, started at the first watched call, and never
// ended. It sleeps on a condition variable: without a timeout while no call
// is in flight, and until the earliest deadline of the calls in flight
// otherwise, so it wakes at most once per deadline and never periodically.
//
// Thread model: WatchedCall on any thread (calls nest: an operation called
// from inside a callback is watched on its own); the setters before the
// first watched call or between calls; everything the watchdog's thread
// reaches lives until the process ends.
#pragma once

#include <stdint.h>

#include <chrono>

namespace bluetooth {
namespace hal {

// The exit status of a run ended by a call that did not return.
constexpr int kExitStuckCall = 6;

// What the handler learns of the call that did not return.
struct StuckCall {
  const char* name;  // the entry as the record names it ("init", "enable",
                     // "client.register_client", "open")
  std::chrono::milliseconds bound;  // the bound it was given
  bool bring_up_step;  // it ran inside Initialize or CleanUp, so its bound
                       // is BringUpCallBound()
  int tid;             // the kernel thread id of the calling thread
};

// Runs on the watchdog's thread and should end the process.
using StuckCallHandler = void (*)(const StuckCall& call);

// The report bound, the bound of every call outside bring-up; 10 s unless
// set.
void SetReportBound(std::chrono::milliseconds bound);
std::chrono::milliseconds ReportBound();

// The bound of a call made inside an interface's Initialize or CleanUp: the
// callback lock's drop wait plus the report bound. A stack's own bring-up
// waits (a restarted stack coming back) must stay well within it.
std::chrono::milliseconds BringUpCallBound();

// Installs `handler` (null: none, the watchdog ends the process itself).
void SetStuckCallHandler(StuckCallHandler handler);

// Watches the call that runs during this object's life. `name` must live
// for the rest of the process (a string literal or an entry list name).
class WatchedCall {
 public:
  explicit WatchedCall(const char* name);
  ~WatchedCall();
  WatchedCall(const WatchedCall&) = delete;
  WatchedCall& operator=(const WatchedCall&) = delete;

 private:
  friend class CallWatchdog;
  const char* name_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds bound_;
  bool bring_up_step_;
  int tid_;
  bool watched_ = false;  // false when the watchdog could not start
  WatchedCall* prev_ = nullptr;
  WatchedCall* next_ = nullptr;
};

}  // namespace hal
}  // namespace bluetooth
