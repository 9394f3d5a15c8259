#include "service/hal/observer_list.h"

#include <linux/membarrier.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace bluetooth {
namespace hal {
namespace observer_list_internal {
namespace {

// Every walk record ever handed out, newest first. Records are reused by new
// threads once their thread has ended, so the chain grows only with the
// largest number of threads that walked at the same time, and is never
// freed: a mover may be reading it at any moment.
std::atomic<WalkRecord*> g_records{nullptr};
std::mutex g_records_mutex;

// Gives this thread's record back when the thread ends.
struct RecordReturner {
  WalkRecord* record = nullptr;
  ~RecordReturner() {
    if (record == nullptr) return;
    t_walk_record = nullptr;
    record->walks = nullptr;
    record->in_use.store(false, std::memory_order_release);
  }
};

thread_local RecordReturner t_returner;

}  // namespace

thread_local WalkRecord* t_walk_record = nullptr;

namespace {

long Membarrier(int command) { return syscall(__NR_membarrier, command, 0, 0); }

// The expedited private barrier interrupts only the CPUs running this
// process's threads; it must be registered before it is used.
bool RegisterAsymmetricBarrier() {
  if (getenv("BT_OBSERVER_LIST_NO_MEMBARRIER") != nullptr) return false;
  const long supported = Membarrier(MEMBARRIER_CMD_QUERY);
  if (supported < 0 || (supported & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) {
    return false;
  }
  return Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

}  // namespace

bool g_asymmetric_barrier = RegisterAsymmetricBarrier();

void MoverBarrier() {
  if (g_asymmetric_barrier &&
      Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) {
    // Registered barriers do not fail; should one, walks would no longer be
    // safe against moves, and nothing else can stand in for it here.
    CHECK(false) << "membarrier failed";
  }
}

WalkRecord* RegisterThisThread() {
  WalkRecord* record = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_records_mutex);
    for (WalkRecord* r = g_records.load(std::memory_order_acquire);
         r != nullptr; r = r->next.load(std::memory_order_acquire)) {
      bool free_record = false;
      if (r->in_use.compare_exchange_strong(free_record, true,
                                            std::memory_order_acq_rel)) {
        record = r;
        break;
      }
    }
    if (record == nullptr) {
      record = new WalkRecord;
      record->in_use.store(true, std::memory_order_relaxed);
      record->next.store(g_records.load(std::memory_order_relaxed),
                         std::memory_order_relaxed);
      g_records.store(record, std::memory_order_release);
    }
  }
  t_returner.record = record;
  t_walk_record = record;
  return record;
}

bool OtherThreadWalking(const WalkRecord* self) {
  for (const WalkRecord* r = g_records.load(std::memory_order_acquire);
       r != nullptr; r = r->next.load(std::memory_order_acquire)) {
    if (r != self && r->depth.load(std::memory_order_seq_cst) != 0) {
      return true;
    }
  }
  return false;
}

void EndWalksOf(const void* list) {
  WalkRecord* record = t_walk_record;
  if (record == nullptr) return;
  for (IteratorBase* walk = record->walks; walk != nullptr;
       walk = walk->below_) {
    if (walk->list_ == list) walk->list_ = nullptr;
  }
}

}  // namespace observer_list_internal
}  // namespace hal
}  // namespace bluetooth
