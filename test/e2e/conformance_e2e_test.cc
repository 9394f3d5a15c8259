// End-to-end tests of the conformance program: the real bt_conformance runs
// as a child process against the simulated stack in a chosen scenario, with a
// hard time limit. Each test reads the program's JSON report, its exit
// status and the simulator's call trace on standard error, never the wording
// of its console report alone.
//
// The scenarios that wait for reports that never come run in the background
// from the start of this binary, so the whole binary takes about as long as
// the slowest of them. Only one waits out the program's default 10 s report
// bound (and one a bound raised above it); the others lower the bound to
// 1 s with BT_REPORT_TIMEOUT_MS.

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "e2e_support.h"
#include "json_report.h"
#include "platform/mutex.h"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

constexpr std::chrono::seconds kChildTimeLimit{60};

// The adapter state value of "on" in the trace.
constexpr long kStateOn = 1;

const std::vector<std::string> kAllTests = {
    "BluetoothTest.AdapterEnableDisable",
    "BluetoothTest.AdapterRepeatedEnableDisable",
    "BluetoothTest.AdapterSetGetName",
    "BluetoothTest.AdapterStartDiscovery",
    "BluetoothTest.AdapterCancelDiscovery",
    "BluetoothTest.AdapterDisableDuringBonding",
    "GattTest.GattClientRegister",
    "GattTest.GattClientScanRemoteDevice",
    "GattTest.GattClientAdvertise",
    "GattTest.GattServerRegister",
    "GattTest.GattServerBuild",
};

const std::vector<std::string> kGattTests(kAllTests.begin() + 6,
                                          kAllTests.end());

// One test as the JSON report gives it.
using TestOutcome = e2e::ReportedTest;

// One line of the simulator's call trace.
struct TraceLine {
  std::string kind;  // "call" or "report"
  std::string name;
  std::string args;
};

struct Scenario {
  std::string name;
  Env env;
  // --gtest_filter value; empty runs every test.
  std::string filter;
  std::vector<std::string> extra_args;
};

struct ProgramRun {
  Scenario scenario;
  e2e::ChildResult child;
  bool report_read = false;
  std::string report_error;
  std::vector<TestOutcome> tests;
  // The report's top-level text properties (e.g. hal_module_path).
  std::map<std::string, std::string> properties;
  std::vector<TraceLine> trace;

  const TestOutcome* Find(const std::string& name) const {
    for (const TestOutcome& test : tests) {
      if (test.name == name) return &test;
    }
    return nullptr;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const TestOutcome& test : tests) names.push_back(test.name);
    return names;
  }
  // Arguments of every trace line of `kind` and `name`, in order.
  std::vector<std::string> Lines(const std::string& kind,
                                 const std::string& name) const {
    std::vector<std::string> args;
    for (const TraceLine& line : trace) {
      if (line.kind == kind && line.name == name) args.push_back(line.args);
    }
    return args;
  }
  int Calls(const std::string& name) const {
    return static_cast<int>(Lines("call", name).size());
  }
  bool Exited() const { return WIFEXITED(child.wait_status); }
  int ExitCode() const { return e2e::ExitCode(child); }
};

// Parses "bt_sim trace <time> tid=<tid> <kind> <name>(<args>)" lines; other
// lines (the program's own log) are skipped.
std::vector<TraceLine> ParseTrace(const std::string& text) {
  static const std::string kPrefix = "bt_sim trace ";
  std::vector<TraceLine> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) {
    if (line.rfind(kPrefix, 0) != 0) continue;
    std::istringstream fields(line.substr(kPrefix.size()));
    std::string time, tid, kind, rest;
    if (!(fields >> time >> tid >> kind)) continue;
    if (tid.rfind("tid=", 0) != 0 || (kind != "call" && kind != "report"))
      continue;
    std::getline(fields >> std::ws, rest);
    const size_t open = rest.find('(');
    const size_t close = rest.rfind(')');
    if (open == std::string::npos || close == std::string::npos ||
        close < open) {
      continue;
    }
    lines.push_back(
        {kind, rest.substr(0, open), rest.substr(open + 1, close - open - 1)});
  }
  return lines;
}

// Reads the framework's JSON report into `run`.
void ReadReport(const std::string& path, ProgramRun* run) {
  e2e::JsonReport report = e2e::ReadJsonReport(path);
  run->report_read = report.Read();
  run->report_error = std::move(report.error);
  run->properties = std::move(report.properties);
  run->tests = std::move(report.tests);
}

ProgramRun RunScenario(const Scenario& scenario) {
  ProgramRun run;
  run.scenario = scenario;
  char dir_template[] = "/tmp/bt_conformance_e2e_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    run.report_error = "cannot create a temporary directory";
    return run;
  }
  const std::string report_path = std::string(dir) + "/report.json";

  std::vector<std::string> args = {"--gtest_output=json:" + report_path};
  if (!scenario.filter.empty())
    args.push_back("--gtest_filter=" + scenario.filter);
  args.insert(args.end(), scenario.extra_args.begin(),
              scenario.extra_args.end());

  // The simulated stack unless the scenario names another module; nothing
  // of this process's own stack or framework settings leaks in.
  Env env = {{"BT_HAL_MODULE", BT_SIM_MODULE_PATH}};
  for (const auto& setting : scenario.env) {
    env.erase(
        std::remove_if(env.begin(), env.end(),
                       [&](const auto& e) { return e.first == setting.first; }),
        env.end());
    env.push_back(setting);
  }
  run.child =
      e2e::RunChild(BT_CONFORMANCE_PATH, args,
                    {"BT_SIM_", "BT_HAL_MODULE=", "BT_REPORT_", "GTEST_"}, env,
                    kChildTimeLimit);
  ReadReport(report_path, &run);
  run.trace = ParseTrace(run.child.stderr_text);
  unlink(report_path.c_str());
  rmdir(dir);
  return run;
}

// The bound the scenarios below lower the program's report bound to: far
// above the simulated stack's answer time, even under a sanitizer.
constexpr char kShortBoundMs[] = "1000";

