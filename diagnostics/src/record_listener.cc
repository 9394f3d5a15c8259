// Ties the HAL boundary, the session record, the contract monitor and the
// HTML report to the test framework. During static initialisation it
// installs the boundary into the interface layer and registers a listener
// that starts and ends each test's record, points the JSON report at the
// record file, lists contract warnings per test, turns them into failures in
// strict mode, fails a test whose module called back on the thread that
// holds an interface lock, writes the HTML report as the tests end, and at
// the end of the run says on standard output what it wrote and sets the
// exit status for what the framework's status cannot say (see README, "Exit
// status").
//
// When a report is requested, SIGINT and SIGTERM are taken by a thread of
// this listener (they are blocked in every other thread): it writes the
// report of the tests so far, marked as interrupted, and ends the process
// with the same signal.
//
// All of it, but the signal thread, runs on the test thread, in the
// framework's listener calls.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/hal_boundary.h"
#include "diagnostics/hal_record.h"
#include "diagnostics/html_report.h"
#include "diagnostics/json_report.h"
#include "diagnostics/output_file.h"
#include "diagnostics/settings.h"
#include "platform/logging.h"
#include "platform/safe_text.h"

namespace {

namespace record = bluetooth::hal::record;

const bluetooth::diagnostics::Settings& Settings() {
  return bluetooth::diagnostics::RunSettings();
}

// Exit statuses beyond the framework's 0 and 1.
constexpr int kExitOutputIncomplete = 3;
constexpr int kExitNoTestSelected = 4;

// Warnings and boundary events shown after a failure, at most.
constexpr size_t kWarningsAfterFailure = 5;
constexpr size_t kEventsAfterFailure = 6;

std::string FailureText(const testing::TestPartResult& part) {
  std::string text;
  if (part.file_name() != nullptr) {
    text += part.file_name();
    if (part.line_number() >= 0)
      text += ":" + std::to_string(part.line_number());
    text += ": ";
  }
  text += part.message();
  return text;
}

int EnvInt(const char* name, int fallback) {
  const char* value = getenv(name);
  if (value == nullptr || value[0] == '\0') return fallback;
  char* end = nullptr;
  const long parsed = strtol(value, &end, 10);
  return *end == '\0' ? static_cast<int>(parsed) : fallback;
}

// The report path of this run: BT_REPORT_HTML with the shard index put in
// under sharding.
std::string ReportPathOfThisRun() {
  const std::string& path = Settings().report_path;
  if (path.empty()) return "";
  const int total = EnvInt("GTEST_TOTAL_SHARDS", 1);
  const int index = EnvInt("GTEST_SHARD_INDEX", 0);
  return bt_report::ShardedPath(path, index, total > 1 ? total : 1);
}

class RecordListener : public testing::EmptyTestEventListener {
 public:
  RecordListener() : report_path_(ReportPathOfThisRun()) {
    if (!report_path_.empty())
      writer_ = std::make_unique<bt_report::ReportWriter>(report_path_);
  }

  // The signal thread's part: writes the report of the tests so far and of
  // the test that was running, marked as interrupted.
  void Interrupted(int signal_number) {
    const std::string what = std::string("The run was interrupted by ") +
                             (signal_number == SIGINT ? "SIGINT" : "SIGTERM") +
                             ": this report holds the tests up to then.";
    std::shared_ptr<record::TestRecord> current = record::CurrentSnapshot();
    bt_report::TestOutcome outcome;
    const bt_report::TestOutcome* running = nullptr;
    if (current && !current->name.empty()) {
      outcome.name = current->name;
      outcome.verdict = bt_report::Verdict::kInterrupted;
      outcome.failures.push_back(what);
      outcome.record = current;
      running = &outcome;
    }
    std::string error;
    if (writer_->Finish(record::LoadedModule(), record::RunNotes(), running,
                        what, &error)) {
      fprintf(stderr, "\n%s HTML report: %s\n", what.c_str(),
              bt_text::ForTerminal(report_path_).c_str());
    } else {
      fprintf(stderr, "\n%s %s\n", what.c_str(), error.c_str());
    }
    fflush(stderr);
  }

  bool WantsSignals() const { return writer_ != nullptr; }

  void OnTestProgramStart(const testing::UnitTest& /*unit*/) override {
    // Empty settings would otherwise pass unnoticed.
    for (const char* name : {"BT_RECORD_DIR", "BT_REPORT_HTML"}) {
      const char* value = getenv(name);
      if (value != nullptr && value[0] == '\0') {
        LOG(WARNING) << name << " is set but empty, so nothing is written for "
                     << "it: set it to "
                     << (strcmp(name, "BT_RECORD_DIR") == 0
                             ? "a folder for the record files"
                             : "the report's file")
                     << ", or unset it";
      }
    }
  }

