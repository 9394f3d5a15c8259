#include "diagnostics/hal_record.h"

#include <errno.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string_view>
#include <utility>

#include "diagnostics/output_file.h"
#include "diagnostics/settings.h"
#include "platform/logging.h"
#include "platform/mutex.h"
#include "platform/safe_text.h"

namespace bluetooth {
namespace hal {
namespace record {
namespace internal {
std::atomic<bool> g_capturing{false};
}  // namespace internal

namespace {

// Reads the settings during static initialisation, before any HAL thread
// exists, so that Capturing() is a plain read from then on.
const bool g_settings_read = [] {
  internal::g_capturing.store(diagnostics::RunSettings().Capturing());
  return true;
}();

// The current record and its file, and the directory of the record files
// ("" for none). Guarded by g_mutex. Module threads record through these
// until the process has ended, so the objects that own memory are allocated
// once and never destroyed (std::mutex has nothing to destroy).
platform::Mutex g_mutex;
std::string& g_dir GUARDED_BY(g_mutex) =
    *new std::string(diagnostics::RunSettings().record_dir);
std::shared_ptr<TestRecord>& g_current GUARDED_BY(g_mutex) =
    *new std::shared_ptr<TestRecord>();
std::unique_ptr<bt_output::OutputFile>& g_file GUARDED_BY(g_mutex) =
    *new std::unique_ptr<bt_output::OutputFile>();
uint64_t g_seq GUARDED_BY(g_mutex) = 0;
ModuleIdentity& g_module GUARDED_BY(g_mutex) = *new ModuleIdentity();
std::vector<std::string>& g_hard_violations GUARDED_BY(g_mutex) =
    *new std::vector<std::string>();

// The logging library's own state is destroyed at exit, after the exit
// handlers have run, while a module thread may still report a warning: a
// handler registered here (after the library set itself up) stops the
// warnings' log lines first. The flag and its mutex are never destroyed;
// the mutex lets a line being written finish before exit goes on.
struct LogGate {
  platform::Mutex mutex;
  bool exiting GUARDED_BY(mutex) = false;
};

LogGate& TheLogGate() {
  static LogGate* gate = [] {
    auto* g = new LogGate;
    atexit([] {
      LogGate& gate = TheLogGate();
      platform::MutexLock lock(gate.mutex);
      gate.exiting = true;
    });
    return g;
  }();
  return *gate;
}

// Read at start-up, so that the handler is in place before any module.
const bool g_log_gate_ready = (TheLogGate(), true);

void LogWhileAlive(const std::string& message) {
  LogGate& gate = TheLogGate();
  platform::MutexLock lock(gate.mutex);
  if (!gate.exiting) LOG(WARNING) << message;
}

std::string SafeFileName(const std::string& name) {
  std::string out;
  for (char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                      c == '_';
    out.push_back(keep ? c : '_');
  }
  return out;
}

// Reports the first failure to write the current record file, once, and
// stops writing it. Called with g_mutex held.
void FileFailedLocked(TestRecord* record) REQUIRES(g_mutex) {
  if (record->file_error.empty()) {
    record->file_error = g_file->error();
    LOG(ERROR) << "cannot write the HAL record " << g_file->error()
               << "; the file ends before this event (the test goes on, and "
                  "the run's exit status will say an output is incomplete)";
    bt_output::NoteOutputFailure();
  }
}

// Writes one line to the current record file, if any. Called with g_mutex
// held.
void WriteLineLocked(TestRecord* record, const std::string& line)
    REQUIRES(g_mutex) {
  if (!g_file || g_file->failed()) return;
  // Each line reaches the file at once, so that a run that ends in a fatal
  // check still leaves everything up to it.
  if (!g_file->Write(line)) FileFailedLocked(record);
}

// Called with g_mutex held.
void CloseFileLocked() REQUIRES(g_mutex) {
  if (g_file) {
    if (!g_file->Close() && g_current) FileFailedLocked(g_current.get());
    g_file.reset();
  }
}

// Creates the record file `<base>.jsonl`, never an existing one: when the
// name is taken (another run, now or earlier, wrote into the same folder),
// `<base>.pid<N>.jsonl` with this process's id, then `<base>.pid<N>-<k>.jsonl`.
// Null on failure, with *error set.
std::unique_ptr<bt_output::OutputFile> OpenRecordFile(const std::string& base,
                                                      std::string* error) {
  bool taken = false;
  auto file = bt_output::OutputFile::CreateNew(base + ".jsonl", error, &taken);
  const std::string unique = base + ".pid" + std::to_string(getpid());
  for (int k = 0; !file && taken && k < 100; ++k) {
    file = bt_output::OutputFile::CreateNew(
        unique + (k == 0 ? "" : "-" + std::to_string(k)) + ".jsonl", error,
        &taken);
  }
  return file;
}

// Called with g_mutex held.
std::shared_ptr<TestRecord>& CurrentLocked() REQUIRES(g_mutex) {
  if (!g_current) g_current = std::make_shared<TestRecord>();
  return g_current;
}

// The module's own text, made safe for a document as the reports show it.
void AppendDocumentString(std::string* out, const std::string& bytes) {
  const std::string safe = bt_text::ForDocument(bytes);
  AppendJsonString(out, safe.data(), safe.size());
}

std::string ModuleJson() REQUIRES(g_mutex) {
  std::string out = "{\"id\":";
  AppendDocumentString(&out, g_module.id);
  out += ",\"name\":";
  AppendDocumentString(&out, g_module.name);
  out += ",\"path\":";
  AppendDocumentString(&out, g_module.path);
  out += ",\"author\":";
  AppendDocumentString(&out, g_module.author);
  out += ",\"version\":";
  AppendDocumentString(&out, g_module.version);
  out += "}";
  return out;
}

std::string HeaderJson(const TestRecord& record) REQUIRES(g_mutex) {
  std::string out = "{\"kind\":\"test\",\"name\":";
  AppendJsonString(&out, record.name.data(), record.name.size());
  out += ",\"t_ns\":" + std::to_string(record.start_ns);
  out += ",\"test_tid\":" + std::to_string(record.test_tid);
  out += ",\"module\":" + ModuleJson() + "}";
  return out;
}

// Characters of an event's arguments in a line of RecentEventsText.
constexpr size_t kMaxArgsInLine = 160;

std::string LineText(const Event& e, int64_t origin_ns, int test_tid) {
  char head[96];
  snprintf(head, sizeof(head), "\n  +%.3f ms tid %d (%s) %s ",
           static_cast<double>(e.t_ns - origin_ns) / 1e6, e.tid,
           e.tid == test_tid ? "test thread" : "module thread",
           EventKindName(e.kind));
  std::string line = head;
  line += e.name;
  switch (e.kind) {
    case EventKind::kCall:
    case EventKind::kCallback:
      // A failure message stays readable; the record file has it all.
      if (e.args.size() > kMaxArgsInLine) {
        line += e.args.substr(0, kMaxArgsInLine) + "...";
      } else {
        line += e.args.empty() ? std::string("{}") : e.args;
      }
      if (e.dropped) line += " (dropped)";
      break;
    case EventKind::kReturn:
      line += " -> " + e.result;
      break;
    case EventKind::kWait: {
      char buf[64];
      snprintf(buf, sizeof(buf), " %.1f ms%s",
               static_cast<double>(e.t_ns - e.start_ns) / 1e6,
               e.timed_out ? " timed out" : "");
      line += buf;
      break;
    }
    case EventKind::kWarning:
      line += ": " + e.message;
      break;
  }
  return line;
}

}  // namespace

const char* EventKindName(EventKind kind) {
  switch (kind) {
    case EventKind::kCall:
      return "call";
    case EventKind::kReturn:
      return "return";
    case EventKind::kCallback:
      return "callback";
    case EventKind::kWait:
      return "wait";
    case EventKind::kWarning:
      return "warning";
  }
  return "event";
}

std::shared_ptr<TestRecord> CurrentSnapshot() {
  if (!Capturing()) return nullptr;
  platform::MutexLock lock(g_mutex);
  auto copy = std::make_shared<TestRecord>(*CurrentLocked());
  copy->end_ns = NowNs();
  return copy;
}

std::vector<std::string> CurrentWarnings(size_t* not_kept) {
  *not_kept = 0;
  if (!Capturing()) return {};
  platform::MutexLock lock(g_mutex);
  const TestRecord& record = *CurrentLocked();
  *not_kept = record.warnings_not_kept;
  return record.warnings;
}

int64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int ThisThreadId() {
  thread_local const int tid = static_cast<int>(syscall(SYS_gettid));
  return tid;
}

void AppendJsonString(std::string* out, const char* bytes, size_t length,
                      NonAscii non_ascii) {
  const std::string_view all(bytes, length);
  out->push_back('"');
  size_t i = 0;
  while (i < length) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    char buf[16];
    switch (c) {
      case '"':
        out->append("\\\"");
        ++i;
        continue;
      case '\\':
        out->append("\\\\");
        ++i;
        continue;
      case '\n':
        out->append("\\n");
        ++i;
        continue;
      case '\r':
        out->append("\\r");
        ++i;
        continue;
      case '\t':
        out->append("\\t");
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      snprintf(buf, sizeof(buf), "\\u%04x", c);
      out->append(buf);
      ++i;
      continue;
    }
    char32_t code_point = 0;
    const size_t sequence =
        bt_text::Utf8SequenceLength(all.substr(i), &code_point);
    if (sequence == 0) {
      // Not UTF-8: the byte's value as text, "\\xNN" once parsed.
      out->append("\\\\x");
      snprintf(buf, sizeof(buf), "%02x", c);
      out->append(buf);
      ++i;
      continue;
    }
    if (sequence > 1 && (non_ascii == NonAscii::kEscapeNonAscii ||
                         (code_point >= 0x80 && code_point <= 0x9f))) {
      if (code_point >= 0x10000) {
        const char32_t v = code_point - 0x10000;
        snprintf(buf, sizeof(buf), "\\u%04x\\u%04x",
                 static_cast<unsigned>(0xd800 + (v >> 10)),
                 static_cast<unsigned>(0xdc00 + (v & 0x3ff)));
      } else {
        snprintf(buf, sizeof(buf), "\\u%04x",
                 static_cast<unsigned>(code_point));
      }
      out->append(buf);
    } else {
      out->append(bytes + i, sequence);
    }
    i += sequence;
  }
  out->push_back('"');
}

std::string EventJson(const Event& e, int test_tid) {
  std::string out = "{\"seq\":" + std::to_string(e.seq);
  out += ",\"t_ns\":" + std::to_string(e.t_ns);
  out += ",\"tid\":" + std::to_string(e.tid);
  out += ",\"thread\":";
  out += e.tid == test_tid ? "\"test\"" : "\"module\"";
  out += ",\"kind\":\"";
  out += EventKindName(e.kind);
  out += "\",\"name\":";
  AppendJsonString(&out, e.name.data(), e.name.size());
  switch (e.kind) {
    case EventKind::kCall:
    case EventKind::kCallback:
      out += ",\"args\":";
      out += e.args.empty() ? "{}" : e.args;
      if (e.kind == EventKind::kCallback) {
        out += e.dropped ? ",\"dropped\":true" : ",\"dropped\":false";
      }
      break;
    case EventKind::kReturn:
      out += ",\"result\":";
      AppendJsonString(&out, e.result.data(), e.result.size());
      break;
    case EventKind::kWait:
      out += ",\"start_ns\":" + std::to_string(e.start_ns);
      out += ",\"waited_ns\":" + std::to_string(e.t_ns - e.start_ns);
      out += e.timed_out ? ",\"timed_out\":true" : ",\"timed_out\":false";
      break;
    case EventKind::kWarning:
      out += ",\"rule\":" + std::to_string(e.rule);
      out += ",\"message\":";
      AppendJsonString(&out, e.message.data(), e.message.size());
      break;
  }
  out += "}";
  return out;
}

std::string BeginTest(const std::string& name, const std::string& suffix) {
  if (!Capturing()) return "";
  platform::MutexLock lock(g_mutex);
  CloseFileLocked();
  auto record = std::make_shared<TestRecord>();
  record->name = name;
  record->test_tid = ThisThreadId();
  record->start_ns = NowNs();
  const std::string& dir = g_dir;
  if (!dir.empty()) {
    std::error_code created;
    std::filesystem::create_directories(dir, created);
    std::string base = dir + "/" + SafeFileName(name);
    if (!suffix.empty()) base += "." + SafeFileName(suffix);
    std::string error;
    g_file = OpenRecordFile(base, &error);
    if (!g_file) {
      if (created)
        error += " (creating the folder failed: " + created.message() + ")";
      record->file_error = error;
      LOG(ERROR) << "cannot write the HAL record " << error
                 << "; this test is recorded in memory only";
      bt_output::NoteOutputFailure();
    } else {
      record->file_path = g_file->path();
      WriteLineLocked(record.get(), HeaderJson(*record) + "\n");
    }
  }
  std::string path = record->file_path;
  g_current = std::move(record);
  g_seq = 0;
  return path;
}

std::shared_ptr<TestRecord> EndTest() {
  if (!Capturing()) return nullptr;
  platform::MutexLock lock(g_mutex);
  CloseFileLocked();
  std::shared_ptr<TestRecord> done = std::move(CurrentLocked());
  done->end_ns = NowNs();
  g_current = std::make_shared<TestRecord>();
  g_seq = 0;
  return done;
}

std::shared_ptr<TestRecord> EndTestWithReason(const std::string& reason) {
  if (!Capturing()) return nullptr;
  {
    platform::MutexLock lock(g_mutex);
    std::string line = "{\"kind\":\"end\",\"reason\":";
    AppendDocumentString(&line, reason);
    line += "}\n";
    WriteLineLocked(CurrentLocked().get(), line);
  }
  return EndTest();
}

void Append(Event event) {
  if (!Capturing()) return;
  if (event.tid == 0) event.tid = ThisThreadId();
  platform::MutexLock lock(g_mutex);
  // Taken under the lock, so that the times in a record never go back.
  if (event.t_ns == 0) event.t_ns = NowNs();
  TestRecord& record = *CurrentLocked();
  event.seq = ++g_seq;
  if (event.kind == EventKind::kWarning) {
    if (record.warnings.size() < kMaxWarningsInMemory) {
      record.warnings.push_back(event.message);
    } else {
      ++record.warnings_not_kept;
    }
  }
  if (event.kind == EventKind::kWait && event.timed_out)
    ++record.timed_out_waits;
  WriteLineLocked(&record, EventJson(event, record.test_tid) + "\n");
  if (record.events.size() < kMaxEventsInMemory) {
    record.events.push_back(std::move(event));
  } else {
    ++record.events_not_kept;
  }
}

void Warn(int rule, const std::string& name, const std::string& message,
          bool log) {
  Event event;
  event.kind = EventKind::kWarning;
  event.rule = rule;
  event.name = name;
  event.message = message;
  Append(std::move(event));
  if (!log) return;
  // Logged after it is recorded, so that the record's time is that of the
  // event rather than of the log write; beyond the test's cap only counted.
  size_t not_kept = 0;
  if (Capturing()) {
    platform::MutexLock lock(g_mutex);
    not_kept = CurrentLocked()->warnings_not_kept;
  }
  if (not_kept == 0) {
    LogWhileAlive(message);
  } else if (not_kept == 1) {
    LogWhileAlive("more than " + std::to_string(kMaxWarningsInMemory) +
                  " contract warnings in this test: the rest are counted, "
                  "not logged (the record file, if any, has every one)");
  }
}

void NoteWait(const char* what, int64_t start_ns, bool timed_out) {
  Event event;
  event.kind = EventKind::kWait;
  event.name = what != nullptr ? what : "";
  event.start_ns = start_ns;
  event.timed_out = timed_out;
  Append(std::move(event));
}

std::string RecentEventsText(size_t count) {
  if (!Capturing()) return "";
  platform::MutexLock lock(g_mutex);
  const TestRecord& record = *CurrentLocked();
  if (record.events.empty()) return "";
  std::string text = "\nLast recorded events at the HAL boundary:";
  const size_t first =
      record.events.size() > count ? record.events.size() - count : 0;
  for (size_t i = first; i < record.events.size(); ++i) {
    text += LineText(record.events[i], record.start_ns, record.test_tid);
  }
  if (!record.file_path.empty())
    text += "\n  (full record: " + record.file_path + ")";
  return text;
}

std::vector<std::string>& Notes() REQUIRES(g_mutex) {
  static auto* notes = new std::vector<std::string>();
  return *notes;
}

void AddRunNote(const std::string& line) {
  platform::MutexLock lock(g_mutex);
  Notes().push_back(line);
}

std::vector<std::string> RunNotes() {
  platform::MutexLock lock(g_mutex);
  return Notes();
}

ModuleIdentity LoadedModule() {
  platform::MutexLock lock(g_mutex);
  return g_module;
}

void SetLoadedModule(const ModuleIdentity& identity) {
  platform::MutexLock lock(g_mutex);
  g_module = identity;
  WriteLineLocked(CurrentLocked().get(),
                  "{\"kind\":\"module\",\"module\":" + ModuleJson() + "}\n");
}

void NoteHardViolation(const std::string& message) {
  platform::MutexLock lock(g_mutex);
  g_hard_violations.push_back(message);
}

std::vector<std::string> TakeHardViolations() {
  platform::MutexLock lock(g_mutex);
  std::vector<std::string> taken;
  taken.swap(g_hard_violations);
  return taken;
}

void SetCaptureForTesting(bool capturing, const std::string& dir) {
  {
    platform::MutexLock lock(g_mutex);
    CloseFileLocked();
    g_dir = dir;
    g_current = std::make_shared<TestRecord>();
    g_seq = 0;
  }
  internal::g_capturing.store(capturing);
}

}  // namespace record
}  // namespace hal
}  // namespace bluetooth