// Scenarios that wait out a report bound: started together, in the
// background, as soon as the binary starts.
std::vector<Scenario> SlowScenarios() {
  return {
      {"withheld adapter state",
       {{"BT_SIM_WITHHOLD", "adapter_state"},
        {"BT_REPORT_TIMEOUT_MS", kShortBoundMs}},
       "BluetoothTest.AdapterEnableDisable",
       {}},
      {"withheld adapter state, every wait in full",
       {{"BT_SIM_WITHHOLD", "adapter_state"},
        {"BT_REPORT_REPEAT_SHORTCUT", "0"},
        {"BT_REPORT_TIMEOUT_MS", kShortBoundMs}},
       "BluetoothTest.AdapterEnableDisable",
       {}},
      // The one run that waits out the default bound.
      {"withheld discovery state",
       {{"BT_SIM_WITHHOLD", "discovery_state"}},
       "BluetoothTest.AdapterStartDiscovery",
       {}},
      {"withheld adapter properties",
       {{"BT_SIM_WITHHOLD", "adapter_properties"},
        {"BT_SIM_TRACE", "1"},
        {"BT_REPORT_TIMEOUT_MS", kShortBoundMs}},
       "BluetoothTest.AdapterSetGetName",
       {}},
      {"no advertiser in range",
       {{"BT_SIM_ADVERTISERS", "0"},
        {"BT_SIM_TRACE", "1"},
        {"BT_REPORT_TIMEOUT_MS", kShortBoundMs}},
       "GattTest.*",
       {}},
      // A bound raised above the default: the wait lasts the raised bound.
      {"withheld discovery state, bound above the default",
       {{"BT_SIM_WITHHOLD", "discovery_state"},
        {"BT_REPORT_TIMEOUT_MS", "10400"}},
       "BluetoothTest.AdapterStartDiscovery",
       {}},
  };
}

class Runs {
 public:
  static Runs& Get() {
    static Runs* runs = new Runs();
    return *runs;
  }

  void StartSlowScenarios() {
    platform::MutexLock lock(mutex_);
    for (const Scenario& scenario : SlowScenarios()) {
      if (pending_.count(scenario.name) != 0) continue;
      pending_[scenario.name] =
          std::async(std::launch::async, RunScenario, scenario).share();
    }
  }

  // The run of a slow scenario, waiting for it within a bound.
  const ProgramRun* Slow(const std::string& name) {
    std::shared_future<ProgramRun> future;
    {
      platform::MutexLock lock(mutex_);
      auto it = pending_.find(name);
      if (it == pending_.end()) return nullptr;
      future = it->second;
    }
    if (future.wait_for(kChildTimeLimit + std::chrono::seconds(30)) !=
        std::future_status::ready) {
      return nullptr;
    }
    platform::MutexLock lock(mutex_);
    done_[name] = std::make_unique<ProgramRun>(future.get());
    return done_[name].get();
  }

 private:
  platform::Mutex mutex_;
  std::map<std::string, std::shared_future<ProgramRun>> pending_
      GUARDED_BY(mutex_);
  std::map<std::string, std::unique_ptr<ProgramRun>> done_ GUARDED_BY(mutex_);
};

// The test suite of the tests that read the slow scenarios' runs. CTest runs
// it as a test of its own, beside the other tests of this binary.
constexpr char kSlowSuite[] = "WithheldReportEndToEnd";

// Starts the slow scenarios before the first test, when a test that reads
// them is selected.
class SlowScenarioStarter : public ::testing::Environment {
 public:
  void SetUp() override {
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
      const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
      if (std::string(suite.name()) == kSlowSuite && suite.should_run()) {
        Runs::Get().StartSlowScenarios();
        return;
      }
    }
  }
};

::testing::Environment* const kSlowStarter =
    ::testing::AddGlobalTestEnvironment(new SlowScenarioStarter);

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

int CountFailures(const TestOutcome& test, const std::string& part) {
  int count = 0;
  for (const std::string& failure : test.failures) {
    if (Contains(failure, part)) ++count;
  }
  return count;
}

std::string Describe(const ProgramRun& run) {
  std::ostringstream out;
  out << "scenario \"" << run.scenario.name << "\": ";
  if (run.child.spawn_failed) out << "could not start; ";
  if (run.child.timed_out) out << "killed at the time limit; ";
  if (WIFEXITED(run.child.wait_status)) {
    out << "exit " << WEXITSTATUS(run.child.wait_status) << "; ";
  } else if (WIFSIGNALED(run.child.wait_status)) {
    out << "signal " << WTERMSIG(run.child.wait_status) << "; ";
  }
  if (!run.report_error.empty()) out << run.report_error << "; ";
  for (const TestOutcome& test : run.tests) {
    out << "\n  " << test.name << (test.passed ? " passed" : " FAILED");
    for (const std::string& failure : test.failures) {
      out << "\n    | " << failure;
    }
  }
  const std::string& err = run.child.stderr_text;
  out << "\n  stderr (last 3000 bytes):\n"
      << (err.size() > 3000 ? err.substr(err.size() - 3000) : err);
  return out.str();
}

// What every run must show: it ended by itself within the limit with a
// normal exit, wrote its report, and no sanitizer complained.
void ExpectSoundRun(const ProgramRun& run) {
  EXPECT_FALSE(run.child.spawn_failed) << Describe(run);
  EXPECT_FALSE(run.child.timed_out) << Describe(run);
  EXPECT_TRUE(run.Exited()) << Describe(run);
  EXPECT_TRUE(run.report_read) << Describe(run);
  for (const char* marker : {"Sanitizer", "ThreadSanitizer", "runtime error"}) {
    EXPECT_FALSE(Contains(run.child.stderr_text, marker))
        << marker << " in stderr of " << Describe(run);
  }
}

// Runs `scenario`, checks that it ran soundly, and returns it.
ProgramRun RunSound(const Scenario& scenario) {
  ProgramRun run = RunScenario(scenario);
  ExpectSoundRun(run);
  return run;
}

const ProgramRun* SlowSound(const std::string& name) {
  const ProgramRun* run = Runs::Get().Slow(name);
  if (run == nullptr) {
    ADD_FAILURE() << "scenario \"" << name << "\" did not finish";
    return nullptr;
  }
  ExpectSoundRun(*run);
  return run;
}

// The value of `key="..."` in a trace line's arguments, or "" if absent.
std::string QuotedArg(const std::string& args, const std::string& key) {
  const std::string start = key + "=\"";
  size_t at = args.find(start);
  if (at == std::string::npos) return "";
  at += start.size();
  size_t end = args.find('"', at);
  return end == std::string::npos ? "" : args.substr(at, end - at);
}

