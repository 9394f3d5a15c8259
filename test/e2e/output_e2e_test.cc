// End-to-end tests of what the program writes for the user, under the
// conditions real use brings: a module whose texts are hostile, output paths
// that are links, FIFOs, directories, read-only or full file systems, shards
// and parallel runs sharing one path, and a run ended by a signal. The real
// bt_conformance runs as a child process against the simulated stack (or a
// module that passes its operations on to it).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bt_testing/emulated_exec.h"
#include "child_process.h"
#include "diagnostics/output_file.h"
#include "e2e_support.h"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;
using e2e::Count;
using e2e::ExitCode;
using e2e::ReadFile;
using e2e::RunChromium;
using e2e::Tail;
using nlohmann::json;

constexpr std::chrono::seconds kChildTimeLimit{90};
constexpr char kPython[] = "/usr/bin/python3";

std::string TempDir(const char* tag) {
  return e2e::TempDir(std::string("bt_output_e2e_") + tag);
}

// Writes a fixture file through the program's own output writer: no link
// followed, no FIFO waited on, every write checked.
::testing::AssertionResult WriteFile(const std::string& path,
                                     const std::string& bytes) {
  std::string error;
  auto file = bt_output::OutputFile::Open(
      path, bt_output::OutputFile::Lock::kNone, &error);
  if (file == nullptr) return ::testing::AssertionFailure() << error;
  if (!file->Write(bytes) || !file->Close()) {
    return ::testing::AssertionFailure() << file->error();
  }
  return ::testing::AssertionSuccess();
}

std::string Describe(const e2e::ChildResult& r) {
  return "exit " + std::to_string(ExitCode(r)) +
         (r.timed_out ? " (killed after the time limit)" : "") +
         "\nstdout (end): " + Tail(r.stdout_text) +
         "\nstderr (end): " + Tail(r.stderr_text);
}

// Where `text` is not valid UTF-8 or holds a control character other than
// a line break or tab: a description, or "" when it is clean.
std::string UncleanText(const std::string& text) {
  try {
    (void)json(text).dump();  // throws on invalid UTF-8
  } catch (const std::exception& error) {
    return std::string("invalid UTF-8: ") + error.what();
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xc2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f || c1) {
      return "control byte " + std::to_string(c) + " at " + std::to_string(i) +
             " near: " + text.substr(i > 40 ? i - 40 : 0, 80);
    }
  }
  return "";
}

int CountLinesStartingWith(const std::string& text, const std::string& head) {
  int n = text.rfind(head, 0) == 0 ? 1 : 0;
  return n + Count(text, "\n" + head);
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

e2e::ChildResult RunConformance(const std::vector<std::string>& args,
                                const Env& env) {
  Env all = env;
  bool has_module = false;
  for (const auto& e : all) has_module |= e.first == "BT_HAL_MODULE";
  if (!has_module) all.emplace_back("BT_HAL_MODULE", BT_SIM_MODULE_PATH);
  return e2e::RunChild(BT_CONFORMANCE_PATH, args, {"BT_", "GTEST_", "GLOG_"},
                       all, kChildTimeLimit);
}

// Every record file in `dir`: each line must be JSON on its own.
std::string BrokenRecordLine(const std::string& dir, int* files) {
  *files = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
    if (entry.path().extension() != ".jsonl") continue;
    ++*files;
    std::ifstream in(entry.path());
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      try {
        const json parsed = json::parse(line);
        if (!parsed.is_object()) throw std::runtime_error("not an object");
      } catch (const std::exception& error) {
        return entry.path().string() + " line " + std::to_string(number) +
               ": " + error.what();
      }
    }
  }
  return "";
}

// ---------------------------------------------------------------------------
// Hostile module text.

struct Hostile {
  const char* what;
  std::string bytes;
  // How the name must read in the reports (and on the terminal, where it
  // is the same text).
  std::string shown;
  bool as_adapter_name;  // also the simulated adapter's name
  bool in_path;          // also in the module file's name
};

