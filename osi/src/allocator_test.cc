/*
 * Checks what the osi allocation functions pass to the platform and hand back to the caller. Most
 * tests install the recording fake platform and compare its lists of requested, returned and
 * released blocks with what the caller saw. They count on tracking being off, since guards would
 * change both sizes and addresses. The null test alone switches tracking on, and it resets it
 * before it ends.
 */
#include "osi/allocator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_platform_allocator.h"
#include "osi/allocation_tracker.h"

namespace {

using osi_testing::fake_platform;
using osi_testing::ScopedFakePlatform;
using ::testing::HasSubstr;

// The name also serves in the out-of-memory test, where the assertion report has to begin with the
// function that failed.
struct AllocFunction {
  const char* name;
  void* (*alloc)(size_t);
};
const AllocFunction kAllocFunctions[] = {{"osi_malloc", osi_malloc},
                                         {"osi_calloc", osi_calloc}};

// With tracking off the allocator is a plain pass-through: the platform
// sees exactly the requested size and the caller gets the platform's own
// pointer, which goes back to the platform's free unchanged.
TEST(AllocatorTest, UntrackedRequestsReachThePlatformUnchanged) {
  ASSERT_EQ(0u, allocation_tracker_live_count());
  for (const AllocFunction& f : kAllocFunctions) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{17}, size_t{4096}}) {
      SCOPED_TRACE(testing::Message() << f.name << "(" << size << ")");
      // A new fake for each size starts with empty lists, so each comparison sees exactly one
      // block.
      ScopedFakePlatform platform;
      void* ptr = f.alloc(size);
      ASSERT_EQ(std::vector<size_t>{size}, fake_platform.requested);
      ASSERT_EQ(std::vector<void*>{ptr}, fake_platform.returned);
      osi_free(ptr);
      EXPECT_EQ(std::vector<void*>{ptr}, fake_platform.released);
    }
  }
}

// The fake's malloc fills its blocks with 0xA5, so an osi_calloc that took memory from there
// without clearing it would fail here.
TEST(AllocatorTest, CallocZeroFillsWhatMallocWouldNot) {
  ScopedFakePlatform platform;
  for (size_t size : {size_t{1}, size_t{8}, size_t{100}, size_t{1000}}) {
    unsigned char* bytes = static_cast<unsigned char*>(osi_calloc(size));
    std::vector<unsigned char> copy(bytes, bytes + size);
    EXPECT_EQ(std::vector<unsigned char>(size, 0), copy) << size;
    osi_free(bytes);
  }
}

TEST(AllocatorTest, TablesUseTheAllocator) {
  ScopedFakePlatform platform;
  unsigned char* zeroed =
      static_cast<unsigned char*>(allocator_calloc.alloc(32));
  EXPECT_EQ(std::vector<unsigned char>(32, 0),
            std::vector<unsigned char>(zeroed, zeroed + 32));
  void* plain = allocator_malloc.alloc(16);
  // The blocks go back in the order they were made, because the last check compares the two lists
  // element by element.
  allocator_calloc.free(zeroed);
  allocator_malloc.free(plain);
  EXPECT_EQ(2u, fake_platform.requested.size());
  EXPECT_EQ(fake_platform.returned, fake_platform.released);
}

TEST(AllocatorTest, FreeOfNullDoesNotReachTrackerChecks) {
  // With tracking on, a null pointer must not be mistaken for an unknown
  // block.
  allocation_tracker_init();
  osi_free(nullptr);
  EXPECT_EQ(0u, allocation_tracker_live_count());
  allocation_tracker_reset();
}

TEST(AllocatorDeathTest, PlatformOutOfMemoryEndsTheProcess) {
  for (const AllocFunction& f : kAllocFunctions) {
    for (size_t size : {size_t{0}, size_t{64}}) {
      // The fake is installed inside the child process, so the parent keeps its platform. The fail
      // flag has to be set after the scoped object is built, as its constructor resets the records
      // and the flag.
      EXPECT_DEATH(
          {
            ScopedFakePlatform platform;
            fake_platform.fail = true;
            f.alloc(size);
          },
          HasSubstr(std::string(f.name) + ": assertion \"ptr\" failed"))
          << f.name << "(" << size << ")";
    }
  }
}

}  // namespace
