// The simulated peer's GATT traffic, with the simulated stack loaded:
//   notifications/layer   notifications per second from the peer to an
//                         observer of the interface layer: sent through the
//                         peer control table, delivered on the module's own
//                         thread to the HAL boundary (installed as the
//                         programs install it, recording off), the layer's
//                         notify callback and its observer list, to a
//                         BluetoothGattInterface::ClientObserver (a batch of
//                         256 sent, all awaited)
//   notifications/module  the baseline: the same batches to a plain C
//                         notify_cb in the module's own record, with no
//                         boundary, no layer and no observer list
//   read                  one read_characteristic round trip (call to a plain
//                         C read_characteristic_cb), p50 and p99 over the run
//   listen                the baseline round trip of the same run: listen to
//                         listen_cb, a report with no connection and no ATT
// The module can be brought up by one side at a time, so the benchmarks of
// each side run together and the stack is taken down and brought up again
// between them. bench/run-bench.sh prints the layer's notifications/s against
// the 100,000/s goal and beside the module's own, and read p99 as a ratio of
// the listen p99.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "bthal/hal.h"
#include "diagnostics/hal_boundary.h"
#include "platform/logging.h"
#include "service/hal/bluetooth_gatt_interface.h"
#include "service/hal/bluetooth_interface.h"

namespace {

using bluetooth::hal::BluetoothGattInterface;
using bluetooth::hal::BluetoothInterface;
using Clock = std::chrono::steady_clock;

// Guards every counter, id and flag below. The callbacks change them under this lock and signal
// g_changed; the benchmark thread sleeps in WaitFor until its condition on them holds.
std::mutex g_mutex;
std::condition_variable g_changed;
long g_notifications = 0;
long g_reports = 0;  // every other report counted by name below
int g_client_if = 0;
int g_conn_id = 0;
bool g_state_on = false;

void Count(long* counter) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++*counter;
  g_changed.notify_all();
}

template <typename F>
void Set(F change) {
  std::lock_guard<std::mutex> lock(g_mutex);
  change();
  g_changed.notify_all();
}

// The predicate runs with g_mutex held, so it may read the globals directly but must not call
// Count, which would lock the same mutex again. It is tested before the first sleep, so a report
// that arrived earlier is not missed. False means ten seconds passed without it holding.
template <typename Pred>
bool WaitFor(Pred pred) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_changed.wait_for(lock, std::chrono::seconds(10), pred);
}

// --- The module alone: plain C records ---------------------------------------

bt_callbacks_t AdapterCallbacks() {
  bt_callbacks_t c{};
  c.size = sizeof(c);
  c.adapter_state_changed_cb = [](bt_state_t state) {
    Set([=] { g_state_on = state == BT_STATE_ON; });
  };
  return c;
}

btgatt_client_callbacks_t ClientCallbacks() {
  btgatt_client_callbacks_t c{};
  c.register_client_cb = [](int, int client_if, bt_uuid_t*) {
    Set([=] { g_client_if = client_if; });
  };
  c.open_cb = [](int conn_id, int, int, bt_bdaddr_t*) {
    Set([=] { g_conn_id = conn_id; });
  };
  c.register_for_notification_cb = [](int, int, int, uint16_t) {
    Count(&g_reports);
  };
  c.notify_cb = [](int, btgatt_notify_params_t*) { Count(&g_notifications); };
  c.read_characteristic_cb = [](int, int, btgatt_read_params_t*) {
    Count(&g_reports);
  };
  c.listen_cb = [](int, int) { Count(&g_reports); };
  return c;
}

// --- The same through the interface layer: observers -------------------------

class AdapterObserver : public BluetoothInterface::Observer {
 public:
  void AdapterStateChangedCallback(bt_state_t state) override {
    Set([=] { g_state_on = state == BT_STATE_ON; });
  }
};