std::vector<Hostile> HostileCases() {
  std::string big(1 << 20, 'a');
  big.replace(big.size() / 2, 13, "<b>middle</b>");
  return {
      {"markup",
       "<b id=\"inj\">bold</b><img src=x onerror=alert(1)><script>x()</script>",
       "<b id=\"inj\">bold</b><img src=x onerror=alert(1)><script>x()</script>",
       true, false},
      {"quotes and ampersands", "\"'&amp;&lt;\\", "\"'&amp;&lt;\\", true, true},
      {"terminal escapes", "\x1b[2J\x1b]0;owned\x07\x1b[31mred\x1b[8m",
       "\\x1b[2J\\x1b]0;owned\\x07\\x1b[31mred\\x1b[8m", true, true},
      {"forged result lines", "x\n[  PASSED  ] 11 tests.\r\n[  PASSED  ] 11",
       "x\\x0a[  PASSED  ] 11 tests.\\x0d\\x0a[  PASSED  ] 11", true, false},
      {"invalid UTF-8", "K\xf6pf\xff\xfe\xc0\xaf\xed\xa0\x80",
       "K\\xf6pf\\xff\\xfe\\xc0\\xaf\\xed\\xa0\\x80", true, true},
      {"valid UTF-8",
       "K\xc3\xb6pfh\xc3\xb6rer \xf0\x9f\x8e\xa7 \xce\x95\xce\xbb",
       "K\xc3\xb6pfh\xc3\xb6rer \xf0\x9f\x8e\xa7 \xce\x95\xce\xbb", true, true},
      {"NUL inside", std::string("before\0after", 12), "before", false, false},
      {"1 MB", big, big, false, false},
  };
}

