// The bridge against the mocked stack, for what the conformance suite does
// not reach: failures of the stack mapped to statuses, the stack's own
// timing (replies before their signals, a name taken later), another client
// discovering, the stack or the bus restarting, repeated signals, and
// clean-up while calls and callbacks are in flight. Each test starts its own
// bus and mock; a device exists only once the test adds it.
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

// Waits until `done` holds, at most 5 s.
template <typename Done>
bool Eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

std::vector<long> DiscoveryReports() {
  std::vector<long> states;
  for (const Event& e : Recorder::Get().Named("discovery_state_changed")) states.push_back(e.values[0]);
  return states;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("BT_BLUEZ_ADAPTER");
    unsetenv("BT_BLUEZ_FOO");
    Recorder::Get().SetHook(nullptr);
    Recorder::Get().Clear();
    bt_ = bt_sim_test::OpenAdapter();
    ASSERT_NE(nullptr, bt_) << "the bridge did not load (BT_HAL_MODULE)";
  }

  void TearDown() override {
    if (started_) bt_->cleanup();
    Recorder::Get().SetHook(nullptr);
    unsetenv("BT_BLUEZ_ADAPTER");
  }

  // Starts the bus and the mock with `params`.
  void StartStack(const std::string& params = "{}", bool with_mock = true) {
    std::string error;
    ASSERT_TRUE(stack_.Start(params, with_mock, &error)) << error;
  }

  // Starts the stack with the device 22:22:22:22:22:22 known to it.
  void StartStackWithDevice(const std::string& params = "{}") {
    StartStack(params);
    ASSERT_TRUE(stack_.AddDevice(kKnownAddress, "mock-peer"));
  }

  const btgatt_interface_t* StartGatt() {
    const auto* gatt =
        static_cast<const btgatt_interface_t*>(bt_->get_profile_interface(BT_PROFILE_GATT_ID));
    if (gatt != nullptr && gatt->init(bt_sim_test::GattCallbacks()) != BT_STATUS_SUCCESS) {
      return nullptr;
    }
    return gatt;
  }

  bt_status_t Init() {
    const bt_status_t status = bt_->init(AdapterCallbacks());
    started_ = status == BT_STATUS_SUCCESS;
    return status;
  }

  void InitAndEnable() {
    ASSERT_EQ(BT_STATUS_SUCCESS, Init());
    ASSERT_EQ(BT_STATUS_SUCCESS, bt_->enable(false));
    ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_state_changed", 1));
    ASSERT_EQ(BT_STATE_ON, Recorder::Get().Named("adapter_state_changed")[0].values[0]);
  }

  // Reads the name and waits for the answer: every signal the stack sent
  // before it has been handled by then.
  void Sync() {
    const size_t before = Recorder::Get().Count("adapter_properties");
    ASSERT_EQ(BT_STATUS_SUCCESS, bt_->get_adapter_property(BT_PROPERTY_BDNAME));
    ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_properties", before + 1));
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
  const MissingCase cases[] = {
      {"no adapter", "{\"adapter\": false}", true, nullptr, nullptr, BT_STATUS_NOT_READY,
       "the Bluetooth stack has no adapter (no org.bluez.Adapter1 object)"},
      {"other adapter named", "{}", true, "hci7", nullptr, BT_STATUS_NOT_READY,
       "no adapter \"hci7\" (BT_BLUEZ_ADAPTER); it has: /org/bluez/hci0"},
      {"stack not on the bus", "{}", false, nullptr, nullptr, BT_STATUS_NOT_READY,
       "org.freedesktop.DBus.Error.ServiceUnknown"},
      {"no bus", "{}", false, nullptr, "unix:path=/nonexistent/bus", BT_STATUS_NOT_READY,
       "cannot connect to the system bus (unix:path=/nonexistent/bus)"},
  };
  for (const MissingCase& c : cases) {
    MockStack stack;
    std::string error;
    ASSERT_TRUE(stack.Start(c.params, c.with_mock, &error)) << c.name << ": " << error;
    if (c.adapter_setting != nullptr) setenv("BT_BLUEZ_ADAPTER", c.adapter_setting, 1);
    if (c.bus_address != nullptr) setenv("DBUS_SYSTEM_BUS_ADDRESS", c.bus_address, 1);
    StderrCapture capture;
    EXPECT_EQ(c.status, bt_->init(AdapterCallbacks())) << c.name;
    const std::string log = capture.Text();
    EXPECT_NE(std::string::npos, log.find(c.log_text)) << c.name << ": " << log;
    unsetenv("BT_BLUEZ_ADAPTER");
  }
  StartStack();
  EXPECT_EQ(BT_STATUS_SUCCESS, Init());
  EXPECT_EQ(0u, Recorder::Get().Events().size()) << "a failed init delivered callbacks";
}

