#include "service/hal/shared_exclusive_lock.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/hal/testing/thread_state.h"

namespace bluetooth {
namespace hal {
namespace {

using std::chrono::seconds;

using testing::ThisThreadId;
using testing::WaitUntilAsleep;

// Starts `work` on a new thread and returns once that thread is asleep
// (waiting for the lock, in these tests).
std::thread StartAndWaitUntilBlocked(const std::function<void()>& work) {
  std::atomic<pid_t> tid{0};
  std::thread thread([&tid, work] {
    tid = ThisThreadId();
    work();
  });
  while (tid.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(WaitUntilAsleep(tid.load())) << "the thread never blocked";
  return thread;
}

// Two fields that a writer changes together; a shared holder must never see
// them differ.
struct Guarded {
  long first = 0;
  long second = 0;
};

TEST(SharedExclusiveLockTest, SharedHoldersNeverSeeAWriterHalfway) {
  SharedExclusiveLock lock;
  Guarded guarded;
  std::atomic<bool> stop{false};
  std::atomic<long> torn{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        std::shared_lock<SharedExclusiveLock> hold(lock);
        if (guarded.first != guarded.second) torn.fetch_add(1);
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // Stop only once the readers have been at work for a while.
  for (long cycle = 0; cycle < 2000 || reads.load() < 2000; ++cycle) {
    std::unique_lock<SharedExclusiveLock> hold(lock);
    ++guarded.first;
    std::this_thread::yield();
    ++guarded.second;
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(0, torn.load());
  EXPECT_GT(reads.load(), 0);
}

// What a thread did inside a shared hold happens before what the next writer
// does: the writer may read and reset plain memory that the holders wrote,
// as CleanUp destroys what callbacks used. ThreadSanitizer reports a race
// here if the release of a shared hold does not synchronise with the writer.
TEST(SharedExclusiveLockTest, WorkInsideASharedHoldHappensBeforeTheNextWriter) {
  constexpr int kReaders = 4;
  SharedExclusiveLock lock;
  long written[kReaders] = {};  // each reader writes only its own slot
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      while (!stop.load(std::memory_order_relaxed)) {
        std::shared_lock<SharedExclusiveLock> hold(lock);
        ++written[r];
      }
    });
  }
  long total = 0;
  for (int i = 0; i < 300 || total < 1000; ++i) {
    std::unique_lock<SharedExclusiveLock> hold(lock);
    for (long& slot : written) {
      total += slot;
      slot = 0;
    }
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_GE(total, 1000);
}

TEST(SharedExclusiveLockTest, WriterWaitsForHoldersAndHoldersForWriter) {
  SharedExclusiveLock lock;
  std::atomic<bool> reader_done{false};
  lock.lock_shared();
  auto writer = std::async(std::launch::async, [&] {
    std::unique_lock<SharedExclusiveLock> hold(lock);
    return reader_done.load();  // what the writer saw once it held the lock
  });
  // The writer cannot get in while the shared hold lasts.
  EXPECT_EQ(std::future_status::timeout,
            writer.wait_for(std::chrono::milliseconds(50)));
  reader_done = true;
  lock.unlock_shared();
  ASSERT_EQ(std::future_status::ready, writer.wait_for(seconds(10)));
  EXPECT_TRUE(writer.get());

  // While a writer holds the lock, a new shared request waits for it.
  lock.lock();
  std::atomic<bool> writer_done{false};
  auto reader = std::async(std::launch::async, [&] {
    std::shared_lock<SharedExclusiveLock> hold(lock);
    return writer_done.load();
  });
  EXPECT_EQ(std::future_status::timeout,
            reader.wait_for(std::chrono::milliseconds(50)));
  writer_done = true;
  lock.unlock();
  ASSERT_EQ(std::future_status::ready, reader.wait_for(seconds(10)));
  EXPECT_TRUE(reader.get());
}

// A thread that already holds the lock shared may take it shared again while
// a writer waits (waiting there would wait for itself); a new reader may not.
TEST(SharedExclusiveLockTest, NestedSharedHoldPassesAWaitingWriter) {
  SharedExclusiveLock lock;
  std::promise<void> outer_held;
  std::promise<void> writer_waiting;
  auto holder = std::async(std::launch::async, [&] {
    std::shared_lock<SharedExclusiveLock> outer(lock);
    outer_held.set_value();
    writer_waiting.get_future().wait();
    std::shared_lock<SharedExclusiveLock> inner(lock);
    return true;
  });
  outer_held.get_future().wait();
  std::atomic<bool> writer_in{false};
  std::thread writer = StartAndWaitUntilBlocked([&] {
    std::unique_lock<SharedExclusiveLock> hold(lock);
    writer_in = true;
  });
  std::atomic<bool> newcomer_saw_writer{false};
  std::thread newcomer = StartAndWaitUntilBlocked([&] {
    std::shared_lock<SharedExclusiveLock> hold(lock);
    newcomer_saw_writer = writer_in.load();
  });
  writer_waiting.set_value();
  ASSERT_EQ(std::future_status::ready, holder.wait_for(seconds(10)))
      << "a nested shared hold waited for a writer that waited for it";
  EXPECT_TRUE(holder.get());
  writer.join();
  newcomer.join();
  EXPECT_TRUE(newcomer_saw_writer.load())
      << "a new reader overtook a waiting writer";
}

// Readers that were waiting when a writer lets go are admitted before the
// next writer, whether that writer was already waiting or asks at once.
TEST(SharedExclusiveLockTest, WaitingReadersGoBeforeTheNextWriter) {
  struct Case {
    const char* name;
    bool next_writer_already_waiting;
  };
  for (const Case& c : {Case{"the same writer asks again at once", false},
                        Case{"another writer was already waiting", true}}) {
    SharedExclusiveLock lock;
    int phase = 0;  // guarded by lock; each exclusive hold adds one
    lock.lock();
    ++phase;
    constexpr int kReaders = 3;
    int seen[kReaders] = {};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.push_back(StartAndWaitUntilBlocked([&, r] {
        std::shared_lock<SharedExclusiveLock> hold(lock);
        seen[r] = phase;
      }));
    }
    std::thread next_writer;
    if (c.next_writer_already_waiting) {
      next_writer = StartAndWaitUntilBlocked([&] {
        std::unique_lock<SharedExclusiveLock> hold(lock);
        ++phase;
      });
      lock.unlock();
    } else {
      lock.unlock();
      std::unique_lock<SharedExclusiveLock> hold(lock);
      ++phase;
    }
    if (next_writer.joinable()) next_writer.join();
    for (std::thread& reader : readers) reader.join();
    for (int r = 0; r < kReaders; ++r) {
      EXPECT_EQ(1, seen[r])
          << c.name << ": reader " << r << " was overtaken by the next writer";
    }
    EXPECT_EQ(2, phase) << c.name;
  }
}

// A HAL thread cancelled while it waits for a shared hold (a module's cleanup
// that cancels its report thread) must not stay counted as waiting: the lock
// would admit that phantom reader and let no writer in ever again. As with a
// rwlock, the cancelled readers take their hold and act on the cancellation
// afterwards.
struct CancelledReader {
  SharedExclusiveLock* lock;
  std::atomic<int>* entered;
  pid_t tid = 0;
  std::atomic<bool> started{false};
};

void* ReadOnceThenHonourCancellation(void* arg) {
  auto* reader = static_cast<CancelledReader*>(arg);
  reader->tid = ThisThreadId();
  reader->started = true;
  {
    std::shared_lock<SharedExclusiveLock> hold(*reader->lock);
    reader->entered->fetch_add(1);
  }
  pthread_testcancel();
  return nullptr;
}

TEST(SharedExclusiveLockTest, CancelledWaitingReadersDoNotWedgeTheLock) {
  constexpr int kReaders = 3;
  // Freed only on success: on failure a writer stays blocked on it for good.
  auto* lock = new SharedExclusiveLock();
  std::atomic<int> entered{0};
  CancelledReader readers[kReaders];
  pthread_t threads[kReaders];
  lock->lock();
  for (int r = 0; r < kReaders; ++r) {
    readers[r].lock = lock;
    readers[r].entered = &entered;
    ASSERT_EQ(0, pthread_create(&threads[r], nullptr,
                                ReadOnceThenHonourCancellation, &readers[r]));
    while (!readers[r].started.load()) std::this_thread::yield();
    ASSERT_TRUE(WaitUntilAsleep(readers[r].tid)) << "reader " << r;
  }
  for (pthread_t thread : threads) ASSERT_EQ(0, pthread_cancel(thread));
  lock->unlock();
  for (int r = 0; r < kReaders; ++r) {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    ASSERT_EQ(0, pthread_timedjoin_np(threads[r], nullptr, &deadline))
        << "cancelled reader " << r << " did not end";
  }
  EXPECT_EQ(kReaders, entered.load())
      << "a cancelled reader never took the hold it waited for";

  auto writer_in = std::make_shared<std::promise<void>>();
  std::future<void> in = writer_in->get_future();
  std::thread([lock, writer_in] {
    lock->lock();
    lock->unlock();
    writer_in->set_value();
  }).detach();
  if (in.wait_for(seconds(10)) == std::future_status::ready) {
    delete lock;
  } else {
    ADD_FAILURE()
        << "no writer could take the lock after waiting readers were cancelled";
  }
}

TEST(SharedExclusiveLockTest, WritersTakeTurns) {
  SharedExclusiveLock lock;
  long counter = 0;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::unique_lock<SharedExclusiveLock> hold(lock);
        ++counter;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(8000, counter);
}

// A request that would wait for the asking thread itself ends the process
// with a message that says so, instead of hanging.
TEST(SharedExclusiveLockDeathTest,
     RequestThatWouldWaitForItselfEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*misuse)(SharedExclusiveLock*);
    const char* message;
  };
  const Case cases[] = {
      {"exclusive while holding it shared",
       [](SharedExclusiveLock* l) {
         l->lock_shared();
         l->lock();
       },
       "holds an interface lock shared.*asked for it exclusively"},
      {"shared while holding it exclusively",
       [](SharedExclusiveLock* l) {
         l->lock();
         l->lock_shared();
       },
       "holds an interface lock exclusively asked for it shared"},
      {"exclusive twice",
       [](SharedExclusiveLock* l) {
         l->lock();
         l->lock();
       },
       "asked again for an interface lock it holds exclusively"},
      {"releasing a shared hold it does not have",
       [](SharedExclusiveLock* l) { l->unlock_shared(); },
       "released an interface lock it does not hold shared"},
      {"releasing an exclusive hold it does not have",
       [](SharedExclusiveLock* l) { l->unlock(); },
       "released an interface lock it does not hold exclusively"},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(
        {
          SharedExclusiveLock lock;
          c.misuse(&lock);
        },
        c.message)
        << c.name;
  }
}

}  // namespace
}  // namespace hal
}  // namespace bluetooth