// The value of `key=<number>` in a trace line's arguments, or -1.
long NumberArg(const std::string& args, const std::string& key) {
  const std::string start = key + "=";
  for (size_t at = args.find(start); at != std::string::npos;
       at = args.find(start, at + 1)) {
    // Only a whole key: at the start or after a separator.
    if (at != 0 && args[at - 1] != ' ' && args[at - 1] != ',') continue;
    const char* digits = args.c_str() + at + start.size();
    char* end = nullptr;
    const long value = std::strtol(digits, &end, 10);
    if (end != digits) return value;
  }
  return -1;
}

// --- Clean runs ----------------------------------------------------------

struct PassingCase {
  const char* name;
  Env env;
  std::vector<std::string> extra_args;
};

// With a well-behaved stack (also one that reports from several threads at
// once, or keeps sending scan results through clean-up) every test passes,
// in registration order, and the exit status says so.
TEST(ConformanceEndToEnd, EveryTestPassesAgainstAWellBehavedStack) {
  const std::vector<PassingCase> cases = {
      {"clean", {}, {}},
      {"reports from several threads", {{"BT_SIM_STRESS", "concurrent"}}, {}},
      {"reports with latency", {{"BT_SIM_LATENCY_US", "300"}}, {}},
  };
  for (const PassingCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = RunSound({c.name, c.env, "", c.extra_args});
    EXPECT_EQ(run.Names(), kAllTests) << Describe(run);
    for (const TestOutcome& test : run.tests) {
      EXPECT_TRUE(test.passed) << test.name << "\n" << Describe(run);
    }
    EXPECT_EQ(run.ExitCode(), 0) << Describe(run);
  }
}

TEST(ConformanceEndToEnd, ScanResultsRacingCleanUpDoNoHarm) {
  ProgramRun run = RunSound({"scan race",
                             {{"BT_SIM_STRESS", "scan_race"}},
                             "GattTest.*",
                             {"--gtest_repeat=10"}});
  EXPECT_EQ(run.Names(), kGattTests) << Describe(run);
  for (const TestOutcome& test : run.tests) {
    EXPECT_TRUE(test.passed) << test.name << "\n" << Describe(run);
  }
  // Covers every repetition, not only the last one the report holds.
  EXPECT_EQ(run.ExitCode(), 0) << Describe(run);
}

// --- Bring-up failures ---------------------------------------------------

struct BringUpCase {
  const char* name;
  Env env;
};

// When the stack cannot be brought up, every test fails at set-up with the
// interface check, and the run still ends promptly with a failing status.
TEST(ConformanceEndToEnd, StackThatDoesNotComeUpFailsEveryTestAtSetUp) {
  const std::vector<BringUpCase> cases = {
      {"module not found", {{"BT_HAL_MODULE", "/nonexistent/x.so"}}},
      {"open fails", {{"BT_SIM_FAIL", "open"}}},
      {"init fails", {{"BT_SIM_FAIL", "init"}}},
      {"OS callouts fail", {{"BT_SIM_FAIL", "set_os_callouts"}}},
      {"unknown stack setting", {{"BT_SIM_NO_SUCH_SETTING", "1"}}},
  };
  for (const BringUpCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = RunSound({c.name, c.env, "", {}});
    EXPECT_EQ(run.Names(), kAllTests) << Describe(run);
    for (const TestOutcome& test : run.tests) {
      EXPECT_FALSE(test.passed) << test.name;
      ASSERT_EQ(test.failures.size(), 1u) << test.name << "\n" << Describe(run);
      EXPECT_TRUE(
          Contains(test.failures[0],
                   "bluetooth::hal::BluetoothInterface::IsInitialized()"))
          << test.name << "\n"
          << Describe(run);
    }
    EXPECT_EQ(run.ExitCode(), 1) << Describe(run);
  }
}

struct GattBringUpCase {
  const char* name;
  const char* fail;
};

// Without a working GATT profile the five GATT tests fail at set-up, and
// each still switches the adapter off and cleans the stack up.
TEST(ConformanceEndToEnd, StackWithoutGattFailsGattTestsButShutsDown) {
  const std::vector<GattBringUpCase> cases = {
      {"no GATT profile", "gatt_profile"},
      {"GATT init fails", "gatt_init"},
  };
  for (const GattBringUpCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = RunSound({c.name,
                               {{"BT_SIM_FAIL", c.fail}, {"BT_SIM_TRACE", "1"}},
                               "GattTest.*",
                               {}});
    EXPECT_EQ(run.Names(), kGattTests) << Describe(run);
    for (const TestOutcome& test : run.tests) {
      ASSERT_EQ(test.failures.size(), 1u) << test.name << "\n" << Describe(run);
      EXPECT_TRUE(
          Contains(test.failures[0],
                   "bluetooth::hal::BluetoothGattInterface::IsInitialized()"))
          << test.name << "\n"
          << Describe(run);
    }
    const int tests = static_cast<int>(kGattTests.size());
    EXPECT_EQ(run.Calls("enable"), tests) << Describe(run);
    EXPECT_EQ(run.Calls("disable"), tests) << Describe(run);
    EXPECT_EQ(run.Calls("cleanup"), tests) << Describe(run);
    EXPECT_EQ(run.ExitCode(), 1) << Describe(run);
  }
}

// --- The adapter name ----------------------------------------------------

struct NameCase {
  const char* name;
  Env env;
  const char* set_first;
  const char* restored;
};

