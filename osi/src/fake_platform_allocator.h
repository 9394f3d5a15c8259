// A platform allocator for allocator tests: records what reaches the
// platform and can answer null. Blocks from `malloc` are filled with a
// non-zero pattern so that a missing zero-fill shows.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "osi/allocator.h"

namespace osi_testing {

struct FakePlatform {
  bool fail = false;
  std::vector<size_t> requested;  // sizes asked of malloc and calloc
  std::vector<void*> returned;    // blocks handed out
  std::vector<void*> released;    // pointers handed to free
};

inline FakePlatform fake_platform;

inline void* FakeMalloc(size_t size) {
  fake_platform.requested.push_back(size);
  if (fake_platform.fail) return nullptr;
  void* block = malloc(size == 0 ? 1 : size);
  memset(block, 0xA5, size);
  fake_platform.returned.push_back(block);
  return block;
}

inline void* FakeCalloc(size_t count, size_t size) {
  fake_platform.requested.push_back(count * size);
  if (fake_platform.fail) return nullptr;
  void* block = calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
  fake_platform.returned.push_back(block);
  return block;
}

inline void FakeFree(void* block) {
  fake_platform.released.push_back(block);
  free(block);
}

inline const osi_platform_allocator_t kFakePlatform = {FakeMalloc, FakeCalloc,
                                                       FakeFree};

// Installs the fake platform for the lifetime of the object.
class ScopedFakePlatform {
 public:
  ScopedFakePlatform() {
    fake_platform = FakePlatform();
    osi_allocator_set_platform_for_testing(&kFakePlatform);
  }
  ~ScopedFakePlatform() { osi_allocator_set_platform_for_testing(nullptr); }
  ScopedFakePlatform(const ScopedFakePlatform&) = delete;
  ScopedFakePlatform& operator=(const ScopedFakePlatform&) = delete;
};

}  // namespace osi_testing
