/*
 * Formats each message once into a stack buffer, offers it to the installed sink, and only then
 * applies the priority threshold and writes the finished line to standard error. The sink and its
 * context change together under one mutex, which is also held while the sink runs. Failed
 * assertions bypass both sink and threshold, write their text directly and abort.
 */
#include "platform/log.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "platform/mutex.h"

namespace {

platform::Mutex g_sink_mutex;
platform_log_sink_t g_sink GUARDED_BY(g_sink_mutex) = nullptr;
void* g_sink_context GUARDED_BY(g_sink_mutex) = nullptr;

char PriorityLetter(platform_log_priority_t priority) {
  switch (priority) {
    case PLATFORM_LOG_DEBUG:
      return 'D';
    case PLATFORM_LOG_INFO:
      return 'I';
    case PLATFORM_LOG_WARN:
      return 'W';
    case PLATFORM_LOG_ERROR:
      return 'E';
  }
  return '?';
}

// Lowest priority written to standard error, read once from the environment.
platform_log_priority_t Threshold() {
  static const platform_log_priority_t threshold = [] {
    const char* level = getenv("BT_PLATFORM_LOG_LEVEL");
    if (level == nullptr) return PLATFORM_LOG_WARN;
    if (strcmp(level, "debug") == 0) return PLATFORM_LOG_DEBUG;
    if (strcmp(level, "info") == 0) return PLATFORM_LOG_INFO;
    // Drops warnings too; an unrecognised value falls through to the warning default.
    if (strcmp(level, "error") == 0) return PLATFORM_LOG_ERROR;
    return PLATFORM_LOG_WARN;
  }();
  return threshold;
}

// Writes the whole buffer, retrying short and interrupted writes.
void WriteAll(const char* buffer, size_t length) {
  while (length > 0) {
    ssize_t written = write(STDERR_FILENO, buffer, length);
    if (written < 0) {
      // An interrupted write transferred nothing, so the same bytes are tried again; any other
      // error abandons the rest.
      if (errno == EINTR) continue;
      return;
    }
    buffer += written;
    length -= static_cast<size_t>(written);
  }
}

}  // namespace

extern "C" void platform_log(platform_log_priority_t priority, const char* tag,
                             const char* format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  if (tag == nullptr) tag = "";

  {
    // Holding the lock across the call keeps platform_log_set_sink from returning while another
    // thread is still inside the old sink, so its context may be freed afterwards.
    platform::MutexLock lock(g_sink_mutex);
    if (g_sink != nullptr) g_sink(g_sink_context, priority, tag, message);
  }

  if (priority < Threshold()) return;
  char line[1200];
  int length = snprintf(line, sizeof(line), "%c %s: %s\n",
                        PriorityLetter(priority), tag, message);
  if (length < 0) return;
  size_t size = static_cast<size_t>(length);
  // snprintf returns the length it needed, not what it stored. A 200-character tag with a full
  // 1023-byte message needs 1228, so 1199 bytes are sent, the last one overwritten with the
  // newline that was cut off.
  if (size >= sizeof(line)) {
    size = sizeof(line) - 1;
    line[size - 1] = '\n';
  }
  WriteAll(line, size);
}

extern "C" void platform_log_set_sink(platform_log_sink_t sink, void* context) {
  platform::MutexLock lock(g_sink_mutex);
  g_sink = sink;
  g_sink_context = context;
}

extern "C" void platform_assert_fail(const char* file, int line,
                                     const char* function,
                                     const char* condition) {
  char text[1024];
  int length =
      snprintf(text, sizeof(text), "%s:%d: %s: assertion \"%s\" failed\n", file,
               line, function, condition);
  if (length > 0) {
    WriteAll(text, static_cast<size_t>(length) < sizeof(text)
                       ? static_cast<size_t>(length)
                       : sizeof(text) - 1);
  }
  abort();
}
