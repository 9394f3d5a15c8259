// The scenario settings (BT_SIM_*), as the module applies them.
#include <string.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/sim_harness.h"

namespace bt_sim_test {
namespace {

// Short name for the recorder that all callbacks write to; it is shared between tests, so several
// of them clear it before each pass.
Recorder& R() { return Recorder::Get(); }

class ScenarioTest : public SimTest {};

// Each case names one step to break and gives the expected result of every step, so it also shows
// which later steps are affected. A failed init makes the callouts and the GATT init answer not
// ready; the other failures stay with their own step.
TEST_F(ScenarioTest, FailSettingBreaksTheNamedBringUpStep) {
  struct Case {
    const char* step;
    int open_result;
    bt_status_t init_status;
    bt_status_t callouts_status;
    bool gatt_profile;
    bt_status_t gatt_init_status;
  };
  const Case cases[] = {
      {"open", -5, BT_STATUS_SUCCESS, BT_STATUS_SUCCESS, true,
       BT_STATUS_SUCCESS},
      {"init", 0, BT_STATUS_FAIL, BT_STATUS_NOT_READY, true,
       BT_STATUS_NOT_READY},
      {"set_os_callouts", 0, BT_STATUS_SUCCESS, BT_STATUS_FAIL, true,
       BT_STATUS_SUCCESS},
      {"gatt_profile", 0, BT_STATUS_SUCCESS, BT_STATUS_SUCCESS, false,
       BT_STATUS_SUCCESS},
      {"gatt_init", 0, BT_STATUS_SUCCESS, BT_STATUS_SUCCESS, true,
       BT_STATUS_FAIL},
  };
  bt_os_callouts_t callouts = {sizeof(bt_os_callouts_t), nullptr, nullptr,
                               nullptr};
  for (const auto& c : cases) {
    SetSetting("BT_SIM_FAIL", c.step);
    // Starts at 1, which no case expects, so an open that leaves the result unwritten fails the
    // comparison.
    int open_result = 1;
    // This handle is used only to check the open. The steps below go through the fixture's own
    // interface, which is why init can still succeed in the "open" case.
    const bt_interface_t* adapter = OpenAdapter(&open_result);
    EXPECT_EQ(c.open_result, open_result) << c.step;
    EXPECT_EQ(c.open_result == 0, adapter != nullptr) << c.step;
    EXPECT_EQ(c.init_status, Init()) << c.step;
    EXPECT_EQ(c.callouts_status, bt_->set_os_callouts(&callouts)) << c.step;
    // The fixture's gatt_ does not depend on this lookup, so the GATT init below can be checked
    // even when the lookup gives null.
    auto* gatt = static_cast<const btgatt_interface_t*>(
        bt_->get_profile_interface("gatt"));
    EXPECT_EQ(c.gatt_profile, gatt != nullptr) << c.step;
    EXPECT_EQ(c.gatt_init_status, gatt_->init(GattCallbacks())) << c.step;
    gatt_->cleanup();
    Cleanup();
    ClearSimSettings();
  }
}

// A bad setting must make init fail, name the setting on stderr, start no thread and leave the
// stack unusable.
TEST_F(ScenarioTest, UnknownOrMalformedSettingMakesInitFailAndIsLogged) {
  struct Case {
    const char* name;
    const char* value;
    const char* line;
  };
  // The first line is matched up to its newline, so nothing may follow the name. The last one
  // stops at the colon and leaves the rest of the line open. Its value mixes a valid name with an
  // unknown one, so one bad entry is enough to refuse the list.
  const Case cases[] = {
      {"BT_SIM_FOO", "1", "E bt_sim: unknown setting BT_SIM_FOO\n"},
      {"BT_SIM_ADVERTISERS", "many",
       "E bt_sim: invalid value for BT_SIM_ADVERTISERS: \"many\""},
      {"BT_SIM_WITHHOLD", "adapter_state,bogus",
       "E bt_sim: invalid value for BT_SIM_WITHHOLD:"},
  };
  for (const auto& c : cases) {
    ClearSimSettings();
    SetSetting(c.name, c.value);
    // Counted before init, so the comparison below shows that the failed init left no thread
    // behind.
    const size_t threads = ThreadCount();
    // Must exist before Init runs, or the logged line would go past it.
    StderrCapture capture;
    EXPECT_EQ(BT_STATUS_PARM_INVALID, Init()) << c.name;
    std::string text = capture.Text();
    EXPECT_NE(std::string::npos, text.find(c.line))
        << c.name << " logged: " << text;
    EXPECT_EQ(threads, ThreadCount()) << c.name;
    EXPECT_EQ(BT_STATUS_NOT_READY, bt_->enable(false)) << c.name;
  }
  // The stack still opens: the failure belongs to init.
  int open_result = 1;
  // The settings are cleared only at the start of each pass, so the last case's malformed value is
  // still set while the adapter is opened here.
  EXPECT_NE(nullptr, OpenAdapter(&open_result));
  EXPECT_EQ(0, open_result);
}

// The third pass sets no name and expects "bt-sim", the default. It would fail if the stack kept
// "second-name" from the init before.
TEST_F(ScenarioTest, SettingsAreReadAgainAtEveryInit) {
  for (const char* name : {"first-name", "second-name", "bt-sim"}) {
    ClearSimSettings();
    if (strcmp(name, "bt-sim") != 0) SetSetting("BT_SIM_ADAPTER_NAME", name);
    R().Clear();
    ASSERT_NO_FATAL_FAILURE(InitAndEnable());
    // The loop below checks nothing when the report has no name property, so the flag makes a
    // missing name a failure too.
    bool found = false;
    const Event power_up = R().Named("adapter_properties")[0];
    for (const auto& p : power_up.properties) {
      if (p.type == BT_PROPERTY_BDNAME) {
        EXPECT_EQ(name, p.Text());
        found = true;
      }
    }
    EXPECT_TRUE(found) << name;
    Cleanup();
  }
}

// With this setting the ON report comes after init alone, before any call to enable. Enable then
// finds the adapter on and must still report ON a second time, since a caller waits for that
// confirmation.
TEST_F(ScenarioTest, StartOnReportsOnAfterInitAndEnableConfirms) {
  SetSetting("BT_SIM_START_ON", "1");
  ASSERT_EQ(BT_STATUS_SUCCESS, Init());
  ASSERT_TRUE(R().WaitForCount("adapter_state_changed", 1));
  Event on = R().Named("adapter_state_changed")[0];
  EXPECT_EQ(BT_STATE_ON, on.state);
  // The report must arrive on a thread other than the one that called init.
  EXPECT_NE(CurrentTid(), on.tid);
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->enable(false));
  ASSERT_TRUE(R().WaitForCount("adapter_state_changed", 2));
  EXPECT_EQ(BT_STATE_ON, R().Named("adapter_state_changed")[1].state);
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->start_discovery())
      << "the adapter is powered";
}

