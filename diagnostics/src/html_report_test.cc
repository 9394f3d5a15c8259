/*
 * Checks the HTML report by building small runs by hand, rendering them and searching the text for
 * exact fragments. SampleRecord feeds SampleReport, which serves the tests of the default layout,
 * while MixedReport holds the mix of verdicts that the layout tests need. Most tests work on
 * strings in memory; the writer test uses a temporary directory and compares whole files with what
 * RenderHtml returns. Since the expected fragments include attributes, coordinates and wording, a
 * change in the rendered markup usually has to be matched here.
 */
#include "diagnostics/html_report.h"

#include <gtest/gtest.h>

#include "platform/safe_text.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

using bluetooth::hal::record::Event;
using bluetooth::hal::record::EventKind;
using bluetooth::hal::record::TestRecord;

// Events with this thread id belong to the test thread, because the records set test_tid to it.
// Other ids, such as 201 and 202, are drawn as module threads.
constexpr int kTestTid = 100;

// Fills only the fields that the kinds of event share. Callers set args, result, start_ns, rule or
// message afterwards where the kind needs them, and seq stays at its default unless the caller
// numbers the event.
Event MakeEvent(EventKind kind, const std::string& name, int tid,
                int64_t t_ns) {
  Event e;
  e.kind = kind;
  e.name = name;
  e.tid = tid;
  e.t_ns = t_ns;
  return e;
}

// A record with every kind of event: a call and its return, a callback on a
// module thread, one on the test thread, a second module thread, a wait that
// came, one that timed out, and a contract warning.
std::shared_ptr<TestRecord> SampleRecord() {
  // The numbers here are relied on elsewhere: the timeline test expects the waits to read 0.9 ms
  // and 10.0 ms and the lanes to carry tids 201 and 202, and the summary test expects one
  // timed-out wait and one warning.
  auto r = std::make_shared<TestRecord>();
  r->name = "BluetoothTest.AdapterEnableDisable";
  r->test_tid = kTestTid;
  r->start_ns = 1000000;
  // Takes the event by value, so it must be complete before it is added; later changes to the
  // local variable do not reach the record. The number is taken before the push, so the first
  // event gets seq 1.
  auto add = [&](Event e) {
    e.seq = r->events.size() + 1;
    r->events.push_back(e);
  };
  Event call = MakeEvent(EventKind::kCall, "enable", kTestTid, 2000000);
  call.args = "{\"guest_mode\":false}";
  add(call);
  Event ret = MakeEvent(EventKind::kReturn, "enable", kTestTid, 2100000);
  ret.result = "BT_STATUS_SUCCESS";
  add(ret);
  Event cb =
      MakeEvent(EventKind::kCallback, "adapter_state_changed", 201, 3000000);
  cb.args = "{\"state\":\"BT_STATE_ON\"}";
  add(cb);
  Event wait =
      MakeEvent(EventKind::kWait, "adapter state report", kTestTid, 3100000);
  // A wait's t_ns is its end and start_ns its beginning: 3100000 - 2200000 = 900000 ns, shown as
  // "waited 0.9 ms".
  wait.start_ns = 2200000;
  add(wait);
  // The same kind of event as the callback above, but on the test's own thread id, which is what
  // makes the timeline mark it.
  add(MakeEvent(EventKind::kCallback, "discovery_state_changed", kTestTid,
                3200000));
  add(MakeEvent(EventKind::kCallback, "client.scan_result", 202, 3300000));
  Event warn =
      MakeEvent(EventKind::kWarning, "adapter_state_changed", 201, 3400000);
  warn.rule = 9;
  warn.message = "HAL contract rule 9: adapter_state_changed repeated";
  add(warn);
  // The warning is stored twice, as an event for the timeline and as text in the record's list.
  // Keep both in step when changing it.
  r->warnings.push_back(warn.message);
  Event timeout =
      MakeEvent(EventKind::kWait, "discovery state report", kTestTid, 13500000);
  // 13500000 - 3500000 = 10000000 ns, the 10.0 ms in the expected TIMED OUT text.
  timeout.start_ns = 3500000;
  timeout.timed_out = true;
  add(timeout);
  // Set by hand to agree with the one event that has timed_out set; adding another such event does
  // not change it.
  r->timed_out_waits = 1;
  return r;
}

