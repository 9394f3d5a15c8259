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
//    writer waits for this very thread). The lock therefore keeps, under its
//    mutex, how often each thread holds it shared.
//  - Phase-fair hand-over: the threads that wait for a shared hold when a
//    writer lets go are all admitted before the next writer, whether that
//    writer was already waiting or asks at once. A callback that arrived
//    during CleanUp thus runs before the next Initialize and finds the
//    interface absent.
// A waiting thread blocks on a condition variable; nothing spins.
//
// Everything a thread did inside a hold happens before what the next holder
// of the other mode does (the mutex orders them).
//
// Meets the standard Lockable and SharedLockable requirements, so
// std::unique_lock and std::shared_lock work with it. A thread that holds the
// lock and asks for it exclusively, or that holds it exclusively and asks for
// it shared, would wait for itself: both are fatal checks instead.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>
#include "platform/mutex.h"

namespace bluetooth {
namespace hal {

class SharedExclusiveLock {
 public:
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

 private:
  // Where this thread's entry is in holders_, or holders_.size().
  size_t FindHolder(std::thread::id id) const REQUIRES(mutex_);
  bool WriterMayEnter() const REQUIRES(mutex_);

  platform::Mutex mutex_;
  platform::CondVar readers_cv_;  // shared requests wait here
  platform::CondVar writers_cv_;  // exclusive requests wait here

  // Threads that hold the lock shared, with their hold counts (nested holds
  // count). Few threads at once; the storage is kept for reuse, so a hold
  // allocates only when more threads hold at once than ever before.
  std::vector<std::pair<std::thread::id, uint32_t>> holders_ GUARDED_BY(mutex_);
  bool writer_active_ GUARDED_BY(mutex_) = false;
  std::thread::id writer_ GUARDED_BY(mutex_);  // the holder while writer_active_
  size_t writers_waiting_ GUARDED_BY(mutex_) = 0;
  size_t readers_waiting_ GUARDED_BY(mutex_) = 0;
  // Readers admitted by the last hand-over that have not taken their hold
  // yet; no writer enters before they have.
  size_t readers_admitted_ GUARDED_BY(mutex_) = 0;
  // Counts the writers' releases; a waiting reader is admitted by the first
  // release after it began to wait.
  uint64_t releases_ GUARDED_BY(mutex_) = 0;
};

}  // namespace hal
}  // namespace bluetooth
