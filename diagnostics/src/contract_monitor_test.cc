// The HAL boundary, the session record and the contract monitor, driven by
// the steerable test module: a callback on the thread that holds an
// interface lock fails instead of deadlocking (recording or not), each
// contract rule is reported under its number, a clean run reports nothing,
// and the record holds what crossed the boundary, unchanged.

#include "diagnostics/contract_monitor.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/hal_boundary.h"
#include "diagnostics/hal_record.h"
#include "service/hal/bluetooth_gatt_interface.h"
#include "service/hal/bluetooth_interface.h"
#include "service/hal/testing/test_hal.h"

namespace bluetooth {
namespace hal {
namespace {

using GattClientObserver = BluetoothGattInterface::ClientObserver;

// A bring-up or clean-up that has not returned by then has deadlocked.
constexpr std::chrono::seconds kHangBound{20};

// Runs `work` on a thread of its own and waits for it at most kHangBound.
// A hang cannot be undone (the thread waits for ever on a lock), so it ends
// the process with a message rather than letting the binary hang.
void RunBounded(const std::string& what, const std::function<void()>& work) {
  // Fulfilled only after work has returned, so the wait below covers the whole of work and not
  // merely the start of the thread.
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread runner([&] {
    work();
    done.set_value();
  });
  // Returning early is no way out either: destroying a std::thread that is still joinable
  // terminates the process, and the runner refers to locals of this frame.
  if (finished.wait_for(kHangBound) != std::future_status::ready) {
    fprintf(stderr, "%s did not return within %lld s: it deadlocked\n",
            what.c_str(), static_cast<long long>(kHangBound.count()));
    std::abort();
  }
  runner.join();
}

// Shows whether a callback got through the boundary to the layer's observers, and with which
// arguments. The fields are atomic because the module's thread may write them while the test
// thread reads.
class CountingObserver : public BluetoothInterface::Observer {
 public:
  void AdapterStateChangedCallback(bt_state_t) override { ++calls; }
  void AdapterPropertiesChangedCallback(bt_status_t, int num,
                                        bt_property_t* properties) override {
    ++calls;
    last_count = num;
    last_properties = properties;
  }
  std::atomic<int> calls{0};
  std::atomic<int> last_count{0};
  // Used only as an address to compare, to show that the module's own pointer came through.
  std::atomic<bt_property_t*> last_properties{nullptr};
};

// Overrides only the listen callback, which is the one the GATT deadlock cases fire.
class CountingClientObserver : public GattClientObserver {
 public:
  void ListenCallback(BluetoothGattInterface*, int, int) override { ++calls; }
  std::atomic<int> calls{0};
};

// Each case starts with both interfaces down and no noted violation, after one full bring-up has
// given the module the layer's callback records.
class ContractMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    boundary::Install();
    ASSERT_EQ(0, setenv("BT_HAL_MODULE", test_hal::kTestHalPath, 1));
    test_hal::Reset();
    // One bring-up, so that the module holds the layer's records from the
    // start of every case.
    ASSERT_TRUE(BluetoothInterface::Initialize());
    ASSERT_TRUE(BluetoothGattInterface::Initialize());
    // GATT goes down before the adapter, the reverse of the bring-up. TearDown and the cases keep
    // the same order.
    BluetoothGattInterface::CleanUp();
    BluetoothInterface::CleanUp();
    // Taking the violations also empties the list, so what a case finds there later is its own.
    record::TakeHardViolations();
  }

  void TearDown() override {
    test_hal::Reset();
    // A failed ASSERT leaves a case early with interfaces still up, while many cases have taken
    // them down already, so each is asked before it is cleaned up.
    if (BluetoothGattInterface::IsInitialized())
      BluetoothGattInterface::CleanUp();
    if (BluetoothInterface::IsInitialized()) BluetoothInterface::CleanUp();
    record::SetCaptureForTesting(false);
    record::TakeHardViolations();
  }