// Counts matches that do not overlap. The pattern is an ECMAScript regular expression, so literal
// dots and brackets need escaping. The regex is a named local because the iterators keep a pointer
// to it.
int Count(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  return static_cast<int>(
      std::distance(std::sregex_iterator(text.begin(), text.end(), re),
                    std::sregex_iterator()));
}

// One failed and one passed test. The module fields and the failure text contain markup characters
// on purpose, so that missing escaping shows up, and only the failed test carries a record.
bt_report::RunReport SampleReport() {
  bt_report::RunReport report;
  report.module = {"bluetooth", "test <module>", "/lib/bt.so", "a & b", "2.0"};
  bt_report::TestOutcome failed;
  failed.name = "BluetoothTest.AdapterEnableDisable";
  failed.verdict = bt_report::Verdict::kFailed;
  failed.failures = {"a.cc:12: Value of: x <script>alert(1)</script>"};
  failed.record = SampleRecord();
  bt_report::TestOutcome passed;
  passed.name = "GattTest.GattServerRegister";
  passed.verdict = bt_report::Verdict::kPassed;
  report.tests = {failed, passed};
  return report;
}

TEST(HtmlReportTest, ShowsModuleSummaryVerdictsAndEscapedFailures) {
  const std::string html = bt_report::RenderHtml(SampleReport());
  EXPECT_NE(std::string::npos, html.find("test &lt;module&gt;"));
  EXPECT_NE(std::string::npos, html.find("a &amp; b"));
  // The angle brackets tie the match to the whole text of an element: ">2 tests<" would not match
  // "12 tests".
  EXPECT_NE(std::string::npos, html.find(">2.0<"));
  EXPECT_NE(std::string::npos, html.find("/lib/bt.so"));
  EXPECT_NE(std::string::npos, html.find(">2 tests<"));
  EXPECT_NE(std::string::npos, html.find(">1 passed<"));
  EXPECT_NE(std::string::npos, html.find(">1 failed<"));
  EXPECT_NE(std::string::npos, html.find(">1 timed-out waits<"));
  EXPECT_NE(std::string::npos, html.find(">1 contract warnings<"));
  // The failure text is shown, never interpreted.
  EXPECT_NE(std::string::npos,
            html.find("x &lt;script&gt;alert(1)&lt;/script&gt;"));
  // Holds although the failure text contains a script tag, since its escaped form begins with
  // "&lt;". It also means the report itself uses no script element.
  EXPECT_EQ(std::string::npos, html.find("<script"));
  // The failed test is open, the passed one closed.
  EXPECT_EQ(1, Count(html,
                     "<details class=\"test failed\" data-test=\""
                     "BluetoothTest.AdapterEnableDisable\" open>"));
  // The tag closes right after the name here, so an added open attribute would make the count 0.
  EXPECT_EQ(1, Count(html,
                     "<details class=\"test passed\" data-test=\""
                     "GattTest.GattServerRegister\">"));
  EXPECT_NE(std::string::npos,
            html.find("HAL contract rule 9: adapter_state_changed repeated"));
}

TEST(HtmlReportTest, RunNotesAreShownEscapedInTheSummary) {
  bt_report::RunReport report = SampleReport();
  report.notes = {"surface coverage: operations answered 3 of 4 <called>"};
  const std::string html = bt_report::RenderHtml(report);
  const size_t summary = html.find("id=\"summary\"");
  const size_t note = html.find(
      "<p class=\"note\">surface coverage: operations answered 3 of 4 "
      "&lt;called&gt;</p>");
  ASSERT_NE(std::string::npos, note);
  // A missing summary fails here too, because npos is the largest size_t and cannot be less than
  // the note's position.
  EXPECT_LT(summary, note);
  EXPECT_LT(note, html.find("id=\"tests\""));
}

