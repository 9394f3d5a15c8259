// The session record: what happened at the HAL boundary during one test.
//
// When capture is on, the boundary (hal_boundary.h) appends one event for
// every HAL operation the program calls and every value it returns, every
// callback that reaches the interface layer, every wait of the fixtures and
// every contract warning (contract_monitor.h). Events carry a monotonic
// timestamp and the kernel id of the thread they happened on. Each test's
// events form one TestRecord; with a record directory they are also written,
// as they happen, to one JSON-lines file per test (see diagnostics/README.md,
// "The session record").
//
// Capture is on when any of the diagnostics' settings is set (settings.h);
// the record files go into BT_RECORD_DIR. With all of them unset nothing is
// captured and the boundary hands out the module's own tables; the only cost
// left is one flag test per callback.
//
// Thread model: BeginTest and EndTest are called on the test thread between
// tests; Append and the wait helpers may be called on any thread at any
// time, and are serialised by one mutex. A TestRecord handed out by EndTest
// is no longer written by anyone.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace bluetooth {
namespace hal {
namespace record {

enum class EventKind {
  kCall,      // the program called a HAL operation
  kReturn,    // that operation returned
  kCallback,  // a HAL callback reached the interface layer
  kWait,      // a fixture's wait for a report ended
  kWarning,   // the contract monitor found a rule broken
};

// Name used in the record files: "call", "return", "callback", "wait",
// "warning".
const char* EventKindName(EventKind kind);

struct Event {
  uint64_t seq = 0;  // order of arrival in the record, from 1
  int64_t t_ns = 0;  // CLOCK_MONOTONIC, nanoseconds
  int tid = 0;       // kernel thread id
  EventKind kind = EventKind::kCall;
  std::string name;      // operation, callback, awaited report, or rule's event
  std::string args;      // JSON object text of the decoded arguments, or empty
  std::string result;    // kReturn: the returned value as text
  int64_t start_ns = 0;  // kWait: when the wait began
  bool timed_out = false;  // kWait
  int rule = 0;            // kWarning: the contract rule's number
  std::string message;     // kWarning: "HAL contract rule N: ..."
  bool dropped = false;    // kCallback: not passed on (see contract_monitor.h)
};

// The events of one test, in order of arrival.
struct TestRecord {
  std::string name;       // "Suite.Test"; "" for events outside any test
  std::string file_path;  // the record file, or "" when none was opened
  // Why the record file could not be opened or written completely ("<path>:
  // <cause>"), or "" when it holds every event.
  std::string file_error;
  int test_tid = 0;  // the thread that ran the test
  int64_t start_ns = 0;
  int64_t end_ns = 0;
  std::vector<Event> events;
  // Events that arrived beyond the in-memory limit (kMaxEventsInMemory);
  // the record file still holds them.
  size_t events_not_kept = 0;
  // The kWarning messages, in order, up to kMaxWarningsInMemory.
  std::vector<std::string> warnings;
  // Warnings that arrived beyond that; the record file still holds them.
  size_t warnings_not_kept = 0;
  int timed_out_waits = 0;
};

// Events kept in memory per test for the report and the timeout message.
constexpr size_t kMaxEventsInMemory = 4000;
// Contract warnings kept in memory (and logged) per test.
constexpr size_t kMaxWarningsInMemory = 100;

// Who the module is, as the record and the report name it.
struct ModuleIdentity {
  std::string id;       // the module record's id
  std::string name;     // the module record's name
  std::string path;     // the shared object it came from
  std::string author;   // the module record's author, or "unknown"
  std::string version;  // the module record's version, or "unknown"
};

namespace internal {
extern std::atomic<bool> g_capturing;
}  // namespace internal

// Whether events are captured. One relaxed load.
inline bool Capturing() {
  return internal::g_capturing.load(std::memory_order_relaxed);
}

// A copy of the current test's record so far (null while capture is off).
std::shared_ptr<TestRecord> CurrentSnapshot();

// The current test's contract warnings so far, and how many more were not
// kept.
std::vector<std::string> CurrentWarnings(size_t* not_kept);

// Starts the record of test `name` on the calling thread, which is taken as
// the test thread, and opens its file "<dir>/<name>.jsonl" (characters other
// than letters, digits, '.', '-' and '_' become '_'; `suffix`, when not
// empty, goes before ".jsonl"). A file that cannot be opened is logged with
// the cause and the test is recorded in memory only. Ends the record of a
// test still open. Returns the file's path, or "" when no file is written
// (capture off, no record directory, or the file could not be opened).
std::string BeginTest(const std::string& name, const std::string& suffix = "");

// Ends the current test's record, closes its file and hands the record over
// (null while capture is off). Events arriving afterwards go to a record
// with an empty name until the next BeginTest.
std::shared_ptr<TestRecord> EndTest();

// EndTest for a run that ends inside the test: the file's last line is
// {"kind":"end","reason":...} with `reason` (no "seq": it is no event, and
// readers of the events skip it).
std::shared_ptr<TestRecord> EndTestWithReason(const std::string& reason);

// Appends `event` to the current record (and its file), filling in seq and,
// when zero, t_ns and tid. Does nothing while capture is off.
void Append(Event event);

// Appends a contract warning naming `rule`, the event `name` and `message`
// (the full "HAL contract rule N: ..." text), and logs it as a warning
// unless `log` is false (the caller logged it already).
void Warn(int rule, const std::string& name, const std::string& message,
          bool log = true);

// Monotonic clock, nanoseconds.
int64_t NowNs();

// The kernel id of the calling thread.
int ThisThreadId();

// Records a wait for `what` that began at `start_ns` and ended now.
void NoteWait(const char* what, int64_t start_ns, bool timed_out);

// Runs `wait` (returning true when the report came) and records it.
template <typename Wait>
bool RecordedWait(const char* what, Wait&& wait) {
  if (!Capturing()) return wait();
  const int64_t start = NowNs();
  const bool came = wait();
  NoteWait(what, start, !came);
  return came;
}

// The last `count` events of the current record, one per line, each line
// starting with "\n  ", for a failure message; "" while capture is off.
std::string RecentEventsText(size_t count = 8);

// Appends `length` bytes as a JSON string literal, quotes included, that is
// valid UTF-8 whatever the bytes: quotes, backslashes and control characters
// are escaped; well-formed UTF-8 characters are kept as they are or, with
// kEscapeNonAscii, written as \uXXXX escapes of the same characters (the
// text stays ASCII; a parser reads the same characters back); a byte that is
// not part of well-formed UTF-8 becomes the text \xNN (a backslash, 'x' and
// two hex digits once parsed). Bytes from a module may be in any encoding:
// their exact values are kept in a separate "hex" field where they matter.
enum class NonAscii { kKeep, kEscapeNonAscii };
void AppendJsonString(std::string* out, const char* bytes, size_t length,
                      NonAscii non_ascii = NonAscii::kKeep);

// One event as one line of the record file (JSON, no newline).
std::string EventJson(const Event& event, int test_tid);

// The module that the latest bring-up loaded, as far as known. Setting it
// also writes a line {"kind":"module","module":{...}} to the current record
// file.
ModuleIdentity LoadedModule();
void SetLoadedModule(const ModuleIdentity& identity);

// Lines a program adds to the run's summary (the surface suite's coverage
// line), shown in the HTML report's summary in the order added. Any thread.
void AddRunNote(const std::string& line);
std::vector<std::string> RunNotes();

// A contract violation that fails the test whatever the mode: a callback
// that would have deadlocked (logged already by the interface layer). Kept
// until TakeHardViolations.
void NoteHardViolation(const std::string& message);
std::vector<std::string> TakeHardViolations();

// For tests: turns capture on (writing record files into `dir` unless it is
// empty) or off. Call only while no HAL thread runs.
void SetCaptureForTesting(bool capturing, const std::string& dir = "");

}  // namespace record
}  // namespace hal
}  // namespace bluetooth
