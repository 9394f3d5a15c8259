/*
 * Drives the adapter layer, and the GATT layer where both matter, through a test module that
 * BT_HAL_MODULE points at. A typical test calls Initialize, fetches the callback record that the
 * module was handed, fires its entries, and compares what observers recorded and what a LogCapture
 * saw with exact text. The interface instance, the module's counters and hooks, the boundary hook,
 * the supplement and the verbose level are process-wide, so the fixture puts them back around each
 * test. Tests about lock waits run bring-up and clean-up on a second thread with a time limit, and
 * abort the process when it passes.
 */
#include "service/hal/bluetooth_interface.h"
#include <climits>
#include <cstddef>
#include <cstdlib>

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/logging.h"
#include "platform/mutex.h"
#include "service/hal/bluetooth_gatt_interface.h"
#include "service/hal/boundary_hook.h"
#include "service/hal/callback_deadlock.h"
#include "service/hal/callback_supplement.h"
#include "service/hal/testing/test_hal.h"
#include "service/hal/testing/thread_state.h"

namespace bluetooth {
namespace hal {
namespace {

// The name under which the trace lines of the code under test are switched on. It has to be the
// one the logging side uses for that source file, otherwise raising the level shows no trace lines
// and the trace expectations fail.
constexpr char kVerboseModule[] = "bluetooth_interface";
// Has to equal the text logged by InstanceForCallback letter for letter, because one test compares
// it with whole warning lines.
constexpr char kAbsentWarning[] =
    "Callback received while |g_interface| is NULL";
// Nothing may exist at this path: the expected bring-up error contains the system's "No such file
// or directory" text and the code -2.
constexpr char kMissingModule[] = "/nonexistent/bt_missing_module.so";

// Values the callbacks are fired with; observers name them in their records.
bt_bdaddr_t g_address = {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}};
// Eight characters and a NUL, so a trace line shows "dev-name" and stops there, well before the
// end of the record.
bt_bdname_t g_name = {{'d', 'e', 'v', '-', 'n', 'a', 'm', 'e', '\0'}};
// The first length, 8, is that of "dev-name" without its NUL. Observers here compare only the
// array's address, so the second entry can carry a null value without being read.
bt_property_t g_properties[2] = {
    {BT_PROPERTY_BDNAME, 8, g_name.name},
    {BT_PROPERTY_CLASS_OF_DEVICE, 0, nullptr},
};

// A name record that fills all of its bytes, followed by bytes that a trace
// line must never reach.
struct UnterminatedName {
  // Filled completely, without a NUL, so a writer has only the record's own size to tell it where
  // to stop.
  bt_bdname_t name;
  // Directly follows the name, so reading four or more bytes too far puts "YYYY" into the trace
  // line, which the callback test searches for. A shorter overrun still fails, because the line is
  // also compared as a whole.
  char guard[8];
};
// Built by a lambda because the fill covers every byte of both arrays. A string literal would
// bring its own NUL with it and defeat the purpose.
UnterminatedName g_long_name = [] {
  UnterminatedName n;
  memset(n.name.name, 'x', sizeof(n.name.name));
  memset(n.guard, 'Y', sizeof(n.guard));
  return n;
}();

// Tells pointers apart by address, not by content. A layer that handed observers a copy of a
// record would therefore show up as "other" and fail the comparison, even if the bytes were the
// same.
std::string PointerName(const void* p) {
  if (p == nullptr) return "null";
  if (p == &g_address) return "addr";
  if (p == &g_name) return "name";
  if (p == &g_long_name.name) return "long_name";
  if (p == g_properties) return "props";
  return "other";
}

// Records every notification as text, with pointers by name, in a record
// that several observers may share so that their order shows.
class RecordingObserver : public BluetoothInterface::Observer {
 public:
  // The record is borrowed and has to outlive the observer. An empty tag leaves the prefix out:
  // "AdapterState(1)" instead of "A:AdapterState(1)".
  RecordingObserver(const std::string& tag, std::vector<std::string>* record)
      : tag_(tag), record_(record) {}

  void AdapterStateChangedCallback(bt_state_t state) override {
    Add("AdapterState(" + Int(state) + ")");
  }
  void AdapterPropertiesChangedCallback(bt_status_t status, int num_properties,
                                        bt_property_t* properties) override {
    Add("AdapterProperties(" + Int(status) + "," + Int(num_properties) + "," +
        PointerName(properties) + ")");
  }
  void RemoteDevicePropertiesChangedCallback(
      bt_status_t status, bt_bdaddr_t* remote_bd_addr, int num_properties,
      bt_property_t* properties) override {
    Add("RemoteProperties(" + Int(status) + "," + PointerName(remote_bd_addr) +
        "," + Int(num_properties) + "," + PointerName(properties) + ")");
  }
  void DiscoveryStateChangedCallback(bt_discovery_state_t state) override {
    Add("DiscoveryState(" + Int(state) + ")");
  }
  void PinRequestCallback(bt_bdaddr_t* remote_bd_addr, bt_bdname_t* bd_name,
                          uint32_t cod, bool min_16_digit) override {
    Add("PinRequest(" + PointerName(remote_bd_addr) + "," +
        PointerName(bd_name) + "," + std::to_string(cod) + "," +
        Int(min_16_digit) + ")");
  }
  // The pass key is recorded here although the trace line leaves it out, so the tests can show
  // that it reaches observers and yet stays out of the log.
  void SSPRequestCallback(bt_bdaddr_t* remote_bd_addr, bt_bdname_t* bd_name,
                          uint32_t cod, bt_ssp_variant_t pairing_variant,
                          uint32_t pass_key) override {
    Add("SSPRequest(" + PointerName(remote_bd_addr) + "," +
        PointerName(bd_name) + "," + std::to_string(cod) + "," +
        Int(pairing_variant) + "," + std::to_string(pass_key) + ")");
  }
  void BondStateChangedCallback(bt_status_t status, bt_bdaddr_t* remote_bd_addr,
                                bt_bond_state_t state) override {
    Add("BondState(" + Int(status) + "," + PointerName(remote_bd_addr) + "," +
        Int(state) + ")");
  }
  void AclStateChangedCallback(bt_status_t status, bt_bdaddr_t* remote_bd_addr,
                               bt_acl_state_t state) override {
    Add("AclState(" + Int(status) + "," + PointerName(remote_bd_addr) + "," +
        Int(state) + ")");
  }

 private:
  // Goes through int so that values outside their enumeration keep their sign: a status of -1 is
  // recorded as "-1", while the layer's numeric trace of the same value goes through uint32_t and
  // reads 4294967295. A flag becomes 0 or 1.
  template <typename T>
  static std::string Int(T value) {
    return std::to_string(static_cast<int>(value));
  }
  // Callbacks run on other threads than the test, so appending takes the lock. The tests read the
  // vector without it, and so may do that only once the callbacks they fired have returned.
  void Add(const std::string& text) {
    platform::MutexLock lock(mutex_);
    record_->push_back(tag_.empty() ? text : tag_ + ":" + text);
  }

  const std::string tag_;
  // The annotation covers the vector, not the pointer, which is const and can be read without the
  // lock.
  std::vector<std::string>* const record_ PT_GUARDED_BY(mutex_);
  // Static because several observers may append to one vector. A mutex per observer would let two
  // of them change the same vector at once.
  static platform::Mutex mutex_;
};
platform::Mutex RecordingObserver::mutex_;

// Lines of one severity that a capture saw.
std::vector<std::string> LinesOf(const logging::LogCapture& capture,
                                 logging::Severity severity) {
  // Keeps the order in which the lines were captured, so a comparison with an expected list checks
  // the order and the number of lines as well as their text.
  std::vector<std::string> lines;
  for (const logging::CapturedLine& line : capture.Lines()) {
    if (line.severity == severity) lines.push_back(line.text);
  }
  return lines;
}

// Only whole lines count: a trace with something extra at either end gives 0, where a search for
// part of the text would still find it.
size_t CountExact(const std::vector<std::string>& lines,
                  const std::string& text) {
  size_t count = 0;
  for (const std::string& line : lines) count += line == text ? 1 : 0;
  return count;
}

// Used in failure messages. The separator goes before every item but the first, so two lines give
// "a | b" and an empty list gives an empty text.
std::string Join(const std::vector<std::string>& items) {
  std::ostringstream os;
  for (size_t i = 0; i < items.size(); ++i) os << (i ? " | " : "") << items[i];
  return os.str();
}

// An observer whose adapter state callback holds the interface lock shared
// until released (at most 10 s).
class BlockingObserver : public BluetoothInterface::Observer {
 public:
  // The flag is set and announced before the wait, so a test that sees entered knows that the
  // callback is inside the observer and that the layer holds the interface lock shared. The limit
  // on the wait lets the thread end even when a failed test does not release it.
  void AdapterStateChangedCallback(bt_state_t) override {
    platform::MutexLock lock(mutex);
    entered = true;
    changed.NotifyAll();
    changed.WaitFor(mutex, std::chrono::seconds(10),
                    [&]() REQUIRES(mutex) { return release; });
  }
  platform::Mutex mutex;
  // Serves both directions, entered towards the test and release towards the callback. Each waiter
  // therefore checks its own flag in a predicate instead of trusting the wake-up.
  platform::CondVar changed;
  bool entered GUARDED_BY(mutex) = false;
  bool release GUARDED_BY(mutex) = false;
};

// Gives every test a freshly reset module and no interface instance. The layer keeps its instance
// in a global, so whatever one test left behind would make the next Initialize fail its check and
// end the process.
class BluetoothInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes a death test's child start the test program anew instead of running on from a fork.
    // Other tests here start threads, and a plain fork would copy locks those threads might hold.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("BT_HAL_MODULE", test_hal::kTestHalPath, 1);
    test_hal::Reset();
    logging::SetVerboseLevel(kVerboseModule, 0);
  }

