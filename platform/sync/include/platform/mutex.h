// A mutex, its scoped holder and a condition variable that clang's
// thread-safety analysis can check (platform/thread_annotations.h). They are
// std::mutex and std::condition_variable with annotations and nothing else:
// no other behaviour, no other cost, so the sanitizers see the standard
// primitives.
//
// Thread model: a Mutex is locked and unlocked by the same thread; a
// MutexLock belongs to the thread that made it; a CondVar's waiters hold the
// Mutex they pass, and any thread may notify.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

namespace platform {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds a Mutex from construction to destruction; Unlock and Lock let a scope
// give it up around a call that must run without it (the destructor then
// releases it only when it is held).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) {
    mutex_.Lock();
  }
  ~MutexLock() RELEASE() {
    if (held_) mutex_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mutex_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mutex_.Lock();
    held_ = true;
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

// A std::condition_variable that waits on a Mutex. The caller holds the
// Mutex; a wait gives it up while it blocks and holds it again on return.
//
// A predicate that reads guarded members is written
//   [&]() REQUIRES(mutex_) { return done_; }
// so that the analysis checks its body under the lock.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Blocks until notified (or woken spuriously).
  void Wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // the caller still holds it
  }

  // Blocks until notified or `deadline`; false when the deadline passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex& mutex,
                 const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    const bool notified =
        cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }

  // Blocks until `done()` is true. The predicate runs with the mutex held;
  // the analysis checks its body where it is written, not here.
  template <typename Predicate>
  void Wait(Mutex& mutex, Predicate done)
      REQUIRES(mutex) NO_THREAD_SAFETY_ANALYSIS {
    while (!done()) Wait(mutex);
  }

  // Blocks until `done()` is true or `deadline`; returns `done()`.
  template <typename Clock, typename Duration, typename Predicate>
  bool WaitUntil(Mutex& mutex,
                 const std::chrono::time_point<Clock, Duration>& deadline,
                 Predicate done) REQUIRES(mutex) NO_THREAD_SAFETY_ANALYSIS {
    while (!done()) {
      if (!WaitUntil(mutex, deadline)) return done();
    }
    return true;
  }

  // Blocks until `done()` is true or `timeout` has passed; returns `done()`.
  template <typename Rep, typename Period, typename Predicate>
  bool WaitFor(Mutex& mutex, const std::chrono::duration<Rep, Period>& timeout,
               Predicate done) REQUIRES(mutex) NO_THREAD_SAFETY_ANALYSIS {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (!WaitUntil(mutex, deadline)) return done();
    }
    return true;
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace platform
