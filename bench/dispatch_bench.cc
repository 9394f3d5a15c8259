// Cost of the interface layer's hot paths, each beside a bare baseline
// measured in the same run:
//   - callback dispatch through BluetoothInterface and BluetoothGattInterface
//     to 1, 8 and 64 observers with tracing off, against a shared lock, a
//     walk of a vector of observer pointers with one virtual call each and
//     the unlock; single-threaded, and the aggregate rate of 8 threads
//     dispatching at once;
//   - heap allocations per dispatch (must be 0: the run fails otherwise);
//   - a disabled trace line (VLOG(2) with its arguments) against the bare
//     verbosity test;
//   - a semaphore handoff between two threads (ping-pong over two
//     semaphores) against the same ping-pong over raw event descriptors;
//   - one remove-and-add-again of an observer while another thread's walk
//     of the list is held open by a slow observer, after 0 or 40,000 such
//     toggles, against the same toggle with no walk running: the cost per
//     toggle must stay flat however long the walk stays open.
// bench/run-bench.sh turns the JSON output into ratios.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "alloc_counter.h"
#include "dispatch_subjects.h"
#include "osi/semaphore.h"
#include "platform/logging.h"
#include "platform/mutex.h"
#include "service/hal/observer_list.h"
#include "service/hal/text_helpers.h"

namespace {

// Set when a dispatch allocated; main then fails the run.
std::atomic<bool> g_allocation_seen{false};

enum class Subject { kBaseline, kAdapter, kGatt };

void Fire(Subject subject) {
  switch (subject) {
    case Subject::kBaseline:
      bench::FireBaseline();
      break;
    case Subject::kAdapter:
      bench::FireAdapter();
      break;
    case Subject::kGatt:
      bench::FireGatt();
      break;
  }
}

const char* SubjectName(Subject subject) {
  switch (subject) {
    case Subject::kBaseline:
      return "baseline";
    case Subject::kAdapter:
      return "adapter";
    case Subject::kGatt:
      return "gatt";
  }
  return "?";
}

void SetUpObservers(const benchmark::State& state) {
  bench::SetObserverCount(static_cast<size_t>(state.range(0)));
}

void BM_Dispatch(benchmark::State& state, Subject subject) {
  // Warm the path so that lazily made state (a trace site's verbosity
  // pointer, the list's storage) is not charged to the loop.
  for (int i = 0; i < 16; ++i) Fire(subject);
  const uint64_t allocations_before = bench::AllocationCount();
  for (auto _ : state) Fire(subject);
  const uint64_t allocations = bench::AllocationCount() - allocations_before;
  const double per_dispatch = static_cast<double>(allocations) /
                              static_cast<double>(state.iterations());
  state.counters["allocs_per_dispatch"] = per_dispatch;
  state.counters["observers"] = static_cast<double>(state.range(0));
  if (allocations > 0) {
    g_allocation_seen = true;
    fprintf(stderr,
            "ALLOCATION IN DISPATCH: %s with %lld observers made %llu heap "
            "allocations in %lld dispatches\n",
            SubjectName(subject), static_cast<long long>(state.range(0)),
            static_cast<unsigned long long>(allocations),
            static_cast<long long>(state.iterations()));
    state.SkipWithError("heap allocation during dispatch");
  }
}

// Several threads dispatching at once; the observers were registered before
// the threads started and no thread changes them.
void BM_DispatchThreads(benchmark::State& state, Subject subject) {
  for (auto _ : state) Fire(subject);
  state.SetItemsProcessed(state.iterations());
}

void RegisterDispatch() {
  for (Subject subject :
       {Subject::kBaseline, Subject::kAdapter, Subject::kGatt}) {
    std::string name = std::string("BM_Dispatch/") + SubjectName(subject);
    benchmark::RegisterBenchmark(name.c_str(), BM_Dispatch, subject)
        ->Setup(SetUpObservers)
        ->Arg(1)
        ->Arg(8)
        ->Arg(64);
  }
  for (Subject subject :
       {Subject::kBaseline, Subject::kAdapter, Subject::kGatt}) {
    std::string name =
        std::string("BM_DispatchThreads/") + SubjectName(subject);
    benchmark::RegisterBenchmark(name.c_str(), BM_DispatchThreads, subject)
        ->Setup(SetUpObservers)
        ->Arg(1)
        ->Arg(8)
        ->Threads(8)
        ->UseRealTime();
  }
}

// A disabled trace line: level 2 is off for this file, so only the
// verbosity test may run; the arguments must not be formatted.
void BM_TraceDisabled(benchmark::State& state) {
  logging::SetVerboseLevel("dispatch_bench", 0);
  bt_bdaddr_t address = {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}};
  int value = 42;
  for (auto _ : state) {
    benchmark::DoNotOptimize(address);
    benchmark::DoNotOptimize(value);
    VLOG(2) << "void bench::Trace(bt_bdaddr_t *, int)"
            << " - BD_ADDR: " << bluetooth::hal::AddressText(&address)
            << " - value: " << value;
  }
}
BENCHMARK(BM_TraceDisabled);

