// Tests of the adapter fixture itself, run against the test-only HAL module:
// the test fires the HAL's callbacks by hand and checks what the fixture
// records, posts and releases.

#include "adapter/bluetooth_test.h"
#include "testing/fixture_probe.h"
#include "testing/fixture_run.h"
#include "testing/report_history.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "service/hal/testing/test_hal.h"

namespace {

const bt_callbacks_t* Callbacks() { return test_hal::AdapterCallbacks(); }

class BluetoothTestFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("BT_HAL_MODULE", test_hal::kTestHalPath, 1);
    test_hal::Reset();
  }
  void TearDown() override {
    // A test that left the interface up would break the next one.
    if (bluetooth::hal::BluetoothInterface::IsInitialized()) {
      bluetooth::hal::BluetoothInterface::CleanUp();
    }
  }
};

TEST_F(BluetoothTestFixtureTest, StartsWithNothingRecorded) {
  AdapterFixtureProbe probe;
  probe.SetUp();
  ASSERT_FALSE(HasFailure());

  EXPECT_EQ(probe.bt_interface(), test_hal::AdapterTable());
  EXPECT_EQ(probe.GetState(), BT_STATE_OFF);
  EXPECT_EQ(probe.GetDiscoveryState(), BT_DISCOVERY_STOPPED);
  EXPECT_EQ(probe.GetPropertiesChangedCount(), 0);
  EXPECT_EQ(probe.GetProperty(BT_PROPERTY_BDNAME), nullptr);
  EXPECT_EQ(CountPosts(probe.properties_changed_sem_), 0);
  EXPECT_EQ(CountPosts(probe.state_changed_sem_), 0);
  EXPECT_EQ(CountPosts(probe.discovery_state_changed_sem_), 0);

  probe.TearDown();
  EXPECT_EQ(test_hal::CleanupCount(), 1);
  EXPECT_FALSE(bluetooth::hal::BluetoothInterface::IsInitialized());
  EXPECT_EQ(probe.state_changed_sem_, nullptr);
}

// One property to put into a report.
struct ReportedProperty {
  bt_property_type_t type;
  std::string value;
};

struct PropertiesCase {
  const char* name;
  // Reports in the order they are fired; `null_array` sends a null array
  // with the given count, `count_override` a count other than the size.
  struct Report {
    std::vector<ReportedProperty> records;
    bool null_array = false;
    int count_override = -1000;
    bt_status_t status = BT_STATUS_SUCCESS;
  };
  std::vector<Report> reports;
  int expected_count;
  // Expected value of the first name record, or null for none.
  const char* expected_name;
};

void FireProperties(const PropertiesCase::Report& report) {
  std::vector<std::string> values;
  std::vector<bt_property_t> records;
  for (const ReportedProperty& property : report.records) {
    values.push_back(property.value);
  }
  for (size_t i = 0; i < report.records.size(); ++i) {
    records.push_back({report.records[i].type,
                       static_cast<int>(values[i].size()), values[i].data()});
  }
  int count = report.count_override != -1000 ? report.count_override
                                             : static_cast<int>(records.size());
  bt_property_t* array = report.null_array ? nullptr : records.data();
  test_hal::RunOnHalThread(
      [&] { Callbacks()->adapter_properties_cb(report.status, count, array); });
}

TEST_F(BluetoothTestFixtureTest, KeepsOnlyTheLatestPropertiesReport) {
  const std::vector<PropertiesCase> cases = {
      {"three records, then one",
       {{{{BT_PROPERTY_BDADDR, "addr01"},
          {BT_PROPERTY_BDNAME, "first"},
          {BT_PROPERTY_CLASS_OF_DEVICE, "cod"}}},
        {{{BT_PROPERTY_BDNAME, "second"}}}},
       1,
       "second"},
      {"name absent from the latest report",
       {{{{BT_PROPERTY_BDNAME, "first"}}}, {{{BT_PROPERTY_BDADDR, "addr01"}}}},
       1,
       nullptr},
      {"two records of one type: the first counts",
       {{{{BT_PROPERTY_BDNAME, "one"}, {BT_PROPERTY_BDNAME, "two"}}}},
       2,
       "one"},
      {"name found wherever it stands",
       {{{{BT_PROPERTY_BDADDR, "addr01"},
          {BT_PROPERTY_CLASS_OF_DEVICE, "cod"},
          {BT_PROPERTY_BDNAME, "last"}}}},
       3,
       "last"},
      {"zero records", {{{}}}, 0, nullptr},
      {"zero records after a name",
       {{{{BT_PROPERTY_BDNAME, "first"}}}, {{}}},
       0,
       nullptr},
      {"null array with a positive count",
       {{{{BT_PROPERTY_BDNAME, "first"}}}, {{}, true, 3}},
       0,
       nullptr},
      {"negative count",
       {{{{BT_PROPERTY_BDNAME, "first"}}, false, -2}},
       0,
       nullptr},
      {"failure status recorded like success",
       {{{{BT_PROPERTY_BDNAME, "failed"}}, false, -1000, BT_STATUS_FAIL}},
       1,
       "failed"},
  };

  for (const PropertiesCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_hal::Reset();
    AdapterFixtureProbe probe;
    probe.SetUp();
    ASSERT_FALSE(HasFatalFailure());

    for (const PropertiesCase::Report& report : c.reports)
      FireProperties(report);

    EXPECT_EQ(probe.GetPropertiesChangedCount(), c.expected_count);
    const bt_property_t* name = probe.GetProperty(BT_PROPERTY_BDNAME);
    if (c.expected_name == nullptr) {
      EXPECT_EQ(name, nullptr);
    } else if (name == nullptr) {
      ADD_FAILURE() << "no name record";
    } else {
      EXPECT_EQ(std::string(static_cast<const char*>(name->val),
                            static_cast<size_t>(name->len)),
                c.expected_name);
    }
    // Every report posts once, whatever it held.
    EXPECT_EQ(CountPosts(probe.properties_changed_sem_),
              static_cast<int>(c.reports.size()));
    probe.TearDown();
  }
}