// AdapterSetGetName sets a test name the adapter does not already bear and
// then restores exactly the name it found.
TEST(ConformanceEndToEnd, SetGetNameSetsATestNameAndRestoresTheOldOne) {
  const std::vector<NameCase> cases = {
      {"default name", {}, "BluetoothTestName1", "bt-sim"},
      {"already named BluetoothTestName1",
       {{"BT_SIM_ADAPTER_NAME", "BluetoothTestName1"}},
       "BluetoothTestName2",
       "BluetoothTestName1"},
      {"a name with blanks",
       {{"BT_SIM_ADAPTER_NAME", "Kitchen radio 2"}},
       "BluetoothTestName1",
       "Kitchen radio 2"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = c.env;
    env.emplace_back("BT_SIM_TRACE", "1");
    ProgramRun run =
        RunSound({c.name, env, "BluetoothTest.AdapterSetGetName", {}});
    ASSERT_EQ(run.tests.size(), 1u) << Describe(run);
    EXPECT_TRUE(run.tests[0].passed) << Describe(run);
    EXPECT_EQ(run.ExitCode(), 0) << Describe(run);

    const std::vector<std::string> sets =
        run.Lines("call", "set_adapter_property");
    ASSERT_EQ(sets.size(), 2u) << Describe(run);
    EXPECT_EQ(QuotedArg(sets[0], "name"), c.set_first) << sets[0];
    EXPECT_EQ(QuotedArg(sets[1], "name"), c.restored) << sets[1];
  }
}

// --- An adapter that is on at the start ----------------------------------

// The stack reports the adapter on from its own thread right after init.
// Whether that report reaches the fixture depends on timing: it is dropped
// when it arrives before the fixture registers as observer, and recorded
// ("Test should be run with Adapter disabled") when it arrives between the
// registration and the first check. When it is recorded, its post also
// stays in the state semaphore, so later waits may be satisfied one report
// early and a state check may then read the previous state. What does not
// depend on timing: every step of every test runs, and every failure is one
// of those three.
TEST(ConformanceEndToEnd, AdapterOnAtStartStillRunsEveryStep) {
  ProgramRun run = RunSound({"adapter on at start",
                             {{"BT_SIM_START_ON", "1"}, {"BT_SIM_TRACE", "1"}},
                             "BluetoothTest.AdapterEnableDisable:"
                             "BluetoothTest.AdapterRepeatedEnableDisable:"
                             "BluetoothTest.AdapterDisableDuringBonding",
                             {}});
  ASSERT_EQ(run.tests.size(), 3u) << Describe(run);
  const std::set<std::string> allowed = {
      "Test should be run with Adapter disabled", "Adapter did not turn on.",
      "Adapter did not turn off."};
  for (const TestOutcome& test : run.tests) {
    for (const std::string& failure : test.failures) {
      bool known = false;
      for (const std::string& text : allowed)
        known = known || Contains(failure, text);
      EXPECT_TRUE(known) << test.name << ": " << failure;
    }
  }
  // 1 + 5 + 5 switch-ons and switch-offs, 5 bonds started and cancelled.
  EXPECT_EQ(run.Calls("enable"), 11) << Describe(run);
  EXPECT_EQ(run.Calls("disable"), 11) << Describe(run);
  EXPECT_EQ(run.Calls("create_bond"), 5) << Describe(run);
  EXPECT_EQ(run.Calls("cancel_bond"), 5) << Describe(run);
  EXPECT_EQ(run.Calls("cleanup"), 3) << Describe(run);
  // The stack did report on at every start: one more ON than switch-ons.
  int on_reports = 0;
  for (const std::string& args : run.Lines("report", "adapter_state_changed")) {
    if (NumberArg(args, "state") == kStateOn) ++on_reports;
  }
  EXPECT_GE(on_reports, 11 + 3) << Describe(run);
}

// --- Reports that never come ---------------------------------------------

struct WithheldCase {
  const char* scenario;
  const char* test;
  // Each text must appear in this many failures.
  std::vector<std::pair<std::string, int>> failures;
};

// A stack that never sends a report fails the test that waits for it, with
// the timeout naming the report and the bound it waited, and the run goes
// on to its end. Unless BT_REPORT_TIMEOUT_MS says otherwise, that bound is
// 10 s, and the wait lasts all of it.
TEST(WithheldReportEndToEnd, WithheldReportFailsByTimeoutAndTheRunEnds) {
  const std::vector<WithheldCase> cases = {
      {"withheld adapter state",
       "BluetoothTest.AdapterEnableDisable",
       {{"Timed out after 1 s waiting for the adapter state report", 1},
        // The report that never came is awaited again only a short grace.
        {"Timed out after 250 ms waiting for the adapter state report that "
         "disable must send; the module has not sent the adapter state report "
         "since it timed out in BluetoothTest.AdapterEnableDisable, so the "
         "wait was cut short",
         1},
        {"Adapter did not turn on.", 1}}},
      // A setting turns the shortcut off.
      {"withheld adapter state, every wait in full",
       "BluetoothTest.AdapterEnableDisable",
       {{"Timed out after 1 s waiting for the adapter state report", 2},
        {"was cut short", 0}}},
      {"withheld discovery state",
       "BluetoothTest.AdapterStartDiscovery",
       {{"Timed out after 10 s waiting for the discovery state report", 1},
        {"Unable to start discovery.", 1}}},
      // No name ever comes: nothing to restore, and the messages show a
      // placeholder where the current name would stand.
      {"withheld adapter properties",
       "BluetoothTest.AdapterSetGetName",
       {{"Timed out after 1 s waiting for the adapter properties report", 1},
        {"Timed out after 250 ms waiting for the adapter properties report "
         "that set_adapter_property must send; the module has not sent the "
         "adapter properties report since it timed out in "
         "BluetoothTest.AdapterSetGetName",
         1},
        {"Expected at least one adapter property to change", 2},
        {"The Bluetooth name property did not change.", 1},
        {"Bluetooth name <no name property> does not match test value "
         "BluetoothTestName1",
         1}}},
  };
  for (const WithheldCase& c : cases) {
    SCOPED_TRACE(c.scenario);
    const ProgramRun* run = SlowSound(c.scenario);
    if (run == nullptr) continue;
    ASSERT_EQ(run->tests.size(), 1u) << Describe(*run);
    EXPECT_EQ(run->tests[0].name, c.test);
    EXPECT_FALSE(run->tests[0].passed);
    for (const auto& [text, count] : c.failures) {
      EXPECT_EQ(CountFailures(run->tests[0], text), count) << text << "\n"
                                                           << Describe(*run);
    }
    EXPECT_EQ(run->ExitCode(), 1) << Describe(*run);
  }
  const ProgramRun* default_bound =
      Runs::Get().Slow("withheld discovery state");
  if (default_bound != nullptr) {
    EXPECT_GE(default_bound->child.elapsed, std::chrono::seconds(10))
        << Describe(*default_bound);
  }
  // Without an old name the name test sets only the test name.
  const ProgramRun* names = Runs::Get().Slow("withheld adapter properties");
  if (names != nullptr) {
    EXPECT_EQ(names->Calls("set_adapter_property"), 1) << Describe(*names);
    EXPECT_EQ(names->Calls("disable"), 1) << Describe(*names);
  }
}

// With no advertiser in range only the scan test fails, by its timeout; it
// still stops scanning.
TEST(WithheldReportEndToEnd, NoAdvertiserFailsOnlyTheScanTest) {
  const ProgramRun* run = SlowSound("no advertiser in range");
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->Names(), kGattTests) << Describe(*run);
  for (const TestOutcome& test : run->tests) {
    if (test.name == "GattTest.GattClientScanRemoteDevice") {
      ASSERT_EQ(test.failures.size(), 1u) << Describe(*run);
      EXPECT_TRUE(Contains(test.failures[0],
                           "Timed out after 1 s waiting for the scan result"))
          << Describe(*run);
    } else {
      EXPECT_TRUE(test.passed) << test.name << "\n" << Describe(*run);
    }
  }
  const std::vector<std::string> scans = run->Lines("call", "scan");
  ASSERT_EQ(scans.size(), 2u) << Describe(*run);
  EXPECT_EQ(NumberArg(scans[0], "start"), 1);
  EXPECT_EQ(NumberArg(scans[1], "start"), 0);
  EXPECT_EQ(run->ExitCode(), 1) << Describe(*run);
}

