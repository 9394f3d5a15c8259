// The bridge against the mocked stack, for what the conformance suite does
// not reach: failures of the stack mapped to statuses, the stack's own
// timing (replies before their signals, a name taken later), another client
// discovering, the stack or the bus restarting, repeated signals, and
// clean-up while calls and callbacks are in flight, and the GATT client
// (errors, reads against notifications, a lost link). Each test starts its own
// bus and mock; a device exists only once the test adds it.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "bthal/hal.h"
#include "bthal/module.h"
#include "bthal/peer_control.h"
#include "bthal/remote_control.h"
#include "gatt.h"
#include "platform/mutex.h"
#include "stack_api.h"
#include "testing/mock_stack.h"
#include "testing/sim_harness.h"

namespace bt_bluez_test {
namespace {

using bt_sim_test::AdapterCallbacks;
using bt_sim_test::Event;
using bt_sim_test::Property;
using bt_sim_test::Recorder;
using bt_sim_test::StderrCapture;
using std::chrono::milliseconds;

constexpr char kAdapterPath[] = "/org/bluez/hci0";
constexpr char kKnownAddress[] = "22:22:22:22:22:22";
const bt_bdaddr_t kKnownDevice = {{0x22, 0x22, 0x22, 0x22, 0x22, 0x22}};
// A GATT client's UUID.
const bt_uuid_t kOther = {{0x42}};

// Waits until `done` holds, at most 5 s.
template <typename Done>
bool Eventually(Done done) {
  // A steady clock, so that a change of the system time neither shortens nor stretches the wait.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The condition is tested at least once, and again about every 10 ms. `done` may act as well as
  // look: the scan name test sends a new RSSI at each try.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// The discovery states in the order they were reported. Comparing the whole list checks the order,
// the number and the absence of extra reports in one step.
std::vector<long> DiscoveryReports() {
  std::vector<long> states;
  for (const Event& e : Recorder::Get().Named("discovery_state_changed"))
    states.push_back(e.values[0]);
  return states;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment outlives a test. A setting left by a test that stopped early would pick
    // another adapter or make init refuse.
    unsetenv("BT_BLUEZ_ADAPTER");
    unsetenv("BT_BLUEZ_FOO");
    // The Recorder is shared by all tests in the process, so an old hook or old events would
    // disturb the counts.
    Recorder::Get().SetHook(nullptr);
    Recorder::Get().Clear();
    bt_ = bt_sim_test::OpenAdapter();
    ASSERT_NE(nullptr, bt_) << "the bridge did not load (BT_HAL_MODULE)";
  }

  void TearDown() override {
    // Runs while `stack_` still exists, since the fixture's members are destroyed only after
    // TearDown. The bridge thus ends before its stack does.
    if (started_) bt_->cleanup();
    Recorder::Get().SetHook(nullptr);
    unsetenv("BT_BLUEZ_ADAPTER");
  }

  // Starts the bus and the mock with `params`.
  void StartStack(const std::string& params = "{}", bool with_mock = true) {
    // An ASSERT in a helper leaves the helper and not the test: the test is marked as failed but
    // goes on with its next line.
    std::string error;
    ASSERT_TRUE(stack_.Start(params, with_mock, &error)) << error;
  }

  // Starts the stack with the device 22:22:22:22:22:22 known to it.
  void StartStackWithDevice(const std::string& params = "{}") {
    StartStack(params);
    ASSERT_TRUE(stack_.AddDevice(kKnownAddress, "mock-peer"));
  }

  // Returns null both when there is no GATT interface and when its init is refused, so a caller
  // needs a single check. The tests that use it end the interface with gatt->cleanup() before
  // TearDown ends the adapter.
  const btgatt_interface_t* StartGatt() {
    const auto* gatt = static_cast<const btgatt_interface_t*>(
        bt_->get_profile_interface(BT_PROFILE_GATT_ID));
    if (gatt != nullptr &&
        gatt->init(bt_sim_test::GattCallbacks()) != BT_STATUS_SUCCESS) {
      return nullptr;
    }
    return gatt;
  }

  // `started_` follows the result, so a refused init is not followed by a cleanup in TearDown.
  bt_status_t Init() {
    const bt_status_t status = bt_->init(AdapterCallbacks());
    started_ = status == BT_STATUS_SUCCESS;
    return status;
  }

  void InitAndEnable() {
    ASSERT_EQ(BT_STATUS_SUCCESS, Init());
    ASSERT_EQ(BT_STATUS_SUCCESS, bt_->enable(false));
    // This ON stays in the Recorder as the first adapter_state_changed. A test that then expects
    // one more state waits for a count of 2 and reads index 1.
    ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_state_changed", 1));
    ASSERT_EQ(BT_STATE_ON,
              Recorder::Get().Named("adapter_state_changed")[0].values[0]);
  }

  // Reads the name and waits for the answer: every signal the stack sent
  // before it has been handled by then.
  void Sync() {
    // Each Sync adds one adapter_properties report of its own. Tests that count those reports
    // allow for it, as with `before + 2` after setting a name.
    const size_t before = Recorder::Get().Count("adapter_properties");
    ASSERT_EQ(BT_STATUS_SUCCESS, bt_->get_adapter_property(BT_PROPERTY_BDNAME));
    ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_properties", before + 1));
  }

  // Starts the stack with `params`, switches on, starts GATT and registers a
  // client: its GATT table, the mock's GATT peer's address and the client's
  // id.
  void StartClientOfPeer(const std::string& params,
                         const btgatt_interface_t** gatt, bt_bdaddr_t* address,
                         int* client) {
    StartStack(params);
    InitAndEnable();
    *gatt = StartGatt();
    ASSERT_NE(nullptr, *gatt);
    const auto* peer = static_cast<const bt_hal_peer_control_t*>(
        bt_hal_loaded_module_symbol(BT_HAL_PEER_CONTROL_SYMBOL_NAME));
    ASSERT_NE(nullptr, peer);
    ASSERT_EQ(0, peer->server_address(address));
    ASSERT_EQ(BT_STATUS_SUCCESS, (*gatt)->client->register_client(&kOther));
    ASSERT_TRUE(Recorder::Get().WaitForCount("register_client", 1));
    *client =
        static_cast<int>(Recorder::Get().Named("register_client")[0].values[1]);
  }

  MockStack stack_;
  const bt_interface_t* bt_ = nullptr;
  bool started_ = false;
};

// --- The stack or its adapter is missing: init fails and says why. ---

struct MissingCase {
  const char* name;
  const char* params;
  bool with_mock;
  const char* adapter_setting;  // BT_BLUEZ_ADAPTER, or null
  const char* bus_address;      // replaces the private bus, or null
  bt_status_t status;
  const char* log_text;
};

TEST_F(BridgeTest, InitFailsWithAReasonWhenTheStackOrAdapterIsMissing) {
  // The cases go from a missing adapter to a missing bus. The status is NOT_READY for all of them,
  // so the log text is what tells a user which part is absent, and it is checked for each.
  const MissingCase cases[] = {
      {"no adapter", "{\"adapter\": false}", true, nullptr, nullptr,
       BT_STATUS_NOT_READY,
       "the Bluetooth stack has no adapter (no org.bluez.Adapter1 object)"},
      {"other adapter named", "{}", true, "hci7", nullptr, BT_STATUS_NOT_READY,
       "no adapter \"hci7\" (BT_BLUEZ_ADAPTER); it has: /org/bluez/hci0"},
      {"stack not on the bus", "{}", false, nullptr, nullptr,
       BT_STATUS_NOT_READY, "org.freedesktop.DBus.Error.ServiceUnknown"},
      {"no bus", "{}", false, nullptr, "unix:path=/nonexistent/bus",
       BT_STATUS_NOT_READY,
       "cannot connect to the system bus (unix:path=/nonexistent/bus)"},
  };
  for (const MissingCase& c : cases) {
    // Each case has its own stack, which ends with its turn of the loop. The fixture's `stack_` is
    // started only after the last case.
    MockStack stack;
    std::string error;
    ASSERT_TRUE(stack.Start(c.params, c.with_mock, &error))
        << c.name << ": " << error;
    if (c.adapter_setting != nullptr)
      setenv("BT_BLUEZ_ADAPTER", c.adapter_setting, 1);
    // Set after Start, so that it takes the place of the private bus. Nothing listens at this
    // address, so the connection itself fails, before any question about the stack or its adapter.
    if (c.bus_address != nullptr)
      setenv("DBUS_SYSTEM_BUS_ADDRESS", c.bus_address, 1);
    // Begins just before init, so the text searched below comes from the bring-up and not from
    // starting the mock.
    StderrCapture capture;
    EXPECT_EQ(c.status, bt_->init(AdapterCallbacks())) << c.name;
    const std::string log = capture.Text();
    EXPECT_NE(std::string::npos, log.find(c.log_text)) << c.name << ": " << log;
    unsetenv("BT_BLUEZ_ADAPTER");
  }
  // The same loaded bridge must still come up after the refusals: a failed init may leave nothing
  // behind that blocks the next. No event is expected at all, since an init without enable reports
  // nothing either.
  StartStack();
  EXPECT_EQ(BT_STATUS_SUCCESS, Init());
  EXPECT_EQ(0u, Recorder::Get().Events().size())
      << "a failed init delivered callbacks";
}

// A stack restarting between two bring-ups: once this process has found
// the stack, init waits for it to come back, at most half the report bound
// (BT_REPORT_TIMEOUT_MS), and then refuses with the reason.
TEST_F(BridgeTest, InitAfterAStackRestartWaitsForTheStackToComeBack) {
  StartStack();
  ASSERT_EQ(BT_STATUS_SUCCESS, Init());
  bt_->cleanup();
  started_ = false;
  const struct {
    const char* what;
    bool comes_back;
    const char* report_bound_ms;
    bt_status_t status;
    const char* log_text;
  } cases[] = {
      {"the stack comes back", true, "10000", BT_STATUS_SUCCESS, ""},
      {"the stack stays away", false, "400", BT_STATUS_NOT_READY,
       "did not come back within 200 ms (half the report bound"},
  };
  for (const auto& c : cases) {
    stack_.KillMock();
    setenv("BT_REPORT_TIMEOUT_MS", c.report_bound_ms, 1);
    StderrCapture capture;
    auto init = std::async(std::launch::async,
                           [this] { return bt_->init(AdapterCallbacks()); });
    std::string error;
    if (c.comes_back) {
      ASSERT_TRUE(stack_.StartMock("{}", &error)) << error;
    }
    const bt_status_t status = init.get();
    unsetenv("BT_REPORT_TIMEOUT_MS");
    EXPECT_EQ(c.status, status) << c.what;
    EXPECT_NE(std::string::npos, capture.Text().find(c.log_text))
        << c.what << ": " << capture.Text();
    if (status == BT_STATUS_SUCCESS) bt_->cleanup();
  }
}

TEST_F(BridgeTest, InitRefusesAnUnknownSetting) {
  StartStack();
  // The stack is up and has its adapter, so the refusal can only come from this name. A misspelt
  // setting must stop the bring-up, or the user would believe it was in force.
  setenv("BT_BLUEZ_FOO", "1", 1);
  StderrCapture capture;
  EXPECT_EQ(BT_STATUS_PARM_INVALID, bt_->init(AdapterCallbacks()));
  EXPECT_NE(std::string::npos,
            capture.Text().find("unknown setting BT_BLUEZ_FOO"));
  unsetenv("BT_BLUEZ_FOO");
}

// --- Pairing: every failure of the stack becomes a status. ---

struct PairCase {
  const char* error_name;
  bt_status_t status;
};

TEST_F(BridgeTest, PairingFailuresBecomeBondStatuses) {
  // The mock answers Device1.Pair with the given error name, and the last bond report must carry
  // the status beside it. Errors with no closer status, such as AccessDenied and Failed, end as
  // BT_STATUS_FAIL.
  const PairCase cases[] = {
      {"org.bluez.Error.AuthenticationFailed", BT_STATUS_AUTH_FAILURE},
      {"org.bluez.Error.AuthenticationRejected", BT_STATUS_AUTH_REJECTED},
      {"org.bluez.Error.ConnectionAttemptFailed", BT_STATUS_RMT_DEV_DOWN},
      {"org.bluez.Error.AuthenticationTimeout", BT_STATUS_AUTH_FAILURE},
      {"org.bluez.Error.Busy", BT_STATUS_BUSY},
      {"org.bluez.Error.Blocked", BT_STATUS_NOT_READY},
      {"org.freedesktop.DBus.Error.AccessDenied", BT_STATUS_FAIL},
      {"org.bluez.Error.Failed", BT_STATUS_FAIL},
  };
  for (const PairCase& c : cases) {
    Recorder::Get().Clear();
    {
      // The error is a start parameter of the mock, so each case needs a new one. The block ends
      // it after the cleanup at its bottom.
      MockStack stack;
      std::string error;
      ASSERT_TRUE(
          stack.Start(std::string("{\"pair_error\": \"") + c.error_name + "\"}",
                      true, &error))
          << error;
      ASSERT_TRUE(stack.AddDevice(kKnownAddress, "mock-peer"));
      ASSERT_EQ(BT_STATUS_SUCCESS, bt_->init(AdapterCallbacks()))
          << c.error_name;
      ASSERT_EQ(BT_STATUS_SUCCESS, bt_->enable(false));
      ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_state_changed", 1));
      StderrCapture capture;
      // Success means only that the request was taken. The stack's error comes later, as the
      // second bond report, after the one that says BONDING.
      ASSERT_EQ(BT_STATUS_SUCCESS,
                bt_->create_bond(&kKnownDevice, BT_TRANSPORT_BR_EDR));
      ASSERT_TRUE(Recorder::Get().WaitForCount("bond_state_changed", 2))
          << c.error_name;
      const auto bonds = Recorder::Get().Named("bond_state_changed");
      EXPECT_EQ(BT_BOND_STATE_BONDING, bonds[0].values[1]) << c.error_name;
      EXPECT_EQ(c.status, bonds[1].values[0]) << c.error_name;
      EXPECT_EQ(BT_BOND_STATE_NONE, bonds[1].values[1]) << c.error_name;
      EXPECT_EQ("22:22:22:22:22:22", bonds[1].address) << c.error_name;
      const std::string log = capture.Text();
      // The log must name the call, the device and the stack's own error, because the status alone
      // folds some together: AuthenticationFailed and AuthenticationTimeout both become
      // BT_STATUS_AUTH_FAILURE.
      EXPECT_NE(
          std::string::npos,
          log.find(std::string(
                       "Device1.Pair on /org/bluez/hci0/dev_22_22_22_22_22_22 "
                       "failed: ") +
                   c.error_name))
          << log;
      // Needed here because this test calls bt_->init directly: `started_` stays false and
      // TearDown would not do it. The next turn brings the bridge up again.
      bt_->cleanup();
    }
  }
}

// The stack has no object for an address it never discovered: the call
// succeeds and the bond report says why there is no bond.
TEST_F(BridgeTest, BondingAnUnknownDeviceIsReportedAndAKnownOneBonds) {
  StartStackWithDevice();
  InitAndEnable();
  const bt_bdaddr_t unknown = {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}};
  StderrCapture capture;
  // The caller's thread does not wait to learn whether the stack knows the device, so the request
  // is accepted. The removal two lines below is refused at once, as there is nothing to remove.
  EXPECT_EQ(BT_STATUS_SUCCESS, bt_->create_bond(&unknown, BT_TRANSPORT_BR_EDR));
  EXPECT_EQ(BT_STATUS_SUCCESS, bt_->cancel_bond(&unknown));
  EXPECT_EQ(BT_STATUS_RMT_DEV_DOWN, bt_->remove_bond(&unknown));
  ASSERT_TRUE(Recorder::Get().WaitForCount("bond_state_changed", 1));
  // Still nothing to cancel, and nothing reported for it.
  EXPECT_EQ(BT_STATUS_SUCCESS, bt_->cancel_bond(&unknown));
  // Lets any late report arrive first, so that the count of one below is a real limit and not just
  // an early look.
  Sync();
  auto bonds = Recorder::Get().Named("bond_state_changed");
  ASSERT_EQ(1u, bonds.size()) << "one report for the bond, none for the cancel";
  // The single report is already the end of the attempt. No BONDING comes before it, because no
  // pairing was ever started at the stack.
  EXPECT_EQ(BT_STATUS_RMT_DEV_DOWN, bonds[0].values[0]);
  EXPECT_EQ(BT_BOND_STATE_NONE, bonds[0].values[1]);
  EXPECT_EQ("01:02:03:04:05:06", bonds[0].address);
  EXPECT_NE(std::string::npos,
            capture.Text().find(
                "knows no device 01:02:03:04:05:06 (discover it first)"));

