// What the call watchdog adds to a call into the module: a plain call
// through a function pointer, the same call inside a WatchedCall, and the
// watched call from four threads at once (one watchdog mutex for all).
#include <benchmark/benchmark.h>

#include "service/hal/call_watchdog.h"

namespace {

// Out of line and through a pointer, as a module's entry is.
__attribute__((noinline)) int Entry(int x) {
  benchmark::DoNotOptimize(x);
  return x + 1;
}
int (*volatile g_entry)(int) = Entry;

void BM_PlainCall(benchmark::State& state) {
  int x = 0;
  for (auto _ : state) x = g_entry(x);
  benchmark::DoNotOptimize(x);
}
BENCHMARK(BM_PlainCall)->Threads(1)->Threads(4);

void BM_WatchedCall(benchmark::State& state) {
  int x = 0;
  for (auto _ : state) {
    bluetooth::hal::WatchedCall watch("entry");
    x = g_entry(x);
  }
  benchmark::DoNotOptimize(x);
}
BENCHMARK(BM_WatchedCall)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
