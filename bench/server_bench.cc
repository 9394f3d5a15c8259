// A local GATT server under load: remote reads from the simulated stack's
// remote central (bthal/remote_control.h), each answered from inside
// request_read_cb with send_response, as a server application does, and
// counted when its response_confirmation_cb arrives. Items are reads
// answered, in batches of 64, with at most `in flight` reads sent and not
// yet confirmed:
//   in_flight:1  each read awaited to its confirmation before the next is
//                sent: one read at a time, a round trip
//   in_flight:8  the next read is sent as soon as the central may send one,
//                while up to 8 await their confirmation. The central is one
//                ATT client on one bearer, which sends no request before the
//                last one is answered (ATT's one outstanding request per
//                bearer), so this overlaps each answer's confirmation with
//                the next reads, the most a single remote can ask of a server
// The baseline of the same run is the listen round trip (a report with no
// connection). bench/run-bench.sh prints reads/s of both against the
// 20,000/s goal.
#include <benchmark/benchmark.h>

#include <string.h>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "bthal/hal.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
long g_confirmed = 0;
long g_answered = 0;  // send_response calls that returned
long g_listens = 0;
int g_server_if = 0;
int g_client_if = 0;
int g_service = 0;
int g_char = 0;
// Zero means no connection.
int g_conn_id = 0;
bool g_started = false;
bool g_state_on = false;
const btgatt_server_interface_t* g_server = nullptr;

// Evaluates pred with g_mutex held, so pred must not call Set or lock it again. Returns false if
// pred still fails after 10 seconds, which turns a lost callback into an error instead of a hang.
template <typename Pred>
bool WaitFor(Pred pred) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_changed.wait_for(lock, std::chrono::seconds(10), pred);
}

// Changing the value under the lock means a waiter cannot miss the notification between testing
// its condition and going to sleep.
template <typename F>
void Set(F change) {
  std::lock_guard<std::mutex> lock(g_mutex);
  change();
  g_changed.notify_all();
}

btgatt_server_callbacks_t ServerCallbacks() {
  btgatt_server_callbacks_t c{};
  c.register_server_cb = [](int, int server_if, bt_uuid_t*) {
    Set([=] { g_server_if = server_if; });
  };
  c.service_added_cb = [](int, int, btgatt_srvc_id_t*, int handle) {
    Set([=] { g_service = handle; });
  };
  c.characteristic_added_cb = [](int, int, bt_uuid_t*, int, int handle) {
    Set([=] { g_char = handle; });
  };
  c.service_started_cb = [](int, int, int) { Set([] { g_started = true; }); };
  c.connection_cb = [](int conn_id, int, int connected, bt_bdaddr_t*) {
    Set([=] { g_conn_id = connected ? conn_id : 0; });
  };
  // The application's answer, from inside the request.
  c.request_read_cb = [](int conn_id, int trans_id, bt_bdaddr_t*, int handle,
                         int, bool) {
    btgatt_response_t response;
    memset(&response, 0, sizeof(response));
    response.handle = static_cast<uint16_t>(handle);
    response.len = 8;
    g_server->send_response(conn_id, trans_id, 0, &response);
    Set([] { ++g_answered; });
  };
  c.response_confirmation_cb = [](int, int) { Set([] { ++g_confirmed; }); };
  return c;
}

// Pointers may already be set when a later step failed, so only ok tells whether the stack can be
// used.
struct Stack {
  const btgatt_interface_t* gatt = nullptr;
  const bt_hal_remote_control_t* remote = nullptr;
  bool ok = false;
};