TEST_F(BridgeTest, InitRefusesAnUnknownSetting) {
  StartStack();
  setenv("BT_BLUEZ_FOO", "1", 1);
  StderrCapture capture;
  EXPECT_EQ(BT_STATUS_PARM_INVALID, bt_->init(AdapterCallbacks()));
  EXPECT_NE(std::string::npos, capture.Text().find("unknown setting BT_BLUEZ_FOO"));
  unsetenv("BT_BLUEZ_FOO");
}

// --- Pairing: every failure of the stack becomes a status. ---

struct PairCase {
  const char* error_name;
  bt_status_t status;
};

TEST_F(BridgeTest, PairingFailuresBecomeBondStatuses) {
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
      MockStack stack;
      std::string error;
      ASSERT_TRUE(stack.Start(std::string("{\"pair_error\": \"") + c.error_name + "\"}", true,
                              &error))
          << error;
      ASSERT_TRUE(stack.AddDevice(kKnownAddress, "mock-peer"));
      ASSERT_EQ(BT_STATUS_SUCCESS, bt_->init(AdapterCallbacks())) << c.error_name;
      ASSERT_EQ(BT_STATUS_SUCCESS, bt_->enable(false));
      ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_state_changed", 1));
      StderrCapture capture;
      ASSERT_EQ(BT_STATUS_SUCCESS, bt_->create_bond(&kKnownDevice, BT_TRANSPORT_BR_EDR));
      ASSERT_TRUE(Recorder::Get().WaitForCount("bond_state_changed", 2)) << c.error_name;
      const auto bonds = Recorder::Get().Named("bond_state_changed");
      EXPECT_EQ(BT_BOND_STATE_BONDING, bonds[0].values[1]) << c.error_name;
      EXPECT_EQ(c.status, bonds[1].values[0]) << c.error_name;
      EXPECT_EQ(BT_BOND_STATE_NONE, bonds[1].values[1]) << c.error_name;
      EXPECT_EQ("22:22:22:22:22:22", bonds[1].address) << c.error_name;
      const std::string log = capture.Text();
      EXPECT_NE(std::string::npos,
                log.find(std::string("Device1.Pair on /org/bluez/hci0/dev_22_22_22_22_22_22 "
                                     "failed: ") +
                         c.error_name))
          << log;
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
  EXPECT_EQ(BT_STATUS_SUCCESS, bt_->create_bond(&unknown, BT_TRANSPORT_BR_EDR));
  EXPECT_EQ(BT_STATUS_SUCCESS, bt_->cancel_bond(&unknown));
  EXPECT_EQ(BT_STATUS_RMT_DEV_DOWN, bt_->remove_bond(&unknown));
  ASSERT_TRUE(Recorder::Get().WaitForCount("bond_state_changed", 1));
  Sync();
  auto bonds = Recorder::Get().Named("bond_state_changed");
  ASSERT_EQ(1u, bonds.size()) << "one report for the bond, none for the cancel";
  EXPECT_EQ(BT_STATUS_RMT_DEV_DOWN, bonds[0].values[0]);
  EXPECT_EQ(BT_BOND_STATE_NONE, bonds[0].values[1]);
  EXPECT_EQ("01:02:03:04:05:06", bonds[0].address);
  EXPECT_NE(std::string::npos,
            capture.Text().find("knows no device 01:02:03:04:05:06 (discover it first)"));

  Recorder::Get().Clear();
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->create_bond(&kKnownDevice, BT_TRANSPORT_BR_EDR));
  ASSERT_TRUE(Recorder::Get().WaitForCount("bond_state_changed", 2));
  bonds = Recorder::Get().Named("bond_state_changed");
  EXPECT_EQ(BT_STATUS_SUCCESS, bonds[1].values[0]);
  EXPECT_EQ(BT_BOND_STATE_BONDED, bonds[1].values[1]);
  // Bonding again: the stack says AlreadyExists, and the device is paired.
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->create_bond(&kKnownDevice, BT_TRANSPORT_BR_EDR));
  ASSERT_TRUE(Recorder::Get().WaitForCount("bond_state_changed", 4));
  bonds = Recorder::Get().Named("bond_state_changed");
  EXPECT_EQ(BT_STATUS_SUCCESS, bonds[3].values[0]);
  EXPECT_EQ(BT_BOND_STATE_BONDED, bonds[3].values[1]);
}

// Switching off cuts a pairing; the stack's reply is AlreadyExists "Already
// Paired", but nothing is paired.
TEST_F(BridgeTest, APairingCutBySwitchingOffEndsWithoutABond) {
  StartStackWithDevice("{\"pair_delay_ms\": 60000}");
  InitAndEnable();
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->create_bond(&kKnownDevice, BT_TRANSPORT_BR_EDR));
  ASSERT_TRUE(Recorder::Get().WaitForCount("bond_state_changed", 1));
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->disable());
  ASSERT_TRUE(Recorder::Get().WaitForCount("bond_state_changed", 2));
  const auto bonds = Recorder::Get().Named("bond_state_changed");
  EXPECT_EQ(BT_BOND_STATE_NONE, bonds[1].values[1]);
  EXPECT_NE(BT_STATUS_SUCCESS, bonds[1].values[0]);
}

