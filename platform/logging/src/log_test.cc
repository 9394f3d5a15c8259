/*
 * Checks the platform log at both outputs: the fixture's sink collects formatted lines into a
 * vector, while the death tests run their statements in a child process and match what it wrote to
 * standard error.
 */
#include "platform/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Line {
  platform_log_priority_t priority;
  std::string tag;
  std::string message;
};

void Collect(void* context, platform_log_priority_t priority, const char* tag,
             const char* message) {
  static_cast<std::vector<Line>*>(context)->push_back({priority, tag, message});
}

class PlatformLogTest : public ::testing::Test {
 protected:
  void SetUp() override { platform_log_set_sink(&Collect, &lines_); }
  // The sink holds a pointer to lines_, so it is removed before the fixture is destroyed.
  void TearDown() override { platform_log_set_sink(nullptr, nullptr); }
  std::vector<Line> lines_;
};

TEST_F(PlatformLogTest, SinkReceivesFormattedLine) {
  LOG_ERROR("bt_osi_semaphore", "%s unable to post to semaphore: %s",
            "semaphore_post", "Bad file descriptor");
  ASSERT_EQ(1u, lines_.size());
  EXPECT_EQ(PLATFORM_LOG_ERROR, lines_[0].priority);
  EXPECT_EQ("bt_osi_semaphore", lines_[0].tag);
  EXPECT_EQ("semaphore_post unable to post to semaphore: Bad file descriptor",
            lines_[0].message);
}

TEST(PlatformLogDeathTest, ErrorLineReachesStandardErrorInOneLine) {
  EXPECT_EXIT(
      {
        LOG_ERROR("bt_osi_semaphore", "%s failed: %d", "op", 5);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "E bt_osi_semaphore: op failed: 5\n");
}

// Relies on BT_PLATFORM_LOG_LEVEL being unset in the environment: "debug" would let the quiet line
// through and "error" would drop the loud one.
TEST(PlatformLogDeathTest, DebugLineIsDroppedByDefault) {
  EXPECT_EXIT(
      {
        LOG_DEBUG("tag", "quiet");
        LOG_WARN("tag", "loud");
        _exit(0);
      },
      ::testing::ExitedWithCode(0),
      ::testing::AllOf(::testing::HasSubstr("W tag: loud"),
                       ::testing::Not(::testing::HasSubstr("quiet"))));
}

TEST(PlatformLogDeathTest, AssertionNamesFileLineFunctionAndCondition) {
  const int* pointer = nullptr;
  // The condition is turned into text before macro expansion, so NULL appears as written; __func__
  // inside a gtest body is TestBody.
  EXPECT_DEATH(platform_assert(pointer != NULL),
               "log_test\\.cc:[0-9]+: .*TestBody.*: assertion \"pointer != "
               "NULL\" failed");
}

}  // namespace