  // Also runs after an ASSERT has left a test early, so either interface may still be up. CleanUp
  // ends the process when there is no instance, which is why each call is preceded by
  // IsInitialized.
  void TearDown() override {
    // GATT goes first, the reverse of the order in which the tests bring the two up, so that it is
    // not left standing on an adapter stack that has already been stopped.
    if (BluetoothGattInterface::IsInitialized()) {
      BluetoothGattInterface::CleanUp();
    }
    if (BluetoothInterface::IsInitialized()) BluetoothInterface::CleanUp();
    // The hook and the supplement are consulted at bring-up and hold for the whole process. Left
    // in place, they would change the records that the next test's module receives.
    SetBoundaryHook(nullptr);
    SetCallbackSupplement(nullptr);
    test_hal::Reset();
    logging::SetVerboseLevel(kVerboseModule, 0);
    // Undoes the missing path that some tests set, since the environment outlasts the test.
    setenv("BT_HAL_MODULE", test_hal::kTestHalPath, 1);
  }

  // The callbacks record the layer handed to the module's init.
  static const bt_callbacks_t* Callbacks() {
    // An ASSERT cannot be used in a function that returns a value, so a null record is only
    // reported here. Callers that go on to fire entries repeat the check with ASSERT_NE to stop in
    // time.
    const bt_callbacks_t* callbacks = test_hal::AdapterCallbacks();
    EXPECT_NE(nullptr, callbacks);
    return callbacks;
  }
};

using BluetoothInterfaceDeathTest = BluetoothInterfaceTest;

TEST_F(BluetoothInterfaceTest, AbsentBeforeInitialize) {
  EXPECT_FALSE(BluetoothInterface::IsInitialized());
}

// "$M" in a case's texts stands for "HAL module <resolved path>".
std::string WithModule(const std::string& text) {
  char resolved[PATH_MAX];
  // If the path cannot be resolved, "?" takes its place, so the comparison fails with readable
  // text instead of building a string from a null pointer.
  const std::string module =
      std::string("HAL module ") +
      (realpath(test_hal::kTestHalPath, resolved) != nullptr ? resolved : "?");
  std::string out = text;
  // The search goes on behind the inserted text, so a path that itself contained "$M" would not be
  // expanded again and the loop comes to an end.
  for (size_t at = out.find("$M"); at != std::string::npos;
       at = out.find("$M", at + module.size())) {
    out.replace(at, 2, module);
  }
  return out;
}

// Every failed bring-up step logs its message with the cause, keeps the
// cause for LastInitializeError, and undoes what was done. A record whose
// size field is shorter than the entries the program calls fails bring-up
// naming the record, its size and the size needed, before anything past
// that size is read.
TEST_F(BluetoothInterfaceTest, BringUpFailuresAreLoggedAndUndone) {
  // arrange makes one step of bring-up fail. The four counts then say how far the module got: a
  // step after the failing one has to show 0, and cleanups shows whether the destructor had a
  // table to stop the stack with.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string first_error;  // the first error line; the second is fixed
    std::string cause;        // LastInitializeError
    int opens;
    int inits;
    int os_callouts;
    int cleanups;
  };
  // The whole table is needed because the last entry that bring-up requires, set_os_callouts, also
  // ends it. Should the table grow behind that entry, this has to become an offset plus a pointer,
  // as for the device below.
  const std::string kAdapterNeeds = std::to_string(sizeof(bt_interface_t));
  // Counts only through get_bluetooth_interface: its offset plus one pointer. Whatever the device
  // record holds behind that entry does not enter into the size asked for.
  const std::string kDeviceNeeds = std::to_string(
      offsetof(bt_hal_device_t, get_bluetooth_interface) + sizeof(void*));
  // Listed in the order of bring-up. The last two expect one cleanup because the adapter table is
  // stored before init is called, so the destructor calls cleanup even when init itself failed.
  // Earlier failures leave the table pointer null and expect none. In the texts, "$C" stands for
  // the expanded cause; the open result -5 reads "Input/output error" because the layer negates it
  // and asks strerror for 5.
  const Case cases[] = {
      {"module not found", [] { setenv("BT_HAL_MODULE", kMissingModule, 1); },
       std::string("Failed to load Bluetooth library: -2 (cannot load HAL "
                   "module ") +
           kMissingModule + ": No such file or directory)",
       std::string("cannot load HAL module ") + kMissingModule +
           ": No such file or directory (hw_get_module returned -2)",
       0, 0, 0, 0},
      {"device open fails", [] { test_hal::SetOpenResult(-5); },
       "Failed to open the Bluetooth module: $C",
       "$M: open(\"bluetooth\") returned -5 (Input/output error)", 1, 0, 0, 0},
      {"device record too short",
       [] { test_hal::SetRecordSize("device", sizeof(size_t)); },
       "Failed to open the Bluetooth module: $C",
       "$M: the device record (bt_hal_device_t) is " +
           std::to_string(sizeof(size_t)) +
           " bytes by its size field; the program needs at least " +
           kDeviceNeeds + " (through get_bluetooth_interface)",
       1, 0, 0, 0},
      {"device offers no adapter table",
       [] { test_hal::SetAdapterTableOffered(false); },
       "Failed to obtain the Bluetooth adapter interface: $C",
       "$M: get_bluetooth_interface() returned null", 1, 0, 0, 0},
      {"adapter table of an older, shorter layout",
       [] {
         // Declares a size that ends exactly where set_os_callouts starts. The table is then one
         // entry short, the smallest shortfall that has to be refused.
         test_hal::SetRecordSize("adapter",
                                 offsetof(bt_interface_t, set_os_callouts));
       },
       "Failed to obtain the Bluetooth adapter interface: $C",
       "$M: the adapter operation table (bt_interface_t) is " +
           std::to_string(offsetof(bt_interface_t, set_os_callouts)) +
           " bytes by its size field; the program needs at least " +
           kAdapterNeeds + " (through set_os_callouts)",
       1, 0, 0, 0},
      {"stack init fails", [] { test_hal::SetInitResult(BT_STATUS_FAIL); },
       "Failed to initialize Bluetooth stack: $C",
       "$M: init returned BT_STATUS_FAIL (1)", 1, 1, 0, 1},
      {"OS callouts refused",
       [] { test_hal::SetOsCalloutsResult(BT_STATUS_NOT_READY); },
       "Failed to set up Bluetooth OS callouts: $C",
       "$M: set_os_callouts returned BT_STATUS_NOT_READY (2)", 1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    // Clears the previous case's arrangement and counts. It has to come before arrange, or it
    // would wipe out the failure just set up.
    test_hal::Reset();
    setenv("BT_HAL_MODULE", test_hal::kTestHalPath, 1);
    c.arrange();
    const std::string cause = WithModule(c.cause);
    std::string first = c.first_error;
    const size_t at = first.find("$C");
    // Only the first case has no "$C", because a load failure words its error line differently
    // from its cause: the code comes first in the line and last in the cause.
    if (at != std::string::npos) first.replace(at, 2, cause);
    const std::vector<std::string> errors = {
        first, "Failed to initialize BluetoothInterface"};
    {
      // The capture lives only as long as the failing attempt, so lines from the retry further
      // down cannot mix with the two expected errors.
      logging::LogCapture capture;
      EXPECT_FALSE(BluetoothInterface::Initialize()) << c.name;
      EXPECT_EQ(errors, LinesOf(capture, logging::ERROR)) << c.name;
    }
    EXPECT_EQ(cause, BluetoothInterface::LastInitializeError()) << c.name;
    EXPECT_FALSE(BluetoothInterface::IsInitialized()) << c.name;
    EXPECT_EQ(c.opens, test_hal::OpenCount()) << c.name;
    EXPECT_EQ(c.inits, test_hal::InitCount()) << c.name;
    EXPECT_EQ(c.os_callouts, test_hal::OsCalloutsCount()) << c.name;
    EXPECT_EQ(c.cleanups, test_hal::CleanupCount()) << c.name;

    // A failed bring-up leaves nothing behind and may be retried; a success
    // clears the cause.
    test_hal::Reset();
    setenv("BT_HAL_MODULE", test_hal::kTestHalPath, 1);
    EXPECT_TRUE(BluetoothInterface::Initialize()) << c.name;
    EXPECT_EQ("", BluetoothInterface::LastInitializeError()) << c.name;
    BluetoothInterface::CleanUp();
    // The counters were reset before the retry, so the single cleanup belongs to this CleanUp. A
    // second one would mean that something of the failed attempt was still being torn down.
    EXPECT_EQ(1, test_hal::CleanupCount()) << c.name;
  }
}

