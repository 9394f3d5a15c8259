// The support library's memory allocator.
//
// osi_malloc and osi_calloc never return null: when the platform has no
// memory left the process ends with a fatal assertion, so callers carry no
// out-of-memory branches. Every block goes back through osi_free. Between
// these functions and the platform's malloc, calloc and free sits the
// allocation tracker (allocation_tracker.h), which is off unless a test
// switches it on; with it off every request reaches the platform unchanged.
//
// Thread model: every function here may be called from any thread, except
// osi_allocator_set_platform_for_testing (see there).
#pragma once

#include <stddef.h>

// An allocator table, handed to the containers (hash_map.h, list.h) by their
// creator: `alloc` returns a block of at least the given size or null, `free`
// releases a block from `alloc` (null does nothing).
typedef void* (*alloc_fn)(size_t size);
typedef void (*free_fn)(void* ptr);
typedef struct {
  alloc_fn alloc;
  free_fn free;
} allocator_t;

// osi_malloc / osi_free. Blocks are not zero-filled.
extern const allocator_t allocator_malloc;
// osi_calloc / osi_free. Blocks are zero-filled, as a hash map requires.
extern const allocator_t allocator_calloc;

// At least `size` bytes, owned by the caller (release with osi_free). Never
// null. A request for zero bytes is passed to the platform unchanged.
void* osi_malloc(size_t size);

// `size` zero bytes, owned by the caller (release with osi_free). Never null.
void* osi_calloc(size_t size);

// Releases a block from osi_malloc or osi_calloc. Null does nothing.
void osi_free(void* ptr);

// The platform functions that the allocator calls. Tests replace them to see
// exactly what reaches the platform, or to make it run out of memory.
typedef struct {
  void* (*malloc)(size_t size);
  void* (*calloc)(size_t count, size_t size);
  void (*free)(void* ptr);
} osi_platform_allocator_t;

// Makes the allocator call `platform` (which must stay valid until replaced)
// instead of the C library; null restores the C library. For tests only: no
// other thread may be allocating, and no block may be live across a change
// that would hand it to a different `free`.
void osi_allocator_set_platform_for_testing(
    const osi_platform_allocator_t* platform);
