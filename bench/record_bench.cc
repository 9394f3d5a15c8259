// What the HAL boundary costs a callback, with one observer and tracing off:
//   direct    the layer's own callback, called as if the module held the
//             layer's record (what dispatch cost before the boundary)
//   boundary  through the record the module really received, capture off:
//             the lock-holder check, the capture flag, one more indirect
//             call
//   recording the same with capture on (in memory, no record file): the
//             decoded event under the record's mutex and the monitor's checks
// for the adapter state callback and the GATT client listen callback.
// bench/run-bench.sh prints boundary/direct and recording/direct.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include "diagnostics/contract_monitor.h"
#include "diagnostics/hal_boundary.h"
#include "diagnostics/hal_record.h"
#include "dispatch_subjects.h"
#include "service/hal/testing/test_hal.h"

namespace {

namespace boundary = bluetooth::hal::boundary;
namespace contract = bluetooth::hal::contract;
namespace record = bluetooth::hal::record;

enum class Path { kDirect, kBoundary, kRecording };

void BM_Callback(benchmark::State& state, bool gatt, Path path) {
  const bt_callbacks_t* adapter = path == Path::kDirect
                                      ? boundary::LayerAdapterCallbacks()
                                      : test_hal::AdapterCallbacks();
  const btgatt_client_callbacks_t* client =
      path == Path::kDirect ? boundary::LayerClientCallbacks()
                            : test_hal::GattCallbacks()->client;
  record::SetCaptureForTesting(path == Path::kRecording);
  // The layer came up with capture off, so the monitor saw no init: tell it
  // both sides are up, so that the recorded callbacks break no rule (and
  // log nothing) but are checked as in a real run.
  contract::SetPhase(contract::Side::kAdapter, contract::Phase::kUp);
  contract::SetPhase(contract::Side::kGatt, contract::Phase::kUp);
  contract::ResetAdapterState();
  bench::SetObserverCount(1);
  if (gatt) {
    for (auto _ : state) client->listen_cb(BT_STATUS_SUCCESS, 1);
  } else {
    // Alternating states: each report is a change, as a module sends them.
    bool on = false;
    for (auto _ : state) {
      on = !on;
      adapter->adapter_state_changed_cb(on ? BT_STATE_ON : BT_STATE_OFF);
    }
  }
  bench::SetObserverCount(0);
  record::SetCaptureForTesting(false);
}

BENCHMARK_CAPTURE(BM_Callback, adapter_direct, false, Path::kDirect);
BENCHMARK_CAPTURE(BM_Callback, adapter_boundary, false, Path::kBoundary);
BENCHMARK_CAPTURE(BM_Callback, adapter_recording, false, Path::kRecording);
BENCHMARK_CAPTURE(BM_Callback, gatt_direct, true, Path::kDirect);
BENCHMARK_CAPTURE(BM_Callback, gatt_boundary, true, Path::kBoundary);
BENCHMARK_CAPTURE(BM_Callback, gatt_recording, true, Path::kRecording);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!bench::BringUpLayer()) return 1;
  if (boundary::LayerAdapterCallbacks() == nullptr ||
      boundary::LayerClientCallbacks() == nullptr) {
    fprintf(stderr, "bench_record: the layer handed the module no records\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  bench::TearDownLayer();
  benchmark::Shutdown();
  return 0;
}
