// The framework's own report (--gtest_output, or GTEST_OUTPUT), written as
// safely as the program's: the framework writes it with no check of the
// file's type and no check of its writes, so it is pointed at a private
// temporary file instead, and at the end of the run that file is read back
// within a size bound, mended (json_report.h) and written to the user's path
// with the program's own link-refusing, checked writer (output_file.h). A
// symbolic link, FIFO, device or anything but a regular file at that path is
// refused by name; a report that could not be written completely is an
// output failure (exit status 3) with its path and cause.
//
// A report asked for into a folder ("json:out/", where the framework picks
// the file name), and the test listing of --gtest_list_tests, are left to
// the framework as they are.
//
// Thread model: Redirect in main before the framework reads its flags, on
// the only thread; the rest on one thread at a time (the test thread at the
// end of the run, or the watchdog's thread once the test thread is stuck).
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

namespace bt_report {

enum class FrameworkFormat { kNone, kJson, kXml };

// Where the user asked the framework's report to go.
struct FrameworkTarget {
  FrameworkFormat format = FrameworkFormat::kNone;
  std::string path;       // the user's file
  std::string temporary;  // the private file the framework writes instead
};

// The largest framework report read back; a larger one is an output
// failure.
constexpr size_t kMaxFrameworkReportBytes = 256u << 20;

// The target an --gtest_output value names: json or xml with a file (the
// framework's default name when none is given), or kNone for anything else
// (no report, a folder, a format the framework does not write).
FrameworkTarget TargetOf(const std::string& output_flag);

// Rewrites the program's arguments before the framework reads them: when
// the last --gtest_output=... (or, without one, GTEST_OUTPUT) names a file,
// a private temporary folder is made, every --gtest_output argument is
// dropped and one naming a file in that folder put last. `args` keeps the
// strings the returned argv points into. Returns the new argument vector
// (terminated by a null pointer); on failure to make the folder, logs why
// and leaves the arguments as they were.
std::vector<char*> RedirectFrameworkReport(int argc, char** argv,
                                           std::vector<std::string>* args);

// The program's arguments after RedirectFrameworkReport, for the
// framework's InitGoogleTest(&args.argc, args.argv).
class RedirectedArguments {
 public:
  RedirectedArguments(int argc, char** argv)
      : argv_(RedirectFrameworkReport(argc, argv, &strings_)),
        argc(static_cast<int>(argv_.size()) - 1),
        argv(argv_.data()) {}

 private:
  std::vector<std::string> strings_;
  std::vector<char*> argv_;

 public:
  int argc;
  char** argv;
};

// The redirected target, or one with format kNone when nothing was
// redirected.
const FrameworkTarget& RedirectedTarget();

// Writes `content` to the user's path with the program's writer. False with
// *error set ("cannot write the JSON report <path>: <cause>") on failure.
bool WriteFrameworkReport(const std::string& content, std::string* error);

// Reads the framework's temporary report (at most kMaxFrameworkReportBytes,
// and only when it ends as a whole report does), mends it and writes it to
// the user's path; removes the temporary folder. True when nothing was
// redirected. False with *error set on failure.
bool DeliverFrameworkReport(std::string* error);

// Removes the temporary file and folder (idempotent).
void RemoveFrameworkTemporary();

}  // namespace bt_report
