/*
 * Has the test framework write its JSON or XML report into a private temporary folder, and puts
 * the finished text at the path the user asked for only once the run is over.
 * RedirectFrameworkReport must run first: it rewrites the command line and stores the target that
 * the later functions share. At the end, DeliverFrameworkReport reads the temporary file, removes
 * it, checks that the text is whole, mends JSON escapes and hands the result to
 * WriteFrameworkReport. When no redirection took place, the stored target keeps its default format
 * and delivery succeeds without doing anything.
 */
#include "diagnostics/framework_report.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "diagnostics/json_report.h"
#include "diagnostics/output_file.h"
#include "platform/logging.h"
#include "platform/safe_text.h"

namespace bt_report {
namespace {

constexpr char kFlag[] = "--gtest_output=";

// Set once, in main, before any other thread exists; never destroyed, since
// the watchdog's thread may read it while the process exits.
FrameworkTarget& Target() {
  static FrameworkTarget* target = new FrameworkTarget();
  return *target;
}

const char* FormatName(FrameworkFormat format) {
  return format == FrameworkFormat::kXml ? "XML" : "JSON";
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Whether `text` ends as a whole report of `format` does, so that a report
// the framework could not finish (a full disk) is not passed on as whole.
bool EndsWhole(const std::string& text, FrameworkFormat format) {
  // Trailing white space is ignored, so a final newline does not make a whole report look cut off.
  const size_t last = text.find_last_not_of(" \t\r\n");
  if (last == std::string::npos) return false;
  if (format == FrameworkFormat::kJson) return text[last] == '}';
  static constexpr char kEnd[] = "</testsuites>";
  const size_t n = sizeof(kEnd) - 1;
  // The length test comes first because last + 1 - n is unsigned and would wrap for a short text.
  // With "</testsuites>\n", last is 12 and n is 13, so the comparison starts at 0.
  return last + 1 >= n && text.compare(last + 1 - n, n, kEnd) == 0;
}

// Reads the regular file at `path`, refusing anything larger than `limit`.
bool ReadBounded(const std::string& path, size_t limit, std::string* text,
                 std::string* cause) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from hanging on a FIFO, which the file type check below then rejects.
  const int fd =
      open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *cause = strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *cause = "not a regular file";
    close(fd);
    return false;
  }
  if (static_cast<unsigned long long>(st.st_size) > limit) {
    *cause = std::to_string(st.st_size) + " bytes, more than the " +
             std::to_string(limit) + " a report may have";
    close(fd);
    return false;
  }
  text->clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *cause = strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    // The size is checked again while reading, since the file may have grown after fstat.
    if (text->size() + static_cast<size_t>(n) > limit) {
      *cause =
          "more than the " + std::to_string(limit) + " bytes a report may have";
      close(fd);
      return false;
    }
    text->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

}  // namespace

// Splits the flag's value into format and path. "xml" and "xml:" give test_detail.xml,
// "json:out/r.json" gives out/r.json, while "json:out/" and "jsonx" return the target as default
// constructed, which callers take as nothing to redirect.
FrameworkTarget TargetOf(const std::string& output_flag) {
  FrameworkTarget target;
  FrameworkFormat format = FrameworkFormat::kNone;
  std::string rest;
  if (output_flag.rfind("json", 0) == 0) {
    format = FrameworkFormat::kJson;
    rest = output_flag.substr(4);
  } else if (output_flag.rfind("xml", 0) == 0) {
    format = FrameworkFormat::kXml;
    rest = output_flag.substr(3);
  } else {
    return target;
  }
  std::string path;
  if (rest.empty() || rest == ":") {
    path = format == FrameworkFormat::kJson ? "test_detail.json"
                                            : "test_detail.xml";
  } else if (rest[0] == ':') {
    path = rest.substr(1);
  } else {
    return target;  // "jsonx": not a format the framework knows
  }
  // A folder: the framework picks a name not yet taken.
  if (path.back() == '/') return target;
  target.format = format;
  target.path = path;
  return target;
}

// On redirection the returned pointers point into the strings of `args`, so `args` must outlive
// them and stay unmodified. Otherwise the original arguments come back. Both lists end with a null
// pointer that argc must not count.
std::vector<char*> RedirectFrameworkReport(int argc, char** argv,
                                           std::vector<std::string>* args) {
  args->clear();
  std::string flag;
  bool from_args = false;
  bool runs_tests = true;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], kFlag, sizeof(kFlag) - 1) == 0) {
      // A later flag overwrites an earlier one, so the last on the command line wins.
      flag = argv[i] + sizeof(kFlag) - 1;
      from_args = true;
    }
    // The framework lists the tests into the report, or prints its help,
    // without running the program's end of run: left to the framework.
    for (const char* other :
         {"--gtest_list_tests", "--help", "-h", "-?", "/?", "--gtest_help"}) {
      if (strcmp(argv[i], other) == 0) runs_tests = false;
    }
  }
  // The environment counts only when the command line has no such flag; even an empty
  // "--gtest_output=" overrides it.
  if (!from_args) {
    const char* env = getenv("GTEST_OUTPUT");
    if (env != nullptr) flag = env;
  }
  FrameworkTarget target = TargetOf(flag);
  std::vector<char*> out(argv, argv + argc);
  out.push_back(nullptr);
  if (target.format == FrameworkFormat::kNone || !runs_tests) return out;

  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") +
      "/bt-report-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    LOG(ERROR) << "cannot make a private folder for the framework's report ("
               << bt_text::ForTerminal(pattern) << ": " << strerror(errno)
               << "); the framework writes "
               << bt_text::ForTerminal(target.path) << " itself";
    return out;
  }
  target.temporary = std::string(buffer.data()) +
                     (target.format == FrameworkFormat::kJson ? "/report.json"
                                                              : "/report.xml");
  args->push_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], kFlag, sizeof(kFlag) - 1) != 0)
      args->push_back(argv[i]);
  }
  args->push_back(std::string(kFlag) +
                  (target.format == FrameworkFormat::kJson ? "json:" : "xml:") +
                  target.temporary);
  out.clear();
  // Pointers are taken only after the last push_back, because growing the vector can move the
  // strings and leave earlier pointers dangling.
  for (std::string& a : *args) out.push_back(&a[0]);
  out.push_back(nullptr);
  // Stored only once redirection is certain, so after a failed mkdtemp delivery does not look for
  // a temporary file.
  Target() = target;
  return out;
}

