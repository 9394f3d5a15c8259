// End-to-end tests of the session record, the contract monitor and the HTML
// report: the real bt_conformance runs as a child process against the
// simulated stack, and the tests read its JSON report, the record files it
// wrote, the simulator's own call trace, and the HTML report as a real
// headless browser renders it.
//
// The run with a timed-out wait lowers the program's report bound to 1 s
// (BT_REPORT_TIMEOUT_MS); it starts in the background when this binary
// starts.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "e2e_support.h"
#include "json_report.h"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;
using e2e::Count;
using e2e::kChromium;
using e2e::ReadFile;
using e2e::RunChromium;
using e2e::Tail;
using nlohmann::json;

constexpr std::chrono::seconds kChildTimeLimit{90};

// Every directory the tests make is removed at the end unless a test
// failed, so that a failure leaves its records and report to look at.
std::string TempDir(const char* tag) {
  return e2e::TempDir(std::string("bt_record_e2e_") + tag);
}

struct TestOutcome {
  std::string name;
  bool passed = false;
  std::vector<std::string> failures;
  std::string record_path;  // the hal_record property
  std::string warnings;     // the hal_contract_warnings property
};

struct ProgramRun {
  std::string dir;
  e2e::ChildResult child;
  std::string report_error;
  std::vector<TestOutcome> tests;

  const TestOutcome* Find(const std::string& name) const {
    for (const TestOutcome& t : tests) {
      if (t.name == name) return &t;
    }
    return nullptr;
  }
  int ExitCode() const { return e2e::ExitCode(child); }
  std::string Describe() const {
    return "exit " + std::to_string(ExitCode()) + ", " + report_error +
           "\nstderr (end): " + Tail(child.stderr_text);
  }
};

// Runs the program against the simulated stack with `env` (nothing of this
// process's own BT_ or GTEST_ settings), writing its JSON report into a
// fresh directory; BT_RECORD_DIR and BT_REPORT_HTML, when asked for, point
// into it too.
ProgramRun RunProgram(Env env, const std::string& filter, bool record,
                      bool report) {
  ProgramRun run;
  run.dir = TempDir("run");
  if (run.dir.empty()) {
    run.report_error = "cannot create a temporary directory";
    return run;
  }
  env.emplace_back("BT_HAL_MODULE", BT_SIM_MODULE_PATH);
  if (record) env.emplace_back("BT_RECORD_DIR", run.dir + "/records");
  if (report) env.emplace_back("BT_REPORT_HTML", run.dir + "/report.html");
  const std::string json_path = run.dir + "/report.json";
  std::vector<std::string> args = {"--gtest_output=json:" + json_path};
  if (!filter.empty()) args.push_back("--gtest_filter=" + filter);
  run.child = e2e::RunChild(BT_CONFORMANCE_PATH, args, {"BT_", "GTEST_"}, env,
                            kChildTimeLimit);
  const e2e::JsonReport json_report = e2e::ReadJsonReport(json_path);
  run.report_error = json_report.error;
  for (const e2e::ReportedTest& t : json_report.tests) {
    run.tests.push_back({t.name, t.passed, t.failures, t.Property("hal_record"),
                         t.Property("hal_contract_warnings")});
  }
  return run;
}

// What every run must show: it ended by itself with a normal exit, wrote its
// JSON report, and no sanitizer complained (the sanitizer builds run these
// tests against their own build of the program).
void ExpectSound(const ProgramRun& run) {
  EXPECT_FALSE(run.child.spawn_failed) << run.Describe();
  EXPECT_FALSE(run.child.timed_out) << run.Describe();
  EXPECT_TRUE(run.report_error.empty()) << run.Describe();
  for (const char* marker : {"Sanitizer", "runtime error"}) {
    EXPECT_EQ(std::string::npos, run.child.stderr_text.find(marker))
        << marker << " in the program's standard error: " << run.Describe();
  }
}

std::vector<json> ReadRecord(const std::string& path) {
  std::vector<json> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(json::parse(line));
  return lines;
}