// Each case: a report name, and what makes the stack send it.
struct Trigger {
  // The name the setting takes, which can differ from the name the recorder uses: "adapter_state"
  // withholds "adapter_state_changed".
  const char* withheld;
  const char* report;
  std::function<void(SimTest*, const bt_interface_t*,
                     const btgatt_interface_t*)>
      run;
};

// Runs every trigger twice. The first pass withholds nothing and proves that the trigger does
// cause its report; without it, silence in the second pass could also mean that the trigger does
// nothing.
TEST_F(ScenarioTest, WithheldReportsAreNeverSent) {
  const bt_bdaddr_t address = {{0x22, 0x22, 0x22, 0x22, 0x22, 0x22}};
  // Static, so that the lambdas without a capture list can use it.
  static bt_uuid_t uuid = {{1}};
  static btgatt_srvc_id_t id = {{{2}}, 0, 1};
  // Builds the server state a step needs: server 1, service 10 with a
  // characteristic when asked.
  auto server_with_service = [](const btgatt_interface_t* g,
                                bool characteristic) {
    // The ids are not read back from the reports: the first server gets id 1 and its first service
    // handle 10, and the later steps rely on that. This also keeps the steps working when the
    // report that carries an id is the one being withheld.
    g->server->register_server(&uuid);
    g->server->add_service(1, &id, 4);
    if (characteristic) g->server->add_characteristic(1, 10, &uuid, 16, 1);
  };
  const Trigger triggers[] = {
      {"adapter_state", "adapter_state_changed",
       [](SimTest*, const bt_interface_t* bt, const btgatt_interface_t*) {
         bt->disable();
       }},
      {"adapter_properties", "adapter_properties",
       [](SimTest*, const bt_interface_t* bt, const btgatt_interface_t*) {
         bt->get_adapter_property(BT_PROPERTY_BDNAME);
       }},
      {"discovery_state", "discovery_state_changed",
       [](SimTest*, const bt_interface_t* bt, const btgatt_interface_t*) {
         bt->start_discovery();
       }},
      {"bond_state", "bond_state_changed",
       [&](SimTest*, const bt_interface_t* bt, const btgatt_interface_t*) {
         bt->create_bond(&address, 1);
       }},
      {"register_client", "register_client",
       [](SimTest*, const bt_interface_t*, const btgatt_interface_t* g) {
         g->client->register_client(&uuid);
       }},
      {"scan_result", "scan_result",
       [](SimTest*, const bt_interface_t*, const btgatt_interface_t* g) {
         g->client->scan(true);
       }},
      {"listen", "listen",
       [](SimTest*, const bt_interface_t*, const btgatt_interface_t* g) {
         g->client->listen(1, true);
       }},
      {"register_server", "register_server",
       [](SimTest*, const bt_interface_t*, const btgatt_interface_t* g) {
         g->server->register_server(&uuid);
       }},
      {"service_added", "service_added",
       [&](SimTest*, const bt_interface_t*, const btgatt_interface_t* g) {
         server_with_service(g, false);
       }},
      {"characteristic_added", "characteristic_added",
       [&](SimTest*, const bt_interface_t*, const btgatt_interface_t* g) {
         server_with_service(g, true);
       }},
      {"descriptor_added", "descriptor_added",
       [&](SimTest*, const bt_interface_t*, const btgatt_interface_t* g) {
         server_with_service(g, true);
         // Needs the characteristic as well as the service, so the helper is called with true.
         g->server->add_descriptor(1, 10, &uuid, 1);
       }},
      {"service_started", "service_started",
       [&](SimTest*, const bt_interface_t*, const btgatt_interface_t* g) {
         server_with_service(g, false);
         g->server->start_service(1, 10, 2);
       }},
      {"service_stopped", "service_stopped",
       [&](SimTest*, const bt_interface_t*, const btgatt_interface_t* g) {
         server_with_service(g, false);
         g->server->stop_service(1, 10);
       }},
      {"service_deleted", "service_deleted",
       [&](SimTest*, const bt_interface_t*, const btgatt_interface_t* g) {
         server_with_service(g, false);
         g->server->delete_service(1, 10);
       }},
  };
  for (bool withhold : {false, true}) {
    for (const auto& t : triggers) {
      ClearSimSettings();
      if (withhold) SetSetting("BT_SIM_WITHHOLD", t.withheld);
      R().Clear();
      // Withholding the state report leaves nothing to wait for at power-up.
      ASSERT_EQ(BT_STATUS_SUCCESS, Init()) << t.withheld;
      ASSERT_EQ(BT_STATUS_SUCCESS, bt_->enable(false));
      // Waits for a power-up report that this pass does not withhold: the properties normally, or
      // the state change when the properties are the ones held back.
      ASSERT_TRUE(R().WaitForCount(
          strcmp(t.withheld, "adapter_properties") == 0 && withhold
              ? "adapter_state_changed"
              : "adapter_properties",
          1));
      ASSERT_EQ(BT_STATUS_SUCCESS, gatt_->init(GattCallbacks()));
      // Listening refers to client 1, so that client has to be registered first. The other
      // triggers create what they need themselves.
      if (strcmp(t.withheld, "listen") == 0) client_->register_client(&uuid);
      // Power-up can already have sent a report of the same name, as it does for the adapter
      // properties, so the trigger has to raise the count by one instead of reaching a fixed
      // number.
      const size_t before = R().Count(t.report);
      t.run(this, bt_, gatt_);
      if (withhold) {
        // A missing report can only be shown by waiting for a limited time. The wait is short
        // because it runs out in full for each of the 14 triggers, about 0.7 seconds together.
        EXPECT_FALSE(R().WaitForCount(t.report, before + 1, milliseconds(50)))
            << t.withheld;
      } else {
        EXPECT_TRUE(R().WaitForCount(t.report, before + 1)) << t.withheld;
      }
      gatt_->cleanup();
      Cleanup();
    }
  }
}

