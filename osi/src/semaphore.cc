#include "osi/semaphore.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "osi/allocator.h"
#include "platform/log.h"
#include "platform/mutex.h"

#define LOG_TAG "bt_osi_semaphore"
#define INVALID_FD (-1)

struct semaphore_t {
  int fd;
};

namespace {

enum class Take { kTaken, kEmpty, kFailed };

// Serialises the flag switch below between threads that try or wait with a
// time limit at once, so that none of them saves another's non-blocking
// flags as the ones to restore, or reads while another has already restored
// blocking mode. Posts and unbounded waits never take it.
platform::Mutex flags_lock;

// Takes one unit without blocking: switches the descriptor to non-blocking
// for one read, then puts its flags back. Flag failures are logged with
// `caller`'s name; a failed read is not logged, and leaves its error number
// in `read_errno`.
Take take_without_blocking(semaphore_t* semaphore, const char* caller,
                           int* read_errno) {
  platform::MutexLock lock(flags_lock);
  *read_errno = 0;
  int flags = fcntl(semaphore->fd, F_GETFL);
  if (flags == -1) {
    LOG_ERROR(LOG_TAG, "%s unable to get flags for semaphore fd: %s", caller,
              strerror(errno));
    return Take::kFailed;
  }

  if (fcntl(semaphore->fd, F_SETFL, flags | O_NONBLOCK) == -1) {
    LOG_ERROR(LOG_TAG, "%s unable to set O_NONBLOCK for semaphore fd: %s",
              caller, strerror(errno));
    return Take::kFailed;
  }

  Take result = Take::kTaken;
  eventfd_t value;
  if (eventfd_read(semaphore->fd, &value) == -1) {
    *read_errno = errno;
    result = *read_errno == EAGAIN ? Take::kEmpty : Take::kFailed;
  }

  if (fcntl(semaphore->fd, F_SETFL, flags) == -1)
    LOG_ERROR(LOG_TAG, "%s unable to restore flags for semaphore fd: %s",
              caller, strerror(errno));

  return result;
}

int64_t monotonic_now_ns() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

semaphore_t* semaphore_new(unsigned int value) {
  semaphore_t* ret = static_cast<semaphore_t*>(osi_malloc(sizeof(semaphore_t)));
  ret->fd = eventfd(value, EFD_SEMAPHORE);
  if (ret->fd == INVALID_FD) {
    LOG_ERROR(LOG_TAG, "%s unable to allocate semaphore: %s", __func__,
              strerror(errno));
    osi_free(ret);
    ret = NULL;
  }
  return ret;
}

void semaphore_free(semaphore_t* semaphore) {
  if (!semaphore) return;

  if (semaphore->fd != INVALID_FD) close(semaphore->fd);
  osi_free(semaphore);
}

void semaphore_wait(semaphore_t* semaphore) {
  platform_assert(semaphore != NULL);
  platform_assert(semaphore->fd != INVALID_FD);

  eventfd_t value;
  // A signal that interrupts the read has not posted: wait on.
  int rc;
  do {
    rc = eventfd_read(semaphore->fd, &value);
  } while (rc == -1 && errno == EINTR);

  if (rc == -1)
    LOG_ERROR(LOG_TAG, "%s unable to wait on semaphore: %s", __func__,
              strerror(errno));
}

bool semaphore_try_wait(semaphore_t* semaphore) {
  platform_assert(semaphore != NULL);
  platform_assert(semaphore->fd != INVALID_FD);

  int read_errno;
  return take_without_blocking(semaphore, __func__, &read_errno) ==
         Take::kTaken;
}

bool semaphore_wait_timeout(semaphore_t* semaphore, uint32_t timeout_ms) {
  platform_assert(semaphore != NULL);
  platform_assert(semaphore->fd != INVALID_FD);

  const int64_t deadline =
      monotonic_now_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
  for (;;) {
    int64_t remaining_ns = deadline - monotonic_now_ns();
    if (remaining_ns < 0) remaining_ns = 0;
    // Round up, so that the wait never ends before the deadline.
    int64_t remaining_ms64 = (remaining_ns + 999999) / 1000000;
    int remaining_ms =
        remaining_ms64 > INT_MAX ? INT_MAX : static_cast<int>(remaining_ms64);

    struct pollfd pfd = {semaphore->fd, POLLIN, 0};
    int ready = poll(&pfd, 1, remaining_ms);
    if (ready == -1) {
      // A signal is not a post: wait on with the time that remains.
      if (errno == EINTR) continue;
      LOG_ERROR(LOG_TAG, "%s unable to wait on semaphore: %s", __func__,
                strerror(errno));
      return false;
    }
    if (ready == 0) return false;

    // Readable, but another thread may have taken the unit first: then poll
    // again with the time that remains.
    int read_errno;
    switch (take_without_blocking(semaphore, __func__, &read_errno)) {
      case Take::kTaken:
        return true;
      case Take::kEmpty:
        if (remaining_ms == 0) return false;
        break;
      case Take::kFailed:
        if (read_errno != 0)
          LOG_ERROR(LOG_TAG, "%s unable to wait on semaphore: %s", __func__,
                    strerror(read_errno));
        return false;
    }
  }
}

void semaphore_post(semaphore_t* semaphore) {
  platform_assert(semaphore != NULL);
  platform_assert(semaphore->fd != INVALID_FD);

  if (eventfd_write(semaphore->fd, 1ULL) == -1)
    LOG_ERROR(LOG_TAG, "%s unable to post to semaphore: %s", __func__,
              strerror(errno));
}
