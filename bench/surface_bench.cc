// The simulated peer's GATT throughput, through the module's own tables and
// its peer control table, with plain C callbacks as the observer:
//   notifications  notifications per second from the peer to notify_cb (a
//                  batch of 256 sent, all awaited)
//   read           one read_characteristic round trip (call to
//                  read_characteristic_cb), p50 and p99 over the run
//   listen         the baseline round trip of the same run: listen to
//                  listen_cb, a report with no connection and no ATT
// bench/run-bench.sh prints notifications/s against the 100,000/s goal and
// read p99 as a ratio of the listen p99.
#include <benchmark/benchmark.h>

#include <string.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "bthal/hal.h"

namespace {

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

// The predicate runs with g_mutex held, so it may read the globals directly but must not call
// Count, which would lock the same mutex again. It is tested before the first sleep, so a report
// that arrived earlier is not missed. False means ten seconds passed without it holding.
template <typename Pred>
bool WaitFor(Pred pred) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_changed.wait_for(lock, std::chrono::seconds(10), pred);
}

bt_callbacks_t AdapterCallbacks() {
  bt_callbacks_t c{};
  c.size = sizeof(c);
  c.adapter_state_changed_cb = [](bt_state_t state) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // A level rather than a count: any state other than on clears it again.
    g_state_on = state == BT_STATE_ON;
    g_changed.notify_all();
  };
  return c;
}

btgatt_client_callbacks_t ClientCallbacks() {
  btgatt_client_callbacks_t c{};
  c.register_client_cb = [](int, int client_if, bt_uuid_t*) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_client_if = client_if;
    g_changed.notify_all();
  };
  c.open_cb = [](int conn_id, int, int, bt_bdaddr_t*) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_conn_id = conn_id;
    g_changed.notify_all();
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

// Filled step by step in Up. The pointers may still be null after a failed bring-up, so check ok
// before using them.
struct Stack {
  const bt_interface_t* bt = nullptr;
  const btgatt_interface_t* gatt = nullptr;
  const bt_hal_peer_control_t* peer = nullptr;
  uint16_t notify_handle = 0;
  uint16_t read_handle = 0;
  bt_bdaddr_t peer_address{};
  bool ok = false;
};

// Brings the module up once, connected to its peer and subscribed.
Stack& Up() {
  // The static initializer runs once per process, so repeated calls and all three benchmarks share
  // one connection. A failed bring-up is kept as well: later calls see ok false at once instead of
  // trying again.
  static Stack stack = [] {
    Stack s;
    // The tables are static because init receives pointers to them and callbacks go on arriving
    // after this lambda has returned.
    static bt_callbacks_t adapter = AdapterCallbacks();
    static btgatt_client_callbacks_t client = ClientCallbacks();
    static btgatt_server_callbacks_t server{};
    static btgatt_callbacks_t gatt = {sizeof(btgatt_callbacks_t), &client,
                                      &server};
    const bt_hal_module_t* module = nullptr;
    bt_hal_device_t* device = nullptr;
    if (hw_get_module(BT_HARDWARE_MODULE_ID, &module) != 0 ||
        module->open(module, BT_STACK_MODULE_ID, &device) != 0) {
      return s;
    }
    s.bt = device->get_bluetooth_interface();
    s.peer = static_cast<const bt_hal_peer_control_t*>(
        bt_hal_loaded_module_symbol(BT_HAL_PEER_CONTROL_SYMBOL_NAME));
    if (s.peer == nullptr || s.bt->init(&adapter) != BT_STATUS_SUCCESS)
      return s;
    s.bt->enable(false);
    if (!WaitFor([] { return g_state_on; })) return s;
    s.gatt = static_cast<const btgatt_interface_t*>(
        s.bt->get_profile_interface(BT_PROFILE_GATT_ID));
    if (s.gatt == nullptr || s.gatt->init(&gatt) != BT_STATUS_SUCCESS) return s;
    bt_uuid_t uuid{};
    uuid.uu[0] = 0x42;
    s.gatt->client->register_client(&uuid);
    // Ids start at 0, so a value above 0 shows that the callback has delivered one. The connect
    // call below needs this id.
    if (!WaitFor([] { return g_client_if > 0; })) return s;
    s.peer->server_address(&s.peer_address);
    s.gatt->client->connect(g_client_if, &s.peer_address, true,
                            BT_TRANSPORT_LE);
    if (!WaitFor([] { return g_conn_id > 0; })) return s;
    s.notify_handle =
        static_cast<uint16_t>(s.peer->find_attribute(BT_PEER_ROLE_NOTIFY));
    s.read_handle =
        static_cast<uint16_t>(s.peer->find_attribute(BT_PEER_ROLE_SHORT_VALUE));
    long before = g_reports;
    s.gatt->client->register_for_notification(g_client_if, &s.peer_address,
                                              s.notify_handle);
    // Wait for the subscription to be reported before any benchmark asks the peer to notify.
    if (!WaitFor([before] { return g_reports > before; })) return s;
    s.ok = true;
    return s;
  }();
  return stack;
}

void BM_PeerNotifications(benchmark::State& state) {
  Stack& s = Up();
  if (!s.ok) return state.SkipWithError("the simulated stack did not come up");
  const uint8_t value[20] = {1, 2, 3};
  constexpr int kBatch = 256;
  for (auto _ : state) {
    long target;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      // The target is absolute because the counter is never reset: with 512 notifications already
      // counted, this batch waits for 768. The lock is released before sending, since notify_cb
      // needs it to count.
      target = g_notifications + kBatch;
    }
    for (int i = 0; i < kBatch; ++i)
      s.peer->notify(s.notify_handle, value, sizeof(value), 0);
    if (!WaitFor([target] { return g_notifications >= target; })) {
      return state.SkipWithError("notifications went missing");
    }
  }
  // Each iteration is worth 256 items, so the reported rate is notifications per second, not
  // batches.
  state.SetItemsProcessed(state.iterations() * kBatch);
}
// Wall time is needed here: the thread sleeps in WaitFor, and its CPU time would leave that wait
// out and inflate the rate.
BENCHMARK(BM_PeerNotifications)->UseRealTime();

// One round trip per iteration; p50 and p99 as counters (microseconds).
void RoundTrip(benchmark::State& state, bool read) {
  Stack& s = Up();
  if (!s.ok) return state.SkipWithError("the simulated stack did not come up");
  std::vector<double> us;
  // Room for 65536 samples, so that the vector does not reallocate inside the measured loop before
  // then.
  us.reserve(1 << 16);
  for (auto _ : state) {
    long target;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      // Reports carry no identity here, so only one request may be outstanding: with 7 counted,
      // the eighth is taken as this request's answer.
      target = g_reports + 1;
    }
    const auto start = Clock::now();
    if (read) {
      s.gatt->client->read_characteristic(g_conn_id, s.read_handle, 0);
    } else {
      s.gatt->client->listen(g_client_if, true);
    }
    if (!WaitFor([target] { return g_reports >= target; })) {
      return state.SkipWithError("a report went missing");
    }
    // The time includes waking this thread after the callback, for reads and listens alike, which
    // keeps the two comparable.
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start)
                     .count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    // With 200 sorted samples this picks index 198, so one sample lies above it.
    state.counters["p99_us"] =
        us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
}
void BM_ReadRoundTrip(benchmark::State& state) { RoundTrip(state, true); }
void BM_ListenRoundTrip(benchmark::State& state) { RoundTrip(state, false); }
BENCHMARK(BM_ReadRoundTrip)->UseRealTime();
BENCHMARK(BM_ListenRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
