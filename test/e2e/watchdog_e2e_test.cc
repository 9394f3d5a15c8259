// End-to-end tests of what bounds a run and what makes its outputs safe:
// both programs against a module whose chosen call does not return or
// returns late (stuck_hal.c), and the framework's report asked for at paths
// where no report may be written.

#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "e2e_support.h"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

constexpr std::chrono::seconds kChildTimeLimit{60};

struct ChildRun {
  e2e::ChildResult child;
  int exit_code = -1;
  std::string dir;

  std::string Describe() const {
    return "exit " + std::to_string(exit_code) + "\nstdout:\n" +
           e2e::Tail(child.stdout_text) + "\nstderr:\n" +
           e2e::Tail(child.stderr_text);
  }
};

ChildRun RunProgram(const std::string& program,
                    const std::vector<std::string>& args, const Env& extra_env,
                    const std::string& dir) {
  Env env = {{"BT_STUCK_SIM", BT_SIM_MODULE_PATH}};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  ChildRun run;
  run.dir = dir;
  run.child =
      e2e::RunChild(program, args,
                    {"BT_SIM_", "BT_HAL_MODULE=", "BT_REPORT_", "BT_RECORD_",
                     "BT_STUCK_", "BT_SURFACE_", "GTEST_", "BT_CONTRACT_"},
                    env, kChildTimeLimit);
  run.exit_code = e2e::ExitCode(run.child);
  return run;
}

// The failures of `test` ("Suite.Test") in a JSON report, or null when the
// report does not list it.
const nlohmann::json* FindTest(const nlohmann::json& report,
                               const std::string& name) {
  if (!report.is_object() || !report.contains("testsuites")) return nullptr;
  for (const auto& suite : report["testsuites"]) {
    for (const auto& test : suite["testsuite"]) {
      if (suite["name"].get<std::string>() + "." +
              test["name"].get<std::string>() ==
          name) {
        return &test;
      }
    }
  }
  return nullptr;
}