// The static's initialiser runs once, so both benchmarks share one stack. A failed bring-up is
// remembered too and is not retried.
Stack& Up() {
  static Stack stack = [] {
    Stack s;
    // The callback records are static because the stack is given their addresses and calls through
    // them after this lambda has returned.
    static bt_callbacks_t adapter{};
    adapter.size = sizeof(adapter);
    adapter.adapter_state_changed_cb = [](bt_state_t state) {
      Set([=] { g_state_on = state == BT_STATE_ON; });
    };
    static btgatt_client_callbacks_t client{};
    client.register_client_cb = [](int, int client_if, bt_uuid_t*) {
      Set([=] { g_client_if = client_if; });
    };
    client.listen_cb = [](int, int) { Set([] { ++g_listens; }); };
    static btgatt_server_callbacks_t server = ServerCallbacks();
    static btgatt_callbacks_t gatt = {sizeof(btgatt_callbacks_t), &client,
                                      &server};
    const bt_hal_module_t* module = nullptr;
    bt_hal_device_t* device = nullptr;
    if (hw_get_module(BT_HARDWARE_MODULE_ID, &module) != 0 ||
        module->open(module, BT_STACK_MODULE_ID, &device) != 0) {
      return s;
    }
    const bt_interface_t* bt = device->get_bluetooth_interface();
    // Looked up only after the module has been opened, since the symbol comes from the loaded
    // module.
    s.remote = static_cast<const bt_hal_remote_control_t*>(
        bt_hal_loaded_module_symbol(BT_HAL_REMOTE_CONTROL_SYMBOL_NAME));
    if (s.remote == nullptr || bt->init(&adapter) != BT_STATUS_SUCCESS)
      return s;
    bt->enable(false);
    // The state callback, not enable's return value, decides whether the stack came up.
    if (!WaitFor([] { return g_state_on; })) return s;
    s.gatt = static_cast<const btgatt_interface_t*>(
        bt->get_profile_interface(BT_PROFILE_GATT_ID));
    if (s.gatt == nullptr || s.gatt->init(&gatt) != BT_STATUS_SUCCESS) return s;
    // Has to be set before a remote read can arrive, as request_read_cb dereferences it unchecked.
    g_server = s.gatt->server;
    bt_uuid_t uuid{};
    uuid.uu[0] = 0x43;
    s.gatt->client->register_client(&uuid);
    s.gatt->server->register_server(&uuid);
    // Both ids start at 0, so positive values show that both registrations were reported. The
    // callbacks ignore the status, so a refusal that leaves an id at 0 ends as a timeout here.
    if (!WaitFor([] { return g_server_if > 0 && g_client_if > 0; })) return s;
    btgatt_srvc_id_t id{};
    id.uuid.uu[0] = 0x44;
    id.is_primary = 1;
    s.gatt->server->add_service(g_server_if, &id, 4);
    // Each step waits for its callback because the next one needs the result: the characteristic
    // is added under the handle stored here.
    if (!WaitFor([] { return g_service > 0; })) return s;
    uuid.uu[0] = 0x45;
    s.gatt->server->add_characteristic(g_server_if, g_service, &uuid,
                                       BTGATT_CHAR_PROP_READ, BTGATT_PERM_READ);
    if (!WaitFor([] { return g_char > 0; })) return s;
    s.gatt->server->start_service(g_server_if, g_service, BT_TRANSPORT_LE);
    if (!WaitFor([] { return g_started; })) return s;
    // The central connects last, so the service is already started when the first read comes.
    if (s.remote->central_connect() != 0 ||
        !WaitFor([] { return g_conn_id > 0; }))
      return s;
    s.ok = true;
    return s;
  }();
  return stack;
}

void BM_ServerReadsAnswered(benchmark::State& state) {
  Stack& s = Up();
  if (!s.ok)
    return state.SkipWithError("the simulated stack's server did not come up");
  const long in_flight = state.range(0);
  constexpr long kBatch = 64;
  long sent;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    sent = g_confirmed;
  }
  for (auto _ : state) {
    const long target = sent + kBatch;
    while (sent < target) {
      // The central is free once the previous read was answered; the window
      // bounds the reads whose confirmation is still to come.
      if (!WaitFor([&] {
            return g_answered == sent && sent - g_confirmed < in_flight;
          })) {
        return state.SkipWithError("a read went unanswered");
      }
      if (s.remote->central_read(static_cast<uint16_t>(g_char), 0) != 0) {
        return state.SkipWithError("the central could not read");
      }
      ++sent;
    }
    if (!WaitFor([target] { return g_confirmed >= target; })) {
      return state.SkipWithError("a response went missing");
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ServerReadsAnswered)
    ->ArgName("in_flight")
    ->Arg(1)
    ->Arg(8)
    ->UseRealTime();

void BM_ListenBaseline(benchmark::State& state) {
  Stack& s = Up();
  if (!s.ok)
    return state.SkipWithError("the simulated stack's server did not come up");
  for (auto _ : state) {
    long target;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      // The same scheme as for reads, so the two benchmarks share the cost of locking and waking
      // and differ in the operation itself.
      target = g_listens + 1;
    }
    // The result is not examined; a listen that produces no report shows up as the timeout below.
    s.gatt->client->listen(g_client_if, true);
    if (!WaitFor([target] { return g_listens >= target; })) {
      return state.SkipWithError("a listen report went missing");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ListenBaseline)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
