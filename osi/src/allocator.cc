/*
 * Serves allocations from a replaceable platform table, with the tracker consulted on the way in
 * and out. The tracker first sets the real block size, then turns the platform's block into the
 * caller's pointer. A free maps that pointer back before the platform sees it.
 */
#include "osi/allocator.h"

#include <stdlib.h>

#include <atomic>

#include "osi/allocation_tracker.h"
#include "platform/log.h"

namespace {

// Every block of this allocator is tagged with this id in the tracker.
constexpr allocator_id_t kAllocatorId = 42;

const osi_platform_allocator_t c_library = {malloc, calloc, free};
std::atomic<const osi_platform_allocator_t*> platform{&c_library};

}  // namespace

const allocator_t allocator_malloc = {osi_malloc, osi_free};
const allocator_t allocator_calloc = {osi_calloc, osi_free};

void* osi_malloc(size_t size) {
  size_t real_size = allocation_tracker_size_with_canaries(size);
  void* ptr = platform.load(std::memory_order_acquire)->malloc(real_size);
  // A null block ends the process here, even for a zero-byte request, so callers need no null
  // check.
  platform_assert(ptr);
  return allocation_tracker_notify_alloc(kAllocatorId, ptr, size);
}

void* osi_calloc(size_t size) {
  size_t real_size = allocation_tracker_size_with_canaries(size);
  void* ptr = platform.load(std::memory_order_acquire)->calloc(1, real_size);
  platform_assert(ptr);
  return allocation_tracker_notify_alloc(kAllocatorId, ptr, size);
}

void osi_free(void* ptr) {
  platform.load(std::memory_order_acquire)
      ->free(allocation_tracker_notify_free(kAllocatorId, ptr));
}

void osi_allocator_set_platform_for_testing(
    const osi_platform_allocator_t* replacement) {
  // Null restores the C library. The release store pairs with the acquire loads, so a thread that
  // sees the new table also sees its contents.
  platform.store(replacement ? replacement : &c_library,
                 std::memory_order_release);
}
