#include "service/hal/shared_exclusive_lock.h"

#include <pthread.h>

#include "platform/logging.h"

namespace bluetooth {
namespace hal {
namespace {

// One lock that this thread holds now, and how.
struct Hold {
  const SharedExclusiveLock* lock;  // null: a free record
  uint32_t shared;                  // shared holds, nested ones included
  bool exclusive;
};

// This thread's holds. Zero-initialised and trivially destructible: nothing
// runs or is freed when the thread or the process ends, and a new thread
// starts with no holds whatever id it is given.
thread_local Hold t_holds[SharedExclusiveLock::kMaxLocksPerThread];

Hold* FindHold(const SharedExclusiveLock* lock) {
  for (Hold& hold : t_holds) {
    if (hold.lock == lock) return &hold;
  }
  return nullptr;
}

Hold* NewHold(const SharedExclusiveLock* lock) {
  Hold* hold = FindHold(nullptr);
  CHECK(hold != nullptr) << "a thread holds more than "
                         << SharedExclusiveLock::kMaxLocksPerThread
                         << " interface locks at once";
  hold->lock = lock;
  return hold;
}

// Turns cancellation off for a scope: see the header.
class CancellationOff {
 public:
  CancellationOff() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
  ~CancellationOff() { pthread_setcancelstate(old_, nullptr); }
  CancellationOff(const CancellationOff&) = delete;
  CancellationOff& operator=(const CancellationOff&) = delete;

 private:
  int old_ = PTHREAD_CANCEL_ENABLE;
};

}  // namespace

bool SharedExclusiveLock::WriterMayEnter() const {
  return !writer_active_ && readers_ == 0 && readers_admitted_ == 0;
}

void SharedExclusiveLock::lock() {
  const Hold* held = FindHold(this);
  CHECK(held == nullptr || held->shared == 0)
      << "a thread that holds an interface lock shared (a callback or an "
         "observer) asked for it exclusively, which would wait for itself; "
         "Initialize and CleanUp must not be called from a callback";
  CHECK(held == nullptr)
      << "a thread asked again for an interface lock it holds exclusively";
  Hold* hold = NewHold(this);
  {
    CancellationOff no_cancel;
    platform::MutexLock guard(mutex_);
    ++writers_waiting_;
    writers_cv_.Wait(mutex_,
                     [this]() REQUIRES(mutex_) { return WriterMayEnter(); });
    --writers_waiting_;
    writer_active_ = true;
  }
  hold->exclusive = true;
}

void SharedExclusiveLock::unlock() {
  Hold* held = FindHold(this);
  CHECK(held != nullptr && held->exclusive)
      << "a thread released an interface lock it does not hold exclusively";
  held->lock = nullptr;
  held->exclusive = false;
  platform::MutexLock guard(mutex_);
  writer_active_ = false;
  ++releases_;
  // Every reader waiting now goes before the next writer.
  readers_admitted_ += readers_waiting_;
  if (readers_waiting_ > 0) {
    readers_cv_.NotifyAll();
  } else if (writers_waiting_ > 0) {
    writers_cv_.NotifyOne();
  }
}

void SharedExclusiveLock::lock_shared() { LockShared(nullptr); }

bool SharedExclusiveLock::try_lock_shared_for(
    std::chrono::steady_clock::duration timeout) {
  return LockShared(&timeout);
}

bool SharedExclusiveLock::LockShared(
    const std::chrono::steady_clock::duration* timeout) {
  Hold* held = FindHold(this);
  if (held != nullptr && held->shared > 0) {
    ++held->shared;  // nested: goes through
    return true;
  }
  CHECK(held == nullptr)
      << "a thread that holds an interface lock exclusively asked for it "
         "shared, which would wait for itself; the HAL must not call back "
         "on the thread that is inside its init or cleanup";
  Hold* hold = NewHold(this);
  {
    platform::MutexLock guard(mutex_);
    if (writer_active_ || writers_waiting_ > 0) {
      CancellationOff no_cancel;
      const uint64_t waiting_since = releases_;
      const auto admitted = [&]() REQUIRES(mutex_) {
        return releases_ != waiting_since;
      };
      ++readers_waiting_;
      const bool in = timeout == nullptr
                          ? (readers_cv_.Wait(mutex_, admitted), true)
                          : readers_cv_.WaitFor(mutex_, *timeout, admitted);
      --readers_waiting_;
      if (!in) {
        // Not admitted: no release came, so no hand-over counted this
        // reader, and no writer waits for it.
        hold->lock = nullptr;
        return false;
      }
      --readers_admitted_;
    }
    ++readers_;
  }
  hold->shared = 1;
  return true;
}

void SharedExclusiveLock::unlock_shared() {
  Hold* held = FindHold(this);
  CHECK(held != nullptr && held->shared > 0)
      << "a thread released an interface lock it does not hold shared";
  if (--held->shared != 0) return;
  held->lock = nullptr;
  platform::MutexLock guard(mutex_);
  --readers_;
  if (writers_waiting_ > 0 && WriterMayEnter()) writers_cv_.NotifyOne();
}

}  // namespace hal
}  // namespace bluetooth