  // Starts the counts at zero for the known device: reports 1 and 2 are BONDING and BONDED, and
  // report 3 is the removal.
  Recorder::Get().Clear();
  ASSERT_EQ(BT_STATUS_SUCCESS,
            bt_->create_bond(&kKnownDevice, BT_TRANSPORT_BR_EDR));
  ASSERT_TRUE(Recorder::Get().WaitForCount("bond_state_changed", 2));
  bonds = Recorder::Get().Named("bond_state_changed");
  EXPECT_EQ(BT_STATUS_SUCCESS, bonds[1].values[0]);
  EXPECT_EQ(BT_BOND_STATE_BONDED, bonds[1].values[1]);
  // Bonding again, cancelling and removing what is not there are refused
  // at once (rule 48), with no report.
  EXPECT_EQ(BT_STATUS_DONE,
            bt_->create_bond(&kKnownDevice, BT_TRANSPORT_BR_EDR));
  EXPECT_EQ(BT_STATUS_DONE, bt_->cancel_bond(&kKnownDevice));
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->remove_bond(&kKnownDevice));
  ASSERT_TRUE(Recorder::Get().WaitForCount("bond_state_changed", 3));
  // RemoveDevice took the device's object too: the stack knows it no more.
  Sync();
  EXPECT_EQ(BT_STATUS_RMT_DEV_DOWN, bt_->remove_bond(&kKnownDevice));
  bonds = Recorder::Get().Named("bond_state_changed");
  ASSERT_EQ(3u, bonds.size());
  // The status belongs to the request and the state to the bond. A removal that worked is
  // therefore SUCCESS with NONE, while a failed pairing is an error with NONE.
  EXPECT_EQ(BT_STATUS_SUCCESS, bonds[2].values[0]);
  EXPECT_EQ(BT_BOND_STATE_NONE, bonds[2].values[1]);
}

// Switching off cuts a pairing; the stack's reply is AlreadyExists "Already
// Paired", but nothing is paired.
TEST_F(BridgeTest, APairingCutBySwitchingOffEndsWithoutABond) {
  // The pairing would take 60 s, far longer than the waits of this test, so only the switch-off
  // can end it.
  StartStackWithDevice("{\"pair_delay_ms\": 60000}");
  InitAndEnable();
  ASSERT_EQ(BT_STATUS_SUCCESS,
            bt_->create_bond(&kKnownDevice, BT_TRANSPORT_BR_EDR));
  ASSERT_TRUE(Recorder::Get().WaitForCount("bond_state_changed", 1));
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->disable());
  ASSERT_TRUE(Recorder::Get().WaitForCount("bond_state_changed", 2));
  const auto bonds = Recorder::Get().Named("bond_state_changed");
  EXPECT_EQ(BT_BOND_STATE_NONE, bonds[1].values[1]);
  // No particular status is required, only that it is not SUCCESS: the stack's reply must not be
  // read as a bond.
  EXPECT_NE(BT_STATUS_SUCCESS, bonds[1].values[0]);
}

// --- The stack's timing: the name changes after the reply. ---

TEST_F(BridgeTest, TheNameIsAnsweredWhenTheStackHasTakenIt) {
  // The mock replies at once and changes its Alias 300 ms later. A bridge that answered on the
  // reply alone would report the old name.
  StartStack("{\"alias_delay_ms\": 300}");
  InitAndEnable();
  // Two rounds, so that the second also catches a late report that still carries the first name.
  const std::string names[] = {"bridge name one", "bridge name two"};
  for (const std::string& name : names) {
    const size_t before = Recorder::Get().Count("adapter_properties");
    bt_property_t property{BT_PROPERTY_BDNAME, static_cast<int>(name.size()),
                           const_cast<char*>(name.data())};
    ASSERT_EQ(BT_STATUS_SUCCESS, bt_->set_adapter_property(&property));
    ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_properties", before + 1));
    // Reads the name straight after the set was answered. The read adds the second report of this
    // round, hence `before + 2`, and both must carry the new name.
    Sync();
    const auto reports = Recorder::Get().Named("adapter_properties");
    ASSERT_EQ(before + 2, reports.size()) << name;
    for (size_t i = before; i < reports.size(); ++i) {
      EXPECT_EQ(BT_STATUS_SUCCESS, reports[i].values[0]) << name;
      ASSERT_FALSE(reports[i].properties.empty()) << name;
      EXPECT_EQ(name, reports[i].properties[0].Text())
          << "report " << i - before;
    }
  }
}

// src/adapter.c set_name keeps 247 bytes (MAX_NAME_LENGTH - 1): a longer
// name is refused at once with BT_STATUS_PARM_INVALID (rule 40), a name of
// 247 bytes is kept whole.
TEST_F(BridgeTest, ANameLongerThanTheStackKeepsIsRefusedAtOnce) {
  StartStack();
  InitAndEnable();
  const std::string a246(246, 'a');
  for (std::string longer : {a246 + "\xc3\xa9", std::string(248, 'b')}) {
    const size_t before = Recorder::Get().Count("adapter_properties");
    bt_property_t property{BT_PROPERTY_BDNAME, static_cast<int>(longer.size()),
                           &longer[0]};
    EXPECT_EQ(BT_STATUS_PARM_INVALID, bt_->set_adapter_property(&property))
        << longer.size() << " bytes";
    EXPECT_EQ(before, Recorder::Get().Count("adapter_properties"));
  }
  const struct {
    const char* what;
    std::string name;
    std::string taken;
  } cases[] = {
      {"247 bytes, kept whole", a246 + "c", a246 + "c"},
  };
  for (const auto& c : cases) {
    const size_t before = Recorder::Get().Count("adapter_properties");
    std::string buffer = c.name;
    bt_property_t property{BT_PROPERTY_BDNAME, static_cast<int>(buffer.size()),
                           &buffer[0]};
    ASSERT_EQ(BT_STATUS_SUCCESS, bt_->set_adapter_property(&property))
        << c.what;
    ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_properties", before + 1))
        << c.what;
    const Event report = Recorder::Get().Named("adapter_properties")[before];
    EXPECT_EQ(BT_STATUS_SUCCESS, report.values[0]) << c.what;
    ASSERT_FALSE(report.properties.empty()) << c.what;
    EXPECT_EQ(c.taken, report.properties[0].Text()) << c.what;
  }
}

// A switch-off asked by an ended bring-up is still pending at the
// controller when the next bring-up switches on: the stack answers Busy,
// then completes the switch-off. The new request is asked again and
// answered on; the old switch-off is no report of its own.
TEST_F(BridgeTest, ASwitchPendingFromAnEndedBringUpIsNoReportOfTheNext) {
  // Each switch takes 300 ms at the mock. Disable and cleanup follow each other at once, so the
  // switch-off is still running when the next enable arrives. The 800 ms sleep further down covers
  // both switches, 600 ms in all.
  StartStack("{\"power_delay_ms\": 300}");
  InitAndEnable();
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->disable());
  bt_->cleanup();
  // This test has done the cleanup itself. Should the Init below fail, TearDown must not run a
  // second one.
  started_ = false;
  // Drops the ON of the first bring-up, so that what is recorded from here on can be compared as a
  // whole.
  Recorder::Get().Clear();
  ASSERT_EQ(BT_STATUS_SUCCESS, Init());
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->enable(false));
  ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_state_changed", 1,
                                           std::chrono::seconds(5)));
  // Long enough for the old switch-off and the new switch-on to land.
  std::this_thread::sleep_for(milliseconds(800));
  Sync();
  std::vector<long> states;
  for (const Event& e : Recorder::Get().Named("adapter_state_changed"))
    states.push_back(e.values[0]);
  // Exactly one ON is allowed. An OFF would be the old switch-off showing through, and a second ON
  // would mean that the repeated request was answered twice.
  EXPECT_EQ(std::vector<long>{BT_STATE_ON}, states);
}

// --- Discovery is this client's session. ---

TEST_F(BridgeTest, AnotherClientsDiscoveryIsNeverReported) {
  StartStack();
  std::string error;
  // Started before the adapter is on, so that its discovery begins by itself as soon as the power
  // comes.
  ASSERT_TRUE(stack_.StartOtherDiscoverer(&error)) << error;
  InitAndEnable();
  // The other client starts its discovery once the adapter is on.
  ASSERT_TRUE(Eventually([this] {
    // The other client is a separate program to the bridge, which must not report it. Its own
    // output is therefore the only place to see that its discovery has begun.
    return stack_.OtherLog().find("discovering") != std::string::npos;
  })) << stack_.OtherLog();
  // Makes the empty list below mean something: the signals sent up to now have been handled and
  // were not reported, rather than not having arrived yet.
  Sync();
  EXPECT_EQ(std::vector<long>{}, DiscoveryReports());
  // The adapter may already be discovering for the other client and may go on after the cancel.
  // STARTED and STOPPED must therefore follow this client's own requests, not the adapter's state.
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->start_discovery());
  ASSERT_TRUE(Recorder::Get().WaitForCount("discovery_state_changed", 1));
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->cancel_discovery());
  ASSERT_TRUE(Recorder::Get().WaitForCount("discovery_state_changed", 2));
  Sync();
  const std::vector<long> expected = {BT_DISCOVERY_STARTED,
                                      BT_DISCOVERY_STOPPED};
  EXPECT_EQ(expected, DiscoveryReports());
  // Switching off while only the other client discovers: nothing to report.
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->disable());
  ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_state_changed", 2));
  Sync();
  EXPECT_EQ(expected, DiscoveryReports());
}

