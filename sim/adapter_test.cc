// The adapter side of the simulated stack, driven through its HAL table.
#include <string.h>

#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/sim_harness.h"

namespace bt_sim_test {
namespace {

// Calls the adapter through its function table and checks both answers that a call gives: the
// status returned at once and the reports that arrive later in a recorder. Most cases bring the
// stack up, note how many reports of a kind exist, make a call and wait for one more before
// looking at the content. Refused calls are judged by their status and by the absence of a report
// or of a change in state. The order is init, then enable, then everything that needs power;
// cleanup has to come before another init in the same test.
const bt_bdaddr_t kUnknownAddress = {{0x22, 0x22, 0x22, 0x22, 0x22, 0x22}};
// One of the simulated devices: discovery lists it first and a bond with it completes, while the
// address above belongs to no device and leaves a bond in progress.
const bt_bdaddr_t kHeadset = {{0x02, 0x5B, 0x00, 0x00, 0x01, 0x01}};

Recorder& R() { return Recorder::Get(); }

// The value of the first property of `type` in `event`, or null.
const Property* Find(const Event& event, int type) {
  // The result points into `event.properties`, so the event has to outlive it. Callers therefore
  // keep the event or the list of reports in a local variable before searching it.
  for (const auto& property : event.properties) {
    if (property.type == type) return &property;
  }
  return nullptr;
}

// Wraps the caller's buffer without copying it, so the buffer must outlive the property. `len` is
// passed on unchecked, which lets the tests build records with a negative length or with a length
// but no value.
bt_property_t NameProperty(const void* value, int len) {
  bt_property_t property;
  property.type = BT_PROPERTY_BDNAME;
  property.len = len;
  property.val = const_cast<void*>(value);
  return property;
}

// The name that the latest adapter-properties report carries.
std::string ReportedName() {
  auto reports = R().Named("adapter_properties");
  // The bracketed texts keep a missing report or property distinct from an empty name, which is a
  // legal result, and show up readably in a failed comparison.
  if (reports.empty()) return "<no report>";
  const Property* name = Find(reports.back(), BT_PROPERTY_BDNAME);
  return name != nullptr ? name->Text() : "<no name>";
}

// Adds the call-and-wait step that nearly all tests here rely on, and a name query built on it.
class AdapterTest : public SimTest {
 protected:
  // Waits for one more report named `name` than there are now, after `op`.
  ::testing::AssertionResult Causes(const std::string& name,
                                    const std::function<bt_status_t()>& op) {
    // The count is taken before the call because the report may already be recorded when `op`
    // returns; counting afterwards could then wait for a report that never comes.
    const size_t before = R().Count(name);
    bt_status_t status = op();
    // A refused call promises no report, so the status is returned as the failure instead of
    // waiting.
    if (status != BT_STATUS_SUCCESS) {
      return ::testing::AssertionFailure() << "operation returned " << status;
    }
    // Any further report with this name satisfies the wait, not just the one `op` caused. With 2
    // recorded before, the third ends it, so no earlier call should still have a report of that
    // name outstanding.
    if (!R().WaitForCount(name, before + 1)) {
      return ::testing::AssertionFailure() << "no " << name << " report";
    }
    return ::testing::AssertionSuccess();
  }

