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
#include <utility>

#include "diagnostics/settings.h"
#include "platform/logging.h"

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
std::mutex g_mutex;
std::string& g_dir = *new std::string(diagnostics::RunSettings().record_dir);
std::shared_ptr<TestRecord>& g_current = *new std::shared_ptr<TestRecord>();
FILE* g_file = nullptr;
uint64_t g_seq = 0;
ModuleIdentity& g_module = *new ModuleIdentity();
std::vector<std::string>& g_hard_violations = *new std::vector<std::string>();

// The logging library's own state is destroyed at exit, after the exit
// handlers have run, while a module thread may still report a warning: a
// handler registered here (after the library set itself up) stops the
// warnings' log lines first. The flag and its mutex are never destroyed;
// the mutex lets a line being written finish before exit goes on.
struct LogGate {
  std::mutex mutex;
  bool exiting = false;
};

LogGate& TheLogGate() {
  static LogGate* gate = [] {
    auto* g = new LogGate;
    atexit([] {
      LogGate& gate = TheLogGate();
      std::lock_guard<std::mutex> lock(gate.mutex);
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
  std::lock_guard<std::mutex> lock(gate.mutex);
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

// Called with g_mutex held.
void CloseFileLocked() {
  if (g_file != nullptr) {
    fclose(g_file);
    g_file = nullptr;
  }
}

// Called with g_mutex held.
std::shared_ptr<TestRecord>& CurrentLocked() {
  if (!g_current) g_current = std::make_shared<TestRecord>();
  return g_current;
}

std::string ModuleJson() {
  std::string out = "{\"id\":";
  AppendJsonString(&out, g_module.id.data(), g_module.id.size());
  out += ",\"name\":";
  AppendJsonString(&out, g_module.name.data(), g_module.name.size());
  out += ",\"path\":";
  AppendJsonString(&out, g_module.path.data(), g_module.path.size());
  out += ",\"author\":";
  AppendJsonString(&out, g_module.author.data(), g_module.author.size());
  out += ",\"version\":";
  AppendJsonString(&out, g_module.version.data(), g_module.version.size());
  out += "}";
  return out;
}

std::string HeaderJson(const TestRecord& record) {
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

int64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int ThisThreadId() {
  thread_local const int tid = static_cast<int>(syscall(SYS_gettid));
  return tid;
}

int TestThreadId() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_current ? g_current->test_tid : 0;
}

void AppendJsonString(std::string* out, const char* bytes, size_t length,
                      NonAscii non_ascii) {
  out->push_back('"');
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (c < 0x20 ||
            (c >= 0x7f && non_ascii == NonAscii::kEscapeNonAscii)) {
          char buf[8];
          snprintf(buf, sizeof(buf), "\\u%04x", c);
          out->append(buf);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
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
  std::lock_guard<std::mutex> lock(g_mutex);
  CloseFileLocked();
  auto record = std::make_shared<TestRecord>();
  record->name = name;
  record->test_tid = ThisThreadId();
  record->start_ns = NowNs();
  const std::string& dir = g_dir;
  if (!dir.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    std::string path = dir + "/" + SafeFileName(name);
    if (!suffix.empty()) path += "." + SafeFileName(suffix);
    path += ".jsonl";
    g_file = fopen(path.c_str(), "w");
    if (g_file == nullptr) {
      LOG(ERROR) << "cannot write the HAL record " << path << ": "
                 << strerror(errno);
    } else {
      record->file_path = path;
      const std::string header = HeaderJson(*record) + "\n";
      fwrite(header.data(), 1, header.size(), g_file);
      fflush(g_file);
    }
  }
  std::string path = record->file_path;
  g_current = std::move(record);
  g_seq = 0;
  return path;
}

std::shared_ptr<TestRecord> EndTest() {
  if (!Capturing()) return nullptr;
  std::lock_guard<std::mutex> lock(g_mutex);
  CloseFileLocked();
  std::shared_ptr<TestRecord> done = std::move(CurrentLocked());
  done->end_ns = NowNs();
  g_current = std::make_shared<TestRecord>();
  g_seq = 0;
  return done;
}

void Append(Event event) {
  if (!Capturing()) return;
  if (event.tid == 0) event.tid = ThisThreadId();
  std::lock_guard<std::mutex> lock(g_mutex);
  // Taken under the lock, so that the times in a record never go back.
  if (event.t_ns == 0) event.t_ns = NowNs();
  TestRecord& record = *CurrentLocked();
  event.seq = ++g_seq;
  if (event.kind == EventKind::kWarning)
    record.warnings.push_back(event.message);
  if (event.kind == EventKind::kWait && event.timed_out)
    ++record.timed_out_waits;
  if (g_file != nullptr) {
    const std::string line = EventJson(event, record.test_tid) + "\n";
    fwrite(line.data(), 1, line.size(), g_file);
    // Each line reaches the file at once, so that a run that ends in a
    // fatal check still leaves everything up to it.
    fflush(g_file);
  }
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
  // Logged after it is recorded, so that the record's time is that of the
  // event rather than of the log write.
  if (log) LogWhileAlive(message);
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
  std::lock_guard<std::mutex> lock(g_mutex);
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

std::vector<std::string>& Notes() {
  static auto* notes = new std::vector<std::string>();
  return *notes;
}

void AddRunNote(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Notes().push_back(line);
}

std::vector<std::string> RunNotes() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return Notes();
}

ModuleIdentity LoadedModule() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_module;
}

void SetLoadedModule(const ModuleIdentity& identity) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_module = identity;
  if (g_file != nullptr) {
    const std::string line =
        "{\"kind\":\"module\",\"module\":" + ModuleJson() + "}\n";
    fwrite(line.data(), 1, line.size(), g_file);
    fflush(g_file);
  }
}

void NoteHardViolation(const std::string& message) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_hard_violations.push_back(message);
}

std::vector<std::string> TakeHardViolations() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<std::string> taken;
  taken.swap(g_hard_violations);
  return taken;
}

void SetCaptureForTesting(bool capturing, const std::string& dir) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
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