TEST(HtmlReportTest, NeedsNothingFromOutside) {
  const std::string html = bt_report::RenderHtml(SampleReport());
  // The only address is the SVG namespace name, which is never fetched.
  EXPECT_EQ(Count(html, "https?://"),
            Count(html, "xmlns=\"http://www\\.w3\\.org/2000/svg\""));
  for (const char* outside :
       {"<link", "<script", "<img", "<iframe", "url(", "@import", "src="}) {
    EXPECT_EQ(std::string::npos, html.find(outside)) << outside;
  }
}

TEST(HtmlReportTest, TimelineDrawsEveryEventOnItsThreadsLane) {
  const std::shared_ptr<TestRecord> record = SampleRecord();
  const std::string svg = bt_report::RenderTimeline(*record);
  // The pattern stops before the kind, so it counts the events of all kinds together: 8 for the
  // sample record. The checks below split them as 1 + 1 + 3 + 2 + 1.
  EXPECT_EQ(static_cast<int>(record->events.size()),
            Count(svg, "<g class=\"ev ev-"));
  // The closing quote matters: without it "ev-call" would also match the three "ev-callback"
  // groups.
  EXPECT_EQ(1, Count(svg, "class=\"ev ev-call\""));
  EXPECT_EQ(1, Count(svg, "class=\"ev ev-return\""));
  EXPECT_EQ(3, Count(svg, "class=\"ev ev-callback\""));
  EXPECT_EQ(2, Count(svg, "class=\"ev ev-wait\""));
  EXPECT_EQ(1, Count(svg, "class=\"ev ev-warning\""));
  // Two module threads, each with its own lane, in order of appearance.
  EXPECT_EQ(2, Count(svg, "<g class=\"lane-head\">"));
  // Fixes the lane positions as well as the labels. The second lane head is 120 units to the right
  // of the first, at 470 against 350.
  EXPECT_NE(std::string::npos,
            svg.find("module thread 1</text><text class=\"time\" x=\"350\" "
                     "y=\"36\">tid 201"));
  EXPECT_NE(std::string::npos,
            svg.find("module thread 2</text><text class=\"time\" x=\"470\" "
                     "y=\"36\">tid 202"));
  // The callback on the test thread stands out; the timeout and the warning
  // are marked.
  EXPECT_EQ(2, Count(svg, "class=\"callback-on-test\""));  // line and head
  EXPECT_EQ(1, Count(svg, "<rect class=\"timeout\""));
  EXPECT_EQ(1, Count(svg, "<rect class=\"wait\""));
  EXPECT_NE(std::string::npos, svg.find(">TIMEOUT<"));
  EXPECT_NE(std::string::npos, svg.find(">rule 9<"));
  EXPECT_NE(
      std::string::npos,
      svg.find("TIMED OUT waiting 10.0 ms for the discovery state report"));
  EXPECT_NE(std::string::npos,
            svg.find("waited 0.9 ms for the adapter state report"));
  EXPECT_NE(std::string::npos, svg.find("enable returned BT_STATUS_SUCCESS"));
}

TEST(HtmlReportTest, LongRecordIsCutWithACount) {
  TestRecord record;
  record.test_tid = kTestTid;
  // Five events more than the timeline draws. Together with the 10 that the record says were not
  // kept, the closing line must report 5 + 10 = 15.
  for (size_t i = 0; i < bt_report::kMaxTimelineRows + 5; ++i) {
    record.events.push_back(MakeEvent(EventKind::kCallback,
                                      "client.scan_result", 7,
                                      static_cast<int64_t>(i)));
  }
  record.events_not_kept = 10;
  const std::string svg = bt_report::RenderTimeline(record);
  EXPECT_EQ(static_cast<int>(bt_report::kMaxTimelineRows),
            Count(svg, "<g class=\"ev ev-"));
  EXPECT_NE(std::string::npos, svg.find("15 more events, in the record file"));
}

