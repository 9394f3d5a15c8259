/*
 * Exercises the semaphore with real threads, signals and descriptor failures. Calls meant to block
 * until a post run on another thread, in the Waiter helper or through std::async, while the test
 * thread watches briefly that they stay blocked, posts, and then allows up to ten seconds for
 * their return. The semaphore's structure is not visible here, so tests that inspect its
 * descriptor predict the number before creating it and confirm it through /proc. Failed assertions
 * and descriptor exhaustion run as death tests, which keeps their effects in a child process.
 */
#include "osi/semaphore.h"

#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "osi/allocator.h"
#include "platform/log.h"
#include "platform/mutex.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

// Long enough that a unit that should arrive does; only reached when the
// code under test is broken.
constexpr auto kGenerous = seconds(10);
// How long a wait that must block is watched before the test lets it go.
constexpr auto kStillBlocked = milliseconds(100);

// Holds strings of its own, so that a line stays valid after the sink call that delivered it has
// returned.
struct LogLine {
  platform_log_priority_t priority;
  std::string tag;
  std::string message;
};

// Collects the platform log for the lifetime of the object.
class LogCollector {
 public:
  // The object passes itself as the context, through which the static sink finds it again. The
  // destructor sets a null sink and does not bring back an earlier one, so collectors must not be
  // nested.
  LogCollector() { platform_log_set_sink(&LogCollector::Sink, this); }
  ~LogCollector() { platform_log_set_sink(nullptr, nullptr); }
  // Returns a copy made under the lock, because other threads may log while the caller reads the
  // lines.
  std::vector<LogLine> lines() {
    platform::MutexLock lock(mutex_);
    return lines_;
  }

 private:
  static void Sink(void* context, platform_log_priority_t priority,
                   const char* tag, const char* message) {
    LogCollector* self = static_cast<LogCollector*>(context);
    platform::MutexLock lock(self->mutex_);
    self->lines_.push_back({priority, tag, message});
  }
  platform::Mutex mutex_;
  std::vector<LogLine> lines_ GUARDED_BY(mutex_);
};

// Runs `semaphore_wait` on a thread of its own and tells when it returned.
class Waiter {
 public:
  // The thread stores its handle before it signals the start, and the constructor waits for that
  // signal, so handle() is valid as soon as the object exists. The start signal comes just before
  // the wait: it does not prove that the thread is blocked yet.
  explicit Waiter(semaphore_t* semaphore)
      : thread_([this, semaphore] {
          handle_.store(pthread_self());
          started_.set_value();
          semaphore_wait(semaphore);
          returned_.set_value();
        }) {
    started_.get_future().wait();
  }
  ~Waiter() {
    if (thread_.joinable()) {
      // A wait that never ends cannot be joined; leave it to the exit.
      if (ReturnedWithin(kGenerous)) {
        thread_.join();
      } else {
        thread_.detach();
      }
    }
  }
  // Waiting on the future does not consume it, so this can be asked repeatedly; once the wait has
  // returned, the answer is true without delay.
  bool ReturnedWithin(std::chrono::milliseconds limit) {
    return returned_future_.wait_for(limit) == std::future_status::ready;
  }
  pthread_t handle() const { return handle_.load(); }

 private:
  // Members are initialised in declaration order. The future needs its promise first, and the
  // thread must stay last because it uses the promises and the handle as soon as it starts.
  std::promise<void> started_;
  std::promise<void> returned_;
  std::future<void> returned_future_ = returned_.get_future();
  std::atomic<pthread_t> handle_{};
  std::thread thread_;
};

// The descriptor number that the next open will get: the lowest free one.
int NextDescriptor() {
  // The number is a prediction that holds only until something else opens or closes a descriptor.
  // Callers therefore create the semaphore right after this call and check the result with
  // IsEventDescriptor.
  int fd = open("/dev/null", O_RDONLY);
  close(fd);
  return fd;
}

bool IsEventDescriptor(int fd) {
  char target[64] = {};
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no terminator; the zeroed array and the byte held back from the size provide one
  // for strstr.
  ssize_t length = readlink(path.c_str(), target, sizeof(target) - 1);
  return length > 0 && strstr(target, "eventfd") != nullptr;
}

class SemaphoreTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // Freeing null does nothing, so a test that stopped before creating its semaphore is cleaned up
  // the same way.
  void TearDown() override { semaphore_free(semaphore_); }
  semaphore_t* semaphore_ = nullptr;
};