// Follows a successful bring-up from the module's side: which table and device the layer kept,
// which callback entries and callouts it handed over, and that cleanup is called by CleanUp and
// not before.
TEST_F(BluetoothInterfaceTest, InitializeHandsTheModuleItsRecords) {
  logging::LogCapture capture;
  ASSERT_TRUE(BluetoothInterface::Initialize());
  EXPECT_TRUE(BluetoothInterface::IsInitialized());
  EXPECT_TRUE(LinesOf(capture, logging::ERROR).empty());

  BluetoothInterface* iface = BluetoothInterface::Get();
  ASSERT_NE(nullptr, iface);
  EXPECT_EQ(test_hal::AdapterTable(), iface->GetHALInterface());
  EXPECT_EQ(test_hal::Device(), iface->GetHALAdapter());
  EXPECT_EQ(1, test_hal::InitCount());
  EXPECT_EQ(1, test_hal::OsCalloutsCount());
  EXPECT_EQ(0, test_hal::CleanupCount());

  const bt_callbacks_t* cb = test_hal::AdapterCallbacks();
  ASSERT_NE(nullptr, cb);
  EXPECT_EQ(sizeof(bt_callbacks_t), cb->size);
  // The four entries expected to be null are those for which the layer declares no binding: device
  // found, HCI event, LE test and activity. Giving one of them a handler means changing its flag
  // here, as well as the test of the supplement, which fills these same entries.
  const struct {
    const char* name;
    const void* entry;
    bool set;
  } entries[] = {
      {"1 adapter state",
       reinterpret_cast<const void*>(cb->adapter_state_changed_cb), true},
      {"2 adapter properties",
       reinterpret_cast<const void*>(cb->adapter_properties_cb), true},
      {"3 remote properties",
       reinterpret_cast<const void*>(cb->remote_device_properties_cb), true},
      {"4 device found", reinterpret_cast<const void*>(cb->device_found_cb),
       false},
      {"5 discovery state",
       reinterpret_cast<const void*>(cb->discovery_state_changed_cb), true},
      {"6 pin request", reinterpret_cast<const void*>(cb->pin_request_cb),
       true},
      {"7 ssp request", reinterpret_cast<const void*>(cb->ssp_request_cb),
       true},
      {"8 bond state", reinterpret_cast<const void*>(cb->bond_state_changed_cb),
       true},
      {"9 acl state", reinterpret_cast<const void*>(cb->acl_state_changed_cb),
       true},
      {"10 thread event", reinterpret_cast<const void*>(cb->thread_evt_cb),
       true},
      {"11 hci event", reinterpret_cast<const void*>(cb->hci_event_received_cb),
       false},
      {"12 le test", reinterpret_cast<const void*>(cb->le_test_result_cb),
       false},
      {"13 activity", reinterpret_cast<const void*>(cb->activity_info_cb),
       false},
  };
  for (const auto& e : entries) {
    EXPECT_EQ(e.set, e.entry != nullptr) << e.name;
  }

  const bt_os_callouts_t* os = test_hal::OsCallouts();
  ASSERT_NE(nullptr, os);
  EXPECT_EQ(sizeof(bt_os_callouts_t), os->size);
  ASSERT_NE(nullptr, os->set_alarm);
  ASSERT_NE(nullptr, os->acquire_wake_lock);
  ASSERT_NE(nullptr, os->release_wake_lock);
  // Arguments that look like a genuine request still get false, and the wake lock calls give 0,
  // because the callouts ignore what they are passed.
  EXPECT_FALSE(os->set_alarm(100, true, nullptr, nullptr));
  EXPECT_EQ(0, os->acquire_wake_lock("lock"));
  EXPECT_EQ(0, os->release_wake_lock("lock"));

  BluetoothInterface::CleanUp();
  EXPECT_FALSE(BluetoothInterface::IsInitialized());
  EXPECT_EQ(1, test_hal::CleanupCount());
}

TEST_F(BluetoothInterfaceTest, EveryInitializeRepeatsTheWholeBringUp) {
  ASSERT_TRUE(BluetoothInterface::Initialize());
  BluetoothInterface::CleanUp();
  ASSERT_TRUE(BluetoothInterface::Initialize());
  // The counts go up with each bring-up, so nothing is kept from the first one: device, table,
  // init and callouts are all asked for again.
  EXPECT_EQ(2, test_hal::OpenCount());
  EXPECT_EQ(2, test_hal::GetInterfaceCount());
  EXPECT_EQ(2, test_hal::InitCount());
  EXPECT_EQ(2, test_hal::OsCalloutsCount());
  // One behind the other counts, because the second instance is still up at this point.
  EXPECT_EQ(1, test_hal::CleanupCount());
  BluetoothInterface::CleanUp();
  EXPECT_EQ(2, test_hal::CleanupCount());

  // The module is looked up again each time: once it can no longer be found,
  // bring-up fails at the lookup.
  setenv("BT_HAL_MODULE", kMissingModule, 1);
  logging::LogCapture capture;
  EXPECT_FALSE(BluetoothInterface::Initialize());
  EXPECT_EQ(1u, capture.Count("Failed to load Bluetooth library: -2"));
  // Still 2: the failed look-up returns before the device would be opened.
  EXPECT_EQ(2, test_hal::OpenCount());
}

// One callback fired through the record, what observers receive and the trace
// line it writes from its verbose level on (empty: none at any level).
struct CallbackCase {
  // One table serves two tests. With an interface present, the observed and line fields are what
  // has to appear. With none, an empty observed field marks the callbacks that write their trace
  // anyway, and the others have to give the warning.
  const char* name;
  std::function<void(const bt_callbacks_t*)> fire;
  std::string observed;  // empty: no observer is called
  int level;
  std::string line;
};