  std::string GetName() {
    // Asks the stack afresh, so the result is the name it holds now and not just the last one
    // reported. Each successful call adds an adapter_properties report, which matters to code that
    // counts them.
    if (!Causes("adapter_properties", [&] {
          return bt_->get_adapter_property(BT_PROPERTY_BDNAME);
        })) {
      return "<failed>";
    }
    return ReportedName();
  }
};

TEST_F(AdapterTest, InitRejectsAMissingOrShortCallbacksRecord) {
  bt_callbacks_t short_record = *AdapterCallbacks();
  // One pointer less than the full record, so the size no longer covers the last entry.
  short_record.size = sizeof(bt_callbacks_t) - sizeof(void*);
  // The baseline has to be read before the failing calls, or a thread they left behind would be
  // counted in it.
  const size_t threads = ThreadCount();
  EXPECT_EQ(BT_STATUS_PARM_INVALID, Init(nullptr));
  EXPECT_EQ(BT_STATUS_PARM_INVALID, Init(&short_record));
  EXPECT_EQ(threads, ThreadCount()) << "a failed init leaves no thread behind";
  EXPECT_EQ(BT_STATUS_NOT_READY, bt_->enable(false))
      << "the stack did not start";
  // A longer record (a newer caller) is accepted.
  struct {
    // The known record comes first, so a pointer to it is also the start of the longer one and
    // `extra` lies directly behind it.
    bt_callbacks_t callbacks;
    void* extra;
  } longer = {*AdapterCallbacks(), nullptr};
  // The copied record still carries the plain size; it is raised to cover `extra` so that init
  // really sees a longer record.
  longer.callbacks.size = sizeof(longer);
  EXPECT_EQ(BT_STATUS_SUCCESS, Init(&longer.callbacks));
}

TEST_F(AdapterTest, SecondInitWithoutCleanupIsBusy) {
  ASSERT_EQ(BT_STATUS_SUCCESS, Init());
  // The refused second init must leave the first one intact; cleanup then ends that one and makes
  // room for the next.
  EXPECT_EQ(BT_STATUS_BUSY, Init());
  Cleanup();
  EXPECT_EQ(BT_STATUS_SUCCESS, Init()) << "a later init starts cleanly";
}

TEST_F(AdapterTest, SetOsCalloutsChecksItsRecord) {
  // The size is right and the entries are null, which is accepted after init. The refusal before
  // init therefore comes from the state of the stack and not from the record.
  bt_os_callouts_t callouts = {sizeof(bt_os_callouts_t), nullptr, nullptr,
                               nullptr};
  EXPECT_EQ(BT_STATUS_NOT_READY, bt_->set_os_callouts(&callouts))
      << "before init";
  ASSERT_EQ(BT_STATUS_SUCCESS, Init());
  EXPECT_EQ(BT_STATUS_PARM_INVALID, bt_->set_os_callouts(nullptr));
  bt_os_callouts_t small = callouts;
  // Covers no more than the size field itself, so none of the entries would be inside the record.
  small.size = sizeof(size_t);
  EXPECT_EQ(BT_STATUS_PARM_INVALID, bt_->set_os_callouts(&small));
  EXPECT_EQ(BT_STATUS_SUCCESS, bt_->set_os_callouts(&callouts));
}

TEST_F(AdapterTest, OperationsThatNeedPowerAreNotReadyWhileOff) {
  ASSERT_EQ(BT_STATUS_SUCCESS, Init());
  // The name and the address are valid, so NOT_READY can only come from the adapter being off. The
  // lambdas below hold references to both, which is fine as they run inside this test.
  bt_property_t name = NameProperty("x", 1);
  bt_bdaddr_t address = kHeadset;
  struct Case {
    const char* name;
    std::function<bt_status_t()> call;
  };
  const Case cases[] = {
      {"get_adapter_properties", [&] { return bt_->get_adapter_properties(); }},
      {"get_adapter_property",
       [&] { return bt_->get_adapter_property(BT_PROPERTY_BDNAME); }},
      {"set_adapter_property",
       [&] { return bt_->set_adapter_property(&name); }},
      {"get_remote_device_properties",
       [&] { return bt_->get_remote_device_properties(&address); }},
      {"start_discovery", [&] { return bt_->start_discovery(); }},
      {"cancel_discovery", [&] { return bt_->cancel_discovery(); }},
      {"create_bond", [&] { return bt_->create_bond(&address, 1); }},
      {"cancel_bond", [&] { return bt_->cancel_bond(&address); }},
      {"remove_bond", [&] { return bt_->remove_bond(&address); }},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BT_STATUS_NOT_READY, c.call()) << c.name;
  // Nothing was reported for any of them.
  EXPECT_TRUE(R().Events().empty());
}

TEST_F(AdapterTest, EnableReportsPropertiesThenOnAndDisableReportsOff) {
  ASSERT_EQ(BT_STATUS_SUCCESS, Init());
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->enable(false));
  ASSERT_TRUE(R().WaitForCount("adapter_state_changed", 1));
  // The state report is the last of the power-up, so once it has arrived the list is complete:
  // exactly two events, with the properties first.
  auto events = R().Events();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ("adapter_properties", events[0].name);
  EXPECT_EQ(BT_STATUS_SUCCESS, events[0].status);
  ASSERT_NE(nullptr, Find(events[0], BT_PROPERTY_BDADDR));
  // The address is reported as its six raw bytes, not as text.
  EXPECT_EQ(6u, Find(events[0], BT_PROPERTY_BDADDR)->value.size());
  ASSERT_NE(nullptr, Find(events[0], BT_PROPERTY_BDNAME));
  EXPECT_EQ("bt-sim", Find(events[0], BT_PROPERTY_BDNAME)->Text());
  EXPECT_EQ("adapter_state_changed", events[1].name);
  EXPECT_EQ(BT_STATE_ON, events[1].state);

  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->disable());
  ASSERT_TRUE(R().WaitForCount("adapter_state_changed", 2));
  EXPECT_EQ(BT_STATE_OFF, R().Named("adapter_state_changed")[1].state);
}

