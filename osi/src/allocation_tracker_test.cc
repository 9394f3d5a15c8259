/*
 * Exercises the allocation tracker through the osi allocation calls and through its own notify
 * calls, with tracking on and off. Tracking is process-wide state, so the fixture switches it on
 * before each of its tests and resets it afterwards. A reset asserts that no block is live, which
 * obliges these tests to release all they allocate. Where the exact size or address matters, a
 * fake platform records what reaches it. The misuse cases run as death tests, so the state they
 * leave behind ends with the child process.
 */
#include "osi/allocation_tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <thread>
#include <vector>

#include "fake_platform_allocator.h"
#include "osi/allocator.h"

namespace {

using osi_testing::fake_platform;
using osi_testing::ScopedFakePlatform;
using ::testing::HasSubstr;

// Bytes in each guard. A tracked block has one before and one after the caller's bytes, so 13
// bytes need 13 + 2 * 8 = 29.
constexpr size_t kCanary = 8;

// A test that leaves a block live brings down the process in TearDown, because the reset asserts
// on it.
class TrackerOnTest : public ::testing::Test {
 protected:
  void SetUp() override { allocation_tracker_init(); }
  void TearDown() override { allocation_tracker_reset(); }
};

TEST_F(TrackerOnTest, TrackedBlockSitsBetweenCanaries) {
  ScopedFakePlatform platform;
  for (size_t size : {size_t{0}, size_t{1}, size_t{13}, size_t{256}}) {
    SCOPED_TRACE(size);
    // Only the records are cleared here, so the lists below describe a single size. The fake
    // itself stays installed until the scoped object goes.
    fake_platform = osi_testing::FakePlatform();
    unsigned char* ptr = static_cast<unsigned char*>(osi_malloc(size));
    // Size 0 still needs both guards, so the platform must see a request for 16 bytes.
    ASSERT_EQ(std::vector<size_t>{size + 2 * kCanary}, fake_platform.requested);
    ASSERT_EQ(1u, fake_platform.returned.size());
    unsigned char* block =
        static_cast<unsigned char*>(fake_platform.returned[0]);
    // The caller gets an address 8 bytes into the block. For size 13 the trailing guard then
    // starts at block + 21.
    EXPECT_EQ(block + kCanary, ptr);
    // Both guards hold the same pattern, and it is not the fill of the
    // caller's bytes.
    EXPECT_EQ(0, memcmp(block, ptr + size, kCanary));
    // The caller may use every byte it asked for without touching a guard.
    memset(ptr, 0x5A, size);
    EXPECT_EQ(1u, allocation_tracker_live_count());
    osi_free(ptr);
    // The platform must get back the start of its own block, not the caller's pointer, so the free
    // path has to undo the 8-byte shift.
    EXPECT_EQ(std::vector<void*>{block}, fake_platform.released);
    EXPECT_EQ(0u, allocation_tracker_live_count());
  }
}

TEST_F(TrackerOnTest, CallocZeroFillsCallerBytes) {
  // The whole 56-byte block comes zeroed from the platform. Writing the guards afterwards must not
  // reach into the 40 bytes between them.
  unsigned char* ptr = static_cast<unsigned char*>(osi_calloc(40));
  EXPECT_EQ(std::vector<unsigned char>(40, 0),
            std::vector<unsigned char>(ptr, ptr + 40));
  osi_free(ptr);
}

TEST_F(TrackerOnTest, CleanCycleLeavesTableEmpty) {
  std::vector<void*> blocks;
  for (size_t i = 0; i < 50; ++i) {
    // Index 0 asks for zero bytes, and that block counts as live like the others.
    blocks.push_back(i % 2 ? osi_malloc(i) : osi_calloc(i));
    EXPECT_EQ(i + 1, allocation_tracker_live_count());
  }
  // Release out of order.
  for (size_t i = 0; i < blocks.size(); i += 2) osi_free(blocks[i]);
  // The even indices 0 to 48 are 25 blocks, which leaves the 25 odd ones live.
  EXPECT_EQ(25u, allocation_tracker_live_count());
  for (size_t i = 1; i < blocks.size(); i += 2) osi_free(blocks[i]);
  EXPECT_EQ(0u, allocation_tracker_live_count());
}

// Nothing is asserted inside the threads. A lost or mixed-up record would show as a tracker
// assertion during a free or as a count other than zero at the end.
TEST_F(TrackerOnTest, ThreadsAllocateAndReleaseConcurrently) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        void* a =
            osi_malloc(static_cast<size_t>(i % 64) + static_cast<size_t>(t));
        void* b = osi_calloc(16);
        osi_free(a);
        osi_free(b);
      }
    });
  }
  // The count is final only once all threads are done, and destroying a thread that is still
  // joinable would end the process.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0u, allocation_tracker_live_count());
}

TEST_F(TrackerOnTest, SizeWithCanaries) {
  EXPECT_EQ(2 * kCanary, allocation_tracker_size_with_canaries(0));
  EXPECT_EQ(100 + 2 * kCanary, allocation_tracker_size_with_canaries(100));
}

TEST_F(TrackerOnTest, NullPassesThrough) {
  // A null result must come back as null, with no guard offset added and no record made, even
  // though a size is given.
  EXPECT_EQ(nullptr, allocation_tracker_notify_alloc(42, nullptr, 8));
  EXPECT_EQ(nullptr, allocation_tracker_notify_free(42, nullptr));
  EXPECT_EQ(0u, allocation_tracker_live_count());
}

