/*
 * Keeps the live byte count by storing each request's size in a header ahead of the block handed
 * out. The operators at the end all go through Allocate and Release, which must stay a pair:
 * Release steps back kHeader bytes from its pointer, so a block without that header would be
 * misread.
 */
#include "service/hal/testing/live_heap.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Keeps malloc's alignment for the block that follows it.
constexpr size_t kHeader = alignof(std::max_align_t);

std::atomic<size_t> g_live_bytes{0};

void* Allocate(size_t size) noexcept {
  // With a 16-byte header, a 24-byte request takes 40 bytes from malloc, adds 24 to the counter
  // and returns the address 16 bytes in.
  void* block = std::malloc(kHeader + size);
  if (block == nullptr) return nullptr;
  *static_cast<size_t*>(block) = size;
  g_live_bytes.fetch_add(size, std::memory_order_relaxed);
  return static_cast<char*>(block) + kHeader;
}

void Release(void* pointer) noexcept {
  if (pointer == nullptr) return;
  void* block = static_cast<char*>(pointer) - kHeader;
  // The size must be read before free, which gives up the header too.
  g_live_bytes.fetch_sub(*static_cast<size_t*>(block),
                         std::memory_order_relaxed);
  std::free(block);
}

void* AllocateOrThrow(size_t size) {
  void* pointer = Allocate(size);
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}

}  // namespace

namespace bluetooth {
namespace hal {
namespace testing {

size_t LiveHeapBytes() { return g_live_bytes.load(std::memory_order_relaxed); }

}  // namespace testing
}  // namespace hal
}  // namespace bluetooth

void* operator new(size_t size) { return AllocateOrThrow(size); }
void* operator new[](size_t size) { return AllocateOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void operator delete(void* pointer) noexcept { Release(pointer); }
void operator delete[](void* pointer) noexcept { Release(pointer); }
// The size argument is ignored: the header holds the amount that was added, so the counter
// balances.
void operator delete(void* pointer, size_t) noexcept { Release(pointer); }
void operator delete[](void* pointer, size_t) noexcept { Release(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept {
  Release(pointer);
}
void operator delete[](void* pointer, const std::nothrow_t&) noexcept {
  Release(pointer);
}
