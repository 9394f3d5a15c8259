#include "service/hal/shared_exclusive_lock.h"

#include <gtest/gtest.h>


#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace bluetooth {
namespace hal {
namespace {

using std::chrono::seconds;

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
// a writer waits: waiting there would wait for itself.
TEST(SharedExclusiveLockTest, NestedSharedHoldPassesAWaitingWriter) {
  SharedExclusiveLock lock;
  std::promise<void> outer_held;
  std::promise<void> writer_started;
  auto holder = std::async(std::launch::async, [&] {
    std::shared_lock<SharedExclusiveLock> outer(lock);
    outer_held.set_value();
    writer_started.get_future().wait();
    // Give the writer time to raise its flag and start waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::shared_lock<SharedExclusiveLock> inner(lock);
    return true;
  });
  outer_held.get_future().wait();
  auto writer = std::async(std::launch::async, [&] {
    std::unique_lock<SharedExclusiveLock> hold(lock);
  });
  writer_started.set_value();
  ASSERT_EQ(std::future_status::ready, holder.wait_for(seconds(10)))
      << "a nested shared hold waited for a writer that waited for it";
  EXPECT_TRUE(holder.get());
  ASSERT_EQ(std::future_status::ready, writer.wait_for(seconds(10)));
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

}  // namespace
}  // namespace hal
}  // namespace bluetooth
