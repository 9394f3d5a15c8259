// What HAL threads see of the interface layer's lock and observer list when
// they are busy, each figure beside the same measurement without the load,
// taken in the same run:
//   cleanup   CleanUp latency (p50, p99, worst) while 8 HAL threads fire
//             adapter callbacks as fast as they can, against CleanUp with no
//             callback arriving;
//   realtime  the worst callback of a SCHED_FIFO HAL thread that shares one
//             CPU with the test thread while the test thread adds and
//             removes observers all the time, against the same callbacks
//             while the test thread sleeps. Needs permission to raise a
//             thread's priority; otherwise it says so and reports nothing.
// Aggregate dispatch throughput with 8 threads is in bench_dispatch.
//
//   bench_storm [cleanup] [realtime]      (default: both)
// Prints one "figure: value" line per result, for bench/run-bench.sh.
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/hal_boundary.h"
#include "platform/logging.h"
#include "service/hal/bluetooth_interface.h"
#include "service/hal/testing/test_hal.h"

namespace {

using bluetooth::hal::BluetoothInterface;
using Clock = std::chrono::steady_clock;

class NullObserver : public BluetoothInterface::Observer {};

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// The value below which `fraction` of the samples lie.
double Percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  size_t index =
      static_cast<size_t>(fraction * static_cast<double>(samples.size()));
  if (index >= samples.size()) index = samples.size() - 1;
  return samples[index];
}

const bt_callbacks_t* Up() {
  // The boundary, as the conformance program installs it.
  bluetooth::hal::boundary::Install();
  if (!BluetoothInterface::Initialize()) {
    fprintf(stderr,
            "bench_storm: the adapter interface did not come up on %s\n",
            test_hal::kTestHalPath);
    exit(1);
  }
  return test_hal::AdapterCallbacks();
}

// CleanUp latencies (µs) over `cycles` Initialize/CleanUp cycles, with
// `storm_threads` HAL threads firing callbacks throughout.
std::vector<double> CleanUpLatencies(int storm_threads, int cycles) {
  NullObserver observers[4];
  const bt_callbacks_t* cb = Up();
  BluetoothInterface::CleanUp();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < storm_threads; ++t) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        cb->adapter_state_changed_cb(BT_STATE_ON);
      }
    });
  }
  std::vector<double> latencies;
  for (int i = 0; i < cycles; ++i) {
    Up();
    for (auto& o : observers) BluetoothInterface::Get()->AddObserver(&o);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    const auto begin = Clock::now();
    BluetoothInterface::CleanUp();
    latencies.push_back(Micros(Clock::now() - begin));
  }
  stop = true;
  for (auto& t : threads) t.join();
  return latencies;
}

void RunCleanUp() {
  constexpr int kCycles = 400;
  const std::vector<double> quiet = CleanUpLatencies(0, kCycles);
  const std::vector<double> storm = CleanUpLatencies(8, kCycles);
  const double quiet_p99 = Percentile(quiet, 0.99);
  printf("cleanup_quiet_p50_us: %.1f\n", Percentile(quiet, 0.5));
  printf("cleanup_quiet_p99_us: %.1f\n", quiet_p99);
  printf("cleanup_storm_p50_us: %.1f\n", Percentile(storm, 0.5));
  printf("cleanup_storm_p99_us: %.1f\n", Percentile(storm, 0.99));
  printf("cleanup_storm_max_us: %.1f\n",
         *std::max_element(storm.begin(), storm.end()));
  printf("cleanup_storm_p99_ratio: %.2f\n",
         Percentile(storm, 0.99) / quiet_p99);
}

bool PinToCpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

// Callback durations (µs) of a SCHED_FIFO HAL thread on `cpu`; with
// `changing`, the calling thread (on the same CPU) adds and removes
// observers the whole time. Returns false without permission for SCHED_FIFO.
bool RealTimeCallbacks(int cpu, bool changing, std::vector<double>* durations) {
  constexpr int kCallbacks = 4000;
  NullObserver permanent[4];
  NullObserver transient[4];
  durations->reserve(kCallbacks);
  const bt_callbacks_t* cb = Up();
  for (auto& o : permanent) BluetoothInterface::Get()->AddObserver(&o);
  std::atomic<int> state{0};  // 0 starting, 1 running, 2 done, 3 refused
  std::thread hal([&] {
    PinToCpu(cpu);
    sched_param param = {};
    param.sched_priority = 10;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
      state = 3;
      return;
    }
    state = 1;
    for (int i = 0; i < kCallbacks; ++i) {
      const auto begin = Clock::now();
      cb->adapter_state_changed_cb(BT_STATE_ON);
      durations->push_back(Micros(Clock::now() - begin));
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    state = 2;
  });
  while (state == 0) std::this_thread::yield();
  unsigned step = 0;
  while (state == 1) {
    if (!changing) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    NullObserver* o = &transient[step++ % 4];
    BluetoothInterface::Get()->AddObserver(o);
    BluetoothInterface::Get()->RemoveObserver(o);
  }
  hal.join();
  BluetoothInterface::CleanUp();
  return state != 3;
}

void RunRealTime() {
  cpu_set_t saved;
  pthread_getaffinity_np(pthread_self(), sizeof(saved), &saved);
  const int cpu = sched_getcpu();
  PinToCpu(cpu);
  std::vector<double> idle, changing;
  const bool allowed = RealTimeCallbacks(cpu, false, &idle) &&
                       RealTimeCallbacks(cpu, true, &changing);
  pthread_setaffinity_np(pthread_self(), sizeof(saved), &saved);
  if (!allowed) {
    printf(
        "realtime: skipped (this process may not run a thread at SCHED_FIFO "
        "priority; needs CAP_SYS_NICE or an RLIMIT_RTPRIO above 0)\n");
    return;
  }
  const double idle_worst = *std::max_element(idle.begin(), idle.end());
  const double worst = *std::max_element(changing.begin(), changing.end());
  printf("realtime_idle_p99_us: %.1f\n", Percentile(idle, 0.99));
  printf("realtime_idle_worst_us: %.1f\n", idle_worst);
  printf("realtime_changing_p99_us: %.1f\n", Percentile(changing, 0.99));
  printf("realtime_changing_worst_us: %.1f\n", worst);
  printf("realtime_worst_ratio: %.2f\n", worst / idle_worst);
}

}  // namespace

int main(int argc, char** argv) {
  bool cleanup = argc == 1;
  bool realtime = argc == 1;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "cleanup") == 0) {
      cleanup = true;
    } else if (strcmp(argv[i], "realtime") == 0) {
      realtime = true;
    } else {
      fprintf(stderr, "usage: %s [cleanup] [realtime]\n", argv[0]);
      return 2;
    }
  }
  setenv("BT_HAL_MODULE", test_hal::kTestHalPath, 1);
  test_hal::Reset();
  logging::SetVerboseLevel("bluetooth_interface", 0);
  // Callbacks that arrive between cycles warn; keep them off the output.
  logging::SetMinSeverity(logging::ERROR);
  if (cleanup) RunCleanUp();
  if (realtime) RunRealTime();
  return 0;
}
