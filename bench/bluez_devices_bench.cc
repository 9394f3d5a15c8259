// What a flood of devices costs the bridge's bus thread: N Device1 objects
// announced by the stack (InterfacesAdded), each taken into the device table
// and its mirror. The per-device time at 10,000 devices against the one at
// 1,000, measured in the same run, shows whether the cost is linear.
#include <stdio.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "adapter.h"
#include "session.h"

namespace {

constexpr char kAdapter[] = "/org/bluez/hci0";

struct Announced {
  std::string path;
  bt_bluez::PropertyMap props;
};

std::vector<Announced> Devices(int count) {
  std::vector<Announced> devices;
  devices.reserve(count);
  for (int i = 0; i < count; ++i) {
    char address[18];
    snprintf(address, sizeof(address), "C0:FF:EE:%02X:%02X:%02X",
             (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
    Announced d;
    d.path = std::string(kAdapter) + "/dev_" + address;
    d.props["Adapter"] = {'o', 0, kAdapter, {}, {}};
    d.props["Address"] = {'s', 0, address, {}, {}};
    d.props["Alias"] = {'s', 0, "peer", {}, {}};
    d.props["Paired"] = {'b', 0, "", {}, {}};
    devices.push_back(std::move(d));
  }
  return devices;
}

void BM_DevicesAdded(benchmark::State& state) {
  const std::vector<Announced> devices =
      Devices(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    {
      bt_bluez::Session session(bt_bluez::Settings(), nullptr);
      session.adapter_path = kAdapter;
      state.ResumeTiming();
      for (const Announced& d : devices)
        bt_bluez::DeviceSeen(&session, d.path, d.props, true);
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["ns_per_device"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DevicesAdded)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