// --- Properties of the adapter and of remote devices. ---

const Property* FindProperty(const Event& e, int type) {
  // The result points into `e`, so `e` must outlive it. Calling this on a temporary Event is fine
  // only when the value is also read within the same expression. Null means that the report lacks
  // the property.
  for (const Property& p : e.properties) {
    if (p.type == type) return &p;
  }
  return nullptr;
}

// Copies the bytes instead of casting the pointer, since the buffer need not be aligned for T. A
// missing property or one of another size gives a zeroed value: two bytes read as a uint32_t give
// 0, so a test that expects 60 fails rather than reading past the end.
template <typename T>
T PropertyValue(const Property* p) {
  T value{};
  if (p != nullptr && p->value.size() == sizeof(T))
    memcpy(&value, p->value.data(), sizeof(T));
  return value;
}

TEST_F(BridgeTest, AdapterPropertiesComeFromTheStack) {
  StartStackWithDevice();
  InitAndEnable();
  // Taken before the bond, so the count is also the index of the first adapter_properties report
  // that comes after it.
  const size_t bonding = Recorder::Get().Count("adapter_properties");
  ASSERT_EQ(BT_STATUS_SUCCESS,
            bt_->create_bond(&kKnownDevice, BT_TRANSPORT_BR_EDR));
  ASSERT_TRUE(Recorder::Get().WaitForCount("bond_state_changed", 2));
  // The new bond is followed by the bonded devices (rule 47).
  ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_properties", bonding + 1));
  const Event listed = Recorder::Get().Named("adapter_properties")[bonding];
  // values[1] is the number of properties in the report: here the list of bonded devices alone,
  // and 8 when all are read further down.
  ASSERT_EQ(1, listed.values[1]);
  const Property* list =
      FindProperty(listed, BT_PROPERTY_ADAPTER_BONDED_DEVICES);
  ASSERT_NE(nullptr, list);
  EXPECT_EQ((std::vector<uint8_t>{0x22, 0x22, 0x22, 0x22, 0x22, 0x22}),
            list->value);
  const size_t before = Recorder::Get().Count("adapter_properties");
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->get_adapter_properties());
  ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_properties", before + 1));
  const Event all = Recorder::Get().Named("adapter_properties")[before];
  EXPECT_EQ(BT_STATUS_SUCCESS, all.values[0]);
  // The whole set comes in one report; seven of the eight are looked at below.
  EXPECT_EQ(8, all.values[1]);
  EXPECT_EQ(BT_DEVICE_DEVTYPE_DUAL,
            PropertyValue<bt_device_type_t>(
                FindProperty(all, BT_PROPERTY_TYPE_OF_DEVICE)));
  // These bytes ascend, so an address handed over in reverse order fails here.
  const Property* address = FindProperty(all, BT_PROPERTY_BDADDR);
  ASSERT_NE(nullptr, address);
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0x01, 0x02, 0x03, 0x04, 0x05}),
            address->value);
  EXPECT_EQ(268u, PropertyValue<uint32_t>(
                      FindProperty(all, BT_PROPERTY_CLASS_OF_DEVICE)));
  // Connectable but not discoverable is the state before this test changes it, so the change to
  // discoverable below is a real one.
  EXPECT_EQ(BT_SCAN_MODE_CONNECTABLE,
            PropertyValue<bt_scan_mode_t>(
                FindProperty(all, BT_PROPERTY_ADAPTER_SCAN_MODE)));
  EXPECT_EQ(180u, PropertyValue<uint32_t>(FindProperty(
                      all, BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT)));
  const Property* uuids = FindProperty(all, BT_PROPERTY_UUIDS);
  ASSERT_NE(nullptr, uuids);
  // The UUIDs are packed one after another, 16 bytes each and 48 in all. The size is asserted
  // first, so that indexing into the value is in range.
  ASSERT_EQ(3 * sizeof(bt_uuid_t), uuids->value.size());
  EXPECT_EQ(0x18, uuids->value[2]);  // 00001800-...: bytes in order
  const Property* bonded =
      FindProperty(all, BT_PROPERTY_ADAPTER_BONDED_DEVICES);
  ASSERT_NE(nullptr, bonded);
  EXPECT_EQ(
      std::vector<uint8_t>(kKnownDevice.address, kKnownDevice.address + 6),
      bonded->value);

  // Setting the scan mode and the timeout: each answered with the value the
  // stack holds after its reply.
  const bt_scan_mode_t mode = BT_SCAN_MODE_CONNECTABLE_DISCOVERABLE;
  bt_property_t set_mode{BT_PROPERTY_ADAPTER_SCAN_MODE, sizeof(mode),
                         const_cast<bt_scan_mode_t*>(&mode)};
  // From here the reports are read by index: `before` is the full read, `before + 1` answers the
  // scan mode and `before + 2` the timeout.
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->set_adapter_property(&set_mode));
  ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_properties", before + 2));
  EXPECT_EQ(mode, PropertyValue<bt_scan_mode_t>(FindProperty(
                      Recorder::Get().Named("adapter_properties")[before + 1],
                      BT_PROPERTY_ADAPTER_SCAN_MODE)));
  const uint32_t seconds = 60;
  bt_property_t set_timeout{BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT,
                            sizeof(seconds), const_cast<uint32_t*>(&seconds)};
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->set_adapter_property(&set_timeout));
  ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_properties", before + 3));
  EXPECT_EQ(seconds,
            PropertyValue<uint32_t>(FindProperty(
                Recorder::Get().Named("adapter_properties")[before + 2],
                BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT)));
  // What the stack's API cannot switch, and values that are not one.
  const bt_scan_mode_t none = BT_SCAN_MODE_NONE;
  bt_property_t set_none{BT_PROPERTY_ADAPTER_SCAN_MODE, sizeof(none),
                         const_cast<bt_scan_mode_t*>(&none)};
  EXPECT_EQ(BT_STATUS_UNSUPPORTED, bt_->set_adapter_property(&set_none));
  // The pointer is good and the length is wrong: 2 bytes where a timeout takes 4. The refusal
  // comes at once as a return value, with no report to wait for.
  bt_property_t short_value{BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT, 2,
                            const_cast<uint32_t*>(&seconds)};
  EXPECT_EQ(BT_STATUS_PARM_INVALID, bt_->set_adapter_property(&short_value));
}

TEST_F(BridgeTest, DevicesHeardDuringDiscoveryAreFoundWithTheirProperties) {
  StartStack();
  InitAndEnable();
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->start_discovery());
  ASSERT_TRUE(Recorder::Get().WaitForCount("device_found", 2));
  // Gives further finds time to come in. A device reported twice would then make the list below
  // longer than the two expected.
  Sync();
  std::vector<std::string> found;
  for (const Event& e : Recorder::Get().Named("device_found")) {
    const Property* address = FindProperty(e, BT_PROPERTY_BDADDR);
    ASSERT_NE(nullptr, address);
    ASSERT_EQ(6u, address->value.size());
    // Six pairs of digits and five colons make 17 characters, and one more byte holds the
    // terminating zero.
    char text[18];
    snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X",
             address->value[0], address->value[1], address->value[2],
             address->value[3], address->value[4], address->value[5]);
    found.push_back(text);
    EXPECT_NE(nullptr, FindProperty(e, BT_PROPERTY_REMOTE_RSSI)) << text;
    EXPECT_NE(nullptr, FindProperty(e, BT_PROPERTY_BDNAME)) << text;
  }
  // The order in which devices are heard is not promised, so the list is sorted before it is
  // compared.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(
      (std::vector<std::string>{"00:1B:DC:00:00:02", "C0:FF:EE:00:00:01"}),
      found)
      << "each device once per discovery";

  const bt_bdaddr_t le = {{0xC0, 0xFF, 0xEE, 0x00, 0x00, 0x01}};
  // Each find comes after the device's properties (rule 42).
  std::vector<std::string> announced;
  // Walks the events in the order they came. `announced` holds only the property reports passed so
  // far, so a find that precedes its properties is not in it and fails.
  for (const Event& e : Recorder::Get().Events()) {
    if (e.name == "remote_device_properties") announced.push_back(e.address);
    if (e.name != "device_found") continue;
    const Property* address = FindProperty(e, BT_PROPERTY_BDADDR);
    char text[18];
    snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X",
             address->value[0], address->value[1], address->value[2],
             address->value[3], address->value[4], address->value[5]);
    EXPECT_NE(announced.end(),
              std::find(announced.begin(), announced.end(), text))
        << "device_found of " << text << " before its remote_device_properties";
  }
  // The reports that follow are read by index: `base` is the read of the known device, `base + 1`
  // the unknown one and `base + 2` the rename.
  const size_t base = Recorder::Get().Count("remote_device_properties");
  bt_bdaddr_t copy = le;
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->get_remote_device_properties(&copy));
  ASSERT_TRUE(
      Recorder::Get().WaitForCount("remote_device_properties", base + 1));
  const Event remote = Recorder::Get().Named("remote_device_properties")[base];
  EXPECT_EQ(BT_STATUS_SUCCESS, remote.values[0]);
  EXPECT_EQ("C0:FF:EE:00:00:01", remote.address);
  EXPECT_EQ(BT_DEVICE_DEVTYPE_BLE, PropertyValue<bt_device_type_t>(FindProperty(
                                       remote, BT_PROPERTY_TYPE_OF_DEVICE)));
  // Going through c_str() cuts the text at its first zero byte, so the comparison holds whether or
  // not the property's bytes include a terminator. A missing name compares as empty text and fails
  // instead of crashing.
  EXPECT_EQ("mock-le-peripheral",
            FindProperty(remote, BT_PROPERTY_BDNAME) != nullptr
                ? std::string(
                      FindProperty(remote, BT_PROPERTY_BDNAME)->Text().c_str())
                : "");
  bt_bdaddr_t unknown = {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}};
  // Unlike a bad argument, an unknown device is not refused at the call. The request is accepted
  // and the report carries RMT_DEV_DOWN.
  ASSERT_EQ(BT_STATUS_SUCCESS,
            bt_->get_remote_device_property(&unknown, BT_PROPERTY_BDNAME));
  ASSERT_TRUE(
      Recorder::Get().WaitForCount("remote_device_properties", base + 2));
  EXPECT_EQ(
      BT_STATUS_RMT_DEV_DOWN,
      Recorder::Get().Named("remote_device_properties")[base + 1].values[0]);
  // The friendly name is the stack's Alias of the device.
  const std::string friendly = "my sensor";
  bt_property_t rename{BT_PROPERTY_REMOTE_FRIENDLY_NAME,
                       static_cast<int>(friendly.size()),
                       const_cast<char*>(friendly.data())};
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->set_remote_device_property(&copy, &rename));
  ASSERT_TRUE(
      Recorder::Get().WaitForCount("remote_device_properties", base + 3));
  const Event renamed =
      Recorder::Get().Named("remote_device_properties")[base + 2];
  EXPECT_EQ(BT_STATUS_SUCCESS, renamed.values[0]);
  const Property* name =
      FindProperty(renamed, BT_PROPERTY_REMOTE_FRIENDLY_NAME);
  ASSERT_NE(nullptr, name);
  EXPECT_EQ(friendly, name->Text());
}

// A GATT scan holds this client's session with a low-energy filter; an
// inquiry joining it widens the filter, so classic devices are found too.
TEST_F(BridgeTest, AnInquiryJoiningAScanFindsClassicDevices) {
  StartStack();
  InitAndEnable();
  const btgatt_interface_t* gatt = StartGatt();
  ASSERT_NE(nullptr, gatt);
  ASSERT_EQ(BT_STATUS_SUCCESS, gatt->client->scan(true));
  // Proves that the scan and its low-energy filter are in force before the inquiry starts. In the
  // other order there would be no filter to widen.
  ASSERT_TRUE(Recorder::Get().WaitForCount("scan_result", 1));
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->start_discovery());
  const bt_bdaddr_t classic = {{0x00, 0x1B, 0xDC, 0x00, 0x00, 0x02}};
  // Searches for one address instead of counting finds, because the low-energy device may be
  // reported first or alone for a while.
  EXPECT_TRUE(Eventually([&] {
    for (const Event& e : Recorder::Get().Named("device_found")) {
      const Property* address = FindProperty(e, BT_PROPERTY_BDADDR);
      if (address != nullptr &&
          address->value ==
              std::vector<uint8_t>(classic.address, classic.address + 6)) {
        return true;
      }
    }
    return false;
  })) << "the classic device was not found";
  gatt->cleanup();
}

// --- The pairing agent: the stack's questions and the caller's answers. ---

struct AgentCase {
  const char* question;  // the mock's pair_agent
  const char* report;    // pin_request or ssp_request
  // It is -1 for a PIN question, which has no variant, and its sign also decides whether the test
  // answers with ssp_reply or pin_reply.
  long variant;          // of an ssp_request
  bool accept;
  // For a PIN, 0 stands for the text "0000", since std::to_string(0) would give a single digit.
  uint32_t answer;     // passkey, or PIN digits
  bt_status_t status;  // of the last bond report
  bt_bond_state_t state;
};