// --- The stack's timing: the name changes after the reply. ---

TEST_F(BridgeTest, TheNameIsAnsweredWhenTheStackHasTakenIt) {
  StartStack("{\"alias_delay_ms\": 300}");
  InitAndEnable();
  const std::string names[] = {"bridge name one", "bridge name two"};
  for (const std::string& name : names) {
    const size_t before = Recorder::Get().Count("adapter_properties");
    bt_property_t property{BT_PROPERTY_BDNAME, static_cast<int>(name.size()),
                           const_cast<char*>(name.data())};
    ASSERT_EQ(BT_STATUS_SUCCESS, bt_->set_adapter_property(&property));
    ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_properties", before + 1));
    Sync();
    const auto reports = Recorder::Get().Named("adapter_properties");
    ASSERT_EQ(before + 2, reports.size()) << name;
    for (size_t i = before; i < reports.size(); ++i) {
      EXPECT_EQ(BT_STATUS_SUCCESS, reports[i].values[0]) << name;
      ASSERT_FALSE(reports[i].properties.empty()) << name;
      EXPECT_EQ(name, reports[i].properties[0].Text()) << "report " << i - before;
    }
  }
}

// A switch-off asked by an ended bring-up is still pending at the
// controller when the next bring-up switches on: the stack answers Busy,
// then completes the switch-off. The new request is asked again and
// answered on; the old switch-off is no report of its own.
TEST_F(BridgeTest, ASwitchPendingFromAnEndedBringUpIsNoReportOfTheNext) {
  StartStack("{\"power_delay_ms\": 300}");
  InitAndEnable();
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->disable());
  bt_->cleanup();
  started_ = false;
  Recorder::Get().Clear();
  ASSERT_EQ(BT_STATUS_SUCCESS, Init());
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->enable(false));
  ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_state_changed", 1, std::chrono::seconds(5)));
  // Long enough for the old switch-off and the new switch-on to land.
  std::this_thread::sleep_for(milliseconds(800));
  Sync();
  std::vector<long> states;
  for (const Event& e : Recorder::Get().Named("adapter_state_changed")) states.push_back(e.values[0]);
  EXPECT_EQ(std::vector<long>{BT_STATE_ON}, states);
}

// --- Discovery is this client's session. ---

TEST_F(BridgeTest, AnotherClientsDiscoveryIsNeverReported) {
  StartStack();
  std::string error;
  ASSERT_TRUE(stack_.StartOtherDiscoverer(&error)) << error;
  InitAndEnable();
  // The other client starts its discovery once the adapter is on.
  ASSERT_TRUE(Eventually([this] { return stack_.OtherLog().find("discovering") != std::string::npos; }))
      << stack_.OtherLog();
  Sync();
  EXPECT_EQ(std::vector<long>{}, DiscoveryReports());
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->start_discovery());
  ASSERT_TRUE(Recorder::Get().WaitForCount("discovery_state_changed", 1));
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->cancel_discovery());
  ASSERT_TRUE(Recorder::Get().WaitForCount("discovery_state_changed", 2));
  Sync();
  const std::vector<long> expected = {BT_DISCOVERY_STARTED, BT_DISCOVERY_STOPPED};
  EXPECT_EQ(expected, DiscoveryReports());
  // Switching off while only the other client discovers: nothing to report.
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->disable());
  ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_state_changed", 2));
  Sync();
  EXPECT_EQ(expected, DiscoveryReports());
}

// --- Properties of the adapter and of remote devices. ---

const Property* FindProperty(const Event& e, int type) {
  for (const Property& p : e.properties) {
    if (p.type == type) return &p;
  }
  return nullptr;
}

template <typename T>
T PropertyValue(const Property* p) {
  T value{};
  if (p != nullptr && p->value.size() == sizeof(T)) memcpy(&value, p->value.data(), sizeof(T));
  return value;
}