// A hostile module's record with a positive length and no value is kept as
// a record without a value: the copy holds an empty value and nothing reads
// through the null pointer; the other records of the report are kept whole.
// The report bound comes from BT_REPORT_TIMEOUT_MS: a whole number of
// milliseconds in range, else a message that names the setting and the
// value; unset, the 10 s default.
TEST(ReportTimeoutTest, SettingIsReadAndValidated) {
  struct Case {
    const char* value;  // null: unset
    bool valid;
    uint32_t ms;
  };
  const Case cases[] = {
      {nullptr, true, 10000},     {"1500", true, 1500}, {"1", true, 1},
      {"3600000", true, 3600000}, {"0", false, 0},      {"-5", false, 0},
      {"abc", false, 0},          {"12x", false, 0},    {"", false, 0},
      {"3600001", false, 0},      {" 5", false, 0},
  };
  for (const Case& c : cases) {
    const std::string shown = c.value != nullptr ? c.value : "(unset)";
    if (c.value != nullptr) {
      setenv(kReportTimeoutSetting, c.value, 1);
    } else {
      unsetenv(kReportTimeoutSetting);
    }
    uint32_t ms = 0;
    std::string error;
    EXPECT_EQ(c.valid, ReadReportTimeout(&ms, &error)) << shown;
    if (c.valid) {
      EXPECT_EQ(c.ms, ms) << shown;
      EXPECT_EQ("", error) << shown;
    } else {
      EXPECT_EQ(kReportTimeoutMs, ms) << shown;
      EXPECT_NE(
          std::string::npos,
          error.find(std::string("invalid value for BT_REPORT_TIMEOUT_MS: \"") +
                     c.value + "\""))
          << error;
    }
  }
  unsetenv(kReportTimeoutSetting);
  EXPECT_EQ("10 s", DurationText(10000));
  EXPECT_EQ("250 ms", DurationText(250));
}