TEST_F(SemaphoreTest, WaitBlocksUntilAnotherThreadPosts) {
  semaphore_ = semaphore_new(0);
  ASSERT_NE(nullptr, semaphore_);
  Waiter waiter(semaphore_);
  EXPECT_FALSE(waiter.ReturnedWithin(kStillBlocked));
  std::thread poster([this] { semaphore_post(semaphore_); });
  poster.join();
  EXPECT_TRUE(waiter.ReturnedWithin(kGenerous));
  // The wait took the only unit.
  EXPECT_FALSE(semaphore_try_wait(semaphore_));
}

TEST_F(SemaphoreTest, InitialCountIsKept) {
  semaphore_ = semaphore_new(2);
  ASSERT_NE(nullptr, semaphore_);
  std::future<void> two_waits = std::async(std::launch::async, [this] {
    semaphore_wait(semaphore_);
    semaphore_wait(semaphore_);
  });
  ASSERT_EQ(std::future_status::ready, two_waits.wait_for(kGenerous));
  // The two initial units are spent by now, so this wait can only return after the post below.
  Waiter third(semaphore_);
  EXPECT_FALSE(third.ReturnedWithin(kStillBlocked));
  semaphore_post(semaphore_);
  EXPECT_TRUE(third.ReturnedWithin(kGenerous));
}

TEST_F(SemaphoreTest, TriesTakeOneUnitEach) {
  semaphore_ = semaphore_new(0);
  ASSERT_NE(nullptr, semaphore_);
  for (int i = 0; i < 3; ++i) semaphore_post(semaphore_);
  std::vector<bool> results;
  // Four tries meet three units: the first three succeed and the fourth finds the count at zero
  // without blocking.
  for (int i = 0; i < 4; ++i) results.push_back(semaphore_try_wait(semaphore_));
  EXPECT_EQ((std::vector<bool>{true, true, true, false}), results);
}

TEST_F(SemaphoreTest, TryOnZeroLeavesDescriptorBlocking) {
  int fd = NextDescriptor();
  semaphore_ = semaphore_new(0);
  ASSERT_NE(nullptr, semaphore_);
  ASSERT_TRUE(IsEventDescriptor(fd)) << "descriptor " << fd;
  // The flags belong to the open descriptor and not to the caller, so reading them through the
  // predicted number shows what the semaphore's own calls left behind.
  int flags_before = fcntl(fd, F_GETFL);
  ASSERT_NE(-1, flags_before);
  EXPECT_EQ(0, flags_before & O_NONBLOCK);

  EXPECT_FALSE(semaphore_try_wait(semaphore_));
  // The whole flag word is compared, after an empty try here and after a successful one below,
  // since both paths switch to non-blocking mode and must switch back.
  EXPECT_EQ(flags_before, fcntl(fd, F_GETFL));

  semaphore_post(semaphore_);
  EXPECT_TRUE(semaphore_try_wait(semaphore_));
  EXPECT_EQ(flags_before, fcntl(fd, F_GETFL));

  // The count is still zero and a wait blocks again.
  Waiter waiter(semaphore_);
  EXPECT_FALSE(waiter.ReturnedWithin(kStillBlocked));
  semaphore_post(semaphore_);
  EXPECT_TRUE(waiter.ReturnedWithin(kGenerous));
}

TEST_F(SemaphoreTest, BoundedWaitTakesAnAvailableUnit) {
  semaphore_ = semaphore_new(2);
  ASSERT_NE(nullptr, semaphore_);
  // A limit of zero still takes a unit that is already there; it only rules out waiting for one.
  EXPECT_TRUE(semaphore_wait_timeout(semaphore_, 0));
  EXPECT_TRUE(semaphore_wait_timeout(semaphore_, 1000));
  EXPECT_FALSE(semaphore_try_wait(semaphore_)) << "more than one unit taken";
}

TEST_F(SemaphoreTest, BoundedWaitTimesOutAndLeavesCount) {
  int fd = NextDescriptor();
  semaphore_ = semaphore_new(0);
  ASSERT_NE(nullptr, semaphore_);
  ASSERT_TRUE(IsEventDescriptor(fd));
  for (uint32_t timeout : {0u, 1u, 30u}) {
    SCOPED_TRACE(timeout);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(semaphore_wait_timeout(semaphore_, timeout));
    // Only the lower bound is checked, as a busy machine may return late but the wait must not end
    // early. The wait rounds its remaining time up to suit: 999500 ns left becomes a poll of 1 ms,
    // not 0.
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(timeout));
    EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
  }
  // Nothing was taken or added: one post gives exactly one unit.
  semaphore_post(semaphore_);
  EXPECT_TRUE(semaphore_try_wait(semaphore_));
  EXPECT_FALSE(semaphore_try_wait(semaphore_));
}