TEST_F(BridgeTest, TheAgentAsksTheCallerAndPassesTheAnswerOn) {
  // The PIN cases differ only in what is sent back: "0000" pairs, 1111 is passed on and fails at
  // the stack, and a refusal never becomes a wrong PIN. The last two must end in different
  // statuses, although the stack fails both in the same way.
  const AgentCase cases[] = {
      {"pin", "pin_request", -1, true, 0, BT_STATUS_SUCCESS,
       BT_BOND_STATE_BONDED},
      {"pin", "pin_request", -1, true, 1111, BT_STATUS_AUTH_FAILURE,
       BT_BOND_STATE_NONE},
      // A refusal: the stack fails it as a wrong key would
      // (AuthenticationFailed), the bridge knows it was refused.
      {"pin", "pin_request", -1, false, 0, BT_STATUS_AUTH_REJECTED,
       BT_BOND_STATE_NONE},
      {"confirm", "ssp_request", BT_SSP_VARIANT_PASSKEY_CONFIRMATION, true, 0,
       BT_STATUS_SUCCESS, BT_BOND_STATE_BONDED},
      {"confirm", "ssp_request", BT_SSP_VARIANT_PASSKEY_CONFIRMATION, false, 0,
       BT_STATUS_AUTH_REJECTED, BT_BOND_STATE_NONE},
      {"passkey", "ssp_request", BT_SSP_VARIANT_PASSKEY_ENTRY, true, 123456,
       BT_STATUS_SUCCESS, BT_BOND_STATE_BONDED},
      {"consent", "ssp_request", BT_SSP_VARIANT_CONSENT, true, 0,
       BT_STATUS_SUCCESS, BT_BOND_STATE_BONDED},
  };
  for (const AgentCase& c : cases) {
    const std::string what = std::string(c.question) +
                             (c.accept ? " accepted " : " refused ") +
                             std::to_string(c.answer);
    Recorder::Get().Clear();
    // The kind of question is a start parameter of the mock, so each case needs its own.
    MockStack stack;
    std::string error;
    ASSERT_TRUE(stack.Start(
        std::string("{\"pair_agent\": \"") + c.question + "\"}", true, &error))
        << error;
    ASSERT_TRUE(stack.AddDevice(kKnownAddress, "mock-peer"));
    ASSERT_EQ(BT_STATUS_SUCCESS, bt_->init(AdapterCallbacks())) << what;
    ASSERT_EQ(BT_STATUS_SUCCESS, bt_->enable(false));
    ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_state_changed", 1));
    ASSERT_EQ(BT_STATUS_SUCCESS,
              bt_->create_bond(&kKnownDevice, BT_TRANSPORT_BR_EDR));
    ASSERT_TRUE(Recorder::Get().WaitForCount(c.report, 1)) << what;
    const Event asked = Recorder::Get().Named(c.report)[0];
    EXPECT_EQ(kKnownAddress, asked.address) << what;
    if (c.variant >= 0) {
      EXPECT_EQ(c.variant, asked.values[1]) << what;
      // Only a confirmation brings a number to compare with the remote's display. For a passkey
      // entry the number travels the other way, in the answer.
      if (c.variant == BT_SSP_VARIANT_PASSKEY_CONFIRMATION) {
        EXPECT_EQ(123456, asked.values[2]) << what;
      }
      // SUCCESS says that a question was open and the answer was taken. Whether the pairing worked
      // is known only from the bond report.
      EXPECT_EQ(BT_STATUS_SUCCESS,
                bt_->ssp_reply(&kKnownDevice,
                               static_cast<bt_ssp_variant_t>(c.variant),
                               c.accept, c.answer));
    } else {
      // The digits are copied without a terminator; the length passed to pin_reply says how many
      // of the bytes count.
      bt_pin_code_t pin{};
      const std::string digits =
          c.answer == 0 ? "0000" : std::to_string(c.answer);
      memcpy(pin.pin, digits.data(), digits.size());
      EXPECT_EQ(BT_STATUS_SUCCESS,
                bt_->pin_reply(&kKnownDevice, c.accept,
                               static_cast<uint8_t>(digits.size()), &pin));
    }
    // The first bond report is the BONDING that create_bond caused, so the outcome is the second,
    // at index 1.
    ASSERT_TRUE(Recorder::Get().WaitForCount("bond_state_changed", 2)) << what;
    const Event last = Recorder::Get().Named("bond_state_changed")[1];
    EXPECT_EQ(c.status, last.values[0]) << what;
    EXPECT_EQ(c.state, last.values[1]) << what;
    // Ends this case's bring-up before its mock goes away, and leaves the bridge ready for the
    // next init.
    bt_->cleanup();
  }
  // A PIN that is not text is refused before it reaches the stack.
  StartStack();
  ASSERT_EQ(BT_STATUS_SUCCESS, Init());
  bt_pin_code_t binary{};
  binary.pin[0] = 0x01;
  EXPECT_EQ(BT_STATUS_PARM_INVALID,
            bt_->pin_reply(&kKnownDevice, 1, 1, &binary));
}

// A remote device starts pairing: the stack asks its default agent with no
// Pair call (the bridge registers its agent as the default) and tells the
// outcome by Paired alone, or by the link going down. The bridge reports
// BONDING before the question, the question, and the outcome (rules 45,
// 43, 46), through its remote device control table.
TEST_F(BridgeTest, PairingStartedByTheRemoteIsReportedAsABond) {
  struct Case {
    bt_remote_pairing_t kind;
    const char* report;
    int variant;  // -1: a PIN request
    bool accept;
    bt_status_t status;
    bt_bond_state_t state;
  } cases[] = {
      {BT_REMOTE_PAIRING_CONFIRMATION, "ssp_request",
       BT_SSP_VARIANT_PASSKEY_CONFIRMATION, true, BT_STATUS_SUCCESS,
       BT_BOND_STATE_BONDED},
      {BT_REMOTE_PAIRING_CONFIRMATION, "ssp_request",
       BT_SSP_VARIANT_PASSKEY_CONFIRMATION, false, BT_STATUS_AUTH_REJECTED,
       BT_BOND_STATE_NONE},
      {BT_REMOTE_PAIRING_PIN, "pin_request", -1, true, BT_STATUS_SUCCESS,
       BT_BOND_STATE_BONDED},
      // RequestAuthorization: asked only of a pairing the remote starts.
      {BT_REMOTE_PAIRING_CONSENT, "ssp_request", BT_SSP_VARIANT_CONSENT, true,
       BT_STATUS_SUCCESS, BT_BOND_STATE_BONDED},
      {BT_REMOTE_PAIRING_CONSENT, "ssp_request", BT_SSP_VARIANT_CONSENT, false,
       BT_STATUS_AUTH_REJECTED, BT_BOND_STATE_NONE},
  };
  StartStack();
  InitAndEnable();
  const auto* remote = static_cast<const bt_hal_remote_control_t*>(
      bt_hal_loaded_module_symbol(BT_HAL_REMOTE_CONTROL_SYMBOL_NAME));
  ASSERT_NE(nullptr, remote);
  // Checked before the entries are called: an equal size shows that the bridge and this test agree
  // on the layout of the table.
  ASSERT_EQ(sizeof(bt_hal_remote_control_t), remote->size);
  bt_bdaddr_t address;
  uint32_t key = 0;
  // Consent is asked only of a pairing the remote starts: no device pairs
  // that way for create_bond.
  EXPECT_EQ(-ENOENT,
            remote->pairing_device(BT_REMOTE_PAIRING_CONSENT, &address, &key));
  // All cases share one stack and one bring-up, so each has to leave the remote device unbonded
  // for the next.
  for (const Case& c : cases) {
    const std::string what =
        std::string(c.report) + (c.accept ? " accepted" : " refused");
    Recorder::Get().Clear();
    if (c.kind == BT_REMOTE_PAIRING_CONSENT) {
      // Not in the table (see above): the mock's device itself; the
      // bridge has its object once a call answered after its creation.
      std::string text;
      ASSERT_TRUE(stack_.PairingDevice(c.kind, &text));
      ASSERT_TRUE(bt_bluez::ParseAddress(text, &address));
      key = 0;
      Sync();
      // Sync left its own report, and the new device may have caused others. None of them may
      // count for the pairing that starts below.
      Recorder::Get().Clear();
    } else {
      ASSERT_EQ(0, remote->pairing_device(c.kind, &address, &key)) << what;
    }
    // The remote acts here, and the test makes no create_bond call before the question. Everything
    // recorded for this case therefore comes from the stack's own signals and its calls to the
    // agent.
    ASSERT_EQ(0, remote->start_pairing(&address)) << what;
    ASSERT_TRUE(Recorder::Get().WaitForCount(c.report, 1)) << what;
    const Event asked = Recorder::Get().Named(c.report)[0];
    if (c.variant >= 0) {
      EXPECT_EQ(c.variant, asked.values[1]) << what;
      // The number the caller is shown must be the one the remote holds. A consent carries no
      // number, which is why `key` was set to 0 for it.
      EXPECT_EQ(static_cast<long>(key), asked.values[2]) << what;
      EXPECT_EQ(
          BT_STATUS_SUCCESS,
          bt_->ssp_reply(&address, static_cast<bt_ssp_variant_t>(c.variant),
                         c.accept, 0));
    } else {
      bt_pin_code_t pin{};
      const std::string digits = std::to_string(key);
      memcpy(pin.pin, digits.data(), digits.size());
      EXPECT_EQ(BT_STATUS_SUCCESS,
                bt_->pin_reply(&address, c.accept,
                               static_cast<uint8_t>(digits.size()), &pin));
    }
    ASSERT_TRUE(Recorder::Get().WaitForCount("bond_state_changed", 2)) << what;
    // A remote pairing can show its end in more than one signal, such as Paired and the link going
    // down. The wait lets them all arrive, so that the count of two proves a single outcome.
    Sync();
    const auto bonds = Recorder::Get().Named("bond_state_changed");
    ASSERT_EQ(2u, bonds.size()) << what;
    EXPECT_EQ(BT_BOND_STATE_BONDING, bonds[0].values[1]) << what;
    // Sequence numbers order events of different kinds. BONDING comes first because the agent
    // calls BondAsked before it delivers the question.
    EXPECT_LT(bonds[0].sequence, asked.sequence) << what;
    EXPECT_EQ(c.status, bonds[1].values[0]) << what;
    EXPECT_EQ(c.state, bonds[1].values[1]) << what;
    // The link must be reported too, and ahead of the question, so that the caller knows of the
    // connection before it is asked about the device.
    const auto links = Recorder::Get().Named("acl_state_changed");
    ASSERT_FALSE(links.empty()) << what;
    EXPECT_EQ(BT_ACL_STATE_CONNECTED, links[0].values[1]) << what;
    EXPECT_LT(links[0].sequence, asked.sequence) << what;
    // The answered question is void: a second answer is refused.
    EXPECT_EQ(BT_STATUS_PARM_INVALID,
              bt_->ssp_reply(&address, BT_SSP_VARIANT_CONSENT, 1, 0))
        << what;
    // Only an accepted case leaves something behind. A second create_bond is DONE at once, and the
    // removal clears the way for the next turn: the confirmation pairing is accepted first and
    // refused next, which needs an unbonded device.
    if (c.state == BT_BOND_STATE_BONDED) {
      EXPECT_EQ(BT_STATUS_DONE, bt_->create_bond(&address, 0)) << what;
      ASSERT_EQ(BT_STATUS_SUCCESS, bt_->remove_bond(&address)) << what;
      ASSERT_TRUE(Recorder::Get().WaitForCount("bond_state_changed", 3));
    }
  }
}

// --- The stack leaves the bus while the bridge runs. ---

