// bt_report_merge: one HTML report from the JSON reports and record files of
// several runs, for a run split into shards over machines.
//
//   bt_report_merge -o merged.html shard0.json shard1.json ...
//
// Each JSON report is the framework's (--gtest_output=json:<file>) of a run
// with BT_RECORD_DIR set. A test's record file is looked up where the JSON
// report names it ("hal_record"), and, when that path does not exist here
// (the run was on another machine), by its file name beside the JSON report
// and in its "records" folder. The module is the first report's.
//
// Exit status: 0 written; 1 a test's record could not be found or read (the
// report is still written, the test shown without its timeline); 2 a JSON
// report could not be read or the report could not be written.

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/hal_record.h"
#include "diagnostics/html_report.h"
#include "platform/safe_text.h"

namespace {

namespace record = bluetooth::hal::record;
using nlohmann::json;

record::EventKind KindOf(const std::string& kind) {
  if (kind == "return") return record::EventKind::kReturn;
  if (kind == "callback") return record::EventKind::kCallback;
  if (kind == "wait") return record::EventKind::kWait;
  if (kind == "warning") return record::EventKind::kWarning;
  return record::EventKind::kCall;
}

// How deep the arrays and objects of a record line or a report may nest:
// far deeper than the program ever writes (a few levels), and shallow enough
// that nothing recursive over the parsed value can run out of stack.
constexpr int kMaxNesting = 100;

// Whether the JSON text nests arrays and objects deeper than `limit`
// (brackets inside strings do not count).
bool NestsDeeperThan(const std::string& text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Whether `a` and `b` name the same existing file.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa;
  struct stat sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The record file at `path`, or null with *error set.
std::shared_ptr<record::TestRecord> ReadRecord(const std::string& path,
                                               std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = bt_text::ForTerminal(path) + ": " + strerror(errno);
    return nullptr;
  }
  auto r = std::make_shared<record::TestRecord>();
  r->file_path = path;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (NestsDeeperThan(line, kMaxNesting)) {
      *error = bt_text::ForTerminal(path) + " line " + std::to_string(number) +
               ": nested deeper than " + std::to_string(kMaxNesting) +
               " levels, which no record line is";
      return nullptr;
    }
    json j = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) {
      *error = bt_text::ForTerminal(path) + " line " + std::to_string(number) +
               ": not a JSON object";
      return nullptr;
    }
    const std::string kind = j.value("kind", "");
    if (kind == "test") {
      r->name = j.value("name", "");
      r->start_ns = j.value("t_ns", int64_t{0});
      r->test_tid = j.value("test_tid", 0);
      continue;
    }
    if (kind == "module" || !j.contains("seq")) continue;
    record::Event e;
    e.seq = j.value("seq", uint64_t{0});
    e.t_ns = j.value("t_ns", int64_t{0});
    e.tid = j.value("tid", 0);
    e.kind = KindOf(kind);
    e.name = j.value("name", "");
    if (j.contains("args")) e.args = j["args"].dump();
    e.result = j.value("result", "");
    e.start_ns = j.value("start_ns", int64_t{0});
    e.timed_out = j.value("timed_out", false);
    e.rule = j.value("rule", 0);
    e.message = j.value("message", "");
    e.dropped = j.value("dropped", false);
    r->end_ns = e.t_ns;
    if (e.kind == record::EventKind::kWarning) {
      if (r->warnings.size() < record::kMaxWarningsInMemory) {
        r->warnings.push_back(e.message);
      } else {
        ++r->warnings_not_kept;
      }
    }
    if (e.kind == record::EventKind::kWait && e.timed_out) ++r->timed_out_waits;
    if (r->events.size() < record::kMaxEventsInMemory) {
      r->events.push_back(std::move(e));
    } else {
      ++r->events_not_kept;
    }
  }
  return r;
}

// Where the record named `named` is on this machine, or "".
std::string FindRecord(const std::string& named, const std::string& report) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  if (fs::is_regular_file(named, ignored)) return named;
  const fs::path base = fs::path(named).filename();
  const fs::path beside = fs::path(report).parent_path();
  for (const fs::path& candidate : {beside / base, beside / "records" / base}) {
    if (fs::is_regular_file(candidate, ignored)) return candidate.string();
  }
  return "";
}

std::string Text(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>()
                                                     : std::string();
}