// One line of the simulator's trace: "bt_sim trace <t> tid=<tid> <kind>
// <name>(<args>)".
struct TraceLine {
  int tid = 0;
  std::string kind;
  std::string name;
};

std::vector<TraceLine> ParseTrace(const std::string& text) {
  std::vector<TraceLine> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) {
    if (line.rfind("bt_sim trace ", 0) != 0) continue;
    std::istringstream fields(line.substr(13));
    std::string time, tid, kind, rest;
    if (!(fields >> time >> tid >> kind >> rest)) continue;
    if (tid.rfind("tid=", 0) != 0) continue;
    lines.push_back(
        {std::stoi(tid.substr(4)), kind, rest.substr(0, rest.find('('))});
  }
  return lines;
}

// The run with failures that the report tests look at: one test passes, one
// times out waiting for a report the stack withholds, two get a failure
// status from the stack.
const char kFailingFilter[] =
    "BluetoothTest.AdapterEnableDisable:BluetoothTest.AdapterStartDiscovery:"
    "GattTest.GattServerRegister:GattTest.GattServerBuild";

std::shared_future<ProgramRun>& FailingRun() {
  static std::shared_future<ProgramRun> run =
      std::async(std::launch::async, [] {
        return RunProgram({{"BT_SIM_WITHHOLD", "discovery_state"},
                           {"BT_SIM_GATT_FAIL", "register_server"},
                           {"BT_REPORT_TIMEOUT_MS", "1000"}},
                          kFailingFilter, true, true);
      }).share();
  return run;
}

// Starts the slow run before any test needs it.
const bool g_failing_run_started = (FailingRun(), true);

TEST(RecordE2eTest,
     SetGetNameRecordHoldsDecodedCallsAndTheSimulatorsCallbackOrder) {
  const ProgramRun run = RunProgram(
      {{"BT_SIM_TRACE", "1"}}, "BluetoothTest.AdapterSetGetName", true, false);
  ExpectSound(run);
  ASSERT_EQ(0, run.ExitCode()) << run.Describe();
  const TestOutcome* test = run.Find("BluetoothTest.AdapterSetGetName");
  ASSERT_NE(nullptr, test) << run.Describe();
  ASSERT_EQ(run.dir + "/records/BluetoothTest.AdapterSetGetName.jsonl",
            test->record_path);
  const std::vector<json> lines = ReadRecord(test->record_path);
  ASSERT_GT(lines.size(), 1u);
  // The module is named as soon as bring-up reached it.
  bool module_named = false;
  for (const json& e : lines) {
    if (e.value("kind", "") != "module") continue;
    EXPECT_EQ("simulated Bluetooth stack", e["module"]["name"]);
    EXPECT_EQ(BT_SIM_MODULE_PATH, e["module"]["path"]);
    module_named = true;
  }
  EXPECT_TRUE(module_named);
  const int test_tid = lines[0]["test_tid"];

  // The two name changes, decoded: the new name, then the old one back.
  std::vector<std::string> names_set;
  for (const json& e : lines) {
    if (e.value("kind", "") != "call" || e["name"] != "set_adapter_property") {
      continue;
    }
    const json& p = e["args"]["property"];
    EXPECT_EQ("BT_PROPERTY_BDNAME", p["type"]);
    EXPECT_GT(p["len"].get<int>(), 0);
    EXPECT_EQ(p["len"].get<int>() * 2,
              static_cast<int>(p["hex"].get<std::string>().size()));
    names_set.push_back(p["text"].get<std::string>().c_str());  // up to the NUL
  }
  EXPECT_EQ((std::vector<std::string>{"BluetoothTestName1", "bt-sim"}),
            names_set);

  // Callbacks: the same names, in the same order and on the same threads as
  // the reports of the simulator's own trace.
  std::vector<std::pair<std::string, int>> recorded, traced;
  std::vector<std::string> calls_recorded, calls_traced;
  for (const json& e : lines) {
    const std::string kind = e.value("kind", "");
    if (kind == "callback") {
      recorded.emplace_back(e["name"], e["tid"]);
      EXPECT_EQ("module", e["thread"]);
      EXPECT_NE(test_tid, e["tid"].get<int>());
    }
    if (kind == "call") calls_recorded.push_back(e["name"]);
  }
  for (const TraceLine& t : ParseTrace(run.child.stderr_text)) {
    if (t.kind == "report") traced.emplace_back(t.name, t.tid);
    // The device-level steps happen before the boundary has a table.
    if (t.kind == "call" && t.name != "open" &&
        t.name != "get_bluetooth_interface") {
      calls_traced.push_back(t.name);
    }
  }
  ASSERT_FALSE(traced.empty()) << run.Describe();
  EXPECT_EQ(traced, recorded);
  EXPECT_EQ(calls_traced, calls_recorded);
  // Every call has its return with a status.
  int returns = 0;
  for (const json& e : lines) {
    if (e.value("kind", "") == "return") {
      ++returns;
      EXPECT_FALSE(e["result"].get<std::string>().empty());
    }
  }
  EXPECT_EQ(calls_recorded.size(), static_cast<size_t>(returns));
}

