// glog's own macros are replaced by this layer's; take glog's declarations
// first and drop its macro names before the layer's header defines them.
#include <glog/logging.h>
#undef LOG
#undef VLOG
#undef VLOG_IS_ON
#undef CHECK

#include "platform/logging.h"
#include "platform/mutex.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>

namespace logging {
namespace {

std::once_flag g_init_once;
std::atomic<bool> g_initialized{false};

// glog, left alone, warns once about logging before InitGoogleLogging and,
// once initialised, writes to files under /tmp. Send lines to standard error
// unless the user asked glog for files, and initialise it quietly.
void InitializeOnce() {
  std::call_once(g_init_once, [] {
    if (getenv("GLOG_log_dir") == nullptr &&
        getenv("GLOG_logtostderr") == nullptr &&
        getenv("GLOG_alsologtostderr") == nullptr) {
      FLAGS_logtostderr = true;
    }
    if (!google::IsGoogleLoggingInitialized()) {
      google::InitGoogleLogging(program_invocation_short_name);
    }
    g_initialized.store(true, std::memory_order_release);
  });
}

inline void EnsureInitialized() {
  if (!g_initialized.load(std::memory_order_acquire)) InitializeOnce();
}

// Module threads may log until the process has ended, but glog's own
// objects (its locks among them) are destroyed at exit. This layer's exit
// handler, registered during static initialisation and so after glog's
// objects were built, runs before they are destroyed: from then on a line
// bypasses glog and is written to standard error in one write. Every line
// that goes through glog does so under g_glog_mutex, so none is still inside
// glog once the handler has returned. (std::mutex has nothing to destroy.)
platform::Mutex g_glog_mutex;
bool g_exiting GUARDED_BY(g_glog_mutex) = false;

void NoteExit() {
  platform::MutexLock lock(g_glog_mutex);
  g_exiting = true;
}

const bool g_exit_handler_registered = [] { return atexit(NoteExit) == 0; }();

// One line as glog would start it ("W file.cc:12] "), straight to standard
// error.
void WriteDirect(const char* file, int line, Severity severity,
                 const std::string& message) {
  static const char kLetters[] = "IWEF";
  const char* slash = strrchr(file, '/');
  std::string text(1, kLetters[severity]);
  text += ' ';
  text += slash != nullptr ? slash + 1 : file;
  text += ':' + std::to_string(line) + "] " + message + "\n";
  // Nothing is left to report a failed write to.
  if (write(STDERR_FILENO, text.data(), text.size()) < 0) return;
}

google::LogSeverity ToGlog(Severity severity) {
  switch (severity) {
    case INFO:
      return google::GLOG_INFO;
    case WARNING:
      return google::GLOG_WARNING;
    case ERROR:
      return google::GLOG_ERROR;
    case FATAL:
      break;
  }
  return google::GLOG_FATAL;
}

}  // namespace

bool IsSeverityEnabled(Severity severity) {
  EnsureInitialized();
  return severity == FATAL || ToGlog(severity) >= FLAGS_minloglevel;
}

static_assert(sizeof(VerboseSite) == sizeof(google::SiteFlag) &&
                  offsetof(VerboseSite, level) ==
                      offsetof(google::SiteFlag, level) &&
                  offsetof(VerboseSite, next) ==
                      offsetof(google::SiteFlag, next),
              "a VLOG site is laid out as glog's site record");

bool InitVerboseSite(VerboseSite* site, const char* file, int level) {
  EnsureInitialized();
  platform::MutexLock lock(g_glog_mutex);
  // During exit the site stays unset and the global level decides.
  if (g_exiting) return FLAGS_v >= level;
  return google::InitVLOG3__(reinterpret_cast<google::SiteFlag*>(site),
                             &FLAGS_v, file, level);
}

int SetVerboseLevel(const char* module_pattern, int level) {
  EnsureInitialized();
  return google::SetVLOGLevel(module_pattern, level);
}

void SetMinSeverity(Severity severity) {
  EnsureInitialized();
  FLAGS_minloglevel = severity == FATAL ? google::GLOG_ERROR : ToGlog(severity);
}

LogMessage::LogMessage(const char* file, int line, Severity severity)
    : file_(file), line_(line), severity_(severity) {
  EnsureInitialized();
}

LogMessage::~LogMessage() {
  {
    platform::MutexLock lock(g_glog_mutex);
    if (!g_exiting) {
      // glog writes the whole line at once and, for a fatal message, ends
      // the process after writing it.
      google::LogMessage(file_, line_, ToGlog(severity_)).stream()
          << stream_.str();
      return;
    }
  }
  WriteDirect(file_, line_, severity_, stream_.str());
  if (severity_ == FATAL) abort();
}

class LogCapture::Sink : public google::LogSink {
 public:
  void send(google::LogSeverity severity, const char* /*full_filename*/,
            const char* /*base_filename*/, int /*line*/,
            const struct ::tm* /*tm_time*/, const char* message,
            size_t message_len) override {
    Severity ours = FATAL;
    switch (severity) {
      case google::GLOG_INFO:
        ours = INFO;
        break;
      case google::GLOG_WARNING:
        ours = WARNING;
        break;
      case google::GLOG_ERROR:
        ours = ERROR;
        break;
      default:
        break;
    }
    platform::MutexLock lock(mutex_);
    lines_.push_back(CapturedLine{ours, std::string(message, message_len)});
  }

  std::vector<CapturedLine> Lines() const {
    platform::MutexLock lock(mutex_);
    return lines_;
  }

  void Clear() {
    platform::MutexLock lock(mutex_);
    lines_.clear();
  }

 private:
  mutable platform::Mutex mutex_;
  std::vector<CapturedLine> lines_ GUARDED_BY(mutex_);
};

LogCapture::LogCapture() : sink_(new Sink) {
  EnsureInitialized();
  google::AddLogSink(sink_.get());
}

LogCapture::~LogCapture() { google::RemoveLogSink(sink_.get()); }

std::vector<CapturedLine> LogCapture::Lines() const { return sink_->Lines(); }

size_t LogCapture::Count(const std::string& fragment) const {
  const std::vector<CapturedLine> lines = sink_->Lines();
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const CapturedLine& l) {
        return l.text.find(fragment) != std::string::npos;
      }));
}

void LogCapture::Clear() { sink_->Clear(); }

}  // namespace logging
