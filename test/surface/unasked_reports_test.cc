// The callbacks no operation of the contract causes (rules 20 and 59): none
// arrives while the adapter powers up, discovers and bonds.
#include <string.h>

#include "adapter_surface_test.h"

namespace bt_surface {
namespace {

class UnaskedReports : public AdapterSurfaceTest {};

TEST_F(UnaskedReports, NoneArrivesThroughPowerDiscoveryAndBonding) {
  size_t from = EventLog::Get().Size();
  ADAPTER_CALL(start_discovery);
  ASSERT_TRUE(Await(
      "start_discovery", "discovery_state_changed(STARTED)",
      [](const GattEvent& e) {
        return e.name == "discovery_state_changed" &&
               e.state == BT_DISCOVERY_STARTED;
      },
      from));
  // With a device in range, the inquiry runs until it is found or ends; with
  // none, discovering is all there is to it (a device in range is the test
  // bench's, not a rule).
  bt_bdaddr_t device;
  std::string no_device;
  const std::unique_ptr<PeerDriver> driver =
      PeerDriverForLoadedModule(&no_device);
  if (driver != nullptr && driver->DiscoverableDevice(&device, &no_device)) {
    EventLog::Get().WaitFor(
        from,
        [&device](const GattEvent& e) {
          if (e.name == "discovery_state_changed")
            return e.state == BT_DISCOVERY_STOPPED;
          const std::vector<uint8_t>* address =
              PropertyOf(e, BT_PROPERTY_BDADDR);
          return e.name == "device_found" && address != nullptr &&
                 address->size() == 6 &&
                 memcmp(address->data(), device.address, 6) == 0;
        },
        timeout_ms_, nullptr);
  }
  // The inquiry may have ended by itself: whatever cancel_discovery answers
  // is not this check's business.
  if (ADAPTER_HAS(cancel_discovery))
    NoteCall("cancel_discovery", bt_->cancel_discovery());
  bt_bdaddr_t address;
  uint32_t key;
  if (PairingDevice(BT_REMOTE_PAIRING_JUST_WORKS, &address, &key)) {
    ADAPTER_CALL(create_bond, &address, BT_TRANSPORT_BR_EDR);
    ASSERT_TRUE(Await(
        "create_bond", "bond_state_changed(BONDED)",
        [&](const GattEvent& e) {
          return NamedAt("bond_state_changed", address)(e) &&
                 e.state == BT_BOND_STATE_BONDED;
        },
        from));
  }
  if (Stopped()) return;
  static const char* const kUnasked[] = {"hci_event_received", "le_test_result",
                                         "activity_info", "congestion",
                                         "server_congestion"};
  // Since the test's bring-up: enable's reports count too.
  for (const GattEvent& e : EventLog::Get().Since(0)) {
    for (const char* name : kUnasked) {
      EXPECT_NE(name, e.name)
          << e.Text()
          << " came, but no operation of the contract causes it (rules 20, "
             "59)";
    }
  }
}

}  // namespace
}  // namespace bt_surface