// Besides ordinary values, the cases send null pointers, a name without a NUL and numbers outside
// their enumerations. Observers have to receive those unchanged, while the trace puts a
// placeholder or a fallback text in their place.
std::vector<CallbackCase> CallbackCases() {
  // Exactly the size of the name record: the trace has to show all of its bytes and not one of the
  // guard bytes behind it.
  const std::string long_name(BT_BDNAME_LENGTH, 'x');
  return {
      {"adapter on",
       [](const bt_callbacks_t* cb) {
         cb->adapter_state_changed_cb(BT_STATE_ON);
       },
       "AdapterState(1)", 1, "Adapter state changed: BT_STATE_ON"},
      {"adapter state out of range",
       [](const bt_callbacks_t* cb) {
         // The observer gets the 7 as it came, since the layer passes enumeration values on
         // without checking them. Only the trace turns it into "unknown state code".
         cb->adapter_state_changed_cb(static_cast<bt_state_t>(7));
       },
       "AdapterState(7)", 1, "Adapter state changed: unknown state code"},
      {"adapter properties",
       [](const bt_callbacks_t* cb) {
         cb->adapter_properties_cb(BT_STATUS_SUCCESS, 1, g_properties);
       },
       "AdapterProperties(0,1,props)", 1,
       "Adapter properties changed - status: BT_STATUS_SUCCESS, "
       "num_properties: 1"},
      {"adapter properties, status out of range",
       [](const bt_callbacks_t* cb) {
         // A negative property count with a null array is passed on as well. The trace prints the
         // count as a signed number, -3, and does not touch the array.
         cb->adapter_properties_cb(static_cast<bt_status_t>(-1), -3, nullptr);
       },
       "AdapterProperties(-1,-3,null)", 1,
       "Adapter properties changed - status: unknown status code, "
       "num_properties: -3"},
      {"remote properties",
       [](const bt_callbacks_t* cb) {
         cb->remote_device_properties_cb(BT_STATUS_FAIL, &g_address, 2,
                                         g_properties);
       },
       "RemoteProperties(1,addr,2,props)", 1,
       " Remote device properties changed - status: BT_STATUS_FAIL - "
       "BD_ADDR: 01:23:45:67:89:AB, num_properties: 2"},
      {"remote properties without address",
       [](const bt_callbacks_t* cb) {
         cb->remote_device_properties_cb(BT_STATUS_SUCCESS, nullptr, 0,
                                         nullptr);
       },
       "RemoteProperties(0,null,0,null)", 1,
       " Remote device properties changed - status: BT_STATUS_SUCCESS - "
       "BD_ADDR: <null address>, num_properties: 0"},
      {"discovery started",
       [](const bt_callbacks_t* cb) {
         cb->discovery_state_changed_cb(BT_DISCOVERY_STARTED);
       },
       "DiscoveryState(1)", 1,
       "Discovery state changed - state: BT_DISCOVERY_STARTED"},
      {"discovery state out of range",
       [](const bt_callbacks_t* cb) {
         cb->discovery_state_changed_cb(static_cast<bt_discovery_state_t>(2));
       },
       "DiscoveryState(2)", 1,
       "Discovery state changed - state: unknown discovery state code"},
      {"pin request",
       [](const bt_callbacks_t* cb) {
         // 0x1F00 appears as 7936 because the layer writes plain numbers in decimal. The flag
         // appears as 1. This entry is traced at level 2, unlike the state and property changes,
         // which appear from level 1 on.
         cb->pin_request_cb(&g_address, &g_name, 0x1F00, true);
       },
       "PinRequest(addr,name,7936,1)", 2,
       "void bluetooth::hal::(anonymous namespace)::PinRequestCallback("
       "bt_bdaddr_t *, bt_bdname_t *, uint32_t, bool) - remote_bd_addr: "
       "01:23:45:67:89:AB - bd_name: dev-name - cod: 7936 - min_16_digit: 1"},
      {"pin request, null address, unterminated name",
       [](const bt_callbacks_t* cb) {
         // Covers both guards of the trace at once: the null address becomes a placeholder, and
         // the name is cut at the size of its record because no NUL is found in it.
         cb->pin_request_cb(nullptr, &g_long_name.name, 0, false);
       },
       "PinRequest(null,long_name,0,0)", 2,
       "void bluetooth::hal::(anonymous namespace)::PinRequestCallback("
       "bt_bdaddr_t *, bt_bdname_t *, uint32_t, bool) - remote_bd_addr: "
       "<null address> - bd_name: " +
           long_name + " - cod: 0 - min_16_digit: 0"},
      {"pin request without name",
       [](const bt_callbacks_t* cb) {
         cb->pin_request_cb(&g_address, nullptr, 1, false);
       },
       "PinRequest(addr,null,1,0)", 2,
       "void bluetooth::hal::(anonymous namespace)::PinRequestCallback("
       "bt_bdaddr_t *, bt_bdname_t *, uint32_t, bool) - remote_bd_addr: "
       "01:23:45:67:89:AB - bd_name: <null name> - cod: 1 - min_16_digit: 0"},
      {"ssp request",
       [](const bt_callbacks_t* cb) {
         // The pass key 123456 is in the observed text but not in the line. The test also searches
         // the whole log for these digits, so the key should stay a number that no other trace
         // contains.
         cb->ssp_request_cb(&g_address, &g_name, 42, BT_SSP_VARIANT_CONSENT,
                            123456);
       },
       "SSPRequest(addr,name,42,2,123456)", 2,
       "void bluetooth::hal::(anonymous namespace)::SSPRequestCallback("
       "bt_bdaddr_t *, bt_bdname_t *, uint32_t, bt_ssp_variant_t, uint32_t) - "
       "remote_bd_addr: 01:23:45:67:89:AB - bd_name: dev-name - cod: 42 - "
       "pairing_variant: 2"},
      {"ssp request, null address, unterminated name",
       [](const bt_callbacks_t* cb) {
         cb->ssp_request_cb(nullptr, &g_long_name.name, 7,
                            BT_SSP_VARIANT_PASSKEY_ENTRY, 0);
       },
       "SSPRequest(null,long_name,7,1,0)", 2,
       "void bluetooth::hal::(anonymous namespace)::SSPRequestCallback("
       "bt_bdaddr_t *, bt_bdname_t *, uint32_t, bt_ssp_variant_t, uint32_t) - "
       "remote_bd_addr: <null address> - bd_name: " +
           long_name + " - cod: 7 - pairing_variant: 1"},
      {"bond state",
       [](const bt_callbacks_t* cb) {
         cb->bond_state_changed_cb(BT_STATUS_SUCCESS, &g_address,
                                   BT_BOND_STATE_BONDED);
       },
       "BondState(0,addr,2)", 2,
       "void bluetooth::hal::(anonymous namespace)::BondStateChangedCallback("
       "bt_status_t, bt_bdaddr_t *, bt_bond_state_t) - remote_bd_addr: "
       "01:23:45:67:89:AB - status: 0 - state: 2"},
      {"bond state, negative status, null address",
       [](const bt_callbacks_t* cb) {
         // The bond trace writes the status as a number instead of its name, and goes through
         // uint32_t: -1 becomes 4294967295. The observer still sees -1.
         cb->bond_state_changed_cb(static_cast<bt_status_t>(-1), nullptr,
                                   BT_BOND_STATE_NONE);
       },
       "BondState(-1,null,0)", 2,
       "void bluetooth::hal::(anonymous namespace)::BondStateChangedCallback("
       "bt_status_t, bt_bdaddr_t *, bt_bond_state_t) - remote_bd_addr: "
       "<null address> - status: 4294967295 - state: 0"},
      {"acl connected",
       [](const bt_callbacks_t* cb) {
         cb->acl_state_changed_cb(BT_STATUS_SUCCESS, &g_address,
                                  BT_ACL_STATE_CONNECTED);
       },
       "AclState(0,addr,0)", 1,
       "Remote device ACL state changed - status: BT_STATUS_SUCCESS - "
       "BD_ADDR: 01:23:45:67:89:AB - state: CONNECTED"},
      {"acl disconnected",
       [](const bt_callbacks_t* cb) {
         cb->acl_state_changed_cb(BT_STATUS_SUCCESS, &g_address,
                                  BT_ACL_STATE_DISCONNECTED);
       },
       "AclState(0,addr,1)", 1,
       "Remote device ACL state changed - status: BT_STATUS_SUCCESS - "
       "BD_ADDR: 01:23:45:67:89:AB - state: DISCONNECTED"},
      {"acl state out of range",
       [](const bt_callbacks_t* cb) {
         // The trace compares only with the connected state, so 5 is written as DISCONNECTED while
         // the observer is given the 5.
         cb->acl_state_changed_cb(static_cast<bt_status_t>(12), &g_address,
                                  static_cast<bt_acl_state_t>(5));
       },
       "AclState(12,addr,5)", 1,
       "Remote device ACL state changed - status: unknown status code - "
       "BD_ADDR: 01:23:45:67:89:AB - state: DISCONNECTED"},
      {"thread event",
       [](const bt_callbacks_t* cb) { cb->thread_evt_cb(ASSOCIATE_JVM); }, "",
       1, "ThreadEventCallbackASSOCIATE_JVM"},
      {"thread event out of range",
       [](const bt_callbacks_t* cb) {
         // The thread event has no observer method, so the observed text is empty and only the
         // trace can show that it arrived. The value 9 takes the fallback text.
         cb->thread_evt_cb(static_cast<bt_cb_thread_evt>(9));
       },
       "", 1, "ThreadEventCallbackunknown state code"},
  };
}

TEST_F(BluetoothInterfaceTest, CallbacksReachObserversAndTraceByLevel) {
  ASSERT_TRUE(BluetoothInterface::Initialize());
  std::vector<std::string> record;
  RecordingObserver observer("", &record);
  BluetoothInterface::Get()->AddObserver(&observer);
  const bt_callbacks_t* cb = Callbacks();
  ASSERT_NE(nullptr, cb);

  for (const CallbackCase& c : CallbackCases()) {
    // Each case is fired at levels 0, 1 and 2. A line of level 1 has to be absent at 0 and appear
    // exactly once at both 1 and 2; a line of level 2 appears only at 2. What the observer
    // receives may not depend on the level.
    for (int level = 0; level <= 2; ++level) {
      SCOPED_TRACE(std::string(c.name) + ", verbose level " +
                   std::to_string(level));
      logging::SetVerboseLevel(kVerboseModule, level);
      record.clear();
      logging::LogCapture capture;
      test_hal::RunOnHalThread([&] { c.fire(cb); });

      const std::vector<std::string> info = LinesOf(capture, logging::INFO);
      if (level >= c.level) {
        // The total and the exact count are both needed: together they show that the expected line
        // was written once and that no other information line came with it.
        EXPECT_EQ(1u, info.size()) << Join(info);
        EXPECT_EQ(1u, CountExact(info, c.line)) << Join(info);
      } else {
        EXPECT_TRUE(info.empty()) << Join(info);
      }
      // Looks for the guard bytes behind the unterminated name, in lines of any severity.
      EXPECT_EQ(0u, capture.Count("YYYY"));
      EXPECT_EQ(0u, capture.Count("123456")) << "the pass key is not logged";
      EXPECT_TRUE(LinesOf(capture, logging::WARNING).empty());
      if (c.observed.empty()) {
        EXPECT_TRUE(record.empty()) << Join(record);
      } else {
        EXPECT_EQ(std::vector<std::string>{c.observed}, record);
      }
    }
  }
  // The observer is a local and is gone before TearDown cleans up the interface, so it has to
  // leave the list first.
  BluetoothInterface::Get()->RemoveObserver(&observer);
}

TEST_F(BluetoothInterfaceTest, CallbacksWhileAbsentWarnOnceAndNotifyNobody) {
  // Take the record from one bring-up, then fire into the absent interface.
  ASSERT_TRUE(BluetoothInterface::Initialize());
  std::vector<std::string> record;
  RecordingObserver observer("", &record);
  // Still registered when CleanUp runs, so an empty record at the end shows that the list went
  // away with the instance and not merely that nobody was listening.
  BluetoothInterface::Get()->AddObserver(&observer);
  // Fetched while the interface is up and used after CleanUp. The entries have to stay callable
  // for as long as the process runs, because a module may go on reporting after its cleanup.
  const bt_callbacks_t* cb = Callbacks();
  ASSERT_NE(nullptr, cb);
  BluetoothInterface::CleanUp();
  // The highest level the layer uses, so a trace written in spite of the missing instance could
  // not go unnoticed.
  logging::SetVerboseLevel(kVerboseModule, 2);

  std::vector<CallbackCase> cases = CallbackCases();
  // The address check comes after the presence test: absent, no check fails.
  cases.push_back({"acl without address",
                   [](const bt_callbacks_t* callbacks) {
                     // With an instance present, this null address would fail a check and end the
                     // process, as the death test shows. The observed text of the case only has to
                     // be non-empty, to select the branch that expects the warning.
                     callbacks->acl_state_changed_cb(BT_STATUS_SUCCESS, nullptr,
                                                     BT_ACL_STATE_CONNECTED);
                   },
                   "AclState", 1, ""});
  for (const CallbackCase& c : cases) {
    SCOPED_TRACE(c.name);
    logging::LogCapture capture;
    test_hal::RunOnHalThread([&] { c.fire(cb); });
    const std::vector<std::string> info = LinesOf(capture, logging::INFO);
    const std::vector<std::string> warnings =
        LinesOf(capture, logging::WARNING);
    if (c.observed.empty()) {
      // The thread event looks at nothing: only its trace line.
      EXPECT_TRUE(warnings.empty()) << Join(warnings);
      EXPECT_EQ(std::vector<std::string>{c.line}, info);
    } else {
      // One warning, and no trace line: the search for the instance comes before the trace, so a
      // dropped callback logs just the reason.
      EXPECT_EQ(std::vector<std::string>{kAbsentWarning}, warnings);
      EXPECT_TRUE(info.empty()) << Join(info);
    }
  }
  EXPECT_TRUE(record.empty()) << Join(record);
}

