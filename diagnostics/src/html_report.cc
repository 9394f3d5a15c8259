/*
 * Turns test outcomes and their recorded events into one self-contained HTML page with inline
 * styles and an SVG timeline per test. The page is always a head with the totals, then one section
 * per test, then a tail. RenderHtml builds it in memory, while ReportWriter stores each section in
 * a temporary file as tests arrive, because the head needs totals known only at the end. Finish
 * then joins head, stored sections and tail in a second temporary file and renames it into place.
 * The writer's mutex guards the totals, the first error and the section file.
 */
#include "diagnostics/html_report.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string_view>

#include "diagnostics/output_file.h"
#include "platform/mutex.h"
#include "platform/safe_text.h"

namespace bt_report {

using bluetooth::hal::record::Event;
using bluetooth::hal::record::EventKind;
using bluetooth::hal::record::ModuleIdentity;
using bluetooth::hal::record::TestRecord;

namespace {

// Timeline geometry, in pixels.
constexpr int kRowHeight = 22;
constexpr int kTop = 58;
constexpr int kTestLaneX = 140;
// The boundary line stands between the test lane and the module lanes, so an arrow from either
// side ends at it without crossing another lane's line.
constexpr int kBoundaryX = 270;
constexpr int kFirstModuleLaneX = 400;
constexpr int kModuleLaneGap = 120;
// Width of one character of the monospace labels (11 px), rounded up, so
// that the diagram is as wide as its longest label and nothing is clipped.
constexpr int kLabelCharWidth = 7;
constexpr int kMinLabelWidth = 760;
// Characters of an event's text shown in its row; the rest is in its title.
constexpr size_t kLabelChars = 2000;

// Characters (not bytes) of UTF-8 text.
size_t CharCount(const std::string& text) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the three bytes of an
  // ellipsis count as one character. Used for the diagram width, where byte counts would make
  // non-ASCII labels too wide.
  size_t count = 0;
  for (unsigned char c : text) count += (c & 0xc0) != 0x80;
  return count;
}

std::string Num(double value, const char* format = "%.0f") {
  char buf[32];
  snprintf(buf, sizeof(buf), format, value);
  return buf;
}

// The limit counts bytes, not characters, and must be at least 1. A text of 2001 bytes with a
// limit of 2000 keeps at most its first 1999 bytes and gets the ellipsis, which itself takes three
// bytes.
std::string Shorten(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = limit - 1;
  // Never inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80)
    --cut;
  return text.substr(0, cut) + "\u2026";
}

// One-line description of an event, unescaped and at full length. RenderTimeline uses it three
// times, for the width, the tooltip and the row label, so a change here moves all three together.
std::string EventText(const Event& e) {
  switch (e.kind) {
    case EventKind::kCall:
      return e.name + (e.args.empty() ? "{}" : e.args);
    case EventKind::kReturn:
      return e.name + " returned " + e.result;
    case EventKind::kCallback:
      return e.name + (e.args.empty() ? "{}" : e.args) +
             (e.dropped ? " (dropped)" : "");
    case EventKind::kWait:
      // For a wait, t_ns is the end and start_ns the beginning, both in nanoseconds: 2500000 ns
      // apart reads as "waited 2.5 ms for the" and the name.
      return std::string(e.timed_out ? "TIMED OUT waiting " : "waited ") +
             Num(static_cast<double>(e.t_ns - e.start_ns) / 1e6, "%.1f") +
             " ms for the " + e.name;
    case EventKind::kWarning:
      return e.message;
  }
  return e.name;
}

const char* VerdictText(Verdict v) {
  switch (v) {
    case Verdict::kInterrupted:
      return "INTERRUPTED";
    case Verdict::kPassed:
      return "PASSED";
    case Verdict::kFailed:
      return "FAILED";
    case Verdict::kSkipped:
      return "SKIPPED";
  }
  return "";
}

// The classes select the colours in kStyle. An interrupted test carries "failed" as well, so the
// rules for failed tests apply to it without being repeated.
const char* VerdictClass(Verdict v) {
  switch (v) {
    case Verdict::kInterrupted:
      return "failed interrupted";
    case Verdict::kPassed:
      return "passed";
    case Verdict::kFailed:
      return "failed";
    case Verdict::kSkipped:
      return "skipped";
  }
  return "";
}

std::string Line(int x1, int y1, int x2, int y2, const char* cls) {
  return "<line class=\"" + std::string(cls) + "\" x1=\"" + std::to_string(x1) +
         "\" y1=\"" + std::to_string(y1) + "\" x2=\"" + std::to_string(x2) +
         "\" y2=\"" + std::to_string(y2) + "\"/>";
}

// A horizontal arrow from x1 to x2 at height y, its head at x2.
std::string Arrow(int x1, int x2, int y, const char* cls) {
  // The direction points from the tip back along the shaft, so the head lies on the line whichever
  // way the arrow runs. From 140 to 270 at height 69 the tip is 270,69 and the base corners are
  // 262,65 and 262,73.
  const int dir = x2 > x1 ? -1 : 1;
  return Line(x1, y, x2, y, cls) + "<polygon class=\"" + std::string(cls) +
         "\" points=\"" + std::to_string(x2) + "," + std::to_string(y) + " " +
         std::to_string(x2 + dir * 8) + "," + std::to_string(y - 4) + " " +
         std::to_string(x2 + dir * 8) + "," + std::to_string(y + 4) + "\"/>";
}

// Escapes the text itself, so callers pass it raw; escaping beforehand would show the entities
// literally. The class name goes in unchanged and must be a plain literal.
std::string Text(int x, int y, const std::string& text, const char* cls) {
  return "<text class=\"" + std::string(cls) + "\" x=\"" + std::to_string(x) +
         "\" y=\"" + std::to_string(y) + "\">" + EscapeHtml(text) + "</text>";
}

// The selectors depend on class names written by VerdictClass, RenderTimeline, RenderHead and
// RenderTest; renaming one there without changing it here silently loses the styling.
const char* kStyle = R"(
body{font-family:sans-serif;margin:1.5em;color:#1f2328;background:#fff}
h1{font-size:1.5em}h2{font-size:1.2em;margin-top:1.5em}
table.kv td,table.kv th{text-align:left;padding:2px 12px 2px 0}
.summary span{display:inline-block;margin-right:1.5em;font-weight:bold}
details.test{border:1px solid #d0d7de;border-radius:6px;margin:8px 0;padding:6px 10px}
details.test.failed{border-color:#d1242f;background:#fff8f8}
summary{cursor:pointer;font-weight:bold}
.verdict{display:inline-block;min-width:5.5em}
.passed .verdict{color:#1a7f37}.failed .verdict{color:#d1242f}.skipped .verdict{color:#9a6700}
pre.failure{background:#ffebe9;padding:8px;white-space:pre-wrap;border-radius:4px}
ul.warnings li{color:#9a6700}
.timeline{overflow-x:auto;border-top:1px solid #d0d7de;margin-top:8px}
svg text{font-family:monospace;font-size:11px;fill:#1f2328}
svg text.lane{font-weight:bold;font-family:sans-serif;font-size:12px}
svg text.time{fill:#656d76}
svg line.lane{stroke:#8c959f;stroke-width:1;stroke-dasharray:2 3}
svg line.boundary{stroke:#1f2328;stroke-width:2}
svg .call{stroke:#0969da;fill:#0969da;stroke-width:1.5}
svg .return{stroke:#6e7781;fill:#6e7781;stroke-width:1;stroke-dasharray:4 2}
svg .callback{stroke:#1a7f37;fill:#1a7f37;stroke-width:1.5}
svg .callback-on-test{stroke:#d1242f;fill:#d1242f;stroke-width:2}
svg rect.wait{fill:#8250df;opacity:.55}
svg rect.timeout{fill:#d1242f;opacity:.8}
svg .warning{fill:#d1242f;stroke:#d1242f}
svg text.warning-text,svg text.timeout-text{fill:#d1242f;font-weight:bold}
)";

}  // namespace

// Works in two passes: clean the bytes, then replace the five HTML special characters. Quotes are
// among them because the result is also placed inside attribute values such as data-test and
// aria-label.
std::string EscapeHtml(const std::string& text) {
  // Module bytes may stand anywhere in the text: each line made valid
  // UTF-8 without control characters first, the line breaks kept.
  std::string safe;
  safe.reserve(text.size());
  size_t begin = 0;
  while (true) {
    const size_t end = text.find('\n', begin);
    // Each piece excludes its line break, which is put back below. Text that ends in a line break
    // leaves an empty last piece, so the break survives; empty text makes one empty pass.
    safe += bt_text::ForDocument(std::string_view(text).substr(
        begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) break;
    safe.push_back('\n');
    begin = end + 1;
  }
  std::string out;
  out.reserve(safe.size());
  for (char c : safe) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Works in three steps: assign a lane to each thread, measure the labels to fix the size, then
// draw. The size must be known first because it is written in the opening svg tag.
std::string RenderTimeline(const TestRecord& record) {
  const size_t rows = std::min(record.events.size(), kMaxTimelineRows);
  // Counts both the kept events beyond the row limit and those the record never kept. With 20 cut
  // here and 5 not kept, the closing line says 25 more events.
  const size_t hidden = record.events.size() - rows + record.events_not_kept;

  // Lanes: the test thread first, then each other thread as it appears.
  std::map<int, int> lane_x;
  // Thread ids in order of first appearance. The map is sorted by id, so this list is what gives
  // lanes their positions and the numbers in "module thread 1", "module thread 2".
  std::vector<int> module_tids;
  // Entered before the loop so that the test thread has its fixed lane even when it has no event,
  // and is never taken for a module thread.
  lane_x[record.test_tid] = kTestLaneX;
  // Looks only at the rows that will be drawn, so a thread seen solely in hidden events gets no
  // empty lane, and each drawn event is sure to find its lane.
  for (size_t i = 0; i < rows; ++i) {
    const int tid = record.events[i].tid;
    if (lane_x.count(tid) != 0) continue;
    lane_x[tid] = kFirstModuleLaneX +
                  kModuleLaneGap * static_cast<int>(module_tids.size());
    module_tids.push_back(tid);
  }
  // Labels start right of the last module lane. Space for one lane is kept even when there is
  // none: zero or one lane gives 480, two give 600.
  const int label_x = kFirstModuleLaneX +
                      kModuleLaneGap * static_cast<int>(std::max<size_t>(
                                           module_tids.size(), 1)) -
                      40;
  size_t longest = 0;
  for (size_t i = 0; i < rows; ++i) {
    const Event& e = record.events[i];
    // Measures the same string that is drawn below: kind name, one space, shortened text. If the
    // label format changes, this sum has to change with it or long labels may be cut off.
    longest = std::max(
        longest, CharCount(Shorten(EventText(e), kLabelChars)) +
                     strlen(bluetooth::hal::record::EventKindName(e.kind)) + 1);
  }
  // A longest label of 100 characters needs 7 * 100 + 44 = 744 pixels, so the minimum of 760
  // applies; 200 characters need 1444.
  const int width =
      label_x +
      std::max(kMinLabelWidth,
               kLabelCharWidth * static_cast<int>(longest) + 2 * kRowHeight);
  // Adds one row for the line about hidden events when there are any. Three rows with nothing
  // hidden give 58 + 66 + 12 = 136.
  const int height =
      kTop + kRowHeight * static_cast<int>(rows + (hidden > 0 ? 1 : 0)) + 12;
  // Vertical middle of a row, counted from zero: row 0 is at 58 + 11 = 69. Subtracting half a row
  // height gives its top edge.
  auto row_y = [](size_t row) {
    return kTop + kRowHeight * static_cast<int>(row) + kRowHeight / 2;
  };

  std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"seq\" width=\"" +
      std::to_string(width) + "\" height=\"" + std::to_string(height) +
      "\" role=\"img\" aria-label=\"timeline of " + EscapeHtml(record.name) +
      "\">";
  // Lane heads and lifelines.
  svg += Text(8, 20, "time", "lane");
  svg += Text(kTestLaneX - 50, 20, "test thread", "lane");
  svg += Text(kTestLaneX - 50, 36, "tid " + std::to_string(record.test_tid),
              "time");
  svg += Text(kBoundaryX - 40, 20, "HAL boundary", "lane");
  svg += Line(kTestLaneX, kTop - 10, kTestLaneX, height - 6, "lane");
  svg += Line(kBoundaryX, kTop - 10, kBoundaryX, height - 6, "boundary");
  // Labels take the position in the list plus one, while x comes from the map, so head, lifeline
  // and arrows of a thread share one position.
  for (size_t m = 0; m < module_tids.size(); ++m) {
    const int x = lane_x[module_tids[m]];
    svg += "<g class=\"lane-head\">" +
           Text(x - 50, 20, "module thread " + std::to_string(m + 1), "lane") +
           Text(x - 50, 36, "tid " + std::to_string(module_tids[m]), "time") +
           "</g>";
    svg += Line(x, kTop - 10, x, height - 6, "lane");
  }
  svg += Text(label_x, 20, "event", "lane");

  for (size_t i = 0; i < rows; ++i) {
    const Event& e = record.events[i];
    const int y = row_y(i);
    const int x = lane_x[e.tid];
    const std::string full = EventText(e);
    // Groups everything drawn for the event, so the title with the unshortened text serves as the
    // tooltip of the whole row.
    svg += "<g class=\"ev ev-" +
           std::string(bluetooth::hal::record::EventKindName(e.kind)) +
           "\" data-seq=\"" + std::to_string(e.seq) + "\"><title>" +
           EscapeHtml(full) + "</title>";
    svg += Text(
        8, y + 4,
        "+" + Num(static_cast<double>(e.t_ns - record.start_ns) / 1e6, "%.3f") +
            " ms",
        "time");
    switch (e.kind) {
      case EventKind::kCall:
        // A call runs from the calling thread's lane to the boundary, and its return runs the
        // other way in the same lane.
        svg += Arrow(x, kBoundaryX, y, "call");
        break;
      case EventKind::kReturn:
        svg += Arrow(kBoundaryX, x, y, "return");
        break;
      case EventKind::kCallback:
        // A callback normally starts in a module lane and ends at the boundary. One delivered on
        // the test thread itself is drawn from the boundary into the test lane, in its own colour,
        // so that it stands out.
        if (e.tid == record.test_tid) {
          svg += Arrow(kBoundaryX, x, y, "callback-on-test");
        } else {
          svg += Arrow(x, kBoundaryX, y, "callback");
        }
        break;
      case EventKind::kWait: {
        // A wait is recorded when it ends, so its bar has to reach back over the rows that
        // happened meanwhile. The walk stops at the first earlier row stamped before the wait
        // began, or at the top row.
        size_t first = i;
        while (first > 0 && record.events[first - 1].t_ns >= e.start_ns)
          --first;
        // Two pixels are left free at each end so that neighbouring bars stay apart. A wait in row
        // 5 reaching back to row 3 has its top at 126 and a height of 62, three rows less 4
        // pixels.
        const int top = row_y(first) - kRowHeight / 2 + 2;
        svg += "<rect class=\"" +
               std::string(e.timed_out ? "timeout" : "wait") + "\" x=\"" +
               std::to_string(kTestLaneX - 6) + "\" y=\"" +
               std::to_string(top) + "\" width=\"12\" height=\"" +
               std::to_string(y + kRowHeight / 2 - 2 - top) + "\"/>";
        if (e.timed_out) {
          svg += Text(kTestLaneX + 12, y + 4, "TIMEOUT", "timeout-text");
        }
        break;
      }
      case EventKind::kWarning:
        // A diamond centred on the lane of the thread that the warning event carries, 7 pixels to
        // each corner.
        svg += "<polygon class=\"warning\" points=\"" + std::to_string(x) +
               "," + std::to_string(y - 7) + " " + std::to_string(x + 7) + "," +
               std::to_string(y) + " " + std::to_string(x) + "," +
               std::to_string(y + 7) + " " + std::to_string(x - 7) + "," +
               std::to_string(y) + "\"/>";
        svg += Text(x + 10, y + 4, "rule " + std::to_string(e.rule),
                    "warning-text");
        break;
    }
    const char* label_class = e.kind == EventKind::kWarning ? "warning-text"
                              : (e.kind == EventKind::kWait && e.timed_out)
                                  ? "timeout-text"
                                  : "label";
    svg += Text(label_x, y + 4,
                std::string(bluetooth::hal::record::EventKindName(e.kind)) +
                    " " + Shorten(full, kLabelChars),
                label_class);
    svg += "</g>";
  }
  if (hidden > 0) {
    // Uses the row after the last drawn one, which the height calculation has reserved.
    svg += Text(
        label_x, row_y(rows) + 4,
        "\u2026 " + std::to_string(hidden) + " more events, in the record file",
        "time");
  }
  svg += "</svg>";
  return svg;
}

// An interrupted test counts as failed, so the three verdict counts add up to the number of tests.
// Timeouts and warnings come from the record, and a test without one adds nothing to them.
Summary& Summary::Add(const TestOutcome& t) {
  ++tests;
  if (t.verdict == Verdict::kPassed) ++passed;
  if (t.verdict == Verdict::kFailed || t.verdict == Verdict::kInterrupted)
    ++failed;
  if (t.verdict == Verdict::kSkipped) ++skipped;
  if (t.record) {
    timeouts += t.record->timed_out_waits;
    warnings += t.record->warnings.size() + t.record->warnings_not_kept;
  }
  return *this;
}

// Leaves the body and the tests section open: the output of RenderTest must follow directly, and
// RenderTail closes both. The summary must already be final, since it is printed here, ahead of
// the tests.
std::string RenderHead(const ModuleIdentity& module, const Summary& summary,
                       const std::string& interrupted,
                       const std::vector<std::string>& notes) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<title>HAL conformance report</title><style>";
  html += kStyle;
  html += "</style></head><body>\n<h1>HAL conformance report</h1>\n";
  if (!interrupted.empty()) {
    html += "<p class=\"interrupted\" id=\"interrupted\">" +
            EscapeHtml(interrupted) + "</p>\n";
  }

  html += "<section id=\"module\"><h2>Module</h2><table class=\"kv\">";
  html += "<tr><th>id</th><td class=\"module-id\">" + EscapeHtml(module.id) +
          "</td></tr>";
  html += "<tr><th>name</th><td class=\"module-name\">" +
          EscapeHtml(module.name) + "</td></tr>";
  html += "<tr><th>path</th><td class=\"module-path\">" +
          EscapeHtml(module.path) + "</td></tr>";
  html += "<tr><th>author</th><td class=\"module-author\">" +
          EscapeHtml(module.author) + "</td></tr>";
  html += "<tr><th>version</th><td class=\"module-version\">" +
          EscapeHtml(module.version) + "</td></tr>";
  html += "</table></section>\n";

  html += "<section id=\"summary\" class=\"summary\"><h2>Summary</h2>";
  html += "<span class=\"count-tests\">" + std::to_string(summary.tests) +
          " tests</span>";
  html += "<span class=\"count-passed\">" + std::to_string(summary.passed) +
          " passed</span>";
  html += "<span class=\"count-failed\">" + std::to_string(summary.failed) +
          " failed</span>";
  if (summary.skipped > 0) {
    html += "<span class=\"count-skipped\">" + std::to_string(summary.skipped) +
            " skipped</span>";
  }
  html += "<span class=\"count-timeouts\">" + std::to_string(summary.timeouts) +
          " timed-out waits</span>";
  html += "<span class=\"count-warnings\">" + std::to_string(summary.warnings) +
          " contract warnings</span>";
  for (const std::string& note : notes) {
    html += "<p class=\"note\">" + EscapeHtml(note) + "</p>";
  }
  html += "</section>\n<section id=\"tests\"><h2>Tests</h2>\n";
  return html;
}

// Produces a complete section that depends on nothing but its own test. That is what lets
// ReportWriter store it at once and keep only the totals in memory.
std::string RenderTest(const TestOutcome& t) {
  std::string html;
  // Failed and interrupted tests start expanded; the others show their summary line until opened.
  html += "<details class=\"test " + std::string(VerdictClass(t.verdict)) +
          "\" data-test=\"" + EscapeHtml(t.name) + "\"" +
          (t.verdict == Verdict::kFailed || t.verdict == Verdict::kInterrupted
               ? " open"
               : "") +
          ">";
  html += "<summary><span class=\"verdict\">" +
          std::string(VerdictText(t.verdict)) +
          "</span> <span class=\"name\">" + EscapeHtml(t.name) + "</span>";
  if (t.record) {
    // Both counts include what the record did not keep, so they can be larger than the lists and
    // rows shown below.
    html +=
        " <small>(" +
        std::to_string(t.record->events.size() + t.record->events_not_kept) +
        " events, " +
        std::to_string(t.record->warnings.size() +
                       t.record->warnings_not_kept) +
        " contract warnings)</small>";
  }
  html += "</summary>\n";
  if (!t.failures.empty()) {
    html += "<h3>Failures</h3>";
    for (const std::string& f : t.failures) {
      html += "<pre class=\"failure\">" + EscapeHtml(f) + "</pre>";
    }
  }
  if (t.record && !t.record->warnings.empty()) {
    html += "<h3>Contract warnings</h3><ul class=\"warnings\">";
    for (const std::string& w : t.record->warnings) {
      html += "<li>" + EscapeHtml(w) + "</li>";
    }
    if (t.record->warnings_not_kept > 0) {
      html += "<li class=\"dropped\">\u2026 " +
              std::to_string(t.record->warnings_not_kept) +
              " more, in the record file</li>";
    }
    html += "</ul>";
  }
  if (t.record) {
    // The path is shown only when it is set and no error was noted; an error takes its place, so
    // an incomplete file is not presented as the record.
    if (!t.record->file_path.empty() && t.record->file_error.empty()) {
      html +=
          "<p>Record: <code>" + EscapeHtml(t.record->file_path) + "</code></p>";
    } else if (!t.record->file_error.empty()) {
      html += "<p class=\"record-error\">Record not written completely: " +
              EscapeHtml(t.record->file_error) + "</p>";
    }
    if (t.draw_timeline) {
      html += "<div class=\"timeline\">" + RenderTimeline(*t.record) + "</div>";
    } else {
      html +=
          "<p class=\"no-timeline\">Passed without contract warnings or "
          "timed-out waits, like its first run, whose timeline is "
          "drawn.</p>";
    }
  } else {
    html += "<p>No record was captured for this test.</p>";
  }
  html += "</details>\n";
  return html;
}

std::string RenderTail() { return "</section></body></html>\n"; }

std::string RenderHtml(const RunReport& report) {
  Summary summary;
  // The totals need a pass of their own, because the head that shows them comes before the first
  // test section.
  for (const TestOutcome& t : report.tests) summary.Add(t);
  std::string html =
      RenderHead(report.module, summary, report.interrupted, report.notes);
  for (const TestOutcome& t : report.tests) html += RenderTest(t);
  return html + RenderTail();
}

namespace {

// The folder part, used to create temporary files beside the report. "report.html" gives ".",
// "/report.html" gives "/", and "out/report.html" gives "out".
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Empty when `path` may be replaced by the finished report: it does not
// exist or is a regular file. Otherwise why not.
std::string DestinationProblem(const std::string& path) {
  struct stat st;
  // Unlike stat, lstat examines a symbolic link itself, so a link is refused whatever it points
  // to. Only a missing file counts as free; other errors are reported.
  if (lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? "" : bt_output::CauseText(path, errno);
  }
  if (S_ISREG(st.st_mode)) return "";
  return bt_output::CauseText(path, S_ISLNK(st.st_mode) ? ELOOP : EISDIR);
}

}  // namespace

ReportWriter::ReportWriter(std::string path) : path_(std::move(path)) {}

ReportWriter::~ReportWriter() {
  platform::MutexLock lock(mutex_);
  DiscardLocked();
}

// Closes and deletes the section file, if there is one. The path is copied first because it
// belongs to the object being destroyed. Calling it again does nothing, so every way out of Finish
// and the destructor can use it. The caller holds the mutex.
void ReportWriter::DiscardLocked() {
  if (body_) {
    const std::string body_path = body_->path();
    body_.reset();
    unlink(body_path.c_str());
  }
}

// Reports no failure itself: the first error is kept in error_ and returned by Finish. Tests that
// come after Finish are ignored.
void ReportWriter::AddTest(const TestOutcome& test) {
  platform::MutexLock lock(mutex_);
  if (finished_) return;
  // Counted before the error check, so the totals stay complete even when sections can no longer
  // be stored.
  summary_.Add(test);
  if (!error_.empty()) return;
  // The section file is created with the first test, so a run without tests has none, and Finish
  // then writes only head and tail.
  if (!body_) {
    std::string cause;
    body_ = bt_output::OutputFile::CreateTemporary(
        DirectoryOf(path_), "." + BaseOf(path_) + ".part-", &cause);
    if (!body_) {
      error_ = bt_text::ForTerminal(path_) +
               ": cannot create a file in its folder " + cause;
      return;
    }
  }
  if (!body_->Write(RenderTest(test))) error_ = body_->error();
}

// Can be used once; a second call fails even if the first one failed too. Returns true only after
// the rename, and until then an existing report at the path is left untouched. The error pointer
// may be null.
bool ReportWriter::Finish(const ModuleIdentity& module,
                          const std::vector<std::string>& notes,
                          const TestOutcome* interrupted_test,
                          const std::string& interrupted, std::string* error) {
  platform::MutexLock lock(mutex_);
  // Common exit for failures: stores the cause for the caller and removes the section file, so no
  // partial data stays in the folder. REQUIRES tells the thread safety analysis that the lock is
  // held, which it doesn't infer inside a lambda.
  auto fail = [&](const std::string& cause) REQUIRES(mutex_) {
    if (error != nullptr) *error = "cannot write the report " + cause;
    DiscardLocked();
    return false;
  };
  if (finished_)
    return fail(bt_text::ForTerminal(path_) + ": it was written already");
  finished_ = true;
  std::string section;
  if (interrupted_test != nullptr) {
    // The interrupted test must be added before the head is rendered, or the totals would miss it.
    // Its section is held in memory and written after the stored ones.
    summary_.Add(*interrupted_test);
    section = RenderTest(*interrupted_test);
  }
  if (!error_.empty()) return fail(error_);
  const std::string problem = DestinationProblem(path_);
  if (!problem.empty())
    return fail(bt_text::ForTerminal(path_) + ": " + problem);

  std::string cause;
  // Created in the report's own folder because rename works only within one file system, where it
  // replaces the old report in a single step.
  auto out = bt_output::OutputFile::CreateTemporary(
      DirectoryOf(path_), "." + BaseOf(path_) + ".tmp-", &cause);
  if (!out)
    return fail(bt_text::ForTerminal(path_) +
                ": cannot create a file in its folder " + cause);
  const std::string out_path = out->path();
  // Exit for failures once the output file exists: closes and deletes it, then goes through fail
  // for the section file and the message.
  auto give_up = [&](const std::string& why) REQUIRES(mutex_) {
    out.reset();
    unlink(out_path.c_str());
    return fail(why);
  };
  // Results of the writes are not checked one by one. The copy loop stops when the output has
  // failed, and Close below is where the error is picked up.
  out->Write(RenderHead(module, summary_, interrupted, notes));
  if (body_) {
    const std::string body_path = body_->path();
    // Closed before it is read back, so that any write error shows up here and not as a shortened
    // report.
    if (!body_->Close()) return give_up(body_->error());
    const int in = open(body_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
      return give_up(bt_text::ForTerminal(body_path) + ": " + strerror(errno));
    char buffer[1 << 16];
    while (!out->failed()) {
      const ssize_t n = read(in, buffer, sizeof(buffer));
      // A read interrupted by a signal has transferred nothing and is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because close may overwrite errno.
        const int e = errno;
        close(in);
        return give_up(bt_text::ForTerminal(body_path) + ": " + strerror(e));
      }
      if (n == 0) break;
      out->Write(std::string_view(buffer, static_cast<size_t>(n)));
    }
    close(in);
  }
  out->Write(section);
  out->Write(RenderTail());
  // A temporary file is private (0600); the report is as readable as any
  // file the user creates.
  const mode_t mask = umask(0);
  umask(mask);
  out->SetMode(0666 & ~mask);
  if (!out->Close()) return give_up(out->error());
  if (rename(out_path.c_str(), path_.c_str()) != 0) {
    return give_up(bt_text::ForTerminal(path_) +
                   ": cannot move the finished report into place: " +
                   bt_output::CauseText(path_, errno));
  }
  // The sections are now in the report, so their temporary file is removed.
  DiscardLocked();
  return true;
}

bool WriteHtml(const std::string& path, const RunReport& report,
               std::string* error) {
  ReportWriter writer(path);
  for (const TestOutcome& t : report.tests) writer.AddTest(t);
  return writer.Finish(report.module, report.notes, nullptr, report.interrupted,
                       error);
}

// Gives each shard its own file name so that parallel shards don't overwrite one another. Shard 2
// of 4 turns "out/report.html" into "out/report.shard2.html".
std::string ShardedPath(const std::string& path, int shard_index,
                        int total_shards) {
  const bool sharded = total_shards > 1;
  const std::string index = sharded ? std::to_string(shard_index) : "all";
  const size_t placeholder = path.find("%s");
  // A placeholder is filled in even without sharding, then with "all". Only its first occurrence
  // is replaced, and no shard suffix is added.
  if (placeholder != std::string::npos) {
    return path.substr(0, placeholder) + index + path.substr(placeholder + 2);
  }
  if (!sharded) return path;
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // The dot must come after the first character of the file name. In "a.b/report" it belongs to
  // the folder and in "out/.html" it starts a hidden name, so in both cases the suffix goes at the
  // end.
  const bool has_extension = dot != std::string::npos &&
                             dot > (slash == std::string::npos ? 0 : slash + 1);
  if (!has_extension) return path + ".shard" + index;
  return path.substr(0, dot) + ".shard" + index + path.substr(dot);
}

}  // namespace bt_report