struct RuleCase {
  const char* name;
  Env env;
  const char* filter;
  int rule;  // 0: none may appear
};

TEST(RecordE2eTest, ContractWarningsAreListedAndFailTestsOnlyInStrictMode) {
  const RuleCase cases[] = {
      {"clean run", {}, "", 0},
      {"a name of length 0",
       {{"BT_SIM_ADAPTER_NAME", ""}},
       "BluetoothTest.AdapterSetGetName",
       8},
      {"every report twice",
       {{"BT_SIM_STRESS", "duplicate"}},
       "GattTest.GattServerRegister",
       9},
  };
  for (const RuleCase& c : cases) {
    const ProgramRun plain = RunProgram(c.env, c.filter, false, false);
    ExpectSound(plain);
    ASSERT_TRUE(plain.report_error.empty())
        << c.name << ": " << plain.Describe();
    ASSERT_FALSE(plain.tests.empty()) << c.name;
    for (const TestOutcome& t : plain.tests) {
      ASSERT_TRUE(t.passed)
          << c.name << ": " << t.name << " must pass without the monitor";
      EXPECT_EQ("", t.record_path) << c.name;
    }

    // Monitored: the same verdicts, the warnings listed per test.
    const ProgramRun watched = RunProgram(c.env, c.filter, true, false);
    ExpectSound(watched);
    ASSERT_EQ(plain.tests.size(), watched.tests.size()) << c.name;
    EXPECT_EQ(0, watched.ExitCode()) << c.name << ": " << watched.Describe();
    const std::string expected =
        "HAL contract rule " + std::to_string(c.rule) + ": ";
    for (const TestOutcome& t : watched.tests) {
      EXPECT_TRUE(t.passed) << c.name << ": " << t.name;
      if (c.rule == 0) {
        EXPECT_EQ("", t.warnings) << c.name << ": " << t.name;
      } else {
        EXPECT_EQ(0u, t.warnings.find(expected))
            << c.name << ": " << t.warnings;
      }
    }

    // Strict: the warnings fail the test.
    Env strict_env = c.env;
    strict_env.emplace_back("BT_CONTRACT_STRICT", "1");
    const ProgramRun failing = RunProgram(strict_env, c.filter, false, false);
    ExpectSound(failing);
    ASSERT_EQ(plain.tests.size(), failing.tests.size()) << c.name;
    EXPECT_EQ(c.rule == 0 ? 0 : 1, failing.ExitCode()) << c.name;
    for (const TestOutcome& t : failing.tests) {
      if (c.rule == 0) {
        EXPECT_TRUE(t.passed) << c.name << ": " << t.name;
        continue;
      }
      ASSERT_FALSE(t.passed) << c.name << ": " << t.name;
      EXPECT_NE(std::string::npos, t.failures[0].find(expected))
          << t.failures[0];
      EXPECT_NE(
          std::string::npos,
          t.failures[0].find("(strict contract mode, BT_CONTRACT_STRICT=1)"))
          << t.failures[0];
    }
  }
}

