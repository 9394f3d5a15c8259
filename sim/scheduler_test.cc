/*
 * Checks Scheduler from the outside, with real threads and real time. Tasks record themselves in a
 * Log, which the test thread waits on and then compares with the expected order or thread ids.
 * Where a test needs a thread to be provably inside a task, the task blocks at a Gate until the
 * test opens it. Log and Gate live on the test's stack and tasks hold references to them, so a
 * test waits for its tasks before it returns. Stopped workers collect in one place for the whole
 * process, which is why some tests drain them with ReapAll.
 */
#include "scheduler.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "platform/mutex.h"

namespace bt_sim {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// An upper bound, not a delay: a wait ends as soon as its condition holds, so the full five
// seconds pass just when something fails to happen.
constexpr milliseconds kWait{5000};

// Gives the kernel's id of the calling thread: the worker's inside a task, the test's own in the
// test body.
pid_t Tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// What the tasks of a test did, with a bounded wait for it.
struct Log {
  platform::Mutex mutex;
  platform::CondVar changed;
  // Both vectors grow under one lock, so entry i of each comes from the same task.
  std::vector<int> ran GUARDED_BY(mutex);
  std::vector<pid_t> tids GUARDED_BY(mutex);

  void Add(int id) {
    platform::MutexLock lock(mutex);
    ran.push_back(id);
    tids.push_back(Tid());
    changed.NotifyAll();
  }
  // Returns false on timeout. Tests also use that with a short timeout, to show that no further
  // task ran.
  bool WaitFor(size_t count, milliseconds timeout = kWait) {
    platform::MutexLock lock(mutex);
    return changed.WaitFor(
        mutex, timeout, [&]() REQUIRES(mutex) { return ran.size() >= count; });
  }
  std::vector<int> Ran() {
    platform::MutexLock lock(mutex);
    return ran;
  }
  std::vector<pid_t> Tids() {
    platform::MutexLock lock(mutex);
    return tids;
  }
};

// A gate that tasks wait at until the test opens it (bounded).
struct Gate {
  platform::Mutex mutex;
  platform::CondVar changed;
  bool open GUARDED_BY(mutex) = false;
  // Neither counter is ever lowered: waiting counts arrivals so far, not the tasks now blocked.
  int waiting GUARDED_BY(mutex) = 0;
  int left GUARDED_BY(mutex) = 0;