// --- GATT operations that report failure ---------------------------------

struct GattFailCase {
  const char* op;
  const char* test;
  std::vector<std::string> messages;
  // The unregistration that must still come, and the report whose id it
  // must carry.
  const char* unregister;
  const char* registration_report;
  const char* id_arg;
};

// A GATT operation whose report carries a failure status fails its test with
// that step's message; the test still runs to its end and unregisters with
// the id the stack reported.
TEST(ConformanceEndToEnd, GattFailureStatusFailsTheStepAndTheTestGoesOn) {
  const std::vector<GattFailCase> cases = {
      {"add_descriptor",
       "GattTest.GattServerBuild",
       {"Error adding descriptor."},
       "unregister_server",
       "register_server",
       "server_if"},
      {"register_server",
       "GattTest.GattServerRegister",
       {"Error registering GATT server app callback."},
       "unregister_server",
       "register_server",
       "server_if"},
      {"register_client",
       "GattTest.GattClientRegister",
       {"Error registering GATT client app callback."},
       "unregister_client",
       "register_client",
       "client_if"},
      {"listen",
       "GattTest.GattClientAdvertise",
       {"Error starting BLE advertisement.",
        "Error stopping BLE advertisement."},
       "unregister_client",
       "listen",
       "client_if"},
      {"start_service",
       "GattTest.GattServerBuild",
       {"Error starting server."},
       "unregister_server",
       "register_server",
       "server_if"},
  };
  for (const GattFailCase& c : cases) {
    SCOPED_TRACE(c.op);
    ProgramRun run =
        RunSound({std::string("GATT failure ") + c.op,
                  {{"BT_SIM_GATT_FAIL", c.op}, {"BT_SIM_TRACE", "1"}},
                  c.test,
                  {}});
    ASSERT_EQ(run.tests.size(), 1u) << Describe(run);
    const TestOutcome& test = run.tests[0];
    ASSERT_EQ(test.failures.size(), c.messages.size()) << Describe(run);
    for (size_t i = 0; i < c.messages.size(); ++i) {
      EXPECT_TRUE(Contains(test.failures[i], "status() == BT_STATUS_SUCCESS"))
          << Describe(run);
      EXPECT_TRUE(Contains(test.failures[i], c.messages[i])) << Describe(run);
    }
    const std::vector<std::string> unregisters =
        run.Lines("call", c.unregister);
    const std::vector<std::string> reports =
        run.Lines("report", c.registration_report);
    ASSERT_EQ(unregisters.size(), 1u) << Describe(run);
    ASSERT_FALSE(reports.empty()) << Describe(run);
    EXPECT_EQ(NumberArg(unregisters[0], c.id_arg),
              NumberArg(reports.back(), c.id_arg))
        << unregisters[0] << " vs " << reports.back();
    EXPECT_EQ(run.ExitCode(), 1) << Describe(run);
  }
}

// --- Duplicated reports ----------------------------------------------------

// Whether `failures` are, in order, the `expected` texts, where a text
// marked optional may be missing.
struct ExpectedFailure {
  const char* text;
  bool optional;
};
bool MatchesInOrder(const std::vector<std::string>& failures,
                    const std::vector<ExpectedFailure>& expected) {
  size_t i = 0;
  for (const ExpectedFailure& e : expected) {
    if (i < failures.size() && Contains(failures[i], e.text)) {
      ++i;
    } else if (!e.optional) {
      return false;
    }
  }
  return i == failures.size();
}

// Every report comes twice. A wait consumes one post, so the second copy
// stays in the semaphore and satisfies the next wait on it before the report
// that wait is for has come; the check after it then reads the previous
// value. The GATT tests never wait twice on one semaphore for a different
// answer (the second listen wait reads a success status either way), so
// they pass. With a report latency far above the program's own step time
// (50 ms), the stale read is certain wherever the next request is made
// after a wait that blocked for its report:
// - AdapterEnableDisable: the switch-off wait takes the second ON copy and
//   reads ON: "Adapter did not turn off.".
// - AdapterSetGetName: the wait after setting the test name takes the second
//   copy of the name read and finds the old name ("does not match test
//   value"); the restore request then follows at once, so its report and the
//   set report come together and the restore check may or may not read the
//   test name ("does not match original name"); the switch-off as above.
// - AdapterStartDiscovery: the switch-off as above.
// - AdapterCancelDiscovery: the wait after cancel takes the second STARTED
//   copy ("Unable to stop discovery."); the switch-off as above.
// - The five-cycle tests: the first switch-off as above; later cycles drift
//   and fail their on or off checks.
TEST(ConformanceEndToEnd, DuplicatedReportsCauseStaleReadsButNoCrash) {
  ProgramRun run = RunSound(
      {"duplicated reports with latency",
       {{"BT_SIM_STRESS", "duplicate"}, {"BT_SIM_LATENCY_US", "50000"}},
       "",
       {}});
  EXPECT_EQ(run.Names(), kAllTests) << Describe(run);
  const std::map<std::string, std::vector<ExpectedFailure>> expected = {
      {"BluetoothTest.AdapterEnableDisable",
       {{"Adapter did not turn off.", false}}},
      {"BluetoothTest.AdapterSetGetName",
       {{"does not match test value", false},
        {"does not match original name", true},
        {"Adapter did not turn off.", false}}},
      {"BluetoothTest.AdapterStartDiscovery",
       {{"Adapter did not turn off.", false}}},
      {"BluetoothTest.AdapterCancelDiscovery",
       {{"Unable to stop discovery.", false},
        {"Adapter did not turn off.", false}}},
  };
  const std::vector<std::string> cycle_texts = {"Adapter did not turn on.",
                                                "Adapter did not turn off."};
  for (const TestOutcome& test : run.tests) {
    auto it = expected.find(test.name);
    if (it != expected.end()) {
      EXPECT_TRUE(MatchesInOrder(test.failures, it->second))
          << test.name << "\n"
          << Describe(run);
    } else if (test.name == "BluetoothTest.AdapterRepeatedEnableDisable" ||
               test.name == "BluetoothTest.AdapterDisableDuringBonding") {
      ASSERT_FALSE(test.failures.empty()) << test.name << "\n" << Describe(run);
      EXPECT_TRUE(Contains(test.failures[0], "Adapter did not turn off."))
          << Describe(run);
      for (const std::string& failure : test.failures) {
        EXPECT_TRUE(Contains(failure, cycle_texts[0]) ||
                    Contains(failure, cycle_texts[1]))
            << test.name << ": " << failure;
      }
    } else {
      EXPECT_TRUE(test.passed) << test.name << "\n" << Describe(run);
    }
  }
  EXPECT_EQ(run.ExitCode(), 1) << Describe(run);
}