TEST(RecordE2eTest, TimedOutWaitNamesTheLastRecordedEvents) {
  const ProgramRun& run = FailingRun().get();
  ExpectSound(run);
  const TestOutcome* test = run.Find("BluetoothTest.AdapterStartDiscovery");
  ASSERT_NE(nullptr, test) << run.Describe();
  ASSERT_FALSE(test->failures.empty());
  const std::string& failure = test->failures[0];
  EXPECT_NE(std::string::npos,
            failure.find("Timed out after 1 s waiting for the discovery state "
                         "report that start_discovery must send"))
      << failure;
  EXPECT_NE(std::string::npos,
            failure.find("\nLast recorded events at the HAL boundary:"))
      << failure;
  EXPECT_NE(std::string::npos, failure.find("call start_discovery{}"))
      << failure;
  EXPECT_NE(std::string::npos,
            failure.find("return start_discovery -> BT_STATUS_SUCCESS"))
      << failure;
  EXPECT_NE(std::string::npos,
            failure.find("(full record: " + test->record_path + ")"))
      << failure;
  // The record has the wait, marked as timed out, after the call.
  bool timed_out = false;
  for (const json& e : ReadRecord(test->record_path)) {
    if (e.value("kind", "") == "wait" &&
        e["name"] == "discovery state report") {
      EXPECT_TRUE(e["timed_out"].get<bool>());
      EXPECT_GE(e["waited_ns"].get<int64_t>(), 900'000'000);
      timed_out = true;
    }
  }
  EXPECT_TRUE(timed_out);
}

TEST(RecordE2eTest, RecordsAndReportAreCompleteUnderStress) {
  for (const char* mode : {"concurrent", "scan_race"}) {
    const ProgramRun run =
        RunProgram({{"BT_SIM_STRESS", mode}}, "", true, true);
    ExpectSound(run);
    EXPECT_EQ(0, run.ExitCode()) << mode << ": " << run.Describe();
    ASSERT_EQ(11u, run.tests.size()) << mode;
    const std::string html = ReadFile(run.dir + "/report.html");
    EXPECT_NE(std::string::npos, html.find("</html>")) << mode;
    for (const TestOutcome& t : run.tests) {
      ASSERT_FALSE(t.record_path.empty()) << mode << ": " << t.name;
      int seq = 0;
      std::vector<std::string> open_calls;
      for (const json& e : ReadRecord(t.record_path)) {
        if (!e.contains("seq")) continue;
        EXPECT_EQ(++seq, e["seq"].get<int>()) << mode << ": " << t.name;
        // The test thread makes one call at a time; each returns.
        if (e["kind"] == "call") open_calls.push_back(e["name"]);
        if (e["kind"] == "return") {
          ASSERT_FALSE(open_calls.empty()) << mode << ": " << t.name;
          EXPECT_EQ(open_calls.back(), e["name"]) << mode << ": " << t.name;
          open_calls.pop_back();
        }
      }
      EXPECT_TRUE(open_calls.empty()) << mode << ": " << t.name;
      EXPECT_GT(seq, 0) << mode << ": " << t.name;
      EXPECT_NE(std::string::npos, html.find("data-test=\"" + t.name + "\""))
          << mode << ": " << t.name;
    }
  }
}

std::string BrowserFailure(const e2e::ChildResult& r) {
  std::string why = r.spawn_failed ? "it could not be started"
                    : r.timed_out  ? "it ran past 90 s and was killed"
                    : WIFEXITED(r.wait_status)
                        ? "it exited with status " +
                              std::to_string(WEXITSTATUS(r.wait_status))
                        : "it ended on a signal";
  return "headless Chromium (" + std::string(kChromium) + ") failed: " + why +
         "; its standard error ends with: " + Tail(r.stderr_text, 2000);
}

