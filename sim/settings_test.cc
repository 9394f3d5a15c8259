/*
 * Checks LoadSettings against environments written out in the tests, so a case depends on the
 * variables it lists and not on those of the process. Load turns the strings into the pointer
 * array the parser takes, and the tests then look at the filled Settings or at the text left in
 * the error string. Accepted values are checked through predicates, refused ones through the start
 * of their message. Report and GATT operation names are tested by position, so their arrays must
 * follow the order of the enums. Expected defaults are literals rather than the named constants,
 * so changing a tested default fails a test.
 */
#include "settings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bt_sim {
namespace {

// Runs LoadSettings over the given "NAME=value" entries.
bool Load(const std::vector<std::string>& entries, Settings* settings,
          std::string* error) {
  std::vector<char*> environment;
  // LoadSettings takes pointers to non-const char while the entries are const, so the strings are
  // copied first. The pointers stay valid because storage is not resized after they are taken and
  // lives until the call returns.
  std::vector<std::string> storage = entries;
  for (auto& entry : storage) environment.push_back(&entry[0]);
  // The array has no length of its own, so this null is what ends the parser's walk. With no
  // entries it is the only element, which is how an empty environment is passed.
  environment.push_back(nullptr);
  return LoadSettings(environment.data(), settings, error);
}

TEST(SettingsTest, NoSettingGivesTheNamedDefaults) {
  Settings settings;
  settings.advertisers = 99;  // must be overwritten
  std::string error;
  // None of these three names starts with BT_SIM_. BT_SIMX comes closest but lacks the underscore,
  // so it has to be ignored like HOME and not reported as an unknown setting.
  ASSERT_TRUE(Load({"HOME=/root", "BT_HAL_MODULE=/x.so", "BT_SIMX=1"},
                   &settings, &error))
      << error;
  EXPECT_EQ(FailStep::kNone, settings.fail);
  EXPECT_EQ("bt-sim", settings.adapter_name);
  EXPECT_FALSE(settings.start_on);
  EXPECT_TRUE(settings.withheld.none());
  EXPECT_TRUE(settings.gatt_fail.none());
  EXPECT_EQ(3, settings.advertisers);
  EXPECT_EQ(0, settings.latency_us);
  EXPECT_EQ(StressMode::kNone, settings.stress);
  EXPECT_FALSE(settings.trace);
  EXPECT_EQ(PeerDb::kTest, settings.peer_db);
  EXPECT_EQ(247, settings.peer_mtu);
  EXPECT_EQ(517, settings.local_mtu);
  EXPECT_EQ(PeerWrites::kReplace, settings.peer_writes);
  EXPECT_EQ(64, settings.prepare_limit);
  EXPECT_TRUE(settings.faults.none());
}

TEST(SettingsTest, WellFormedValuesAreRead) {
  // A row pairs one environment entry with a predicate over the whole record, so that a row can
  // check a field of any type, or several fields at once.
  struct Case {
    const char* entry;
    std::function<bool(const Settings&)> holds;
  };
  // 248 bytes is the longest name accepted; the table of refused values holds the 249-byte one. It
  // is loaded separately after the loop because a row's entry is a const char* and this string is
  // built at run time.
  const std::string name248(248, 'n');
  // Many numeric rows sit on the edge of a range: 23 and 517 for the peer MTU are accepted here,
  // while 22 and 518 are refused in the error test. An empty adapter name is a valid value, unlike
  // an empty BT_SIM_FAIL or BT_SIM_WITHHOLD.
  const Case cases[] = {
      {"BT_SIM_FAIL=open",
       [](const Settings& s) { return s.fail == FailStep::kOpen; }},
      {"BT_SIM_FAIL=init",
       [](const Settings& s) { return s.fail == FailStep::kInit; }},
      {"BT_SIM_FAIL=set_os_callouts",
       [](const Settings& s) { return s.fail == FailStep::kSetOsCallouts; }},
      {"BT_SIM_FAIL=gatt_profile",
       [](const Settings& s) { return s.fail == FailStep::kGattProfile; }},
      {"BT_SIM_FAIL=gatt_init",
       [](const Settings& s) { return s.fail == FailStep::kGattInit; }},
      {"BT_SIM_ADAPTER_NAME=BluetoothTestName1",
       [](const Settings& s) {
         return s.adapter_name == "BluetoothTestName1";
       }},
      {"BT_SIM_ADAPTER_NAME=",
       [](const Settings& s) { return s.adapter_name.empty(); }},
      {"BT_SIM_START_ON=1", [](const Settings& s) { return s.start_on; }},
      {"BT_SIM_START_ON=0", [](const Settings& s) { return !s.start_on; }},
      {"BT_SIM_ADVERTISERS=0",
       [](const Settings& s) { return s.advertisers == 0; }},
      {"BT_SIM_ADVERTISERS=32",
       [](const Settings& s) { return s.advertisers == 32; }},
      {"BT_SIM_LATENCY_US=250",
       [](const Settings& s) { return s.latency_us == 250; }},
      {"BT_SIM_LATENCY_US=60000000",
       [](const Settings& s) { return s.latency_us == 60000000; }},
      {"BT_SIM_STRESS=concurrent",
       [](const Settings& s) { return s.stress == StressMode::kConcurrent; }},
      {"BT_SIM_STRESS=duplicate",
       [](const Settings& s) { return s.stress == StressMode::kDuplicate; }},
      {"BT_SIM_STRESS=scan_race",
       [](const Settings& s) { return s.stress == StressMode::kScanRace; }},
      {"BT_SIM_TRACE=1", [](const Settings& s) { return s.trace; }},
      {"BT_SIM_WITHHOLD=scan_result",
       [](const Settings& s) {
         // The count shows that no other report was marked along with the named one.
         return s.Withholds(Report::kScanResult) && s.withheld.count() == 1;
       }},
      {"BT_SIM_PEER_DB=standard",
       [](const Settings& s) { return s.peer_db == PeerDb::kStandard; }},
      {"BT_SIM_PEER_MTU=23",
       [](const Settings& s) { return s.peer_mtu == 23; }},
      {"BT_SIM_PEER_MTU=517",
       [](const Settings& s) { return s.peer_mtu == 517; }},
      {"BT_SIM_LOCAL_MTU=23",
       [](const Settings& s) { return s.local_mtu == 23; }},
      {"BT_SIM_LOCAL_MTU=158",
       [](const Settings& s) { return s.local_mtu == 158; }},
      {"BT_SIM_PEER_WRITES=in_place",
       [](const Settings& s) { return s.peer_writes == PeerWrites::kInPlace; }},
      {"BT_SIM_PEER_WRITES=replace",
       [](const Settings& s) { return s.peer_writes == PeerWrites::kReplace; }},
      {"BT_SIM_PREPARE_LIMIT=1",
       [](const Settings& s) { return s.prepare_limit == 1; }},
      {"BT_SIM_FAULT=stale_db,mtu_not_min",
       [](const Settings& s) {
         // A comma separates several faults in one variable; two names must set exactly two bits.
         return s.Commits(Fault::kStaleDatabase) &&
                s.Commits(Fault::kMtuNotMin) && s.faults.count() == 2;
       }},
      {"BT_SIM_FAULT=wrong_pin_bonds,adv_no_limit",
       [](const Settings& s) {
         return s.Commits(Fault::kWrongPinBonds) &&
                s.Commits(Fault::kAdvNoLimit) && s.faults.count() == 2;
       }},
      {"BT_SIM_ADV_INSTANCES=1",
       [](const Settings& s) { return s.adv_instances == 1; }},
      {"BT_SIM_ATT_TIMEOUT_MS=10",
       [](const Settings& s) { return s.att_timeout_ms == 10; }},
      {"BT_SIM_INQUIRY_MS=10",
       [](const Settings& s) { return s.inquiry_ms == 10; }},
      {"BT_SIM_CONFIRM_MS=10000",
       [](const Settings& s) { return s.confirm_ms == 10000; }},
      {"BT_SIM_ADV_INSTANCES=16",
       [](const Settings& s) { return s.adv_instances == 16; }},
      {"BT_SIM_CONGESTION_LIMIT=32",
       [](const Settings& s) { return s.congestion_limit == 32; }},
      {"BT_SIM_FAULT=congestion_after_close",
       [](const Settings& s) {
         return s.Commits(Fault::kCongestionAfterClose) &&
                s.faults.count() == 1;
       }},
      {"BT_SIM_GATT_FAIL=add_descriptor,listen",
       [](const Settings& s) {
         // The names are given in the reverse of their enum order, so this also shows that the
         // order within a list does not matter.
         return s.FailsGatt(GattOp::kAddDescriptor) &&
                s.FailsGatt(GattOp::kListen) && s.gatt_fail.count() == 2;
       }},
  };
  for (const auto& c : cases) {
    // A new record for every row keeps a value read by an earlier row from satisfying this row's
    // predicate.
    Settings settings;
    std::string error;
    EXPECT_TRUE(Load({c.entry}, &settings, &error)) << c.entry << ": " << error;
    EXPECT_TRUE(c.holds(settings)) << c.entry;
  }
  Settings settings;
  std::string error;
  EXPECT_TRUE(Load({"BT_SIM_ADAPTER_NAME=" + name248}, &settings, &error))
      << error;
  EXPECT_EQ(name248, settings.adapter_name);
}

TEST(SettingsTest, EveryReportNameCanBeWithheld) {
  // The position of a name is the value of its Report enumerator: adapter_state is 0 and
  // service_deleted is 13. A new enumerator needs its name inserted at the same place.
  const char* names[] = {"adapter_state",    "adapter_properties",
                         "discovery_state",  "bond_state",
                         "register_client",  "scan_result",
                         "listen",           "register_server",
                         "service_added",    "characteristic_added",
                         "descriptor_added", "service_started",
                         "service_stopped",  "service_deleted"};
  // Fails when a Report is added without a name here. It is an assertion that stops the test,
  // because the loop's index would otherwise no longer stand for the right enumerator.
  ASSERT_EQ(static_cast<size_t>(Report::kCount),
            sizeof(names) / sizeof(names[0]));
  // Collects the names into one list, "adapter_state,adapter_properties,...", with the comma put
  // before every name but the first, since a leading or trailing comma would make the value
  // malformed.
  std::string all;
  for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); ++i) {
    Settings settings;
    std::string error;
    ASSERT_TRUE(
        Load({std::string("BT_SIM_WITHHOLD=") + names[i]}, &settings, &error))
        << error;
    // Casting the index back to the enum ties the spelling to the bit it must set; the count that
    // follows rules out extra bits.
    EXPECT_TRUE(settings.Withholds(static_cast<Report>(i))) << names[i];
    EXPECT_EQ(1u, settings.withheld.count()) << names[i];
    all += (i > 0 ? "," : "") + std::string(names[i]);
  }
  Settings settings;
  std::string error;
  ASSERT_TRUE(Load({"BT_SIM_WITHHOLD=" + all}, &settings, &error)) << error;
  // The bitset has exactly kCount bits, so all() holds only if every one of the 14 names in the
  // joined list was taken.
  EXPECT_TRUE(settings.withheld.all());
}