  void OnTestIterationStart(const testing::UnitTest& /*unit*/,
                            int iteration) override {
    iteration_ = iteration;
  }

  void OnTestStart(const testing::TestInfo& info) override {
    // Violations noted outside any test belong to none; warnings there are
    // counted at the end.
    record::TakeHardViolations();
    if (!record::Capturing()) return;
    TakeOutsideWarnings();
    record::BeginTest(
        FullName(info),
        iteration_ > 0 ? "iteration" + std::to_string(iteration_) : "");
  }

  // After each failure the framework printed: the last events at the HAL
  // boundary (a timeout's message has them already) and the test's contract
  // warnings so far, which often explain it.
  void OnTestPartResult(const testing::TestPartResult& part) override {
    if (!part.failed() || !record::Capturing()) return;
    if (strstr(part.message(), "Last recorded events at the HAL boundary") ==
        nullptr) {
      const std::string recent = record::RecentEventsText(kEventsAfterFailure);
      if (!recent.empty()) printf("%s\n", recent.c_str() + 1);
    }
    size_t not_kept = 0;
    const std::vector<std::string> warnings =
        record::CurrentWarnings(&not_kept);
    if (warnings.empty()) {
      fflush(stdout);
      return;
    }
    std::string text = "HAL contract warnings in this test so far (" +
                       std::to_string(warnings.size() + not_kept) + "):";
    for (size_t i = 0; i < warnings.size() && i < kWarningsAfterFailure; ++i)
      text += "\n  " + warnings[i];
    const size_t more = warnings.size() + not_kept -
                        std::min(warnings.size(), kWarningsAfterFailure);
    if (more > 0) text += "\n  ... and " + std::to_string(more) + " more";
    printf("%s\n", text.c_str());
    fflush(stdout);
  }

  void OnTestEnd(const testing::TestInfo& info) override {
    const std::vector<std::string> hard = record::TakeHardViolations();
    for (const std::string& violation : hard) ADD_FAILURE() << violation;
    if (!record::Capturing()) return;
    std::shared_ptr<record::TestRecord> done = record::EndTest();
    if (done) {
      ++tests_recorded_;
      if (!done->file_path.empty() && done->file_error.empty()) {
        ++record_files_;
        testing::Test::RecordProperty("hal_record",
                                      bt_text::ForDocument(done->file_path));
      } else if (!done->file_error.empty()) {
        testing::Test::RecordProperty("hal_record_error",
                                      bt_text::ForDocument(done->file_error));
      }
    }
    if (done && !done->warnings.empty()) {
      warnings_ += done->warnings.size() + done->warnings_not_kept;
      ++tests_with_warnings_;
      std::string joined;
      for (const std::string& w : done->warnings) {
        if (!joined.empty()) joined += "\n";
        joined += bt_text::ForDocument(w);
      }
      if (done->warnings_not_kept > 0) {
        joined += "\n(" + std::to_string(done->warnings_not_kept) +
                  " more, in the record file)";
      }
      testing::Test::RecordProperty("hal_contract_warnings", joined);
      if (Settings().strict) {
        for (const std::string& w : done->warnings) {
          // A hard violation has failed the test already.
          if (std::find(hard.begin(), hard.end(), w) != hard.end()) continue;
          ADD_FAILURE() << w << " (strict contract mode, BT_CONTRACT_STRICT=1)";
        }
        if (done->warnings_not_kept > 0) {
          ADD_FAILURE() << done->warnings_not_kept
                        << " more contract warnings (strict contract mode, "
                           "BT_CONTRACT_STRICT=1; the record file, if any, has "
                           "every one)";
        }
      }
    }
    if (!writer_) return;
    bt_report::TestOutcome outcome;
    outcome.name = FullName(info);
    const testing::TestResult* result = info.result();
    outcome.verdict = result->Skipped()  ? bt_report::Verdict::kSkipped
                      : result->Failed() ? bt_report::Verdict::kFailed
                                         : bt_report::Verdict::kPassed;
    for (int i = 0; i < result->total_part_count(); ++i) {
      const testing::TestPartResult& part = result->GetTestPartResult(i);
      if (part.failed()) outcome.failures.push_back(FailureText(part));
      if (part.skipped()) outcome.skip_reason = part.message();
    }
    // In a soak, a passing run with nothing to say is listed without its
    // timeline once the test's timeline has been drawn.
    const bool plain =
        outcome.verdict == bt_report::Verdict::kPassed &&
        (!done || (done->warnings.empty() && done->warnings_not_kept == 0 &&
                   done->timed_out_waits == 0));
    outcome.draw_timeline = !plain || drawn_.insert(outcome.name).second;
    outcome.record = std::move(done);
    writer_->AddTest(outcome);
  }