class ClientObserver : public BluetoothGattInterface::ClientObserver {
 public:
  void RegisterClientCallback(BluetoothGattInterface*, int, int client_if,
                              const bt_uuid_t&) override {
    Set([=] { g_client_if = client_if; });
  }
  void ConnectCallback(BluetoothGattInterface*, int conn_id, int, int,
                       const bt_bdaddr_t&) override {
    Set([=] { g_conn_id = conn_id; });
  }
  void RegisterForNotificationCallback(BluetoothGattInterface*, int, int, int,
                                       uint16_t) override {
    Count(&g_reports);
  }
  void NotifyCallback(BluetoothGattInterface*, int,
                      const btgatt_notify_params_t*) override {
    Count(&g_notifications);
  }
};

AdapterObserver g_adapter_observer;
ClientObserver g_client_observer;

// --- Bring-up
// ------------------------------------------------------------------

enum class Side { kNone, kModule, kLayer };

struct Stack {
  Side side = Side::kNone;
  const bt_interface_t* bt = nullptr;
  const btgatt_interface_t* gatt = nullptr;  // the module alone
  const btgatt_client_interface_t* client = nullptr;
  const bt_hal_peer_control_t* peer = nullptr;
  uint16_t notify_handle = 0;
  uint16_t read_handle = 0;
  bt_bdaddr_t peer_address{};
  bool ok = false;
};

Stack g_stack;

void ResetReports() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_client_if = 0;
  g_conn_id = 0;
}

// The module's adapter is on and its client table is in s.client: registers
// a client, connects it to the peer and subscribes to the notifying
// characteristic.
bool ConnectAndSubscribe(Stack& s) {
  s.peer = static_cast<const bt_hal_peer_control_t*>(
      bt_hal_loaded_module_symbol(BT_HAL_PEER_CONTROL_SYMBOL_NAME));
  if (s.peer == nullptr || s.client == nullptr) return false;
  bt_uuid_t uuid{};
  uuid.uu[0] = 0x42;
  s.client->register_client(&uuid);
  if (!WaitFor([] { return g_client_if > 0; })) return false;
  s.peer->server_address(&s.peer_address);
  s.client->connect(g_client_if, &s.peer_address, true, BT_TRANSPORT_LE);
  if (!WaitFor([] { return g_conn_id > 0; })) return false;
  s.notify_handle =
      static_cast<uint16_t>(s.peer->find_attribute(BT_PEER_ROLE_NOTIFY));
  s.read_handle =
      static_cast<uint16_t>(s.peer->find_attribute(BT_PEER_ROLE_SHORT_VALUE));
  long before;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    before = g_reports;
  }
  s.client->register_for_notification(g_client_if, &s.peer_address,
                                      s.notify_handle);
  return WaitFor([before] { return g_reports > before; });
}

bool BringUpModule(Stack& s) {
  static bt_callbacks_t adapter = AdapterCallbacks();
  static btgatt_client_callbacks_t client = ClientCallbacks();
  static btgatt_server_callbacks_t server{};
  static btgatt_callbacks_t gatt = {sizeof(btgatt_callbacks_t), &client,
                                    &server};
  const bt_hal_module_t* module = nullptr;
  bt_hal_device_t* device = nullptr;
  if (hw_get_module(BT_HARDWARE_MODULE_ID, &module) != 0 ||
      module->open(module, BT_STACK_MODULE_ID, &device) != 0) {
    return false;
  }
  s.bt = device->get_bluetooth_interface();
  if (s.bt->init(&adapter) != BT_STATUS_SUCCESS) return false;
  s.bt->enable(false);
  if (!WaitFor([] { return g_state_on; })) return false;
  s.gatt = static_cast<const btgatt_interface_t*>(
      s.bt->get_profile_interface(BT_PROFILE_GATT_ID));
  if (s.gatt == nullptr || s.gatt->init(&gatt) != BT_STATUS_SUCCESS)
    return false;
  s.client = s.gatt->client;
  return ConnectAndSubscribe(s);
}