TEST_F(AdapterTest, EnableWhileOnAndDisableWhileOffConfirmTheState) {
  ASSERT_NO_FATAL_FAILURE(InitAndEnable());
  EXPECT_TRUE(
      Causes("adapter_state_changed", [&] { return bt_->enable(false); }));
  EXPECT_EQ(BT_STATE_ON, R().Named("adapter_state_changed").back().state);
  // The count stays at the 1 from the first power-up: enabling an adapter that is on repeats the
  // state report but not the properties.
  EXPECT_EQ(1u, R().Count("adapter_properties")) << "no second power-up";
  // The first call switches the adapter off and the second finds it off already; each must still
  // produce its own state report.
  EXPECT_TRUE(Causes("adapter_state_changed", [&] { return bt_->disable(); }));
  EXPECT_TRUE(Causes("adapter_state_changed", [&] { return bt_->disable(); }));
  EXPECT_EQ(BT_STATE_OFF, R().Named("adapter_state_changed").back().state);
}

TEST_F(AdapterTest, NameIsReportedWithItsExactLength) {
  ASSERT_NO_FATAL_FAILURE(InitAndEnable());
  ASSERT_TRUE(Causes("adapter_properties", [&] {
    return bt_->get_adapter_property(BT_PROPERTY_BDNAME);
  }));
  const Event report = R().Named("adapter_properties").back();
  ASSERT_EQ(1u, report.properties.size());
  EXPECT_EQ(BT_PROPERTY_BDNAME, report.properties[0].type);
  // Six bytes for six characters: the terminator is neither counted nor sent.
  EXPECT_EQ(std::vector<uint8_t>({'b', 't', '-', 's', 'i', 'm'}),
            report.properties[0].value);
}