// A wait for the report of a refused operation lasts only the grace period
// and says so; a wait after an accepted operation uses the full bound and
// says how to raise it. Either failure is placed at the caller's line. A
// report that timed out and has not come since is awaited again only the
// grace, naming the test where it timed out, until it arrives.
TEST_F(BluetoothTestFixtureTest, WaitAfterARefusedOperationIsShortAndSaysSo) {
  setenv(kReportTimeoutSetting, "400", 1);
  AdapterFixtureProbe probe;
  probe.SetUp();
  unsetenv(kReportTimeoutSetting);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(400u, probe.ReportTimeoutMs());
  // Whatever earlier tests of this process left, the report has come.
  report_history::NoteArrived("adapter state report");

  struct Case {
    const char* name;
    bool refused;
    std::string text;
  };
  const Case cases[] = {
      {"refused", true,
       "Timed out after 250 ms waiting for the adapter state report that "
       "enable must send; enable was refused (it returned "
       "BT_STATUS_UNSUPPORTED (6)), so the wait was cut short"},
      {"accepted", false,
       "Timed out after 400 ms waiting for the adapter state report that "
       "enable must send; for a slow stack raise the bound with "
       "BT_REPORT_TIMEOUT_MS=<milliseconds>"},
  };
  for (const Case& c : cases) {
    ::testing::TestPartResultArray failures;
    int line = 0;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::
              INTERCEPT_ONLY_CURRENT_THREAD,
          &failures);
      probe.NoteOperation(
          "enable", c.refused ? BT_STATUS_UNSUPPORTED : BT_STATUS_SUCCESS);
      line = __LINE__ + 1;
      EXPECT_FALSE(probe.WaitForReport(probe.state_changed_sem_,
                                       "adapter state report"));
    }
    ASSERT_EQ(1, failures.size()) << c.name;
    EXPECT_EQ(line, failures.GetTestPartResult(0).line_number()) << c.name;
    EXPECT_STREQ(__FILE__, failures.GetTestPartResult(0).file_name()) << c.name;
    // The framework's own "Failed" line comes first.
    EXPECT_EQ("Failed\n" + c.text, failures.GetTestPartResult(0).message())
        << c.name;
  }
  // The accepted case timed out: the report is awaited only the grace now.
  // Once it arrives, a wait (with no operation noted: it names only the
  // report) lasts the full bound again.
  const char* const kRepeated =
      "Failed\nTimed out after 250 ms waiting for the adapter state report; "
      "the module has not sent the adapter state report since it timed out in "
      "BluetoothTestFixtureTest.WaitAfterARefusedOperationIsShortAndSaysSo, so "
      "the wait was cut short (BT_REPORT_REPEAT_SHORTCUT=0 waits out the full "
      "bound every time)";
  const char* const kFull =
      "Failed\nTimed out after 400 ms waiting for the adapter state report";
  for (const char* expected : {kRepeated, kFull}) {
    if (expected == kFull) {
      Callbacks()->adapter_state_changed_cb(BT_STATE_OFF);
      probe.DrainSemaphore(probe.state_changed_sem_);
    }
    ::testing::TestPartResultArray failures;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::
              INTERCEPT_ONLY_CURRENT_THREAD,
          &failures);
      probe.WaitForReport(probe.state_changed_sem_, "adapter state report");
    }
    ASSERT_EQ(1, failures.size());
    EXPECT_STREQ(expected, failures.GetTestPartResult(0).message());
  }
  probe.TearDown();
}

// PrintTo names the HAL values that checks compare, with their number; a
// value outside its enumeration still prints its number.
TEST(HalPrintersTest, ValuesPrintByNameAndNumber) {
  EXPECT_EQ("BT_STATUS_UNSUPPORTED (6)",
            ::testing::PrintToString(BT_STATUS_UNSUPPORTED));
  EXPECT_EQ("BT_STATE_OFF (0)", ::testing::PrintToString(BT_STATE_OFF));
  EXPECT_EQ("BT_DISCOVERY_STARTED (1)",
            ::testing::PrintToString(BT_DISCOVERY_STARTED));
  EXPECT_EQ("BT_BOND_STATE_BONDED (2)",
            ::testing::PrintToString(BT_BOND_STATE_BONDED));
  EXPECT_EQ("BT_PROPERTY_BDNAME (1)",
            ::testing::PrintToString(BT_PROPERTY_BDNAME));
  EXPECT_EQ("unknown status code (42)",
            ::testing::PrintToString(static_cast<bt_status_t>(42)));
  EXPECT_EQ("unknown state code (7)",
            ::testing::PrintToString(static_cast<bt_state_t>(7)));
  EXPECT_EQ("unknown ACL state (-1)",
            ::testing::PrintToString(static_cast<bt_acl_state_t>(-1)));
}

TEST_F(BluetoothTestFixtureTest, RecordWithALengthButNoValueIsKeptEmpty) {
  test_hal::Reset();
  AdapterFixtureProbe probe;
  probe.SetUp();
  ASSERT_FALSE(HasFatalFailure());
  char address[] = "addr01";
  bt_property_t records[] = {{BT_PROPERTY_BDNAME, 249, nullptr},
                             {BT_PROPERTY_BDADDR, 6, address}};
  test_hal::RunOnHalThread([&] {
    Callbacks()->adapter_properties_cb(BT_STATUS_SUCCESS, 2, records);
  });
  EXPECT_EQ(probe.GetPropertiesChangedCount(), 2);
  const bt_property_t* name = probe.GetProperty(BT_PROPERTY_BDNAME);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->len, 0);
  EXPECT_NE(name->val, nullptr);
  const bt_property_t* addr = probe.GetProperty(BT_PROPERTY_BDADDR);
  ASSERT_NE(addr, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(addr->val), 6), "addr01");
  probe.TearDown();
}