// Without latency the copies race the program's next step, so which checks
// fail varies. A report that a test did not wait for (its wait took a stale
// copy) may still be in flight at clean-up and reach the next test's fresh
// fixture, so even a GATT set-up may read a stale adapter state. What holds:
// the run ends normally, with its report, and every failure is a stale read,
// never a timeout, a refused call or a failed GATT status.
TEST(ConformanceEndToEnd, DuplicatedReportsWithoutLatencyOnlyCauseStaleReads) {
  ProgramRun run = RunSound(
      {"duplicated reports", {{"BT_SIM_STRESS", "duplicate"}}, "", {}});
  EXPECT_EQ(run.Names(), kAllTests) << Describe(run);
  const std::vector<std::string> stale = {
      "Adapter did not turn on.",
      "Adapter did not turn off.",
      "Unable to start discovery.",
      "Unable to stop discovery.",
      "does not match test value",
      "does not match original name",
      "GetState() == BT_STATE_ON",
      "Test should be run with Adapter disabled",
      "Test should be run with Adapter enabled"};
  for (const TestOutcome& test : run.tests) {
    for (const std::string& failure : test.failures) {
      bool known = false;
      for (const std::string& text : stale)
        known = known || Contains(failure, text);
      EXPECT_TRUE(known) << test.name << ": " << failure;
    }
  }
  EXPECT_TRUE(run.ExitCode() == 0 || run.ExitCode() == 1) << Describe(run);
}

// --- The module under test ------------------------------------------------

std::string Resolved(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

// Before the first test the program names the module file it loaded and what
// the module's record says of itself, on one line of standard output and as
// top-level properties of its JSON and XML reports.
TEST(ConformanceEndToEnd, TheRunNamesTheLoadedModule) {
  char dir_template[] = "/tmp/bt_conformance_xml_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  ASSERT_NE(nullptr, dir);
  const std::string xml = std::string(dir) + "/report.xml";
  ProgramRun run = RunSound(
      {"module identity", {}, "BluetoothTest.AdapterEnableDisable", {}});
  const std::string path = Resolved(BT_SIM_MODULE_PATH);
  const std::string line = "HAL module under test: " + path +
                           " (id \"bluetooth\", name \"simulated Bluetooth "
                           "stack\", author \"bt_conformance developers\", "
                           "version \"";
  const std::string& out = run.child.stdout_text;
  const size_t at = out.find(line);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find(line, at + 1), std::string::npos) << "named twice\n"
                                                       << out;
  EXPECT_LT(at, out.find("[ RUN      ]")) << out;
  EXPECT_EQ(run.properties["hal_module_path"], path) << Describe(run);
  EXPECT_EQ(run.properties["hal_module_id"], "bluetooth");
  EXPECT_EQ(run.properties["hal_module_name"], "simulated Bluetooth stack");
  EXPECT_EQ(run.properties["hal_module_author"], "bt_conformance developers");
  EXPECT_FALSE(run.properties["hal_module_version"].empty());
  EXPECT_TRUE(Contains(out, run.properties["hal_module_version"] + "\")"));

  // The same properties on the XML report's top element.
  e2e::ChildResult child =
      e2e::RunChild(BT_CONFORMANCE_PATH,
                    {"--gtest_output=xml:" + xml,
                     "--gtest_filter=BluetoothTest.AdapterEnableDisable"},
                    {"BT_SIM_", "BT_HAL_MODULE=", "BT_REPORT_", "GTEST_"},
                    {{"BT_HAL_MODULE", BT_SIM_MODULE_PATH}}, kChildTimeLimit);
  const std::string report = e2e::ReadFile(xml);
  const size_t top = report.find("<testsuites ");
  ASSERT_NE(top, std::string::npos) << report;
  const std::string element = report.substr(top, report.find('>', top) - top);
  EXPECT_TRUE(Contains(element, "hal_module_path=\"" + path + "\"")) << element;
  EXPECT_TRUE(
      Contains(element, "hal_module_name=\"simulated Bluetooth stack\""))
      << element;
  unlink(xml.c_str());
  rmdir(dir);
}

struct BadModuleCase {
  const char* name;
  std::string module;
  const char* message;
};

// A BT_HAL_MODULE that is set but empty, or names a directory, never falls
// back to the simulated stack: every test fails at set-up with the cause,
// the module line says nothing was loaded, and the run fails.
TEST(ConformanceEndToEnd, EmptyOrDirectoryModuleSettingFailsEveryTest) {
  const std::vector<BadModuleCase> cases = {
      {"empty setting", "", "BT_HAL_MODULE is set but empty"},
      {"a directory", "/tmp", "it is a directory, not a module file"},
  };
  for (const BadModuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = RunSound({c.name, {{"BT_HAL_MODULE", c.module}}, "", {}});
    EXPECT_EQ(run.Names(), kAllTests) << Describe(run);
    for (const TestOutcome& test : run.tests) {
      ASSERT_EQ(test.failures.size(), 1u) << test.name << "\n" << Describe(run);
      EXPECT_TRUE(
          Contains(test.failures[0],
                   "bluetooth::hal::BluetoothInterface::IsInitialized()"))
          << test.failures[0];
      EXPECT_TRUE(Contains(test.failures[0], c.message)) << test.failures[0];
    }
    EXPECT_TRUE(Contains(run.child.stdout_text,
                         "HAL module under test: none could be loaded: "))
        << run.child.stdout_text;
    EXPECT_TRUE(Contains(run.properties["hal_module_error"], c.message))
        << Describe(run);
    EXPECT_EQ(run.properties.count("hal_module_path"), 0u);
    EXPECT_EQ(run.Calls("open"), 0);
    EXPECT_EQ(run.ExitCode(), 1) << Describe(run);
  }
}