TEST(TrackerOffTest, CallsPassThroughUnchanged) {
  ASSERT_EQ(0u, allocation_tracker_live_count());
  int block;
  EXPECT_EQ(77u, allocation_tracker_size_with_canaries(77));
  // With tracking off the address must come back without the 8-byte shift, so a plain int can
  // stand for a block.
  EXPECT_EQ(&block, allocation_tracker_notify_alloc(42, &block, 4));
  EXPECT_EQ(&block, allocation_tracker_notify_free(42, &block));
  EXPECT_EQ(0u, allocation_tracker_live_count());
}

TEST(TrackerOffTest, SwitchingOffRestoresPassThrough) {
  // The second round shows that tracking can be switched on again after a reset.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    allocation_tracker_init();
    void* tracked = osi_malloc(10);
    EXPECT_EQ(1u, allocation_tracker_live_count());
    osi_free(tracked);
    allocation_tracker_reset();

    // The fake goes in only after the tracked block has been released, so its records hold just
    // the untracked request of 10 bytes, not 26.
    ScopedFakePlatform platform;
    void* ptr = osi_malloc(10);
    EXPECT_EQ(std::vector<size_t>{10}, fake_platform.requested);
    EXPECT_EQ(std::vector<void*>{ptr}, fake_platform.returned);
    EXPECT_EQ(0u, allocation_tracker_live_count());
    osi_free(ptr);
    EXPECT_EQ(std::vector<void*>{ptr}, fake_platform.released);
  }
  allocation_tracker_reset();  // already off: does nothing
  EXPECT_EQ(0u, allocation_tracker_live_count());
}

// Every misuse the tracker catches ends the process with its assertion.
TEST(TrackerDeathTest, MisuseEndsTheProcess) {
  // The report is a substring looked for in the child's error output, and the misuse runs with
  // tracking already on.
  struct Case {
    const char* name;
    std::function<void()> misuse;
    const char* report;
  };
  const Case cases[] = {
      {"double release",
       [] {
         void* ptr = osi_malloc(16);
         osi_free(ptr);
         osi_free(ptr);
       },
       "allocation_tracker_notify_free: assertion \"allocation\" failed"},
      {"unknown address",
       [] {
         // The offset leaves 8 bytes of the buffer ahead of the pointer, as a real block would
         // have for its leading guard.
         static char not_ours[32];
         osi_free(not_ours + 8);
       },
       "allocation_tracker_notify_free: assertion \"allocation\" failed"},
      {"another allocator",
       [] {
         // The block is recorded under osi_malloc's id 42, so releasing it under 7 finds the
         // record but not a matching owner.
         void* ptr = osi_malloc(16);
         allocation_tracker_notify_free(7, ptr);
       },
       "assertion \"allocation->allocator_id == allocator_id\" failed"},
      {"overwritten leading canary",
       [] {
         char* ptr = static_cast<char*>(osi_malloc(16));
         // Offset -3 is index 5 of the leading guard. The XOR changes the byte whatever the
         // pattern holds there.
         ptr[-3] ^= 0x1;
         osi_free(ptr);
       },
       "assertion \"beginning_canary[i] == canary[i]\" failed"},
      {"overwritten trailing canary",
       [] {
         char* ptr = static_cast<char*>(osi_malloc(16));
         ptr[16 + 5] ^= 0x1;
         osi_free(ptr);
       },
       "assertion \"end_canary[i] == canary[i]\" failed"},
      {"one byte past the end",
       [] {
         char* ptr = static_cast<char*>(osi_calloc(5));
         // This stores a fixed value instead of flipping a bit, so it is caught only because the
         // first guard byte is not zero.
         ptr[5] = 0;
         osi_free(ptr);
       },
       "assertion \"end_canary[i] == canary[i]\" failed"},
      {"live address handed out twice",
       [] {
         static char block[64];
         allocation_tracker_notify_alloc(42, block, 8);
         allocation_tracker_notify_alloc(42, block, 8);
       },
       "allocation_tracker_notify_alloc: assertion \"allocation->freed\" "
       "failed"},
      {"switched off with a live block",
       [] {
         osi_malloc(4);
         allocation_tracker_reset();
       },
       "allocation_tracker_reset: assertion \"live_blocks == 0\" failed"},
      {"switched on twice", [] { allocation_tracker_init(); },
       "allocation_tracker_init: assertion"},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(
        {
          allocation_tracker_init();
          c.misuse();
        },
        HasSubstr(c.report))
        << c.name;
  }
}

// For a 4-byte block, ptr[-8] and ptr[4] are index 0 of their guards, while ptr[-1] is index 7 of
// the leading one.
TEST(TrackerDeathTest, LeadingCanaryIsCheckedBeforeTrailing) {
  // Both guards damaged at the same index: the leading one is reported.
  EXPECT_DEATH(
      {
        allocation_tracker_init();
        char* ptr = static_cast<char*>(osi_malloc(4));
        ptr[-8] ^= 0x1;
        ptr[4] ^= 0x1;
        osi_free(ptr);
      },
      HasSubstr("beginning_canary[i] == canary[i]"));
  // A trailing guard damaged at a lower index than the leading one is
  // reported first: the indices are walked in step.
  EXPECT_DEATH(
      {
        allocation_tracker_init();
        char* ptr = static_cast<char*>(osi_malloc(4));
        ptr[-1] ^= 0x1;
        ptr[4] ^= 0x1;
        osi_free(ptr);
      },
      HasSubstr("end_canary[i] == canary[i]"));
}

}  // namespace
