/*
 * The platform log and the platform's fatal assertion, used by the support
 * library (osi, btcore) and the module loader.
 *
 * A log call takes a priority, a tag and a printf-style message. Lines of
 * warning and error priority reach standard error as one line each, written
 * with a single write so that lines from several threads never interleave:
 *
 *     E bt_osi_semaphore: semaphore_new unable to allocate semaphore: ...
 *
 * (the priority letter D, I, W or E, a blank, the tag, a colon and a blank,
 * then the message). Debug and info lines are dropped unless the environment
 * variable BT_PLATFORM_LOG_LEVEL is "debug" or "info".
 *
 * The fatal assertion writes
 *
 *     <file>:<line>: <function>: assertion "<condition>" failed
 *
 * to standard error and aborts the process.
 *
 * Thread model: every function here may be called from any thread.
 */
#pragma once

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  PLATFORM_LOG_DEBUG = 3,
  PLATFORM_LOG_INFO = 4,
  PLATFORM_LOG_WARN = 5,
  PLATFORM_LOG_ERROR = 6,
} platform_log_priority_t;

/* Writes one line of the platform log. */
void platform_log(platform_log_priority_t priority, const char* tag,
                  const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/* Receives every line of the platform log, whatever its priority, before it
 * is filtered. Used by tests; at most one sink at a time. */
typedef void (*platform_log_sink_t)(void* context,
                                    platform_log_priority_t priority,
                                    const char* tag, const char* message);

/* Installs `sink` (null removes it). */
void platform_log_set_sink(platform_log_sink_t sink, void* context);

/* Reports a failed assertion and ends the process. */
void platform_assert_fail(const char* file, int line, const char* function,
                          const char* condition) __attribute__((noreturn));

#ifdef __cplusplus
} /* extern "C" */
#endif

#define LOG_ERROR(tag, ...) platform_log(PLATFORM_LOG_ERROR, (tag), __VA_ARGS__)
#define LOG_WARN(tag, ...) platform_log(PLATFORM_LOG_WARN, (tag), __VA_ARGS__)
#define LOG_INFO(tag, ...) platform_log(PLATFORM_LOG_INFO, (tag), __VA_ARGS__)
#define LOG_DEBUG(tag, ...) platform_log(PLATFORM_LOG_DEBUG, (tag), __VA_ARGS__)

/* The platform's fatal assertion: reports file, line, function and the
 * condition text, then ends the process. Never compiled out. */
#define platform_assert(condition) \
  ((condition)                     \
       ? (void)0                   \
       : platform_assert_fail(__FILE__, __LINE__, __func__, #condition))