TEST_F(BridgeTest, StackLeavingTheBusEndsTheAdapterAndFailsCallsInFlight) {
  // The long delay keeps the pairing open at the stack, so that a call is truly in flight when the
  // stack dies.
  StartStackWithDevice("{\"pair_delay_ms\": 60000}");
  InitAndEnable();
  ASSERT_EQ(BT_STATUS_SUCCESS,
            bt_->create_bond(&kKnownDevice, BT_TRANSPORT_BR_EDR));
  ASSERT_TRUE(Recorder::Get().WaitForCount("bond_state_changed", 1));
  // Begins before the stack is killed, as both the loss of the stack and the failed pairing are
  // looked for in this text.
  StderrCapture capture;
  stack_.KillMock();
  // The adapter is reported off, the pairing in flight fails, and later
  // operations are refused at once.
  ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_state_changed", 2));
  EXPECT_EQ(BT_STATE_OFF,
            Recorder::Get().Named("adapter_state_changed")[1].values[0]);
  ASSERT_TRUE(Recorder::Get().WaitForCount("bond_state_changed", 2));
  const auto bonds = Recorder::Get().Named("bond_state_changed");
  // NOT_READY and not RMT_DEV_DOWN: the stack went away, and nothing is known about the remote
  // device.
  EXPECT_EQ(BT_STATUS_NOT_READY, bonds[1].values[0]);
  EXPECT_EQ(BT_BOND_STATE_NONE, bonds[1].values[1]);
  EXPECT_EQ(BT_STATUS_NOT_READY, bt_->enable(false));
  EXPECT_EQ(BT_STATUS_NOT_READY,
            bt_->create_bond(&kKnownDevice, BT_TRANSPORT_BR_EDR));
  const std::string log = capture.Text();
  EXPECT_NE(std::string::npos,
            log.find("the Bluetooth stack (org.bluez) left the bus"))
      << log;
  // The bus answers NoReply, or ServiceUnknown when the call had not reached
  // the stack before it died.
  EXPECT_NE(std::string::npos,
            log.find("Device1.Pair on /org/bluez/hci0/dev_22_22_22_22_22_22 "
                     "failed: org.freedesktop.DBus.Error."))
      << log;

  // The stack comes back, its adapter on: the bridge finds the adapter
  // again and reports it on (it had reported it off).
  std::string error;
  // The adapter starts with its power on because nobody has called enable yet. The ON awaited next
  // is the state the bridge finds by itself.
  ASSERT_TRUE(stack_.StartMock("{\"powered\": true}", &error)) << error;
  ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_state_changed", 3));
  EXPECT_EQ(BT_STATE_ON,
            Recorder::Get().Named("adapter_state_changed")[2].values[0]);
  bt_status_t status = BT_STATUS_NOT_READY;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The ON report alone does not promise that operations are accepted, so enable is tried again
  // while it answers NOT_READY. A refused try gives no report, so the retries do not disturb the
  // count below.
  while (status == BT_STATUS_NOT_READY &&
         std::chrono::steady_clock::now() < deadline) {
    // Refused (and logged) until the bridge has listed the new stack's
    // objects.
    std::this_thread::sleep_for(milliseconds(10));
    status = bt_->enable(false);
  }
  ASSERT_EQ(BT_STATUS_SUCCESS, status);
  // The adapter was on already, so nothing changes at the stack. The fourth report is the answer
  // that each enable request gets.
  ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_state_changed", 4));
  EXPECT_EQ(BT_STATE_ON,
            Recorder::Get().Named("adapter_state_changed")[3].values[0]);
}

// --- The bus or the stack restarts. ---

TEST_F(BridgeTest, TheBridgeConnectsAgainWhenTheBusRestarts) {
  StartStack("{\"powered\": true}");
  InitAndEnable();
  StderrCapture capture;
  std::string error;
  // Takes both the bus and the stack away and starts them again with the adapter's power on, so
  // that the bridge can report ON with no request from the caller.
  ASSERT_TRUE(stack_.RestartBus("{\"powered\": true}", &error)) << error;
  // Reported off with the bus, on again once connected and listed.
  ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_state_changed", 3,
                                           std::chrono::seconds(10)));
  // Index 0 is the ON from InitAndEnable; the loss and the return follow it at 1 and 2.
  const auto states = Recorder::Get().Named("adapter_state_changed");
  EXPECT_EQ(BT_STATE_OFF, states[1].values[0]);
  EXPECT_EQ(BT_STATE_ON, states[2].values[0]);
  // Operations may still be refused for a moment after the ON, so the read is tried until it is
  // accepted.
  ASSERT_TRUE(Eventually([this] {
    return bt_->get_adapter_property(BT_PROPERTY_BDNAME) == BT_STATUS_SUCCESS;
  }));
  EXPECT_NE(std::string::npos,
            capture.Text().find("lost the connection to the system bus"));
}

TEST_F(BridgeTest, AStackRestartRestoresTheScanAndTheAdvertisement) {
  StartStack("{\"powered\": true}");
  InitAndEnable();
  const btgatt_interface_t* gatt = StartGatt();
  ASSERT_NE(nullptr, gatt);
  bt_uuid_t uuid{};
  ASSERT_EQ(BT_STATUS_SUCCESS, gatt->client->register_client(&uuid));
  ASSERT_TRUE(Recorder::Get().WaitForCount("register_client", 1));
  // values[1] is the id the bridge gave the client. The later calls name the client by it, not by
  // its UUID.
  const int client =
      static_cast<int>(Recorder::Get().Named("register_client")[0].values[1]);
  ASSERT_EQ(BT_STATUS_SUCCESS, gatt->client->listen(client, true));
  ASSERT_TRUE(Recorder::Get().WaitForCount("listen", 1));
  ASSERT_EQ(BT_STATUS_SUCCESS, Recorder::Get().Named("listen")[0].values[0]);
  ASSERT_EQ(BT_STATUS_SUCCESS, gatt->client->scan(true));
  // Now both the advertisement and the scan are known to work. Without this, their absence after
  // the restart would prove nothing.
  ASSERT_TRUE(Recorder::Get().WaitForCount("scan_result", 1));

  stack_.KillMock();
  ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_state_changed", 2));
  std::string error;
  ASSERT_TRUE(stack_.StartMock("{\"powered\": true}", &error)) << error;
  ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_state_changed", 3));
  // Removes the scan results of the old stack, so that one awaited below has to come from the new
  // one.
  Recorder::Get().Clear();
  // The new stack hears the device again only for a client that scans.
  EXPECT_TRUE(Recorder::Get().WaitForCount("scan_result", 1))
      << "the scan was not resumed";
  int active = 0;
  EXPECT_TRUE(Eventually([&] {
    // Asks the mock, because what counts is what the new stack holds, not what the bridge
    // believes. A failed read stops at the && and counts as not yet.
    return stack_.ReadAdapterByte("org.bluez.LEAdvertisingManager1",
                                  "ActiveInstances", &active) &&
           active == 1;
  })) << "the advertisement was not registered again ("
      << active << " active)";
  gatt->cleanup();
}

// --- Names are cut to whole characters. ---

TEST_F(BridgeTest, AScanNameTooLongIsCutToWholeCharactersAndMarkedShortened) {
  StartStack("{\"powered\": true}");
  InitAndEnable();
  const btgatt_interface_t* gatt = StartGatt();
  ASSERT_NE(nullptr, gatt);
  ASSERT_EQ(BT_STATUS_SUCCESS, gatt->client->scan(true));
  std::string name;
  // The name is 40 bytes long. Scan data of 31 bytes leaves 29 for it after the length and type
  // bytes, an odd number, so a plain cut would split the fifteenth character.
  for (int i = 0; i < 20; ++i) name += "\xc3\xa9";  // 20 two-byte characters
  ASSERT_TRUE(stack_.AddDevice("C0:FF:EE:00:00:09", name));
  ASSERT_TRUE(Eventually([&] {
    // Each new strength makes the stack speak of the device again, so the poll itself provokes the
    // scan result it waits for.
    stack_.SetDeviceRssi("C0:FF:EE:00:00:09", -40);
    for (const Event& e : Recorder::Get().Named("scan_result")) {
      if (e.address == "C0:FF:EE:00:00:09") return true;
    }
    return false;
  }));
  for (const Event& e : Recorder::Get().Named("scan_result")) {
    if (e.address != "C0:FF:EE:00:00:09") continue;
    ASSERT_GE(e.data.size(), 31u);
    // The length byte counts the type byte as well: for 28 bytes of name it is 29, and 1 is taken
    // off here.
    const size_t length = e.data[0] - 1u;
    EXPECT_EQ(0x08, e.data[1]) << "a cut name is a shortened local name";
    EXPECT_EQ(28u, length) << "14 whole characters fit in 29 bytes";
    // Compares with the start of the full name, so the part that was kept must be unchanged and
    // not only of the right length.
    EXPECT_EQ(name.substr(0, length),
              std::string(e.data.begin() + 2, e.data.begin() + 2 + length));
  }
  gatt->cleanup();
}

// --- A signal that repeats a value is not a second report. ---

TEST_F(BridgeTest, RepeatedSignalsAreReportedOnce) {
  StartStack();
  InitAndEnable();
  // The stack repeats the power state twice without a change.
  ASSERT_TRUE(stack_.EmitBoolChanged(kAdapterPath, "org.bluez.Adapter1",
                                     "Powered", true));
  ASSERT_TRUE(stack_.EmitBoolChanged(kAdapterPath, "org.bluez.Adapter1",
                                     "Powered", true));
  Sync();
  // The one report is still that of InitAndEnable. The two repeated signals added none.
  EXPECT_EQ(1u, Recorder::Get().Count("adapter_state_changed"));

  // Setting the name the adapter already bears: the stack signals it (with
  // no change) and replies; the request is answered once.
  const auto reports = Recorder::Get().Named("adapter_properties");
  // The last properties report is the answer to Sync, which reads only the name. Its first
  // property is therefore the name the adapter bears now.
  ASSERT_FALSE(reports.empty());
  ASSERT_FALSE(reports.back().properties.empty());
  const std::string name = reports.back().properties[0].Text();
  bt_property_t property{BT_PROPERTY_BDNAME, static_cast<int>(name.size()),
                         const_cast<char*>(name.data())};
  const size_t before = Recorder::Get().Count("adapter_properties");
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->set_adapter_property(&property));
  ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_properties", before + 1));
  // The read gives one more report, so the total must be exactly `before + 2`. A third would mean
  // that both the signal and the reply had answered the set.
  Sync();
  EXPECT_EQ(before + 2, Recorder::Get().Count("adapter_properties"))
      << "one report for the set, one for the read that follows it";

  // Switching on an adapter that is on: one answer per request.
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->enable(false));
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->enable(false));
  // One report from InitAndEnable and one for each of the two requests make 3. Unlike a repeated
  // signal, a request is answered even when nothing changes, or its caller would wait in vain.
  ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_state_changed", 3));
  Sync();
  EXPECT_EQ(3u, Recorder::Get().Count("adapter_state_changed"));
}

// Switching off ends discovery: the discovery report comes before the
// answer to disable, and the stack's own Discovering change adds none.
TEST_F(BridgeTest, SwitchingOffWhileDiscoveringReportsDiscoveryStoppedFirst) {
  StartStack();
  InitAndEnable();
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->start_discovery());
  ASSERT_TRUE(Recorder::Get().WaitForCount("discovery_state_changed", 1));
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->disable());
  ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_state_changed", 2));
  // The order between two kinds of report is what matters here, so both are collected from the
  // full event list instead of being counted by name.
  std::vector<std::pair<std::string, long>> reports;
  for (const Event& e : Recorder::Get().Events()) {
    if (e.name == "adapter_state_changed" ||
        e.name == "discovery_state_changed") {
      reports.emplace_back(e.name, e.values[0]);
    }
  }
  const std::vector<std::pair<std::string, long>> expected = {
      {"adapter_state_changed", BT_STATE_ON},
      {"discovery_state_changed", BT_DISCOVERY_STARTED},
      {"discovery_state_changed", BT_DISCOVERY_STOPPED},
      {"adapter_state_changed", BT_STATE_OFF},
  };
  EXPECT_EQ(expected, reports);
  // The stack's own Discovering change may arrive after the answer to disable. Waiting for it
  // shows that it is not reported as a second stop.
  Sync();
  EXPECT_EQ(2u, Recorder::Get().Count("discovery_state_changed"));
}

// --- GATT: the stack's refusals reach the callbacks as statuses. ---

TEST_F(BridgeTest, AdvertisingBeyondTheStacksInstancesFailsWithItsError) {
  StartStack();
  InitAndEnable();
  const btgatt_interface_t* gatt = StartGatt();
  ASSERT_NE(nullptr, gatt);
  // The mocked stack offers four advertising instances.
  constexpr int kClients = 5;
  for (int i = 0; i < kClients; ++i) {
    bt_uuid_t uuid{};
    // A different first byte gives each client a UUID of its own.
    uuid.uu[0] = static_cast<uint8_t>(i);
    ASSERT_EQ(BT_STATUS_SUCCESS, gatt->client->register_client(&uuid));
  }
  ASSERT_TRUE(Recorder::Get().WaitForCount("register_client", kClients));
  StderrCapture capture;
  const auto clients = Recorder::Get().Named("register_client");
  // The id is taken from each register_client report, so the loop does not depend on the order in
  // which the clients were answered.
  for (size_t i = 0; i < clients.size(); ++i) {
    ASSERT_EQ(BT_STATUS_SUCCESS, clients[i].values[0]);
    ASSERT_EQ(
        BT_STATUS_SUCCESS,
        gatt->client->listen(static_cast<int>(clients[i].values[1]), true));
    // One at a time, so that the last one is the one past the limit.
    ASSERT_TRUE(Recorder::Get().WaitForCount("listen", i + 1));
  }
  const auto listens = Recorder::Get().Named("listen");
  for (int i = 0; i < kClients - 1; ++i)
    EXPECT_EQ(BT_STATUS_SUCCESS, listens[i].values[0]) << i;
  // The call to listen was accepted like the others. The stack's refusal of the fifth
  // advertisement shows only in its listen report.
  EXPECT_EQ(BT_STATUS_FAIL, listens[kClients - 1].values[0]);
  EXPECT_NE(std::string::npos,
            capture.Text().find("RegisterAdvertisement of /bt_conformance/p"))
      << "the log names the call";
  // Stopping one frees an instance for the last client.
  const int first = static_cast<int>(listens[0].values[1]);
  const int last = static_cast<int>(listens[kClients - 1].values[1]);
  ASSERT_EQ(BT_STATUS_SUCCESS, gatt->client->listen(first, false));
  // Stopping is answered with a listen report too. It is number 6, so the retry of the last client
  // is number 7 and is read at index kClients + 1, which is 6.
  ASSERT_TRUE(Recorder::Get().WaitForCount("listen", kClients + 1));
  ASSERT_EQ(BT_STATUS_SUCCESS, gatt->client->listen(last, true));
  ASSERT_TRUE(Recorder::Get().WaitForCount("listen", kClients + 2));
  EXPECT_EQ(BT_STATUS_SUCCESS,
            Recorder::Get().Named("listen")[kClients + 1].values[0]);
  gatt->cleanup();
}