  void OnTestProgramEnd(const testing::UnitTest& unit) override {
    int status = unit.Passed() ? 0 : 1;
    if (unit.total_test_count() > 0 && unit.test_to_run_count() == 0) {
      printf(
          "No test was selected (--gtest_filter=%s matches none of the %d "
          "tests; --gtest_list_tests lists them): nothing was tested.\n",
          bt_text::ForTerminal(testing::GTEST_FLAG(filter)).c_str(),
          unit.total_test_count());
      status = kExitNoTestSelected;
    }
    if (record::Capturing()) {
      const size_t outside = TakeOutsideWarnings();
      if (outside > 0 && Settings().strict && status == 0) {
        printf(
            "%zu HAL contract warnings arrived outside any test (after the "
            "last one ended): they fail the run in strict contract mode "
            "(BT_CONTRACT_STRICT=1); the log has them.\n",
            outside);
        status = 1;
      }
      printf("HAL contract warnings: %zu", warnings_);
      if (warnings_ > 0) printf(" in %zu tests", tests_with_warnings_);
      if (outside > 0) printf(", and %zu outside any test", outside);
      printf("\n");
      if (!Settings().record_dir.empty()) {
        printf("HAL record: %zu of %zu test records written in %s\n",
               record_files_, tests_recorded_,
               bt_text::ForTerminal(Settings().record_dir).c_str());
      }
    }
    if (writer_) {
      std::string error;
      if (writer_->Finish(record::LoadedModule(), record::RunNotes(), nullptr,
                          "", &error)) {
        printf("HTML report: %s\n", bt_text::ForTerminal(report_path_).c_str());
      } else {
        LOG(ERROR) << error;
        printf("HTML report: not written: %s\n", error.c_str());
        bt_output::NoteOutputFailure();
      }
    }
    // Put back the UTF-8 that the framework's JSON writer escaped byte by
    // byte.
    const std::string json_report =
        bt_report::JsonReportPath(testing::GTEST_FLAG(output));
    if (!json_report.empty()) {
      std::string error;
      if (!bt_report::RepairJsonReportFile(json_report, &error)) {
        LOG(ERROR) << error;
        bt_output::NoteOutputFailure();
      }
    }
    if (bt_output::OutputFailures() > 0) {
      printf(
          "Some requested output could not be written completely (see the "
          "error lines above).\n");
      if (status == 0) status = kExitOutputIncomplete;
    }
    fflush(stdout);
    // The framework's own status can only say passed or failed.
    if (status != (unit.Passed() ? 0 : 1)) exit(status);
  }

 private:
  static std::string FullName(const testing::TestInfo& info) {
    return std::string(info.test_suite_name()) + "." + info.name();
  }

  // Ends the record of what arrived outside any test and counts its
  // warnings.
  size_t TakeOutsideWarnings() {
    std::shared_ptr<record::TestRecord> outside = record::EndTest();
    if (!outside) return outside_warnings_;
    outside_warnings_ += outside->warnings.size() + outside->warnings_not_kept;
    return outside_warnings_;
  }

  const std::string report_path_;
  std::unique_ptr<bt_report::ReportWriter> writer_;
  int iteration_ = 0;
  size_t tests_recorded_ = 0;
  size_t record_files_ = 0;
  size_t warnings_ = 0;
  size_t tests_with_warnings_ = 0;
  size_t outside_warnings_ = 0;
  std::set<std::string> drawn_;  // tests whose timeline the report has
};

// Waits for SIGINT or SIGTERM (blocked in every thread started after this,
// the module's among them), writes the interrupted report and ends the
// process with the same signal. A signal the program was started with
// ignored stays ignored.
void WatchSignals(RecordListener* listener) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction current;
    if (sigaction(signal_number, nullptr, &current) == 0 &&
        current.sa_handler != SIG_IGN) {
      sigaddset(&set, signal_number);
    }
  }
  if (sigisemptyset(&set)) return;
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  std::thread([listener, set] {
    int signal_number = 0;
    if (sigwait(&set, &signal_number) != 0) return;
    listener->Interrupted(signal_number);
    signal(signal_number, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(signal_number);
  }).detach();
}

// The framework owns the listener once appended.
// The boundary goes in before any test brings the interface layer up.
const bool g_registered = [] {
  bluetooth::hal::boundary::Install();
  auto* listener = new RecordListener;
  testing::UnitTest::GetInstance()->listeners().Append(listener);
  if (listener->WantsSignals()) WatchSignals(listener);
  return true;
}();

}  // namespace
