#include "osi/allocation_tracker.h"

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "osi/hash_map.h"
#include "platform/log.h"

namespace {

struct allocation_t {
  allocator_id_t allocator_id;
  void* ptr;
  size_t size;
  bool freed;
};

// Guard bytes written just before and just after every tracked block.
const char canary[] = "GuArD-8b";
constexpr size_t kCanaryLength = sizeof(canary) - 1;
static_assert(kCanaryLength == 8, "the canary is 8 bytes");

constexpr size_t kBucketCount = 1024;

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

// Read without the lock on every allocation, so that with tracking off no
// lock is taken; written only while switching tracking on or off.
std::atomic<hash_map_t*> allocations{nullptr};
std::atomic<size_t> canary_size{0};

// The table and its records come from the platform directly: taking them
// from the support allocator would re-enter the tracker under its own lock.
void* table_calloc(size_t size) { return calloc(1, size); }
void table_free(void* ptr) { free(ptr); }
const allocator_t table_allocator = {table_calloc, table_free};

hash_index_t hash_address(const void* key) {
  // Blocks are at least 8-byte aligned: drop the bits that never vary.
  uintptr_t address = reinterpret_cast<uintptr_t>(key) >> 3;
  return static_cast<hash_index_t>(address * UINT64_C(0x9e3779b97f4a7c15) >>
                                   32);
}

bool addresses_equal(const void* stored, const void* probe) {
  return stored == probe;
}

}  // namespace

void allocation_tracker_init(void) {
  pthread_mutex_lock(&lock);
  platform_assert(allocations.load() == NULL);

  // Removing an address from the table also releases its record.
  hash_map_t* table = hash_map_new(kBucketCount, hash_address, NULL, table_free,
                                   addresses_equal, &table_allocator);
  platform_assert(table != NULL);
  allocations.store(table);
  canary_size.store(kCanaryLength);
  pthread_mutex_unlock(&lock);
}

void allocation_tracker_reset(void) {
  pthread_mutex_lock(&lock);
  hash_map_t* table = allocations.load();
  if (table != NULL) {
    size_t live_blocks = hash_map_size(table);
    platform_assert(live_blocks == 0);
    canary_size.store(0);
    allocations.store(nullptr);
    hash_map_free(table);
  }
  pthread_mutex_unlock(&lock);
}

size_t allocation_tracker_live_count(void) {
  pthread_mutex_lock(&lock);
  hash_map_t* table = allocations.load();
  size_t count = table ? hash_map_size(table) : 0;
  pthread_mutex_unlock(&lock);
  return count;
}

size_t allocation_tracker_size_with_canaries(size_t size) {
  if (allocations.load(std::memory_order_acquire) == NULL) return size;

  size_t canaries = 2 * canary_size.load(std::memory_order_relaxed);
  // A size so large that the canaries would wrap it cannot be served.
  platform_assert(size <= SIZE_MAX - canaries);
  return size + canaries;
}

void* allocation_tracker_notify_alloc(allocator_id_t allocator_id, void* ptr,
                                      size_t requested_size) {
  if (ptr == NULL || allocations.load(std::memory_order_acquire) == NULL)
    return ptr;

  size_t canary_length = canary_size.load(std::memory_order_relaxed);
  char* return_ptr = static_cast<char*>(ptr) + canary_length;

  pthread_mutex_lock(&lock);
  hash_map_t* table = allocations.load();
  allocation_t* allocation =
      static_cast<allocation_t*>(hash_map_get(table, return_ptr));
  if (allocation) {
    platform_assert(allocation->freed);  // a live address handed out twice
  } else {
    allocation = static_cast<allocation_t*>(calloc(1, sizeof(allocation_t)));
    platform_assert(allocation != NULL);
    bool stored = hash_map_set(table, return_ptr, allocation);
    platform_assert(stored);
  }
  allocation->allocator_id = allocator_id;
  allocation->freed = false;
  allocation->size = requested_size;
  allocation->ptr = return_ptr;
  pthread_mutex_unlock(&lock);

  // No other thread knows the block yet: the canaries need no lock.
  memcpy(return_ptr - canary_length, canary, canary_length);
  memcpy(return_ptr + requested_size, canary, canary_length);
  return return_ptr;
}

void* allocation_tracker_notify_free(allocator_id_t allocator_id, void* ptr) {
  if (ptr == NULL || allocations.load(std::memory_order_acquire) == NULL)
    return ptr;

  pthread_mutex_lock(&lock);
  hash_map_t* table = allocations.load();
  allocation_t* allocation =
      static_cast<allocation_t*>(hash_map_get(table, ptr));
  platform_assert(allocation);
  platform_assert(!allocation->freed);
  platform_assert(allocation->allocator_id == allocator_id);

  allocation->freed = true;

  size_t canary_length = canary_size.load(std::memory_order_relaxed);
  const char* beginning_canary = static_cast<const char*>(ptr) - canary_length;
  const char* end_canary = static_cast<const char*>(ptr) + allocation->size;
  for (size_t i = 0; i < canary_length; ++i) {
    platform_assert(beginning_canary[i] == canary[i]);
    platform_assert(end_canary[i] == canary[i]);
  }

  hash_map_erase(table, ptr);
  pthread_mutex_unlock(&lock);

  return static_cast<char*>(ptr) - canary_length;
}
