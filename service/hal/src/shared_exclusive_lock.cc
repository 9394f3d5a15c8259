#include "service/hal/shared_exclusive_lock.h"

#if !defined(__SANITIZE_THREAD__)

#include <chrono>

#include "platform/logging.h"

namespace bluetooth {
namespace hal {
namespace {

// Slots of the records' shared_holds in use by a live lock. A destroyed
// lock's slot is free again: nothing holds a destroyed lock, so every
// record's count in it is 0.
std::mutex g_slots_mutex;
unsigned g_slots_in_use = 0;

int TakeSlot() {
  std::lock_guard<std::mutex> lock(g_slots_mutex);
  for (int slot = 0; slot < thread_record::kMaxLocks; ++slot) {
    if ((g_slots_in_use & (1u << slot)) == 0) {
      g_slots_in_use |= 1u << slot;
      return slot;
    }
  }
  CHECK(false) << "more than " << thread_record::kMaxLocks
               << " SharedExclusiveLocks at once";
  return 0;
}

void GiveSlot(int slot) {
  std::lock_guard<std::mutex> lock(g_slots_mutex);
  g_slots_in_use &= ~(1u << slot);
}

}  // namespace

SharedExclusiveLock::SharedExclusiveLock() : slot_(TakeSlot()) {}

SharedExclusiveLock::~SharedExclusiveLock() { GiveSlot(slot_); }

bool SharedExclusiveLock::AnySharedHold() const {
  for (const thread_record::Record* r = thread_record::FirstRecord();
       r != nullptr; r = r->next.load(std::memory_order_acquire)) {
    if (r->shared_holds[slot_].load(std::memory_order_seq_cst) != 0) {
      return true;
    }
  }
  return false;
}

void SharedExclusiveLock::lock() {
  writers_.lock();
  thread_record::RaiseFlag(writer_);
  std::unique_lock<std::mutex> lock(wait_mutex_);
  // Holders that saw the flag wake this wait when they let go; the timeout
  // only bounds the cost of a wake-up lost to a holder that let go between
  // this check and the wait.
  while (AnySharedHold()) {
    readers_done_.wait_for(lock, std::chrono::microseconds(200));
  }
}

void SharedExclusiveLock::unlock() {
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    writer_.store(false, std::memory_order_seq_cst);
  }
  writer_done_.notify_all();
  writers_.unlock();
}

void SharedExclusiveLock::WaitForWriter(std::atomic<uint32_t>& holds) {
  for (;;) {
    // Step back, so the writer can go on, and wait until it is done.
    thread_record::PublishCount(holds, 0);
    {
      std::unique_lock<std::mutex> lock(wait_mutex_);
      readers_done_.notify_all();
      writer_done_.wait(lock, [this] {
        return !writer_.load(std::memory_order_seq_cst);
      });
    }
    thread_record::PublishCount(holds, 1);
    if (!thread_record::ReadFlag(writer_)) return;
  }
}

void SharedExclusiveLock::WakeWriter() {
  std::lock_guard<std::mutex> lock(wait_mutex_);
  readers_done_.notify_all();
}

}  // namespace hal
}  // namespace bluetooth

#endif
