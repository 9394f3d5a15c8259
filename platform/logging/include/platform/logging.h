// Leveled logging and fatal checks for the HAL interface layer.
//
//   LOG(INFO|WARNING|ERROR|FATAL) << ...;   severity-tested before formatting
//   VLOG(n) << ...;                         written only when the verbose level
//                                           of this source file is n or more
//   CHECK(condition) << ...;                "Check failed: <condition>. ..." at
//                                           fatal severity; ends the process
//
// Lines are written through glog: to standard error unless glog is told
// otherwise (GLOG_log_dir, GLOG_logtostderr=0), one whole line per message,
// from any thread. The verbose level of a source file comes from glog's
// GLOG_v and GLOG_vmodule (for example GLOG_vmodule=bluetooth_interface=2),
// or from SetVerboseLevel at run time. A message is formatted only when it
// will be written.
//
// Thread model: every macro and function here may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace logging {

enum Severity : int { INFO = 0, WARNING = 1, ERROR = 2, FATAL = 3 };

// Whether a message of this severity would be written. Fatal is always on.
bool IsSeverityEnabled(Severity severity);

// One VLOG call site: points at the verbosity setting that controls it once
// the site was first reached. Laid out as glog's own site record, which glog
// keeps up to date when a verbose level changes.
struct VerboseSite {
  int32_t* level;
  const char* base_name;
  size_t base_len;
  VerboseSite* next;
};

// Decides, once per call site, which verbosity setting controls it, and
// returns whether `level` is on there. Used by VLOG_IS_ON.
bool InitVerboseSite(VerboseSite* site, const char* file, int level);

// Sets the verbose level of the source files whose base name (without
// extension) matches `module_pattern` (glob, as in GLOG_vmodule). Returns the
// level that applied before.
int SetVerboseLevel(const char* module_pattern, int level);

// Sets the lowest severity that is written (glog's GLOG_minloglevel). Fatal
// messages are always written.
void SetMinSeverity(Severity severity);

// One message; written when destroyed. A fatal message ends the process.
class LogMessage {
 public:
  LogMessage(const char* file, int line, Severity severity);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  ~LogMessage();

  std::ostream& stream() { return stream_; }

 private:
  const char* file_;
  int line_;
  Severity severity_;
  std::ostringstream stream_;
};

// Turns a stream expression into void so that the macros below are
// expressions of one type on both branches of their conditional.
struct Voidify {
  void operator&(std::ostream&) {}
};

// One line that a LogCapture saw.
struct CapturedLine {
  Severity severity;
  std::string text;  // the message, without prefix
};

// Collects every line written while it exists (on any thread), for tests.
class LogCapture {
 public:
  LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  std::vector<CapturedLine> Lines() const;
  // Number of lines whose text contains `fragment`.
  size_t Count(const std::string& fragment) const;
  bool Contains(const std::string& fragment) const {
    return Count(fragment) > 0;
  }
  void Clear();

 private:
  class Sink;
  std::unique_ptr<Sink> sink_;
};

}  // namespace logging

// Each macro below ends in a stream that the caller continues with `<<`,
// so its expansion cannot be put in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define LOG(severity)                                                      \
  !::logging::IsSeverityEnabled(::logging::severity)                       \
      ? (void)0                                                            \
      : ::logging::Voidify() &                                             \
            ::logging::LogMessage(__FILE__, __LINE__, ::logging::severity) \
                .stream()

#define VLOG_IS_ON(verbose_level)                                        \
  __extension__({                                                        \
    static ::logging::VerboseSite bt_vlog_site__ = {nullptr, nullptr, 0, \
                                                    nullptr};            \
    const int bt_vlog_level__ = (verbose_level);                         \
    bt_vlog_site__.level == nullptr                                      \
        ? ::logging::InitVerboseSite(&bt_vlog_site__, __FILE__,          \
                                     bt_vlog_level__)                    \
        : *bt_vlog_site__.level >= bt_vlog_level__;                      \
  })

#define VLOG(verbose_level)                                            \
  !VLOG_IS_ON(verbose_level)                                           \
      ? (void)0                                                        \
      : ::logging::Voidify() &                                         \
            ::logging::LogMessage(__FILE__, __LINE__, ::logging::INFO) \
                .stream()

#define CHECK(condition)                                                \
  __builtin_expect(!!(condition), 1)                                    \
      ? (void)0                                                         \
      : ::logging::Voidify() &                                          \
            ::logging::LogMessage(__FILE__, __LINE__, ::logging::FATAL) \
                    .stream()                                           \
                << "Check failed: " #condition ". "
// NOLINTEND(bugprone-macro-parentheses)
