// Discovery results (rule 42): what device_found_cb carries, one end of the
// inquiry, nothing found after it, and disable stopping it first (rule 49).
// A check that needs a device asks the peer driver for one in range and ends
// when the inquiry does.
#include <string.h>

#include "adapter_surface_test.h"

namespace bt_surface {
namespace {

// Devices are found by the radio on their own time, and no later report is
// ordered after them, so nothing can fence a device_found_cb that comes
// after BT_DISCOVERY_STOPPED: a window it is, short, but several times the
// spacing of the results of an inquiry that is still running.
constexpr uint32_t kAfterStopWindowMs = 20;

// How long an inquiry may run before it must have ended by itself: the
// report bound beyond the longest inquiry of a real stack (10.24 s).
constexpr uint32_t kInquiryBoundMs = 15000;

EventPredicate DiscoveryState(int state) {
  return [state](const GattEvent& e) {
    return e.name == "discovery_state_changed" && e.state == state;
  };
}

// A value of any other length leaves the address all zero, so a malformed property neither
// overruns the six bytes nor gets copied in part.
bt_bdaddr_t AddressOf(const std::vector<uint8_t>& value) {
  bt_bdaddr_t address{};
  if (value.size() == 6) std::copy(value.begin(), value.end(), address.address);
  return address;
}

// A device_found_cb of `device`, or the inquiry's end.
EventPredicate FoundOrStopped(const bt_bdaddr_t& device) {
  return [device](const GattEvent& e) {
    if (DiscoveryState(BT_DISCOVERY_STOPPED)(e)) return true;
    if (e.name != "device_found") return false;
    const std::vector<uint8_t>* address = PropertyOf(e, BT_PROPERTY_BDADDR);
    return address != nullptr && address->size() == 6 &&
           memcmp(address->data(), device.address, 6) == 0;
  };
}

class Discovery : public AdapterSurfaceTest {
 protected:
  // The device the module's surroundings put in range; false (check
  // skipped) when they have none: a device in range is a property of the
  // test bench, not a rule.
  bool DeviceInRange(bt_bdaddr_t* device) {
    std::string why;
    // The adapter's checks bring up no GATT profile, so no peer driver
    // either: the device in range is asked of one of their own.
    const std::unique_ptr<PeerDriver> driver = PeerDriverForLoadedModule(&why);
    if (driver != nullptr && driver->DiscoverableDevice(device, &why))
      return true;
    SkipCheck("no device is known to be in range for a discovery to find: " +
              why);
    return false;
  }

