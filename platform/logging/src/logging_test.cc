/*
 * Drives the logging macros and reads back, through a LogCapture or a child process's standard
 * error, what they wrote. Captured text alone cannot show whether a suppressed statement still
 * evaluated its operands, so FormatCounter counts each time it is streamed. The severity and
 * verbose settings outlive a test, which is why the fixture puts them back. Tests that end the
 * process are death tests and do without the fixture.
 */
#include "platform/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Counts how often it was formatted into a stream.
struct FormatCounter {
  // Points at a counter in the test body, which must outlive the logging statement; the temporary
  // itself is gone once that statement ends.
  int* count;
};
std::ostream& operator<<(std::ostream& out, const FormatCounter& counter) {
  ++*counter.count;
  return out << "counted";
}

class LoggingTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too. Without it, the ERROR minimum set by one test would drop the
  // INFO lines that later tests count.
  void TearDown() override {
    logging::SetVerboseLevel("logging_test", 0);
    logging::SetMinSeverity(logging::INFO);
  }
};

TEST_F(LoggingTest, WritesEachSeverityAsOneLine) {
  logging::LogCapture capture;
  LOG(INFO) << "info " << 1;
  LOG(WARNING) << "warning " << -2;
  LOG(ERROR) << "error " << true;
  const std::vector<logging::CapturedLine> lines = capture.Lines();
  // ASSERT rather than EXPECT: with fewer lines, the indexing below would read past the end of the
  // vector.
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(logging::INFO, lines[0].severity);
  EXPECT_EQ("info 1", lines[0].text);
  EXPECT_EQ(logging::WARNING, lines[1].severity);
  EXPECT_EQ("warning -2", lines[1].text);
  EXPECT_EQ(logging::ERROR, lines[2].severity);
  // A bool streams as 1 because boolalpha is not set.
  EXPECT_EQ("error 1", lines[2].text);
}

TEST_F(LoggingTest, DisabledSeverityFormatsNothing) {
  logging::LogCapture capture;
  logging::SetMinSeverity(logging::ERROR);
  int formatted = 0;
  LOG(INFO) << FormatCounter{&formatted};
  LOG(WARNING) << FormatCounter{&formatted};
  EXPECT_EQ(0, formatted);
  EXPECT_FALSE(capture.Contains("counted"));
  // Shows that the zero above came from the severity limit and not from a counter that never
  // counts.
  LOG(ERROR) << FormatCounter{&formatted};
  EXPECT_EQ(1, formatted);
  EXPECT_TRUE(capture.Contains("counted"));
}

TEST_F(LoggingTest, VerboseLinesFollowThisFilesLevel) {
  struct Case {
    int file_level;
    bool level1_written;
    bool level2_written;
  };
  const Case cases[] = {{0, false, false}, {1, true, false}, {2, true, true}};
  for (const Case& c : cases) {
    logging::SetVerboseLevel("logging_test", c.file_level);
    // A new capture for each case, so a line written in an earlier round cannot satisfy Contains
    // in this one.
    logging::LogCapture capture;
    int formatted = 0;
    VLOG(1) << "level one " << FormatCounter{&formatted};
    VLOG(2) << "level two " << FormatCounter{&formatted};
    EXPECT_EQ(c.level1_written, capture.Contains("level one")) << c.file_level;
    EXPECT_EQ(c.level2_written, capture.Contains("level two")) << c.file_level;
    // With file level 1 only VLOG(1) is written, so 1 + 0 = 1 value is formatted; with level 2 it
    // is 1 + 1 = 2.
    EXPECT_EQ(int{c.level1_written} + int{c.level2_written}, formatted)
        << "verbose values are formatted only when written, level "
        << c.file_level;
  }
}

TEST_F(LoggingTest, VerboseLevelOfAnotherFileDoesNotApply) {
  logging::SetVerboseLevel("some_other_file", 2);
  logging::LogCapture capture;
  VLOG(1) << "not for this file";
  EXPECT_FALSE(capture.Contains("not for this file"));
}

TEST_F(LoggingTest, LinesFromManyThreadsStayWhole) {
  logging::LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i)
        LOG(INFO) << "thread " << t << " line " << i;
    });
  }
  // All threads must finish before the lines are read, or the count could fall short of 4 * 100 =
  // 400.
  for (std::thread& thread : threads) thread.join();
  const std::vector<logging::CapturedLine> lines = capture.Lines();
  ASSERT_EQ(400u, lines.size());
  for (const logging::CapturedLine& line : lines) {
    // MatchesRegex has to match the whole text, so a line with part of another thread's line
    // spliced in fails.
    EXPECT_THAT(line.text, ::testing::MatchesRegex("thread [0-3] line [0-9]+"));
  }
}

TEST_F(LoggingTest, PassingCheckFormatsNothing) {
  int formatted = 0;
  CHECK(formatted == 0) << FormatCounter{&formatted};
  EXPECT_EQ(0, formatted);
}

TEST(LoggingDeathTest, FailedCheckWritesConditionAndMessageThenEnds) {
  const int value = 2;
  // The pattern is a regular expression, hence the escaped full stop; the condition is expected as
  // source text and the streamed value as 2.
  EXPECT_DEATH(CHECK(value == 3) << "streamed " << value,
               "Check failed: value == 3\\. streamed 2");
}

TEST(LoggingDeathTest, FatalMessageEndsTheProcess) {
  EXPECT_DEATH(LOG(FATAL) << "the end", "the end");
}

// Runs in a fresh process (the threadsafe style re-executes the binary), so
// logging is first used there: standard error must carry the line and no
// complaint about logging before initialisation.
TEST(LoggingDeathTest, FirstUseWritesToStandardErrorWithoutWarning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        LOG(WARNING) << "first line of this process";
        fflush(stderr);
        _exit(0);
      },
      ::testing::ExitedWithCode(0),
      ::testing::AllOf(HasSubstr("first line of this process"),
                       Not(HasSubstr("before InitGoogleLogging"))));
}

}  // namespace