// --- Clean-up never waits for what is in flight. ---

TEST_F(BridgeTest, CleanupWithCallsInFlightReturnsAndReportsNothingLater) {
  // Keeps the pairing unanswered at the stack for the whole test, so that cleanup meets a call
  // still in flight.
  StartStackWithDevice("{\"pair_delay_ms\": 60000}");
  InitAndEnable();
  ASSERT_EQ(BT_STATUS_SUCCESS,
            bt_->create_bond(&kKnownDevice, BT_TRANSPORT_BR_EDR));
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->start_discovery());
  // Their first reports are in (the pairing and the discovery stay in
  // flight at the stack): a callback running while cleanup returns is not
  // what this checks.
  ASSERT_TRUE(Recorder::Get().WaitForCount("bond_state_changed", 1));
  ASSERT_TRUE(Recorder::Get().WaitForCount("discovery_state_changed", 1));
  // Neither this nor the read below is waited for. They join the pairing and the discovery as work
  // that cleanup must drop instead of finishing.
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->disable());
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->get_adapter_property(BT_PROPERTY_BDNAME));
  bt_->cleanup();
  started_ = false;
  // A fresh bring-up answers; nothing of the old one arrives meanwhile.
  Recorder::Get().Clear();
  ASSERT_EQ(BT_STATUS_SUCCESS, Init());
  // Gives reports of the old bring-up a chance to show themselves before the list is checked.
  Sync();
  // The answer to Sync is the only kind of event allowed. The adapter is not switched on again, so
  // a bond, discovery or state report could only belong to the old bring-up.
  for (const Event& e : Recorder::Get().Events()) {
    EXPECT_EQ("adapter_properties", e.name)
        << "a callback of the ended bring-up arrived";
  }
}

// These four let the test hold a callback in the middle. The hook sets g_blocked when it arrives
// and waits for g_release, while the test waits for the first and sets the second. One condition
// variable serves both directions, and the mutex guards both flags.
platform::Mutex g_block_mutex;
platform::CondVar g_block_changed;
bool g_blocked GUARDED_BY(g_block_mutex) = false;
bool g_release GUARDED_BY(g_block_mutex) = false;

void BlockStateReports(const char* name) {
  // Other callbacks pass straight through; only the state report is held.
  if (std::string(name) != "adapter_state_changed") return;
  platform::MutexLock lock(g_block_mutex);
  g_blocked = true;
  g_block_changed.NotifyAll();
  // The mutex is free while this waits, so the test can take it to look at g_blocked and to set
  // g_release. The limit of 10 s keeps a failed test from hanging for good.
  g_block_changed.WaitFor(g_block_mutex, std::chrono::seconds(10),
                          []() REQUIRES(g_block_mutex) { return g_release; });
}

TEST_F(BridgeTest, CleanupDoesNotWaitForACallbackInProgress) {
  StartStack();
  ASSERT_EQ(BT_STATUS_SUCCESS, Init());
  // In place before enable is called, so that the first state report already runs into it.
  Recorder::Get().SetHook(BlockStateReports);
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->enable(false));
  {
    platform::MutexLock lock(g_block_mutex);
    // Makes sure that the callback has really been entered. A cleanup that came earlier would have
    // nothing to wait for, and the test would prove nothing.
    ASSERT_TRUE(g_block_changed.WaitFor(
        g_block_mutex, std::chrono::seconds(5),
        []() REQUIRES(g_block_mutex) { return g_blocked; }));
  }
  // The callback is held (as the caller's lock would hold it); clean-up
  // returns regardless.
  auto cleanup = std::async(std::launch::async, [this] { bt_->cleanup(); });
  // The 5 s here are less than the 10 s after which the hook lets go by itself. A cleanup that
  // waits for the callback therefore shows as a timeout. EXPECT lets the test go on, so the
  // callback is released even then.
  EXPECT_EQ(std::future_status::ready,
            cleanup.wait_for(std::chrono::seconds(5)))
      << "cleanup waited for the callback in progress";
  started_ = false;
  {
    platform::MutexLock lock(g_block_mutex);
    g_release = true;
    g_block_changed.NotifyAll();
  }
  // The cleanup must have ended before the next Init, also when it was late.
  cleanup.wait();
  // Without this the new bring-up would still run its callbacks through the hook.
  Recorder::Get().SetHook(nullptr);
  // The released thread ends on its own; a new bring-up works.
  Recorder::Get().Clear();
  ASSERT_EQ(BT_STATUS_SUCCESS, Init());
  Sync();
}

}  // namespace
}  // namespace bt_bluez_test

// --- The GATT client. ---

namespace bt_bluez_test {
namespace {

// The stack's GATT errors read back into ATT codes: each message of
// src/gatt-client.c create_gatt_dbus_error, and what it cannot tell apart.
TEST(BridgeGattErrors, TheStacksErrorsBecomeTheirAttCodes) {
  struct Case {
    const char* name;
    const char* message;
    uint8_t code;
  } cases[] = {
      {"org.bluez.Error.NotPermitted", "Read not permitted",
       BTGATT_ERROR_READ_NOT_PERMITTED},
      {"org.bluez.Error.NotPermitted", "Write not permitted",
       BTGATT_ERROR_WRITE_NOT_PERMITTED},
      {"org.bluez.Error.NotPermitted", "Not paired",
       BTGATT_ERROR_INSUFFICIENT_AUTHENTICATION},
      {"org.bluez.Error.InvalidArguments", "Invalid offset",
       BTGATT_ERROR_INVALID_OFFSET},
      {"org.bluez.Error.InvalidArguments", "Invalid Length",
       BTGATT_ERROR_INVALID_ATTRIBUTE_LENGTH},
      {"org.bluez.Error.NotAuthorized", "Not Authorized",
       BTGATT_ERROR_INSUFFICIENT_AUTHORIZATION},
      {"org.bluez.Error.NotSupported", "Operation is not supported",
       BTGATT_ERROR_REQUEST_NOT_SUPPORTED},
      {"org.bluez.Error.Failed", "Operation failed with ATT error: 0x80", 0x80},
      {"org.bluez.Error.Failed", "Operation failed with ATT error: 0x01", 0x01},
      // No ATT code in the answer: the link went, or the request never left.
      {"org.bluez.Error.Failed", "Operation failed", BTGATT_ERROR_UNLIKELY},
      {"org.bluez.Error.Failed", "Operation failed with ATT error: 0x",
       BTGATT_ERROR_UNLIKELY},
      {"org.bluez.Error.Failed", "Operation failed with ATT error: 0x1ff",
       BTGATT_ERROR_UNLIKELY},
      {"org.bluez.Error.Failed", "Operation failed with ATT error: 0x00",
       BTGATT_ERROR_UNLIKELY},
      {"org.freedesktop.DBus.Error.NoReply", "timeout", BTGATT_ERROR_UNLIKELY},
  };
  for (const Case& c : cases) {
    const sd_bus_error error = SD_BUS_ERROR_MAKE_CONST(c.name, c.message);
    EXPECT_EQ(c.code, bt_bluez::AttStatusFromError(&error))
        << c.name << " \"" << c.message << "\"";
  }
  // What "Not paired" hides is said, and only that.
  for (int code = 1; code <= 0xFF; ++code) {
    const char* why = nullptr;
    const bool folded =
        bt_bluez::AttErrorFolded(static_cast<uint8_t>(code), &why);
    const bool expected = code == 0x05 || code == 0x0c || code == 0x0f;
    EXPECT_EQ(expected, folded) << "ATT error 0x" << std::hex << code;
    if (folded) {
      EXPECT_NE(nullptr, why);
    }
  }
}

// The bridge connected to the mock's GATT peer, driven through the bridge's
// own peer control table.
class BridgeGattClient : public BridgeTest {
 protected:
  // Each step needs the result of the one before: the base opens the bridge, the adapter must be
  // on for GATT, and the connection needs a client id. An ASSERT that fails here keeps the test
  // body from running, but TearDown still runs.
  void SetUp() override {
    BridgeTest::SetUp();
    StartStack("{\"powered\": true}");
    InitAndEnable();
    gatt_ = StartGatt();
    ASSERT_NE(nullptr, gatt_);
    peer_ = static_cast<const bt_hal_peer_control_t*>(
        bt_hal_loaded_module_symbol(BT_HAL_PEER_CONTROL_SYMBOL_NAME));
    ASSERT_NE(nullptr, peer_) << "the bridge exports no peer control table";
    ASSERT_EQ(0, peer_->server_address(&peer_address_));
    bt_uuid_t uuid{};
    ASSERT_EQ(BT_STATUS_SUCCESS, gatt_->client->register_client(&uuid));
    ASSERT_TRUE(Recorder::Get().WaitForCount("register_client", 1));
    client_ =
        static_cast<int>(Recorder::Get().Named("register_client")[0].values[1]);
    ASSERT_EQ(BT_STATUS_SUCCESS, gatt_->client->connect(client_, &peer_address_,
                                                        true, BT_TRANSPORT_LE));
    ASSERT_TRUE(Recorder::Get().WaitForCount("open", 1));
    const Event open = Recorder::Get().Named("open")[0];
    // An open report carries the connection id in values[0] and the status in values[1]. The id is
    // worth keeping only when the status is 0.
    ASSERT_EQ(0, open.values[1]) << "open_cb status";
    conn_ = static_cast<int>(open.values[0]);
  }

  void TearDown() override {
    // The pointer is null when SetUp stopped before it had the interface. GATT is ended first,
    // while the adapter below it is still up.
    if (gatt_ != nullptr) gatt_->cleanup();
    BridgeTest::TearDown();
  }

