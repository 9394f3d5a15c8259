// What the run has done so far, kept as the tests end, so that a run whose
// test thread is stuck inside the module can still be reported: the
// framework's own report writers read the framework's state, which the
// stuck thread may be changing, so the JSON and XML reports of such a run
// are written from this snapshot by the functions below, in the layout the
// framework uses (the same names, fields and properties), with the reason
// the run ended at the top.
//
// Pure functions; any thread.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace bt_report {

struct TestSnapshot {
  std::string suite;  // "BluetoothTest"
  std::string name;   // "AdapterEnableDisable"
  bool skipped = false;
  // Each "file:line\nmessage", as the framework's report gives it.
  std::vector<std::string> failures;
  // The test's properties (hal_record, hal_contract_warnings, ...), in order.
  std::vector<std::pair<std::string, std::string>> properties;
  int64_t start_ms = 0;  // wall clock, milliseconds since the epoch
  int64_t elapsed_ms = 0;
  bool completed = true;  // false for the test the stuck call ended
};

struct RunSnapshot {
  std::vector<TestSnapshot> tests;  // in run order
  // The run's own properties (hal_module_path, ...).
  std::vector<std::pair<std::string, std::string>> properties;
  int64_t start_ms = 0;
  int64_t elapsed_ms = 0;
  // Why the run ended before its end ("" for a run that ended normally).
  std::string ended_by;
};

// The framework's JSON and XML report of `run`. Every text is the
// program's own (made valid UTF-8 where it came from the module), escaped
// for the format.
std::string SnapshotJson(const RunSnapshot& run);
std::string SnapshotXml(const RunSnapshot& run);

}  // namespace bt_report
