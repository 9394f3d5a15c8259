#include "platform/reaper.h"

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include "platform/mutex.h"

namespace platform {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kWait{5000};

// Holds a retired thread inside its "callback" until opened.
struct Gate {
  Mutex mutex;
  CondVar changed;
  bool open GUARDED_BY(mutex) = false;

  void Wait() {
    MutexLock lock(mutex);
    changed.Wait(mutex, [this]() REQUIRES(mutex) { return open; });
  }
  void Open() {
    MutexLock lock(mutex);
    open = true;
    changed.NotifyAll();
  }
};

// What a retired thread uses; the reaper must keep it until the join.
struct Used {
  Gate gate;
};

// Starts a thread that waits at the gate of `used`, then signals its end.
std::thread Blocked(const std::shared_ptr<Used>& used,
                    const std::shared_ptr<ThreadEnd>& end) {
  return std::thread([used, end] {
    used->gate.Wait();
    end->Signal();
  });
}

TEST(ReaperTest, JoinsARetiredThreadOnlyAfterItsEnd) {
  Reaper reaper(kWait);
  auto used = std::make_shared<Used>();
  auto end = std::make_shared<ThreadEnd>();
  std::weak_ptr<Used> watch = used;
  reaper.Add(Blocked(used, end), end, used);
  used.reset();
  EXPECT_EQ(1u, reaper.Reap()) << "a thread inside its callback is not joined";
  ASSERT_FALSE(watch.expired()) << "what the thread uses is kept";
  watch.lock()->gate.Open();
  ASSERT_TRUE(end->WaitUntil(std::chrono::steady_clock::now() + kWait));
  EXPECT_EQ(0u, reaper.Reap());
  EXPECT_TRUE(watch.expired()) << "joined, and what it used released";
}

TEST(ReaperTest, DestructionWaitsForAThreadThatEndsWithinTheGrace) {
  auto reaper = std::make_unique<Reaper>(kWait);
  auto used = std::make_shared<Used>();
  auto end = std::make_shared<ThreadEnd>();
  std::weak_ptr<Used> watch = used;
  reaper->Add(Blocked(used, end), end, used);
  // The gate opens while destruction waits (or just before it starts).
  std::thread opener([used] { used->gate.Open(); });
  used.reset();
  reaper.reset();
  EXPECT_TRUE(end->Ended());
  opener.join();  // the opener's copy goes with it
  EXPECT_TRUE(watch.expired()) << "joined at destruction, not let go";
}

TEST(ReaperTest, DestructionLetsGoAThreadThatOutlastsTheGrace) {
  auto reaper = std::make_unique<Reaper>(milliseconds(0));
  auto used = std::make_shared<Used>();
  auto end = std::make_shared<ThreadEnd>();
  std::weak_ptr<Used> watch = used;
  reaper->Add(Blocked(used, end), end, used);
  reaper.reset();  // returns although the thread is blocked
  EXPECT_FALSE(end->Ended());
  ASSERT_FALSE(watch.expired()) << "a thread let go keeps what it uses";
  used->gate.Open();
  EXPECT_TRUE(end->WaitUntil(std::chrono::steady_clock::now() + kWait));
}

}  // namespace
}  // namespace platform
