// The HAL boundary at the module's edges: it reads a module's tables only
// within the size they declare (the test module hands short tables out in
// memory that faults right past that size), and what a module thread reaches
// through it stays valid while the process exits.

#include "diagnostics/hal_boundary.h"

#include <gtest/gtest.h>
#include <stddef.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "diagnostics/hal_record.h"
#include "service/hal/bluetooth_gatt_interface.h"
#include "service/hal/bluetooth_interface.h"
#include "service/hal/testing/test_hal.h"

namespace bluetooth {
namespace hal {
namespace {

// Bytes of `type` up to the end of `field`. (`type` names a type, which
// cannot stand in parentheses.)
// NOLINTBEGIN(bugprone-macro-parentheses)
#define THROUGH(type, field) \
  (offsetof(type, field) + sizeof(static_cast<type*>(nullptr)->field))
// NOLINTEND(bugprone-macro-parentheses)

constexpr size_t kEntry = sizeof(void (*)(void));

class HalBoundaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, setenv("BT_HAL_MODULE", test_hal::kTestHalPath, 1));
    boundary::Install();
    test_hal::Reset();
  }
  void TearDown() override {
    if (BluetoothGattInterface::IsInitialized())
      BluetoothGattInterface::CleanUp();
    if (BluetoothInterface::IsInitialized()) BluetoothInterface::CleanUp();
    record::SetCaptureForTesting(false);
    test_hal::Reset();
  }
};

// Each table cut short, accepted by the program or refused by name, with
// recording off and on: bring-up reads nothing past the size a table
// declares (a read there faults), and a recording copy of an accepted table
// carries exactly the entries the module's size covers.
TEST_F(HalBoundaryTest, ReadsTablesOnlyWithinTheirDeclaredSize) {
  struct Case {
    const char* name;
    const char* record;  // the test module's name of the short table
    size_t size;
    bool accepted;
  };
  const Case cases[] = {
      {"adapter table ending before set_os_callouts", "adapter",
       offsetof(bt_interface_t, set_os_callouts), false},
      {"adapter table ending right after the size", "adapter", sizeof(size_t),
       false},
      {"GATT profile table ending before server", "gatt",
       offsetof(btgatt_interface_t, server), false},
      {"GATT profile table ending right after the size", "gatt", sizeof(size_t),
       false},
      {"client table ending after listen", "client",
       THROUGH(btgatt_client_interface_t, listen), true},
      {"client table ending before listen", "client",
       offsetof(btgatt_client_interface_t, listen), false},
      {"server table ending after delete_service", "server",
       THROUGH(btgatt_server_interface_t, delete_service), true},
      {"server table ending before delete_service", "server",
       offsetof(btgatt_server_interface_t, delete_service), false},
  };
  for (const bool recording : {false, true}) {
    for (const Case& c : cases) {
      const std::string what =
          std::string(c.name) + (recording ? ", recording" : ", not recording");
      test_hal::Reset();
      record::SetCaptureForTesting(recording);
      test_hal::SetRecordSize(c.record, c.size);
      const bool adapter_case = std::string(c.record) == "adapter";
      const bool adapter_up = BluetoothInterface::Initialize();
      if (adapter_case) {
        EXPECT_EQ(c.accepted, adapter_up) << what;
        EXPECT_NE(std::string::npos,
                  BluetoothInterface::LastInitializeError().find(
                      "the adapter operation table (bt_interface_t) is " +
                      std::to_string(c.size) + " bytes"))
            << what << ": " << BluetoothInterface::LastInitializeError();
        if (adapter_up) BluetoothInterface::CleanUp();
        continue;
      }
      ASSERT_TRUE(adapter_up) << what;
      const bool gatt_up = BluetoothGattInterface::Initialize();
      EXPECT_EQ(c.accepted, gatt_up)
          << what << ": " << BluetoothGattInterface::LastInitializeError();
      if (gatt_up) {
        BluetoothGattInterface* gatt = BluetoothGattInterface::Get();
        const void* table =
            std::string(c.record) == "client"
                ? static_cast<const void*>(gatt->GetClientHALInterface())
                : gatt->GetServerHALInterface();
        ASSERT_NE(nullptr, table) << what;
        // The table the layer uses declares the module's size and, past its
        // size field, has an entry exactly where the module's size reaches.
        size_t declared = 0;
        memcpy(&declared, table, sizeof(declared));
        EXPECT_EQ(c.size, declared) << what;
        if (recording) {
          const auto* entries = static_cast<const unsigned char*>(table);
          const size_t full = std::string(c.record) == "client"
                                  ? sizeof(btgatt_client_interface_t)
                                  : sizeof(btgatt_server_interface_t);
          for (size_t at = sizeof(size_t); at < full; at += kEntry) {
            void* entry = nullptr;
            memcpy(&entry, entries + at, sizeof(entry));
            EXPECT_EQ(at < c.size, entry != nullptr)
                << what << ": entry at byte " << at;
          }
        }
        // An entry within the size reaches the module, recorded or not.
        if (std::string(c.record) == "client") {
          EXPECT_EQ(BT_STATUS_SUCCESS,
                    gatt->GetClientHALInterface()->listen(1, true))
              << what;
          EXPECT_EQ(1, test_hal::CallCount("client.listen")) << what;
        } else {
          EXPECT_EQ(BT_STATUS_SUCCESS,
                    gatt->GetServerHALInterface()->delete_service(1, 2))
              << what;
          EXPECT_EQ(1, test_hal::CallCount("server.delete_service")) << what;
        }
        BluetoothGattInterface::CleanUp();
      }
      BluetoothInterface::CleanUp();
    }
  }
}