// A name record is accepted with the name's exact length or as a terminated
// buffer of up to 249 bytes (as the program's own requests are), and refused
// beyond that.
TEST_F(AdapterTest, SetNameFollowsTheNameRules) {
  ASSERT_NO_FATAL_FAILURE(InitAndEnable());
  const std::string longest(248, 'L');
  // Has the same length as the accepted padded buffer below but no NUL within its 249 bytes, so it
  // counts as a name of 249 characters, one over the limit.
  const std::string too_long(249, 'L');
  // The name ends at the first NUL: of the 5 bytes passed only "ab" is stored, and "cd" is
  // dropped.
  char with_nul[] = {'a', 'b', '\0', 'c', 'd'};
  // Ten characters followed by 290 zero bytes. The same buffer is passed once with length 249,
  // which is accepted, and once with 300, which is refused although the name in it is short.
  std::string padded(300, '\0');
  memcpy(&padded[0], "ten chars!", 10);
  struct Case {
    const char* name;
    bt_property_t property;
    bt_status_t status;
    std::string stored;  // name reported afterwards, for a success
  };
  // The order matters little for the outcome, but each case starts from the name the last accepted
  // one left: after "248 bytes" the refused "249 bytes" must still find the 248 letters.
  const Case cases[] = {
      {"plain", NameProperty("BluetoothTestName1", 18), BT_STATUS_SUCCESS,
       "BluetoothTestName1"},
      {"248 bytes", NameProperty(longest.data(), 248), BT_STATUS_SUCCESS,
       longest},
      {"249 bytes", NameProperty(too_long.data(), 249), BT_STATUS_PARM_INVALID,
       ""},
      {"embedded NUL", NameProperty(with_nul, 5), BT_STATUS_SUCCESS, "ab"},
      {"trailing NUL", NameProperty("trail\0", 6), BT_STATUS_SUCCESS, "trail"},
      {"terminated 249-byte buffer", NameProperty(padded.data(), 249),
       BT_STATUS_SUCCESS, "ten chars!"},
      {"buffer over 249 bytes", NameProperty(padded.data(), 300),
       BT_STATUS_PARM_INVALID, ""},
      {"empty", NameProperty("", 0), BT_STATUS_SUCCESS, ""},
      {"negative length", NameProperty("x", -1), BT_STATUS_PARM_INVALID, ""},
      {"null value", NameProperty(nullptr, 4), BT_STATUS_PARM_INVALID, ""},
  };
  for (const auto& c : cases) {
    const std::string before = GetName();
    // Read after GetName, whose own report would otherwise be taken for the one that the set call
    // causes.
    const size_t reports = R().Count("adapter_properties");
    EXPECT_EQ(c.status, bt_->set_adapter_property(&c.property)) << c.name;
    if (c.status == BT_STATUS_SUCCESS) {
      ASSERT_TRUE(R().WaitForCount("adapter_properties", reports + 1))
          << c.name;
      // Checked twice: first in the report that the set call itself caused, then through a new
      // query, which shows that the name was stored and not merely echoed.
      EXPECT_EQ(c.stored, ReportedName()) << c.name;
      EXPECT_EQ(c.stored, GetName()) << c.name;
    } else {
      EXPECT_EQ(before, GetName())
          << c.name << ": a refused name changes nothing";
    }
  }
  EXPECT_EQ(BT_STATUS_PARM_INVALID, bt_->set_adapter_property(nullptr));
}

TEST_F(AdapterTest, NameSurvivesPowerCyclesAndResetsAtTheNextInit) {
  // Has to precede the init, which is when the stack takes over its settings.
  SetSetting("BT_SIM_ADAPTER_NAME", "initial-name");
  ASSERT_NO_FATAL_FAILURE(InitAndEnable());
  EXPECT_EQ("initial-name", GetName());
  bt_property_t name = NameProperty("changed", 7);
  ASSERT_TRUE(Causes("adapter_properties",
                     [&] { return bt_->set_adapter_property(&name); }));
  ASSERT_TRUE(Causes("adapter_state_changed", [&] { return bt_->disable(); }));
  ASSERT_TRUE(
      Causes("adapter_state_changed", [&] { return bt_->enable(false); }));
  EXPECT_EQ("changed", GetName());
  // Switching the power off and on kept the changed name; cleanup drops it, and the next init
  // takes the name from the setting, which is still in place.
  Cleanup();
  ASSERT_NO_FATAL_FAILURE(InitAndEnable());
  EXPECT_EQ("initial-name", GetName());
}