// Runs the same nine steps for every case and looks at all nine reports: the named one must carry
// the failure, and the other eight must succeed.
TEST_F(ScenarioTest, GattFailSettingFailsOnlyTheNamedReport) {
  struct Case {
    const char* op;
    const char* report;
  };
  // The setting takes the operation's name while the recorder uses the report's, and most of them
  // differ: "add_service" fails "service_added".
  const Case cases[] = {
      {"register_client", "register_client"},
      {"listen", "listen"},
      {"register_server", "register_server"},
      {"add_service", "service_added"},
      {"add_characteristic", "characteristic_added"},
      {"add_descriptor", "descriptor_added"},
      {"start_service", "service_started"},
      {"stop_service", "service_stopped"},
      {"delete_service", "service_deleted"},
  };
  const char* all_reports[] = {"register_client",      "listen",
                               "register_server",      "service_added",
                               "characteristic_added", "descriptor_added",
                               "service_started",      "service_stopped",
                               "service_deleted"};
  bt_uuid_t uuid = {{7}};
  btgatt_srvc_id_t id = {{{8}}, 0, 1};
  for (const auto& c : cases) {
    ClearSimSettings();
    SetSetting("BT_SIM_GATT_FAIL", c.op);
    R().Clear();
    ASSERT_NO_FATAL_FAILURE(InitGatt());
    // The conformance sequences, each step with what it assigned.
    client_->register_client(&uuid);
    client_->listen(1, true);
    server_->register_server(&uuid);
    server_->add_service(1, &id, 4);
    server_->add_characteristic(1, 10, &uuid, 16, 1);
    server_->add_descriptor(1, 10, &uuid, 1);
    server_->start_service(1, 10, 2);
    server_->stop_service(1, 10);
    server_->delete_service(1, 10);
    // Deleting the service is the last step, so its report marks the end of the sequence.
    ASSERT_TRUE(R().WaitForCount("service_deleted", 1)) << c.op;
    for (const char* report : all_reports) {
      auto events = R().Named(report);
      // Exactly one report per step: a failure must neither suppress the report nor add a second
      // one. The check also guards the index 0 used below.
      ASSERT_EQ(1u, events.size()) << c.op << " / " << report;
      const bool failed = strcmp(report, c.report) == 0;
      EXPECT_EQ(failed ? BT_STATUS_FAIL : BT_STATUS_SUCCESS, events[0].status)
          << c.op << " / " << report;
      // Client reports carry client_if and server reports server_if, so the field is chosen by
      // what the event has. The id must be 1 even in the report that failed.
      const char* assigned =
          events[0].Has("client_if") ? "client_if" : "server_if";
      EXPECT_EQ(1, events[0].Value(assigned))
          << c.op << " / " << report << ": the assigned id";
    }
    EXPECT_EQ(10, R().Named("service_added")[0].srvc_handle)
        << c.op << ": the assigned handle";
    gatt_->cleanup();
    Cleanup();
  }
}