struct SetUpCauseCase {
  const char* name;
  Env env;
  const char* filter;
  std::vector<std::string> texts;  // each in every test's set-up failure
  bool logged = true;              // the last text is in the log too
};

// A set-up failure carries the bring-up cause: the module file and the step
// that failed with what it returned, or the loader's own error.
TEST(ConformanceEndToEnd, SetUpFailuresCarryTheBringUpCause) {
  const std::string module = Resolved(BT_SIM_MODULE_PATH);
  const std::vector<SetUpCauseCase> cases = {
      {"module not found",
       {{"BT_HAL_MODULE", "/nonexistent/x.so"}},
       "",
       {"cannot load HAL module /nonexistent/x.so: No such file or directory"}},
      {"open fails",
       {{"BT_SIM_FAIL", "open"}},
       "",
       {"HAL module " + module,
        "open(\"bluetooth\") returned -5 (Input/output error)"}},
      {"init refuses a bad setting",
       {{"BT_SIM_NO_SUCH_SETTING", "1"}},
       "",
       {"HAL module " + module, "init returned BT_STATUS_PARM_INVALID (7)"}},
      {"no GATT profile",
       {{"BT_SIM_FAIL", "gatt_profile"}},
       "GattTest.*",
       {"HAL module " + module, "the module offers no GATT profile"}},
      {"malformed report bound",
       {{"BT_REPORT_TIMEOUT_MS", "ten"}},
       "",
       {"invalid value for BT_REPORT_TIMEOUT_MS: \"ten\""},
       false},
      {"malformed repeat shortcut",
       {{"BT_REPORT_REPEAT_SHORTCUT", "yes"}},
       "",
       {"BT_REPORT_REPEAT_SHORTCUT is \"yes\": set it to 0"},
       false},
  };
  for (const SetUpCauseCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = RunSound({c.name, c.env, c.filter, {}});
    ASSERT_FALSE(run.tests.empty()) << Describe(run);
    for (const TestOutcome& test : run.tests) {
      ASSERT_EQ(test.failures.size(), 1u) << test.name << "\n" << Describe(run);
      for (const std::string& text : c.texts) {
        EXPECT_TRUE(Contains(test.failures[0], text)) << text << "\n"
                                                      << test.failures[0];
      }
    }
    // The log has the bring-up cause too.
    if (c.logged) {
      EXPECT_TRUE(Contains(run.child.stderr_text, c.texts.back()))
          << run.child.stderr_text;
    }
    EXPECT_EQ(run.ExitCode(), 1) << Describe(run);
  }
}

// --- Failures that explain themselves ---------------------------------------

// Against a stack that refuses every operation: HAL values print by name and
// value, each wait for a report that a refused operation cannot cause lasts
// only the grace period and says so, and every timeout points at the test
// step that waited (the test body's file), not at the fixture.
TEST(ConformanceEndToEnd, RefusedOperationsFailQuicklyAndSayWhy) {
  ProgramRun run = RunSound({"refuses everything",
                             {{"BT_HAL_MODULE", BT_REFUSE_ALL_HAL_PATH}},
                             "BluetoothTest.AdapterEnableDisable:"
                             "BluetoothTest.AdapterSetGetName:"
                             "BluetoothTest.AdapterStartDiscovery",
                             {}});
  ASSERT_EQ(run.tests.size(), 3u) << Describe(run);
  int timeouts = 0;
  for (const TestOutcome& test : run.tests) {
    for (const std::string& failure : test.failures) {
      if (!Contains(failure, "Timed out")) continue;
      ++timeouts;
      EXPECT_TRUE(Contains(failure, "Timed out after 250 ms waiting for the "))
          << failure;
      EXPECT_TRUE(Contains(failure, " was refused (its status check failed)"))
          << failure;
      // The failure's first line is its location.
      const std::string location = failure.substr(0, failure.find('\n'));
      EXPECT_TRUE(
          Contains(location, "/test/suite/adapter/adapter_unittest.cc:"))
          << "not located in the test body: " << failure;
    }
  }
  // enable and disable in each test; the name read and set; discovery.
  EXPECT_EQ(timeouts, 9) << Describe(run);
  const TestOutcome* on_off = run.Find("BluetoothTest.AdapterEnableDisable");
  ASSERT_NE(on_off, nullptr);
  const std::vector<std::string> expected = {
      ("bt_interface()->enable(false)\n    Which is: BT_STATUS_UNSUPPORTED "
       "(6)\n"
       "  BT_STATUS_SUCCESS\n    Which is: BT_STATUS_SUCCESS (0)"),
      "that enable must send",
      ("GetState()\n    Which is: BT_STATE_OFF (0)\n  BT_STATE_ON\n"
       "    Which is: BT_STATE_ON (1)\nAdapter did not turn on."),
      "bt_interface()->disable()\n    Which is: BT_STATUS_UNSUPPORTED (6)",
      "that disable must send"};
  ASSERT_EQ(on_off->failures.size(), expected.size()) << Describe(run);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(Contains(on_off->failures[i], expected[i]))
        << expected[i] << "\n---\n"
        << on_off->failures[i];
  }
  // Far below the 10 s bound per wait: the grace period and the program's
  // own work.
  EXPECT_LT(run.child.elapsed, std::chrono::milliseconds(timeouts * 250 + 5000))
      << Describe(run);
  EXPECT_EQ(run.ExitCode(), 1) << Describe(run);
}

struct BoundCase {
  const char* name;
  const char* bound_ms;
  bool passes;
};