TEST_F(SemaphoreTest, BoundedWaitIsReleasedByAPost) {
  semaphore_ = semaphore_new(0);
  ASSERT_NE(nullptr, semaphore_);
  std::future<bool> waited = std::async(std::launch::async, [this] {
    return semaphore_wait_timeout(semaphore_, 10000);
  });
  // Had the wait ended before any post, it would be ready here, and its later result would say
  // nothing about being released.
  EXPECT_NE(std::future_status::ready, waited.wait_for(kStillBlocked));
  semaphore_post(semaphore_);
  ASSERT_EQ(std::future_status::ready, waited.wait_for(kGenerous));
  EXPECT_TRUE(waited.get());
  EXPECT_FALSE(semaphore_try_wait(semaphore_));
}

// Several bounded waits on one semaphore: each post releases exactly one of
// them, and the others go on waiting for the time that remains.
TEST_F(SemaphoreTest, EachPostReleasesOneOfSeveralBoundedWaits) {
  semaphore_ = semaphore_new(0);
  ASSERT_NE(nullptr, semaphore_);
  constexpr int kWaiters = 4;
  std::atomic<int> finished{0};
  std::vector<std::future<bool>> waits;
  for (int i = 0; i < kWaiters; ++i) {
    // The counter tells how many waits have ended without touching their futures, whose results
    // are read only once, at the end.
    waits.push_back(std::async(std::launch::async, [this, &finished] {
      bool taken = semaphore_wait_timeout(semaphore_, 10000);
      finished.fetch_add(1);
      return taken;
    }));
  }
  // Let every waiter reach its poll before the first post.
  std::this_thread::sleep_for(kStillBlocked);
  semaphore_post(semaphore_);
  auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (finished.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(1));
  // One post can wake all four polls, but just one thread gets the unit. The others find the count
  // at zero and must go back to polling.
  ASSERT_EQ(1, finished.load());
  // Gives the waiters that lost the race time to return wrongly before the count is read again.
  std::this_thread::sleep_for(kStillBlocked);
  EXPECT_EQ(1, finished.load()) << "a waiter returned without a unit";

  // Starts at 1 because one unit was posted above: one and three make four units for four waits,
  // which leaves none for the try at the end.
  for (int i = 1; i < kWaiters; ++i) semaphore_post(semaphore_);
  for (auto& wait : waits) {
    ASSERT_EQ(std::future_status::ready, wait.wait_for(kGenerous));
    EXPECT_TRUE(wait.get());
  }
  EXPECT_FALSE(semaphore_try_wait(semaphore_));
}

// Atomic because the handler runs on the waiting thread while the test thread resets and reads the
// count.
std::atomic<int> signals_handled{0};
void CountSignal(int) { signals_handled.fetch_add(1); }

// Installs a handler without SA_RESTART, so that a signal interrupts a
// blocking read, for the lifetime of the object.
class ScopedInterruptingHandler {
 public:
  ScopedInterruptingHandler() {
    struct sigaction action = {};
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    // The earlier action is saved here for the destructor to put back.
    sigaction(SIGUSR1, &action, &previous_);
  }
  ~ScopedInterruptingHandler() { sigaction(SIGUSR1, &previous_, nullptr); }

 private:
  struct sigaction previous_ = {};
};

TEST_F(SemaphoreTest, InterruptedWaitKeepsWaitingUntilPost) {
  // Must be in place before the first signal, since the default action of SIGUSR1 would end the
  // whole test process.
  ScopedInterruptingHandler handler;
  LogCollector log;
  semaphore_ = semaphore_new(0);
  ASSERT_NE(nullptr, semaphore_);
  Waiter waiter(semaphore_);
  signals_handled.store(0);
  // Signal repeatedly, so that some signal lands while the thread is in its
  // read whatever the scheduling.
  for (int i = 0; i < 10; ++i) {
    // Aimed at the waiting thread, because a signal sent to the process could be handled by
    // another thread and leave the read undisturbed. Ten rounds of 20 ms keep the thread under
    // signals for about 200 ms.
    pthread_kill(waiter.handle(), SIGUSR1);
    EXPECT_FALSE(waiter.ReturnedWithin(milliseconds(20)))
        << "the wait returned after signal " << i;
  }
  // Without a handled signal the checks above would pass without having tested an interruption.
  EXPECT_GT(signals_handled.load(), 0);
  semaphore_post(semaphore_);
  EXPECT_TRUE(waiter.ReturnedWithin(kGenerous));
  // An interrupted read is retried silently. The message is evaluated only if the check fails, so
  // front() is not called on an empty vector.
  EXPECT_TRUE(log.lines().empty()) << log.lines().front().message;
  EXPECT_FALSE(semaphore_try_wait(semaphore_));
}

