/*
 * Renders test outcomes as one HTML page with a drawn timeline of each test's events, and writes
 * it to disk. RenderHtml builds the page in memory from a complete run; ReportWriter takes tests
 * one at a time, keeps their rendered sections in part files beside the destination and joins them
 * in Finish, because the head holds totals known only at the end. Both routes must emit the same
 * order: head, sections, tail. Recorded text passes through EscapeHtml before it enters the
 * markup. ReportWriter's state is shared under its mutex, and its first error is kept until Finish
 * returns it.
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
// Top of the first row. The lane heads are written above it, at heights 20 and 36, and the
// lifelines start 10 px above it.
constexpr int kTop = 58;
constexpr int kTestLaneX = 140;
constexpr int kBoundaryX = 270;
// Module lane m, counted from 0, stands at 400 + 120 * m, so all of them are to the right of the
// boundary while the test lane is to its left. The arrow directions in RenderTimeline depend on
// this.
constexpr int kFirstModuleLaneX = 400;
constexpr int kModuleLaneGap = 120;
// Width of one character of the monospace labels (11 px), rounded up, so
// that the diagram is as wide as its longest label and nothing is clipped.
constexpr int kLabelCharWidth = 7;
// The least space kept to the right of the lanes, so that a record with short labels still gets a
// diagram of reasonable width.
constexpr int kMinLabelWidth = 760;
// An event's text is wrapped in lines of at least kMinWrapChars characters, in
// at most kMaxLabelLines lines (the whole text is in its title); each line past
// the first makes its row kLineHeight taller.
constexpr size_t kMinWrapChars = 60;
// The width the diagram keeps within when it can (a laptop's window): the
// wrap width is what is left of it beside the lanes.
constexpr int kTargetWidth = 1280;
constexpr size_t kMaxLabelLines = 8;
constexpr int kLineHeight = 14;

// Characters (not bytes) of UTF-8 text.
size_t CharCount(const std::string& text) {
  size_t count = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx. Leaving them out counts one per character:
  // the three bytes of an ellipsis add 1.
  for (unsigned char c : text) count += (c & 0xc0) != 0x80;
  return count;
}

// `format` must take exactly one double. Text longer than 31 characters is cut by snprintf and
// does not overflow the buffer.
std::string Num(double value, const char* format = "%.0f") {
  char buf[32];
  snprintf(buf, sizeof(buf), format, value);
  return buf;
}

// `text` (made safe for the document first) in lines of at most `width`
// characters, broken after a comma or space in a line's last quarter when
// there is one, else at `width`; at most `max_lines`, the last ending in
// "\u2026" when text was left out. Lines are raw text, for EscapeHtml.
std::vector<std::string> Wrap(const std::string& text, size_t width,
                              size_t max_lines) {
  const std::string safe = bt_text::ForDocument(text);
  std::vector<std::string> lines;
  size_t begin = 0;
  // `width` must be at least 1: with 0 no line would take a character, `begin` would stay put and
  // the cut at the end would start from an empty line.
  while (begin < safe.size() && lines.size() < max_lines) {
    // Byte offsets of the character boundaries of this line's candidates.
    size_t end = begin, chars = 0, brk = std::string::npos;
    while (end < safe.size() && chars < width) {
      const char c = safe[end];
      // Steps over a whole character, lead byte and continuation bytes together, so `end` is a
      // valid place to cut after each pass.
      size_t next = end + 1;
      while (next < safe.size() &&
             (static_cast<unsigned char>(safe[next]) & 0xc0) == 0x80)
        ++next;
      end = next;
      ++chars;
      // Only a break in the last quarter counts, so that a line is not left very short. With a
      // width of 60 this accepts characters 46 to 60, and the latest one wins. The comma or space
      // stays at the end of its line.
      if ((c == ',' || c == ' ') && chars > width - width / 4) brk = end;
    }
    // The break is used only when text remains. If the rest fits on this line it is kept whole,
    // even though a break was noted.
    if (end < safe.size() && brk != std::string::npos) end = brk;
    lines.push_back(safe.substr(begin, end - begin));
    begin = end;
  }
  // Text is left over only when max_lines stopped the loop. The last line gives up one character
  // for the ellipsis, so a full line of 60 becomes 59 plus the ellipsis and stays within the
  // width.
  if (begin < safe.size() && !lines.empty()) {
    std::string& last = lines.back();
    // Room for the ellipsis, never inside a UTF-8 sequence.
    size_t cut = last.size();
    do {
      --cut;
    } while (cut > 0 && (static_cast<unsigned char>(last[cut]) & 0xc0) == 0x80);
    last = last.substr(0, cut) + "\u2026";
  }
  return lines;
}

// Whether a callback's arguments hold a status other than success: a
// "status" key (of the callback or of a record it carries) whose value is
// neither 0 nor BT_STATUS_SUCCESS. In the record's JSON a quote inside a
// string is always escaped, so a module's text never reads as that key.
bool CarriesFailureStatus(const Event& e) {
  if (e.kind != EventKind::kCallback) return false;
  // The opening quote is part of the key, so a longer key that merely ends in status, such as
  // "bond_status", does not match.
  static constexpr std::string_view kKey = "\"status\":";
  const std::string_view args = e.args;
  // The search goes on after a success value, because a callback can carry several records and a
  // later one may hold the failure.
  for (size_t at = args.find(kKey); at != std::string_view::npos;
       at = args.find(kKey, at + 1)) {
    const size_t begin = at + kKey.size();
    const size_t end = args.find_first_of(",}", begin);
    const std::string_view value = args.substr(
        begin,
        end == std::string_view::npos ? std::string_view::npos : end - begin);
    // The comparison is exact, quotes included, and so relies on arguments written without a blank
    // after the colon. {"status":0,"n":1} yields the value 0 and the search continues; any other
    // name or number makes the callback a failure.
    if (value != "0" && value != "\"BT_STATUS_SUCCESS\"") return true;
  }
  return false;
}

// Supplies both the full text in a row's title and the text that is wrapped for its label, so the
// two cannot disagree.
std::string EventText(const Event& e) {
  switch (e.kind) {
    case EventKind::kCall:
      return e.name + (e.args.empty() ? "{}" : e.args);
    case EventKind::kReturn:
      return e.name + " returned " + e.result;
    case EventKind::kCallback:
      return e.name + (e.args.empty() ? "{}" : e.args) +
             (CarriesFailureStatus(e) ? " (failure status)" : "") +
             (e.dropped ? " (dropped)" : "");
    case EventKind::kWait:
      // For a wait, t_ns is its end and start_ns its beginning. The difference is taken in
      // integers before the conversion to double: 1500000 ns gives "1.5 ms".
      return std::string(e.timed_out ? "TIMED OUT waiting " : "waited ") +
             Num(static_cast<double>(e.t_ns - e.start_ns) / 1e6, "%.1f") +
             " ms for the " + e.name;
    case EventKind::kWarning:
      return e.message;
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind is not handled.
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

const char* VerdictClass(Verdict v) {
  switch (v) {
    case Verdict::kInterrupted:
      // Two classes, so that the style rules for failed tests apply to an interrupted one as well.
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

// `cls` goes into the markup unescaped, here and in the helpers below, so it must be a fixed class
// name and never recorded text.
std::string Line(int x1, int y1, int x2, int y2, const char* cls) {
  return "<line class=\"" + std::string(cls) + "\" x1=\"" + std::to_string(x1) +
         "\" y1=\"" + std::to_string(y1) + "\" x2=\"" + std::to_string(x2) +
         "\" y2=\"" + std::to_string(y2) + "\"/>";
}

// A horizontal arrow from x1 to x2 at height y, its head at x2.
std::string Arrow(int x1, int x2, int y, const char* cls) {
  // Points from the head back towards the tail, which puts the base of the triangle on the shaft.
  // From 140 to 270 dir is -1 and the base stands at 262; from 400 to 270 it is 1 and the base
  // stands at 278.
  const int dir = x2 > x1 ? -1 : 1;
  return Line(x1, y, x2, y, cls) + "<polygon class=\"" + std::string(cls) +
         "\" points=\"" + std::to_string(x2) + "," + std::to_string(y) + " " +
         std::to_string(x2 + dir * 8) + "," + std::to_string(y - 4) + " " +
         std::to_string(x2 + dir * 8) + "," + std::to_string(y + 4) + "\"/>";
}

std::string Text(int x, int y, const std::string& text, const char* cls) {
  return "<text class=\"" + std::string(cls) + "\" x=\"" + std::to_string(x) +
         "\" y=\"" + std::to_string(y) + "\">" + EscapeHtml(text) + "</text>";
}

// Lines of text, the first at height y, each next kLineHeight lower.
std::string TextLines(int x, int y, const std::vector<std::string>& lines,
                      const char* cls) {
  // A single line needs no tspan. For several, each tspan sets x again, since it would otherwise
  // continue where the previous line ended, and dy moves it down relative to that line.
  if (lines.size() == 1) return Text(x, y, lines[0], cls);
  std::string out = "<text class=\"" + std::string(cls) + "\" x=\"" +
                    std::to_string(x) + "\" y=\"" + std::to_string(y) + "\">";
  for (size_t i = 0; i < lines.size(); ++i) {
    out += "<tspan x=\"" + std::to_string(x) + "\"" +
           (i == 0 ? std::string()
                   : " dy=\"" + std::to_string(kLineHeight) + "\"") +
           ">" + EscapeHtml(lines[i]) + "</tspan>";
  }
  return out + "</text>";
}

// Embedded in the page by RenderHead, so the report needs no style file beside it. The selectors
// must match the class names written by the Render functions. The event classes set both stroke
// and fill because Arrow gives its line and its head the same class.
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
#coverage p{margin:.4em 0}#coverage .in-words{font-size:1.1em}
details.skip-group{margin:4px 0}details.skip-group summary{font-weight:normal;white-space:pre-wrap}
.skip-group .count{font-weight:bold;display:inline-block;min-width:6em}
ul.skipped-names{margin:2px 0 6px 2em;font-family:monospace}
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
svg .callback-failure{stroke:#bc4c00;fill:#bc4c00;stroke-width:2.5;stroke-dasharray:6 2}
svg text.failure-status-text{fill:#bc4c00;font-weight:bold}
svg rect.wait{fill:#8250df;opacity:.55}
svg rect.timeout{fill:#d1242f;opacity:.8}
svg .warning{fill:#d1242f;stroke:#d1242f}
svg text.warning-text,svg text.timeout-text{fill:#d1242f;font-weight:bold}
)";

}  // namespace

std::string EscapeHtml(const std::string& text) {
  // Module bytes may stand anywhere in the text: each line made valid
  // UTF-8 without control characters first, the line breaks kept.
  std::string safe;
  safe.reserve(text.size());
  size_t begin = 0;
  while (true) {
    // Each pass handles one line. Text without a line break, or empty text, takes a single pass,
    // and text ending in a break takes a last pass over an empty piece, which substr allows at
    // begin == size.
    const size_t end = text.find('\n', begin);
    safe += bt_text::ForDocument(std::string_view(text).substr(
        begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) break;
    safe.push_back('\n');
    begin = end + 1;
  }
  std::string out;
  out.reserve(safe.size());
  // One pass over the characters, so the ampersand of an entity just written is not escaped again:
  // a<b&c becomes a&lt;b&amp;c. Both kinds of quote are replaced, which makes the result fit for
  // attribute values as well as for element text.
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

// Works in three passes: give every thread among the drawn rows a lane, wrap the labels to find
// each row's height and the total size, then draw. The size has to be known first because it
// stands in the opening svg tag and sets the length of the lifelines.
std::string RenderTimeline(const TestRecord& record) {
  const size_t rows = std::min(record.events.size(), kMaxTimelineRows);
  // Counts both the events past the row limit and those the record itself did not keep. With 10
  // rows drawn of 15 kept events and 3 not kept, this is 8.
  const size_t hidden = record.events.size() - rows + record.events_not_kept;

  // Lanes: the test thread first, then each other thread as it appears.
  std::map<int, int> lane_x;
  std::vector<int> module_tids;
  // Entered before the loop, so the test thread keeps its own lane and is never numbered as a
  // module thread.
  lane_x[record.test_tid] = kTestLaneX;
  for (size_t i = 0; i < rows; ++i) {
    const int tid = record.events[i].tid;
    if (lane_x.count(tid) != 0) continue;
    // The first other thread gets x = 400, the second 520. Only drawn rows are looked at, so a
    // thread seen only in hidden events takes no space, and every lookup by a drawn event's tid
    // finds its lane.
    lane_x[tid] = kFirstModuleLaneX +
                  kModuleLaneGap * static_cast<int>(module_tids.size());
    module_tids.push_back(tid);
  }
  // The labels start 80 px right of the last module lane. Without module threads the place of one
  // lane is still reserved: 400 + 120 * 1 - 40 = 480, the same as for one thread.
  const int label_x = kFirstModuleLaneX +
                      kModuleLaneGap * static_cast<int>(std::max<size_t>(
                                           module_tids.size(), 1)) -
                      40;
  // Each row's label lines, and the top of each row (row_top[rows] is the
  // bottom of the last).
  const size_t wrap_chars = std::max<size_t>(
      kMinWrapChars, static_cast<size_t>(
                         std::max(0, kTargetWidth - label_x - 2 * kRowHeight)) /
                         kLabelCharWidth);
  std::vector<std::vector<std::string>> labels(rows);
  // One entry more than there are rows, so that row i always ends at row_top[i + 1]. With no
  // events the single entry is kTop, which is then the bottom too.
  std::vector<int> row_top(rows + 1, kTop);
  size_t longest = 0;
  for (size_t i = 0; i < rows; ++i) {
    const Event& e = record.events[i];
    // With one module lane wrap_chars is (1280 - 480 - 44) / 7 = 108. With five lanes the same sum
    // gives 39, so the minimum of 60 applies and the diagram grows past kTargetWidth; its
    // container scrolls sideways.
    labels[i] =
        Wrap(std::string(bluetooth::hal::record::EventKindName(e.kind)) + " " +
                 EventText(e),
             wrap_chars, kMaxLabelLines);
    // Wrap returns no lines for empty text. One empty line keeps size() - 1 below from wrapping
    // around and gives TextLines something to draw.
    if (labels[i].empty()) labels[i].emplace_back();
    for (const std::string& line : labels[i])
      longest = std::max(longest, CharCount(line));
    // A label of three lines makes a row of 22 + 2 * 14 = 50 px.
    row_top[i + 1] = row_top[i] + kRowHeight +
                     kLineHeight * static_cast<int>(labels[i].size() - 1);
  }
  // A longest label of 108 characters beside one module lane needs 108 * 7 + 44 = 800 px, so the
  // width is 480 + 800 = 1280, the target. Shorter labels fall back to kMinLabelWidth.
  const int width =
      label_x +
      std::max(kMinLabelWidth,
               kLabelCharWidth * static_cast<int>(longest) + 2 * kRowHeight);
  // The extra row is for the line about hidden events, drawn just below the last event.
  const int height = row_top[rows] + (hidden > 0 ? kRowHeight : 0) + 12;
  // The height of a row's arrow and first label line.
  auto row_y = [&row_top](size_t row) { return row_top[row] + kRowHeight / 2; };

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
    const bool failure_status = CarriesFailureStatus(e);
    svg += "<g class=\"ev ev-" +
           std::string(bluetooth::hal::record::EventKindName(e.kind)) +
           (failure_status ? " failure-status" : "") + "\" data-seq=\"" +
           std::to_string(e.seq) + "\"><title>" + EscapeHtml(EventText(e)) +
           "</title>";
    // Times are relative to the start of the record. The 4 px added to y lower the text's baseline
    // so that the letters sit centred on the arrow.
    svg += Text(
        8, y + 4,
        "+" + Num(static_cast<double>(e.t_ns - record.start_ns) / 1e6, "%.3f") +
            " ms",
        "time");
    switch (e.kind) {
      case EventKind::kCall:
        // A call runs from the calling thread's lane to the boundary and its return runs the other
        // way, whichever side the lane is on.
        svg += Arrow(x, kBoundaryX, y, "call");
        break;
      case EventKind::kReturn:
        svg += Arrow(kBoundaryX, x, y, "return");
        break;
      case EventKind::kCallback:
        // On the test thread the arrow runs from the boundary into the lane, and has its own
        // colour. On any other thread it runs from that module lane to the boundary. A failure
        // status changes the class but not the direction.
        if (e.tid == record.test_tid) {
          svg +=
              Arrow(kBoundaryX, x, y,
                    failure_status ? "callback-failure" : "callback-on-test");
        } else {
          svg += Arrow(x, kBoundaryX, y,
                       failure_status ? "callback-failure" : "callback");
        }
        if (failure_status) {
          // Starts 12 px right of the arrow's left end: at 152 for the test lane, at 282 for a
          // module lane, whose arrow ends at the boundary.
          svg += Text(std::min(x, kBoundaryX) + 12, y - 4, "\u2717 status",
                      "failure-status-text");
        }
        break;
      case EventKind::kWait: {
        // The bar covers the rows of the events that happened during the wait. It walks back until
        // an event earlier than start_ns, which relies on the events standing in time order. For a
        // wait from 5 to 9 ms after events at 3, 6 and 7 ms, it starts at the row of the event at
        // 6.
        size_t first = i;
        while (first > 0 && record.events[first - 1].t_ns >= e.start_ns)
          --first;
        // The bar keeps 2 px free at each end, so that the bars of adjacent rows do not touch. It
        // reaches the bottom of the wait's own row, including its extra label lines.
        const int top = row_top[first] + 2;
        svg += "<rect class=\"" +
               std::string(e.timed_out ? "timeout" : "wait") + "\" x=\"" +
               std::to_string(kTestLaneX - 6) + "\" y=\"" +
               std::to_string(top) + "\" width=\"12\" height=\"" +
               std::to_string(row_top[i + 1] - 2 - top) + "\"/>";
        if (e.timed_out) {
          svg += Text(kTestLaneX + 12, y + 4, "TIMEOUT", "timeout-text");
        }
        break;
      }
      case EventKind::kWarning:
        // A diamond 14 px across, centred on the lane of the thread the warning was recorded on.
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
                              : failure_status ? "failure-status-text"
                                               : "label";
    svg += TextLines(label_x, y + 4, labels[i], label_class);
    svg += "</g>";
  }
  if (hidden > 0) {
    svg += Text(
        label_x, row_top[rows] + kRowHeight / 2 + 4,
        "\u2026 " + std::to_string(hidden) + " more events, in the record file",
        "time");
  }
  svg += "</svg>";
  return svg;
}

// An interrupted test counts as failed, so passed, failed and skipped add up to `tests`. A test
// without a record adds nothing to timeouts or warnings, while warnings dropped from a record are
// still counted.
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

namespace {

std::string Counted(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The run's counts as a sentence, for Layout::by_outcome.
std::string CountsInWords(const Summary& s, size_t skip_reasons) {
  // Returning here also protects the comparison of skipped with tests below, which would otherwise
  // be 0 == 0 and read as a run in which everything was skipped.
  if (s.tests == 0) return "No check ended in this run.";
  // Five checks with 1 failed, 2 passed and 2 skipped for one reason give "Of 5 checks, 1 failed,
  // 2 passed and 2 were skipped (1 reason, listed below). ", followed by the sentence on timeouts
  // and warnings.
  std::string text =
      "Of " + Counted(s.tests, "check", "checks") + ", " +
      std::to_string(s.failed) + " failed, " + std::to_string(s.passed) +
      " passed and " +
      (s.skipped == 0   ? std::string("none was skipped")
       : s.skipped == 1 ? std::string("1 was skipped")
                        : std::to_string(s.skipped) + " were skipped");
  if (s.skipped > 0) {
    text +=
        " (" + Counted(skip_reasons, "reason", "reasons") + ", listed below)";
  }
  if (s.skipped == s.tests) text += ": nothing was checked";
  text += ". ";
  text += s.timeouts == 0 ? std::string("No wait for a report timed out")
                          : Counted(s.timeouts, "wait", "waits") +
                                " for a report timed out";
  text += s.warnings == 0 ? std::string("; no HAL contract warning.")
                          : "; " +
                                Counted(s.warnings, "HAL contract warning",
                                        "HAL contract warnings") +
                                ".";
  return text;
}

}  // namespace

// What is left open at the end depends on the layout: without by_outcome the tests section is open
// and waits for RenderTest output, with it all sections are closed and the caller opens its own.
// skip_reasons is used only with by_outcome.
std::string RenderHead(const Layout& layout, const ModuleIdentity& module,
                       const Summary& summary, const std::string& interrupted,
                       const std::vector<std::string>& notes,
                       size_t skip_reasons) {
  const std::string title = EscapeHtml(layout.title);
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<title>" +
      title + "</title><style>";
  html += kStyle;
  html += "</style></head><body>\n<h1>" + title + "</h1>\n";
  if (!interrupted.empty()) {
    html += "<p class=\"interrupted\" id=\"interrupted\">" +
            EscapeHtml(interrupted) + "</p>\n";
  }
  if (layout.by_outcome) {
    html += "<section id=\"coverage\"><p class=\"in-words\">" +
            EscapeHtml(CountsInWords(summary, skip_reasons)) + "</p>";
    for (const std::string& note : notes) {
      html += "<p class=\"note\">" + EscapeHtml(note) + "</p>";
    }
    html += "</section>\n";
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
  // The notes were already written in the coverage section when by_outcome is set, so they appear
  // here only for the other layout.
  if (!layout.by_outcome) {
    for (const std::string& note : notes) {
      html += "<p class=\"note\">" + EscapeHtml(note) + "</p>";
    }
    html += "</section>\n<section id=\"tests\"><h2>Tests</h2>\n";
  } else {
    html += "</section>\n";
  }
  return html;
}

void SkipGroups::Add(const TestOutcome& test) {
  // The framework's skip message may start with a line break, and ends
  // with the scoped traces of the skip (which case of a table), which tell
  // one check's cases apart but not the reason.
  std::string reason = test.skip_reason;
  // The trace is cut before the trimming, so that the blanks and line breaks in front of it are
  // trimmed too. "\nNo radio\nGoogle Test trace:\n..." becomes "No radio".
  const size_t trace = reason.find("\nGoogle Test trace:");
  if (trace != std::string::npos) reason.erase(trace);
  const size_t start = reason.find_first_not_of("\n ");
  const size_t end = reason.find_last_not_of("\n ");
  reason =
      start == std::string::npos ? "" : reason.substr(start, end - start + 1);
  // Checks without a message share one group and do not show an empty heading.
  if (reason.empty()) reason = "no reason given";
  auto found = std::find_if(groups_.begin(), groups_.end(),
                            [&](const Group& g) { return g.reason == reason; });
  if (found == groups_.end()) {
    // Once kMaxReasons groups exist, a new reason is only counted in other_, which bounds the size
    // of the list. A reason that already has a group still joins it.
    if (groups_.size() >= kMaxReasons) {
      ++other_;
      return;
    }
    groups_.push_back(Group{reason, 0, {}});
    // push_back may move the elements, so the iterator is taken afresh.
    found = groups_.end() - 1;
  }
  // Each skip is counted but a name is listed once, so a check skipped in several cases can make
  // the count larger than the list of names.
  ++found->count;
  if (std::find(found->names.begin(), found->names.end(), test.name) ==
      found->names.end()) {
    found->names.push_back(test.name);
  }
}

std::string SkipGroups::Render() const {
  // Includes the checks without a group, so the heading agrees with the number of skipped checks
  // in the summary.
  size_t total = other_;
  for (const Group& g : groups_) total += g.count;
  std::string html = "<section id=\"skipped\"><h2>Skipped: " +
                     Counted(total, "check", "checks") + ", by reason</h2>\n";
  for (const Group& g : groups_) {
    html += "<details class=\"skip-group\"><summary><span class=\"count\">" +
            Counted(g.count, "check", "checks") +
            "</span> <span class=\"reason\">" + EscapeHtml(g.reason) +
            "</span></summary><ul class=\"skipped-names\">";
    for (const std::string& name : g.names) {
      html += "<li>" + EscapeHtml(name) + "</li>";
    }
    html += "</ul></details>\n";
  }
  if (other_ > 0) {
    html += "<p class=\"skip-other\">" + Counted(other_, "check", "checks") +
            " skipped for further reasons, in the JSON report</p>\n";
  }
  return html + "</section>\n";
}

// Returns one complete, closed details element that depends on no other test, which lets the
// callers place it in any section or part file.
std::string RenderTest(const TestOutcome& t) {
  std::string html;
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
    // Adds what the record did not keep, so these numbers can be larger than the rows and list
    // items shown below.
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
    // The path is given only for a completely written record. With an error the message takes its
    // place, and with neither a path nor an error nothing is said.
    if (!t.record->file_path.empty() && t.record->file_error.empty()) {
      html +=
          "<p>Record: <code>" + EscapeHtml(t.record->file_path) + "</code></p>";
    } else if (!t.record->file_error.empty()) {
      html += "<p class=\"record-error\">Record not written completely: " +
              EscapeHtml(t.record->file_error) + "</p>";
    }
    // draw_timeline may be false only for a passed repeat of a test whose first run is drawn,
    // because the text below tells the reader so.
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

// The first tag closes the section still open at the end: tests from RenderHead, or passed from
// OpenPassed.
std::string RenderTail() { return "</section></body></html>\n"; }

namespace {

// Must agree with what Summary::Add counts as failed, since the heading takes its number from
// there and its list from here.
bool IsFailure(const TestOutcome& t) {
  return t.verdict == Verdict::kFailed || t.verdict == Verdict::kInterrupted;
}

// The headings that open and close the sections of Layout::by_outcome.
std::string OpenFailed(size_t failed) {
  return "<section id=\"failed\"><h2>Failed: " +
         Counted(failed, "check", "checks") + "</h2>\n";
}
std::string OpenPassed(size_t passed) {
  return "<section id=\"passed\"><h2>Passed: " +
         Counted(passed, "check", "checks") + "</h2>\n";
}

platform::Mutex g_layout_mutex;
// The layout for writers constructed without one. It is read and replaced only as a whole under
// the mutex.
Layout g_layout GUARDED_BY(g_layout_mutex);

}  // namespace

void SetProgramLayout(const Layout& layout) {
  platform::MutexLock lock(g_layout_mutex);
  g_layout = layout;
}

Layout ProgramLayout() {
  platform::MutexLock lock(g_layout_mutex);
  // Returns a copy made under the lock, so the caller can read it while another thread sets a new
  // layout.
  return g_layout;
}

std::string RenderHtml(const RunReport& report) {
  Summary summary;
  // A pass of its own, because the head comes first in the page and already shows the totals.
  for (const TestOutcome& t : report.tests) summary.Add(t);
  if (!report.layout.by_outcome) {
    std::string html = RenderHead(report.layout, report.module, summary,
                                  report.interrupted, report.notes);
    for (const TestOutcome& t : report.tests) html += RenderTest(t);
    return html + RenderTail();
  }
  SkipGroups skipped;
  std::string failed, passed;
  // Sorts the tests into three parts in one pass; within each part they keep the order of the run.
  // The head is rendered only afterwards, since it needs the number of skip reasons.
  for (const TestOutcome& t : report.tests) {
    if (IsFailure(t)) {
      failed += RenderTest(t);
    } else if (t.verdict == Verdict::kSkipped) {
      skipped.Add(t);
    } else {
      passed += RenderTest(t);
    }
  }
  std::string html =
      RenderHead(report.layout, report.module, summary, report.interrupted,
                 report.notes, skipped.reasons());
  html += OpenFailed(summary.failed) + failed + "</section>\n";
  if (!skipped.empty()) html += skipped.Render();
  html += OpenPassed(summary.passed) + passed;
  return html + RenderTail();
}

namespace {

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "r.html" gives ".", "/r.html" gives "/" and "out/r.html" gives "out", so the result is never
  // empty.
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
  // lstat looks at a symbolic link itself and not at its target, because the later rename would
  // replace the link. ENOENT is the normal case of a first report.
  if (lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? "" : bt_output::CauseText(path, errno);
  }
  if (S_ISREG(st.st_mode)) return "";
  // Everything that is not a regular file is refused. The choice affects only the message: a link
  // is reported as ELOOP, and a directory, device or pipe as EISDIR.
  return bt_output::CauseText(path, S_ISLNK(st.st_mode) ? ELOOP : EISDIR);
}

}  // namespace

// Without a layout here, LayoutLocked takes the program's at first use, so SetProgramLayout still
// has effect after the writer is constructed.
ReportWriter::ReportWriter(std::string path) : path_(std::move(path)) {}

ReportWriter::ReportWriter(std::string path, Layout layout)
    : path_(std::move(path)),
      layout_(std::make_unique<Layout>(std::move(layout))) {}

ReportWriter::~ReportWriter() {
  // Removes the part files when Finish was never called; after Finish there is nothing left to
  // remove.
  platform::MutexLock lock(mutex_);
  DiscardLocked();
}

const Layout& ReportWriter::LayoutLocked() {
  // The layout is copied once and then kept. A later SetProgramLayout therefore cannot change the
  // sorting midway and leave tests in a part file that Finish would not copy.
  if (!layout_) layout_ = std::make_unique<Layout>(ProgramLayout());
  return *layout_;
}

void ReportWriter::DiscardLocked() {
  for (std::unique_ptr<bt_output::OutputFile>* part : {&body_, &passed_}) {
    if (!*part) continue;
    // The path is copied because the object holding it is destroyed before the unlink. The
    // pointers are null afterwards, so a second call does nothing.
    const std::string part_path = (*part)->path();
    part->reset();
    unlink(part_path.c_str());
  }
}

bool ReportWriter::AddSectionLocked(
    std::unique_ptr<bt_output::OutputFile>* part, const TestOutcome& test) {
  // The part file is created with its first test, so a section without tests has none. For
  // "out/r.html" it is made in "out" with a name starting ".r.html.part-".
  if (!*part) {
    std::string cause;
    *part = bt_output::OutputFile::CreateTemporary(
        DirectoryOf(path_), "." + BaseOf(path_) + ".part-", &cause);
    if (!*part) {
      error_ = bt_text::ForTerminal(path_) +
               ": cannot create a file in its folder " + cause;
      return false;
    }
  }
  if ((*part)->Write(RenderTest(test))) return true;
  // The error is kept in error_, where it stops further writing and makes Finish fail. That is why
  // AddTest can ignore the return value.
  error_ = (*part)->error();
  return false;
}

void ReportWriter::AddTest(const TestOutcome& test) {
  platform::MutexLock lock(mutex_);
  // The parts are already joined or discarded by then, so a late test is dropped and not counted.
  if (finished_) return;
  summary_.Add(test);
  if (!error_.empty()) return;
  // Without by_outcome every test goes to body_ in order of arrival. With it body_ holds only
  // failures, skipped checks stay in memory as groups, and the rest goes to passed_.
  if (!LayoutLocked().by_outcome || IsFailure(test)) {
    AddSectionLocked(&body_, test);
  } else if (test.verdict == Verdict::kSkipped) {
    skipped_.Add(test);
  } else {
    AddSectionLocked(&passed_, test);
  }
}

namespace {

// Appends the closed part file at `path` to `out`; "" or why not.
std::string CopyPart(const std::string& path, bt_output::OutputFile* out) {
  // O_NOFOLLOW refuses a symbolic link at this path, and O_CLOEXEC keeps the descriptor out of
  // programs started meanwhile.
  const int in = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return bt_text::ForTerminal(path) + ": " + strerror(errno);
  // Copies 65536 bytes at a time, so the memory needed does not grow with the part file.
  char buffer[1 << 16];
  // A failure of `out` ends the loop but is not returned from here; Finish learns of it when it
  // closes `out`.
  while (!out->failed()) {
    const ssize_t n = read(in, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int e = errno;
      close(in);
      return bt_text::ForTerminal(path) + ": " + strerror(e);
    }
    if (n == 0) break;
    out->Write(std::string_view(buffer, static_cast<size_t>(n)));
  }
  close(in);
  return "";
}

}  // namespace

bool ReportWriter::Finish(const ModuleIdentity& module,
                          const std::vector<std::string>& notes,
                          const TestOutcome* interrupted_test,
                          const std::string& interrupted, std::string* error) {
  platform::MutexLock lock(mutex_);
  // Every failure goes through here, so the part files are removed in each case. `error` may be
  // null when the caller does not want the cause.
  auto fail = [&](const std::string& cause) REQUIRES(mutex_) {
    if (error != nullptr) *error = "cannot write the report " + cause;
    DiscardLocked();
    return false;
  };
  if (finished_)
    return fail(bt_text::ForTerminal(path_) + ": it was written already");
  // Set before any work, so Finish can run only once: even when it fails, the part files it would
  // need are gone.
  finished_ = true;
  const Layout& layout = LayoutLocked();
  std::string section;
  // Counted before the head is rendered, so that the totals include it. Its section is held in
  // memory and written after the body part, which places it behind the earlier failures.
  if (interrupted_test != nullptr) {
    summary_.Add(*interrupted_test);
    section = RenderTest(*interrupted_test);
  }
  // An error from an earlier AddTest means a section is incomplete, so no report is produced at
  // all.
  if (!error_.empty()) return fail(error_);
  const std::string problem = DestinationProblem(path_);
  if (!problem.empty())
    return fail(bt_text::ForTerminal(path_) + ": " + problem);

  std::string cause;
  // Created in the destination's own folder so that the final rename stays within one file system.
  // Until that rename an older report at path_ remains untouched.
  auto out = bt_output::OutputFile::CreateTemporary(
      DirectoryOf(path_), "." + BaseOf(path_) + ".tmp-", &cause);
  if (!out)
    return fail(bt_text::ForTerminal(path_) +
                ": cannot create a file in its folder " + cause);
  const std::string out_path = out->path();
  // Used once the temporary file exists: closes and removes it, then fails as above. out_path was
  // copied because `out` is gone by the time of the unlink.
  auto give_up = [&](const std::string& why) REQUIRES(mutex_) {
    out.reset();
    unlink(out_path.c_str());
    return fail(why);
  };
  // Closes and appends one part file, when there is one.
  auto append = [&](std::unique_ptr<bt_output::OutputFile>* part)
                    REQUIRES(mutex_) -> std::string {
    // No part file means that no test was added to that section, which is not an error. Otherwise
    // the part is closed before it is read, so that a failure to write it out shows up here.
    if (!*part) return "";
    if (!(*part)->Close()) return (*part)->error();
    return CopyPart((*part)->path(), out.get());
  };
  out->Write(RenderHead(layout, module, summary_, interrupted, notes,
                        skipped_.reasons()));
  if (layout.by_outcome) out->Write(OpenFailed(summary_.failed));
  std::string copy_error = append(&body_);
  if (!copy_error.empty()) return give_up(copy_error);
  // Empty when no test was interrupted. With by_outcome it falls inside the failed section, which
  // is closed just below.
  out->Write(section);
  if (layout.by_outcome) {
    out->Write("</section>\n");
    if (!skipped_.empty()) out->Write(skipped_.Render());
    out->Write(OpenPassed(summary_.passed));
    copy_error = append(&passed_);
    if (!copy_error.empty()) return give_up(copy_error);
  }
  out->Write(RenderTail());
  // A temporary file is private (0600); the report is as readable as any
  // file the user creates.
  const mode_t mask = umask(0);
  // umask can be read only by setting it, so the old value is put back at once. With the common
  // mask 022 the report gets 0666 & ~022 = 0644.
  umask(mask);
  out->SetMode(0666 & ~mask);
  // Closed before the rename, so that a write error is found while the old report is still in
  // place.
  if (!out->Close()) return give_up(out->error());
  // rename replaces the destination in one step: a reader sees either the old report or the
  // complete new one.
  if (rename(out_path.c_str(), path_.c_str()) != 0) {
    return give_up(bt_text::ForTerminal(path_) +
                   ": cannot move the finished report into place: " +
                   bt_output::CauseText(path_, errno));
  }
  DiscardLocked();
  return true;
}

bool WriteHtml(const std::string& path, const RunReport& report,
               std::string* error) {
  // Uses the streaming route for a finished run. Errors in AddTest are reported by Finish, and
  // interrupted_test is null because every outcome comes from report.tests.
  ReportWriter writer(path, report.layout);
  for (const TestOutcome& t : report.tests) writer.AddTest(t);
  return writer.Finish(report.module, report.notes, nullptr, report.interrupted,
                       error);
}

// Keeps shards from writing to the same file. For shard 2 of 4, "out/r.html" becomes
// "out/r.shard2.html" and "out/%s.html" becomes "out/2.html"; without sharding the first is
// unchanged and the second is "out/all.html".
std::string ShardedPath(const std::string& path, int shard_index,
                        int total_shards) {
  const bool sharded = total_shards > 1;
  const std::string index = sharded ? std::to_string(shard_index) : "all";
  const size_t placeholder = path.find("%s");
  if (placeholder != std::string::npos) {
    // Only the first placeholder is replaced, by plain substitution and not by a printf call, so
    // other percent signs in the path stay as they are.
    return path.substr(0, placeholder) + index + path.substr(placeholder + 2);
  }
  if (!sharded) return path;
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // The dot must lie in the file name and not be its first character. "out.d/report" and
  // "out/.report" therefore have no extension, and the shard is added at the end:
  // "out.d/report.shard2".
  const bool has_extension = dot != std::string::npos &&
                             dot > (slash == std::string::npos ? 0 : slash + 1);
  if (!has_extension) return path + ".shard" + index;
  return path.substr(0, dot) + ".shard" + index + path.substr(dot);
}

}  // namespace bt_report