TEST(SettingsTest, EveryGattOperationCanBeMadeToFail) {
  // In GattOp order, as the loop casts the index to the enumerator: register_client is 0 and
  // delete_service is 8.
  const char* names[] = {
      "register_client",    "listen",         "register_server", "add_service",
      "add_characteristic", "add_descriptor", "start_service",   "stop_service",
      "delete_service"};
  ASSERT_EQ(static_cast<size_t>(GattOp::kCount),
            sizeof(names) / sizeof(names[0]));
  for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); ++i) {
    Settings settings;
    std::string error;
    ASSERT_TRUE(
        Load({std::string("BT_SIM_GATT_FAIL=") + names[i]}, &settings, &error))
        << error;
    EXPECT_TRUE(settings.FailsGatt(static_cast<GattOp>(i))) << names[i];
    EXPECT_EQ(1u, settings.gatt_fail.count()) << names[i];
  }
}

TEST(SettingsTest, UnknownAndMalformedSettingsAreNamedInTheError) {
  // The entry is a std::string because one row builds a name that is too long. error_start is only
  // the beginning of the message, so most rows need not repeat the description of the accepted
  // values.
  struct Case {
    std::string entry;
    std::string error_start;
  };
  // Variable names are case-sensitive, and an entry without "=" is reported like one with an empty
  // value. Lists refuse empty elements, in the middle as well as at the end. Numbers must be
  // digits throughout, so "3x" and " 3" fail, and the 20-digit latency must be refused rather than
  // wrap or be clamped into range. Many other rows lie one step outside a limit, such as 33
  // advertisers or a 9 ms inquiry.
  const Case cases[] = {
      {"BT_SIM_FOO=1", "unknown setting BT_SIM_FOO"},
      {"BT_SIM_=1", "unknown setting BT_SIM_"},
      {"BT_SIM_fail=open", "unknown setting BT_SIM_fail"},
      {"BT_SIM_FAIL=bogus", "invalid value for BT_SIM_FAIL: \"bogus\""},
      {"BT_SIM_FAIL=", "invalid value for BT_SIM_FAIL: \"\""},
      {"BT_SIM_FAIL", "invalid value for BT_SIM_FAIL: \"\""},
      {"BT_SIM_ADAPTER_NAME=" + std::string(249, 'n'),
       "invalid value for BT_SIM_ADAPTER_NAME"},
      {"BT_SIM_START_ON=yes", "invalid value for BT_SIM_START_ON: \"yes\""},
      {"BT_SIM_WITHHOLD=", "invalid value for BT_SIM_WITHHOLD: \"\""},
      {"BT_SIM_WITHHOLD=nothing",
       "invalid value for BT_SIM_WITHHOLD: \"nothing\""},
      {"BT_SIM_WITHHOLD=listen,,scan_result",
       "invalid value for BT_SIM_WITHHOLD"},
      {"BT_SIM_WITHHOLD=listen,", "invalid value for BT_SIM_WITHHOLD"},
      {"BT_SIM_GATT_FAIL=scan", "invalid value for BT_SIM_GATT_FAIL: \"scan\""},
      {"BT_SIM_ADVERTISERS=-1", "invalid value for BT_SIM_ADVERTISERS: \"-1\""},
      {"BT_SIM_ADVERTISERS=33", "invalid value for BT_SIM_ADVERTISERS: \"33\""},
      {"BT_SIM_ADVERTISERS=3x", "invalid value for BT_SIM_ADVERTISERS: \"3x\""},
      {"BT_SIM_ADVERTISERS= 3", "invalid value for BT_SIM_ADVERTISERS"},
      {"BT_SIM_LATENCY_US=60000001", "invalid value for BT_SIM_LATENCY_US"},
      {"BT_SIM_LATENCY_US=99999999999999999999",
       "invalid value for BT_SIM_LATENCY_US"},
      {"BT_SIM_STRESS=all", "invalid value for BT_SIM_STRESS: \"all\""},
      {"BT_SIM_STRESS=concurrent,duplicate", "invalid value for BT_SIM_STRESS"},
      {"BT_SIM_TRACE=2", "invalid value for BT_SIM_TRACE: \"2\""},
      {"BT_SIM_PEER_DB=big", "invalid value for BT_SIM_PEER_DB: \"big\""},
      {"BT_SIM_PEER_MTU=22", "invalid value for BT_SIM_PEER_MTU: \"22\""},
      {"BT_SIM_PEER_MTU=518", "invalid value for BT_SIM_PEER_MTU"},
      {"BT_SIM_LOCAL_MTU=22", "invalid value for BT_SIM_LOCAL_MTU: \"22\""},
      {"BT_SIM_LOCAL_MTU=518", "invalid value for BT_SIM_LOCAL_MTU"},
      {"BT_SIM_PEER_WRITES=keep", "invalid value for BT_SIM_PEER_WRITES"},
      {"BT_SIM_PREPARE_LIMIT=0", "invalid value for BT_SIM_PREPARE_LIMIT"},
      {"BT_SIM_FAULT=everything",
       "invalid value for BT_SIM_FAULT: \"everything\""},
      {"BT_SIM_ADV_INSTANCES=0",
       "invalid value for BT_SIM_ADV_INSTANCES: \"0\""},
      {"BT_SIM_ADV_INSTANCES=17", "invalid value for BT_SIM_ADV_INSTANCES"},
      {"BT_SIM_ATT_TIMEOUT_MS=9", "invalid value for BT_SIM_ATT_TIMEOUT_MS"},
      {"BT_SIM_ATT_TIMEOUT_MS=30001",
       "invalid value for BT_SIM_ATT_TIMEOUT_MS"},
      {"BT_SIM_CONGESTION_LIMIT=0",
       "invalid value for BT_SIM_CONGESTION_LIMIT: \"0\" (expected a whole "
       "number from 1 to 32)"},
      {"BT_SIM_CONGESTION_LIMIT=33",
       "invalid value for BT_SIM_CONGESTION_LIMIT"},
      {"BT_SIM_INQUIRY_MS=9", "invalid value for BT_SIM_INQUIRY_MS"},
      {"BT_SIM_INQUIRY_MS=60001", "invalid value for BT_SIM_INQUIRY_MS"},
      {"BT_SIM_CONFIRM_MS=0", "invalid value for BT_SIM_CONFIRM_MS"},
      {"BT_SIM_CONFIRM_MS=10001", "invalid value for BT_SIM_CONFIRM_MS"},
  };
  for (const auto& c : cases) {
    Settings settings;
    std::string error;
    // A valid setting comes before the bad one, so the load has to fail even though an earlier
    // variable was accepted.
    EXPECT_FALSE(Load({"BT_SIM_TRACE=1", c.entry}, &settings, &error))
        << c.entry;
    // find gives 0 only when the message begins with the expected text; a match further on, or
    // none at all, fails the row.
    EXPECT_EQ(0u, error.find(c.error_start)) << c.entry << " gave: " << error;
  }
}

