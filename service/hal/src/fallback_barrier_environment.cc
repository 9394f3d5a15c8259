// Linked into the tests of code built on the per-thread records: with
// BT_TEST_FALLBACK_BARRIER set they run the path taken where the kernel has
// no membarrier.
#include <gtest/gtest.h>

#include <cstdlib>

#include "service/hal/thread_record.h"

namespace {

class FallbackBarrierEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (getenv("BT_TEST_FALLBACK_BARRIER") != nullptr) {
      bluetooth::hal::thread_record::UseFallbackBarrierForTesting();
    }
  }
};

::testing::Environment* const kFallbackBarrierEnvironment =
    ::testing::AddGlobalTestEnvironment(new FallbackBarrierEnvironment);

}  // namespace
