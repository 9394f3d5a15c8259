/*
 * Test support for driving the simulated stack through its HAL tables with
 * no interface layer in between.
 *
 * Recorder: C callback tables (adapter, GATT client, GATT server), built
 * from the HAL's entry list, whose every entry copies its report into an
 * event log; tests wait for events with a bounded wait. Each event notes the
 * thread it came on. Callbacks run on the module's threads; the log is
 * guarded by its own mutex.
 *
 * SimTest: a fixture that clears every BT_SIM_ variable, loads the module
 * (BT_HAL_MODULE names it), and cleans the stack up after each test.
 */
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bthal/hal.h"
#include "testing/hal_event.h"

namespace bt_sim_test {

using std::chrono::milliseconds;

// Long enough for a loaded machine under a sanitizer; a wait that runs out
// fails the test instead of hanging it.
constexpr milliseconds kWait{5000};

// One callback, copied, its arguments named as the HAL's entry list names
// them (testing/hal_event.h): e.status, e.Value("num_properties"),
// e.Address().
using Event = hal_event::Event;
using Property = hal_event::Property;

class Recorder {
 public:
  static Recorder& Get();

  void Clear();
  std::vector<Event> Events();
  std::vector<Event> Named(const std::string& name);
  size_t Count(const std::string& name);

  // Waits until at least `count` events named `name` are in the log.
  bool WaitForCount(const std::string& name, size_t count,
                    milliseconds timeout = kWait);
  // Waits until `predicate` holds for the log.
  bool WaitUntil(
      const std::function<bool(const std::vector<Event>&)>& predicate,
      milliseconds timeout = kWait);

  // Called by every callback before it records, on the callback's thread.
  // Used to block a callback; null removes it.
  void SetHook(void (*hook)(const char* name));

  void Add(Event event);

  std::atomic<void (*)(const char*)> hook{nullptr};
};

// Callback records whose every entry records into the Recorder, by the
// entry's name without its table's prefix ("open", "register_server"; the
// server's "server_congestion" and "server_mtu_changed").
bt_callbacks_t* AdapterCallbacks();
btgatt_client_callbacks_t* ClientCallbacks();
btgatt_server_callbacks_t* ServerCallbacks();
btgatt_callbacks_t* GattCallbacks();

// The module, loaded once per process through the module loader.
const bt_hal_module_t* Module();
// Opens the device and returns its adapter table, or null.
const bt_interface_t* OpenAdapter(int* open_result = nullptr);

// Sets or unsets environment variables for a test, and unsets every BT_SIM_
// variable first; restores nothing (each test starts from a clean set).
void ClearSimSettings();
void SetSetting(const char* name, const char* value);

// Captures what is written to standard error (file descriptor 2) between
// construction and Text().
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string Text();  // stops the capture on first call
  // What was captured so far, the capture going on.
  std::string Peek();

 private:
  int saved_ = -1;
  int file_ = -1;
  std::string text_;
  bool done_ = false;
};

// Thread ids and descriptors of the process.
size_t ThreadCount();
size_t DescriptorCount();
pid_t CurrentTid();

std::string AddressText(const bt_bdaddr_t& address);

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs init with the recorder's callbacks (or `callbacks`).
  bt_status_t Init(const bt_callbacks_t* callbacks = AdapterCallbacks());
  void Cleanup();
  // init, then enable and wait for the state report.
  void InitAndEnable();
  // InitAndEnable, then the GATT profile.
  void InitGatt();

  const bt_interface_t* bt_ = nullptr;
  const btgatt_interface_t* gatt_ = nullptr;
  const btgatt_client_interface_t* client_ = nullptr;
  const btgatt_server_interface_t* server_ = nullptr;
};

}  // namespace bt_sim_test