TEST_F(AdapterTest, PropertyTypesAreCheckedOnGetAndSet) {
  ASSERT_NO_FATAL_FAILURE(InitAndEnable());
  // Two different refusals: a number that is no property type is an invalid parameter, while a
  // real type that belongs to remote devices is unsupported for the adapter.
  EXPECT_EQ(BT_STATUS_PARM_INVALID,
            bt_->get_adapter_property(static_cast<bt_property_type_t>(99)));
  EXPECT_EQ(BT_STATUS_UNSUPPORTED,
            bt_->get_adapter_property(BT_PROPERTY_REMOTE_RSSI));
  const bt_property_type_t adapter_types[] = {
      BT_PROPERTY_BDNAME,
      BT_PROPERTY_BDADDR,
      BT_PROPERTY_UUIDS,
      BT_PROPERTY_CLASS_OF_DEVICE,
      BT_PROPERTY_TYPE_OF_DEVICE,
      BT_PROPERTY_ADAPTER_SCAN_MODE,
      BT_PROPERTY_ADAPTER_BONDED_DEVICES,
      BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT};
  for (auto type : adapter_types) {
    ASSERT_TRUE(Causes("adapter_properties", [&] {
      return bt_->get_adapter_property(type);
    })) << type;
    const Event report = R().Named("adapter_properties").back();
    ASSERT_EQ(1u, report.properties.size()) << type;
    EXPECT_EQ(type, report.properties[0].type);
  }
  ASSERT_TRUE(Causes("adapter_properties",
                     [&] { return bt_->get_adapter_properties(); }));
  // Asking for everything must yield as many properties as `adapter_types` has entries; a type
  // added to one side needs adding to the other.
  EXPECT_EQ(8u, R().Named("adapter_properties").back().properties.size());

  bt_bdaddr_t address = kHeadset;
  // The address can be read, as the loop above shows, but not set. The record is well formed, so
  // the refusal is about the type.
  bt_property_t read_only = {BT_PROPERTY_BDADDR, sizeof(address), &address};
  EXPECT_EQ(BT_STATUS_UNSUPPORTED, bt_->set_adapter_property(&read_only));
  bt_property_t unknown = {static_cast<bt_property_type_t>(77), 1, &address};
  EXPECT_EQ(BT_STATUS_PARM_INVALID, bt_->set_adapter_property(&unknown));
  uint32_t mode = BT_SCAN_MODE_CONNECTABLE_DISCOVERABLE;
  bt_property_t scan_mode = {BT_PROPERTY_ADAPTER_SCAN_MODE, sizeof(mode),
                             &mode};
  ASSERT_TRUE(Causes("adapter_properties",
                     [&] { return bt_->set_adapter_property(&scan_mode); }));
  // Type and length are right and only the value is out of range. The query that follows must
  // still return the mode set before, so a refused value changes nothing.
  uint32_t bad_mode = 9;
  bt_property_t bad = {BT_PROPERTY_ADAPTER_SCAN_MODE, sizeof(bad_mode),
                       &bad_mode};
  EXPECT_EQ(BT_STATUS_PARM_INVALID, bt_->set_adapter_property(&bad));
  ASSERT_TRUE(Causes("adapter_properties", [&] {
    return bt_->get_adapter_property(BT_PROPERTY_ADAPTER_SCAN_MODE);
  }));
  const Event mode_report = R().Named("adapter_properties").back();
  const Property* reported = Find(mode_report, BT_PROPERTY_ADAPTER_SCAN_MODE);
  ASSERT_NE(nullptr, reported);
  uint32_t value = 0;
  // The report holds plain bytes, so they are copied into an integer rather than read through a
  // cast pointer, which would ignore alignment and aliasing rules.
  memcpy(&value, reported->value.data(), sizeof(value));
  EXPECT_EQ(mode, value);
}