  void Wait() {
    platform::MutexLock lock(mutex);
    ++waiting;
    changed.NotifyAll();
    // The wait releases the mutex, so other tasks can arrive and Open can get in. Its result is
    // ignored: after a timeout the task moves on and is still counted in left.
    changed.WaitFor(mutex, kWait, [&]() REQUIRES(mutex) { return open; });
    ++left;
    changed.NotifyAll();
  }
  // A test waits for its tasks to be out before the gate goes away.
  bool WaitForLeft(int count) {
    platform::MutexLock lock(mutex);
    return changed.WaitFor(mutex, kWait,
                           [&]() REQUIRES(mutex) { return left >= count; });
  }
  bool WaitForWaiting(int count) {
    platform::MutexLock lock(mutex);
    return changed.WaitFor(mutex, kWait,
                           [&]() REQUIRES(mutex) { return waiting >= count; });
  }
  void Open() {
    platform::MutexLock lock(mutex);
    open = true;
    // Blocked tasks and the test share this condition variable, so waking one waiter could pick
    // the wrong one.
    changed.NotifyAll();
  }
};

// Polls, because ReapStoppedThreads does not wait. A worker counts as busy until shortly after its
// task returns, so one call right after the last Log entry may still report it.
bool ReapAll() {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (ReapStoppedThreads() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

TEST(SchedulerTest, TasksOfOneSourceRunInOrderOnAnotherThread) {
  for (Source source :
       {Source::kAdapter, Source::kGatt, Source::kScan, Source::kConnection}) {
    auto scheduler = Scheduler::Start(0);
    ASSERT_NE(nullptr, scheduler);
    EXPECT_EQ(4u, scheduler->thread_count());
    Log log;
    // All 50 are queued before Open. Equal due times fall back to the posting sequence, so the
    // order does not depend on the clock's resolution.
    for (int i = 0; i < 50; ++i)
      scheduler->Post(source, microseconds(0), [&log, i] { log.Add(i); });
    scheduler->Open();
    ASSERT_TRUE(log.WaitFor(50)) << static_cast<unsigned>(source);
    std::vector<int> expected(50);
    for (int i = 0; i < 50; ++i) expected[i] = i;
    EXPECT_EQ(expected, log.Ran());
    const std::vector<pid_t> tids = log.Tids();
    for (pid_t tid : tids) EXPECT_NE(Tid(), tid);
    // A set of size one means that a single thread ran all 50 tasks.
    EXPECT_EQ(1u, std::set<pid_t>(tids.begin(), tids.end()).size());
    scheduler->Stop();
  }
  EXPECT_TRUE(ReapAll());
}

TEST(SchedulerTest, DelayedTaskRunsAfterLaterImmediateOnes) {
  auto scheduler = Scheduler::Start(0);
  ASSERT_NE(nullptr, scheduler);
  scheduler->Open();
  Log log;
  // Due 30 ms after its posting, so it sorts behind the two tasks below as long as they are posted
  // within that time. Their posts wake the worker, which then looks at the front of the queue
  // again.
  scheduler->Post(Source::kAdapter, microseconds(30000),
                  [&log] { log.Add(1); });
  scheduler->Post(Source::kAdapter, microseconds(0), [&log] { log.Add(2); });
  scheduler->Post(Source::kAdapter, microseconds(0), [&log] { log.Add(3); });
  ASSERT_TRUE(log.WaitFor(3));
  EXPECT_EQ((std::vector<int>{2, 3, 1}), log.Ran());
}

TEST(SchedulerTest, NothingRunsBeforeOpen) {
  auto scheduler = Scheduler::Start(0);
  ASSERT_NE(nullptr, scheduler);
  Log log;
  scheduler->Post(Source::kGatt, microseconds(0), [&log] { log.Add(1); });
  // This wait is expected to run its full length, hence 50 ms instead of kWait.
  EXPECT_FALSE(log.WaitFor(1, milliseconds(50)));
  scheduler->Open();
  EXPECT_TRUE(log.WaitFor(1));
}

TEST(SchedulerTest, SourcesHaveTheirOwnThreads) {
  auto scheduler = Scheduler::Start(0);
  ASSERT_NE(nullptr, scheduler);
  scheduler->Open();
  Gate gate;
  Log log;
  scheduler->Post(Source::kAdapter, microseconds(0), [&] {
    gate.Wait();
    log.Add(1);
  });
  // Without this the later tasks might run before the adapter thread is blocked, and the test
  // would prove nothing.
  ASSERT_TRUE(gate.WaitForWaiting(1));
  // The adapter thread is blocked; GATT and scan tasks still run.
  scheduler->Post(Source::kGatt, microseconds(0), [&log] { log.Add(2); });
  scheduler->Post(Source::kScan, microseconds(0), [&log] { log.Add(3); });
  EXPECT_TRUE(log.WaitFor(2));
  gate.Open();
  EXPECT_TRUE(log.WaitFor(3));
  EXPECT_TRUE(gate.WaitForLeft(1));
}

TEST(SchedulerTest, PooledThreadsRunTasksAtTheSameTime) {
  auto scheduler = Scheduler::Start(4);
  ASSERT_NE(nullptr, scheduler);
  // Four pool threads plus the connection source's own one.
  EXPECT_EQ(5u, scheduler->thread_count());
  scheduler->Open();
  Gate gate;
  for (int i = 0; i < 4; ++i) {
    scheduler->Post(Source::kAdapter, microseconds(0),
                    [&gate] { gate.Wait(); });
  }
  // All four tasks of one source are inside at once.
  EXPECT_TRUE(gate.WaitForWaiting(4));
  gate.Open();
  EXPECT_TRUE(gate.WaitForLeft(4));
}

TEST(SchedulerTest, DropRemovesQueuedTasksOfTheGivenSourcesOnly) {
  auto scheduler = Scheduler::Start(0);
  ASSERT_NE(nullptr, scheduler);
  Log log;
  scheduler->Post(Source::kAdapter, microseconds(0), [&log] { log.Add(1); });
  scheduler->Post(Source::kGatt, microseconds(0), [&log] { log.Add(2); });
  scheduler->Post(Source::kScan, microseconds(0), [&log] { log.Add(3); });
  // The mask is 2 | 4 = 6, which leaves the adapter's bit 1 out. Dropping before Open matters,
  // since Drop does not affect a task that has started.
  scheduler->Drop(static_cast<unsigned>(Source::kGatt) |
                  static_cast<unsigned>(Source::kScan));
  scheduler->Open();
  ASSERT_TRUE(log.WaitFor(1));
  EXPECT_FALSE(log.WaitFor(2, milliseconds(50)));
  EXPECT_EQ(std::vector<int>{1}, log.Ran());
}

TEST(SchedulerTest, StopDoesNotWaitForARunningTaskAndDropsTheRest) {
  // The count of exactly one further down covers the stopped workers of the whole process, so
  // leftovers must be gone first.
  ASSERT_TRUE(ReapAll()) << "threads of earlier tests";
  Gate gate;
  Log log;
  {
    auto scheduler = Scheduler::Start(0);
    ASSERT_NE(nullptr, scheduler);
    scheduler->Open();
    scheduler->Post(Source::kAdapter, microseconds(0), [&] {
      gate.Wait();
      log.Add(1);
    });
    // Same source as the blocked task, so it is still queued when Stop runs.
    scheduler->Post(Source::kAdapter, microseconds(0), [&log] { log.Add(2); });
    ASSERT_TRUE(gate.WaitForWaiting(1));
    scheduler->Stop();  // returns although the task is blocked
    scheduler->Post(Source::kAdapter, microseconds(0), [&log] { log.Add(3); });
  }
  // The three idle workers are joined by this call; the one at the gate is counted.
  EXPECT_EQ(1u, ReapStoppedThreads()) << "the blocked thread is not joined";
  gate.Open();
  EXPECT_TRUE(log.WaitFor(1));
  EXPECT_TRUE(gate.WaitForLeft(1));
  EXPECT_TRUE(ReapAll());
  // Checked after the threads are joined, so no late entry can follow: task 2 was dropped and task
  // 3 refused.
  EXPECT_EQ(std::vector<int>{1}, log.Ran());
}

TEST(SchedulerTest, ConnectionTasksKeepTheirOrderInPooledMode) {
  auto scheduler = Scheduler::Start(4);
  ASSERT_NE(nullptr, scheduler);
  Log log;
  for (int i = 0; i < 200; ++i) {
    scheduler->Post(Source::kConnection, microseconds(0),
                    [&log, i] { log.Add(i); });
  }
  scheduler->Open();
  ASSERT_TRUE(log.WaitFor(200));
  std::vector<int> expected(200);
  for (int i = 0; i < 200; ++i) expected[i] = i;
  EXPECT_EQ(expected, log.Ran());
  const std::vector<pid_t> tids = log.Tids();
  EXPECT_EQ(1u, std::set<pid_t>(tids.begin(), tids.end()).size());
}

}  // namespace
}  // namespace bt_sim
