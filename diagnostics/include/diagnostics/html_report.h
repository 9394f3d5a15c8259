// The HTML report of a run: one self-contained file (no scripts, styles,
// fonts or images from elsewhere, so it opens offline) with the module's
// identity, a summary, and per test its verdict, its failure messages, its
// contract warnings and a timeline of its session record drawn as an SVG
// sequence diagram: one lane for the test thread and one per module thread;
// calls as arrows into the module, callbacks as arrows out of it, waits as
// bars with their duration; timeouts, contract warnings and callbacks that
// carried a failure status marked; long event texts wrapped. A failed test
// is open by default.
//
// A program chooses its report's layout (Layout): its title, and either its
// tests in run order (the eleven tests) or, for a suite of many checks that
// mostly skip on a partial module, the counts in words at the top, the
// failures first, the skipped checks listed by reason, then the passed ones.
//
// Pure functions of their input; any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/hal_record.h"
#include "diagnostics/output_file.h"
#include "platform/mutex.h"

namespace bt_report {

// How a program's report reads.
struct Layout {
  std::string title = "HAL conformance report";
  // False: one section per test in run order. True: the counts in words
  // first, then the failed tests, the skipped ones grouped by their reason
  // (one line per reason with the checks' names, not a section each), and
  // the passed ones.
  bool by_outcome = false;
};

// The layout of this program's report, for a ReportWriter made without
// one. A program sets it in main, before its first test ends; the default
// is Layout{}. Any thread.
void SetProgramLayout(const Layout& layout);
Layout ProgramLayout();

enum class Verdict {
  kPassed,
  kFailed,
  kSkipped,
  kInterrupted,  // the run was ended by a signal during this test
};

struct TestOutcome {
  std::string name;  // "Suite.Test"
  Verdict verdict = Verdict::kPassed;
  std::vector<std::string> failures;  // each failure's full message
  std::string skip_reason;            // kSkipped: the skip's message
  // The test's session record; null when none was captured.
  std::shared_ptr<const bluetooth::hal::record::TestRecord> record;
  // Whether the record's timeline is drawn. A soak's later passing runs of
  // a test, with nothing to say, leave it out to keep the report small.
  bool draw_timeline = true;
};

struct RunReport {
  Layout layout;
  bluetooth::hal::record::ModuleIdentity module;
  // Lines the program adds to the summary (escaped when drawn).
  std::vector<std::string> notes;
  std::vector<TestOutcome> tests;
  // When not empty, the run was interrupted: shown at the top.
  std::string interrupted;
};

// The counts of the summary.
struct Summary {
  size_t tests = 0, passed = 0, failed = 0, skipped = 0;
  size_t timeouts = 0, warnings = 0;
  Summary& Add(const TestOutcome& test);
};

// Rows drawn in one timeline at most; the rest is counted in a last row.
constexpr size_t kMaxTimelineRows = 600;

// Skipped tests grouped by reason, for Layout::by_outcome: reasons in order
// of first appearance, each with its count and the distinct names of its
// tests (a soak's repeats are counted, not listed again).
class SkipGroups {
 public:
  void Add(const TestOutcome& test);
  bool empty() const { return groups_.empty(); }
  size_t reasons() const { return groups_.size() + (other_ > 0 ? 1 : 0); }
  // The <section id="skipped">.
  std::string Render() const;

 private:
  struct Group {
    std::string reason;
    size_t count = 0;
    std::vector<std::string> names;
  };
  // Reasons kept at most; later new reasons are counted together.
  static constexpr size_t kMaxReasons = 200;
  std::vector<Group> groups_;
  size_t other_ = 0;
};

// The whole document, as ReportWriter writes it.
std::string RenderHtml(const RunReport& report);
// Its parts: the title, the module and the summary (for by_outcome, the
// counts in words and the program's notes come first).
std::string RenderHead(const Layout& layout,
                       const bluetooth::hal::record::ModuleIdentity& module,
                       const Summary& summary, const std::string& interrupted,
                       const std::vector<std::string>& notes,
                       size_t skip_reasons = 0);
std::string RenderTest(const TestOutcome& test);
std::string RenderTail();

// The timeline of one record: an <svg> element.
std::string RenderTimeline(const bluetooth::hal::record::TestRecord& record);

// `text` with &, <, >, " and ' replaced by character references, and each
// line made safe text for a document first (platform/safe_text.h): control
// characters and bytes that are not UTF-8 written as \xNN, line breaks
// kept.
std::string EscapeHtml(const std::string& text);

// Writes the report of a run as its tests end, so that memory holds only the
// counts (and, for Layout::by_outcome, the skip reasons with the names of
// the skipped tests) whatever the number of tests and iterations: each
// test's section goes to a hidden file beside `path` (".<name>.part-XXXXXX";
// by_outcome keeps a second one for the passed tests), and Finish
// writes the document into another hidden file there and renames it onto
// `path`. A reader thus never sees a half-written report, two runs writing
// the same path never interleave (the last to finish wins whole), and a
// symbolic link, FIFO or directory at `path` is never written through or
// replaced.
class ReportWriter {
 public:
  // Without a layout, the program's (ProgramLayout) at the first AddTest
  // or Finish.
  explicit ReportWriter(std::string path);
  ReportWriter(std::string path, Layout layout);
  ~ReportWriter();  // removes the hidden files of an unfinished report
  ReportWriter(const ReportWriter&) = delete;
  ReportWriter& operator=(const ReportWriter&) = delete;

  // Adds one test's section. A failure to write it is kept for Finish.
  void AddTest(const TestOutcome& test);

  // Writes the document: `module`, the summary with `notes`, every section
  // added, then
  // `interrupted_test` when not null, with `interrupted` (when not empty)
  // shown at the top. Once only. On failure returns false and sets *error to
  // "cannot write the report <path>: <cause>"; nothing is left at `path`
  // then but what was there before.
  bool Finish(const bluetooth::hal::record::ModuleIdentity& module,
              const std::vector<std::string>& notes,
              const TestOutcome* interrupted_test,
              const std::string& interrupted, std::string* error);

  const std::string& path() const { return path_; }

 private:
  void DiscardLocked() REQUIRES(mutex_);
  const Layout& LayoutLocked() REQUIRES(mutex_);
  bool AddSectionLocked(std::unique_ptr<bt_output::OutputFile>* part,
                        const TestOutcome& test) REQUIRES(mutex_);

  const std::string path_;
  platform::Mutex mutex_;
  std::unique_ptr<Layout> layout_ GUARDED_BY(mutex_);
  Summary summary_ GUARDED_BY(mutex_);
  // The sections of every test; for by_outcome, of the failed ones.
  std::unique_ptr<bt_output::OutputFile> body_ GUARDED_BY(mutex_);
  // by_outcome: the sections of the passed tests, and the skipped ones.
  std::unique_ptr<bt_output::OutputFile> passed_ GUARDED_BY(mutex_);
  SkipGroups skipped_ GUARDED_BY(mutex_);
  std::string error_ GUARDED_BY(mutex_);
  bool finished_ GUARDED_BY(mutex_) = false;
};

// Writes the report of `report` to `path` through a ReportWriter with its
// layout.
bool WriteHtml(const std::string& path, const RunReport& report,
               std::string* error);

// The report path of one shard: "%s" in `path` becomes the shard index (or
// "all" when the run is not sharded); without it, a sharded run puts
// ".shard<index>" before the extension. Unchanged otherwise.
std::string ShardedPath(const std::string& path, int shard_index,
                        int total_shards);

}  // namespace bt_report