TEST_F(BluetoothInterfaceTest, ObserversAreNotifiedInTheOrderAdded) {
  ASSERT_TRUE(BluetoothInterface::Initialize());
  const bt_callbacks_t* cb = Callbacks();
  ASSERT_NE(nullptr, cb);
  std::vector<std::string> record;

  // No observers: the callback only traces.
  logging::SetVerboseLevel(kVerboseModule, 1);
  {
    logging::LogCapture capture;
    test_hal::RunOnHalThread(
        [&] { cb->discovery_state_changed_cb(BT_DISCOVERY_STOPPED); });
    EXPECT_EQ(1u, capture.Count("Discovery state changed - state: "
                                "BT_DISCOVERY_STOPPED"));
  }

  // Added as B, A, C below, so that the expected order differs from the order of the tags and of
  // the declarations. A list sorted by address or name would not pass by luck.
  RecordingObserver a("A", &record), b("B", &record), c("C", &record);
  BluetoothInterface* iface = BluetoothInterface::Get();
  iface->AddObserver(&b);
  iface->AddObserver(&a);
  iface->AddObserver(&c);
  test_hal::RunOnHalThread([&] { cb->adapter_state_changed_cb(BT_STATE_OFF); });
  EXPECT_EQ((std::vector<std::string>{"B:AdapterState(0)", "A:AdapterState(0)",
                                      "C:AdapterState(0)"}),
            record);

  record.clear();
  // Takes out the middle one, so the result shows that the remaining two keep their order.
  iface->RemoveObserver(&a);
  test_hal::RunOnHalThread([&] {
    cb->acl_state_changed_cb(BT_STATUS_SUCCESS, &g_address,
                             BT_ACL_STATE_CONNECTED);
  });
  EXPECT_EQ((std::vector<std::string>{"B:AclState(0,addr,0)",
                                      "C:AclState(0,addr,0)"}),
            record);
  iface->RemoveObserver(&b);
  iface->RemoveObserver(&c);
}

TEST_F(BluetoothInterfaceTest, CallbackDuringCleanUpCompletesAfterIt) {
  ASSERT_TRUE(BluetoothInterface::Initialize());
  const bt_callbacks_t* cb = Callbacks();
  ASSERT_NE(nullptr, cb);
  std::vector<std::string> record;
  RecordingObserver observer("", &record);
  BluetoothInterface::Get()->AddObserver(&observer);

  // The hook runs while CleanUp holds the lock exclusively and the instance
  // still exists. It starts the callback's thread and does not wait for it:
  // the callback must wait for the lock, and then find the instance gone.
  std::thread hal_thread;
  // Called from the instance's destructor, before CleanUp sets the global pointer to null. Joining
  // the thread inside the hook would make CleanUp wait for a callback that is itself waiting for
  // CleanUp's lock.
  test_hal::SetCleanupHook([&] {
    hal_thread =
        std::thread([cb] { cb->adapter_state_changed_cb(BT_STATE_OFF); });
  });
  // Has to exist before CleanUp starts, because the warning comes from the other thread at a
  // moment the test does not control.
  logging::LogCapture capture;
  BluetoothInterface::CleanUp();
  // Shows that the hook ran. Without it, joining a thread that was not started would throw and
  // hide the real failure.
  ASSERT_TRUE(hal_thread.joinable());
  hal_thread.join();

  EXPECT_EQ(1, test_hal::CleanupCount());
  // Holds whichever way the threads interleave. If the callback reaches the lock early it waits
  // until CleanUp lets go, and if it comes late it gets the lock at once; in both cases the
  // pointer is null by then.
  EXPECT_EQ(1u, capture.Count(kAbsentWarning));
  EXPECT_TRUE(record.empty()) << Join(record);
}

// A callback in flight holds the lock shared; CleanUp waits until it returns.
TEST_F(BluetoothInterfaceTest, CleanUpWaitsForACallbackInFlight) {
  ASSERT_TRUE(BluetoothInterface::Initialize());
  const bt_callbacks_t* cb = Callbacks();
  ASSERT_NE(nullptr, cb);
  BlockingObserver observer;
  BluetoothInterface::Get()->AddObserver(&observer);

  // Runs on a thread of its own, because the test has to go on and start CleanUp while the
  // callback is still inside the observer.
  std::thread hal_thread([&] { cb->adapter_state_changed_cb(BT_STATE_ON); });
  {
    platform::MutexLock lock(observer.mutex);
    // CleanUp may be started only after this. If it got the lock before the callback did, the
    // callback would find no instance and the test would prove nothing about waiting.
    ASSERT_TRUE(observer.changed.WaitFor(
        observer.mutex, std::chrono::seconds(10),
        [&]() REQUIRES(observer.mutex) { return observer.entered; }));
  }
  std::atomic<bool> cleaned_up{false};
  std::thread cleaner([&] {
    BluetoothInterface::CleanUp();
    cleaned_up.store(true);
  });
  // While the observer runs, CleanUp cannot have torn anything down.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The pause before this cannot make a correct layer fail. It only gives a CleanUp that does not
  // wait the time to finish and be noticed.
  EXPECT_FALSE(cleaned_up.load());
  EXPECT_EQ(0, test_hal::CleanupCount());
  {
    platform::MutexLock lock(observer.mutex);
    observer.release = true;
    observer.changed.NotifyAll();
  }
  hal_thread.join();
  cleaner.join();
  EXPECT_TRUE(cleaned_up.load());
  EXPECT_EQ(1, test_hal::CleanupCount());
}

// An observer may change the list from inside a notification.
TEST_F(BluetoothInterfaceTest, ObserverMayChangeTheListDuringANotification) {
  // Changes the observer list from inside the walk over it. It also takes the interface lock
  // shared on a thread that already holds it shared for the callback, so the test relies on the
  // lock granting such a nested hold.
  class SelfRemovingObserver : public RecordingObserver {
   public:
    using RecordingObserver::RecordingObserver;
    void AdapterStateChangedCallback(bt_state_t state) override {
      RecordingObserver::AdapterStateChangedCallback(state);
      BluetoothInterface::Get()->RemoveObserver(this);
      if (added != nullptr) BluetoothInterface::Get()->AddObserver(added);
      // Cleared so that the same observer is not added a second time, which would end the process
      // with a failed check.
      added = nullptr;
    }
    BluetoothInterface::Observer* added = nullptr;
  };
  ASSERT_TRUE(BluetoothInterface::Initialize());
  const bt_callbacks_t* cb = Callbacks();
  ASSERT_NE(nullptr, cb);
  std::vector<std::string> record;
  SelfRemovingObserver first("A", &record);
  RecordingObserver second("B", &record), late("C", &record);
  first.added = &late;
  BluetoothInterface::Get()->AddObserver(&first);
  BluetoothInterface::Get()->AddObserver(&second);
  test_hal::RunOnHalThread([&] { cb->adapter_state_changed_cb(BT_STATE_ON); });
  test_hal::RunOnHalThread([&] { cb->adapter_state_changed_cb(BT_STATE_OFF); });
  // The first event reaches A, B and also C, which A added during the walk: an observer appended
  // while a notification is under way still gets that notification. The second reaches B and C
  // only, because A removed itself. B is not skipped although the entry before it went away.
  EXPECT_EQ((std::vector<std::string>{"A:AdapterState(1)", "B:AdapterState(1)",
                                      "C:AdapterState(1)", "B:AdapterState(0)",
                                      "C:AdapterState(0)"}),
            record);
  BluetoothInterface::Get()->RemoveObserver(&second);
  BluetoothInterface::Get()->RemoveObserver(&late);
}

// What a test's boundary hook was handed.
struct HookLog {
  // The lock is needed because a violation is reported on the thread whose callback was dropped,
  // which need not be the test's.
  void ClearViolations() {
    platform::MutexLock lock(mutex);
    violations.clear();
  }
  std::vector<std::string> Violations() {
    platform::MutexLock lock(mutex);
    return violations;
  }

  platform::Mutex mutex;
  // "<rule> <callback>: <message>"
  std::vector<std::string> violations GUARDED_BY(mutex);
  // Has no lock, unlike the list: it is written during Initialize, and the tests that install the
  // replacing hook call that on their own thread.
  const bt_hal_device_t* device = nullptr;
};
// Global because the hook's functions capture nothing and so have no other way to reach what they
// note.
HookLog g_hook_log;

// The hook's replacements for what the module gets.
bt_interface_t g_hooked_table;
bt_callbacks_t g_hooked_adapter_record;
// A copy of the outer record only. Its client and server pointers still lead to the records the
// layer supplied, which is why the supplement test can look at them through this one.
btgatt_callbacks_t g_hooked_gatt_record;

