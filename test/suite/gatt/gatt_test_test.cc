// Tests of the GATT fixture itself, run against the test-only HAL modules:
// the test plays the HAL's part (state reports for enable and disable, GATT
// reports fired by hand) and checks what the fixture records, posts, brings
// up and shuts down.

#include "gatt/gatt_test.h"
#include "testing/fixture_probe.h"
#include "testing/fixture_run.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "service/hal/testing/test_hal.h"

namespace {

// Plays the adapter's part of the test HAL: answers every enable with an ON
// report and every disable with an OFF report, from its own thread, as a
// stack would.
class StateResponder {
 public:
  StateResponder() : thread_([this] { Run(); }) {}
  ~StateResponder() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run() {
    int enables = 0;
    int disables = 0;
    while (!stop_) {
      const bt_callbacks_t* callbacks = test_hal::AdapterCallbacks();
      if (callbacks != nullptr) {
        for (; enables < test_hal::CallCount("enable"); ++enables) {
          callbacks->adapter_state_changed_cb(BT_STATE_ON);
        }
        for (; disables < test_hal::CallCount("disable"); ++disables) {
          callbacks->adapter_state_changed_cb(BT_STATE_OFF);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Adapter-side counts of the test HAL, clean-up included.
int TestHalCount(const char* operation) {
  if (std::string(operation) == "cleanup") return test_hal::CleanupCount();
  return test_hal::CallCount(operation);
}

class GattTestFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("BT_HAL_MODULE", test_hal::kTestHalPath, 1);
    test_hal::Reset();
  }
  void TearDown() override {
    if (bluetooth::hal::BluetoothGattInterface::IsInitialized()) {
      bluetooth::hal::BluetoothGattInterface::CleanUp();
    }
    if (bluetooth::hal::BluetoothInterface::IsInitialized()) {
      bluetooth::hal::BluetoothInterface::CleanUp();
    }
  }
};

const btgatt_client_callbacks_t* Client() {
  return test_hal::GattCallbacks()->client;
}
const btgatt_server_callbacks_t* Server() {
  return test_hal::GattCallbacks()->server;
}

// An operation entry that a test calls and the module left null fails that
// test with the table's and the entry's name instead of crashing the run;
// the call reports BT_STATUS_UNSUPPORTED, and the module's other entries are
// still its own.
TEST_F(GattTestFixtureTest, NullEntryThatATestCallsFailsItByName) {
  struct Case {
    const char* missing;
    std::function<bt_status_t(GattFixtureProbe&)> call;
    const char* message;
  };
  const Case cases[] = {
      {"start_discovery",
       [](GattFixtureProbe& p) { return p.bt_interface()->start_discovery(); },
       "the module's adapter table has no `start_discovery`"},
      {"client.scan",
       [](GattFixtureProbe& p) {
         return p.gatt_client_interface()->scan(true);
       },
       "the module's GATT client table has no `scan`"},
      {"server.add_characteristic",
       [](GattFixtureProbe& p) {
         bt_uuid_t uuid = {};
         return p.gatt_server_interface()->add_characteristic(1, 2, &uuid, 0,
                                                              0);
       },
       "the module's GATT server table has no `add_characteristic`"},
  };
  for (const Case& c : cases) {
    test_hal::Reset();
    test_hal::SetEntryMissing(c.missing);
    StateResponder responder;
    GattFixtureProbe probe;
    probe.SetUp();
    ASSERT_FALSE(HasFailure()) << c.missing;

    ::testing::TestPartResultArray failures;
    bt_status_t status = BT_STATUS_SUCCESS;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::
              INTERCEPT_ONLY_CURRENT_THREAD,
          &failures);
      status = c.call(probe);
    }
    EXPECT_EQ(BT_STATUS_UNSUPPORTED, status) << c.missing;
    ASSERT_EQ(1, failures.size()) << c.missing;
    EXPECT_TRUE(failures.GetTestPartResult(0).nonfatally_failed()) << c.missing;
    const std::string message = failures.GetTestPartResult(0).message();
    EXPECT_NE(std::string::npos, message.find(c.message)) << message;

    EXPECT_EQ(BT_STATUS_SUCCESS,
              probe.bt_interface()->get_adapter_property(BT_PROPERTY_BDNAME));
    EXPECT_EQ(BT_STATUS_SUCCESS,
              probe.gatt_client_interface()->listen(1, true));
    EXPECT_EQ(BT_STATUS_SUCCESS,
              probe.gatt_server_interface()->stop_service(1, 2));
    EXPECT_EQ(1, test_hal::CallCount("get_adapter_property")) << c.missing;
    EXPECT_EQ(1, test_hal::CallCount("client.listen")) << c.missing;
    EXPECT_EQ(1, test_hal::CallCount("server.stop_service")) << c.missing;
    probe.TearDown();
  }
}

TEST_F(GattTestFixtureTest, StartsWithNothingRecordedAndShutsAllDown) {
  StateResponder responder;
  GattFixtureProbe probe;
  probe.SetUp();
  ASSERT_FALSE(HasFailure());

  EXPECT_EQ(test_hal::CallCount("enable"), 1);
  EXPECT_EQ(test_hal::GattInitCount(), 1);
  EXPECT_EQ(probe.gatt_client_interface(),
            test_hal::GattProfileTable()->client);
  EXPECT_EQ(probe.gatt_server_interface(),
            test_hal::GattProfileTable()->server);
  EXPECT_EQ(probe.status(), 0);
  EXPECT_EQ(probe.client_if(), 0);
  EXPECT_EQ(probe.server_if(), 0);
  EXPECT_EQ(probe.srvc_handle(), 0);
  EXPECT_EQ(probe.char_handle(), 0);
  EXPECT_EQ(probe.desc_handle(), 0);
  for (const auto& [name, semaphore] : probe.Semaphores()) {
    ASSERT_NE(semaphore, nullptr) << name;
    EXPECT_EQ(CountPosts(semaphore), 0) << name;
  }

  probe.TearDown();
  EXPECT_FALSE(HasFailure());
  EXPECT_EQ(test_hal::GattCleanupCount(), 1);
  EXPECT_EQ(test_hal::CallCount("disable"), 1);
  EXPECT_EQ(test_hal::CleanupCount(), 1);
  EXPECT_EQ(probe.gatt_client_interface(), nullptr);
  EXPECT_EQ(probe.gatt_server_interface(), nullptr);
  for (const auto& [name, semaphore] : probe.Semaphores()) {
    EXPECT_EQ(semaphore, nullptr) << name;
  }
  EXPECT_FALSE(bluetooth::hal::BluetoothGattInterface::IsInitialized());
  EXPECT_FALSE(bluetooth::hal::BluetoothInterface::IsInitialized());
}

struct Recorded {
  int status, client_if, server_if, srvc_handle, char_handle, desc_handle;
};

struct ReportCase {
  const char* name;
  // Fires the reports, on a HAL thread.
  std::function<void()> fire;
  Recorded expected;
  // Posts expected per semaphore, by name; every other semaphore stays empty.
  std::vector<std::pair<const char*, int>> posts;
};

TEST_F(GattTestFixtureTest, RecordsEachReportAndPostsItsSemaphore) {
  static bt_uuid_t uuid = {};
  static bt_bdaddr_t bda = {};
  static uint8_t adv_data[4] = {};
  static btgatt_srvc_id_t srvc_id = {};
  const std::vector<ReportCase> cases = {
      {"register client",
       [] { Client()->register_client_cb(0, 7, &uuid); },
       {0, 7, 0, 0, 0, 0},
       {{"register_client", 1}}},
      {"scan result records nothing",
       [] {
         Client()->register_client_cb(3, 7, &uuid);
         Client()->scan_result_cb(&bda, -40, adv_data);
         Client()->scan_result_cb(&bda, -41, adv_data);
       },
       {3, 7, 0, 0, 0, 0},
       {{"register_client", 1}, {"scan_result", 2}}},
      {"listen overwrites the client id",
       [] {
         Client()->register_client_cb(0, 7, &uuid);
         Client()->listen_cb(0, 9);
       },
       {0, 9, 0, 0, 0, 0},
       {{"register_client", 1}, {"listen", 1}}},
      {"register server",
       [] { Server()->register_server_cb(0, 5, &uuid); },
       {0, 0, 5, 0, 0, 0},
       {{"register_server", 1}}},
      {"service, characteristic, descriptor",
       [] {
         Server()->service_added_cb(0, 5, &srvc_id, 40);
         Server()->characteristic_added_cb(0, 5, &uuid, 40, 42);
         Server()->descriptor_added_cb(0, 5, &uuid, 40, 43);
       },
       {0, 0, 5, 40, 42, 43},
       {{"service_added", 1},
        {"characteristic_added", 1},
        {"descriptor_added", 1}}},
      {"started, stopped, deleted",
       [] {
         Server()->service_started_cb(0, 6, 50);
         Server()->service_stopped_cb(0, 6, 51);
         Server()->service_deleted_cb(0, 6, 52);
       },
       {0, 0, 6, 52, 0, 0},
       {{"service_started", 1},
        {"service_stopped", 1},
        {"service_deleted", 1}}},
      {"failure status is recorded like success",
       [] { Server()->service_started_cb(BT_STATUS_FAIL, 6, 50); },
       {BT_STATUS_FAIL, 0, 6, 50, 0, 0},
       {{"service_started", 1}}},
      {"the status is shared: the latest report wins",
       [] {
         Server()->service_added_cb(BT_STATUS_FAIL, 5, &srvc_id, 40);
         Client()->listen_cb(0, 9);
       },
       {0, 9, 5, 40, 0, 0},
       {{"service_added", 1}, {"listen", 1}}},
  };

  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_hal::Reset();
    StateResponder responder;
    GattFixtureProbe probe;
    probe.SetUp();
    ASSERT_FALSE(HasFatalFailure());

    test_hal::RunOnHalThread(c.fire);

    EXPECT_EQ(probe.status(), c.expected.status);
    EXPECT_EQ(probe.client_if(), c.expected.client_if);
    EXPECT_EQ(probe.server_if(), c.expected.server_if);
    EXPECT_EQ(probe.srvc_handle(), c.expected.srvc_handle);
    EXPECT_EQ(probe.char_handle(), c.expected.char_handle);
    EXPECT_EQ(probe.desc_handle(), c.expected.desc_handle);
    for (const auto& [name, semaphore] : probe.Semaphores()) {
      int expected = 0;
      for (const auto& [posted, count] : c.posts) {
        if (std::string(posted) == name) expected = count;
      }
      EXPECT_EQ(CountPosts(semaphore), expected) << name;
    }
    probe.TearDown();
  }
}

struct SetUpFailureCase {
  const char* name;
  void (*arrange)();
  // Texts the one fatal failure must show.
  std::vector<std::string> texts;
  int expected_disables;
  int expected_cleanups;
};

// Set-up that ends early records its one fatal failure, and tear-down shuts
// down exactly what set-up brought up: the adapter is switched off only when
// set-up switched it on, and the adapter interface is always cleaned up when
// it came up. (A refused enable is tested in gatt_test_refusing_test.cc,
// against a module of its own: one process loads one module.)
TEST_F(GattTestFixtureTest, TearDownAfterEarlySetUpEndShutsDownWhatCameUp) {
  const std::vector<SetUpFailureCase> cases = {
      {"adapter interface fails to come up",
       [] { test_hal::SetInitResult(BT_STATUS_FAIL); },
       {"bluetooth::hal::BluetoothInterface::IsInitialized()"},
       0,
       1},
      {"no GATT profile",
       [] { test_hal::SetGattProfileOffered(false); },
       {"bluetooth::hal::BluetoothGattInterface::IsInitialized()"},
       1,
       1},
      {"GATT profile init fails",
       [] { test_hal::SetGattInitResult(BT_STATUS_FAIL); },
       {"bluetooth::hal::BluetoothGattInterface::IsInitialized()"},
       1,
       1},
  };
  for (const SetUpFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_hal::Reset();
    c.arrange();

    StateResponder responder;
    GattFixtureProbe probe;
    ::testing::TestPartResultArray failures;
    RunSetUpAndTearDown(probe, &failures);
    ASSERT_EQ(failures.size(), 1);
    const ::testing::TestPartResult& failure = failures.GetTestPartResult(0);
    EXPECT_TRUE(failure.fatally_failed());
    for (const std::string& text : c.texts) {
      EXPECT_NE(std::string(failure.message()).find(text), std::string::npos)
          << text << " not in: " << failure.message();
    }
    EXPECT_EQ(TestHalCount("disable"), c.expected_disables);
    EXPECT_EQ(TestHalCount("cleanup"), c.expected_cleanups);
    EXPECT_EQ(test_hal::GattCleanupCount(), 0);
    for (const auto& [name, semaphore] : probe.Semaphores()) {
      EXPECT_EQ(semaphore, nullptr) << name;
    }
    EXPECT_FALSE(bluetooth::hal::BluetoothInterface::IsInitialized());
  }
}

// Scan results that keep coming while tear-down runs reach either a live
// semaphore (before the GATT clean-up) or no observer (after it); under the
// address sanitizer a post to a released semaphore would end this test.
TEST_F(GattTestFixtureTest, ScanResultsDuringTearDownReachNoReleasedSemaphore) {
  StateResponder responder;
  GattFixtureProbe probe;
  probe.SetUp();
  ASSERT_FALSE(HasFailure());

  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread hal_thread([&] {
    static bt_bdaddr_t bda = {};
    static uint8_t adv_data[4] = {};
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!stop && std::chrono::steady_clock::now() < deadline) {
      Client()->scan_result_cb(&bda, -40, adv_data);
      ++sent;
    }
  });
  const auto started = std::chrono::steady_clock::now();
  while (sent < 100 &&
         std::chrono::steady_clock::now() - started < std::chrono::seconds(5)) {
    std::this_thread::yield();
  }
  EXPECT_GE(sent, 100);
  probe.TearDown();
  stop = true;
  hal_thread.join();
  EXPECT_FALSE(HasFailure());
  EXPECT_EQ(test_hal::GattCleanupCount(), 1);
}

}  // namespace