bool BringUpLayer(Stack& s) {
  if (!BluetoothInterface::Initialize()) {
    fprintf(stderr, "bench_surface: %s\n",
            BluetoothInterface::LastInitializeError().c_str());
    return false;
  }
  BluetoothInterface::Get()->AddObserver(&g_adapter_observer);
  s.bt = BluetoothInterface::Get()->GetHALInterface();
  s.bt->enable(false);
  if (!WaitFor([] { return g_state_on; })) return false;
  if (!BluetoothGattInterface::Initialize()) return false;
  BluetoothGattInterface::Get()->AddClientObserver(&g_client_observer);
  s.client = BluetoothGattInterface::Get()->GetClientHALInterface();
  return ConnectAndSubscribe(s);
}

void TearDown(Stack& s) {
  if (s.side == Side::kNone) return;
  if (s.side == Side::kLayer && BluetoothGattInterface::IsInitialized()) {
    BluetoothGattInterface::Get()->RemoveClientObserver(&g_client_observer);
    BluetoothGattInterface::CleanUp();
  } else if (s.gatt != nullptr) {
    s.gatt->cleanup();
  }
  if (s.bt != nullptr) {
    s.bt->disable();
    WaitFor([] { return !g_state_on; });
  }
  if (s.side == Side::kLayer) {
    if (BluetoothInterface::IsInitialized()) {
      BluetoothInterface::Get()->RemoveObserver(&g_adapter_observer);
    }
    BluetoothInterface::CleanUp();
  } else if (s.bt != nullptr) {
    s.bt->cleanup();
  }
  s = Stack();
  ResetReports();
}

// The stack brought up by `side`, connected to its peer and subscribed.
Stack& Up(Side side) {
  if (g_stack.side != side) {
    TearDown(g_stack);
    g_stack.side = side;
    g_stack.ok =
        side == Side::kModule ? BringUpModule(g_stack) : BringUpLayer(g_stack);
  }
  return g_stack;
}

// --- The benchmarks
// ------------------------------------------------------------

void BM_PeerNotifications(benchmark::State& state, Side side) {
  Stack& s = Up(side);
  if (!s.ok) return state.SkipWithError("the simulated stack did not come up");
  const uint8_t value[20] = {1, 2, 3};
  constexpr int kBatch = 256;
  for (auto _ : state) {
    long target;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      target = g_notifications + kBatch;
    }
    for (int i = 0; i < kBatch; ++i)
      s.peer->notify(s.notify_handle, value, sizeof(value), 0);
    if (!WaitFor([target] { return g_notifications >= target; })) {
      return state.SkipWithError("notifications went missing");
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK_CAPTURE(BM_PeerNotifications, module, Side::kModule)->UseRealTime();

// One round trip per iteration on the module alone; p50 and p99 as counters
// (microseconds).
void RoundTrip(benchmark::State& state, bool read) {
  Stack& s = Up(Side::kModule);
  if (!s.ok) return state.SkipWithError("the simulated stack did not come up");
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    long target;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      target = g_reports + 1;
    }
    const auto start = Clock::now();
    if (read) {
      s.client->read_characteristic(g_conn_id, s.read_handle, 0);
    } else {
      s.client->listen(g_client_if, true);
    }
    if (!WaitFor([target] { return g_reports >= target; })) {
      return state.SkipWithError("a report went missing");
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start)
                     .count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] =
        us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
}
void BM_ReadRoundTrip(benchmark::State& state) { RoundTrip(state, true); }
void BM_ListenRoundTrip(benchmark::State& state) { RoundTrip(state, false); }
BENCHMARK(BM_ReadRoundTrip)->UseRealTime();
BENCHMARK(BM_ListenRoundTrip)->UseRealTime();

// Registered last, so that the module-alone benchmarks above run first and
// the stack changes hands once.
BENCHMARK_CAPTURE(BM_PeerNotifications, layer, Side::kLayer)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The boundary as the programs install it; tracing off, so that the layer
  // formats no trace line.
  bluetooth::hal::boundary::Install();
  logging::SetVerboseLevel("bluetooth_interface", 0);
  logging::SetVerboseLevel("bluetooth_gatt_interface", 0);
  benchmark::RunSpecifiedBenchmarks();
  TearDown(g_stack);
  benchmark::Shutdown();
  return 0;
}
