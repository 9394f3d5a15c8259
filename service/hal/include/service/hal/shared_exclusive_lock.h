// SharedExclusiveLock: a reader-writer lock whose shared side writes only the
// calling thread's own record, so that callbacks arriving on many HAL threads
// at once do not pass one lock word from core to core.
//
// Shared holds are many and short (every HAL callback), exclusive holds rare
// and long (bring-up and clean-up, HAL calls included). A shared hold
// publishes a count in the thread's record and checks the writer flag; an
// exclusive hold raises the flag, makes every running thread pass a memory
// barrier, and waits until no record shows a shared hold. New shared holds
// wait while a writer holds or waits, except a thread's nested shared hold of
// a lock it already holds shared, which goes through (it must not wait for a
// writer that waits for it). Writers are served one at a time.
//
// Meets the standard SharedLockable and Lockable requirements, so
// std::shared_lock and std::unique_lock work with it. Holding it exclusively
// and then asking for it again on the same thread, in either mode, waits for
// ever, as with std::shared_mutex.
//
// In a ThreadSanitizer build it is std::shared_mutex itself, so that the
// sanitizer sees the layer's locking as it is.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "service/hal/thread_record.h"

namespace bluetooth {
namespace hal {

#if defined(__SANITIZE_THREAD__)

using SharedExclusiveLock = std::shared_mutex;

#else

class SharedExclusiveLock {
 public:
  // At most thread_record::kMaxLocks locks may exist at once.
  SharedExclusiveLock();
  ~SharedExclusiveLock();
  SharedExclusiveLock(const SharedExclusiveLock&) = delete;
  SharedExclusiveLock& operator=(const SharedExclusiveLock&) = delete;

  void lock();
  void unlock();

  void lock_shared() {
    thread_record::Record* record = thread_record::ThisThreadRecord();
    std::atomic<uint32_t>& holds = record->shared_holds[slot_];
    const uint32_t held = holds.load(std::memory_order_relaxed);
    if (held != 0) {
      holds.store(held + 1, std::memory_order_relaxed);
      return;
    }
    thread_record::PublishCount(holds, 1);
    if (__builtin_expect(thread_record::ReadFlag(writer_), 0)) {
      WaitForWriter(holds);
    }
  }

  void unlock_shared() {
    std::atomic<uint32_t>& holds =
        thread_record::t_record->shared_holds[slot_];
    const uint32_t held = holds.load(std::memory_order_relaxed) - 1;
    if (held != 0) {
      holds.store(held, std::memory_order_relaxed);
      return;
    }
    thread_record::PublishCount(holds, 0);
    if (__builtin_expect(thread_record::ReadFlag(writer_), 0)) WakeWriter();
  }

 private:
  // Slow paths: a writer holds or waits.
  void WaitForWriter(std::atomic<uint32_t>& holds);
  void WakeWriter();
  bool AnySharedHold() const;

  const int slot_;                   // index into the records' shared_holds
  std::atomic<bool> writer_{false};  // a writer holds the lock or waits
  std::mutex writers_;               // serves writers one at a time
  std::mutex wait_mutex_;            // guards the waits below
  std::condition_variable writer_done_;   // shared holders wait on it
  std::condition_variable readers_done_;  // the writer waits on it
};

#endif

}  // namespace hal
}  // namespace bluetooth