  const btgatt_interface_t* gatt_ = nullptr;
  const bt_hal_peer_control_t* peer_ = nullptr;
  bt_bdaddr_t peer_address_{};
  // Two different ids: `client_` names the registered client and is used to connect and to
  // subscribe, while `conn_` names the open link and is used for reads and writes.
  int client_ = 0;
  int conn_ = 0;
};

TEST_F(BridgeTest, ConnectingTwiceWhileOpeningAnswersBothWithOneConnection) {
  const btgatt_interface_t* gatt = nullptr;
  bt_bdaddr_t address{};
  int client = 0;
  StartClientOfPeer("{\"powered\": true, \"gatt_connect_ms\": 200}", &gatt,
                    &address, &client);
  if (HasFatalFailure()) return;
  ASSERT_EQ(BT_STATUS_SUCCESS,
            gatt->client->connect(client, &address, true, BT_TRANSPORT_LE));
  ASSERT_EQ(BT_STATUS_SUCCESS,
            gatt->client->connect(client, &address, true, BT_TRANSPORT_LE));
  ASSERT_TRUE(Recorder::Get().WaitForCount("open", 2));
  const std::vector<Event> opens = Recorder::Get().Named("open");
  EXPECT_EQ(0, opens[0].values[1]);
  EXPECT_EQ(0, opens[1].values[1]);
  EXPECT_GT(opens[0].values[0], 0);
  EXPECT_EQ(opens[0].values[0], opens[1].values[0])
      << "a second connect of one client to one device is the same connection";
  gatt->cleanup();
}

// Another client of the stack is connecting the device: src/device.c
// dev_connect answers the second attempt with Failed "Operation already in
// progress" (device_connect_le, -EALREADY), and the link comes up all the
// same, for every client.
TEST_F(BridgeTest, AConnectWhileAnotherClientConnectsOpensOnThatLink) {
  const btgatt_interface_t* gatt = nullptr;
  bt_bdaddr_t address{};
  int client = 0;
  StartClientOfPeer("{\"powered\": true, \"gatt_connect_ms\": 250}", &gatt,
                    &address, &client);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(stack_.CallMock("PeerConnectByOther"));
  ASSERT_EQ(BT_STATUS_SUCCESS,
            gatt->client->connect(client, &address, true, BT_TRANSPORT_LE));
  ASSERT_TRUE(Recorder::Get().WaitForCount("open", 1));
  const Event open = Recorder::Get().Named("open")[0];
  EXPECT_EQ(0, open.values[1]) << "open_cb status";
  EXPECT_GT(open.values[0], 0) << "open_cb conn_id";
  gatt->cleanup();
}

TEST_F(BridgeGattClient, AReadOfASubscribedCharacteristicIsNoNotification) {
  // The stack changes a characteristic's Value with the answer to a read,
  // with the same signal a notification brings.
  const uint16_t handle =
      static_cast<uint16_t>(peer_->find_attribute(BT_PEER_ROLE_NOTIFY));
  // 0 is not a valid handle in ATT, so it can only mean that the peer has no attribute for this
  // role.
  ASSERT_NE(0, handle);
  ASSERT_EQ(BT_STATUS_SUCCESS, gatt_->client->register_for_notification(
                                   client_, &peer_address_, handle));
  ASSERT_TRUE(Recorder::Get().WaitForCount("register_for_notification", 1));
  ASSERT_EQ(0, Recorder::Get().Named("register_for_notification")[0].values[2]);
  ASSERT_EQ(BT_STATUS_SUCCESS,
            gatt_->client->read_characteristic(conn_, handle, 0));
  // The read is answered before the peer notifies. If its Value change were taken for a
  // notification, that report would come ahead of the real one.
  ASSERT_TRUE(Recorder::Get().WaitForCount("read_characteristic", 1));
  EXPECT_EQ(0, Recorder::Get().Named("read_characteristic")[0].values[1]);
  const uint8_t value[] = {0x5a, 0xa5};
  ASSERT_EQ(1, peer_->notify(handle, value, sizeof(value), 0));
  ASSERT_TRUE(Recorder::Get().WaitForCount("notify", 1));
  // A get_gatt_db answered after the notification fences what came before.
  ASSERT_EQ(BT_STATUS_SUCCESS, gatt_->client->get_gatt_db(conn_));
  ASSERT_TRUE(Recorder::Get().WaitForCount("get_gatt_db", 1));
  const std::vector<Event> notes = Recorder::Get().Named("notify");
  // One report from two changes of Value: the read's and the notification's. The bytes compared
  // next show that it is the one the peer sent with notify.
  ASSERT_EQ(1u, notes.size())
      << "the read's answer was delivered as a notification";
  EXPECT_EQ((std::vector<uint8_t>{0x5a, 0xa5}), notes[0].data);
  EXPECT_EQ(1, notes[0].values[3])
      << "is_notify of a characteristic that notifies";
}

TEST_F(BridgeGattClient, ALostLinkFailsEveryQueuedRequestBeforeClose) {
  const uint16_t a =
      static_cast<uint16_t>(peer_->find_attribute(BT_PEER_ROLE_SHORT_VALUE));
  const uint16_t b =
      static_cast<uint16_t>(peer_->find_attribute(BT_PEER_ROLE_READ_ONLY));
  ASSERT_NE(0, a);
  ASSERT_NE(0, b);
  // The peer keeps its answers back, so the first read stays open and the two requests after it
  // have to queue.
  ASSERT_EQ(0, peer_->hold_answers(1));
  // One read in flight at the stack, one queued behind it (rule 15), one
  // write queued behind both.
  ASSERT_EQ(BT_STATUS_SUCCESS, gatt_->client->read_characteristic(conn_, a, 0));
  ASSERT_EQ(BT_STATUS_SUCCESS, gatt_->client->read_characteristic(conn_, b, 0));
  const uint8_t byte = 7;
  ASSERT_EQ(BT_STATUS_SUCCESS,
            gatt_->client->write_characteristic(
                conn_, a, BTGATT_WRITE_TYPE_DEFAULT, 0, &byte, 1));
  // The link may drop only once the first read is out at the peer. Dropped earlier, it would find
  // queued requests only, and the case of one in flight would go untested.
  ASSERT_TRUE(Eventually([&] {
    char text[256];
    peer_->received(text, sizeof(text));
    return strstr(text, "read ") != nullptr;
  })) << "the first read did not reach the remote";
  ASSERT_EQ(1, peer_->drop_link());
  // The close is expected to be the last event of the connection. The register_client fence that
  // follows shows up anything that comes after it.
  ASSERT_TRUE(Recorder::Get().WaitForCount("close", 1));
  ASSERT_EQ(BT_STATUS_SUCCESS, gatt_->client->register_client(&kOther));
  ASSERT_TRUE(Recorder::Get().WaitForCount("register_client",
                                           2));  // a fence on the bus thread
  std::vector<std::string> order;
  for (const Event& e : Recorder::Get().Events()) {
    if (e.name == "read_characteristic" || e.name == "write_characteristic") {
      // values[1] is the status of the request; any value but 0 is a failure, and which one is
      // left open.
      EXPECT_NE(0, e.values[1]) << e.name << " of the lost link succeeded";
    }
    // Only these three kinds go into the list, so the reports of the set-up and of the fence do
    // not disturb the comparison.
    if (e.name == "read_characteristic" || e.name == "write_characteristic" ||
        e.name == "close") {
      order.push_back(e.name);
    }
  }
  EXPECT_EQ(
      (std::vector<std::string>{"read_characteristic", "read_characteristic",
                                "write_characteristic", "close"}),
      order)
      << "every request of the lost link fails once, before close_cb (rule 14)";
  // The connection is gone: its id is refused at once.
  EXPECT_EQ(BT_STATUS_PARM_INVALID,
            gatt_->client->read_characteristic(conn_, a, 0));
}

// The stack allows one write at a time per characteristic, shared by all
// its clients (src/gatt-client.c characteristic_write_value: write_op, a
// second is InProgress): two connections of this bridge writing one
// attribute both succeed, one after the other.
TEST_F(BridgeGattClient, TwoConnectionsWritingOneAttributeBothSucceed) {
  const uint16_t handle =
      static_cast<uint16_t>(peer_->find_attribute(BT_PEER_ROLE_SHORT_VALUE));
  ASSERT_NE(0, handle);
  ASSERT_EQ(BT_STATUS_SUCCESS, gatt_->client->register_client(&kOther));
  ASSERT_TRUE(Recorder::Get().WaitForCount("register_client", 2));
  const int other_client =
      static_cast<int>(Recorder::Get().Named("register_client")[1].values[1]);
  ASSERT_EQ(BT_STATUS_SUCCESS,
            gatt_->client->connect(other_client, &peer_address_, true,
                                   BT_TRANSPORT_LE));
  ASSERT_TRUE(Recorder::Get().WaitForCount("open", 2));
  const Event open = Recorder::Get().Named("open")[1];
  ASSERT_EQ(0, open.values[1]) << "open_cb status";
  const int other_conn = static_cast<int>(open.values[0]);
  ASSERT_NE(conn_, other_conn);
  // The first write stays at the remote until both are asked for.
  ASSERT_EQ(0, peer_->hold_answers(1));
  const uint8_t first[] = {1, 1};
  const uint8_t second[] = {2, 2};
  ASSERT_EQ(BT_STATUS_SUCCESS,
            gatt_->client->write_characteristic(
                conn_, handle, BTGATT_WRITE_TYPE_DEFAULT, 0, first, 2));
  ASSERT_EQ(BT_STATUS_SUCCESS,
            gatt_->client->write_characteristic(
                other_conn, handle, BTGATT_WRITE_TYPE_DEFAULT, 0, second, 2));
  ASSERT_TRUE(Eventually([&] {
    char text[512];
    peer_->received(text, sizeof(text));
    return strstr(text, "write_req ") != nullptr;
  })) << "the first write did not reach the remote";
  ASSERT_EQ(0, peer_->hold_answers(0));
  ASSERT_TRUE(Recorder::Get().WaitForCount("write_characteristic", 2));
  for (const Event& e : Recorder::Get().Named("write_characteristic"))
    EXPECT_EQ(0, e.values[1])
        << "write_characteristic_cb of connection " << e.values[0];
  uint8_t value[2] = {};
  ASSERT_EQ(2, peer_->attribute_value(handle, value, sizeof(value)));
  EXPECT_EQ(2, value[0]) << "the second write lands last";
}

// The bridge names each write's procedure ("type"), so src/gatt-client.c
// characteristic_write_value sends it whatever the properties and the
// remote answers with its own code: Write Not Permitted reaches the caller.
TEST_F(BridgeGattClient, TheRemotesWriteNotPermittedReachesTheCaller) {
  const struct {
    const char* what;
    bt_peer_role_t role;
    bool descriptor;
    int write_type;
  } cases[] = {
      {"write request to a read-only characteristic", BT_PEER_ROLE_READ_ONLY,
       false, BTGATT_WRITE_TYPE_DEFAULT},
      {"write of a read-only descriptor", BT_PEER_ROLE_READ_ONLY_DESCRIPTOR,
       true, BTGATT_WRITE_TYPE_DEFAULT},
  };
  for (const auto& c : cases) {
    const uint16_t handle =
        static_cast<uint16_t>(peer_->find_attribute(c.role));
    ASSERT_NE(0, handle) << c.what;
    const uint8_t value[] = {1, 2};
    const char* name =
        c.descriptor ? "write_descriptor" : "write_characteristic";
    const size_t before = Recorder::Get().Count(name);
    ASSERT_EQ(BT_STATUS_SUCCESS,
              c.descriptor ? gatt_->client->write_descriptor(
                                 conn_, handle, c.write_type, 0, value, 2)
                           : gatt_->client->write_characteristic(
                                 conn_, handle, c.write_type, 0, value, 2))
        << c.what;
    ASSERT_TRUE(Recorder::Get().WaitForCount(name, before + 1)) << c.what;
    EXPECT_EQ(BTGATT_ERROR_WRITE_NOT_PERMITTED,
              Recorder::Get().Named(name)[before].values[1])
        << c.what;
  }
}

// The stack refuses writes of a configuration descriptor (src/gatt-client.c
// descriptor_write_value: NotPermitted "Write not permitted") and
// subscribes through StartNotify / StopNotify: the bridge makes the write
// one of those, and a registration keeps the remote's configuration on.
TEST_F(BridgeGattClient,
       WritingTheConfigurationDescriptorSubscribesAtTheStack) {
  const uint16_t handle =
      static_cast<uint16_t>(peer_->find_attribute(BT_PEER_ROLE_NOTIFY));
  ASSERT_NE(0, handle);
  // The peer's configuration descriptor follows the value.
  const uint16_t ccc = static_cast<uint16_t>(handle + 1);
  const struct {
    const char* what;
    bool register_first;
    std::vector<uint8_t> value;
    int status;
    int cccd_after;
  } cases[] = {
      {"enable, nobody registered", false, {1, 0}, 0, 1},
      {"disable", false, {0, 0}, 0, 0},
      {"enable while registered", true, {1, 0}, 0, 1},
      {"disable while registered: the registration keeps it",
       false,
       {0, 0},
       0,
       1},
      {"a value of one byte",
       false,
       {1},
       BTGATT_ERROR_INVALID_ATTRIBUTE_LENGTH,
       1},
  };
  size_t writes = 0;
  for (const auto& c : cases) {
    if (c.register_first) {
      const size_t before = Recorder::Get().Count("register_for_notification");
      ASSERT_EQ(BT_STATUS_SUCCESS, gatt_->client->register_for_notification(
                                       client_, &peer_address_, handle))
          << c.what;
      ASSERT_TRUE(
          Recorder::Get().WaitForCount("register_for_notification", before + 1))
          << c.what;
    }
    ASSERT_EQ(BT_STATUS_SUCCESS, gatt_->client->write_descriptor(
                                     conn_, ccc, BTGATT_WRITE_TYPE_DEFAULT, 0,
                                     c.value.data(), c.value.size()))
        << c.what;
    ASSERT_TRUE(Recorder::Get().WaitForCount("write_descriptor", ++writes))
        << c.what;
    EXPECT_EQ(c.status,
              Recorder::Get().Named("write_descriptor")[writes - 1].values[1])
        << c.what;
    EXPECT_EQ(c.cccd_after, peer_->cccd_value(handle)) << c.what;
  }
  const uint8_t value[] = {0x42};
  ASSERT_EQ(1, peer_->notify(handle, value, sizeof(value), 0));
  ASSERT_TRUE(Recorder::Get().WaitForCount("notify", 1))
      << "the registration still gets its notifications";
}

// --- The GATT server: remote requests answered by the caller. ---

// What the test's server callbacks answer remote requests with, and what
// they saw. The callbacks run on the bridge's bus thread.
struct ServerAnswers {
  // Held for any access to the fields below: the test sets the answer and reads `seen` on its own
  // thread, while the callbacks do the reverse on the bus thread.
  std::mutex mutex;
  // The ATT error the server gives to the next request, with 0 for success.
  int status = 0;
  std::vector<uint8_t> value;
  std::vector<std::string> seen;
  // Set before gatt->init in the test that answers requests, so that the first request already
  // finds it.
  const btgatt_server_interface_t* server = nullptr;
};

// Allocated once and not freed, so that a callback still running while the process ends finds the
// object alive.
ServerAnswers& Answers() {
  static auto* answers = new ServerAnswers();
  return *answers;
}

void AnswerRead(int conn_id, int trans_id, bt_bdaddr_t*, int handle, int offset,
                bool) {
  ServerAnswers& a = Answers();
  btgatt_response_t response{};
  int status;
  const btgatt_server_interface_t* server;
  {
    // Copies what the answer needs and leaves the lock before send_response, so the mutex is not
    // held over a call into the bridge.
    std::lock_guard<std::mutex> lock(a.mutex);
    a.seen.push_back("read " + std::to_string(handle) + " offset " +
                     std::to_string(offset));
    response.handle = static_cast<uint16_t>(handle);
    response.len = static_cast<uint16_t>(a.value.size());
    // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
    // The value has to fit into response.value; the test uses three bytes.
    if (!a.value.empty())
      memcpy(response.value, a.value.data(), a.value.size());
    status = a.status;
    server = a.server;
  }
  // The value goes along even when the status is a refusal. The test looks at the bytes only for a
  // read that was granted.
  EXPECT_EQ(BT_STATUS_SUCCESS,
            server->send_response(conn_id, trans_id, status, &response));
}

void AnswerWrite(int conn_id, int trans_id, bt_bdaddr_t*, int handle, int,
                 int length, bool need_rsp, bool, uint8_t* value) {
  ServerAnswers& a = Answers();
  int status;
  const btgatt_server_interface_t* server;
  {
    std::lock_guard<std::mutex> lock(a.mutex);
    // One line of text per request, such as "write_req 12 len 3: 9 8 7", so that the kind, the
    // handle, the length and the bytes are checked by a single comparison.
    std::string line = std::string(need_rsp ? "write_req " : "write_cmd ") +
                       std::to_string(handle) + " len " +
                       std::to_string(length) + ":";
    // The null test lets a write without data be recorded by its length alone.
    for (int i = 0; i < length && value != nullptr; ++i)
      line += " " + std::to_string(value[i]);
    a.seen.push_back(line);
    status = a.status;
    server = a.server;
  }
  // In ATT a write command has no response, so only a write request is answered. The answer is
  // just a status, hence the null pointer.
  if (need_rsp) {
    EXPECT_EQ(BT_STATUS_SUCCESS,
              server->send_response(conn_id, trans_id, status, nullptr));
  }
}

TEST_F(BridgeTest, RemoteReadsAndWritesAreAnsweredByTheServersResponses) {
  StartStack("{\"powered\": true}");
  InitAndEnable();
  const auto* gatt = static_cast<const btgatt_interface_t*>(
      bt_->get_profile_interface(BT_PROFILE_GATT_ID));
  ASSERT_NE(nullptr, gatt);
  static btgatt_server_callbacks_t server_callbacks =
      *bt_sim_test::ServerCallbacks();
  server_callbacks.request_read_cb = AnswerRead;
  server_callbacks.request_write_cb = AnswerWrite;
  static const btgatt_callbacks_t callbacks = {sizeof(btgatt_callbacks_t),
                                               bt_sim_test::ClientCallbacks(),
                                               &server_callbacks};
  {
    std::lock_guard<std::mutex> lock(Answers().mutex);
    Answers().server = gatt->server;
    Answers().seen.clear();
  }
  ASSERT_EQ(BT_STATUS_SUCCESS, gatt->init(&callbacks));
  bt_uuid_t uuid{};
  uuid.uu[15] = 0x77;
  ASSERT_EQ(BT_STATUS_SUCCESS, gatt->server->register_server(&uuid));
  ASSERT_TRUE(Recorder::Get().WaitForCount("register_server", 1));
  const int server_if =
      static_cast<int>(Recorder::Get().Named("register_server")[0].values[1]);
  const btgatt_srvc_id_t id = {uuid, 0, 1};
  ASSERT_EQ(BT_STATUS_SUCCESS, gatt->server->add_service(server_if, &id, 6));
  ASSERT_TRUE(Recorder::Get().WaitForCount("service_added", 1));
  const int service =
      static_cast<int>(Recorder::Get().Named("service_added")[0].values[2]);
  // One characteristic that takes write requests only, one that also
  // takes write commands.
  uuid.uu[15] = 0x78;
  ASSERT_EQ(BT_STATUS_SUCCESS,
            gatt->server->add_characteristic(server_if, service, &uuid,
                                             0x02 | 0x08, 0x01 | 0x10));
  uuid.uu[15] = 0x79;
  ASSERT_EQ(BT_STATUS_SUCCESS,
            gatt->server->add_characteristic(server_if, service, &uuid,
                                             0x02 | 0x04 | 0x08, 0x01 | 0x10));
  ASSERT_TRUE(Recorder::Get().WaitForCount("characteristic_added", 2));
  const int requests = static_cast<int>(
      Recorder::Get().Named("characteristic_added")[0].values[3]);
  const int commands = static_cast<int>(
      Recorder::Get().Named("characteristic_added")[1].values[3]);
  ASSERT_EQ(BT_STATUS_SUCCESS,
            gatt->server->start_service(server_if, service, BT_TRANSPORT_LE));
  ASSERT_TRUE(Recorder::Get().WaitForCount("service_started", 1));
  ASSERT_EQ(0, Recorder::Get().Named("service_started")[0].values[0]);
  auto path_of = [&](int chrc) {
    return bt_bluez::ObjectRoot() + "/server" + std::to_string(server_if) +
           "/service" + std::to_string(service) + "/char" +
           std::to_string(chrc);
  };
  // src/gatt-database.c: the options carry no "type" (append_options);
  // chrc_write_cb answers the remote at once for a characteristic with
  // write-without-response and waits for the application otherwise;
  // dbus_error_to_att_ecode reads the application's error.
  struct Case {
    const char* what;
    int chrc;
    bool write;
    bool command;
    int status;       // the server's answer
    int remote_gets;  // the ATT error the remote receives
    bool need_rsp;
  } cases[] = {
      {"read answered", requests, false, false, 0, 0, false},
      {"read refused", requests, false, false, BTGATT_ERROR_READ_NOT_PERMITTED,
       BTGATT_ERROR_READ_NOT_PERMITTED, false},
      {"read refused with an application error", requests, false, false, 0x81,
       0x81, false},
      {"write answered", requests, true, false, 0, 0, true},
      {"write refused for its length", requests, true, false,
       BTGATT_ERROR_INVALID_ATTRIBUTE_LENGTH,
       BTGATT_ERROR_INVALID_ATTRIBUTE_LENGTH, true},
      {"write refused for authorization", requests, true, false,
       BTGATT_ERROR_INSUFFICIENT_AUTHORIZATION,
       BTGATT_ERROR_INSUFFICIENT_AUTHORIZATION, true},
      {"write refused with the last application error", requests, true, false,
       0x9f, 0x9f, true},
      // The stack has no error that carries 0x05: the remote gets 0x80.
      {"write refused for authentication", requests, true, false,
       BTGATT_ERROR_INSUFFICIENT_AUTHENTICATION, 0x80, true},
      // The stack answered these before the application saw them.
      {"write request to a command characteristic", commands, true, false,
       BTGATT_ERROR_INVALID_ATTRIBUTE_LENGTH, 0, false},
      {"write command", commands, true, true, 0, 0, false},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(Answers().mutex);
      Answers().status = c.status;
      Answers().value = {0xCA, 0xFE, 0x01};
      Answers().seen.clear();
    }
    int att_error = -1;
    std::vector<uint8_t> read;
    ASSERT_TRUE(stack_.CentralRequest(path_of(c.chrc), c.write, c.command,
                                      {9, 8, 7}, &att_error, &read))
        << c.what << ": the remote's request failed";
    EXPECT_EQ(c.remote_gets, att_error) << c.what;
    std::vector<std::string> seen;
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> lock(Answers().mutex);
      seen = Answers().seen;
      return !seen.empty();
    })) << c.what
        << ": no callback";
    ASSERT_EQ(1u, seen.size()) << c.what << ": one request, one callback";
    const std::string expected =
        !c.write ? "read " + std::to_string(c.chrc) + " offset 0"
                 : std::string(c.need_rsp ? "write_req " : "write_cmd ") +
                       std::to_string(c.chrc) + " len 3: 9 8 7";
    EXPECT_EQ(expected, seen[0]) << c.what;
    if (!c.write && c.status == 0) {
      EXPECT_EQ((std::vector<uint8_t>{0xCA, 0xFE, 0x01}), read) << c.what;
    }
  }
  gatt->cleanup();
}

