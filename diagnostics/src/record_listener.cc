// Ties the HAL boundary, the session record, the contract monitor and the
// HTML report to the test framework. During static initialisation it
// installs the boundary into the interface layer and registers a listener
// that starts and ends each test's record, points the JSON report at the
// record file, lists contract warnings per test, turns them into failures in
// strict mode, fails a test whose module called back on the thread that
// holds an interface lock, and writes the HTML report at the end of the run.
//
// All of it runs on the test thread, in the framework's listener calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/hal_boundary.h"
#include "diagnostics/hal_record.h"
#include "diagnostics/html_report.h"
#include "diagnostics/settings.h"
#include "platform/logging.h"

namespace {

namespace record = bluetooth::hal::record;

const bluetooth::diagnostics::Settings& Settings() {
  return bluetooth::diagnostics::RunSettings();
}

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

class RecordListener : public testing::EmptyTestEventListener {
 public:
  void OnTestIterationStart(const testing::UnitTest& /*unit*/,
                            int iteration) override {
    iteration_ = iteration;
  }

  void OnTestStart(const testing::TestInfo& info) override {
    // Violations noted outside any test belong to none.
    record::TakeHardViolations();
    if (!record::Capturing()) return;
    const std::string path = record::BeginTest(
        FullName(info),
        iteration_ > 0 ? "iteration" + std::to_string(iteration_) : "");
    if (!path.empty()) {
      testing::Test::RecordProperty("hal_record", path);
    }
  }

  void OnTestEnd(const testing::TestInfo& info) override {
    const std::vector<std::string> hard = record::TakeHardViolations();
    for (const std::string& violation : hard) ADD_FAILURE() << violation;
    if (!record::Capturing()) return;
    std::shared_ptr<record::TestRecord> done = record::EndTest();
    if (done && !done->warnings.empty()) {
      std::string joined;
      for (const std::string& w : done->warnings) {
        if (!joined.empty()) joined += "\n";
        joined += w;
      }
      testing::Test::RecordProperty("hal_contract_warnings", joined);
      if (Settings().strict) {
        for (const std::string& w : done->warnings) {
          // A hard violation has failed the test already.
          if (std::find(hard.begin(), hard.end(), w) != hard.end()) continue;
          ADD_FAILURE() << w << " (strict contract mode, BT_CONTRACT_STRICT=1)";
        }
      }
    }
    if (Settings().report_path.empty()) return;
    bt_report::TestOutcome outcome;
    outcome.name = FullName(info);
    const testing::TestResult* result = info.result();
    outcome.verdict = result->Skipped()  ? bt_report::Verdict::kSkipped
                      : result->Failed() ? bt_report::Verdict::kFailed
                                         : bt_report::Verdict::kPassed;
    for (int i = 0; i < result->total_part_count(); ++i) {
      const testing::TestPartResult& part = result->GetTestPartResult(i);
      if (part.failed()) outcome.failures.push_back(FailureText(part));
    }
    outcome.record = std::move(done);
    report_.tests.push_back(std::move(outcome));
  }

  void OnTestProgramEnd(const testing::UnitTest& /*unit*/) override {
    if (!record::Capturing() || Settings().report_path.empty()) return;
    report_.module = record::LoadedModule();
    report_.notes = record::RunNotes();
    std::string error;
    if (!bt_report::WriteHtml(Settings().report_path, report_, &error)) {
      LOG(ERROR) << error;
    }
  }

 private:
  static std::string FullName(const testing::TestInfo& info) {
    return std::string(info.test_suite_name()) + "." + info.name();
  }

  int iteration_ = 0;
  bt_report::RunReport report_;
};

// The framework owns the listener once appended. The boundary goes in
// before any test brings the interface layer up.
const bool g_registered = [] {
  bluetooth::hal::boundary::Install();
  testing::UnitTest::GetInstance()->listeners().Append(new RecordListener);
  return true;
}();

}  // namespace
