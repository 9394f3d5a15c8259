// Per-thread records: what one thread publishes about itself so that other
// threads can tell, without the thread writing any memory that others write,
// whether it is inside an observer-list walk or holds a SharedExclusiveLock
// shared.
//
// Each thread that needs one gets a record on first use (ThisThreadRecord)
// and gives it back when it ends; records are reused and never freed, so the
// chain grows only with the largest number of threads alive at once, and a
// thread may read any record at any time.
//
// The owner thread writes its record's fields; other threads only read them.
// A thread that wants to act only when no other thread is inside (a mover of
// list entries, a writer of a lock) raises its own flag, calls
// CrossThreadBarrier, and then reads every record; the owner raises its
// count, calls ThreadSideBarrier, and then reads the flag. One of the two
// always sees the other.
#pragma once

#include <atomic>
#include <cstdint>

namespace bluetooth {
namespace hal {
namespace thread_record {

// Number of SharedExclusiveLock objects that may exist at once.
constexpr int kMaxLocks = 8;

struct alignas(64) Record {  // a cache line of its own
  // Observer-list walks this thread is running, over every list.
  std::atomic<uint32_t> walk_depth{0};
  // Shared holds of each lock by this thread (nested holds count).
  std::atomic<uint32_t> shared_holds[kMaxLocks] = {};
  // The innermost running walk of this thread (thread-private).
  void* walks = nullptr;
  std::atomic<bool> in_use{false};
  std::atomic<Record*> next{nullptr};
};

// This thread's record, or null before its first ThisThreadRecord. Defined
// here with a constant initialiser, so that every use reads it directly
// rather than through a thread-local initialisation wrapper.
inline thread_local Record* t_record = nullptr;

Record* RegisterThisThread();

inline Record* ThisThreadRecord() {
  Record* record = t_record;
  if (__builtin_expect(record == nullptr, 0)) record = RegisterThisThread();
  return record;
}

// The first record of the chain; follow `next`.
Record* FirstRecord();

// Whether crossing threads pay for the barrier (Linux membarrier), so that
// record owners need none. Set during static initialisation; false where the
// kernel lacks it (then both sides use sequentially consistent operations).
extern bool g_asymmetric_barrier;

// Makes both sides use sequentially consistent operations from now on, as
// where the kernel lacks membarrier. For tests of that path; call it before
// any other thread uses a record.
void UseFallbackBarrierForTesting();

// Publishes `count` in the owner's own field, so that a later read of a
// crossing thread's flag cannot be ordered before it.
inline void PublishCount(std::atomic<uint32_t>& field, uint32_t count) {
  if (g_asymmetric_barrier) {
    field.store(count, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    field.store(count, std::memory_order_seq_cst);
  }
}

// Reads a crossing thread's flag after PublishCount.
inline bool ReadFlag(const std::atomic<bool>& flag) {
  return g_asymmetric_barrier ? flag.load(std::memory_order_acquire)
                              : flag.load(std::memory_order_seq_cst);
}

// Raises a crossing thread's flag and makes every running thread pass a full
// barrier, so that record reads that follow see every count published before
// that thread read the flag.
void RaiseFlag(std::atomic<bool>& flag);

}  // namespace thread_record
}  // namespace hal
}  // namespace bluetooth