// Hands back copies that hold the same entries at other addresses. The stack works as before, and
// a test can tell by the address alone whether the hook's answer was used. The copies have static
// storage because the module and the layer keep the pointers after the hook has returned.
const BoundaryHook kReplacingHook = {
    [](const bt_hal_device_t* device, const bt_interface_t* table) {
      g_hook_log.device = device;
      g_hooked_table = *table;
      return static_cast<const bt_interface_t*>(&g_hooked_table);
    },
    [](const bt_callbacks_t* layer) {
      g_hooked_adapter_record = *layer;
      return static_cast<const bt_callbacks_t*>(&g_hooked_adapter_record);
    },
    [](const btgatt_callbacks_t* layer) {
      g_hooked_gatt_record = *layer;
      return static_cast<const btgatt_callbacks_t*>(&g_hooked_gatt_record);
    },
    nullptr,
    nullptr,
};

// Fills only the entry that receives violations. The null entries leave the tables and records
// unchanged, so tests that use this hook run with the layer's ordinary ones.
const BoundaryHook kViolationHook = {
    nullptr,
    nullptr,
    nullptr,
    [](int rule, const char* callback, const std::string& message) {
      platform::MutexLock lock(g_hook_log.mutex);
      g_hook_log.violations.push_back(std::to_string(rule) + " " + callback +
                                      ": " + message);
    },
    nullptr,
};

// Whatever the hook hands back is what the module gets and the layer calls;
// entries left null, or no hook, leave the module's table and the layer's
// records as they are.
TEST_F(BluetoothInterfaceTest, TheBoundaryHookChoosesTheTablesAndRecords) {
  // Installed before Initialize, because bring-up asks the hook once for the table and once for
  // the record, and then keeps the answers.
  SetBoundaryHook(&kReplacingHook);
  ASSERT_TRUE(BluetoothInterface::Initialize());
  ASSERT_TRUE(BluetoothGattInterface::Initialize());
  EXPECT_EQ(test_hal::Device(), g_hook_log.device);
  EXPECT_EQ(&g_hooked_table, BluetoothInterface::Get()->GetHALInterface());
  EXPECT_EQ(&g_hooked_adapter_record, test_hal::AdapterCallbacks());
  EXPECT_EQ(&g_hooked_gatt_record, test_hal::GattCallbacks());
  BluetoothGattInterface::CleanUp();
  BluetoothInterface::CleanUp();

  // The cast gives both list elements the same pointer type; a bare nullptr has a type of its own,
  // and the loop's list could not be deduced. The second pass checks that having no hook acts like
  // a hook whose entries are null.
  for (const BoundaryHook* hook :
       {&kViolationHook, static_cast<const BoundaryHook*>(nullptr)}) {
    SetBoundaryHook(hook);
    ASSERT_TRUE(BluetoothInterface::Initialize());
    ASSERT_TRUE(BluetoothGattInterface::Initialize());
    EXPECT_EQ(test_hal::AdapterTable(),
              BluetoothInterface::Get()->GetHALInterface());
    EXPECT_NE(&g_hooked_adapter_record, test_hal::AdapterCallbacks());
    EXPECT_NE(&g_hooked_gatt_record, test_hal::GattCallbacks());
    BluetoothGattInterface::CleanUp();
    BluetoothInterface::CleanUp();
  }
}

// A program's supplement fills exactly the entries the layer's records leave
// null, and the record still goes through the hook; without one the module
// gets the layer's records as they are.
void SupplementDeviceFound(int, bt_property_t*) {}
void SupplementHciEvent(uint16_t, uint8_t*, uint8_t) {}
void SupplementLeTestResult(bt_status_t, uint16_t) {}
void SupplementActivityInfo(uint32_t, uint32_t, uint32_t, uint32_t) {}
// This function and SupplementOpen stand for entries that the layer fills itself. They are offered
// so that the test can see them turned down.
void SupplementStateChanged(bt_state_t) {}
void SupplementReadCharacteristic(int, int, btgatt_read_params_t*) {}
void SupplementOpen(int, int, int, bt_bdaddr_t*) {}
void SupplementIncludedAdded(int, int, int, int) {}

TEST_F(BluetoothInterfaceTest, TheSupplementFillsOnlyTheEmptyEntries) {
  // The size field stays 0 here. The merged record has to carry the layer's size instead, which
  // the comparison of own.size with got.size checks.
  bt_callbacks_t adapter = {};
  adapter.device_found_cb = SupplementDeviceFound;
  adapter.hci_event_received_cb = SupplementHciEvent;
  adapter.le_test_result_cb = SupplementLeTestResult;
  adapter.activity_info_cb = SupplementActivityInfo;
  adapter.adapter_state_changed_cb = SupplementStateChanged;
  btgatt_client_callbacks_t client = {};
  client.read_characteristic_cb = SupplementReadCharacteristic;
  client.open_cb = SupplementOpen;
  btgatt_server_callbacks_t server = {};
  server.included_service_added_cb = SupplementIncludedAdded;
  // Only points at the three local records, so it has to be withdrawn before they go out of scope.
  const CallbackSupplement supplement = {&adapter, &client, &server};

  // The layer's own records first, as the eleven tests' program hands them.
  ASSERT_TRUE(BluetoothInterface::Initialize());
  ASSERT_TRUE(BluetoothGattInterface::Initialize());
  // Copies, not pointers: the records are fetched again after later bring-ups, and the comparison
  // needs the state from before the supplement was set.
  const bt_callbacks_t own = *Callbacks();
  const btgatt_client_callbacks_t own_client =
      *test_hal::GattCallbacks()->client;
  const btgatt_server_callbacks_t own_server =
      *test_hal::GattCallbacks()->server;
  EXPECT_EQ(nullptr, own.device_found_cb);
  EXPECT_EQ(nullptr, own.hci_event_received_cb);
  EXPECT_EQ(nullptr, own.le_test_result_cb);
  EXPECT_EQ(nullptr, own.activity_info_cb);
  EXPECT_EQ(nullptr, own_client.read_characteristic_cb);
  EXPECT_EQ(nullptr, own_server.included_service_added_cb);
  BluetoothGattInterface::CleanUp();
  BluetoothInterface::CleanUp();

  SetCallbackSupplement(&supplement);
  SetBoundaryHook(&kReplacingHook);
  ASSERT_TRUE(BluetoothInterface::Initialize());
  ASSERT_TRUE(BluetoothGattInterface::Initialize());
  ASSERT_EQ(&g_hooked_adapter_record, test_hal::AdapterCallbacks());
  ASSERT_EQ(&g_hooked_gatt_record, test_hal::GattCallbacks());
  const bt_callbacks_t& got = g_hooked_adapter_record;
  EXPECT_EQ(own.size, got.size);
  EXPECT_EQ(&SupplementDeviceFound, got.device_found_cb);
  EXPECT_EQ(&SupplementHciEvent, got.hci_event_received_cb);
  EXPECT_EQ(&SupplementLeTestResult, got.le_test_result_cb);
  EXPECT_EQ(&SupplementActivityInfo, got.activity_info_cb);
  // The layer's own entry stays: the supplement fills only what is empty.
  EXPECT_EQ(own.adapter_state_changed_cb, got.adapter_state_changed_cb);
  EXPECT_EQ(own.bond_state_changed_cb, got.bond_state_changed_cb);
  const btgatt_client_callbacks_t& got_client = *g_hooked_gatt_record.client;
  EXPECT_EQ(&SupplementReadCharacteristic, got_client.read_characteristic_cb);
  EXPECT_EQ(own_client.open_cb, got_client.open_cb);
  // Neither the layer nor the supplement has a function for this entry, so it has to stay null and
  // not pick up a neighbour's.
  EXPECT_EQ(nullptr, got_client.read_descriptor_cb);
  EXPECT_EQ(&SupplementIncludedAdded,
            g_hooked_gatt_record.server->included_service_added_cb);
  EXPECT_EQ(own_server.request_read_cb,
            g_hooked_gatt_record.server->request_read_cb);
  BluetoothGattInterface::CleanUp();
  BluetoothInterface::CleanUp();

  // Withdrawn, the layer's records are handed out byte for byte again.
  SetCallbackSupplement(nullptr);
  SetBoundaryHook(nullptr);
  ASSERT_TRUE(BluetoothInterface::Initialize());
  ASSERT_TRUE(BluetoothGattInterface::Initialize());
  EXPECT_EQ(0, memcmp(&own, Callbacks(), sizeof(own)));
  EXPECT_EQ(0, memcmp(&own_client, test_hal::GattCallbacks()->client,
                      sizeof(own_client)));
}