std::atomic<int> g_reports{0};
void CountState(bt_state_t) { g_reports.fetch_add(1); }
void CountProperties(bt_status_t, int, bt_property_t*) {
  g_reports.fetch_add(1);
}
void CountListen(int, int) { g_reports.fetch_add(1); }

// In a child process: hands the boundary a callbacks record of its own,
// starts a thread that keeps calling back through the boundary's copies,
// and exits once the calls are flowing.
[[noreturn]] void ExitWhileCallingBack(bool recording) {
  char dir[] = "/tmp/bt_boundary_exit_XXXXXX";
  if (recording) {
    if (mkdtemp(dir) == nullptr) _exit(2);
    record::SetCaptureForTesting(true, dir);
    record::BeginTest("HalBoundaryExitTest.Exit");
  }
  static bt_callbacks_t layer = [] {
    bt_callbacks_t r = {};
    r.size = sizeof(r);
    r.adapter_state_changed_cb = &CountState;
    r.adapter_properties_cb = &CountProperties;
    return r;
  }();
  static btgatt_client_callbacks_t client = [] {
    btgatt_client_callbacks_t r = {};
    r.listen_cb = &CountListen;
    return r;
  }();
  static btgatt_callbacks_t gatt = {sizeof(gatt), &client, nullptr};
  const bt_callbacks_t* adapter = boundary::AdapterCallbacksFor(&layer);
  const btgatt_callbacks_t* copies = boundary::GattCallbacksFor(&gatt);
  std::thread([adapter, copies] {
    static char name[] = "bt-exit";
    bt_property_t property = {BT_PROPERTY_BDNAME, 7, name};
    for (;;) {
      adapter->adapter_properties_cb(BT_STATUS_SUCCESS, 1, &property);
      adapter->adapter_state_changed_cb(BT_STATE_ON);
      copies->client->listen_cb(0, 1);
    }
  }).detach();
  while (g_reports.load() < 100) std::this_thread::yield();
  exit(0);
}

// A module thread that keeps calling back, through the boundary's copies,
// while the process exits: recording or not, the exit status is the
// program's own (no abort, no use of freed memory from our teardown).
TEST(HalBoundaryExitTest, CallbacksDuringExitFindEverythingStillValid) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitWhileCallingBack(false), ::testing::ExitedWithCode(0), "")
      << "not recording";
  EXPECT_EXIT(ExitWhileCallingBack(true), ::testing::ExitedWithCode(0), "")
      << "recording";
}

}  // namespace
}  // namespace hal
}  // namespace bluetooth