  static const bt_callbacks_t* Adapter() {
    return test_hal::AdapterCallbacks();
  }
};

struct DeadlockCase {
  const char* name;
  const char* operation;  // fires the callback from inside this one
  // True fires client.listen and brings the GATT interface up as well; false fires
  // adapter_state_changed with the adapter alone.
  bool gatt;
  // What the violation's text has to begin with; the rest of the text is left open.
  const char* message;
};

TEST_F(ContractMonitorTest,
       CallbackOnTheLockHoldersThreadFailsInsteadOfHanging) {
  const DeadlockCase cases[] = {
      {"adapter callback inside cleanup", "cleanup", false,
       "HAL contract rule 3: adapter_state_changed was called on the thread "
       "that is inside the adapter interface's cleanup, which holds the "
       "interface lock; the callback was dropped instead of waiting for that "
       "lock for ever"},
      {"adapter callback inside bring-up", "set_os_callouts", false,
       "HAL contract rule 3: adapter_state_changed was called on the thread "
       "that is inside the adapter interface's init"},
      {"GATT callback inside init", "gatt.init", true,
       "HAL contract rule 3: client.listen was called on the thread that is "
       "inside the GATT interface's init"},
      {"GATT callback inside cleanup", "gatt.cleanup", true,
       "HAL contract rule 3: client.listen was called on the thread that is "
       "inside the GATT interface's cleanup"},
  };
  // The drop must not depend on recording, so each case runs in both modes.
  for (const bool capturing : {false, true}) {
    for (const DeadlockCase& c : cases) {
      const std::string label =
          std::string(c.name) + (capturing ? ", recording" : ", not recording");
      record::SetCaptureForTesting(capturing);
      record::BeginTest(label);
      test_hal::Reset();
      CountingObserver adapter_observer;
      CountingClientObserver client_observer;
      // The hook runs on the thread that made the module call, while the layer is still inside
      // that operation. This is how the callback lands on the thread that holds the interface
      // lock. It refers to the loop variable, so it is taken out before the iteration ends.
      test_hal::SetCallHook([&c](const char* operation) {
        if (strcmp(operation, c.operation) != 0) return;
        if (c.gatt) {
          test_hal::GattCallbacks()->client->listen_cb(0, 1);
        } else {
          test_hal::AdapterCallbacks()->adapter_state_changed_cb(BT_STATE_ON);
        }
      });
      // Without the drop this is where the run would hang. An ASSERT in the lambda leaves only the
      // lambda, and the checks after it still run.
      RunBounded(label, [&] {
        ASSERT_TRUE(BluetoothInterface::Initialize());
        BluetoothInterface::Get()->AddObserver(&adapter_observer);
        if (c.gatt) {
          ASSERT_TRUE(BluetoothGattInterface::Initialize());
          BluetoothGattInterface::Get()->AddClientObserver(&client_observer);
          BluetoothGattInterface::CleanUp();
        }
        BluetoothInterface::Get()->RemoveObserver(&adapter_observer);
        BluetoothInterface::CleanUp();
      });
      test_hal::SetCallHook(nullptr);

      const std::vector<std::string> violations = record::TakeHardViolations();
      // Exactly one: the callback is fired from one operation, and a second violation would mean
      // that another call was dropped too.
      ASSERT_EQ(1u, violations.size()) << label;
      // rfind with position 0 can match only at the very start, which makes this a test for a
      // prefix.
      EXPECT_EQ(0u, violations[0].rfind(c.message, 0))
          << label << ": " << violations[0];
      EXPECT_EQ(0, adapter_observer.calls.load()) << label;
      EXPECT_EQ(0, client_observer.calls.load()) << label;

      // There is a record only while capturing, so the checks below the continue apply to the
      // second round alone.
      std::shared_ptr<record::TestRecord> done = record::EndTest();
      if (!capturing) {
        EXPECT_EQ(nullptr, done) << label;
        continue;
      }
      ASSERT_NE(nullptr, done);
      bool dropped_callback = false;
      for (const record::Event& e : done->events) {
        // A dropped callback still appears in the record, marked as dropped, so a reader can see
        // that the module sent it.
        if (e.kind == record::EventKind::kCallback && e.dropped) {
          dropped_callback = true;
        }
      }
      EXPECT_TRUE(dropped_callback) << label;
      ASSERT_EQ(1u, done->warnings.size()) << label;
      // The same text goes to both places, as OnHardViolation passes one message to the violations
      // and to the warnings.
      EXPECT_EQ(violations[0], done->warnings[0]) << label;
    }
  }
}

// The thread event takes no lock, so the deadlock check never drops it: on
// the thread inside init or cleanup it is recorded as delivered and fails
// nothing.
TEST_F(ContractMonitorTest, ThreadEventOnTheLockHoldersThreadIsNeverDropped) {
  // The first operation is called during the adapter's init, the second during its cleanup, so
  // both stretches under the lock are covered.
  for (const char* operation : {"set_os_callouts", "cleanup"}) {
    record::SetCaptureForTesting(true);
    record::BeginTest(operation);
    test_hal::Reset();
    test_hal::SetCallHook([operation](const char* called) {
      if (strcmp(called, operation) == 0) {
        test_hal::AdapterCallbacks()->thread_evt_cb(ASSOCIATE_JVM);
      }
    });
    RunBounded(operation, [] {
      ASSERT_TRUE(BluetoothInterface::Initialize());
      BluetoothInterface::CleanUp();
    });
    test_hal::SetCallHook(nullptr);
    EXPECT_TRUE(record::TakeHardViolations().empty()) << operation;
    std::shared_ptr<record::TestRecord> done = record::EndTest();
    ASSERT_NE(nullptr, done) << operation;
    // Checked to be 1 after the loop; without the count, a record that held no thread event would
    // pass unnoticed.
    int delivered = 0;
    for (const record::Event& e : done->events) {
      if (e.kind != record::EventKind::kCallback || e.name != "thread_evt") {
        continue;
      }
      EXPECT_FALSE(e.dropped) << operation;
      ++delivered;
    }
    EXPECT_EQ(1, delivered) << operation;
  }
}

// What a case does to the module's records after the adapter came up (and
// the GATT profile, where it says so), on the test thread.
struct RuleCase {
  const char* name;
  // Being a set, it counts a rule reported twice in a case once. Empty means that the case must
  // stay quiet.
  std::set<int> rules;  // the rule numbers it must bring, and no other
  // Runs with recording on and the adapter up. It may take the interfaces down itself, as the loop
  // asks before cleaning up.
  std::function<void()> act;
};

// The bytes after the four letters are zero-filled by the initialiser. The entries below with
// lengths 249 and 5 rely on that.
bt_bdname_t g_name = {{'n', 'a', 'm', 'e'}};
// Larger than the 250 bytes that g_too_long claims, so reading the claimed length stays inside the
// array.
uint8_t g_long_name[300];
bt_property_t g_good[1] = {{BT_PROPERTY_BDNAME, 4, g_name.name}};
bt_property_t g_too_long[1] = {{BT_PROPERTY_BDNAME, 250, g_long_name}};
// The same name as a whole terminated buffer, and with its terminator
// counted but not the rest of the buffer.
bt_property_t g_full_buffer[1] = {{BT_PROPERTY_BDNAME, 249, g_name.name}};
// Length 5 takes in the four letters and the zero at index 4, which CheckProperties sees as the
// last counted byte.
bt_property_t g_counted_nul[1] = {{BT_PROPERTY_BDNAME, 5, g_name.name}};
bt_property_t g_empty_name[1] = {{BT_PROPERTY_BDNAME, 0, g_name.name}};
// Not a name, so the name lengths do not apply, and the null value is the only breach.
bt_property_t g_null_value[1] = {{BT_PROPERTY_CLASS_OF_DEVICE, 4, nullptr}};
// The value is present and its length is positive, so the type is the only thing to report.
bt_property_t g_unknown_type[1] = {
    {static_cast<bt_property_type_t>(99), 4, g_name.name}};

// On the module's thread no operation of the caller is running, so these callbacks do not bring
// rule 3. Callers check results and let captured locals go straight afterwards, so they rely on
// work being finished on return.
void OnHalThread(const std::function<void()>& work) {
  test_hal::RunOnHalThread(work);
}

// A congestion_cb of `side` ("client" or "server") as the boundary passes it
// to the monitor.
void Congest(const std::string& side, int conn_id, int congested) {
  // The third number stays at its default, as CheckGattCallback reads it only for
  // server.connection.
  contract::CheckGattCallback((side + ".congestion").c_str(), true, conn_id,
                              congested);
}

TEST_F(ContractMonitorTest, EachRuleIsReportedUnderItsNumber) {
  // Taken before the loop brings the adapter up. It is already filled because SetUp ran one
  // bring-up, and the cases go on using it after their own clean-ups.
  const bt_callbacks_t* cb = Adapter();
  ASSERT_NE(nullptr, cb);
  const RuleCase cases[] = {
      {"clean run",
       {},
       [cb] {
         // Each state report here answers a request, ON after enable and OFF after disable. The
         // properties cover the forms that must pass: a 4-byte name, a whole 249-byte buffer, and
         // a null array with count 0.
         const bt_interface_t* hal =
             BluetoothInterface::Get()->GetHALInterface();
         hal->enable(false);
         OnHalThread([cb] { cb->adapter_state_changed_cb(BT_STATE_ON); });
         hal->get_adapter_property(BT_PROPERTY_BDNAME);
         OnHalThread(
             [cb] { cb->adapter_properties_cb(BT_STATUS_SUCCESS, 1, g_good); });
         OnHalThread([cb] {
           cb->adapter_properties_cb(BT_STATUS_SUCCESS, 1, g_full_buffer);
         });
         OnHalThread([cb] {
           cb->adapter_properties_cb(BT_STATUS_SUCCESS, 0, nullptr);
         });
         hal->start_discovery();
         OnHalThread(
             [cb] { cb->discovery_state_changed_cb(BT_DISCOVERY_STARTED); });
         hal->disable();
         OnHalThread([cb] { cb->adapter_state_changed_cb(BT_STATE_OFF); });
       }},
      {"callback on the calling thread inside an operation",
       {3},
       [cb] {
         // Fired from the hook, the callback runs on the thread that called enable. ON differs
         // from the known OFF, so rule 9 has nothing to add to rule 3.
         test_hal::SetCallHook([cb](const char* operation) {
           if (strcmp(operation, "enable") == 0) {
             cb->adapter_state_changed_cb(BT_STATE_ON);
           }
         });
         BluetoothInterface::Get()->GetHALInterface()->enable(false);
         test_hal::SetCallHook(nullptr);
       }},
      {"callback before init returned",
       {6},
       [cb] {
         // The loop has already brought the adapter up. It has to go down first, or there would be
         // no init call for the hook to catch.
         BluetoothInterface::CleanUp();
         // From another thread while init runs. The thread event takes no
         // lock, so the module's thread is done before init returns.
         test_hal::SetCallHook([cb](const char* operation) {
           if (strcmp(operation, "init") != 0) return;
           OnHalThread([cb] { cb->thread_evt_cb(ASSOCIATE_JVM); });
         });
         ASSERT_TRUE(BluetoothInterface::Initialize());
         test_hal::SetCallHook(nullptr);
       }},
      {"callback after cleanup returned",
       {6},
       [cb] {
         BluetoothInterface::CleanUp();
         // CheckAdapterState returns early while the adapter is down, so this OFF brings rule 6
         // but not rule 9.
         OnHalThread([cb] { cb->adapter_state_changed_cb(BT_STATE_OFF); });
       }},
      {"a GATT callback carrying a closed connection's conn_id",
       {14},
       [] {
         ASSERT_TRUE(BluetoothGattInterface::Initialize());
         const btgatt_client_callbacks_t* client =
             test_hal::GattCallbacks()->client;
         OnHalThread([client] {
           bt_bdaddr_t bda = {{1, 2, 3, 4, 5, 6}};
           // The arguments start with conn_id 5 and status 0, which enters 5 as open. The close
           // puts it in the closed set, so of the two search_complete calls only the last brings
           // rule 14.
           client->open_cb(5, 0, 1, &bda);
           client->search_complete_cb(5, 0);  // while open: fine
           client->close_cb(5, 0, 1, &bda);
           client->search_complete_cb(5, 0);
         });
         BluetoothGattInterface::CleanUp();
       }},
      {"a reused conn_id is open again",
       {},
       [] {
         ASSERT_TRUE(BluetoothGattInterface::Initialize());
         const btgatt_client_callbacks_t* client =
             test_hal::GattCallbacks()->client;
         OnHalThread([client] {
           bt_bdaddr_t bda = {{1, 2, 3, 4, 5, 6}};
           client->open_cb(6, 0, 1, &bda);
           client->close_cb(6, 0, 1, &bda);
           // A second open with status 0 takes 6 out of the closed set, so the search_complete
           // after it is no breach.
           client->open_cb(6, 0, 1, &bda);
           client->search_complete_cb(6, 0);
         });
         BluetoothGattInterface::CleanUp();
       }},
      // The layer's records leave congestion_cb empty: the monitor is asked
      // directly for it, between connection reports that cross the boundary.
      {"congestion in turn on open connections of either side",
       {},
       [] {
         ASSERT_TRUE(BluetoothGattInterface::Initialize());
         const btgatt_callbacks_t* gatt = test_hal::GattCallbacks();
         OnHalThread([gatt] {
           bt_bdaddr_t bda = {{1, 2, 3, 4, 5, 6}};
           gatt->client->open_cb(5, 0, 1, &bda);
           // Conn_id 5 with connected 1, the same conn_id that the client has just opened.
           gatt->server->connection_cb(5, 2, 1, &bda);
         });
         // Both sides report 1, 0, 1, 0 for conn_id 5. With one view for both, the server's first
         // 1 would count as a repeat of the client's.
         for (int congested : {1, 0, 1, 0}) {
           Congest("client", 5, congested);
           Congest("server", 5, congested);
         }
         BluetoothGattInterface::CleanUp();
       }},
      {"congestion for a conn_id never opened",
       {59},
       [] {
         ASSERT_TRUE(BluetoothGattInterface::Initialize());
         // 9 is in neither the open nor the closed books, so the report belongs to no known
         // connection.
         Congest("client", 9, 1);
         BluetoothGattInterface::CleanUp();
       }},
      {"server congestion for a conn_id only the client has open",
       {59},
       [] {
         ASSERT_TRUE(BluetoothGattInterface::Initialize());
         const btgatt_callbacks_t* gatt = test_hal::GattCallbacks();
         OnHalThread([gatt] {
           bt_bdaddr_t bda = {{1, 2, 3, 4, 5, 6}};
           gatt->client->open_cb(7, 0, 1, &bda);
         });
         // The open of 7 went into the client's view. The server's view is looked up here and does
         // not have it.
         Congest("server", 7, 1);
         BluetoothGattInterface::CleanUp();
       }},
      {"client congestion after close_cb (rule 59, not 14)",
       {59},
       [] {
         ASSERT_TRUE(BluetoothGattInterface::Initialize());
         const btgatt_client_callbacks_t* client =
             test_hal::GattCallbacks()->client;
         bt_bdaddr_t bda = {{1, 2, 3, 4, 5, 6}};
         OnHalThread([client, &bda] { client->open_cb(5, 0, 1, &bda); });
         Congest("client", 5, 1);
         OnHalThread([client, &bda] { client->close_cb(5, 0, 1, &bda); });
         // After a 1 the 0 would be in turn, so only the close makes this a breach. 5 is in the
         // client's closed set too, but a congestion report does not get as far as the rule 14
         // check.
         Congest("client", 5, 0);
         BluetoothGattInterface::CleanUp();
       }},
      {"server congestion after connection_cb with connected 0",
       {59},
       [] {
         ASSERT_TRUE(BluetoothGattInterface::Initialize());
         const btgatt_server_callbacks_t* server =
             test_hal::GattCallbacks()->server;
         bt_bdaddr_t bda = {{1, 2, 3, 4, 5, 6}};
         OnHalThread(
             [server, &bda] { server->connection_cb(1001, 2, 1, &bda); });
         Congest("server", 1001, 1);
         // Connected 0 is the server's close report; it moves 1001 from the open connections to
         // the closed ones.
         OnHalThread(
             [server, &bda] { server->connection_cb(1001, 2, 0, &bda); });
         Congest("server", 1001, 0);
         BluetoothGattInterface::CleanUp();
       }},
      {"congestion repeating its state",
       {59},
       [] {
         ASSERT_TRUE(BluetoothGattInterface::Initialize());
         OnHalThread([] {
           bt_bdaddr_t bda = {{1, 2, 3, 4, 5, 6}};
           test_hal::GattCallbacks()->client->open_cb(5, 0, 1, &bda);
         });
         Congest("client", 5, 1);
         // The first 1 is stored as the last report, and this second 1 equals it.
         Congest("client", 5, 1);
         BluetoothGattInterface::CleanUp();
       }},
      {"a connection's first congestion report saying false",
       {59},
       [] {
         ASSERT_TRUE(BluetoothGattInterface::Initialize());
         OnHalThread([] {
           bt_bdaddr_t bda = {{1, 2, 3, 4, 5, 6}};
           test_hal::GattCallbacks()->server->connection_cb(5, 2, 1, &bda);
         });
         // The connection has no report yet, so a false here is a wrong start and not a repeat.
         Congest("server", 5, 0);
         BluetoothGattInterface::CleanUp();
       }},
      {"a callback that no operation causes",
       {20},
       [] {
         // The layer's own record leaves these entries empty, so the
         // monitor is asked directly, as the boundary asks it for a record
         // that fills them (the surface suite's).
         bluetooth::hal::contract::CheckGattCallback("client.scan_parameters",
                                                     false, 0, 0);
       }},
      {"GATT callback after the GATT cleanup returned",
       {6},
       [] {
         // The adapter stays up and only the GATT side goes down, so the warning shows that each
         // side is judged by its own phase.
         ASSERT_TRUE(BluetoothGattInterface::Initialize());
         BluetoothGattInterface::CleanUp();
         OnHalThread(
             [] { test_hal::GattCallbacks()->client->listen_cb(0, 1); });
       }},
      {"properties with a positive count and a null array",
       {7},
       [cb] {
         OnHalThread([cb] {
           // The null array ends the check before any entry is read.
           cb->adapter_properties_cb(BT_STATUS_SUCCESS, 2, nullptr);
         });
       }},
      {"properties with a negative count",
       {7},
       [cb] {
         // The array is a good one, so the negative count is the only breach.
         OnHalThread([cb] {
           cb->adapter_properties_cb(BT_STATUS_SUCCESS, -1, g_good);
         });
       }},
      {"a name whose length counts its terminator",
       {8},
       [cb] {
         OnHalThread([cb] {
           cb->adapter_properties_cb(BT_STATUS_SUCCESS, 1, g_counted_nul);
         });
       }},
      {"a name of 250 bytes",
       {8},
       [cb] {
         // 250 is one more than the longest name allowed.
         OnHalThread([cb] {
           cb->adapter_properties_cb(BT_STATUS_SUCCESS, 1, g_too_long);
         });
       }},
      {"a name of 0 bytes",
       {8},
       [cb] {
         // The value pointer is set, so the zero length alone brings the warning.
         OnHalThread([cb] {
           cb->adapter_properties_cb(BT_STATUS_SUCCESS, 1, g_empty_name);
         });
       }},
      {"a positive length with a null value",
       {8},
       [cb] {
         OnHalThread([cb] {
           cb->adapter_properties_cb(BT_STATUS_SUCCESS, 1, g_null_value);
         });
       }},
      {"a repeated state without a request",
       {9},
       [cb] {
         // The request made by enable covers the first ON. The second finds no request waiting and
         // the same state already known.
         BluetoothInterface::Get()->GetHALInterface()->enable(false);
         OnHalThread([cb] { cb->adapter_state_changed_cb(BT_STATE_ON); });
         OnHalThread([cb] { cb->adapter_state_changed_cb(BT_STATE_ON); });
       }},
      {"an unnamed adapter state",
       {10},
       [cb] {
         // 7 differs from the known OFF, so it is no repeat, and only the unnamed value is
         // reported.
         OnHalThread([cb] {
           cb->adapter_state_changed_cb(static_cast<bt_state_t>(7));
         });
       }},
      {"an unnamed discovery state",
       {10},
       [cb] {
         OnHalThread([cb] {
           cb->discovery_state_changed_cb(static_cast<bt_discovery_state_t>(5));
         });
       }},
      {"an unnamed property type",
       {10},
       [cb] {
         OnHalThread([cb] {
           cb->adapter_properties_cb(BT_STATUS_SUCCESS, 1, g_unknown_type);
         });
       }},
  };
  for (const RuleCase& c : cases) {
    record::SetCaptureForTesting(true);
    test_hal::Reset();
    // The record is opened before the bring-up and closed after the clean-up, so a warning from
    // either one counts against the case too.
    record::BeginTest(c.name);
    ASSERT_TRUE(BluetoothInterface::Initialize()) << c.name;
    c.act();
    if (BluetoothGattInterface::IsInitialized())
      BluetoothGattInterface::CleanUp();
    if (BluetoothInterface::IsInitialized()) BluetoothInterface::CleanUp();
    std::shared_ptr<record::TestRecord> done = record::EndTest();
    ASSERT_NE(nullptr, done);
    std::set<int> rules;
    for (const record::Event& e : done->events) {
      if (e.kind != record::EventKind::kWarning) continue;
      rules.insert(e.rule);
      // The number in the text has to agree with the event's rule field.
      EXPECT_EQ(0u,
                e.message.rfind(
                    "HAL contract rule " + std::to_string(e.rule) + ": ", 0))
          << c.name << ": " << e.message;
    }
    // Comparing whole sets fails a case both for a rule that did not come and for one that should
    // not have.
    EXPECT_EQ(c.rules, rules) << c.name;
    // Even the rule 3 case notes no hard violation: its callback comes inside enable and not
    // inside an interface's init or cleanup, so it is only a warning.
    EXPECT_TRUE(record::TakeHardViolations().empty()) << c.name;
  }
}

// Expects one JSON value on each line. parse throws on a malformed line, which fails the calling
// test.
std::vector<nlohmann::json> ReadLines(const std::string& path) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

TEST_F(ContractMonitorTest, RecordHoldsDecodedCallsAndCallbacksUnchanged) {
  // mkdtemp writes the directory's real name over the six X, so this must be a writable array and
  // not a pointer to a literal.
  char dir_template[] = "/tmp/bt_record_testXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir_template));
  const std::string dir = dir_template;
  record::SetCaptureForTesting(true, dir);
  // The slash would split the file name into directories, so it becomes an underscore there. The
  // header line checked below still has the name with its slash.
  const std::string path = record::BeginTest("Suite.Case/1", "iteration2");
  EXPECT_EQ(dir + "/Suite.Case_1.iteration2.jsonl", path);

  ASSERT_TRUE(BluetoothInterface::Initialize());
  CountingObserver observer;
  BluetoothInterface::Get()->AddObserver(&observer);
  const bt_interface_t* hal = BluetoothInterface::Get()->GetHALInterface();
  // The layer works on the recording copy; the module still counts the call.
  EXPECT_NE(test_hal::AdapterTable(), hal);
  char name[] = "Renamed";
  // 7 counts the letters of "Renamed" and leaves out the terminator, as rule 8 wants.
  bt_property_t property = {BT_PROPERTY_BDNAME, 7, name};
  EXPECT_EQ(BT_STATUS_SUCCESS, hal->set_adapter_property(&property));
  EXPECT_EQ(1, test_hal::CallCount("set_adapter_property"));
  const bt_bdaddr_t address = {{0x22, 0x22, 0x22, 0x22, 0x22, 0x2A}};
  hal->create_bond(&address, BT_TRANSPORT_BR_EDR);
  // Callbacks reach the observers with the module's own pointers.
  OnHalThread([] {
    test_hal::AdapterCallbacks()->adapter_properties_cb(BT_STATUS_SUCCESS, 1,
                                                        g_good);
  });
  EXPECT_EQ(1, observer.last_count.load());
  EXPECT_EQ(g_good, observer.last_properties.load());
  // A module that calls back on the caller's thread, inside an operation.
  test_hal::SetCallHook([](const char* operation) {
    // This callback comes back on the test thread, which gives the record an event whose thread
    // differs from that of the properties callback above.
    if (strcmp(operation, "start_discovery") == 0) {
      test_hal::AdapterCallbacks()->discovery_state_changed_cb(
          BT_DISCOVERY_STARTED);
    }
  });
  hal->start_discovery();
  test_hal::SetCallHook(nullptr);

  ASSERT_TRUE(BluetoothGattInterface::Initialize());
  const btgatt_server_interface_t* server =
      BluetoothGattInterface::Get()->GetServerHALInterface();
  // Zeroed first, so that apart from the one UUID byte set below the rest prints as zeros.
  btgatt_srvc_id_t srvc_id = {};
  srvc_id.uuid.uu[0] = 0xab;
  srvc_id.inst_id = 3;
  srvc_id.is_primary = 1;
  server->add_service(5, &srvc_id, 4);
  EXPECT_EQ(1, test_hal::CallCount("server.add_service"));
  BluetoothGattInterface::CleanUp();
  BluetoothInterface::Get()->RemoveObserver(&observer);
  BluetoothInterface::CleanUp();
  // The file is read only after the session has ended, so the events of the clean-up are in it as
  // well.
  std::shared_ptr<record::TestRecord> done = record::EndTest();

  const std::vector<nlohmann::json> lines = ReadLines(path);
  ASSERT_GT(lines.size(), 1u);
  EXPECT_EQ("test", lines[0]["kind"]);
  EXPECT_EQ("Suite.Case/1", lines[0]["name"]);
  EXPECT_EQ("bluetooth", lines[0]["module"]["id"]);
  EXPECT_EQ("test-only HAL module", lines[0]["module"]["name"]);
  EXPECT_EQ(test_hal::kTestHalPath, lines[0]["module"]["path"]);
  // Compared further down with the tid of the callbacks, to tell the module's thread from this
  // one.
  const int test_tid = lines[0]["test_tid"];
  size_t events = 0;
  // contains adds 1 for each line with a seq field. The total must equal the events held in
  // memory, so none was lost on the way to the file.
  for (const nlohmann::json& line : lines) events += line.contains("seq");
  EXPECT_EQ(done->events.size(), events);

  // Gives the first line that matches both kind and name, or a null value when there is none. The
  // kind is needed because a call, its return and a warning can share one name.
  auto find = [&](const std::string& kind, const std::string& name) {
    for (const nlohmann::json& line : lines) {
      if (line.value("kind", "") == kind && line.value("name", "") == name)
        return line;
    }
    return nlohmann::json();
  };
  const nlohmann::json set = find("call", "set_adapter_property");
  ASSERT_FALSE(set.is_null());
  EXPECT_EQ("test", set["thread"]);
  EXPECT_EQ("BT_PROPERTY_BDNAME", set["args"]["property"]["type"]);
  EXPECT_EQ(7, set["args"]["property"]["len"]);
  // Two hex digits for each of the 7 bytes, from 52 for R to 64 for d.
  EXPECT_EQ("52656e616d6564", set["args"]["property"]["hex"]);
  EXPECT_EQ("Renamed", set["args"]["property"]["text"]);
  EXPECT_EQ("BT_STATUS_SUCCESS",
            find("return", "set_adapter_property")["result"]);
  const nlohmann::json bond = find("call", "create_bond");
  EXPECT_EQ("22:22:22:22:22:2A", bond["args"]["bd_addr"]);
  EXPECT_EQ(1, bond["args"]["transport"]);
  const nlohmann::json service = find("call", "server.add_service");
  EXPECT_EQ(5, service["args"]["server_if"]);
  // The byte stored in uu[0], 0xab, leads the printed text.
  EXPECT_EQ("ab000000-0000-0000-0000-000000000000",
            service["args"]["srvc_id"]["uuid"]);
  EXPECT_EQ(3, service["args"]["srvc_id"]["inst_id"]);
  EXPECT_EQ(4, service["args"]["num_handles"]);
  const nlohmann::json props = find("callback", "adapter_properties");
  EXPECT_EQ("module", props["thread"]);
  // The callback was run through OnHalThread, so it must carry another thread's id than the
  // test's.
  EXPECT_NE(test_tid, props["tid"]);
  EXPECT_EQ("name", props["args"]["properties"][0]["text"]);
  // The callback on the caller's thread shows as such, with its warning.
  const nlohmann::json inside = find("callback", "discovery_state_changed");
  EXPECT_EQ("test", inside["thread"]);
  EXPECT_EQ(test_tid, inside["tid"]);
  EXPECT_EQ("BT_DISCOVERY_STARTED", inside["args"]["state"]);
  const nlohmann::json warning = find("warning", "discovery_state_changed");
  EXPECT_EQ(3, warning["rule"]);
  EXPECT_EQ(
      "HAL contract rule 3: discovery_state_changed was called on the "
      "calling thread inside start_discovery",
      warning["message"]);
  // Timestamps never go back.
  int64_t last_t = 0;
  // seq counts from 1 without gaps in file order. Two events may share a timestamp, but a later
  // line may not have a smaller one.
  int seq = 0;
  for (const nlohmann::json& line : lines) {
    if (!line.contains("seq")) continue;
    EXPECT_GE(line["t_ns"].get<int64_t>(), last_t);
    EXPECT_EQ(++seq, line["seq"]);
    last_t = line["t_ns"];
  }

  // rmdir removes only an empty directory, so the file has to go first.
  std::remove(path.c_str());
  rmdir(dir.c_str());
}

TEST_F(ContractMonitorTest, RecentEventsNameTheLastEventsInOrder) {
  // Without capturing there are no events to tell of, and the text is empty.
  record::SetCaptureForTesting(false);
  EXPECT_EQ("", record::RecentEventsText());
  record::SetCaptureForTesting(true);
  record::BeginTest("Recent");
  ASSERT_TRUE(BluetoothInterface::Initialize());
  BluetoothInterface::Get()->GetHALInterface()->enable(false);
  // The last argument marks the wait as timed out, which the text has to say.
  record::NoteWait("adapter state report", record::NowNs(), true);
  // Three events cover exactly what was done since the bring-up: the call of enable, its return
  // and the wait.
  const std::string text = record::RecentEventsText(3);
  EXPECT_EQ(0u, text.find("\nLast recorded events at the HAL boundary:"))
      << text;
  const size_t call = text.find("call enable{\"guest_mode\":false}");
  const size_t ret = text.find("return enable -> BT_STATUS_SUCCESS");
  const size_t wait = text.find("wait adapter state report");
  ASSERT_NE(std::string::npos, call) << text;
  ASSERT_NE(std::string::npos, ret) << text;
  ASSERT_NE(std::string::npos, wait) << text;
  EXPECT_LT(call, ret);
  EXPECT_LT(ret, wait);
  // Searched from the wait onwards, so the words cannot come from an earlier event.
  EXPECT_NE(std::string::npos, text.find("timed out", wait));
  // Only the last three: the bring-up calls before them are left out.
  EXPECT_EQ(std::string::npos, text.find("set_os_callouts")) << text;
  BluetoothInterface::CleanUp();
  record::EndTest();
}

}  // namespace
}  // namespace hal
}  // namespace bluetooth