// A module that calls back on the thread inside Initialize or CleanUp (and
// so inside the interface lock held exclusively) would wait for ever for
// that lock. The layer drops the callback instead, logs the violation at
// error severity and hands it to the boundary hook, whether one is
// installed or not.
TEST_F(BluetoothInterfaceTest,
       CallbackOnTheLockHoldersThreadIsDroppedAndReported) {
  // The operation names a call into the module, and the fire function runs inside it, on the
  // thread that holds the interface lock exclusively. The last two fields are pieces of the
  // expected message.
  struct Case {
    const char* name;
    const char* operation;  // fires the callback from inside this one
    std::function<void()> fire;
    const char* callback;
    const char* inside;  // "<side> interface's <step>"
  };
  // The bring-up case fires during set_os_callouts because the adapter record was handed over by
  // init, just before it, while Initialize still holds the lock.
  const Case cases[] = {
      {"adapter callback inside bring-up", "set_os_callouts",
       [] {
         test_hal::AdapterCallbacks()->adapter_state_changed_cb(BT_STATE_ON);
       },
       "adapter_state_changed", "adapter interface's init"},
      {"adapter callback inside clean-up", "cleanup",
       [] {
         test_hal::AdapterCallbacks()->discovery_state_changed_cb(
             BT_DISCOVERY_STARTED);
       },
       "discovery_state_changed", "adapter interface's cleanup"},
      {"client callback inside GATT init", "gatt.init",
       [] { test_hal::GattCallbacks()->client->listen_cb(0, 1); },
       "client.listen", "GATT interface's init"},
      {"client MTU report inside GATT clean-up", "gatt.cleanup",
       [] { test_hal::GattCallbacks()->client->configure_mtu_cb(1, 0, 185); },
       "client.configure_mtu", "GATT interface's cleanup"},
      {"server MTU report inside GATT clean-up", "gatt.cleanup",
       [] { test_hal::GattCallbacks()->server->mtu_changed_cb(1, 185); },
       "server.mtu_changed", "GATT interface's cleanup"},
  };
  // Overrides just the notifications that the client cases fire. During the GATT clean-up cases
  // both counting observers are registered, so an MTU report that got through would raise a count.
  struct CountingClient : BluetoothGattInterface::ClientObserver {
    void ListenCallback(BluetoothGattInterface*, int, int) override { ++calls; }
    void MtuChangedCallback(BluetoothGattInterface*, int, int, int) override {
      ++calls;
    }
    // Atomic because Initialize and CleanUp run on the asynchronous thread, while the count is
    // read on the test's thread.
    std::atomic<int> calls{0};
  };
  struct CountingServer : BluetoothGattInterface::ServerObserver {
    void MtuChangedCallback(BluetoothGattInterface*, int, int) override {
      ++calls;
    }
    std::atomic<int> calls{0};
  };
  for (const BoundaryHook* hook :
       {&kViolationHook, static_cast<const BoundaryHook*>(nullptr)}) {
    SetBoundaryHook(hook);
    for (const Case& c : cases) {
      const std::string label =
          std::string(c.name) + (hook != nullptr ? ", hook" : ", no hook");
      g_hook_log.ClearViolations();
      test_hal::Reset();
      std::vector<std::string> seen;
      RecordingObserver adapter_observer("A", &seen);
      CountingClient client;
      CountingServer server;
      logging::LogCapture capture;
      // Called with the name of each operation the module runs, so the callback goes off only
      // inside the one the case names. It refers to the loop's case and is withdrawn before the
      // next one.
      test_hal::SetCallHook([&c](const char* operation) {
        if (strcmp(operation, c.operation) == 0) c.fire();
      });
      // A callback that waited for the lock would hang this thread for
      // ever: the run ends with a message instead.
      std::future<void> done = std::async(std::launch::async, [&] {
        // An ASSERT in here leaves only the lambda. The failure is still recorded, and the
        // remaining steps of this case are skipped.
        ASSERT_TRUE(BluetoothInterface::Initialize());
        BluetoothInterface::Get()->AddObserver(&adapter_observer);
        ASSERT_TRUE(BluetoothGattInterface::Initialize());
        BluetoothGattInterface::Get()->AddClientObserver(&client);
        BluetoothGattInterface::Get()->AddServerObserver(&server);
        BluetoothGattInterface::CleanUp();
        BluetoothInterface::Get()->RemoveObserver(&adapter_observer);
        BluetoothInterface::CleanUp();
      });
      if (done.wait_for(std::chrono::seconds(20)) !=
          std::future_status::ready) {
        fprintf(stderr, "%s: the callback waited for the lock\n",
                label.c_str());
        // Returning would not help: the destructor of a future from std::async waits for its
        // thread, so a test that hung would go on hanging there.
        abort();
      }
      done.get();
      test_hal::SetCallHook(nullptr);

      // The whole text is compared. For the first case it begins "HAL contract rule 3:
      // adapter_state_changed was called on the thread that is inside the adapter interface's
      // init". A change to the layer's wording has to be made here too.
      const std::string message =
          std::string("HAL contract rule 3: ") + c.callback +
          " was called on the thread that is inside the " + c.inside +
          ", which holds the interface lock; the callback was dropped "
          "instead of waiting for that lock for ever";
      EXPECT_EQ(std::vector<std::string>{message},
                LinesOf(capture, logging::ERROR))
          << label;
      // The hook's entry repeats the logged message behind the rule and the callback's name, so
      // both ways of reporting are held to one text. Without a hook the list stays empty, yet the
      // error line above is still required.
      EXPECT_EQ(hook != nullptr
                    ? std::vector<std::string>{"3 " + std::string(c.callback) +
                                               ": " + message}
                    : std::vector<std::string>{},
                g_hook_log.Violations())
          << label;
      EXPECT_TRUE(seen.empty()) << label << ": " << Join(seen);
      EXPECT_EQ(0, client.calls.load()) << label;
      EXPECT_EQ(0, server.calls.load()) << label;
    }
  }
  SetBoundaryHook(nullptr);
}

// A module whose init or cleanup waits for its own callback thread while
// that thread's callback waits for the interface lock: the callback gives up
// after the bound, is dropped and reported under rule 3 naming the step, and
// init or cleanup returns.
TEST_F(BluetoothInterfaceTest, CallbackWaitingOnAnInitThatWaitsForItIsDropped) {
  // Like the cases of the previous test, but the callback runs on another thread while the named
  // operation waits for that thread. The side and the step are kept apart because the message uses
  // them separately.
  struct Case {
    const char* name;
    const char* operation;  // waits inside this one for a callback thread
    std::function<void()> fire;
    const char* callback;
    const char* side;
    const char* step;
  };
  const Case cases[] = {
      {"adapter callback while bring-up waits for it", "set_os_callouts",
       [] {
         test_hal::AdapterCallbacks()->adapter_state_changed_cb(BT_STATE_ON);
       },
       "adapter_state_changed", "adapter", "init"},
      {"adapter callback while cleanup waits for it", "cleanup",
       [] {
         test_hal::AdapterCallbacks()->discovery_state_changed_cb(
             BT_DISCOVERY_STARTED);
       },
       "discovery_state_changed", "adapter", "cleanup"},
      {"client callback while GATT init waits for it", "gatt.init",
       [] { test_hal::GattCallbacks()->client->listen_cb(0, 1); },
       "client.listen", "GATT", "init"},
      {"server callback while GATT cleanup waits for it", "gatt.cleanup",
       [] { test_hal::GattCallbacks()->server->mtu_changed_cb(1, 185); },
       "server.mtu_changed", "GATT", "cleanup"},
  };
  // Far below the 20 s limit that stops a hung case, and it has to agree with the "200 ms" written
  // in the expected messages.
  constexpr std::chrono::milliseconds kBound{200};
  SetCallbackLockWaitBoundForTesting(kBound);
  SetBoundaryHook(&kViolationHook);
  // One bring-up first, so that the module holds the GATT records too.
  ASSERT_TRUE(BluetoothInterface::Initialize());
  ASSERT_TRUE(BluetoothGattInterface::Initialize());
  BluetoothGattInterface::CleanUp();
  BluetoothInterface::CleanUp();
  for (const Case& c : cases) {
    g_hook_log.ClearViolations();
    test_hal::Reset();
    logging::LogCapture capture;
    test_hal::SetCallHook([&c](const char* operation) {
      // Closes the circle: the thread holding the lock exclusively waits here for the callback's
      // thread, and the callback waits for that lock. Only the callback's giving up after the
      // bound lets either of them go on.
      if (strcmp(operation, c.operation) == 0) test_hal::RunOnHalThread(c.fire);
    });
    std::future<void> done = std::async(std::launch::async, [] {
      ASSERT_TRUE(BluetoothInterface::Initialize());
      ASSERT_TRUE(BluetoothGattInterface::Initialize());
      BluetoothGattInterface::CleanUp();
      BluetoothInterface::CleanUp();
    });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      fprintf(stderr, "%s: init or cleanup never returned\n", c.name);
      abort();
    }
    done.get();
    test_hal::SetCallHook(nullptr);

    const std::string message =
        std::string("HAL contract rule 3: ") + c.callback +
        " waited 200 ms (the report bound, BT_REPORT_TIMEOUT_MS) for the " +
        c.side + " interface lock, which the " + c.side + " interface's " +
        c.step + " holds; the module's " + c.step +
        " seems to wait for this callback's thread, so the callback was "
        "dropped to let " +
        c.step + " return";
    EXPECT_EQ(std::vector<std::string>{message},
              LinesOf(capture, logging::ERROR))
        << c.name;
    EXPECT_EQ(std::vector<std::string>{"3 " + std::string(c.callback) + ": " +
                                       message},
              g_hook_log.Violations())
        << c.name;
    // Nothing was delivered late: the warning of a callback while absent
    // would show one that went on after the step.
    EXPECT_TRUE(LinesOf(capture, logging::WARNING).empty()) << c.name;
  }
  SetBoundaryHook(nullptr);
  SetCallbackLockWaitBoundForTesting(std::chrono::milliseconds(0));
}

