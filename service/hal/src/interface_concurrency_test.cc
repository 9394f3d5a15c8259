// The interface layer under concurrent HAL threads: clean-up during a storm
// of callbacks, a callback that waited through clean-up, a new thread per
// callback, which must leave nothing behind.
// These run against the test-only HAL module, which sends no callback of its
// own: every callback below is fired by the test, from threads it starts.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/logging.h"
#include "service/hal/bluetooth_interface.h"
#include "service/hal/testing/live_heap.h"
#include "service/hal/testing/test_hal.h"
#include "service/hal/testing/thread_state.h"

namespace bluetooth {
namespace hal {
namespace {

using std::chrono::seconds;

constexpr char kAbsentWarning[] =
    "Callback received while |g_interface| is NULL";

using testing::ThisThreadId;
using testing::WaitUntilAsleep;

int CountEntries(const char* directory) {
  DIR* dir = opendir(directory);
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

// Ends the process when `done` is not ready within a generous bound: a
// thread stuck on a lock cannot be unwound, and the run must not hang.
template <typename T>
void WithinBoundOrAbort(std::future<T>& done, const char* what) {
  if (done.wait_for(seconds(60)) != std::future_status::ready) {
    fprintf(stderr, "%s did not complete within 60 s: a lock is stuck\n", what);
    abort();
  }
  done.get();
}

class CountingObserver : public BluetoothInterface::Observer {
 public:
  // With `reentrant`, each notification also calls the interface's shared
  // operations from inside the callback, as an observer may.
  explicit CountingObserver(bool reentrant = false) : reentrant_(reentrant) {}
  void AdapterStateChangedCallback(bt_state_t) override {
    if (reentrant_ && BluetoothInterface::IsInitialized()) {
      BluetoothInterface::Get()->RemoveObserver(&never_added_);
    }
    calls.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<long> calls{0};

 private:
  const bool reentrant_;
  BluetoothInterface::Observer never_added_;
};

class InterfaceConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("BT_HAL_MODULE", test_hal::kTestHalPath, 1);
    test_hal::Reset();
    logging::SetVerboseLevel("bluetooth_interface", 0);
  }
  void TearDown() override {
    if (BluetoothInterface::IsInitialized()) BluetoothInterface::CleanUp();
    test_hal::Reset();
    logging::SetMinSeverity(logging::INFO);
  }

  // Brings the interface up and returns the callbacks record it handed over.
  static const bt_callbacks_t* Up() {
    if (!BluetoothInterface::Initialize()) return nullptr;
    return test_hal::AdapterCallbacks();
  }
};

// Eight HAL threads fire callbacks as fast as they can, with plain observers
// and with observers that call back into the interface; every CleanUp must
// still get the lock (a reader-preferring lock keeps it out for seconds, and
// one that makes nested shared holds queue behind the writer deadlocks).
TEST_F(InterfaceConcurrencyTest, CleanUpCompletesDuringACallbackStorm) {
  constexpr int kThreads = 8;
  constexpr int kCycles = 5;
  // Callbacks that arrive between cycles warn; keep them off the output.
  logging::SetMinSeverity(logging::ERROR);
  for (bool reentrant : {false, true}) {
    SCOPED_TRACE(reentrant ? "re-entrant observers" : "plain observers");
    const bt_callbacks_t* cb = Up();
    ASSERT_NE(nullptr, cb);
    CountingObserver observer(reentrant);
    std::atomic<bool> stop{false};
    std::vector<std::thread> hal_threads;
    for (int t = 0; t < kThreads; ++t) {
      hal_threads.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) {
          cb->adapter_state_changed_cb(BT_STATE_ON);
        }
      });
    }
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      if (cycle > 0) {
        ASSERT_TRUE(BluetoothInterface::Initialize());
      }
      BluetoothInterface::Get()->AddObserver(&observer);
      const long before = observer.calls.load();
      const auto deadline = std::chrono::steady_clock::now() + seconds(10);
      while (observer.calls.load() < before + 200 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      EXPECT_GE(observer.calls.load(), before + 200) << "cycle " << cycle;
      auto cleanup =
          std::async(std::launch::async, [] { BluetoothInterface::CleanUp(); });
      WithinBoundOrAbort(cleanup, "CleanUp during a callback storm");
    }
    stop = true;
    for (std::thread& t : hal_threads) t.join();
    EXPECT_FALSE(BluetoothInterface::IsInitialized());
  }
}