TEST_F(SemaphoreTest, InterruptedBoundedWaitKeepsWaitingUntilPost) {
  ScopedInterruptingHandler handler;
  semaphore_ = semaphore_new(0);
  ASSERT_NE(nullptr, semaphore_);
  // Carries the thread's handle out before the wait begins, as a std::async future gives no access
  // to it.
  std::promise<pthread_t> started;
  std::future<bool> waited = std::async(std::launch::async, [&] {
    started.set_value(pthread_self());
    return semaphore_wait_timeout(semaphore_, 10000);
  });
  pthread_t thread = started.get_future().get();
  signals_handled.store(0);
  // The signals take about 200 ms of a 10000 ms limit, so a wait that ends in this loop was ended
  // by a signal and not by its timeout.
  for (int i = 0; i < 10; ++i) {
    pthread_kill(thread, SIGUSR1);
    EXPECT_NE(std::future_status::ready, waited.wait_for(milliseconds(20)))
        << "the wait returned after signal " << i;
  }
  EXPECT_GT(signals_handled.load(), 0);
  semaphore_post(semaphore_);
  ASSERT_EQ(std::future_status::ready, waited.wait_for(kGenerous));
  EXPECT_TRUE(waited.get());
}

// Each operation on a semaphore whose descriptor has gone bad logs its line
// under the module's tag and returns normally.
TEST_F(SemaphoreTest, FailedSystemCallsAreLogged) {
  struct Case {
    const char* name;
    // Operations that return nothing are wrapped to give true, which then only shows that they
    // came back.
    std::function<bool(semaphore_t*)> call;  // returns the operation's result
    bool result;
    const char* line;
  };
  // A closed descriptor makes poll report an event instead of failing, so the bounded wait goes on
  // to take a unit and fails at reading the flags. That is why its expected line matches the one
  // for the try, apart from the function name. No read took place, so no second line follows.
  const Case cases[] = {
      {"wait",
       [](semaphore_t* s) {
         semaphore_wait(s);
         return true;
       },
       true, "semaphore_wait unable to wait on semaphore: "},
      {"try", semaphore_try_wait, false,
       "semaphore_try_wait unable to get flags for semaphore fd: "},
      {"post",
       [](semaphore_t* s) {
         semaphore_post(s);
         return true;
       },
       true, "semaphore_post unable to post to semaphore: "},
      {"bounded wait",
       [](semaphore_t* s) { return semaphore_wait_timeout(s, 100); }, false,
       "semaphore_wait_timeout unable to get flags for semaphore fd: "},
  };
  const std::string error = strerror(EBADF);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = NextDescriptor();
    semaphore_t* semaphore = semaphore_new(0);
    ASSERT_NE(nullptr, semaphore);
    ASSERT_TRUE(IsEventDescriptor(fd));
    // Closes the descriptor behind the semaphore's back; the semaphore keeps the number, and its
    // system calls on it now fail with EBADF.
    ASSERT_EQ(0, close(fd));

    std::vector<LogLine> lines;
    {
      // The inner scope removes the sink before the checks; the lines are copied out first because
      // they go with the collector.
      LogCollector log;
      EXPECT_EQ(c.result, c.call(semaphore));
      lines = log.lines();
    }
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(PLATFORM_LOG_ERROR, lines[0].priority);
    EXPECT_EQ("bt_osi_semaphore", lines[0].tag);
    EXPECT_EQ(c.line + error, lines[0].message);

    // Give the number back to something harmless for semaphore_free to close.
    int placeholder = open("/dev/null", O_RDONLY);
    // An open gets the lowest free number, which is the one closed above. With any other number,
    // semaphore_free would close a descriptor that is not there.
    ASSERT_EQ(fd, placeholder);
    semaphore_free(semaphore);
  }
}

TEST(SemaphoreFreeTest, NullDoesNothing) {
  semaphore_free(nullptr);
  SUCCEED();
}