// Adds its line to the same list as the request callbacks, so that the test can wait for its
// length to grow.
void IndicationSent(int conn_id, int status) {
  ServerAnswers& a = Answers();
  std::lock_guard<std::mutex> lock(a.mutex);
  a.seen.push_back("indication_sent " + std::to_string(conn_id) + " status " +
                   std::to_string(status));
}

TEST_F(BridgeTest,
       AnIndicationGoesToTheSubscribedRemoteAndReportsItsConfirmation) {
  StartStack("{\"powered\": true}");
  InitAndEnable();
  const auto* gatt = static_cast<const btgatt_interface_t*>(
      bt_->get_profile_interface(BT_PROFILE_GATT_ID));
  ASSERT_NE(nullptr, gatt);
  static btgatt_server_callbacks_t server_callbacks =
      *bt_sim_test::ServerCallbacks();
  server_callbacks.indication_sent_cb = IndicationSent;
  static const btgatt_callbacks_t callbacks = {sizeof(btgatt_callbacks_t),
                                               bt_sim_test::ClientCallbacks(),
                                               &server_callbacks};
  {
    std::lock_guard<std::mutex> lock(Answers().mutex);
    Answers().seen.clear();
  }
  ASSERT_EQ(BT_STATUS_SUCCESS, gatt->init(&callbacks));
  bt_uuid_t uuid{};
  uuid.uu[15] = 0x79;
  ASSERT_EQ(BT_STATUS_SUCCESS, gatt->server->register_server(&uuid));
  ASSERT_TRUE(Recorder::Get().WaitForCount("register_server", 1));
  const int server_if =
      static_cast<int>(Recorder::Get().Named("register_server")[0].values[1]);
  const btgatt_srvc_id_t id = {uuid, 0, 1};
  ASSERT_EQ(BT_STATUS_SUCCESS, gatt->server->add_service(server_if, &id, 4));
  ASSERT_TRUE(Recorder::Get().WaitForCount("service_added", 1));
  const int service =
      static_cast<int>(Recorder::Get().Named("service_added")[0].values[2]);
  uuid.uu[15] = 0x7a;
  // The characteristic offers read and indicate and no notify, so what the server sends here is an
  // indication that the remote has to confirm.
  ASSERT_EQ(BT_STATUS_SUCCESS,
            gatt->server->add_characteristic(server_if, service, &uuid,
                                             0x02 | 0x20, 0x01));
  ASSERT_TRUE(Recorder::Get().WaitForCount("characteristic_added", 1));
  const int chrc = static_cast<int>(
      Recorder::Get().Named("characteristic_added")[0].values[3]);
  ASSERT_EQ(BT_STATUS_SUCCESS,
            gatt->server->start_service(server_if, service, BT_TRANSPORT_LE));
  ASSERT_TRUE(Recorder::Get().WaitForCount("service_started", 1));
  const std::string path =
      bt_bluez::ObjectRoot() + "/server" + std::to_string(server_if) +
      "/service" + std::to_string(service) + "/char" + std::to_string(chrc);
  // Returns a copy made under the lock, so the polls below can look at it while the bus thread
  // goes on adding lines.
  auto seen = [] {
    std::lock_guard<std::mutex> lock(Answers().mutex);
    return Answers().seen;
  };
  const uint8_t value[] = {0x11, 0x22, 0x33};
  // Nobody subscribed: nothing can be sent, and the report says so.
  ASSERT_EQ(BT_STATUS_SUCCESS,
            gatt->server->send_indication(server_if, chrc, 5, 3, 1, value));
  // The call itself was accepted; that nobody listens is told only by the callback. The 5 in the
  // text is the connection id given to send_indication, handed back as it was.
  ASSERT_TRUE(Eventually([&] { return seen().size() == 1; }));
  EXPECT_EQ("indication_sent 5 status " + std::to_string(BTGATT_ERROR_UNLIKELY),
            seen()[0]);
  // The only difference between the two sends, so the change from an error to status 0 is due to
  // the subscription.
  ASSERT_TRUE(stack_.CentralSubscribe(path));
  ASSERT_EQ(BT_STATUS_SUCCESS,
            gatt->server->send_indication(server_if, chrc, 5, 3, 1, value));
  ASSERT_TRUE(Eventually([&] { return seen().size() == 2; }));
  EXPECT_EQ("indication_sent 5 status 0", seen()[1])
      << "the remote's confirmation";
  std::vector<std::vector<uint8_t>> received;
  ASSERT_TRUE(stack_.CentralReceived(&received));
  // Two indications were sent and one has arrived. The first, refused for want of a subscriber,
  // must not be kept and delivered later.
  ASSERT_EQ(1u, received.size());
  EXPECT_EQ((std::vector<uint8_t>{0x11, 0x22, 0x33}), received[0]);
  gatt->cleanup();
}

}  // namespace
}  // namespace bt_bluez_test