// The module's texts go through the module line, the log, the record, the
// JSON and XML reports and the HTML report, which headless Chromium renders:
// each output stays valid for its format, shows the text as text (no
// element it spells is created, no control byte reaches the terminal), and
// keeps valid UTF-8 as it is.
TEST(OutputE2eTest, HostileModuleTextIsSafeInEveryOutput) {
  const std::string no_chromium = e2e::ChromiumMissing();
  ASSERT_TRUE(no_chromium.empty()) << no_chromium;
  ASSERT_EQ(0, access(kPython, X_OK)) << kPython << " is needed for this test";
  for (const Hostile& c : HostileCases()) {
    SCOPED_TRACE(c.what);
    const std::string dir = TempDir("hostile");
    ASSERT_FALSE(dir.empty());
    for (const char* field : {"name", "author", "version"})
      ASSERT_TRUE(WriteFile(dir + "/" + field, c.bytes));
    std::string module = BT_HOSTILE_HAL_PATH;
    if (c.in_path) {
      module = dir + "/m" + c.bytes + ".so";
      std::filesystem::copy_file(BT_HOSTILE_HAL_PATH, module);
    }
    Env env = {{"BT_HAL_MODULE", module},
               {"BT_HOSTILE_DIR", dir},
               {"BT_HOSTILE_SIM", BT_SIM_MODULE_PATH},
               {"BT_RECORD_DIR", dir + "/records"},
               {"BT_REPORT_HTML", dir + "/report.html"}};
    if (c.as_adapter_name) env.emplace_back("BT_SIM_ADAPTER_NAME", c.bytes);
    const e2e::ChildResult run =
        RunConformance({"--gtest_output=json:" + dir + "/report.json"}, env);
    ASSERT_EQ(0, ExitCode(run)) << Describe(run);

    // The terminal.
    const std::string terminal = run.stdout_text + run.stderr_text;
    EXPECT_EQ("", UncleanText(terminal));
    EXPECT_EQ(1, CountLinesStartingWith(run.stdout_text, "[  PASSED  ]"))
        << Tail(run.stdout_text);
    EXPECT_NE(std::string::npos,
              run.stdout_text.find("name \"" + c.shown + "\", author \"" +
                                   c.shown + "\", version \"" + c.shown + "\""))
        << Tail(run.stdout_text.substr(0, 3000));

    // The JSON report: strict UTF-8, the text as it is shown.
    json report;
    ASSERT_NO_THROW(report = json::parse(ReadFile(dir + "/report.json")));
    EXPECT_EQ(c.shown, report.value("hal_module_name", "<none>"));
    EXPECT_EQ(c.shown, report.value("hal_module_version", "<none>"));

    // The record: every line strict JSON; the module as shown; the adapter
    // name's exact bytes in "hex", its characters in "text" when valid.
    int files = 0;
    EXPECT_EQ("", BrokenRecordLine(dir + "/records", &files));
    EXPECT_EQ(11, files);
    const std::string first_record =
        ReadFile(dir + "/records/BluetoothTest.AdapterSetGetName.jsonl");
    std::istringstream lines(first_record);
    std::string line;
    bool module_seen = false, name_seen = false;
    while (std::getline(lines, line)) {
      const json event = json::parse(line, nullptr, false);
      if (event.is_discarded()) continue;
      if (event.value("kind", "") == "module") {
        module_seen = true;
        EXPECT_EQ(c.shown, event["module"].value("name", "<none>"));
      }
      if (!c.as_adapter_name || event.value("name", "") != "adapter_properties")
        continue;
      for (const auto& property :
           event["args"].value("properties", json::array())) {
        if (property.value("type", "") != "BT_PROPERTY_BDNAME") continue;
        if (property.value("hex", "") != Hex(c.bytes)) continue;
        name_seen = true;
        if (c.shown == c.bytes) {
          EXPECT_EQ(c.bytes, property.value("text", "<none>"));
        }
      }
    }
    EXPECT_TRUE(module_seen);
    EXPECT_EQ(c.as_adapter_name, name_seen) << first_record.substr(0, 3000);

    // The XML report: well-formed.
    const e2e::ChildResult xml_run =
        RunConformance({"--gtest_output=xml:" + dir + "/report.xml"}, env);
    ASSERT_EQ(0, ExitCode(xml_run)) << Describe(xml_run);
    const e2e::ChildResult parsed = e2e::RunChild(
        kPython,
        {"-c",
         "import sys, xml.dom.minidom as m\n"
         "d = m.parse(sys.argv[1])\n"
         "name = d.documentElement.getAttribute('hal_module_name')\n"
         "sys.stdout.buffer.write(name.encode())\n",
         dir + "/report.xml"},
        {}, {}, std::chrono::seconds(60));
    EXPECT_EQ(0, ExitCode(parsed)) << parsed.stderr_text;
    if (c.shown.size() < 4096) {
      EXPECT_EQ(c.shown, parsed.stdout_text);
    }

    // The HTML report, as a browser builds it: the name is text in its cell
    // and nothing it spells became an element.
    const std::string html = ReadFile(dir + "/report.html");
    EXPECT_EQ("", UncleanText(html));
    const e2e::ChildResult dom_run = RunChromium(
        TempDir("chromium"), {"--dump-dom", "file://" + dir + "/report.html"});
    const std::string& dom = dom_run.stdout_text;
    ASSERT_NE(std::string::npos, dom.find("</html>")) << Describe(dom_run);
    EXPECT_EQ("", UncleanText(dom));
    EXPECT_EQ(std::string::npos, dom.find("<b id="));
    EXPECT_EQ(std::string::npos, dom.find("<img"));
    EXPECT_EQ(std::string::npos, dom.find("<script"));
    if (c.shown.find('<') != std::string::npos) {
      EXPECT_NE(std::string::npos, dom.find("&lt;b"));
    }
  }
}

// ---------------------------------------------------------------------------
// Settings and selection.