// Fills every descriptor the (lowered) limit allows, then asks for a
// semaphore. Exits 0 when the result is null and the log line came, else
// says what went wrong.
[[noreturn]] void NewSemaphoreWithoutDescriptors() {
  // Static, as is the counter, because the sink must convert to a plain function pointer and so
  // cannot capture anything.
  static std::string message;
  static int lines = 0;
  platform_log_set_sink(
      [](void*, platform_log_priority_t priority, const char* tag,
         const char* text) {
        // Counts lines of any tag and priority, so an unexpected extra line fails the final check
        // as well.
        ++lines;
        if (priority == PLATFORM_LOG_ERROR &&
            strcmp(tag, "bt_osi_semaphore") == 0)
          message = text;
      },
      nullptr);

  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  // Only the soft limit is lowered, which needs no privilege; 64 keeps the loop that fills the
  // table short.
  limit.rlim_cur = 64;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    fprintf(stderr, "cannot lower the descriptor limit\n");
    _exit(2);
  }
  // The descriptors stay open on purpose, so that none is free for the semaphore; they go when the
  // process exits.
  while (open("/dev/null", O_RDONLY) >= 0) {
  }
  // EMFILE means that this process reached its own limit. Any other error would mean that the loop
  // stopped for a different reason and the test had not been set up.
  if (errno != EMFILE) {
    fprintf(stderr, "descriptors not exhausted: %s\n", strerror(errno));
    _exit(2);
  }

  semaphore_t* semaphore = semaphore_new(0);
  std::string expected =
      std::string("semaphore_new unable to allocate semaphore: ") +
      strerror(EMFILE);
  // The exit code tells the failures apart: 2 for a failed setup, 3 for an unexpected semaphore
  // and 4 for a wrong log.
  if (semaphore != nullptr) {
    fprintf(stderr, "got a semaphore without a descriptor\n");
    _exit(3);
  }
  if (lines != 1 || message != expected) {
    fprintf(stderr, "log line was \"%s\" (%d lines)\n", message.c_str(), lines);
    _exit(4);
  }
  _exit(0);
}

TEST(SemaphoreDeathTest, NewFailsWhenDescriptorsRunOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in a child process, because the lowered limit and the used-up descriptors would break the
  // tests that follow.
  EXPECT_EXIT(NewSemaphoreWithoutDescriptors(), ::testing::ExitedWithCode(0),
              "");
}

TEST(SemaphoreDeathTest, ChecksEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A semaphore without a descriptor: the structure's one field is the
  // descriptor.
  static semaphore_t* without_fd = [] {
    // The block has room for one int and is then treated as a semaphore_t. A field added to that
    // structure would have to be added here too, or the checks could read past the block.
    int* raw = static_cast<int*>(osi_malloc(sizeof(int)));
    *raw = -1;
    return reinterpret_cast<semaphore_t*>(raw);
  }();
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* report;
  };
  // The null cases stop at the first assertion of each function; the cases without a descriptor
  // pass it and must stop at the second, before any system call.
  const Case cases[] = {
      {"wait on null", [] { semaphore_wait(nullptr); },
       "semaphore_wait: assertion \"semaphore != NULL\" failed"},
      {"try on null", [] { semaphore_try_wait(nullptr); },
       "semaphore_try_wait: assertion \"semaphore != NULL\" failed"},
      {"post to null", [] { semaphore_post(nullptr); },
       "semaphore_post: assertion \"semaphore != NULL\" failed"},
      {"bounded wait on null", [] { semaphore_wait_timeout(nullptr, 1); },
       "semaphore_wait_timeout: assertion \"semaphore != NULL\" failed"},
      {"wait without fd", [] { semaphore_wait(without_fd); },
       "semaphore_wait: assertion \"semaphore->fd != INVALID_FD\" failed"},
      {"try without fd", [] { semaphore_try_wait(without_fd); },
       "semaphore_try_wait: assertion \"semaphore->fd != INVALID_FD\" failed"},
      {"post without fd", [] { semaphore_post(without_fd); },
       "semaphore_post: assertion \"semaphore->fd != INVALID_FD\" failed"},
      {"bounded wait without fd", [] { semaphore_wait_timeout(without_fd, 1); },
       "semaphore_wait_timeout: assertion \"semaphore->fd != INVALID_FD\" "
       "failed"},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(c.call(), HasSubstr(c.report)) << c.name;
  }
}

}  // namespace