TEST_F(AdapterTest, DiscoveryFindsTheSimulatedDevicesUntilCancelled) {
  ASSERT_NO_FATAL_FAILURE(InitAndEnable());
  ASSERT_TRUE(Causes("discovery_state_changed",
                     [&] { return bt_->start_discovery(); }));
  EXPECT_EQ(BT_DISCOVERY_STARTED,
            R().Named("discovery_state_changed").back().state);
  // Two classic devices and the three default advertisers.
  ASSERT_TRUE(R().WaitForCount("device_found", 5));
  // Five device_found reports are in, and by then five property reports must be too, so a device's
  // properties come before its found report. At a spacing of 2 ms the fifth device answers about
  // 10 ms after the start, so the inquiry has to last longer than that.
  auto found = R().Named("remote_device_properties");
  ASSERT_EQ(5u, found.size());
  EXPECT_EQ("02:5B:00:00:01:01", found[0].Address());
  ASSERT_NE(nullptr, Find(found[0], BT_PROPERTY_BDNAME));
  EXPECT_EQ("bt-sim-headset", Find(found[0], BT_PROPERTY_BDNAME)->Text());
  ASSERT_TRUE(Causes("discovery_state_changed",
                     [&] { return bt_->cancel_discovery(); }));
  EXPECT_EQ(BT_DISCOVERY_STOPPED,
            R().Named("discovery_state_changed").back().state);
  // Cancelling with no discovery running confirms the stopped state.
  ASSERT_TRUE(Causes("discovery_state_changed",
                     [&] { return bt_->cancel_discovery(); }));
  EXPECT_EQ(BT_DISCOVERY_STOPPED,
            R().Named("discovery_state_changed").back().state);
}

TEST_F(AdapterTest, DiscoveryEndsByItselfAfterTheInquiryTime) {
  ASSERT_NO_FATAL_FAILURE(InitAndEnable());
  ASSERT_TRUE(Causes("discovery_state_changed",
                     [&] { return bt_->start_discovery(); }));
  // The first report was the start, which Causes has already waited for; the second must come
  // without any cancel call.
  ASSERT_TRUE(R().WaitForCount("discovery_state_changed", 2));
  EXPECT_EQ(BT_DISCOVERY_STOPPED,
            R().Named("discovery_state_changed").back().state);
}

TEST_F(AdapterTest, NullDeviceFoundEntryIsSkipped) {
  bt_callbacks_t callbacks = *AdapterCallbacks();
  // The record keeps its full size and lacks just this entry, so init accepts it.
  callbacks.device_found_cb = nullptr;
  ASSERT_EQ(BT_STATUS_SUCCESS, Init(&callbacks));
  ASSERT_TRUE(
      Causes("adapter_state_changed", [&] { return bt_->enable(false); }));
  ASSERT_TRUE(Causes("discovery_state_changed",
                     [&] { return bt_->start_discovery(); }));
  // The wait uses the property reports, since device_found can no longer arrive. All five devices
  // must still be reported this way, so the null entry costs only its own report.
  ASSERT_TRUE(R().WaitForCount("remote_device_properties", 5));
  EXPECT_EQ(0u, R().Count("device_found"));
}

TEST_F(AdapterTest, DisableStopsDiscoveryAndBondsBeforeReportingOff) {
  ASSERT_NO_FATAL_FAILURE(InitAndEnable());
  ASSERT_TRUE(Causes("discovery_state_changed",
                     [&] { return bt_->start_discovery(); }));
  // The address without a device keeps the bond in progress until the power goes off; a bond with
  // a simulated device might complete first and change the sequence.
  ASSERT_TRUE(Causes("bond_state_changed",
                     [&] { return bt_->create_bond(&kUnknownAddress, 1); }));
  ASSERT_TRUE(Causes("adapter_state_changed", [&] { return bt_->disable(); }));
  auto events = R().Events();
  // Property and device reports are left out, because how many devices answer before the disable
  // depends on timing. What remains has a fixed order.
  std::vector<std::string> tail;
  for (auto& e : events) {
    if (e.name == "discovery_state_changed" || e.name == "bond_state_changed" ||
        e.name == "adapter_state_changed") {
      tail.push_back(e.name + "=" + std::to_string(e.state));
    }
  }
  // Both running operations are closed in the order they were started, discovery and then the
  // bond, and the off state comes last, so no open operation is left when the caller learns of it.
  EXPECT_EQ((std::vector<std::string>{
                "adapter_state_changed=1", "discovery_state_changed=1",
                "bond_state_changed=1", "discovery_state_changed=0",
                "bond_state_changed=0", "adapter_state_changed=0"}),
            tail);
}

