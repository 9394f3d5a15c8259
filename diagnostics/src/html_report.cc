#include "diagnostics/html_report.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>

namespace bt_report {

using bluetooth::hal::record::Event;
using bluetooth::hal::record::EventKind;
using bluetooth::hal::record::TestRecord;

namespace {

// Timeline geometry, in pixels.
constexpr int kRowHeight = 22;
constexpr int kTop = 58;
constexpr int kTestLaneX = 140;
constexpr int kBoundaryX = 270;
constexpr int kFirstModuleLaneX = 400;
constexpr int kModuleLaneGap = 120;
constexpr int kLabelWidth = 760;
// Characters of an event's text shown in its row; the rest is in its title.
constexpr size_t kLabelChars = 110;

std::string Num(double value, const char* format = "%.0f") {
  char buf[32];
  snprintf(buf, sizeof(buf), format, value);
  return buf;
}

std::string Shorten(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  return text.substr(0, limit - 1) + "\u2026";
}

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

std::string EscapeHtml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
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

std::string RenderTimeline(const TestRecord& record) {
  const size_t rows = std::min(record.events.size(), kMaxTimelineRows);
  const size_t hidden = record.events.size() - rows + record.events_not_kept;

  // Lanes: the test thread first, then each other thread as it appears.
  std::map<int, int> lane_x;
  std::vector<int> module_tids;
  lane_x[record.test_tid] = kTestLaneX;
  for (size_t i = 0; i < rows; ++i) {
    const int tid = record.events[i].tid;
    if (lane_x.count(tid) != 0) continue;
    lane_x[tid] = kFirstModuleLaneX +
                  kModuleLaneGap * static_cast<int>(module_tids.size());
    module_tids.push_back(tid);
  }
  const int label_x = kFirstModuleLaneX +
                      kModuleLaneGap * static_cast<int>(std::max<size_t>(
                                           module_tids.size(), 1)) -
                      40;
  const int width = label_x + kLabelWidth;
  const int height =
      kTop + kRowHeight * static_cast<int>(rows + (hidden > 0 ? 1 : 0)) + 12;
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
        svg += Arrow(x, kBoundaryX, y, "call");
        break;
      case EventKind::kReturn:
        svg += Arrow(kBoundaryX, x, y, "return");
        break;
      case EventKind::kCallback:
        if (e.tid == record.test_tid) {
          svg += Arrow(kBoundaryX, x, y, "callback-on-test");
        } else {
          svg += Arrow(x, kBoundaryX, y, "callback");
        }
        break;
      case EventKind::kWait: {
        size_t first = i;
        while (first > 0 && record.events[first - 1].t_ns >= e.start_ns)
          --first;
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
    svg += Text(
        label_x, row_y(rows) + 4,
        "\u2026 " + std::to_string(hidden) + " more events, in the record file",
        "time");
  }
  svg += "</svg>";
  return svg;
}

std::string RenderHtml(const RunReport& report) {
  int passed = 0, failed = 0, skipped = 0, timeouts = 0, warnings = 0;
  for (const TestOutcome& t : report.tests) {
    if (t.verdict == Verdict::kPassed) ++passed;
    if (t.verdict == Verdict::kFailed) ++failed;
    if (t.verdict == Verdict::kSkipped) ++skipped;
    if (t.record) {
      timeouts += t.record->timed_out_waits;
      warnings += static_cast<int>(t.record->warnings.size());
    }
  }

  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<title>HAL conformance report</title><style>";
  html += kStyle;
  html += "</style></head><body>\n<h1>HAL conformance report</h1>\n";

  html += "<section id=\"module\"><h2>Module</h2><table class=\"kv\">";
  html += "<tr><th>id</th><td class=\"module-id\">" +
          EscapeHtml(report.module.id) + "</td></tr>";
  html += "<tr><th>name</th><td class=\"module-name\">" +
          EscapeHtml(report.module.name) + "</td></tr>";
  html += "<tr><th>path</th><td class=\"module-path\">" +
          EscapeHtml(report.module.path) + "</td></tr>";
  html += "<tr><th>author</th><td class=\"module-author\">" +
          EscapeHtml(report.module.author) + "</td></tr>";
  html += "<tr><th>version</th><td class=\"module-version\">" +
          EscapeHtml(report.module.version) + "</td></tr>";
  html += "</table></section>\n";

  html += "<section id=\"summary\" class=\"summary\"><h2>Summary</h2>";
  html += "<span class=\"count-tests\">" + std::to_string(report.tests.size()) +
          " tests</span>";
  html += "<span class=\"count-passed\">" + std::to_string(passed) +
          " passed</span>";
  html += "<span class=\"count-failed\">" + std::to_string(failed) +
          " failed</span>";
  if (skipped > 0) {
    html += "<span class=\"count-skipped\">" + std::to_string(skipped) +
            " skipped</span>";
  }
  html += "<span class=\"count-timeouts\">" + std::to_string(timeouts) +
          " timed-out waits</span>";
  html += "<span class=\"count-warnings\">" + std::to_string(warnings) +
          " contract warnings</span>";
  for (const std::string& note : report.notes) {
    html += "<p class=\"note\">" + EscapeHtml(note) + "</p>";
  }
  html += "</section>\n<section id=\"tests\"><h2>Tests</h2>\n";

  for (const TestOutcome& t : report.tests) {
    html += "<details class=\"test " + std::string(VerdictClass(t.verdict)) +
            "\" data-test=\"" + EscapeHtml(t.name) + "\"" +
            (t.verdict == Verdict::kFailed ? " open" : "") + ">";
    html += "<summary><span class=\"verdict\">" +
            std::string(VerdictText(t.verdict)) +
            "</span> <span class=\"name\">" + EscapeHtml(t.name) + "</span>";
    if (t.record) {
      html +=
          " <small>(" +
          std::to_string(t.record->events.size() + t.record->events_not_kept) +
          " events, " + std::to_string(t.record->warnings.size()) +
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
      html += "</ul>";
    }
    if (t.record) {
      if (!t.record->file_path.empty()) {
        html += "<p>Record: <code>" + EscapeHtml(t.record->file_path) +
                "</code></p>";
      }
      html += "<div class=\"timeline\">" + RenderTimeline(*t.record) + "</div>";
    } else {
      html += "<p>No record was captured for this test.</p>";
    }
    html += "</details>\n";
  }
  html += "</section></body></html>\n";
  return html;
}

bool WriteHtml(const std::string& path, const RunReport& report,
               std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    if (error != nullptr) {
      *error = "cannot write the report " + path + ": " + strerror(errno);
    }
    return false;
  }
  out << RenderHtml(report);
  out.close();
  if (!out) {
    if (error != nullptr) {
      *error = "cannot write the report " + path + ": " + strerror(errno);
    }
    return false;
  }
  return true;
}

}  // namespace bt_report