TEST_F(BridgeTest, AdapterPropertiesComeFromTheStack) {
  StartStackWithDevice();
  InitAndEnable();
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->create_bond(&kKnownDevice, BT_TRANSPORT_BR_EDR));
  ASSERT_TRUE(Recorder::Get().WaitForCount("bond_state_changed", 2));
  const size_t before = Recorder::Get().Count("adapter_properties");
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->get_adapter_properties());
  ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_properties", before + 1));
  const Event all = Recorder::Get().Named("adapter_properties")[before];
  EXPECT_EQ(BT_STATUS_SUCCESS, all.values[0]);
  EXPECT_EQ(7, all.values[1]);
  const Property* address = FindProperty(all, BT_PROPERTY_BDADDR);
  ASSERT_NE(nullptr, address);
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0x01, 0x02, 0x03, 0x04, 0x05}), address->value);
  EXPECT_EQ(268u, PropertyValue<uint32_t>(FindProperty(all, BT_PROPERTY_CLASS_OF_DEVICE)));
  EXPECT_EQ(BT_SCAN_MODE_CONNECTABLE,
            PropertyValue<bt_scan_mode_t>(FindProperty(all, BT_PROPERTY_ADAPTER_SCAN_MODE)));
  EXPECT_EQ(180u, PropertyValue<uint32_t>(FindProperty(all, BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT)));
  const Property* uuids = FindProperty(all, BT_PROPERTY_UUIDS);
  ASSERT_NE(nullptr, uuids);
  ASSERT_EQ(3 * sizeof(bt_uuid_t), uuids->value.size());
  EXPECT_EQ(0x18, uuids->value[2]);  // 00001800-...: bytes in order
  const Property* bonded = FindProperty(all, BT_PROPERTY_ADAPTER_BONDED_DEVICES);
  ASSERT_NE(nullptr, bonded);
  EXPECT_EQ(std::vector<uint8_t>(kKnownDevice.address, kKnownDevice.address + 6), bonded->value);

  // Setting the scan mode and the timeout: each answered with the value the
  // stack holds after its reply.
  const bt_scan_mode_t mode = BT_SCAN_MODE_CONNECTABLE_DISCOVERABLE;
  bt_property_t set_mode{BT_PROPERTY_ADAPTER_SCAN_MODE, sizeof(mode), const_cast<bt_scan_mode_t*>(&mode)};
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->set_adapter_property(&set_mode));
  ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_properties", before + 2));
  EXPECT_EQ(mode, PropertyValue<bt_scan_mode_t>(FindProperty(
                      Recorder::Get().Named("adapter_properties")[before + 1], BT_PROPERTY_ADAPTER_SCAN_MODE)));
  const uint32_t seconds = 60;
  bt_property_t set_timeout{BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT, sizeof(seconds),
                            const_cast<uint32_t*>(&seconds)};
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->set_adapter_property(&set_timeout));
  ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_properties", before + 3));
  EXPECT_EQ(seconds, PropertyValue<uint32_t>(FindProperty(Recorder::Get().Named("adapter_properties")[before + 2],
                                                         BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT)));
  // What the stack's API cannot switch, and values that are not one.
  const bt_scan_mode_t none = BT_SCAN_MODE_NONE;
  bt_property_t set_none{BT_PROPERTY_ADAPTER_SCAN_MODE, sizeof(none), const_cast<bt_scan_mode_t*>(&none)};
  EXPECT_EQ(BT_STATUS_UNSUPPORTED, bt_->set_adapter_property(&set_none));
  bt_property_t short_value{BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT, 2, const_cast<uint32_t*>(&seconds)};
  EXPECT_EQ(BT_STATUS_PARM_INVALID, bt_->set_adapter_property(&short_value));
}