// A run of the surface kind: failures, skips for two reasons (one given
// twice, once with a scoped trace), a pass, in mixed order.
bt_report::RunReport MixedReport() {
  bt_report::RunReport report;
  report.module = {"bluetooth", "sim", "/lib/bt.so", "a", "1"};
  report.notes = {"surface coverage: operations answered 3 of 4"};
  auto add = [&](const char* name, bt_report::Verdict verdict,
                 const char* why) {
    // The reason text goes to the failure list or to the skip reason depending on the verdict, and
    // is ignored for a passed test.
    bt_report::TestOutcome t;
    t.name = name;
    t.verdict = verdict;
    if (verdict == bt_report::Verdict::kFailed) t.failures = {why};
    if (verdict == bt_report::Verdict::kSkipped) t.skip_reason = why;
    report.tests.push_back(t);
  };
  // The leading newline here and the trace after Bonding.D's reason must both be dropped for the
  // two skips to fall into one group. The by-outcome test expects exactly that: 2 checks under "no
  // remote <device>".
  add("Bonding.A", bt_report::Verdict::kSkipped, "\nno remote <device>");
  add("Discovery.B", bt_report::Verdict::kPassed, "");
  add("GattServer.C", bt_report::Verdict::kFailed, "x.cc:1: no register");
  add("Bonding.D", bt_report::Verdict::kSkipped,
      "no remote <device>\nGoogle Test trace:\nbonding_test.cc:9: pin");
  add("Mtu.E", bt_report::Verdict::kSkipped, "no peer table");
  add("GattServer.F", bt_report::Verdict::kFailed, "x.cc:2: no start");
  return report;
}

// Returns an empty string when the file cannot be opened, so a report that was not written shows
// up as a failed comparison.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The document as the writer streams it is the one RenderHtml composes, in
// either layout, and a writer made without a layout takes the program's.
TEST(HtmlReportTest, TheWriterWritesWhatRenderHtmlComposes) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/html_report_test_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string path = std::string(dir) + "/report.html";
  for (const bool by_outcome : {false, true}) {
    SCOPED_TRACE(by_outcome ? "by outcome" : "run order");
    bt_report::RunReport report = MixedReport();
    report.layout = {"Some report", by_outcome};
    std::string error;
    ASSERT_TRUE(bt_report::WriteHtml(path, report, &error)) << error;
    EXPECT_EQ(bt_report::RenderHtml(report), ReadWhole(path));

    // Made before the program sets its layout, as the listener's is.
    bt_report::ReportWriter writer(path);
    // The order of these calls is the point of the test. The layout is set after the writer is
    // made and reset before Finish, so the output can match the by-outcome rendering only if the
    // writer picks up the layout while tests are being added.
    bt_report::SetProgramLayout(report.layout);
    for (const auto& t : report.tests) writer.AddTest(t);
    bt_report::SetProgramLayout({});
    ASSERT_TRUE(writer.Finish(report.module, report.notes, nullptr, "", &error))
        << error;
    EXPECT_EQ(bt_report::RenderHtml(report), ReadWhole(path));
  }
  // The file goes first, since rmdir removes only an empty directory.
  unlink(path.c_str());
  rmdir(dir);
}