TEST_F(AdapterTest, BondWithAnAbsentDeviceNeverCompletesUntilCancelled) {
  ASSERT_NO_FATAL_FAILURE(InitAndEnable());
  ASSERT_TRUE(Causes("bond_state_changed",
                     [&] { return bt_->create_bond(&kUnknownAddress, 1); }));
  Event bonding = R().Named("bond_state_changed").back();
  EXPECT_EQ("22:22:22:22:22:22", bonding.Address());
  EXPECT_EQ(BT_BOND_STATE_BONDING, bonding.state);
  // The first bond is still in progress, so a second request is refused and adds no report; the
  // wait below would otherwise see a count of 2.
  EXPECT_EQ(BT_STATUS_BUSY, bt_->create_bond(&kUnknownAddress, 1));
  // Well past the pairing time of a device that is there.
  EXPECT_FALSE(R().WaitForCount("bond_state_changed", 2, milliseconds(100)));
  ASSERT_TRUE(Causes("bond_state_changed",
                     [&] { return bt_->cancel_bond(&kUnknownAddress); }));
  EXPECT_EQ(BT_BOND_STATE_NONE, R().Named("bond_state_changed").back().state);
  EXPECT_EQ(BT_STATUS_DONE, bt_->cancel_bond(&kUnknownAddress))
      << "nothing left to cancel";
}

TEST_F(AdapterTest, BondWithASimulatedDeviceCompletes) {
  ASSERT_NO_FATAL_FAILURE(InitAndEnable());
  ASSERT_EQ(BT_STATUS_SUCCESS,
            bt_->create_bond(&kHeadset, BT_TRANSPORT_BR_EDR));
  // Waits for both reports of one call, bonding and then bonded, which is why Causes, made for a
  // single report, is not used.
  ASSERT_TRUE(R().WaitForCount("bond_state_changed", 2));
  auto reports = R().Named("bond_state_changed");
  EXPECT_EQ(BT_BOND_STATE_BONDING, reports[0].state);
  EXPECT_EQ(BT_BOND_STATE_BONDED, reports[1].state);
  EXPECT_EQ(BT_STATUS_SUCCESS, reports[1].status);
  EXPECT_EQ(BT_STATUS_DONE, bt_->create_bond(&kHeadset, 1));
  ASSERT_TRUE(Causes("adapter_properties", [&] {
    return bt_->get_adapter_property(BT_PROPERTY_ADAPTER_BONDED_DEVICES);
  }));
  const Event bonded_report = R().Named("adapter_properties").back();
  const Property* bonded =
      Find(bonded_report, BT_PROPERTY_ADAPTER_BONDED_DEVICES);
  ASSERT_NE(nullptr, bonded);
  // The value is the bare address of the one bonded device, six bytes with no count or separator.
  EXPECT_EQ(std::vector<uint8_t>(kHeadset.address, kHeadset.address + 6),
            bonded->value);
  ASSERT_TRUE(Causes("bond_state_changed",
                     [&] { return bt_->remove_bond(&kHeadset); }));
  // The bond is gone after the first removal, so a repeat answers DONE instead of failing.
  EXPECT_EQ(BT_STATUS_DONE, bt_->remove_bond(&kHeadset));
}