TEST_F(BridgeTest, DevicesHeardDuringDiscoveryAreFoundWithTheirProperties) {
  StartStack();
  InitAndEnable();
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->start_discovery());
  ASSERT_TRUE(Recorder::Get().WaitForCount("device_found", 2));
  Sync();
  std::vector<std::string> found;
  for (const Event& e : Recorder::Get().Named("device_found")) {
    const Property* address = FindProperty(e, BT_PROPERTY_BDADDR);
    ASSERT_NE(nullptr, address);
    ASSERT_EQ(6u, address->value.size());
    char text[18];
    snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", address->value[0], address->value[1],
             address->value[2], address->value[3], address->value[4], address->value[5]);
    found.push_back(text);
    EXPECT_NE(nullptr, FindProperty(e, BT_PROPERTY_REMOTE_RSSI)) << text;
    EXPECT_NE(nullptr, FindProperty(e, BT_PROPERTY_BDNAME)) << text;
  }
  std::sort(found.begin(), found.end());
  EXPECT_EQ((std::vector<std::string>{"00:1B:DC:00:00:02", "C0:FF:EE:00:00:01"}), found)
      << "each device once per discovery";

  const bt_bdaddr_t le = {{0xC0, 0xFF, 0xEE, 0x00, 0x00, 0x01}};
  bt_bdaddr_t copy = le;
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->get_remote_device_properties(&copy));
  ASSERT_TRUE(Recorder::Get().WaitForCount("remote_device_properties", 1));
  const Event remote = Recorder::Get().Named("remote_device_properties")[0];
  EXPECT_EQ(BT_STATUS_SUCCESS, remote.values[0]);
  EXPECT_EQ("C0:FF:EE:00:00:01", remote.address);
  EXPECT_EQ(BT_DEVICE_DEVTYPE_BLE,
            PropertyValue<bt_device_type_t>(FindProperty(remote, BT_PROPERTY_TYPE_OF_DEVICE)));
  EXPECT_EQ("mock-le-peripheral", FindProperty(remote, BT_PROPERTY_BDNAME) != nullptr
                                      ? std::string(FindProperty(remote, BT_PROPERTY_BDNAME)->Text().c_str())
                                      : "");
  bt_bdaddr_t unknown = {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}};
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->get_remote_device_property(&unknown, BT_PROPERTY_BDNAME));
  ASSERT_TRUE(Recorder::Get().WaitForCount("remote_device_properties", 2));
  EXPECT_EQ(BT_STATUS_RMT_DEV_DOWN, Recorder::Get().Named("remote_device_properties")[1].values[0]);
  // The friendly name is the stack's Alias of the device.
  const std::string friendly = "my sensor";
  bt_property_t rename{BT_PROPERTY_REMOTE_FRIENDLY_NAME, static_cast<int>(friendly.size()),
                       const_cast<char*>(friendly.data())};
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->set_remote_device_property(&copy, &rename));
  ASSERT_TRUE(Recorder::Get().WaitForCount("remote_device_properties", 3));
  const Event renamed = Recorder::Get().Named("remote_device_properties")[2];
  EXPECT_EQ(BT_STATUS_SUCCESS, renamed.values[0]);
  const Property* name = FindProperty(renamed, BT_PROPERTY_REMOTE_FRIENDLY_NAME);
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
  ASSERT_TRUE(Recorder::Get().WaitForCount("scan_result", 1));
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->start_discovery());
  const bt_bdaddr_t classic = {{0x00, 0x1B, 0xDC, 0x00, 0x00, 0x02}};
  EXPECT_TRUE(Eventually([&] {
    for (const Event& e : Recorder::Get().Named("device_found")) {
      const Property* address = FindProperty(e, BT_PROPERTY_BDADDR);
      if (address != nullptr &&
          address->value == std::vector<uint8_t>(classic.address, classic.address + 6)) {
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
  long variant;          // of an ssp_request
  bool accept;
  uint32_t answer;       // passkey, or PIN digits
  bt_status_t status;    // of the last bond report
  bt_bond_state_t state;
};

TEST_F(BridgeTest, TheAgentAsksTheCallerAndPassesTheAnswerOn) {
  const AgentCase cases[] = {
      {"pin", "pin_request", -1, true, 0, BT_STATUS_SUCCESS, BT_BOND_STATE_BONDED},
      {"pin", "pin_request", -1, true, 1111, BT_STATUS_AUTH_FAILURE, BT_BOND_STATE_NONE},
      {"pin", "pin_request", -1, false, 0, BT_STATUS_AUTH_FAILURE, BT_BOND_STATE_NONE},
      {"confirm", "ssp_request", BT_SSP_VARIANT_PASSKEY_CONFIRMATION, true, 0, BT_STATUS_SUCCESS,
       BT_BOND_STATE_BONDED},
      {"confirm", "ssp_request", BT_SSP_VARIANT_PASSKEY_CONFIRMATION, false, 0,
       BT_STATUS_AUTH_FAILURE, BT_BOND_STATE_NONE},
      {"passkey", "ssp_request", BT_SSP_VARIANT_PASSKEY_ENTRY, true, 123456, BT_STATUS_SUCCESS,
       BT_BOND_STATE_BONDED},
      {"consent", "ssp_request", BT_SSP_VARIANT_CONSENT, true, 0, BT_STATUS_SUCCESS,
       BT_BOND_STATE_BONDED},
  };
  for (const AgentCase& c : cases) {
    const std::string what = std::string(c.question) + (c.accept ? " accepted " : " refused ") +
                             std::to_string(c.answer);
    Recorder::Get().Clear();
    MockStack stack;
    std::string error;
    ASSERT_TRUE(stack.Start(std::string("{\"pair_agent\": \"") + c.question + "\"}", true, &error))
        << error;
    ASSERT_TRUE(stack.AddDevice(kKnownAddress, "mock-peer"));
    ASSERT_EQ(BT_STATUS_SUCCESS, bt_->init(AdapterCallbacks())) << what;
    ASSERT_EQ(BT_STATUS_SUCCESS, bt_->enable(false));
    ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_state_changed", 1));
    ASSERT_EQ(BT_STATUS_SUCCESS, bt_->create_bond(&kKnownDevice, BT_TRANSPORT_BR_EDR));
    ASSERT_TRUE(Recorder::Get().WaitForCount(c.report, 1)) << what;
    const Event asked = Recorder::Get().Named(c.report)[0];
    EXPECT_EQ(kKnownAddress, asked.address) << what;
    if (c.variant >= 0) {
      EXPECT_EQ(c.variant, asked.values[1]) << what;
      if (c.variant == BT_SSP_VARIANT_PASSKEY_CONFIRMATION) {
        EXPECT_EQ(123456, asked.values[2]) << what;
      }
      EXPECT_EQ(BT_STATUS_SUCCESS,
                bt_->ssp_reply(&kKnownDevice, static_cast<bt_ssp_variant_t>(c.variant), c.accept,
                               c.answer));
    } else {
      bt_pin_code_t pin{};
      const std::string digits = c.answer == 0 ? "0000" : std::to_string(c.answer);
      memcpy(pin.pin, digits.data(), digits.size());
      EXPECT_EQ(BT_STATUS_SUCCESS, bt_->pin_reply(&kKnownDevice, c.accept,
                                                  static_cast<uint8_t>(digits.size()), &pin));
    }
    ASSERT_TRUE(Recorder::Get().WaitForCount("bond_state_changed", 2)) << what;
    const Event last = Recorder::Get().Named("bond_state_changed")[1];
    EXPECT_EQ(c.status, last.values[0]) << what;
    EXPECT_EQ(c.state, last.values[1]) << what;
    bt_->cleanup();
  }
  // A PIN that is not text is refused before it reaches the stack.
  StartStack();
  ASSERT_EQ(BT_STATUS_SUCCESS, Init());
  bt_pin_code_t binary{};
  binary.pin[0] = 0x01;
  EXPECT_EQ(BT_STATUS_PARM_INVALID, bt_->pin_reply(&kKnownDevice, 1, 1, &binary));
}

// --- The stack leaves the bus while the bridge runs. ---

TEST_F(BridgeTest, StackLeavingTheBusEndsTheAdapterAndFailsCallsInFlight) {
  StartStackWithDevice("{\"pair_delay_ms\": 60000}");
  InitAndEnable();
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->create_bond(&kKnownDevice, BT_TRANSPORT_BR_EDR));
  ASSERT_TRUE(Recorder::Get().WaitForCount("bond_state_changed", 1));
  StderrCapture capture;
  stack_.KillMock();
  // The adapter is reported off, the pairing in flight fails, and later
  // operations are refused at once.
  ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_state_changed", 2));
  EXPECT_EQ(BT_STATE_OFF, Recorder::Get().Named("adapter_state_changed")[1].values[0]);
  ASSERT_TRUE(Recorder::Get().WaitForCount("bond_state_changed", 2));
  const auto bonds = Recorder::Get().Named("bond_state_changed");
  EXPECT_EQ(BT_STATUS_NOT_READY, bonds[1].values[0]);
  EXPECT_EQ(BT_BOND_STATE_NONE, bonds[1].values[1]);
  EXPECT_EQ(BT_STATUS_NOT_READY, bt_->enable(false));
  EXPECT_EQ(BT_STATUS_NOT_READY, bt_->create_bond(&kKnownDevice, BT_TRANSPORT_BR_EDR));
  const std::string log = capture.Text();
  EXPECT_NE(std::string::npos, log.find("the Bluetooth stack (org.bluez) left the bus")) << log;
  // The bus answers NoReply, or ServiceUnknown when the call had not reached
  // the stack before it died.
  EXPECT_NE(std::string::npos, log.find("Device1.Pair on /org/bluez/hci0/dev_22_22_22_22_22_22 "
                                        "failed: org.freedesktop.DBus.Error."))
      << log;

  // The stack comes back, its adapter on: the bridge finds the adapter
  // again and reports it on (it had reported it off).
  std::string error;
  ASSERT_TRUE(stack_.StartMock("{\"powered\": true}", &error)) << error;
  ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_state_changed", 3));
  EXPECT_EQ(BT_STATE_ON, Recorder::Get().Named("adapter_state_changed")[2].values[0]);
  bt_status_t status = BT_STATUS_NOT_READY;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (status == BT_STATUS_NOT_READY && std::chrono::steady_clock::now() < deadline) {
    // Refused (and logged) until the bridge has listed the new stack's
    // objects.
    std::this_thread::sleep_for(milliseconds(10));
    status = bt_->enable(false);
  }
  ASSERT_EQ(BT_STATUS_SUCCESS, status);
  ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_state_changed", 4));
  EXPECT_EQ(BT_STATE_ON, Recorder::Get().Named("adapter_state_changed")[3].values[0]);
}

// --- The bus or the stack restarts. ---

TEST_F(BridgeTest, TheBridgeConnectsAgainWhenTheBusRestarts) {
  StartStack("{\"powered\": true}");
  InitAndEnable();
  StderrCapture capture;
  std::string error;
  ASSERT_TRUE(stack_.RestartBus("{\"powered\": true}", &error)) << error;
  // Reported off with the bus, on again once connected and listed.
  ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_state_changed", 3, std::chrono::seconds(10)));
  const auto states = Recorder::Get().Named("adapter_state_changed");
  EXPECT_EQ(BT_STATE_OFF, states[1].values[0]);
  EXPECT_EQ(BT_STATE_ON, states[2].values[0]);
  ASSERT_TRUE(Eventually([this] { return bt_->get_adapter_property(BT_PROPERTY_BDNAME) == BT_STATUS_SUCCESS; }));
  EXPECT_NE(std::string::npos, capture.Text().find("lost the connection to the system bus"));
}

TEST_F(BridgeTest, AStackRestartRestoresTheScanAndTheAdvertisement) {
  StartStack("{\"powered\": true}");
  InitAndEnable();
  const btgatt_interface_t* gatt = StartGatt();
  ASSERT_NE(nullptr, gatt);
  bt_uuid_t uuid{};
  ASSERT_EQ(BT_STATUS_SUCCESS, gatt->client->register_client(&uuid));
  ASSERT_TRUE(Recorder::Get().WaitForCount("register_client", 1));
  const int client = static_cast<int>(Recorder::Get().Named("register_client")[0].values[1]);
  ASSERT_EQ(BT_STATUS_SUCCESS, gatt->client->listen(client, true));
  ASSERT_TRUE(Recorder::Get().WaitForCount("listen", 1));
  ASSERT_EQ(BT_STATUS_SUCCESS, Recorder::Get().Named("listen")[0].values[0]);
  ASSERT_EQ(BT_STATUS_SUCCESS, gatt->client->scan(true));
  ASSERT_TRUE(Recorder::Get().WaitForCount("scan_result", 1));

  stack_.KillMock();
  ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_state_changed", 2));
  std::string error;
  ASSERT_TRUE(stack_.StartMock("{\"powered\": true}", &error)) << error;
  ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_state_changed", 3));
  Recorder::Get().Clear();
  // The new stack hears the device again only for a client that scans.
  EXPECT_TRUE(Recorder::Get().WaitForCount("scan_result", 1)) << "the scan was not resumed";
  int active = 0;
  EXPECT_TRUE(Eventually([&] {
    return stack_.ReadAdapterByte("org.bluez.LEAdvertisingManager1", "ActiveInstances", &active) &&
           active == 1;
  })) << "the advertisement was not registered again (" << active << " active)";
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
  for (int i = 0; i < 20; ++i) name += "\xc3\xa9";  // 20 two-byte characters
  ASSERT_TRUE(stack_.AddDevice("C0:FF:EE:00:00:09", name));
  ASSERT_TRUE(Eventually([&] {
    stack_.SetDeviceRssi("C0:FF:EE:00:00:09", -40);
    for (const Event& e : Recorder::Get().Named("scan_result")) {
      if (e.address == "C0:FF:EE:00:00:09") return true;
    }
    return false;
  }));
  for (const Event& e : Recorder::Get().Named("scan_result")) {
    if (e.address != "C0:FF:EE:00:00:09") continue;
    ASSERT_GE(e.data.size(), 31u);
    const size_t length = e.data[0] - 1u;
    EXPECT_EQ(0x08, e.data[1]) << "a cut name is a shortened local name";
    EXPECT_EQ(28u, length) << "14 whole characters fit in 29 bytes";
    EXPECT_EQ(name.substr(0, length), std::string(e.data.begin() + 2, e.data.begin() + 2 + length));
  }
  gatt->cleanup();
}

// --- A signal that repeats a value is not a second report. ---

TEST_F(BridgeTest, RepeatedSignalsAreReportedOnce) {
  StartStack();
  InitAndEnable();
  // The stack repeats the power state twice without a change.
  ASSERT_TRUE(stack_.EmitBoolChanged(kAdapterPath, "org.bluez.Adapter1", "Powered", true));
  ASSERT_TRUE(stack_.EmitBoolChanged(kAdapterPath, "org.bluez.Adapter1", "Powered", true));
  Sync();
  EXPECT_EQ(1u, Recorder::Get().Count("adapter_state_changed"));

  // Setting the name the adapter already bears: the stack signals it (with
  // no change) and replies; the request is answered once.
  const auto reports = Recorder::Get().Named("adapter_properties");
  ASSERT_FALSE(reports.empty());
  ASSERT_FALSE(reports.back().properties.empty());
  const std::string name = reports.back().properties[0].Text();
  bt_property_t property{BT_PROPERTY_BDNAME, static_cast<int>(name.size()),
                         const_cast<char*>(name.data())};
  const size_t before = Recorder::Get().Count("adapter_properties");
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->set_adapter_property(&property));
  ASSERT_TRUE(Recorder::Get().WaitForCount("adapter_properties", before + 1));
  Sync();
  EXPECT_EQ(before + 2, Recorder::Get().Count("adapter_properties"))
      << "one report for the set, one for the read that follows it";

  // Switching on an adapter that is on: one answer per request.
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->enable(false));
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->enable(false));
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
  std::vector<std::pair<std::string, long>> reports;
  for (const Event& e : Recorder::Get().Events()) {
    if (e.name == "adapter_state_changed" || e.name == "discovery_state_changed") {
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
    uuid.uu[0] = static_cast<uint8_t>(i);
    ASSERT_EQ(BT_STATUS_SUCCESS, gatt->client->register_client(&uuid));
  }
  ASSERT_TRUE(Recorder::Get().WaitForCount("register_client", kClients));
  StderrCapture capture;
  const auto clients = Recorder::Get().Named("register_client");
  for (size_t i = 0; i < clients.size(); ++i) {
    ASSERT_EQ(BT_STATUS_SUCCESS, clients[i].values[0]);
    ASSERT_EQ(BT_STATUS_SUCCESS, gatt->client->listen(static_cast<int>(clients[i].values[1]), true));
    // One at a time, so that the last one is the one past the limit.
    ASSERT_TRUE(Recorder::Get().WaitForCount("listen", i + 1));
  }
  const auto listens = Recorder::Get().Named("listen");
  for (int i = 0; i < kClients - 1; ++i) EXPECT_EQ(BT_STATUS_SUCCESS, listens[i].values[0]) << i;
  EXPECT_EQ(BT_STATUS_FAIL, listens[kClients - 1].values[0]);
  EXPECT_NE(std::string::npos,
            capture.Text().find("RegisterAdvertisement of /bt_conformance/p"))
      << "the log names the call";
  // Stopping one frees an instance for the last client.
  const int first = static_cast<int>(listens[0].values[1]);
  const int last = static_cast<int>(listens[kClients - 1].values[1]);
  ASSERT_EQ(BT_STATUS_SUCCESS, gatt->client->listen(first, false));
  ASSERT_TRUE(Recorder::Get().WaitForCount("listen", kClients + 1));
  ASSERT_EQ(BT_STATUS_SUCCESS, gatt->client->listen(last, true));
  ASSERT_TRUE(Recorder::Get().WaitForCount("listen", kClients + 2));
  EXPECT_EQ(BT_STATUS_SUCCESS, Recorder::Get().Named("listen")[kClients + 1].values[0]);
  gatt->cleanup();
}

// --- Clean-up never waits for what is in flight. ---

TEST_F(BridgeTest, CleanupWithCallsInFlightReturnsAndReportsNothingLater) {
  StartStackWithDevice("{\"pair_delay_ms\": 60000}");
  InitAndEnable();
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->create_bond(&kKnownDevice, BT_TRANSPORT_BR_EDR));
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->start_discovery());
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->disable());
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->get_adapter_property(BT_PROPERTY_BDNAME));
  bt_->cleanup();
  started_ = false;
  // A fresh bring-up answers; nothing of the old one arrives meanwhile.
  Recorder::Get().Clear();
  ASSERT_EQ(BT_STATUS_SUCCESS, Init());
  Sync();
  for (const Event& e : Recorder::Get().Events()) {
    EXPECT_EQ("adapter_properties", e.name) << "a callback of the ended bring-up arrived";
  }
}