// A setting the program refuses, an empty output setting, a filter that
// selects nothing and a request for help each say so; the summary at the
// end names what was written.
TEST(OutputE2eTest, SettingsAndSelectionAreNeverSilent) {
  const std::string dir = TempDir("settings");
  ASSERT_FALSE(dir.empty());
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Env env;
    int status;
    std::string says;  // in standard output or standard error
  };
  const Case cases[] = {
      {"help names the settings", {"--help"}, {}, 0, "BT_CONTRACT_STRICT=0|1"},
      {"a filter that selects nothing",
       {"--gtest_filter=NoSuch.*"},
       {},
       4,
       "No test was selected (--gtest_filter=NoSuch.* matches none of the 11"},
      {"strict mode spelled true",
       {"--gtest_filter=BluetoothTest.*"},
       {{"BT_CONTRACT_STRICT", "true"}},
       1,
       "BT_CONTRACT_STRICT is \"true\": set it to 1"},
      {"strict mode with a space",
       {"--gtest_filter=BluetoothTest.*"},
       {{"BT_CONTRACT_STRICT", " 1"}},
       1,
       "BT_CONTRACT_STRICT is \" 1\""},
      {"strict mode off",
       {},
       {{"BT_CONTRACT_STRICT", "0"}},
       0,
       "[  PASSED  ] 11 tests."},
      {"empty record folder setting",
       {},
       {{"BT_RECORD_DIR", ""}},
       0,
       "BT_RECORD_DIR is set but empty"},
      {"empty report setting",
       {},
       {{"BT_REPORT_HTML", ""}},
       0,
       "BT_REPORT_HTML is set but empty"},
      {"the summary names the record folder and the report",
       {},
       {{"BT_RECORD_DIR", dir + "/records"},
        {"BT_REPORT_HTML", dir + "/report.html"}},
       0,
       "HAL record: 11 of 11 test records written in " + dir +
           "/records\nHTML report: " + dir + "/report.html\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const e2e::ChildResult run = RunConformance(c.args, c.env);
    EXPECT_EQ(c.status, ExitCode(run)) << Describe(run);
    EXPECT_NE(std::string::npos,
              (run.stdout_text + run.stderr_text).find(c.says))
        << Describe(run);
  }
}

// The bridge to the Linux stack says why its init failed; the bring-up
// failure carries that cause, not only the status.
TEST(OutputE2eTest, BringUpFailureCarriesTheModulesOwnCause) {
  const e2e::ChildResult run =
      RunConformance({"--gtest_filter=BluetoothTest.AdapterEnableDisable"},
                     {{"BT_HAL_MODULE", BT_BLUEZ_HAL_PATH},
                      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                      {"BT_BLUEZ_TIMEOUT_MS", "500"}});
  EXPECT_EQ(1, ExitCode(run)) << Describe(run);
  EXPECT_NE(
      std::string::npos,
      run.stdout_text.find(
          "init returned BT_STATUS_NOT_READY (2); the module says: init: "
          "cannot connect to the system bus (unix:path=/nonexistent/bus)"))
      << Describe(run);
}

// ---------------------------------------------------------------------------
// Output paths.

// Runs `command` inside a private mount namespace in which a tmpfs with
// `options` is mounted on `dir` (and gone when the run ends). Null when this
// machine lets no test mount one.
std::unique_ptr<e2e::ChildResult> RunWithTmpfs(
    const std::string& dir, const std::string& options,
    const std::vector<std::string>& args, const Env& env) {
  Env all = env;
  all.emplace_back("BT_HAL_MODULE", BT_SIM_MODULE_PATH);
  for (const char* flags : {"--map-root-user", ""}) {
    std::vector<std::string> argv = {"--mount"};
    if (flags[0] != '\0') argv.push_back(flags);
    argv.insert(argv.end(),
                {"sh", "-c",
                 ("mount -t tmpfs -o \"$1\" none \"$2\" || exit 97; shift 2; "
                  "exec \"$@\""),
                 "sh", options, dir});
    // The program behind the emulator in a cross build (BT_TEST_EMULATOR).
    const std::vector<std::string> program =
        bt_testing::CommandFor(BT_CONFORMANCE_PATH, args);
    argv.insert(argv.end(), program.begin(), program.end());
    auto run = std::make_unique<e2e::ChildResult>(
        e2e::RunChild("/usr/bin/unshare", argv, {"BT_", "GTEST_", "GLOG_"}, all,
                      kChildTimeLimit));
    if (ExitCode(*run) != 97 &&
        run->stderr_text.find("unshare:") == std::string::npos) {
      return run;
    }
  }
  return nullptr;
}