// A callback that was already waiting for the lock while CleanUp ran is let
// in before the next Initialize, even when that follows at once: it finds
// the interface absent, writes the warning, and never reaches the observers
// of the next instance.
TEST_F(InterfaceConcurrencyTest,
       CallbackWaitingThroughCleanUpNeverReachesTheNextInstance) {
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    const bt_callbacks_t* cb = Up();
    ASSERT_NE(nullptr, cb);
    CountingObserver observer;
    BluetoothInterface::Get()->AddObserver(&observer);
    std::thread late;
    bool late_blocked = false;
    // Runs inside the module's cleanup, while CleanUp holds the lock.
    test_hal::SetCleanupHook([&] {
      std::atomic<pid_t> tid{0};
      late = std::thread([&tid, cb] {
        tid = ThisThreadId();
        cb->adapter_state_changed_cb(BT_STATE_OFF);
      });
      while (tid.load() == 0) std::this_thread::yield();
      late_blocked = WaitUntilAsleep(tid.load());
    });
    logging::LogCapture capture;
    BluetoothInterface::CleanUp();
    test_hal::SetCleanupHook(nullptr);
    ASSERT_TRUE(BluetoothInterface::Initialize());
    BluetoothInterface::Get()->AddObserver(&observer);
    ASSERT_TRUE(late.joinable());
    late.join();
    ASSERT_TRUE(late_blocked)
        << "round " << round << ": the callback never waited for the lock";
    ASSERT_EQ(0, observer.calls.load())
        << "round " << round << ": the late callback reached the next instance";
    ASSERT_EQ(1u, capture.Count(kAbsentWarning)) << "round " << round;
    BluetoothInterface::CleanUp();
  }
}

// Each callback arrives on a thread of its own, which also calls back from
// its exit handlers; Initialize/CleanUp cycles run in between. Nothing the
// layer keeps may grow with the number of threads that ever called it.
TEST_F(InterfaceConcurrencyTest,
       ThreadPerCallbackLeavesNoMemoryOrDescriptorsBehind) {
  constexpr int kThreadsPerCycle = 200;
  constexpr int kWarmUpCycles = 2;
  constexpr int kCycles = 8;
  // Fires once more when its thread ends, after the thread's other
  // thread-local state, the layer's included, has been torn down.
  struct CallbackAtExit {
    const bt_callbacks_t* cb = nullptr;
    ~CallbackAtExit() {
      if (cb != nullptr) cb->adapter_state_changed_cb(BT_STATE_ON);
    }
  };
  CountingObserver observer;
  auto run_cycle = [&] {
    const bt_callbacks_t* cb = Up();
    if (cb == nullptr) return false;
    BluetoothInterface::Get()->AddObserver(&observer);
    for (int i = 0; i < kThreadsPerCycle; ++i) {
      std::thread([cb] {
        thread_local CallbackAtExit at_exit;
        at_exit.cb = cb;
        cb->adapter_state_changed_cb(BT_STATE_ON);
      }).join();
    }
    BluetoothInterface::Get()->RemoveObserver(&observer);
    BluetoothInterface::CleanUp();
    return true;
  };
  for (int i = 0; i < kWarmUpCycles; ++i) {
    ASSERT_TRUE(run_cycle());
  }
  const int descriptors_before = CountEntries("/proc/self/fd");
  const size_t heap_before = testing::LiveHeapBytes();
  for (int i = 0; i < kCycles; ++i) {
    ASSERT_TRUE(run_cycle());
  }
  const size_t heap_after = testing::LiveHeapBytes();
  EXPECT_EQ(2L * kThreadsPerCycle * (kWarmUpCycles + kCycles),
            observer.calls.load());
  EXPECT_LE(CountEntries("/proc/self/fd"), descriptors_before);
  // A few bytes kept per thread show up well above this over 1600 threads.
  constexpr size_t kSlack = size_t{16} * 1024;
  EXPECT_LE(heap_after, heap_before + kSlack)
      << "heap in use grew from " << heap_before << " to " << heap_after
      << " bytes over " << kCycles * kThreadsPerCycle << " threads";
}

}  // namespace
}  // namespace hal
}  // namespace bluetooth