TEST(SettingsTest, MalformedValueErrorSaysWhatIsExpected) {
  Settings settings;
  std::string error;
  ASSERT_FALSE(Load({"BT_SIM_FAIL=later"}, &settings, &error));
  // The message has to list the accepted words, so that whoever set the variable can correct it
  // from the log alone.
  EXPECT_NE(
      std::string::npos,
      error.find("open, init, set_os_callouts, gatt_profile or gatt_init"))
      << error;
  // The 300-byte value is longer than the 200-byte bound checked next, so a message quoting it
  // whole could not pass.
  ASSERT_FALSE(Load({"BT_SIM_ADAPTER_NAME=" + std::string(300, 'x')}, &settings,
                    &error));
  EXPECT_LT(error.size(), 200u) << "a long value is cut in the message";
}

TEST(SettingsTest, EachLoadStartsFromTheDefaults) {
  Settings settings;
  std::string error;
  ASSERT_TRUE(Load({"BT_SIM_ADVERTISERS=7", "BT_SIM_WITHHOLD=listen"},
                   &settings, &error));
  // The same record is loaded again from an empty environment. The 7 advertisers and the withheld
  // listen report must both be gone, which is what lets the stack re-read its settings at each
  // bring-up without keeping old ones.
  ASSERT_TRUE(Load({}, &settings, &error));
  EXPECT_EQ(3, settings.advertisers);
  EXPECT_TRUE(settings.withheld.none());
}

}  // namespace
}  // namespace bt_sim