// A call that never returns ends the run within its bound with status 6,
// naming the call and its bound, in either program; the reports of the run
// so far are written by the program itself, marked as ended by the stuck
// call: the JSON (or XML) report, the HTML report and the record file.
TEST(StuckCallEndToEnd, CallThatNeverReturnsEndsTheRunByName) {
  struct Case {
    const char* program_name;
    const char* program;
    const char* filter;
    const char* first_test;
    const char* call;
    const char* failure;  // what the failure starts with
    const char* format;   // of the framework's report
  };
  const Case cases[] = {
      {"bt_conformance", BT_CONFORMANCE_PATH, "*",
       "BluetoothTest.AdapterEnableDisable", "init",
       "init did not return within 800 ms (the report bound "
       "BT_REPORT_TIMEOUT_MS, 400 ms, plus 400 ms that a callback may wait "
       "for the interface lock during bring-up or clean-up): the call was "
       "made on the test thread",
       "json"},
      {"bt_conformance", BT_CONFORMANCE_PATH, "*",
       "BluetoothTest.AdapterEnableDisable", "enable",
       "enable did not return within 400 ms (the report bound, "
       "BT_REPORT_TIMEOUT_MS): the call was made on the test thread",
       "xml"},
      {"bt_conformance", BT_CONFORMANCE_PATH, "GattTest.*",
       "GattTest.GattClientRegister", "get_profile_interface",
       "get_profile_interface did not return within 800 ms", "json"},
      {"bt_surface", BT_SURFACE_PATH, "GattClientConnection.*",
       "GattClientConnection.ConnectAndDisconnectReportOnceWithOneConnId",
       "init", "init did not return within 800 ms (the report bound", "json"},
      {"bt_surface", BT_SURFACE_PATH, "GattClientConnection.*",
       "GattClientConnection.ConnectAndDisconnectReportOnceWithOneConnId",
       "enable", "enable did not return within 400 ms (the report bound, ",
       "json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program_name) + ", " + c.call + " stuck");
    const std::string dir = e2e::TempDir("bt_stuck_e2e");
    ASSERT_FALSE(dir.empty());
    const std::string report = dir + "/report." + c.format;
    const ChildRun run =
        RunProgram(c.program,
                   {std::string("--gtest_output=") + c.format + ":" + report,
                    std::string("--gtest_filter=") + c.filter},
                   {{"BT_HAL_MODULE", BT_STUCK_HAL_PATH},
                    {"BT_STUCK_CALL", c.call},
                    {"BT_REPORT_TIMEOUT_MS", "400"},
                    {"BT_RECORD_DIR", dir + "/records"},
                    {"BT_REPORT_HTML", dir + "/report.html"}},
                   dir);
    ASSERT_FALSE(run.child.timed_out) << run.Describe();
    EXPECT_EQ(6, run.exit_code) << run.Describe();
    EXPECT_NE(std::string::npos, run.child.stdout_text.find(c.failure))
        << run.Describe();

    const std::string text = e2e::ReadFile(report);
    if (std::string(c.format) == "json") {
      const nlohmann::json parsed =
          nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
      const nlohmann::json* test = FindTest(parsed, c.first_test);
      ASSERT_NE(nullptr, test) << text;
      EXPECT_EQ("INCOMPLETE", test->value("result", ""));
      ASSERT_TRUE(test->contains("failures")) << text;
      EXPECT_EQ(0u, (*test)["failures"][0]["failure"].get<std::string>().rfind(
                        c.failure, 0))
          << text;
      EXPECT_NE(std::string::npos,
                parsed.value("hal_run_ended", "").find(c.failure))
          << text;
      // The record file the report names ends with the reason.
      const std::string record = test->value("hal_record", "");
      ASSERT_FALSE(record.empty()) << text;
      const std::string lines = e2e::ReadFile(record);
      const size_t last = lines.rfind('\n', lines.size() - 2);
      const nlohmann::json end = nlohmann::json::parse(
          lines.substr(last == std::string::npos ? 0 : last + 1), nullptr,
          false);
      EXPECT_EQ("end", end.value("kind", "")) << lines;
      EXPECT_NE(std::string::npos, end.value("reason", "").find(c.failure));
    } else {
      EXPECT_NE(std::string::npos,
                text.find(std::string("<testcase name=\"AdapterEnableDisable\" "
                                      "status=\"run\" result=\"incomplete\"")))
          << text;
      EXPECT_NE(std::string::npos, text.find("</testsuites>")) << text;
    }
    const std::string html = e2e::ReadFile(dir + "/report.html");
    EXPECT_NE(std::string::npos, html.find("did not return within"))
        << run.Describe();
  }
}

// Bring-up and clean-up get the drop wait on top of the report bound, and
// the drop wait is the report bound: a cleanup slower than the bound, whose
// stack sends a report as it starts, fails by rule 3 naming the bound when
// the bound is shorter than the cleanup, and passes when it is longer.
TEST(StuckCallEndToEnd, SlowCleanupPassesWithinTheReportBound) {
  struct Case {
    const char* bound_ms;
    int exit_code;
    const char* failure;  // "" when the test passes
  };
  const Case cases[] = {
      {"1000", 1,
       "HAL contract rule 3: discovery_state_changed waited 1000 ms (the "
       "report bound, BT_REPORT_TIMEOUT_MS) for the adapter interface lock, "
       "which the adapter interface's cleanup holds"},
      {"3000", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("bound ") + c.bound_ms);
    const std::string dir = e2e::TempDir("bt_slow_cleanup_e2e");
    ASSERT_FALSE(dir.empty());
    const ChildRun run =
        RunProgram(BT_CONFORMANCE_PATH,
                   {"--gtest_filter=BluetoothTest.AdapterEnableDisable",
                    "--gtest_output=json:" + dir + "/report.json"},
                   {{"BT_HAL_MODULE", BT_STUCK_HAL_PATH},
                    {"BT_STUCK_CALL", "cleanup"},
                    {"BT_STUCK_MS", "1500"},
                    {"BT_REPORT_TIMEOUT_MS", c.bound_ms}},
                   dir);
    ASSERT_FALSE(run.child.timed_out) << run.Describe();
    EXPECT_EQ(c.exit_code, run.exit_code) << run.Describe();
    const std::string report = e2e::ReadFile(dir + "/report.json");
    if (c.failure[0] != '\0') {
      EXPECT_NE(std::string::npos, report.find(c.failure)) << report;
    } else {
      EXPECT_EQ(std::string::npos, report.find("\"failures\": [")) << report;
    }
  }
}

// The framework's report goes where the user asked only through the
// program's own writer: a device, a FIFO (with no reader: the run must not
// wait for one) or a symbolic link at that path is refused by name, nothing
// is written through the link, and the run exits 3 with the path and the
// cause; the run itself passed.
TEST(FrameworkReportEndToEnd, UnsafeReportPathIsRefusedByName) {
  const std::string dir = e2e::TempDir("bt_framework_report_e2e");
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(0, mkfifo((dir + "/fifo").c_str(), 0600));
  {
    FILE* target = fopen((dir + "/target").c_str(), "w");
    ASSERT_NE(nullptr, target);
    fputs("keep", target);
    fclose(target);
  }
  ASSERT_EQ(0, symlink((dir + "/target").c_str(), (dir + "/link").c_str()));
  struct Case {
    std::string flag;
    std::string error;
  };
  const Case cases[] = {
      {"json:/dev/zero",
       "cannot write the JSON report /dev/zero: it is a device, not a regular "
       "file"},
      {"xml:/dev/full",
       "cannot write the XML report /dev/full: it is a device, not a regular "
       "file"},
      {"json:" + dir + "/fifo", "cannot write the JSON report " + dir +
                                    "/fifo: it is a FIFO, not a "
                                    "regular file"},
      {"json:" + dir + "/link", "cannot write the JSON report " + dir +
                                    "/link: it is a symbolic "
                                    "link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    const ChildRun run =
        RunProgram(BT_CONFORMANCE_PATH,
                   {"--gtest_output=" + c.flag,
                    "--gtest_filter=BluetoothTest.AdapterEnableDisable"},
                   {}, dir);
    ASSERT_FALSE(run.child.timed_out) << run.Describe();
    EXPECT_EQ(3, run.exit_code) << run.Describe();
    EXPECT_NE(std::string::npos, run.child.stdout_text.find(c.error))
        << run.Describe();
  }
  EXPECT_EQ("keep", e2e::ReadFile(dir + "/target"));

  // The framework's listing of the tests still reaches the path asked for.
  const ChildRun listing = RunProgram(
      BT_CONFORMANCE_PATH,
      {"--gtest_list_tests", "--gtest_output=json:" + dir + "/list.json"}, {},
      dir);
  EXPECT_EQ(0, listing.exit_code) << listing.Describe();
  const nlohmann::json listed = nlohmann::json::parse(
      e2e::ReadFile(dir + "/list.json"), nullptr, /*allow_exceptions=*/false);
  EXPECT_EQ(11, listed.is_object() ? listed.value("tests", 0) : 0)
      << e2e::ReadFile(dir + "/list.json");
}

}  // namespace
