// For the fixtures' own tests: runs a fixture's SetUp and TearDown outside a
// test body and collects the failures they record in `failures`, instead of
// letting them fail the calling test.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

template <typename Fixture>
void RunSetUpAndTearDown(Fixture& fixture,
                         ::testing::TestPartResultArray* failures) {
  ::testing::ScopedFakeTestPartResultReporter reporter(
      ::testing::ScopedFakeTestPartResultReporter::
          INTERCEPT_ONLY_CURRENT_THREAD,
      failures);
  fixture.SetUp();
  fixture.TearDown();
}
