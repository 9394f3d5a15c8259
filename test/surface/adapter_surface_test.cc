/*
 * Gives adapter checks a logged view of the module's adapter callbacks and a remote device they
 * can steer. Set-up registers an observer that turns callbacks into events and looks up the
 * module's remote control table; the helpers then call an operation and search the event log for
 * its reports. They note the log's size before the call and search from there, so a report that
 * arrives before the call returns still counts. A helper that returns false or 0 leaves the caller
 * nothing to go on with, so the check must return.
 */
#include "adapter_surface_test.h"

#include <string.h>

namespace bt_surface {

using bluetooth::hal::BluetoothInterface;

// Takes the first record of `type`; duplicates show only in PropertyCount. The pointer leads into
// `e` and must not outlive its properties. A record with an empty value still gives a non-null
// pointer, so Fence can use the result as a presence test.
const std::vector<uint8_t>* PropertyOf(const GattEvent& e, int type) {
  for (const auto& p : e.properties) {
    if (p.first == type) return &p.second;
  }
  return nullptr;
}

int PropertyCount(const GattEvent& e, int type) {
  int n = 0;
  for (const auto& p : e.properties) n += p.first == type ? 1 : 0;
  return n;
}

EventPredicate NamedAt(const std::string& name, const bt_bdaddr_t& address) {
  // Name and address are captured by value, so the predicate stays valid after the caller's
  // address has gone.
  return [name, address](const GattEvent& e) {
    return e.name == name && e.has_address &&
           memcmp(e.bda.address, address.address, 6) == 0;
  };
}

// Copies each adapter callback the layer passes on into the event log, in
// the entry list's argument order.
class AdapterSurfaceTest::Observer : public BluetoothInterface::Observer {
 public:
  using B = bt_callbacks_t;
  void AdapterPropertiesChangedCallback(bt_status_t status, int count,
                                        bt_property_t* properties) override {
    LogCallback<&B::adapter_properties_cb>(status, count, properties);
  }
  void RemoteDevicePropertiesChangedCallback(
      bt_status_t status, bt_bdaddr_t* address, int count,
      bt_property_t* properties) override {
    LogCallback<&B::remote_device_properties_cb>(status, address, count,
                                                 properties);
  }
  void DiscoveryStateChangedCallback(bt_discovery_state_t state) override {
    LogCallback<&B::discovery_state_changed_cb>(state);
  }
  void PinRequestCallback(bt_bdaddr_t* address, bt_bdname_t* name, uint32_t cod,
                          bool min_16_digit) override {
    LogCallback<&B::pin_request_cb>(address, name, cod, min_16_digit);
  }
  void SSPRequestCallback(bt_bdaddr_t* address, bt_bdname_t* name, uint32_t cod,
                          bt_ssp_variant_t variant,
                          uint32_t pass_key) override {
    // Pair reads the variant and pass key logged here back from the event to choose and check its
    // reply.
    LogCallback<&B::ssp_request_cb>(address, name, cod, variant, pass_key);
  }
  void BondStateChangedCallback(bt_status_t status, bt_bdaddr_t* address,
                                bt_bond_state_t state) override {
    LogCallback<&B::bond_state_changed_cb>(status, address, state);
  }
  void AclStateChangedCallback(bt_status_t status, bt_bdaddr_t* address,
                               bt_acl_state_t state) override {
    LogCallback<&B::acl_state_changed_cb>(status, address, state);
  }
};

void AdapterSurfaceTest::SetUp() {
  SetUpGuard guard(this);
  SurfaceTest::SetUp();
  if (Stopped() || !adapter_up_) return;
  observer_ = new Observer();
  BluetoothInterface::Get()->AddObserver(observer_);
  remote_ = static_cast<const bt_hal_remote_control_t*>(
      bt_hal_loaded_module_symbol(BT_HAL_REMOTE_CONTROL_SYMBOL_NAME));
  if (remote_ == nullptr) {
    why_no_remote_ =
        "the module exports no remote device control table "
        "(" BT_HAL_REMOTE_CONTROL_SYMBOL_NAME ")";
  } else if (remote_->size < sizeof(bt_hal_remote_control_t)) {
    // A table shorter than the struct lacks its last entries, and calling one would read past the
    // table's end. A longer table is accepted. Resetting remote_ to null leaves the helpers one
    // thing to test, with why_no_remote_ as the reason they give.
    why_no_remote_ = "the module's remote device control table is " +
                     std::to_string(remote_->size) + " bytes, " +
                     std::to_string(sizeof(bt_hal_remote_control_t)) +
                     " are needed";
    remote_ = nullptr;
  }
}

void AdapterSurfaceTest::TearDown() {
  SurfaceTest::TearDown();
  // After the module's cleanup: no callback of this bring-up can still
  // reach the observer.
  if (observer_ != nullptr && BluetoothInterface::IsInitialized()) {
    BluetoothInterface::Get()->RemoveObserver(observer_);
  }
  // Also runs when set-up returned before creating the observer; deleting null does nothing.
  delete observer_;
  observer_ = nullptr;
}

bool AdapterSurfaceTest::AdapterHas(const char* operation, size_t end,
                                    bool set) {
  // `set` alone decides; `end` only goes into the skip message.
  if (set) return true;
  NoteCall(operation, BT_STATUS_UNSUPPORTED);
  SkipCheck(std::string(operation) + " is not in the module's adapter table (" +
            std::to_string(bt_->size) + " bytes, " + std::to_string(end) +
            " needed, or the entry is null)");
  return false;
}

bool AdapterSurfaceTest::PairingDevice(bt_remote_pairing_t kind,
                                       bt_bdaddr_t* address, uint32_t* key) {
  if (remote_ == nullptr) {
    SkipCheck("no remote device to pair with: " + why_no_remote_);
    return false;
  }
  // Any result but 0 means that no such remote exists, which skips the check instead of failing
  // it. The address and key must not be used then.
  if (BenchStep("remote_control.pairing_device",
                remote_->pairing_device(kind, address, key)) != 0) {
    SkipCheck("no remote device pairs in the way " + std::to_string(kind));
    return false;
  }
  return true;
}

bool AdapterSurfaceTest::RemoteStartsPairing(const bt_bdaddr_t& address) {
  if (remote_ == nullptr) {
    SkipCheck("no remote device to start pairing: " + why_no_remote_);
    return false;
  }
  const int result = BenchStep("remote_control.start_pairing",
                               remote_->start_pairing(&address));
  EXPECT_EQ(0, result) << "the remote at " << AddressText(address)
                       << " could not start pairing";
  return result == 0;
}

size_t AdapterSurfaceTest::SwitchOffAndOn(GattEvent* on) {
  const auto state = [](int wanted) {
    return [wanted](const GattEvent& e) {
      return e.name == "adapter_state_changed" && e.state == wanted;
    };
  };
  size_t from = EventLog::Get().Size();
  // The conditions run in order and stop at the first that fails, so enable is not called unless
  // BT_STATE_OFF was reported.
  if (!AdapterHas("disable", 0, ADAPTER_HAS(disable)) ||
      !Answered("disable", bt_->disable()) ||
      !Await("disable", "adapter_state_changed(BT_STATE_OFF)",
             state(BT_STATE_OFF), from)) {
    return 0;
  }
  from = EventLog::Get().Size();
  if (!AdapterHas("enable", 0, ADAPTER_HAS(enable)) ||
      !Answered("enable", bt_->enable(false)) ||
      !Await("enable", "adapter_state_changed(BT_STATE_ON)", state(BT_STATE_ON),
             from, on)) {
    return 0;
  }
  // Cannot be mistaken for the failure value 0: the BT_STATE_OFF report was already in the log
  // when this index was taken.
  return from;
}

bool AdapterSurfaceTest::Fence(GattEvent* reply) {
  const size_t from = EventLog::Get().Size();
  if (!AdapterHas("get_adapter_property", 0, ADAPTER_HAS(get_adapter_property)))
    return false;
  if (!Answered("get_adapter_property",
                bt_->get_adapter_property(BT_PROPERTY_BDNAME))) {
    return false;
  }
  return Await(
      "get_adapter_property", "adapter_properties_cb(BDNAME)",
      [](const GattEvent& e) {
        return e.name == "adapter_properties" &&
               PropertyOf(e, BT_PROPERTY_BDNAME);
      },
      from, reply);
}

void AdapterSurfaceTest::ExpectNoneUpToAdapterFence(const EventPredicate& match,
                                                    size_t from,
                                                    const std::string& why) {
  GattEvent fence;
  // Without a fence there is no upper bound to search to, so nothing is judged.
  if (!Fence(&fence)) return;
  for (const GattEvent& e : EventLog::Get().Since(from)) {
    // The fence is recognised by its sequence number. With events A, B, fence, C after `from`,
    // only A and B are tested; C may have another cause.
    if (e.sequence == fence.sequence) return;
    if (match(e)) {
      ADD_FAILURE() << e.Text() << " came, but " << why;
      return;
    }
  }
}

std::vector<GattEvent> AdapterSurfaceTest::BondStates(
    const bt_bdaddr_t& address, size_t from) {
  std::vector<GattEvent> states;
  const EventPredicate match = NamedAt("bond_state_changed", address);
  // Reads what is logged now and does not wait. A caller that needs the full set calls Fence
  // first, as Pair does.
  for (const GattEvent& e : EventLog::Get().Since(from)) {
    if (match(e)) states.push_back(e);
  }
  return states;
}

}  // namespace bt_surface