struct PathCase {
  const char* what;
  // Prepares `dir`: the record folder is dir/records, the report
  // dir/report.html. Returns a victim file that must stay untouched, or "".
  std::string (*prepare)(const std::string& dir);
  const char* tmpfs;    // mount options for dir/records, or null
  const char* message;  // what the program's output must say
};

const char kVictimText[] = "precious, not to be overwritten\n";

std::string PlantLink(const std::string& at, const std::string& dir) {
  EXPECT_TRUE(WriteFile(dir + "/victim", kVictimText));
  std::filesystem::create_directories(dir + "/records");
  EXPECT_EQ(0, symlink((dir + "/victim").c_str(), at.c_str()));
  return dir + "/victim";
}

TEST(OutputE2eTest, RefusedOrFailingOutputPathsAreNamedAndFailTheRun) {
  const PathCase cases[] = {
      {"record file is a symbolic link",
       [](const std::string& dir) {
         return PlantLink(
             dir + "/records/BluetoothTest.AdapterEnableDisable.jsonl", dir);
       },
       nullptr,
       "BluetoothTest.AdapterEnableDisable.jsonl: it is a symbolic link"},
      {"report is a symbolic link",
       [](const std::string& dir) {
         return PlantLink(dir + "/report.html", dir);
       },
       nullptr, "report.html: it is a symbolic link"},
      {"record file is a FIFO",
       [](const std::string& dir) {
         std::filesystem::create_directories(dir + "/records");
         EXPECT_EQ(
             0,
             mkfifo((dir + "/records/BluetoothTest.AdapterEnableDisable.jsonl")
                        .c_str(),
                    0644));
         return std::string();
       },
       nullptr, "BluetoothTest.AdapterEnableDisable.jsonl: it is a FIFO"},
      {"report is a FIFO",
       [](const std::string& dir) {
         EXPECT_EQ(0, mkfifo((dir + "/report.html").c_str(), 0644));
         return std::string();
       },
       nullptr, "report.html: it is a FIFO"},
      {"report is a directory",
       [](const std::string& dir) {
         std::filesystem::create_directories(dir + "/report.html");
         return std::string();
       },
       nullptr, "report.html: it is a directory"},
      {"record folder is read-only",
       [](const std::string& dir) {
         std::filesystem::create_directories(dir + "/records");
         return std::string();
       },
       "ro,size=1m", "Read-only file system"},
      {"record folder is full",
       [](const std::string& dir) {
         std::filesystem::create_directories(dir + "/records");
         return std::string();
       },
       "size=12k", "No space left on device"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = TempDir("paths");
    ASSERT_FALSE(dir.empty());
    const std::string victim = c.prepare(dir);
    const Env env = {{"BT_RECORD_DIR", dir + "/records"},
                     {"BT_REPORT_HTML", dir + "/report.html"}};
    const std::vector<std::string> args = {"--gtest_output=json:" + dir +
                                           "/report.json"};
    e2e::ChildResult run;
    if (c.tmpfs != nullptr) {
      auto mounted = RunWithTmpfs(dir + "/records", c.tmpfs, args, env);
      if (!mounted) {
        printf(
            "[  SKIPPED ] %s: this machine lets no test mount a tmpfs "
            "(unshare --mount failed)\n",
            c.what);
        continue;
      }
      run = *mounted;
    } else {
      run = RunConformance(args, env);
    }
    ASSERT_FALSE(run.timed_out) << Describe(run);
    // Every test passed, but an output is incomplete.
    EXPECT_EQ(3, ExitCode(run)) << Describe(run);
    EXPECT_NE(std::string::npos,
              (run.stdout_text + run.stderr_text).find(c.message))
        << Describe(run);
    if (!victim.empty()) {
      EXPECT_EQ(kVictimText, ReadFile(victim));
    }
    // The JSON report names only record files that hold their whole test.
    json report;
    ASSERT_NO_THROW(report = json::parse(ReadFile(dir + "/report.json")));
    int named = 0, refused = 0;
    for (const auto& suite : report.at("testsuites")) {
      for (const auto& t : suite.at("testsuite")) {
        if (t.contains("hal_record_error")) ++refused;
        if (!t.contains("hal_record")) continue;
        ++named;
        if (c.tmpfs != nullptr) continue;  // the mount is gone
        const std::string text = ReadFile(t["hal_record"].get<std::string>());
        ASSERT_FALSE(text.empty());
        EXPECT_EQ('\n', text.back());
      }
    }
    const bool record_case = std::string(c.what).rfind("record", 0) == 0;
    EXPECT_EQ(record_case ? 11 - refused : 11, named);
    EXPECT_EQ(record_case, refused > 0);
  }
}

// ---------------------------------------------------------------------------
// Shards and parallel runs.

TEST(OutputE2eTest, ShardsAndParallelRunsNeverShareOrInterleaveAFile) {
  const std::string dir = TempDir("shards");
  ASSERT_FALSE(dir.empty());
  struct Layout {
    std::string setting;                // BT_REPORT_HTML
    std::vector<std::string> expected;  // the shards' reports
  };
  const Layout layouts[] = {
      {dir + "/plain/report.html",
       {dir + "/plain/report.shard0.html", dir + "/plain/report.shard1.html",
        dir + "/plain/report.shard2.html"}},
      {dir + "/placed/r-%s.html",
       {dir + "/placed/r-0.html", dir + "/placed/r-1.html",
        dir + "/placed/r-2.html"}},
  };
  for (const Layout& layout : layouts) {
    std::filesystem::create_directories(
        std::filesystem::path(layout.setting).parent_path());
    std::vector<std::future<e2e::ChildResult>> shards;
    for (int i = 0; i < 3; ++i) {
      shards.push_back(std::async(std::launch::async, [&, i] {
        return RunConformance({}, {{"GTEST_TOTAL_SHARDS", "3"},
                                   {"GTEST_SHARD_INDEX", std::to_string(i)},
                                   {"BT_RECORD_DIR", dir + "/records"},
                                   {"BT_REPORT_HTML", layout.setting}});
      }));
    }
    int tests = 0;
    for (int i = 0; i < 3; ++i) {
      const e2e::ChildResult run = shards[i].get();
      EXPECT_EQ(0, ExitCode(run)) << Describe(run);
      const std::string html = ReadFile(layout.expected[i]);
      EXPECT_EQ(1, Count(html, "</html>")) << layout.expected[i];
      tests += Count(html, "<details class=\"test");
    }
    EXPECT_EQ(11, tests) << layout.setting;
  }

  // Two whole runs at once into one record folder and one report path: each
  // keeps every record of its own, counts only those, and its JSON report
  // names only its own files.
  std::vector<std::future<e2e::ChildResult>> runs;
  for (int i = 0; i < 2; ++i) {
    runs.push_back(std::async(std::launch::async, [&dir, i] {
      return RunConformance(
          {"--gtest_repeat=5", "--gtest_output=json:" + dir + "/shared" +
                                   std::to_string(i) + ".json"},
          {{"BT_RECORD_DIR", dir + "/shared"},
           {"BT_REPORT_HTML", dir + "/shared.html"}});
    }));
  }
  std::set<std::string> named;
  for (int i = 0; i < 2; ++i) {
    const e2e::ChildResult r = runs[i].get();
    EXPECT_EQ(0, ExitCode(r)) << Describe(r);
    EXPECT_NE(std::string::npos,
              r.stdout_text.find("HAL record: 55 of 55 test records written"))
        << Describe(r);
    json report;
    ASSERT_NO_THROW(report = json::parse(ReadFile(
                        dir + "/shared" + std::to_string(i) + ".json")));
    for (const auto& suite : report["testsuites"]) {
      for (const auto& test : suite["testsuite"]) {
        const std::string path = test.value("hal_record", "");
        // The file the report names is this run's record of that test.
        const std::string first = ReadFile(path).substr(0, 200);
        EXPECT_NE(std::string::npos,
                  first.find("\"name\":\"" + suite["name"].get<std::string>() +
                             "." + test["name"].get<std::string>() + "\""))
            << path;
        EXPECT_TRUE(named.insert(path).second) << path << " named twice";
      }
    }
  }
  EXPECT_EQ(22u, named.size());
  int files = 0;
  EXPECT_EQ("", BrokenRecordLine(dir + "/shared", &files));
  EXPECT_EQ(110, files);
  const std::string html = ReadFile(dir + "/shared.html");
  EXPECT_EQ(1, Count(html, "</html>"));
  EXPECT_EQ(55, Count(html, "<details class=\"test"));
}

// Shards on separate machines: each with its own record folder and JSON
// report, merged into one HTML report by bt_report_merge, which finds the
// records beside the reports once the paths they name are gone.
TEST(OutputE2eTest, MergeBuildsOneReportFromTheShardsRecordsAndReports) {
  const std::string dir = TempDir("merge");
  ASSERT_FALSE(dir.empty());
  std::vector<std::string> reports;
  for (int i = 0; i < 3; ++i) {
    const std::string machine = dir + "/machine" + std::to_string(i);
    std::filesystem::create_directories(machine);
    const e2e::ChildResult run =
        RunConformance({"--gtest_output=json:" + machine + "/run.json"},
                       {{"GTEST_TOTAL_SHARDS", "3"},
                        {"GTEST_SHARD_INDEX", std::to_string(i)},
                        {"BT_RECORD_DIR", machine + "/records"}});
    ASSERT_EQ(0, ExitCode(run)) << Describe(run);
    // Collected on one machine: the records move under another folder.
    const std::string collected = dir + "/collected" + std::to_string(i);
    std::filesystem::rename(machine, collected);
    reports.push_back(collected + "/run.json");
  }
  std::vector<std::string> args = {"-o", dir + "/merged.html"};
  args.insert(args.end(), reports.begin(), reports.end());
  const e2e::ChildResult merge =
      e2e::RunChild(BT_REPORT_MERGE_PATH, args, {}, {}, kChildTimeLimit);
  ASSERT_EQ(0, ExitCode(merge)) << Describe(merge);
  const std::string html = ReadFile(dir + "/merged.html");
  EXPECT_EQ(1, Count(html, "</html>"));
  EXPECT_EQ(11, Count(html, "<details class=\"test passed\""));
  EXPECT_EQ(11, Count(html, "<div class=\"timeline\"><svg"));
  EXPECT_EQ(0, Count(html, "No record was captured"));
  EXPECT_NE(std::string::npos, html.find("simulated Bluetooth stack"));
  EXPECT_NE(std::string::npos, html.find(">11 tests<"));

  // A record that cannot be found is named, and the rest still merged.
  std::filesystem::remove(
      dir + "/collected1/records/" +
      std::filesystem::directory_iterator(dir + "/collected1/records")
          ->path()
          .filename()
          .string());
  const e2e::ChildResult partial =
      e2e::RunChild(BT_REPORT_MERGE_PATH, args, {}, {}, kChildTimeLimit);
  EXPECT_EQ(1, ExitCode(partial)) << Describe(partial);
  EXPECT_NE(std::string::npos, partial.stderr_text.find("not found here"));
  EXPECT_EQ(1, Count(ReadFile(dir + "/merged.html"), "No record was captured"));
}

// A JSON report that parses but is not laid out as a test report (a suite
// or a test that is not an object) ends the merge with a message and status
// 2, not an abort.
TEST(OutputE2eTest, MergeRefusesAMisshapenReportWithAMessage) {
  const std::string dir = TempDir("misshapen");
  ASSERT_FALSE(dir.empty());
  for (const char* text :
       {R"({"testsuites": [1]})",
        R"({"testsuites": [{"name": "S", "testsuite": [1]}]})"}) {
    SCOPED_TRACE(text);
    const std::string input = dir + "/run.json";
    ASSERT_TRUE(WriteFile(input, text));
    const e2e::ChildResult merge =
        e2e::RunChild(BT_REPORT_MERGE_PATH, {"-o", dir + "/merged.html", input},
                      {}, {}, kChildTimeLimit);
    EXPECT_EQ(2, ExitCode(merge)) << Describe(merge);
    EXPECT_NE(std::string::npos,
              merge.stderr_text.find("bt_report_merge: cannot merge the "
                                     "reports: a JSON report is not laid out "
                                     "as a test report"))
        << Describe(merge);
  }
}

// What the merge reads is nested no deeper than a test report or record
// ever is (a line nested 100,000 deep is refused with its file and line,
// not a crash), and an output path that is one of its inputs is refused
// before the input is lost.
TEST(OutputE2eTest, MergeRefusesDeepNestingAndAnInputAsItsOutput) {
  const std::string dir = TempDir("merge_refusals");
  ASSERT_FALSE(dir.empty());
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string record = dir + "/deep.jsonl";
  ASSERT_TRUE(WriteFile(
      record, "{\"kind\":\"call\",\"seq\":1,\"args\":" + deep + "}\n"));
  const std::string names_record =
      R"({"testsuites": [{"name": "S", "testsuite": [{"name": "T", )"
      R"("hal_record": ")" +
      record + R"("}]}]})";
  struct Case {
    const char* name;
    std::string report;  // the input's text
    bool output_is_input;
    int exit_code;
    std::string error;
  };
  const Case cases[] = {
      {"deep report", "{\"testsuites\": " + deep + "}", false, 2,
       "cannot read the JSON report " + dir +
           "/run.json: nested deeper than 100 levels"},
      {"deep record line", names_record, false, 1,
       record + " line 1: nested deeper than 100 levels"},
      {"output is the input", names_record, true, 2,
       "the output " + dir + "/run.json is one of the inputs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = dir + "/run.json";
    ASSERT_TRUE(WriteFile(input, c.report));
    const e2e::ChildResult merge = e2e::RunChild(
        BT_REPORT_MERGE_PATH,
        {"-o", c.output_is_input ? input : dir + "/merged.html", input}, {}, {},
        kChildTimeLimit);
    EXPECT_EQ(c.exit_code, ExitCode(merge)) << Describe(merge);
    EXPECT_NE(std::string::npos, merge.stderr_text.find(c.error))
        << Describe(merge);
    EXPECT_EQ(c.report, ReadFile(input));
  }
}

