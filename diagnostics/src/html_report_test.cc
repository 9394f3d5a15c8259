/*
 * Checks the HTML report of a run and the SVG timeline of one test's record by searching the
 * rendered strings for exact pieces of markup. SampleRecord builds a record by hand, SampleReport
 * puts it in a failed test beside a passed one, and the tests hand these to RenderHtml,
 * RenderTimeline or WriteHtml. Expected counts, durations and lane names follow from the thread
 * ids and nanosecond times in SampleRecord, so a change there must be carried into the assertions.
 */
#include "diagnostics/html_report.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

using bluetooth::hal::record::Event;
using bluetooth::hal::record::EventKind;
using bluetooth::hal::record::TestRecord;

constexpr int kTestTid = 100;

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
  auto r = std::make_shared<TestRecord>();
  r->name = "BluetoothTest.AdapterEnableDisable";
  r->test_tid = kTestTid;
  r->start_ns = 1000000;
  auto add = [&](Event e) {
    // Numbers run from 1, since the size is read before the push; the event is a copy, so the
    // caller's own one keeps its old seq.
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
  // A wait is stamped with its end and carries its start apart: 3100000 - 2200000 ns is the 0.9 ms
  // that the timeline test looks for.
  wait.start_ns = 2200000;
  add(wait);
  add(MakeEvent(EventKind::kCallback, "discovery_state_changed", kTestTid,
                3200000));
  add(MakeEvent(EventKind::kCallback, "client.scan_result", 202, 3300000));
  Event warn =
      MakeEvent(EventKind::kWarning, "adapter_state_changed", 201, 3400000);
  warn.rule = 9;
  warn.message = "HAL contract rule 9: adapter_state_changed repeated";
  add(warn);
  // The record is filled by hand, so the warning must be entered both as an event and in this
  // list.
  r->warnings.push_back(warn.message);
  Event timeout =
      MakeEvent(EventKind::kWait, "discovery state report", kTestTid, 13500000);
  // 13500000 - 3500000 ns gives the 10.0 ms in the expected TIMED OUT text.
  timeout.start_ns = 3500000;
  timeout.timed_out = true;
  add(timeout);
  r->timed_out_waits = 1;
  return r;
}

// Counts matches that do not overlap. The pattern is a regular expression, so a parenthesis or a
// dot meant literally needs a backslash.
int Count(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  return static_cast<int>(
      std::distance(std::sregex_iterator(text.begin(), text.end(), re),
                    std::sregex_iterator()));
}

// The module fields and the failure text hold angle brackets and an ampersand, so that missing
// escaping shows up in the output. The passed test is left without a record, so rendering must
// also cope with a null one.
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
  EXPECT_EQ(std::string::npos, html.find("<script"));
  // The failed test is open, the passed one closed.
  EXPECT_EQ(1, Count(html,
                     "<details class=\"test failed\" data-test=\""
                     "BluetoothTest.AdapterEnableDisable\" open>"));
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
  // Stops here when the note is missing, as its position would then mean nothing. A missing
  // summary fails the next check, because npos is the largest size_t.
  ASSERT_NE(std::string::npos, note);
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
  // The prefix matches an event group of whatever kind: 1 call, 1 return, 3 callbacks, 2 waits and
  // 1 warning make the 8 events of the record.
  EXPECT_EQ(static_cast<int>(record->events.size()),
            Count(svg, "<g class=\"ev ev-"));
  EXPECT_EQ(1, Count(svg, "class=\"ev ev-call\""));
  EXPECT_EQ(1, Count(svg, "class=\"ev ev-return\""));
  EXPECT_EQ(3, Count(svg, "class=\"ev ev-callback\""));
  EXPECT_EQ(2, Count(svg, "class=\"ev ev-wait\""));
  EXPECT_EQ(1, Count(svg, "class=\"ev ev-warning\""));
  // Two module threads, each with its own lane, in order of appearance.
  EXPECT_EQ(2, Count(svg, "<g class=\"lane-head\">"));
  // Lane numbers follow first appearance, 201 at 3.0 ms before 202 at 3.3 ms, and the x values fix
  // the lanes 120 units apart.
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
  // Five events go past the row limit and ten more are declared as not kept, which gives the 15 in
  // the closing line.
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

TEST(HtmlReportTest, UnwritablePathNamesThePathAndCause) {
  std::string error;
  // Relies on this folder not existing: the message ends in the system's text for ENOENT.
  EXPECT_FALSE(bt_report::WriteHtml("/nonexistent-dir/report.html",
                                    SampleReport(), &error));
  EXPECT_EQ(
      "cannot write the report /nonexistent-dir/report.html: cannot create a "
      "file in its folder /nonexistent-dir: No such file or directory",
      error);
}

}  // namespace