// Text as the browser serialises it in a text node.
std::string DomText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out.push_back(c);
  }
  return out;
}

TEST(RecordE2eTest, ReportRendersInARealBrowserWithEveryTestFailureAndEvent) {
  const std::string no_chromium = e2e::ChromiumMissing();
  ASSERT_TRUE(no_chromium.empty()) << no_chromium;
  const ProgramRun& run = FailingRun().get();
  ExpectSound(run);
  ASSERT_EQ(1, run.ExitCode()) << run.Describe();
  const std::string report = run.dir + "/report.html";
  ASSERT_TRUE(std::filesystem::exists(report)) << run.Describe();

  const std::string profile = TempDir("chromium");
  ASSERT_FALSE(profile.empty());
  const e2e::ChildResult dom_run =
      RunChromium(profile, {"--dump-dom", "file://" + report});
  ASSERT_TRUE(!dom_run.spawn_failed && !dom_run.timed_out &&
              WIFEXITED(dom_run.wait_status) &&
              WEXITSTATUS(dom_run.wait_status) == 0)
      << BrowserFailure(dom_run);
  const std::string& dom = dom_run.stdout_text;
  ASSERT_NE(std::string::npos, dom.find("</html>"))
      << "headless Chromium printed no document; " << BrowserFailure(dom_run);

  EXPECT_NE(std::string::npos, dom.find("simulated Bluetooth stack"));
  EXPECT_NE(std::string::npos, dom.find(">4 tests<"));
  EXPECT_NE(std::string::npos, dom.find(">1 passed<"));
  EXPECT_NE(std::string::npos, dom.find(">3 failed<"));
  EXPECT_NE(std::string::npos, dom.find(">1 timed-out waits<"));

  // Each test's part of the document, from its <details> to the next.
  ASSERT_EQ(4u, run.tests.size());
  for (const TestOutcome& t : run.tests) {
    const size_t begin = dom.find("data-test=\"" + t.name + "\"");
    ASSERT_NE(std::string::npos, begin) << t.name << " is not in the report";
    const size_t end = dom.find("<details", begin);
    const std::string part = dom.substr(
        begin, end == std::string::npos ? std::string::npos : end - begin);
    EXPECT_EQ(!t.passed, part.find("data-test=\"" + t.name + "\" open") == 0)
        << t.name << ": a failed test is open, a passed one closed";
    for (const std::string& failure : t.failures) {
      // The JSON report puts "file:line\n" before the message.
      const std::string message = failure.substr(failure.find('\n') + 1);
      EXPECT_NE(std::string::npos, part.find(DomText(message)))
          << t.name << ": failure not shown: " << message;
    }
    size_t events = 0;
    for (const json& line : ReadRecord(t.record_path))
      events += line.contains("seq");
    ASSERT_GT(events, 0u) << t.name;
    EXPECT_EQ(static_cast<int>(events), Count(part, "<g class=\"ev ev-"))
        << t.name;
    EXPECT_EQ(1, Count(part, "<svg")) << t.name;
  }
  EXPECT_EQ(1, Count(dom, "<rect class=\"timeout\""));

  const std::string shot = profile + "/report.png";
  const e2e::ChildResult shot_run =
      RunChromium(profile, {"--screenshot=" + shot, "--window-size=1400,2400",
                            "--hide-scrollbars", "file://" + report});
  ASSERT_TRUE(!shot_run.spawn_failed && !shot_run.timed_out &&
              WIFEXITED(shot_run.wait_status) &&
              WEXITSTATUS(shot_run.wait_status) == 0)
      << BrowserFailure(shot_run);
  const std::string png = ReadFile(shot);
  ASSERT_GT(png.size(), 10000u)
      << "no screenshot at " << shot << "; " << BrowserFailure(shot_run);
  EXPECT_EQ(std::string("\x89PNG\r\n\x1a\n", 8), png.substr(0, 8));
}

}  // namespace