// The report bound follows BT_REPORT_TIMEOUT_MS: a stack 300 ms slow fails by
// timeout under a 100 ms bound (the message says how to raise it) and passes
// under a 2 s one.
TEST(ConformanceEndToEnd, ReportBoundFollowsTheSetting) {
  const std::vector<BoundCase> cases = {
      {"bound below the latency", "100", false},
      {"bound above the latency", "2000", true},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = RunSound({c.name,
                               {{"BT_SIM_LATENCY_US", "300000"},
                                {"BT_REPORT_TIMEOUT_MS", c.bound_ms}},
                               "BluetoothTest.AdapterEnableDisable",
                               {}});
    ASSERT_EQ(run.tests.size(), 1u) << Describe(run);
    EXPECT_EQ(run.tests[0].passed, c.passes) << Describe(run);
    if (!c.passes) {
      EXPECT_GE(
          CountFailures(run.tests[0],
                        "Timed out after 100 ms waiting for the adapter "
                        "state report that enable must send; for a slow "
                        "stack raise the bound with BT_REPORT_TIMEOUT_MS"),
          1)
          << Describe(run);
    }
    EXPECT_EQ(run.ExitCode(), c.passes ? 0 : 1) << Describe(run);
  }
}

// A bound raised above the default 10 s is not capped at the default: the
// wait for a report lasts the whole raised bound, so a stack slower than the
// default still gets its answer in.
TEST(WithheldReportEndToEnd, RaisedReportBoundIsWaitedOutInFull) {
  const ProgramRun* run =
      SlowSound("withheld discovery state, bound above the default");
  ASSERT_NE(run, nullptr);
  ASSERT_EQ(run->tests.size(), 1u) << Describe(*run);
  EXPECT_EQ(CountFailures(run->tests[0],
                          "Timed out after 10400 ms waiting for the discovery "
                          "state report"),
            1)
      << Describe(*run);
  EXPECT_GE(run->child.elapsed, std::chrono::milliseconds(10400))
      << Describe(*run);
  EXPECT_EQ(run->ExitCode(), 1) << Describe(*run);
}

// --- A module's threads and tables at the edges of the run -----------------

// A module whose report thread keeps calling back while the process exits,
// until the module's own exit-time destructor stops it: the exit status is
// still the run's verdict, never an abort from the program's teardown, and
// the late callbacks are dropped as callbacks while the interface is absent.
TEST(ConformanceEndToEnd, ModuleThreadCallingBackThroughExitLeavesTheVerdict) {
  struct Case {
    const char* name;
    Env env;
  };
  char record_dir[] = "/tmp/bt_late_caller_records_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(record_dir));
  const Case cases[] = {
      {"recording off", {{"BT_HAL_MODULE", BT_LATE_CALLER_HAL_PATH}}},
      {"recording on",
       {{"BT_HAL_MODULE", BT_LATE_CALLER_HAL_PATH},
        {"BT_RECORD_DIR", record_dir}}},
  };
  // A teardown that frees what the late calls use fails most runs, not all:
  // a few runs per case.
  constexpr int kRuns = 5;
  for (int i = 0; i < kRuns * static_cast<int>(std::size(cases)); ++i) {
    const Case& c = cases[i / kRuns];
    SCOPED_TRACE(c.name);
    ProgramRun run = RunSound({std::string("report thread calls back through "
                                           "exit, ") +
                                   c.name,
                               c.env,
                               "BluetoothTest.AdapterEnableDisable:"
                               "BluetoothTest.AdapterRepeatedEnableDisable",
                               {}});
    ASSERT_EQ(run.tests.size(), 2u) << Describe(run);
    for (const TestOutcome& test : run.tests) {
      EXPECT_TRUE(test.passed) << test.name << ": " << Describe(run);
    }
    EXPECT_EQ(run.ExitCode(), 0) << Describe(run);
    EXPECT_TRUE(Contains(run.child.stderr_text,
                         "Callback received while |g_interface| is NULL"))
        << "the module's calls during exit never reached the layer: "
        << Describe(run);
  }
  // In strict mode the warnings of those late calls, which come after the
  // summary line, still fail the run, and a line after the summary says so.
  ProgramRun strict = RunSound({"report thread calls back through exit, strict",
                                {{"BT_HAL_MODULE", BT_LATE_CALLER_HAL_PATH},
                                 {"BT_CONTRACT_STRICT", "1"}},
                                "BluetoothTest.AdapterEnableDisable",
                                {}});
  ASSERT_EQ(strict.tests.size(), 1u) << Describe(strict);
  EXPECT_EQ(strict.ExitCode(), 1) << Describe(strict);
  const size_t summary =
      strict.child.stdout_text.find("HAL contract warnings:");
  const size_t late = strict.child.stdout_text.find(
      "more HAL contract warnings arrived after the lines above, while the "
      "program was exiting: they fail the run in strict contract mode");
  ASSERT_NE(late, std::string::npos) << Describe(strict);
  EXPECT_LT(summary, late) << Describe(strict);
  std::filesystem::remove_all(record_dir);
}

// A module that lacks operation entries that tests call: each of those tests
// fails naming the table and the entry, the other tests run and pass, and
// the report is written.
TEST(ConformanceEndToEnd, MissingOperationEntriesFailOnlyTheTestsThatCallThem) {
  ProgramRun run = RunSound({"adapter table without discovery or bonding",
                             {{"BT_HAL_MODULE", BT_LATE_CALLER_HAL_PATH}},
                             "BluetoothTest.AdapterStartDiscovery:"
                             "BluetoothTest.AdapterEnableDisable:"
                             "BluetoothTest.AdapterDisableDuringBonding",
                             {}});
  ASSERT_EQ(run.tests.size(), 3u) << Describe(run);
  EXPECT_EQ(run.ExitCode(), 1) << Describe(run);
  const TestOutcome* on_off = run.Find("BluetoothTest.AdapterEnableDisable");
  ASSERT_NE(on_off, nullptr) << Describe(run);
  EXPECT_TRUE(on_off->passed) << Describe(run);
  struct Expected {
    const char* test;
    const char* entry;
  };
  for (const Expected& e :
       {Expected{"BluetoothTest.AdapterStartDiscovery", "start_discovery"},
        Expected{"BluetoothTest.AdapterDisableDuringBonding", "create_bond"},
        Expected{"BluetoothTest.AdapterDisableDuringBonding", "cancel_bond"}}) {
    const TestOutcome* test = run.Find(e.test);
    ASSERT_NE(test, nullptr) << e.test << ": " << Describe(run);
    EXPECT_FALSE(test->passed) << e.test;
    EXPECT_GT(CountFailures(*test, std::string("the module's adapter table has "
                                               "no `") +
                                       e.entry + "`"),
              0)
        << e.test << ": " << Describe(run);
  }
}

}  // namespace