std::mutex g_block_mutex;
std::condition_variable g_block_changed;
bool g_blocked = false;
bool g_release = false;

void BlockStateReports(const char* name) {
  if (std::string(name) != "adapter_state_changed") return;
  std::unique_lock<std::mutex> lock(g_block_mutex);
  g_blocked = true;
  g_block_changed.notify_all();
  g_block_changed.wait_for(lock, std::chrono::seconds(10), [] { return g_release; });
}

TEST_F(BridgeTest, CleanupDoesNotWaitForACallbackInProgress) {
  StartStack();
  ASSERT_EQ(BT_STATUS_SUCCESS, Init());
  Recorder::Get().SetHook(BlockStateReports);
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->enable(false));
  {
    std::unique_lock<std::mutex> lock(g_block_mutex);
    ASSERT_TRUE(g_block_changed.wait_for(lock, std::chrono::seconds(5), [] { return g_blocked; }));
  }
  // The callback is held (as the caller's lock would hold it); clean-up
  // returns regardless.
  auto cleanup = std::async(std::launch::async, [this] { bt_->cleanup(); });
  EXPECT_EQ(std::future_status::ready, cleanup.wait_for(std::chrono::seconds(5)))
      << "cleanup waited for the callback in progress";
  started_ = false;
  {
    std::lock_guard<std::mutex> lock(g_block_mutex);
    g_release = true;
    g_block_changed.notify_all();
  }
  cleanup.wait();
  Recorder::Get().SetHook(nullptr);
  // The released thread ends on its own; a new bring-up works.
  Recorder::Get().Clear();
  ASSERT_EQ(BT_STATUS_SUCCESS, Init());
  Sync();
}

}  // namespace
}  // namespace bt_bluez_test