TEST(HtmlReportTest,
     ByOutcomePutsWordsFirstThenFailuresSkipsByReasonAndPasses) {
  bt_report::RunReport report = MixedReport();
  report.layout = {"HAL surface <report>", true};
  const std::string html = bt_report::RenderHtml(report);
  EXPECT_NE(std::string::npos,
            html.find("<title>HAL surface &lt;report&gt;</title>"));
  EXPECT_NE(std::string::npos,
            html.find("<h1>HAL surface &lt;report&gt;</h1>"));
  EXPECT_EQ(std::string::npos, html.find("HAL conformance report"));
  // In this order: the counts in words and the program's note, the module,
  // the failures in run order, the skips, the passes.
  const std::vector<std::string> order = {
      std::string("Of 6 checks, 2 failed, 1 passed and 3 were skipped (2 "
                  "reasons, listed below). ") +
          "No wait for a report timed out; no HAL contract warning.",
      "<p class=\"note\">surface coverage: operations answered 3 of 4</p>",
      "id=\"module\"",
      "Failed: 2 checks",
      "data-test=\"GattServer.C\"",
      "data-test=\"GattServer.F\"",
      "Skipped: 3 checks, by reason",
      std::string("<span class=\"count\">2 checks</span> <span "
                  "class=\"reason\">no remote &lt;device&gt;</span>") +
          "</summary><ul class=\"skipped-names\"><li>Bonding.A</li>"
          "<li>Bonding.D</li></ul>",
      std::string("<span class=\"count\">1 check</span> <span "
                  "class=\"reason\">no peer table</span>") +
          "</summary><ul class=\"skipped-names\"><li>Mtu.E</li></ul>",
      "Passed: 1 check",
      "data-test=\"Discovery.B\""};
  size_t at = 0;
  for (const std::string& part : order) {
    const size_t found = html.find(part, at);
    ASSERT_NE(std::string::npos, found) << "missing or out of order: " << part;
    // Moving past the match keeps one piece of text from satisfying two entries.
    at = found + part.size();
  }
  // A skipped check is a line of its group, not a section of its own.
  EXPECT_EQ(0, Count(html, "<details class=\"test skipped\""));
  EXPECT_EQ(std::string::npos, html.find("Google Test trace"));
  // Run order in the default layout, with the conformance title.
  report.layout = {};
  const std::string plain = bt_report::RenderHtml(report);
  EXPECT_NE(std::string::npos, plain.find("<h1>HAL conformance report</h1>"));
  EXPECT_EQ(std::string::npos, plain.find("id=\"coverage\""));
  // In run order each of the six tests has a section of its own, the three skipped ones included.
  EXPECT_EQ(6, Count(plain, "<details class=\"test "));
  EXPECT_LT(plain.find("data-test=\"Bonding.A\""),
            plain.find("data-test=\"GattServer.C\""));
}

