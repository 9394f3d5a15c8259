// An allocator table for container tests: zero-filled blocks from the C
// library, a count of live blocks and of all allocations, and a budget after
// which every allocation fails.
#pragma once

#include <stdlib.h>

#include "osi/allocator.h"

namespace osi_testing {

struct TestAllocatorState {
  int budget = -1;  // allocations left before failing; -1: never fail
  int live = 0;     // blocks handed out and not yet released
  int total = 0;    // successful allocations so far
};

inline TestAllocatorState test_allocator_state;

inline void* TestAlloc(size_t size) {
  TestAllocatorState& state = test_allocator_state;
  if (state.budget == 0) return nullptr;
  if (state.budget > 0) --state.budget;
  void* block = calloc(1, size);
  if (block != nullptr) {
    ++state.live;
    ++state.total;
  }
  return block;
}

inline void TestFree(void* block) {
  if (block == nullptr) return;
  --test_allocator_state.live;
  free(block);
}

inline const allocator_t kTestAllocator = {TestAlloc, TestFree};

// Resets the counters and the budget; call in each test's SetUp.
inline void ResetTestAllocator() {
  test_allocator_state = TestAllocatorState();
}

}  // namespace osi_testing
