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

#include <algorithm>
#include <cstddef>
#include <atomic>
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
  return google::InitVLOG3__(reinterpret_cast<google::SiteFlag*>(site),
                             &FLAGS_v, file, level);
}

int SetVerboseLevel(const char* module_pattern, int level) {
  EnsureInitialized();
  return google::SetVLOGLevel(module_pattern, level);
}

void SetGlobalVerboseLevel(int level) {
  EnsureInitialized();
  FLAGS_v = level;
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
  // glog writes the whole line at once and, for a fatal message, ends the
  // process after writing it.
  google::LogMessage(file_, line_, ToGlog(severity_)).stream()
      << stream_.str();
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