// The baseline: the same verbosity test with nothing behind it; the same
// values are kept live as in the trace line's loop.
void BM_TraceVerbosityTest(benchmark::State& state) {
  logging::SetVerboseLevel("dispatch_bench", 0);
  bt_bdaddr_t address = {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}};
  int value = 42;
  for (auto _ : state) {
    benchmark::DoNotOptimize(address);
    benchmark::DoNotOptimize(value);
    bool on = VLOG_IS_ON(2);
    benchmark::DoNotOptimize(on);
  }
}
BENCHMARK(BM_TraceVerbosityTest);

// Ping-pong between the benchmark thread and a partner thread: the
// benchmark posts `ping` and waits on `pong`, the partner waits on `ping` and
// posts `pong`. One iteration is one round trip (two handoffs).
void BM_SemaphoreHandoff(benchmark::State& state) {
  semaphore_t* ping = semaphore_new(0);
  semaphore_t* pong = semaphore_new(0);
  if (ping == nullptr || pong == nullptr) {
    state.SkipWithError("semaphore_new failed");
    semaphore_free(ping);
    semaphore_free(pong);
    return;
  }
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    for (;;) {
      semaphore_wait(ping);
      if (stop.load(std::memory_order_acquire)) return;
      semaphore_post(pong);
    }
  });
  for (auto _ : state) {
    semaphore_post(ping);
    semaphore_wait(pong);
  }
  stop.store(true, std::memory_order_release);
  semaphore_post(ping);
  partner.join();
  semaphore_free(ping);
  semaphore_free(pong);
}
BENCHMARK(BM_SemaphoreHandoff)->UseRealTime();

// The baseline: the same round trip over two raw event descriptors in
// semaphore mode.
void BM_EventfdHandoff(benchmark::State& state) {
  int ping = eventfd(0, EFD_SEMAPHORE);
  int pong = eventfd(0, EFD_SEMAPHORE);
  if (ping < 0 || pong < 0) {
    state.SkipWithError("eventfd failed");
    if (ping >= 0) close(ping);
    if (pong >= 0) close(pong);
    return;
  }
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    eventfd_t value;
    for (;;) {
      if (eventfd_read(ping, &value) != 0) continue;
      if (stop.load(std::memory_order_acquire)) return;
      eventfd_write(pong, 1);
    }
  });
  eventfd_t value;
  for (auto _ : state) {
    eventfd_write(ping, 1);
    while (eventfd_read(pong, &value) != 0) {
    }
  }
  stop.store(true, std::memory_order_release);
  eventfd_write(ping, 1);
  partner.join();
  close(ping);
  close(pong);
}
BENCHMARK(BM_EventfdHandoff)->UseRealTime();

// Observer list toggles. An observer that holds its walk open until it is
// let go plays a slow observer on a HAL thread.
struct ListObserver {
  virtual ~ListObserver() = default;
  virtual void Notify() {}
};

class ParkingObserver : public ListObserver {
 public:
  void Notify() override {
    platform::MutexLock lock(mutex_);
    parked_ = true;
    changed_.NotifyAll();
    changed_.Wait(mutex_, [this]() REQUIRES(mutex_) { return released_; });
  }
  void WaitParked() {
    platform::MutexLock lock(mutex_);
    changed_.Wait(mutex_, [this]() REQUIRES(mutex_) { return parked_; });
  }
  void Release() {
    platform::MutexLock lock(mutex_);
    released_ = true;
    changed_.NotifyAll();
  }

 private:
  platform::Mutex mutex_;
  platform::CondVar changed_;
  bool parked_ GUARDED_BY(mutex_) = false;
  bool released_ GUARDED_BY(mutex_) = false;
};

// Arguments: whether a walk is held open, and how many toggles were made
// before the timed ones.
void BM_ObserverToggle(benchmark::State& state) {
  const bool parked_walk = state.range(0) != 0;
  const int64_t prior = state.range(1);
  bluetooth::hal::ObserverList<ListObserver> list;
  ParkingObserver parking;
  ListObserver steady, toggled;
  list.AddObserver(&steady);
  list.AddObserver(&parking);
  list.AddObserver(&toggled);
  std::thread walker;
  if (parked_walk) {
    walker = std::thread([&] {
      bluetooth::hal::ForEachObserver(
          list, [](ListObserver* observer) { observer->Notify(); });
    });
    parking.WaitParked();
  } else {
    list.RemoveObserver(&parking);
  }
  for (int64_t i = 0; i < prior; ++i) {
    list.RemoveObserver(&toggled);
    list.AddObserver(&toggled);
  }
  for (auto _ : state) {
    list.RemoveObserver(&toggled);
    list.AddObserver(&toggled);
  }
  state.counters["entries"] = static_cast<double>(list.size());
  parking.Release();
  if (walker.joinable()) walker.join();
}
BENCHMARK(BM_ObserverToggle)
    ->ArgNames({"parked", "prior"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 40000});

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!bench::BringUpLayer()) return 1;
  RegisterDispatch();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::TearDownLayer();
  if (g_allocation_seen) {
    fprintf(stderr,
            "FAILED: a callback dispatch with tracing off allocated heap "
            "memory (see ALLOCATION IN DISPATCH above)\n");
    return 1;
  }
  return 0;
}
