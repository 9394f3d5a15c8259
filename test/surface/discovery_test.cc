// Discovery results (rule 42): what device_found_cb carries, one end of the
// inquiry, nothing found after it, and disable stopping it first (rule 49).
#include "adapter_surface_test.h"

namespace bt_surface {
namespace {

class Discovery : public AdapterSurfaceTest {};

// Devices are found by the radio on their own time, and no later report is
// ordered after them, so nothing can fence a device_found_cb that comes
// after BT_DISCOVERY_STOPPED: a window it is, short, but several times the
// spacing of the results of an inquiry that is still running.
constexpr uint32_t kAfterStopWindowMs = 20;

EventPredicate DiscoveryState(int state) {
  return [state](const GattEvent& e) {
    return e.name == "discovery_state_changed" && e.state == state;
  };
}

bt_bdaddr_t AddressOf(const std::vector<uint8_t>& value) {
  bt_bdaddr_t address{};
  if (value.size() == 6) std::copy(value.begin(), value.end(), address.address);
  return address;
}

TEST_F(Discovery, FoundDevicesCarryAddressAndTypeAndTheInquiryEndsOnce) {
  const size_t from = EventLog::Get().Size();
  ADAPTER_CALL(start_discovery);
  ASSERT_TRUE(Await("start_discovery",
                    "discovery_state_changed(BT_DISCOVERY_STARTED)",
                    DiscoveryState(BT_DISCOVERY_STARTED), from));
  GattEvent found;
  ASSERT_TRUE(Await("start_discovery", "device_found_cb", Named("device_found"),
                    from, &found));
  // The inquiry ends by itself; wait for it well beyond an inquiry's length.
  GattEvent stopped;
  ASSERT_TRUE(EventLog::Get().WaitFor(from,
                                      DiscoveryState(BT_DISCOVERY_STOPPED),
                                      timeout_ms_ + 15000, &stopped))
      << "start_discovery: the inquiry never ended by itself (no "
         "BT_DISCOVERY_STOPPED)";
  ExpectNone(Named("device_found"), EventLog::Get().Size(), kAfterStopWindowMs,
             "the inquiry reported BT_DISCOVERY_STOPPED (rule 42)");
  int found_count = 0, stops = 0;
  std::vector<bt_bdaddr_t> announced;
  for (const GattEvent& e : EventLog::Get().Since(from)) {
    if (DiscoveryState(BT_DISCOVERY_STOPPED)(e)) ++stops;
    if (e.name == "remote_device_properties") {
      const std::vector<uint8_t>* address = PropertyOf(e, BT_PROPERTY_BDADDR);
      if (address != nullptr) announced.push_back(AddressOf(*address));
    }
    if (e.name != "device_found") continue;
    ++found_count;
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
                                    "remote_device_properties_cb: "
                                 << e.Text();
  }
  EXPECT_GT(found_count, 0);
  EXPECT_EQ(1, stops) << "the inquiry must report BT_DISCOVERY_STOPPED once";
}

TEST_F(Discovery, NothingIsFoundAfterCancelling) {
  size_t from = EventLog::Get().Size();
  ADAPTER_CALL(start_discovery);
  ASSERT_TRUE(
      Await("start_discovery", "device_found_cb", Named("device_found"), from));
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