TEST_F(BluetoothTestFixtureTest, PropertyCopyOutlivesTheReportAndItsSuccessor) {
  AdapterFixtureProbe probe;
  probe.SetUp();
  ASSERT_FALSE(HasFatalFailure());

  std::string value = "kept";
  bt_property_t record = {BT_PROPERTY_BDNAME, 4, value.data()};
  test_hal::RunOnHalThread([&] {
    Callbacks()->adapter_properties_cb(BT_STATUS_SUCCESS, 1, &record);
  });
  value = "gone";

  const bt_property_t* name = probe.GetProperty(BT_PROPERTY_BDNAME);
  ASSERT_NE(name, nullptr);
  EXPECT_NE(name->val, record.val);
  EXPECT_EQ(std::string(static_cast<const char*>(name->val), 4), "kept");

  // A later report replaces the copy, but a record already handed out stays
  // readable until tear-down (the address sanitizer build would report a
  // read of a released copy here).
  std::string later = "next";
  bt_property_t later_record = {BT_PROPERTY_BDNAME, 4, later.data()};
  test_hal::RunOnHalThread([&] {
    Callbacks()->adapter_properties_cb(BT_STATUS_SUCCESS, 1, &later_record);
  });
  EXPECT_EQ(name->type, BT_PROPERTY_BDNAME);
  EXPECT_EQ(std::string(static_cast<const char*>(name->val), 4), "kept");
  const bt_property_t* replaced = probe.GetProperty(BT_PROPERTY_BDNAME);
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(replaced->val), 4), "next");
  probe.TearDown();
}

TEST_F(BluetoothTestFixtureTest, StateReportsOverwriteAndCount) {
  AdapterFixtureProbe probe;
  probe.SetUp();
  ASSERT_FALSE(HasFatalFailure());

  test_hal::RunOnHalThread([] {
    Callbacks()->adapter_state_changed_cb(BT_STATE_ON);
    Callbacks()->adapter_state_changed_cb(BT_STATE_OFF);
    Callbacks()->discovery_state_changed_cb(BT_DISCOVERY_STARTED);
  });
  // Both state posts are kept; the value is the latest one.
  EXPECT_TRUE(probe.WaitForReport(probe.state_changed_sem_, "first"));
  EXPECT_EQ(probe.GetState(), BT_STATE_OFF);
  EXPECT_TRUE(probe.WaitForReport(probe.state_changed_sem_, "second"));
  EXPECT_TRUE(probe.WaitForReport(probe.discovery_state_changed_sem_, "third"));
  EXPECT_EQ(probe.GetDiscoveryState(), BT_DISCOVERY_STARTED);
  EXPECT_EQ(CountPosts(probe.state_changed_sem_), 0);
  probe.TearDown();
}

TEST_F(BluetoothTestFixtureTest, DrainEmptiesTheSemaphoreWithoutBlocking) {
  AdapterFixtureProbe probe;
  probe.SetUp();
  ASSERT_FALSE(HasFatalFailure());

  for (int i = 0; i < 3; ++i)
    semaphore_post(probe.discovery_state_changed_sem_);
  probe.DrainSemaphore(probe.discovery_state_changed_sem_);
  EXPECT_FALSE(semaphore_try_wait(probe.discovery_state_changed_sem_));
  // On an empty semaphore it returns at once (a blocking drain would hang
  // here until ctest's limit).
  probe.DrainSemaphore(probe.discovery_state_changed_sem_);
  EXPECT_FALSE(semaphore_try_wait(probe.discovery_state_changed_sem_));
  probe.TearDown();
}

struct BringUpFailureCase {
  const char* name;
  void (*arrange)();
  int expected_cleanups;
};

// Set-up that fails inside the interface's bring-up records the one fatal
// failure, and tear-down then passes over the interface (Get or CleanUp on
// an absent interface would end this process) and still releases the
// semaphores.
TEST_F(BluetoothTestFixtureTest, TearDownAfterFailedBringUpReleasesOnly) {
  const std::vector<BringUpFailureCase> cases = {
      {"open fails", [] { test_hal::SetOpenResult(-5); }, 0},
      {"init fails", [] { test_hal::SetInitResult(BT_STATUS_FAIL); }, 1},
      {"OS callouts fail",
       [] { test_hal::SetOsCalloutsResult(BT_STATUS_FAIL); }, 1},
  };
  for (const BringUpFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_hal::Reset();
    c.arrange();

    AdapterFixtureProbe probe;
    ::testing::TestPartResultArray failures;
    RunSetUpAndTearDown(probe, &failures);
    ASSERT_EQ(failures.size(), 1);
    EXPECT_TRUE(failures.GetTestPartResult(0).fatally_failed());
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message())
                  .find("bluetooth::hal::BluetoothInterface::IsInitialized()"),
              std::string::npos)
        << failures.GetTestPartResult(0).message();
    EXPECT_EQ(probe.bt_interface(), nullptr);
    EXPECT_EQ(probe.properties_changed_sem_, nullptr);
    EXPECT_EQ(probe.state_changed_sem_, nullptr);
    EXPECT_EQ(probe.discovery_state_changed_sem_, nullptr);
    EXPECT_EQ(test_hal::CleanupCount(), c.expected_cleanups);
  }
}

}  // namespace