// Covers nobody in range, a single advertiser and several.
TEST_F(ScenarioTest, AdvertisersSettingSetsWhoIsInRange) {
  for (int count : {0, 1, 5}) {
    ClearSimSettings();
    SetSetting("BT_SIM_ADVERTISERS", std::to_string(count).c_str());
    R().Clear();
    ASSERT_NO_FATAL_FAILURE(InitGatt());
    ASSERT_EQ(BT_STATUS_SUCCESS, client_->scan(true));
    if (count == 0) {
      EXPECT_FALSE(R().WaitForCount("scan_result", 1, milliseconds(50)));
    } else {
      // Asks for two results per advertiser, 10 for a count of 5, so repeats are expected. The set
      // below drops them and leaves the number of distinct devices.
      ASSERT_TRUE(
          R().WaitForCount("scan_result", static_cast<size_t>(count) * 2))
          << count;
      std::set<std::string> addresses;
      for (const auto& e : R().Named("scan_result"))
        addresses.insert(e.Address());
      EXPECT_EQ(static_cast<size_t>(count), addresses.size());
    }
    client_->scan(false);
    gatt_->cleanup();
    Cleanup();
  }
}

// The setting is in microseconds, so 150000 is the 150 ms checked below. Only the lower bound is
// tested, since a busy machine can make the report arrive later.
TEST_F(ScenarioTest, LatencyDelaysEveryReport) {
  SetSetting("BT_SIM_LATENCY_US", "150000");
  ASSERT_EQ(BT_STATUS_SUCCESS, Init());
  // Taken after init and just before enable, so the time that init needs does not count towards
  // the delay.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->enable(false));
  ASSERT_TRUE(R().WaitForCount("adapter_state_changed", 1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(150));
}

// Both copies of a report must come before the next report, not as a second run of the whole
// sequence. Three reports therefore give six events in pairs.
TEST_F(ScenarioTest, DuplicateModeDeliversEveryReportTwice) {
  SetSetting("BT_SIM_STRESS", "duplicate");
  ASSERT_EQ(BT_STATUS_SUCCESS, Init());
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->enable(false));
  // Waiting for both copies before discovery starts keeps the power-up reports ahead of the
  // discovery ones in the log.
  ASSERT_TRUE(R().WaitForCount("adapter_state_changed", 2));
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->start_discovery());
  ASSERT_TRUE(R().WaitForCount("discovery_state_changed", 2));
  auto events = R().Events();
  // Stops the test before the loop below could index past the end. More than six events are
  // allowed, because discovery can add reports of its own.
  ASSERT_GE(events.size(), 6u);
  const std::vector<std::string> expected = {
      "adapter_properties",      "adapter_properties",
      "adapter_state_changed",   "adapter_state_changed",
      "discovery_state_changed", "discovery_state_changed"};
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(expected[i], events[i].name) << i;
}

