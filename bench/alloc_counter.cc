/*
 * Each allocating entry point bumps one process-wide counter and then forwards to glibc's
 * allocator, while the releasing ones only forward. The operator new overloads call the __libc_
 * functions directly instead of the malloc defined here, so one new expression adds one to the
 * count, not two. All blocks come from glibc whichever route obtained them, so one release
 * function serves every form of delete.
 */
#include "alloc_counter.h"

#include <errno.h>
#include <stdlib.h>

#include <atomic>
#include <cstddef>
#include <new>

// glibc's own entry points, which the replacements below forward to (their
// names are glibc's, hence reserved).
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* ptr);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

// Constant-initialised, so allocations made before this program's constructors run already find a
// valid counter.
std::atomic<uint64_t> g_allocations{0};

inline void Count() { g_allocations.fetch_add(1, std::memory_order_relaxed); }

void* NewOrThrow(size_t size) {
  Count();
  // A zero-byte new must still yield a non-null pointer, while malloc(0) may return null and would
  // then look like exhaustion.
  void* ptr = __libc_malloc(size == 0 ? 1 : size);
  if (ptr == nullptr) throw std::bad_alloc();
  return ptr;
}

void* AlignedNewOrThrow(size_t size, std::align_val_t alignment) {
  Count();
  void* ptr =
      __libc_memalign(static_cast<size_t>(alignment), size == 0 ? 1 : size);
  if (ptr == nullptr) throw std::bad_alloc();
  return ptr;
}

}  // namespace

namespace bench {

uint64_t AllocationCount() {
  return g_allocations.load(std::memory_order_relaxed);
}

}  // namespace bench

extern "C" {

void* malloc(size_t size) {
  Count();
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  Count();
  return __libc_calloc(count, size);
}

void* realloc(void* ptr, size_t size) {
  // Counts one per call, even when the block is resized in place.
  Count();
  return __libc_realloc(ptr, size);
}

void free(void* ptr) { __libc_free(ptr); }

}  // extern "C"

void* operator new(size_t size) { return NewOrThrow(size); }
void* operator new[](size_t size) { return NewOrThrow(size); }
// Skips NewOrThrow because failure must come back as null here, not as an exception.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  Count();
  return __libc_malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  Count();
  return __libc_malloc(size == 0 ? 1 : size);
}
void* operator new(size_t size, std::align_val_t alignment) {
  return AlignedNewOrThrow(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment) {
  return AlignedNewOrThrow(size, alignment);
}

void operator delete(void* ptr) noexcept { __libc_free(ptr); }
void operator delete[](void* ptr) noexcept { __libc_free(ptr); }
void operator delete(void* ptr, size_t) noexcept { __libc_free(ptr); }
void operator delete[](void* ptr, size_t) noexcept { __libc_free(ptr); }
// glibc lets free release memalign blocks, so the alignment can be ignored.
void operator delete(void* ptr, std::align_val_t) noexcept { __libc_free(ptr); }
void operator delete[](void* ptr, std::align_val_t) noexcept {
  __libc_free(ptr);
}
void operator delete(void* ptr, size_t, std::align_val_t) noexcept {
  __libc_free(ptr);
}
void operator delete[](void* ptr, size_t, std::align_val_t) noexcept {
  __libc_free(ptr);
}