TEST(HtmlReportTest, ACallbackThatCarriedAFailureStatusIsMarked) {
  // Each case is rendered as a record with a single event, so a mark found in the drawing can only
  // come from that event. Names and numbers both count as a status: BT_STATUS_SUCCESS and 0 are
  // unmarked, BT_STATUS_FAIL, 1 and 5 are marked.
  struct Case {
    EventKind kind;
    const char* args;
    bool marked;
  } cases[] = {
      {EventKind::kCallback, "{\"status\":\"BT_STATUS_SUCCESS\"}", false},
      {EventKind::kCallback, "{\"conn_id\":3,\"status\":0}", false},
      {EventKind::kCallback, "{\"status\":\"BT_STATUS_FAIL\",\"n\":1}", true},
      {EventKind::kCallback, "{\"conn_id\":3,\"status\":1}", true},
      // The status of a record the callback carries.
      {EventKind::kCallback,
       "{\"status\":0,\"params\":{\"handle\":2,\"status\":5}}", true},
      {EventKind::kCallback, "{\"status\":0,\"params\":{\"status\":0}}", false},
      // A module's text that reads like a status is no status.
      {EventKind::kCallback, "{\"text\":\"x\\\",\\\"status\\\":1\"}", false},
      {EventKind::kCallback, "{\"state\":\"BT_STATE_ON\"}", false},
      // Only a callback carries a report's status.
      {EventKind::kCall, "{\"status\":1}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    TestRecord record;
    record.test_tid = kTestTid;
    Event e = MakeEvent(c.kind, "client.read_characteristic", 201, 5);
    e.args = c.args;
    record.events.push_back(e);
    const std::string svg = bt_report::RenderTimeline(record);
    // The mark has three parts, a class on the drawing, words in the title and a style for the
    // text, and they must appear or be absent together.
    EXPECT_EQ(c.marked,
              svg.find("class=\"callback-failure\"") != std::string::npos);
    EXPECT_EQ(c.marked,
              svg.find(" (failure status)</title>") != std::string::npos);
    EXPECT_EQ(c.marked, svg.find("failure-status-text") != std::string::npos);
  }
}

TEST(HtmlReportTest, LongEventTextsWrapIntoTallerRowsAndStayEscaped) {
  TestRecord record;
  record.test_tid = kTestTid;
  Event long_one =
      MakeEvent(EventKind::kCallback, "adapter_properties", 201, 1);
  // Module bytes: markup, a byte that is not UTF-8, two-byte characters.
  for (int i = 0; i < 60; ++i) long_one.args += "<b>&\xff\xc3\xa9,";
  record.events.push_back(long_one);
  Event next = MakeEvent(EventKind::kCallback, "adapter_state_changed", 201, 2);
  next.args = "{\"state\":\"BT_STATE_ON\"}";
  record.events.push_back(next);
  const std::string svg = bt_report::RenderTimeline(record);

  // Matches a wrapped line with or without the 14-unit step down, and captures its text as group
  // 2.
  const std::regex tspan("<tspan x=\"[0-9]+\"( dy=\"14\")?>([^<]*)</tspan>");
  std::vector<std::string> lines;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), tspan);
       it != std::sregex_iterator(); ++it) {
    lines.push_back((*it)[2]);
  }
  ASSERT_GE(lines.size(), 3u) << svg.substr(0, 3000);
  EXPECT_LE(lines.size(), 8u);
  for (const std::string& line : lines) {
    EXPECT_EQ(std::string::npos, line.find('<')) << line;
    EXPECT_EQ(std::string::npos, line.find('\xff')) << "raw byte in " << line;
    EXPECT_NE(std::string::npos, line.find("\\xff")) << line;
    // A line that ForDocument leaves unchanged was not cut in the middle of a two-byte character.
    EXPECT_EQ(line, bt_text::ForDocument(line)) << "not valid UTF-8";
  }
  // The whole text stays in the row's title; the diagram is no wider than
  // a window; the next row starts below the wrapped lines.
  EXPECT_NE(std::string::npos, svg.find("&lt;b&gt;&amp;\\xffé,&lt;b&gt;"));
  const std::smatch width = [&] {
    std::smatch m;
    std::regex_search(svg, m, std::regex("class=\"seq\" width=\"([0-9]+)\""));
    return m;
  }();
  EXPECT_LE(std::stoi(width[1]), 1280);
  // Finds the second row by its callback name; data-seq is 0 because these events were never
  // numbered.
  std::smatch second;
  ASSERT_TRUE(std::regex_search(
      svg, second,
      std::regex(
          "data-seq=\"0\"><title>adapter_state_changed[^<]*</title><text "
          "class=\"time\" x=\"8\" y=\"([0-9]+)\"")));
  // Each line past the first must push the next row down by at least 14, the same step as the dy
  // above. With 3 lines the bound is 58 + 22 + 28 = 108, with 8 lines it is 178.
  EXPECT_GE(std::stoi(second[1]),
            58 + 22 + 14 * static_cast<int>(lines.size() - 1));
}

TEST(HtmlReportTest, UnwritablePathNamesThePathAndCause) {
  std::string error;
  EXPECT_FALSE(bt_report::WriteHtml("/nonexistent-dir/report.html",
                                    SampleReport(), &error));
  // The whole message is compared, so a change of wording in the layers that build it fails here.
  // Its tail, folder then system error, has the form that CreateTemporary gives.
  EXPECT_EQ(
      "cannot write the report /nonexistent-dir/report.html: cannot create a "
      "file in its folder /nonexistent-dir: No such file or directory",
      error);
}

}  // namespace