// ---------------------------------------------------------------------------
// An interrupted run.

TEST(OutputE2eTest, InterruptedRunWritesItsReportAndEndsWithTheSignal) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number == SIGINT ? "SIGINT" : "SIGTERM");
    const std::string dir = TempDir("signal");
    ASSERT_FALSE(dir.empty());
    const std::string report = dir + "/report.html";
    // The program behind the emulator in a cross build (BT_TEST_EMULATOR).
    std::vector<std::string> command =
        bt_testing::CommandFor(BT_CONFORMANCE_PATH, {"--gtest_repeat=-1"});
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The signals as a terminal would deliver them, whatever this test
      // program was started with.
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      const int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      setenv("BT_HAL_MODULE", BT_SIM_MODULE_PATH, 1);
      setenv("BT_REPORT_HTML", report.c_str(), 1);
      setenv("BT_RECORD_DIR", (dir + "/records").c_str(), 1);
      unsetenv("GTEST_TOTAL_SHARDS");
      unsetenv("GTEST_SHARD_INDEX");
      execv(argv[0], argv.data());
      _exit(127);
    }
    // Some tests run before the signal.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int files = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      BrokenRecordLine(dir + "/records", &files);
      if (files >= 12) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(files, 12);
    kill(pid, signal_number);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(signal_number, WTERMSIG(status));
    const std::string html = ReadFile(report);
    EXPECT_EQ(1, Count(html, "</html>"));
    EXPECT_EQ(1, Count(html, "id=\"interrupted\""));
    EXPECT_GE(Count(html, "<details class=\"test"), 11);
    EXPECT_NE(std::string::npos,
              html.find(signal_number == SIGINT ? "interrupted by SIGINT"
                                                : "interrupted by SIGTERM"));
  }
}

}  // namespace
