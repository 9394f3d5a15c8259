// Counts heap allocations made anywhere in the process.
//
// alloc_counter.cc replaces the global operator new family and malloc,
// calloc and realloc with versions that bump one counter and then allocate as
// usual, so a benchmark can read the counter around its timed loop and tell
// how many blocks one dispatch obtained. Only for the plain build: the
// sanitizers bring their own allocators.
//
// Thread model: the counter is a relaxed atomic; any thread may allocate.
#pragma once

#include <cstdint>

namespace bench {

// Blocks obtained from the heap since the process started.
uint64_t AllocationCount();

}  // namespace bench
