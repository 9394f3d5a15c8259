// SharedExclusiveLock: the reader-writer lock of each interface, built from
// one std::mutex and two std::condition_variables so that every build, the
// ThreadSanitizer build included, runs and checks this very lock.
//
// Shared holds are many and short (every HAL callback, on the HAL's threads);
// exclusive holds are rare and long (Initialize and CleanUp on the test
// thread, HAL bring-up and clean-up included). Three rules decide who goes:
//  - Writer preference: while a writer holds the lock or waits for it, a
//    thread that does not hold the lock shared waits, so a stream of
//    callbacks cannot keep a writer out.
//  - Nested shared holds go through: a thread that already holds the lock
//    shared takes it shared again at once, even while a writer waits (that
//    writer waits for this very thread). Each thread counts its own holds in
//    thread-local records, so a nested hold touches no shared state.
//  - Phase-fair hand-over: the threads that wait for a shared hold when a
//    writer lets go are all admitted before the next writer, whether that
//    writer was already waiting or asks at once. A callback that arrived
//    during CleanUp thus runs before the next Initialize and finds the
//    interface absent.
// A waiting thread blocks on a condition variable; nothing spins.
//
// Cancellation: a condition-variable wait is a cancellation point, a rwlock
// wait is not. A thread cancelled while it waits here would unwind with its
// wait still counted and wedge the lock for good, so cancellation is off for
// the length of a wait: a cancelled thread takes its hold as it would from a
// rwlock and acts on the cancellation at its next cancellation point (its
// holds are then released by the unwinding std::shared_lock).
//
// Everything a thread did inside a hold happens before what the next holder
// of the other mode does (the mutex orders them).
//
// Lifetime: the lock owns no heap storage and its per-thread records are
// trivially destructible, so nothing of it is freed at thread or process
// exit. The interfaces' own locks are never destroyed at all (see
// bluetooth_interface.cc), because HAL threads may call in until the process
// ends.
//
// Meets the standard Lockable and SharedLockable requirements, so
// std::unique_lock and std::shared_lock work with it. A thread that holds the
// lock and asks for it exclusively, or that holds it exclusively and asks for
// it shared, would wait for itself: both are fatal checks instead. A thread
// may hold at most kMaxLocksPerThread of these locks at once (the program
// holds two at most).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace bluetooth {
namespace hal {

class SharedExclusiveLock {
 public:
  static constexpr size_t kMaxLocksPerThread = 8;

  SharedExclusiveLock() = default;
  SharedExclusiveLock(const SharedExclusiveLock&) = delete;
  SharedExclusiveLock& operator=(const SharedExclusiveLock&) = delete;

  // Exclusive: waits until no thread holds the lock in either mode and no
  // reader admitted by the last hand-over is still to come.
  void lock();
  void unlock();

  // Shared: at once for a thread that already holds the lock shared;
  // otherwise waits while a writer holds the lock or waits for it.
  void lock_shared();
  void unlock_shared();
  // lock_shared that gives up after `timeout`; false when it did (a
  // waiting writer, or the hold of one, lasted longer).
  bool try_lock_shared_for(std::chrono::steady_clock::duration timeout);

 private:
  bool WriterMayEnter() const;
  // lock_shared that gives up after `*timeout` of waiting (never, for
  // null); the clock is read only when the thread has to wait.
  bool LockShared(const std::chrono::steady_clock::duration* timeout);

  std::mutex mutex_;
  std::condition_variable readers_cv_;  // shared requests wait here
  std::condition_variable writers_cv_;  // exclusive requests wait here

  // All guarded by mutex_.
  size_t readers_ = 0;  // threads that hold the lock shared
  bool writer_active_ = false;
  size_t writers_waiting_ = 0;
  size_t readers_waiting_ = 0;
  // Readers admitted by the last hand-over that have not taken their hold
  // yet; no writer enters before they have.
  size_t readers_admitted_ = 0;
  // Counts the writers' releases; a waiting reader is admitted by the first
  // release after it began to wait.
  uint64_t releases_ = 0;
};

}  // namespace hal
}  // namespace bluetooth