// Counts the adapter-properties reports that have entered the hook. It is atomic because the hook
// runs on the delivery threads, several of them at once.
std::atomic<int> g_entered{0};
// Set by the first report alone, and read by the test after all reports are recorded.
std::atomic<bool> g_overlapped{false};

// Holds the first adapter-properties report until a second one is inside.
void HoldFirstUntilSecond(const char* name) {
  // Other reports pass straight through, so only the kind the test counts can be held.
  if (strcmp(name, "adapter_properties") != 0) return;
  // fetch_add returns the value before the addition, so exactly one caller sees 0 and waits, even
  // when two arrive together.
  if (g_entered.fetch_add(1) == 0) {
    // With a single delivery thread the second report could not enter while the first is held. The
    // deadline then ends the wait with the count still at 1, and the test fails instead of
    // hanging.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (g_entered.load() < 2 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    g_overlapped = g_entered.load() >= 2;
  }
}

// Checks two things that pull against each other: reports of one operation stay in order, while
// reports of separate operations may be delivered at the same time.
TEST_F(ScenarioTest, ConcurrentModeDeliversFromSeveralThreadsAtOnce) {
  SetSetting("BT_SIM_STRESS", "concurrent");
  ASSERT_NO_FATAL_FAILURE(InitAndEnable());
  // The reports of one operation keep their order: properties, then state.
  auto power_up = R().Events();
  ASSERT_EQ(2u, power_up.size());
  EXPECT_EQ("adapter_properties", power_up[0].name);
  EXPECT_EQ("adapter_state_changed", power_up[1].name);
  // Reset before the hook is installed: it holds only the report that finds the counter at 0, so a
  // leftover count would mean that nothing is held.
  g_entered = 0;
  g_overlapped = false;
  // Drops the power-up events, so the count of eight and the thread ids below come from the
  // requests alone.
  R().Clear();
  R().SetHook(HoldFirstUntilSecond);
  // Eight separate operations with one report each, so no ordering rule within an operation keeps
  // them apart.
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(BT_STATUS_SUCCESS, bt_->get_adapter_property(BT_PROPERTY_BDNAME));
  // Every report records after its hook returned, so once all eight are in
  // the log the held one has seen whether another overlapped it.
  ASSERT_TRUE(R().WaitForCount("adapter_properties", 8));
  R().SetHook(nullptr);
  std::set<pid_t> tids;
  for (const auto& e : R().Events()) tids.insert(e.tid);
  // Two thread ids alone would also appear if threads took turns without overlapping, which is why
  // the flag is checked as well.
  EXPECT_GE(tids.size(), 2u);
  // The first report was held until another thread delivered the second:
  // a single delivery thread could not have done that.
  EXPECT_TRUE(g_overlapped.load());
}

}  // namespace
}  // namespace bt_sim_test