// A callback that waits behind a CleanUp which is itself still waiting for
// the lock (a callback in flight holds it shared) is dropped after the bound
// too, and its message says that cleanup is waiting for the lock, not that
// it holds it.
TEST_F(BluetoothInterfaceTest,
       CallbackBehindACleanUpThatWaitsForTheLockIsDropped) {
  // Must stay well below the 10 s for which the observer keeps the lock. Otherwise the late
  // callback could get through in the ordinary way instead of giving up.
  SetCallbackLockWaitBoundForTesting(std::chrono::milliseconds(200));
  SetBoundaryHook(&kViolationHook);
  g_hook_log.ClearViolations();
  ASSERT_TRUE(BluetoothInterface::Initialize());
  const bt_callbacks_t* cb = Callbacks();
  ASSERT_NE(nullptr, cb);
  BlockingObserver observer;
  BluetoothInterface::Get()->AddObserver(&observer);
  // Provides the shared hold that keeps CleanUp waiting for the lock. The cleaner is started only
  // after the observer has reported that it was entered.
  std::thread in_flight([&] { cb->adapter_state_changed_cb(BT_STATE_ON); });
  {
    platform::MutexLock lock(observer.mutex);
    ASSERT_TRUE(observer.changed.WaitFor(
        observer.mutex, std::chrono::seconds(10),
        [&]() REQUIRES(observer.mutex) { return observer.entered; }));
  }
  // Zero means that the thread has not yet said who it is. The test needs the id to find out when
  // that thread has gone to sleep on the lock.
  std::atomic<pid_t> cleaner_tid{0};
  std::thread cleaner([&] {
    cleaner_tid.store(testing::ThisThreadId());
    BluetoothInterface::CleanUp();
  });
  while (cleaner_tid.load() == 0) std::this_thread::yield();
  // CleanUp asleep on the lock the callback in flight holds shared.
  EXPECT_TRUE(testing::WaitUntilAsleep(cleaner_tid.load()));
  // The late callback waits behind the waiting CleanUp and gives up.
  std::thread late(
      [&] { cb->discovery_state_changed_cb(BT_DISCOVERY_STOPPED); });
  // Joined while the first callback still holds the lock and CleanUp still waits for it, so this
  // thread returns because it gave up. Releasing the observer before this join would let the lock
  // come free and change what is tested.
  late.join();
  {
    platform::MutexLock lock(observer.mutex);
    observer.release = true;
    observer.changed.NotifyAll();
  }
  // Ends first and so gives up the shared hold; only then can the cleaner take the lock and
  // finish.
  in_flight.join();
  cleaner.join();
  EXPECT_EQ(
      std::vector<std::string>{
          "3 discovery_state_changed: HAL contract rule 3: "
          "discovery_state_changed waited 200 ms (the report bound, "
          "BT_REPORT_TIMEOUT_MS) for the adapter interface lock, for which the "
          "adapter interface's cleanup is still waiting (another thread holds "
          "it shared); the callback was dropped so that cleanup is not kept "
          "waiting behind it"},
      g_hook_log.Violations());
  SetBoundaryHook(nullptr);
  SetCallbackLockWaitBoundForTesting(std::chrono::milliseconds(0));
}

// A module whose cleanup cancels its report thread while that thread's
// callback waits for the lock that CleanUp holds: CleanUp returns, the
// thread runs its callback (dropped: the interface is gone) and ends at its
// next cancellation point, and the next Initialize and CleanUp go through.
struct CancelledReporter {
  // Set just before the callback is fired. The cleanup hook waits for a value other than 0 before
  // it watches the thread fall asleep.
  std::atomic<pid_t> tid{0};
  static void* Run(void* arg) {
    static_cast<CancelledReporter*>(arg)->tid = testing::ThisThreadId();
    test_hal::AdapterCallbacks()->adapter_state_changed_cb(BT_STATE_ON);
    // Where the pending cancellation is to take effect. Reaching the return below would end the
    // thread with null instead of PTHREAD_CANCELED, showing that the request was lost while the
    // callback waited.
    pthread_testcancel();
    return nullptr;
  }
};

TEST_F(BluetoothInterfaceTest, ReportThreadCancelledWhileWaitingWedgesNothing) {
  ASSERT_TRUE(BluetoothInterface::Initialize());
  CancelledReporter reporter;
  pthread_t thread;
  bool started = false;
  test_hal::SetCleanupHook([&] {
    // The second CleanUp calls the hook again. Without this, another thread would be started and
    // the handle of the first overwritten before it was joined.
    if (started) return;
    started = pthread_create(&thread, nullptr, &CancelledReporter::Run,
                             &reporter) == 0;
    if (!started) return;
    while (reporter.tid.load() == 0) std::this_thread::yield();
    // The cancellation must arrive while the thread is blocked on the lock. Sent earlier, it might
    // take effect before the callback had begun to wait.
    EXPECT_TRUE(testing::WaitUntilAsleep(reporter.tid.load()))
        << "the report thread never waited for the lock";
    // Only asks the thread to end and does not wait for it, so cleanup returns and CleanUp can
    // release the lock the thread is waiting for.
    pthread_cancel(thread);
  });
  std::future<void> done = std::async(std::launch::async, [] {
    BluetoothInterface::CleanUp();
    ASSERT_TRUE(BluetoothInterface::Initialize());
    BluetoothInterface::CleanUp();
  });
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    fprintf(stderr, "Initialize or CleanUp hung after a cancelled callback\n");
    abort();
  }
  done.get();
  test_hal::SetCleanupHook(nullptr);
  ASSERT_TRUE(started);
  timespec deadline;
  // pthread_timedjoin_np takes a point in time on the real-time clock, not a duration, so the ten
  // seconds are added to the current time.
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 10;
  void* result = nullptr;
  // A thread that is stuck makes this fail with an error code once the deadline passes, where a
  // plain join would hang the test.
  ASSERT_EQ(0, pthread_timedjoin_np(thread, &result, &deadline))
      << "the cancelled report thread did not end";
  EXPECT_EQ(PTHREAD_CANCELED, result);
}

// The thread event takes no lock: on the thread inside init or cleanup it
// is neither dropped nor reported, and its trace line is written.
TEST_F(BluetoothInterfaceTest, ThreadEventOnTheLockHoldersThreadIsDelivered) {
  SetBoundaryHook(&kViolationHook);
  // One complete round before the loop, so that the module has already been handed the layer's
  // record when the events are fired.
  ASSERT_TRUE(BluetoothInterface::Initialize());
  BluetoothInterface::CleanUp();
  logging::SetVerboseLevel(kVerboseModule, 1);
  for (const char* operation : {"set_os_callouts", "cleanup"}) {
    g_hook_log.ClearViolations();
    test_hal::Reset();
    logging::LogCapture capture;
    test_hal::SetCallHook([operation](const char* called) {
      if (strcmp(called, operation) == 0) {
        test_hal::AdapterCallbacks()->thread_evt_cb(ASSOCIATE_JVM);
      }
    });
    ASSERT_TRUE(BluetoothInterface::Initialize());
    BluetoothInterface::CleanUp();
    test_hal::SetCallHook(nullptr);
    // The counterpart of the tests above, which fire other callbacks inside the same two
    // operations and expect them to be dropped with an error. Here neither the log nor the hook
    // may report anything.
    EXPECT_TRUE(LinesOf(capture, logging::ERROR).empty()) << operation;
    EXPECT_TRUE(g_hook_log.Violations().empty()) << operation;
    EXPECT_EQ(std::vector<std::string>{"ThreadEventCallbackASSOCIATE_JVM"},
              LinesOf(capture, logging::INFO))
        << operation;
  }
  SetBoundaryHook(nullptr);
}

TEST_F(BluetoothInterfaceDeathTest, MisuseEndsTheProcessWithANamedCheck) {
  // The misuse runs in a child process, so a case has to bring the interface up itself where it
  // needs one, and the parent stays without an instance. The message is a regular expression,
  // hence the escaped full stops.
  struct Case {
    const char* name;
    std::function<void()> misuse;
    const char* message;
  };
  const Case cases[] = {
      {"initialize twice",
       [] {
         BluetoothInterface::Initialize();
         BluetoothInterface::Initialize();
       },
       "Check failed: !g_bluetooth_interface\\. "},
      {"clean up while absent", [] { BluetoothInterface::CleanUp(); },
       "Check failed: g_bluetooth_interface\\. "},
      {"get while absent", [] { BluetoothInterface::Get(); },
       "Check failed: g_bluetooth_interface\\. "},
      {"acl callback without address",
       [] {
         BluetoothInterface::Initialize();
         test_hal::AdapterCallbacks()->acl_state_changed_cb(
             BT_STATUS_SUCCESS, nullptr, BT_ACL_STATE_CONNECTED);
       },
       "Check failed: remote_bd_addr\\. "},
      {"null observer added",
       [] {
         BluetoothInterface::Initialize();
         BluetoothInterface::Get()->AddObserver(nullptr);
       },
       "Check failed: obs\\. "},
      {"null observer removed",
       [] {
         BluetoothInterface::Initialize();
         BluetoothInterface::Get()->RemoveObserver(nullptr);
       },
       "Check failed: obs\\. "},
      {"observer added twice",
       [] {
         // Static, so that it stays alive for the rest of the child's run, in which it is still
         // registered when the second call ends the process.
         static BluetoothInterface::Observer observer;
         BluetoothInterface::Initialize();
         BluetoothInterface::Get()->AddObserver(&observer);
         BluetoothInterface::Get()->AddObserver(&observer);
       },
       "Check failed: false\\. Observers can only be added once!"},
  };
  for (const Case& c : cases) {
    // Passes only if the child dies and its error output matches the message. A misuse that merely
    // returned, or a crash for some other reason, counts as a failure.
    EXPECT_DEATH(c.misuse(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace hal
}  // namespace bluetooth
