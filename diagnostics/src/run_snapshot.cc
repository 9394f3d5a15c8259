/*
 * Turns a RunSnapshot into report text, as JSON or as XML, in the shape of GoogleTest's own
 * reports. SnapshotJson and SnapshotXml each write the run's totals and properties, then walk the
 * groups that Suites builds from the flat test list. Text taken from the snapshot is cleaned and
 * escaped on the way, through Json or Xml. Nothing is written to disk and no state is kept between
 * calls: the caller gets the finished string.
 */
#include "diagnostics/run_snapshot.h"

#include <stdio.h>
#include <time.h>

#include "diagnostics/hal_record.h"
#include "diagnostics/html_report.h"
#include "platform/safe_text.h"

namespace bt_report {
namespace {

// Appends to *out. Callers put no quotes around the value, so the quoting is left to
// AppendJsonString. The length comes from the cleaned copy, which may differ from the text passed
// in.
void Json(std::string* out, const std::string& text) {
  const std::string safe = bt_text::ForDocument(text);
  bluetooth::hal::record::AppendJsonString(out, safe.data(), safe.size());
}

// Escaped for an XML attribute value or text (line breaks as character
// references, which an attribute keeps); safe text is valid XML characters
// already.
std::string Xml(const std::string& text) {
  const std::string escaped = EscapeHtml(bt_text::ForDocument(text));
  std::string out;
  out.reserve(escaped.size());
  // Line breaks are replaced after escaping; the other way round, the & of the reference would
  // itself be escaped. "a\nb" becomes "a&#x0A;b".
  for (char c : escaped) {
    if (c == '\n') {
      out += "&#x0A;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Milliseconds since the Unix epoch as UTC: 1500 gives 1970-01-01T00:00:01.500Z. The buffer has
// room for all seven numbers even at the full width of an int.
std::string Timestamp(int64_t ms) {
  const time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm parts;
  gmtime_r(&seconds, &parts);
  char buffer[96];
  snprintf(buffer, sizeof(buffer), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
           parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
           parts.tm_min, parts.tm_sec, static_cast<int>(ms % 1000));
  return buffer;
}

// 1234 gives "1.234". The unit is left off because the JSON report adds an "s" and the XML report
// does not.
std::string Seconds(int64_t ms) {
  char buffer[32];
  snprintf(buffer, sizeof(buffer), "%.3f", static_cast<double>(ms) / 1000.0);
  return buffer;
}

// One group of the report with its totals. The pointers refer to elements of RunSnapshot::tests,
// so the snapshot must outlive the group and its test list must not change meanwhile.
struct Suite {
  std::string name;
  std::vector<const TestSnapshot*> tests;
  int failures = 0;
  int skipped = 0;
  int64_t start_ms = 0;
  int64_t elapsed_ms = 0;
};

// The tests by suite, in the order each suite first ran.
std::vector<Suite> Suites(const RunSnapshot& run) {
  std::vector<Suite> suites;
  for (const TestSnapshot& t : run.tests) {
    // Compares with the last group alone, so a suite's tests must be adjacent to share one: suites
    // A, A, B, A give three groups, the last a second A.
    if (suites.empty() || suites.back().name != t.suite) {
      Suite s;
      s.name = t.suite;
      s.start_ms = t.start_ms;
      suites.push_back(s);
    }
    // Taken after the push_back above, which may move the groups in memory.
    Suite& s = suites.back();
    s.tests.push_back(&t);
    // Counts failed tests, not failure messages: a test with three messages adds 1.
    s.failures += t.failures.empty() ? 0 : 1;
    s.skipped += t.skipped ? 1 : 0;
    // A sum over the tests, so time spent between them is not in it; the run's own time comes from
    // run.elapsed_ms.
    s.elapsed_ms += t.elapsed_ms;
  }
  return suites;
}

int Failures(const RunSnapshot& run) {
  int n = 0;
  for (const TestSnapshot& t : run.tests) n += t.failures.empty() ? 0 : 1;
  return n;
}

// Completion is checked first, so an unfinished test is INCOMPLETE even if marked skipped. A
// failed test that finished is COMPLETED, and its failure shows in the failures list.
const char* Result(const TestSnapshot& t) {
  if (!t.completed) return "INCOMPLETE";
  return t.skipped ? "SKIPPED" : "COMPLETED";
}

}  // namespace

std::string SnapshotJson(const RunSnapshot& run) {
  std::string out = "{\n";
  out += "  \"tests\": " + std::to_string(run.tests.size()) + ",\n";
  out += "  \"failures\": " + std::to_string(Failures(run)) + ",\n";
  out += "  \"disabled\": 0,\n  \"errors\": 0,\n";
  out += "  \"timestamp\": \"" + Timestamp(run.start_ms) + "\",\n";
  out += "  \"time\": \"" + Seconds(run.elapsed_ms) + "s\",\n";
  out += "  \"name\": \"AllTests\",\n";
  // Each entry can end with a comma because "testsuites" always follows. bt_report_merge looks for
  // the module's identity at this top level.
  for (const auto& [key, value] : run.properties) {
    out += "  ";
    Json(&out, key);
    out += ": ";
    Json(&out, value);
    out += ",\n";
  }
  if (!run.ended_by.empty()) {
    out += "  \"hal_run_ended\": ";
    Json(&out, run.ended_by);
    out += ",\n";
  }
  out += "  \"testsuites\": [";
  const std::vector<Suite> suites = Suites(run);
  for (size_t i = 0; i < suites.size(); ++i) {
    const Suite& s = suites[i];
    out += i == 0 ? "\n" : ",\n";
    out += "    {\n      \"name\": ";
    Json(&out, s.name);
    out += ",\n      \"tests\": " + std::to_string(s.tests.size()) + ",\n";
    out += "      \"failures\": " + std::to_string(s.failures) + ",\n";
    out += "      \"disabled\": 0,\n      \"errors\": 0,\n";
    out += "      \"timestamp\": \"" + Timestamp(s.start_ms) + "\",\n";
    out += "      \"time\": \"" + Seconds(s.elapsed_ms) + "s\",\n";
    out += "      \"testsuite\": [";
    for (size_t k = 0; k < s.tests.size(); ++k) {
      const TestSnapshot& t = *s.tests[k];
      out += k == 0 ? "\n" : ",\n";
      out += "        {\n          \"name\": ";
      Json(&out, t.name);
      out += ",\n          \"status\": \"RUN\",\n";
      out += std::string("          \"result\": \"") + Result(t) + "\",\n";
      out += "          \"timestamp\": \"" + Timestamp(t.start_ms) + "\",\n";
      out += "          \"time\": \"" + Seconds(t.elapsed_ms) + "s\",\n";
      out += "          \"classname\": ";
      Json(&out, t.suite);
      // The comma goes in front here, since "classname" always precedes and nothing need follow.
      // Properties sit directly in the test object, where bt_report_merge looks up "hal_record".
      for (const auto& [key, value] : t.properties) {
        out += ",\n          ";
        Json(&out, key);
        out += ": ";
        Json(&out, value);
      }
      if (!t.failures.empty()) {
        out += ",\n          \"failures\": [";
        for (size_t f = 0; f < t.failures.size(); ++f) {
          out += f == 0 ? "\n" : ",\n";
          out += "            {\n              \"failure\": ";
          Json(&out, t.failures[f]);
          out += ",\n              \"type\": \"\"\n            }";
        }
        out += "\n          ]";
      }
      out += "\n        }";
    }
    out += "\n      ]\n    }";
  }
  out += "\n  ]\n}\n";
  return out;
}

std::string SnapshotXml(const RunSnapshot& run) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<testsuites tests=\"" + std::to_string(run.tests.size()) +
         "\" failures=\"" + std::to_string(Failures(run)) +
         "\" disabled=\"0\" errors=\"0\" time=\"" + Seconds(run.elapsed_ms) +
         "\" timestamp=\"" + Timestamp(run.start_ms) + "\"";
  // Keys become attribute names here, and escaping does not make a name valid: they must be XML
  // names, distinct from each other and from the attributes written around them.
  for (const auto& [key, value] : run.properties)
    out += " " + Xml(key) + "=\"" + Xml(value) + "\"";
  if (!run.ended_by.empty())
    out += " hal_run_ended=\"" + Xml(run.ended_by) + "\"";
  out += " name=\"AllTests\">\n";
  for (const Suite& s : Suites(run)) {
    out += "  <testsuite name=\"" + Xml(s.name) + "\" tests=\"" +
           std::to_string(s.tests.size()) + "\" failures=\"" +
           std::to_string(s.failures) + "\" disabled=\"0\" skipped=\"" +
           std::to_string(s.skipped) + "\" errors=\"0\" time=\"" +
           Seconds(s.elapsed_ms) + "\" timestamp=\"" + Timestamp(s.start_ms) +
           "\">\n";
    for (const TestSnapshot* t : s.tests) {
      std::string result = Result(*t);
      // Works because Result returns capital letters A to Z alone; a space or underscore would be
      // shifted into another character.
      for (char& c : result) c = static_cast<char>(c - 'A' + 'a');
      out += "    <testcase name=\"" + Xml(t->name) +
             "\" status=\"run\" result=\"" + result + "\" time=\"" +
             Seconds(t->elapsed_ms) + "\" timestamp=\"" +
             Timestamp(t->start_ms) + "\" classname=\"" + Xml(t->suite) +
             "\">\n";
      for (const std::string& failure : t->failures) {
        // The attribute gets the first line, the element body the whole text. Without a line break
        // find returns npos and substr keeps everything.
        const std::string line = failure.substr(0, failure.find('\n'));
        out += "      <failure message=\"" + Xml(line) + "\" type=\"\">" +
               Xml(failure) + "</failure>\n";
      }
      if (!t->properties.empty()) {
        out += "      <properties>\n";
        for (const auto& [key, value] : t->properties) {
          out += "        <property name=\"" + Xml(key) + "\" value=\"" +
                 Xml(value) + "\"/>\n";
        }
        out += "      </properties>\n";
      }
      out += "    </testcase>\n";
    }
    out += "  </testsuite>\n";
  }
  out += "</testsuites>\n";
  return out;
}

}  // namespace bt_report
