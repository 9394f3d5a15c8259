// The HTML report of a run: one self-contained file (no scripts, styles,
// fonts or images from elsewhere, so it opens offline) with the module's
// identity, a summary, and per test its verdict, its failure messages, its
// contract warnings and a timeline of its session record drawn as an SVG
// sequence diagram: one lane for the test thread and one per module thread;
// calls as arrows into the module, callbacks as arrows out of it, waits as
// bars with their duration; timeouts and contract warnings marked. A failed
// test is open by default.
//
// Pure functions of their input; any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "diagnostics/hal_record.h"

namespace bt_report {

enum class Verdict { kPassed, kFailed, kSkipped };

struct TestOutcome {
  std::string name;  // "Suite.Test"
  Verdict verdict = Verdict::kPassed;
  std::vector<std::string> failures;  // each failure's full message
  // The test's session record; null when none was captured.
  std::shared_ptr<const bluetooth::hal::record::TestRecord> record;
};

struct RunReport {
  bluetooth::hal::record::ModuleIdentity module;
  // Lines the program adds to the summary (escaped when drawn).
  std::vector<std::string> notes;
  std::vector<TestOutcome> tests;
};

// Rows drawn in one timeline at most; the rest is counted in a last row.
constexpr size_t kMaxTimelineRows = 600;

// The whole document.
std::string RenderHtml(const RunReport& report);

// The timeline of one record: an <svg> element.
std::string RenderTimeline(const bluetooth::hal::record::TestRecord& record);

// `text` with &, <, >, " and ' replaced by character references.
std::string EscapeHtml(const std::string& text);

// Writes RenderHtml(report) to `path`. On failure returns false and sets
// *error to "cannot write the report <path>: <cause>".
bool WriteHtml(const std::string& path, const RunReport& report,
               std::string* error);

}  // namespace bt_report