TEST_F(AdapterTest, BondArgumentsAreChecked) {
  ASSERT_NO_FATAL_FAILURE(InitAndEnable());
  EXPECT_EQ(BT_STATUS_PARM_INVALID, bt_->create_bond(nullptr, 1));
  EXPECT_EQ(BT_STATUS_PARM_INVALID, bt_->create_bond(&kHeadset, 7));
  EXPECT_EQ(BT_STATUS_PARM_INVALID, bt_->cancel_bond(nullptr));
  EXPECT_EQ(BT_STATUS_PARM_INVALID, bt_->remove_bond(nullptr));
  EXPECT_EQ(BT_STATUS_PARM_INVALID, bt_->pin_reply(&kHeadset, 1, 4, nullptr))
      << "no request pending";
  EXPECT_EQ(BT_STATUS_PARM_INVALID,
            bt_->ssp_reply(&kHeadset, BT_SSP_VARIANT_CONSENT, 1, 0));
  // A refused request must not begin a bond, so not even a bonding report may appear.
  EXPECT_EQ(0u, R().Count("bond_state_changed"));
}

TEST_F(AdapterTest, RemoteDevicePropertiesOfSimulatedDevicesOnly) {
  ASSERT_NO_FATAL_FAILURE(InitAndEnable());
  // Local copies, because the remote-property entries take a pointer to a non-const address.
  bt_bdaddr_t headset = kHeadset;
  bt_bdaddr_t unknown = kUnknownAddress;
  EXPECT_EQ(BT_STATUS_RMT_DEV_DOWN,
            bt_->get_remote_device_properties(&unknown));
  EXPECT_EQ(BT_STATUS_PARM_INVALID, bt_->get_remote_device_properties(nullptr));
  ASSERT_TRUE(Causes("remote_device_properties", [&] {
    return bt_->get_remote_device_property(&headset, BT_PROPERTY_BDNAME);
  }));
  Event report = R().Named("remote_device_properties").back();
  ASSERT_EQ(1u, report.properties.size());
  EXPECT_EQ("bt-sim-headset", report.properties[0].Text());
  // The length is that of the six characters without the terminator.
  bt_property_t friendly = {BT_PROPERTY_REMOTE_FRIENDLY_NAME, 6,
                            const_cast<char*>("my-set")};
  ASSERT_TRUE(Causes("remote_device_properties", [&] {
    return bt_->set_remote_device_property(&headset, &friendly);
  }));
  // A separate query after the set report shows that the friendly name was stored with the device.
  ASSERT_TRUE(Causes("remote_device_properties", [&] {
    return bt_->get_remote_device_properties(&headset);
  }));
  const Event all = R().Named("remote_device_properties").back();
  const Property* name = Find(all, BT_PROPERTY_REMOTE_FRIENDLY_NAME);
  ASSERT_NE(nullptr, name);
  EXPECT_EQ("my-set", name->Text());
  // The signal strength is a property of remote devices, but one that the caller cannot set.
  bt_property_t rssi = {BT_PROPERTY_REMOTE_RSSI, 1, const_cast<char*>("x")};
  EXPECT_EQ(BT_STATUS_UNSUPPORTED,
            bt_->set_remote_device_property(&headset, &rssi));
}

TEST_F(AdapterTest, OnlyTheGattProfileIsOffered) {
  // Answered without an init, unlike the operations above. Unknown, empty and null names all yield
  // null, so callers have to check the result before using it.
  EXPECT_NE(nullptr, bt_->get_profile_interface("gatt"));
  EXPECT_EQ(nullptr, bt_->get_profile_interface("a2dp"));
  EXPECT_EQ(nullptr, bt_->get_profile_interface(""));
  EXPECT_EQ(nullptr, bt_->get_profile_interface(nullptr));
}

}  // namespace
}  // namespace bt_sim_test
