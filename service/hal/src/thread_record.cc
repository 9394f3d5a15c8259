#include "service/hal/thread_record.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

#include "platform/logging.h"

namespace bluetooth {
namespace hal {
namespace thread_record {
namespace {

// Every record ever handed out, newest first; never freed.
std::atomic<Record*> g_records{nullptr};
std::mutex g_records_mutex;

// Gives this thread's record back when the thread ends.
struct RecordReturner {
  Record* record = nullptr;
  ~RecordReturner() {
    if (record == nullptr) return;
    t_record = nullptr;
    record->walks = nullptr;
    record->in_use.store(false, std::memory_order_release);
  }
};

thread_local RecordReturner t_returner;

long Membarrier(int command) { return syscall(__NR_membarrier, command, 0, 0); }

// The expedited private barrier interrupts only the CPUs running this
// process's threads; it must be registered before it is used.
bool RegisterAsymmetricBarrier() {
  const long supported = Membarrier(MEMBARRIER_CMD_QUERY);
  if (supported < 0 || (supported & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) {
    return false;
  }
  return Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

}  // namespace

bool g_asymmetric_barrier = RegisterAsymmetricBarrier();

Record* RegisterThisThread() {
  Record* record = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_records_mutex);
    for (Record* r = g_records.load(std::memory_order_acquire); r != nullptr;
         r = r->next.load(std::memory_order_acquire)) {
      bool free_record = false;
      if (r->in_use.compare_exchange_strong(free_record, true,
                                            std::memory_order_acq_rel)) {
        record = r;
        break;
      }
    }
    if (record == nullptr) {
      record = new Record;
      record->in_use.store(true, std::memory_order_relaxed);
      record->next.store(g_records.load(std::memory_order_relaxed),
                         std::memory_order_relaxed);
      g_records.store(record, std::memory_order_release);
    }
  }
  t_returner.record = record;
  t_record = record;
  return record;
}

void UseFallbackBarrierForTesting() { g_asymmetric_barrier = false; }

Record* FirstRecord() { return g_records.load(std::memory_order_acquire); }

void RaiseFlag(std::atomic<bool>& flag) {
  flag.store(true, std::memory_order_seq_cst);
  if (g_asymmetric_barrier &&
      Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) {
    // A registered barrier does not fail; should one, the records could no
    // longer be trusted, and nothing can stand in for it here.
    CHECK(false) << "membarrier failed";
  }
}

}  // namespace thread_record
}  // namespace hal
}  // namespace bluetooth