const FrameworkTarget& RedirectedTarget() { return Target(); }

// Needs a target stored by RedirectFrameworkReport.
bool WriteFrameworkReport(const std::string& content, std::string* error) {
  const FrameworkTarget& target = Target();
  const std::string what =
      std::string("cannot write the ") + FormatName(target.format) + " report ";
  std::string cause;
  auto file = bt_output::OutputFile::Open(
      target.path, bt_output::OutputFile::Lock::kNone, &cause);
  if (!file) {
    *error = what + cause;
    return false;
  }
  file->Write(content);
  // Close also reports an earlier failed write, which is why the result of Write is not tested.
  if (!file->Close()) {
    *error = what + file->error();
    return false;
  }
  return true;
}

bool DeliverFrameworkReport(std::string* error) {
  const FrameworkTarget& target = Target();
  if (target.format == FrameworkFormat::kNone) return true;
  std::string text;
  std::string cause;
  const bool read =
      ReadBounded(target.temporary, kMaxFrameworkReportBytes, &text, &cause);
  // The text is already in memory, so the temporary file goes on every path, including the
  // failures below.
  RemoveFrameworkTemporary();
  if (!read || !EndsWhole(text, target.format)) {
    *error = std::string("cannot write the ") + FormatName(target.format) +
             " report " + bt_text::ForTerminal(target.path) +
             ": the test framework could not write it completely (its "
             "temporary file " +
             bt_text::ForTerminal(target.temporary) + ": " +
             (read ? "it ends before the report does" : cause) + ")";
    return false;
  }
  if (target.format == FrameworkFormat::kJson) text = RepairJsonEscapes(text);
  return WriteFrameworkReport(text, error);
}

void RemoveFrameworkTemporary() {
  const FrameworkTarget& target = Target();
  if (target.temporary.empty()) return;
  unlink(target.temporary.c_str());
  // rmdir removes only an empty folder, so the file has to be unlinked first.
  rmdir(DirectoryOf(target.temporary).c_str());
}

}  // namespace bt_report
