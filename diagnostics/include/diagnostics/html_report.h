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
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/hal_record.h"
#include "diagnostics/output_file.h"
#include "platform/mutex.h"

namespace bt_report {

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
  // The test's session record; null when none was captured.
  std::shared_ptr<const bluetooth::hal::record::TestRecord> record;
  // Whether the record's timeline is drawn. A soak's later passing runs of
  // a test, with nothing to say, leave it out to keep the report small.
  bool draw_timeline = true;
};

struct RunReport {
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

// The whole document: RenderHead, RenderTest for each test, RenderTail.
std::string RenderHtml(const RunReport& report);
std::string RenderHead(const bluetooth::hal::record::ModuleIdentity& module,
                       const Summary& summary, const std::string& interrupted,
                       const std::vector<std::string>& notes);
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
// counts whatever the number of tests and iterations: each test's section
// goes to a hidden file beside `path` (".<name>.part-XXXXXX"), and Finish
// writes the document into another hidden file there and renames it onto
// `path`. A reader thus never sees a half-written report, two runs writing
// the same path never interleave (the last to finish wins whole), and a
// symbolic link, FIFO or directory at `path` is never written through or
// replaced.
class ReportWriter {
 public:
  explicit ReportWriter(std::string path);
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

  const std::string path_;
  platform::Mutex mutex_;
  Summary summary_ GUARDED_BY(mutex_);
  std::unique_ptr<bt_output::OutputFile> body_ GUARDED_BY(mutex_);
  std::string error_ GUARDED_BY(mutex_);
  bool finished_ GUARDED_BY(mutex_) = false;
};

// Writes the report of `report` to `path` through a ReportWriter.
bool WriteHtml(const std::string& path, const RunReport& report,
               std::string* error);

// The report path of one shard: "%s" in `path` becomes the shard index (or
// "all" when the run is not sharded); without it, a sharded run puts
// ".shard<index>" before the extension. Unchanged otherwise.
std::string ShardedPath(const std::string& path, int shard_index,
                        int total_shards);

}  // namespace bt_report