int Usage() {
  fprintf(stderr,
          "usage: bt_report_merge -o <report.html> <run.json>...\n"
          "  Builds one HTML report from the JSON reports (--gtest_output=json:"
          "<file>)\n  of several runs with BT_RECORD_DIR set, and their record "
          "files.\n");
  return 2;
}

// The whole run; what a malformed report throws is caught in main.
int Run(int argc, char** argv) {
  std::string output;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "-o" || arg == "--output") && i + 1 < argc) {
      output = argv[++i];
    } else if (arg == "-h" || arg == "--help") {
      Usage();
      return 0;
    } else {
      inputs.push_back(arg);
    }
  }
  if (output.empty() || inputs.empty()) return Usage();
  // The report replaces its file only at the end, so an input given as the
  // output would be read and then lost.
  for (const std::string& input : inputs) {
    if (SameFile(output, input)) {
      fprintf(stderr,
              "bt_report_merge: the output %s is one of the inputs (%s): "
              "choose another path for the report\n",
              bt_text::ForTerminal(output).c_str(),
              bt_text::ForTerminal(input).c_str());
      return 2;
    }
  }

  bt_report::ReportWriter writer(output);
  record::ModuleIdentity module;
  bool have_module = false;
  int missing_records = 0;
  for (const std::string& input : inputs) {
    std::ifstream in(input);
    std::ostringstream whole;
    whole << in.rdbuf();
    const std::string text = whole.str();
    if (NestsDeeperThan(text, kMaxNesting)) {
      fprintf(stderr,
              "bt_report_merge: cannot read the JSON report %s: nested deeper "
              "than %d levels, which no test report is\n",
              bt_text::ForTerminal(input).c_str(), kMaxNesting);
      return 2;
    }
    json report = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!in.is_open() || report.is_discarded() ||
        !report.contains("testsuites")) {
      fprintf(stderr, "bt_report_merge: cannot read the JSON report %s: %s\n",
              bt_text::ForTerminal(input).c_str(),
              !in.is_open() ? strerror(errno) : "not a test report");
      return 2;
    }
    if (!have_module) {
      module = {Text(report, "hal_module_id"), Text(report, "hal_module_name"),
                Text(report, "hal_module_path"),
                Text(report, "hal_module_author"),
                Text(report, "hal_module_version")};
      have_module = true;
    }
    for (const json& suite : report["testsuites"]) {
      for (const json& t : suite.value("testsuite", json::array())) {
        bt_report::TestOutcome outcome;
        outcome.name = Text(suite, "name") + "." + Text(t, "name");
        for (const json& f : t.value("failures", json::array()))
          outcome.failures.push_back(Text(f, "failure"));
        outcome.verdict =
            !outcome.failures.empty()        ? bt_report::Verdict::kFailed
            : Text(t, "result") == "SKIPPED" ? bt_report::Verdict::kSkipped
                                             : bt_report::Verdict::kPassed;
        const std::string named = Text(t, "hal_record");
        if (!named.empty()) {
          const std::string path = FindRecord(named, input);
          if (!path.empty() && SameFile(output, path)) {
            fprintf(stderr,
                    "bt_report_merge: the output %s is one of the inputs (the "
                    "record %s): choose another path for the report\n",
                    bt_text::ForTerminal(output).c_str(),
                    bt_text::ForTerminal(path).c_str());
            return 2;
          }
          std::string error = bt_text::ForTerminal(named) +
                              ": not found here, beside the JSON report or "
                              "in its records folder";
          std::shared_ptr<record::TestRecord> r =
              path.empty() ? nullptr : ReadRecord(path, &error);
          if (r) {
            outcome.record = r;
          } else {
            ++missing_records;
            fprintf(stderr, "bt_report_merge: the record of %s: %s\n",
                    bt_text::ForTerminal(outcome.name).c_str(), error.c_str());
          }
        }
        writer.AddTest(outcome);
      }
    }
  }
  std::string error;
  if (!writer.Finish(module, {}, nullptr, "", &error)) {
    fprintf(stderr, "bt_report_merge: %s\n", error.c_str());
    return 2;
  }
  printf("HTML report: %s (%zu runs)\n", bt_text::ForTerminal(output).c_str(),
         inputs.size());
  return missing_records > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {
    // A report that parses as JSON but is not laid out as the test framework
    // writes it (a suite or test that is not an object, a text that is not a
    // string).
    fprintf(stderr,
            "bt_report_merge: cannot merge the reports: a JSON report is not "
            "laid out as a test report (%s)\n",
            error.what());
    return 2;
  }
}