  // Waits from `from` on for `device` to be found; fails naming the device
  // when the inquiry ends (BT_DISCOVERY_STOPPED) or the bound runs out
  // first, so that a check ends when the inquiry does.
  bool AwaitFound(const bt_bdaddr_t& device, size_t from) {
    GattEvent first;
    if (!EventLog::Get().WaitFor(from, FoundOrStopped(device),
                                 timeout_ms_ + kInquiryBoundMs, &first)) {
      ADD_FAILURE() << "start_discovery: neither device_found_cb of "
                    << AddressText(device)
                    << " (the device in range) nor BT_DISCOVERY_STOPPED came";
      return false;
    }
    if (first.name == "device_found") return true;
    ADD_FAILURE() << "start_discovery: the inquiry ended (BT_DISCOVERY_STOPPED)"
                     " without device_found_cb of "
                  << AddressText(device) << ", the device in range (rule 42)";
    return false;
  }
};

TEST_F(Discovery, FoundDevicesCarryAddressAndTypeAndTheInquiryEndsOnce) {
  bt_bdaddr_t device;
  if (!DeviceInRange(&device)) return;
  const size_t from = EventLog::Get().Size();
  ADAPTER_CALL(start_discovery);
  ASSERT_TRUE(Await("start_discovery",
                    "discovery_state_changed(BT_DISCOVERY_STARTED)",
                    DiscoveryState(BT_DISCOVERY_STARTED), from));
  ASSERT_TRUE(AwaitFound(device, from));
  // The inquiry ends by itself; wait for it well beyond an inquiry's length.
  GattEvent stopped;
  ASSERT_TRUE(EventLog::Get().WaitFor(from,
                                      DiscoveryState(BT_DISCOVERY_STOPPED),
                                      timeout_ms_ + kInquiryBoundMs, &stopped))
      << "start_discovery: the inquiry never ended by itself (no "
         "BT_DISCOVERY_STOPPED)";
  ExpectNone(Named("device_found"), EventLog::Get().Size(), kAfterStopWindowMs,
             "the inquiry reported BT_DISCOVERY_STOPPED (rule 42)");
  int stops = 0;
  std::vector<bt_bdaddr_t> announced;
  for (const GattEvent& e : EventLog::Get().Since(from)) {
    if (DiscoveryState(BT_DISCOVERY_STOPPED)(e)) ++stops;
    if (e.name == "remote_device_properties") {
      const std::vector<uint8_t>* address = PropertyOf(e, BT_PROPERTY_BDADDR);
      if (address != nullptr) announced.push_back(AddressOf(*address));
    }
    if (e.name != "device_found") continue;
    const std::vector<uint8_t>* address = PropertyOf(e, BT_PROPERTY_BDADDR);
    const std::vector<uint8_t>* type =
        PropertyOf(e, BT_PROPERTY_TYPE_OF_DEVICE);
    ASSERT_TRUE(address != nullptr && address->size() == 6)
        << "device_found_cb without a 6-byte BT_PROPERTY_BDADDR (rule 42): "
        << e.Text();
    ASSERT_TRUE(type != nullptr && type->size() == 4)
        << "device_found_cb without a 4-byte BT_PROPERTY_TYPE_OF_DEVICE (rule "
           "42): "
        << e.Text();
    bool announced_first = false;
    for (const auto& a : announced) {
      announced_first |= memcmp(a.address, address->data(), 6) == 0;
    }
    EXPECT_TRUE(announced_first) << "device_found_cb came before the device's "
                                    "remote_device_properties_cb (rule 42): "
                                 << e.Text();
  }
  EXPECT_EQ(1, stops)
      << "the inquiry must report BT_DISCOVERY_STOPPED once (rule 42)";
}

TEST_F(Discovery, NothingIsFoundAfterCancelling) {
  bt_bdaddr_t device;
  if (!DeviceInRange(&device)) return;
  size_t from = EventLog::Get().Size();
  ADAPTER_CALL(start_discovery);
  ASSERT_TRUE(AwaitFound(device, from));
  from = EventLog::Get().Size();
  ADAPTER_CALL(cancel_discovery);
  ASSERT_TRUE(Await("cancel_discovery",
                    "discovery_state_changed(BT_DISCOVERY_STOPPED)",
                    DiscoveryState(BT_DISCOVERY_STOPPED), from));
  ExpectNone(
      Named("device_found"), EventLog::Get().Size(), kAfterStopWindowMs,
      "cancel_discovery was answered with BT_DISCOVERY_STOPPED (rule 42)");
}

TEST_F(Discovery, DisableMidDiscoveryStopsItBeforeOff) {
  size_t from = EventLog::Get().Size();
  ADAPTER_CALL(start_discovery);
  ASSERT_TRUE(Await("start_discovery",
                    "discovery_state_changed(BT_DISCOVERY_STARTED)",
                    DiscoveryState(BT_DISCOVERY_STARTED), from));
  from = EventLog::Get().Size();
  ADAPTER_CALL(disable);
  GattEvent off;
  ASSERT_TRUE(Await(
      "disable", "adapter_state_changed(BT_STATE_OFF)",
      [](const GattEvent& e) {
        return e.name == "adapter_state_changed" && e.state == BT_STATE_OFF;
      },
      from, &off));
  GattEvent stopped;
  ASSERT_TRUE(EventLog::Get().WaitFor(
      from, DiscoveryState(BT_DISCOVERY_STOPPED), 0, &stopped))
      << "disable during discovery: BT_STATE_OFF came without "
         "BT_DISCOVERY_STOPPED before it "
         "(rule 49)";
  EXPECT_LT(stopped.sequence, off.sequence)
      << "BT_DISCOVERY_STOPPED must come before BT_STATE_OFF (rule 49)";
}

}  // namespace
}  // namespace bt_surface
