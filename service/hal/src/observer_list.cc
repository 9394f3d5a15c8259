/*
 * Scans per-thread walk records to tell whether a thread other than self has a walk open, and
 * detaches the calling thread's own iterators from a given list.
 */
#include "service/hal/observer_list.h"

namespace bluetooth {
namespace hal {
namespace observer_list_internal {

bool OtherThreadWalking(const Record* self) {
  for (const Record* r = thread_record::FirstRecord(); r != nullptr;
       r = r->next.load(std::memory_order_acquire)) {
    // The depth is not tied to a list, so a walk of any list counts here.
    if (r != self && r->walk_depth.load(std::memory_order_seq_cst) != 0) {
      return true;
    }
  }
  return false;
}

void EndWalksOf(const void* list) {
  Record* record = thread_record::t_record;
  if (record == nullptr) return;
  for (auto* walk = static_cast<IteratorBase*>(record->walks);
       walk != nullptr; walk = walk->below_) {
    // No early exit: nested walks can stack several iterators over the same list, and each must
    // drop its pointer.
    if (walk->list_ == list) walk->list_ = nullptr;
  }
}

}  // namespace observer_list_internal
}  // namespace hal
}  // namespace bluetooth
