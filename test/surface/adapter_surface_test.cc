/*
 * Turns the adapter's callbacks into events in the shared EventLog and gives tests the means to
 * search them. Callbacks arrive by two routes: the interface layer's observer, and four entries
 * that CompleteAdapterRecord adds to the layer's callback record through the boundary hook. The
 * hook can affect only a record requested after InstallAdapterRecord has run. SetUp adds the
 * observer once the base class has the adapter up, and TearDown removes it after the base class
 * has finished. Tests note a log position, make a call, then wait for or rule out events from that
 * position on.
 */
#include "adapter_surface_test.h"

#include <string.h>

#include "diagnostics/contract_monitor.h"
#include "diagnostics/hal_boundary.h"
#include "service/hal/boundary_hook.h"

namespace bt_surface {
namespace {

using bluetooth::hal::BluetoothInterface;

// Predicates find events by this name, so changing one here means changing the tests that look for
// it.
GattEvent Event(const char* name) {
  GattEvent e;
  e.name = name;
  return e;
}

// A null address leaves has_address as it was, so NamedAt does not match such an event. The
// address is copied, not pointed to.
void WithAddress(GattEvent* e, const bt_bdaddr_t* bda) {
  if (bda == nullptr) return;
  e->has_address = true;
  e->bda = *bda;
}

// Copies `count` records, reading each value only within its length (rule
// 2: they live for the call only).
void WithProperties(GattEvent* e, int count, const bt_property_t* properties) {
  // The claimed count is stored before it is checked: a count of 2000 shows in the event as 2000
  // with no properties copied.
  e->count = count;
  if (count <= 0 || properties == nullptr || count > 1024) return;
  for (int i = 0; i < count; ++i) {
    const bt_property_t& p = properties[i];
    std::vector<uint8_t> value;
    // A record with a null value, or a length that is not positive or is above 65536, keeps its
    // type with an empty value. It therefore still counts in PropertyCount, and a length of -4
    // never reaches the pointer arithmetic.
    if (p.len > 0 && p.val != nullptr && p.len <= 65536) {
      const auto* bytes = static_cast<const uint8_t*>(p.val);
      value.assign(bytes, bytes + p.len);
    }
    e->properties.emplace_back(static_cast<int>(p.type), std::move(value));
  }
}

// The entries of the adapter record that the interface layer leaves empty
// by design; the surface suite fills them to see what a module sends there.
void DeviceFoundCb(int count, bt_property_t* properties) {
  GattEvent e = Event("device_found");
  WithProperties(&e, count, properties);
  EventLog::Get().Add(std::move(e));
}
void HciEventCb(uint16_t, uint8_t*, uint8_t) {
  EventLog::Get().Add(Event("hci_event_received"));
}
void LeTestResultCb(bt_status_t, uint16_t) {
  EventLog::Get().Add(Event("le_test_result"));
}
void ActivityInfoCb(uint32_t, uint32_t, uint32_t, uint32_t) {
  EventLog::Get().Add(Event("activity_info"));
}

// Static because its address is passed on beyond the function that fills it.
bt_callbacks_t g_complete;

// The layer's record is copied first and the four entries are set afterwards; the other order
// would overwrite them. The completed record, not the layer's, then goes to the boundary.
const bt_callbacks_t* CompleteAdapterRecord(const bt_callbacks_t* layer) {
  // The layer's record is one static record for the process.
  g_complete = *layer;
  g_complete.device_found_cb = DeviceFoundCb;
  g_complete.hci_event_received_cb = HciEventCb;
  g_complete.le_test_result_cb = LeTestResultCb;
  g_complete.activity_info_cb = ActivityInfoCb;
  return bluetooth::hal::boundary::AdapterCallbacksFor(&g_complete);
}

// The initialisers are positional and must follow the member order of BoundaryHook. The adapter
// callback entry is the one this file supplies itself.
const bluetooth::hal::BoundaryHook kHook = {
    bluetooth::hal::boundary::AdapterTableFor,
    CompleteAdapterRecord,
    bluetooth::hal::boundary::GattCallbacksFor,
    bluetooth::hal::contract::OnHardViolation,
    bluetooth::hal::boundary::GattTableFor,
};

}  // namespace

void InstallAdapterRecord() { bluetooth::hal::SetBoundaryHook(&kHook); }

// Gives the first record of the type, or null. The pointer leads into the event, so it is good
// only while that event lives and its properties stay unchanged.
const std::vector<uint8_t>* PropertyOf(const GattEvent& e, int type) {
  for (const auto& p : e.properties) {
    if (p.first == type) return &p.second;
  }
  return nullptr;
}

// Finds repeats, which PropertyOf hides by stopping at the first match.
int PropertyCount(const GattEvent& e, int type) {
  int n = 0;
  for (const auto& p : e.properties) n += p.first == type ? 1 : 0;
  return n;
}

// The name and address are captured by copy, so the predicate may outlive the arguments it was
// made from.
EventPredicate NamedAt(const std::string& name, const bt_bdaddr_t& address) {
  return [name, address](const GattEvent& e) {
    return e.name == name && e.has_address &&
           memcmp(e.bda.address, address.address, 6) == 0;
  };
}

// Copies each adapter callback into the event log.
class AdapterSurfaceTest::Observer : public BluetoothInterface::Observer {
 public:
  void AdapterPropertiesChangedCallback(bt_status_t status, int count,
                                        bt_property_t* properties) override {
    GattEvent e = Event("adapter_properties");
    e.status = status;
    WithProperties(&e, count, properties);
    EventLog::Get().Add(std::move(e));
  }
  void RemoteDevicePropertiesChangedCallback(
      bt_status_t status, bt_bdaddr_t* address, int count,
      bt_property_t* properties) override {
    GattEvent e = Event("remote_device_properties");
    e.status = status;
    WithAddress(&e, address);
    WithProperties(&e, count, properties);
    EventLog::Get().Add(std::move(e));
  }
  void DiscoveryStateChangedCallback(bt_discovery_state_t state) override {
    GattEvent e = Event("discovery_state_changed");
    e.state = state;
    EventLog::Get().Add(std::move(e));
  }
  void PinRequestCallback(bt_bdaddr_t* address, bt_bdname_t*, uint32_t cod,
                          bool min_16_digit) override {
    GattEvent e = Event("pin_request");
    WithAddress(&e, address);
    // The event has no fields of its own for these: count carries the class of device, and status
    // is 1 or 0 for the 16-digit flag, not a bt_status_t.
    e.count = static_cast<int>(cod);
    e.status = min_16_digit ? 1 : 0;
    EventLog::Get().Add(std::move(e));
  }
  void SSPRequestCallback(bt_bdaddr_t* address, bt_bdname_t*, uint32_t cod,
                          bt_ssp_variant_t variant,
                          uint32_t pass_key) override {
    GattEvent e = Event("ssp_request");
    WithAddress(&e, address);
    e.count = static_cast<int>(cod);
    e.variant = variant;
    e.passkey = pass_key;
    EventLog::Get().Add(std::move(e));
  }
  void BondStateChangedCallback(bt_status_t status, bt_bdaddr_t* address,
                                bt_bond_state_t state) override {
    GattEvent e = Event("bond_state_changed");
    e.status = status;
    e.state = state;
    WithAddress(&e, address);
    EventLog::Get().Add(std::move(e));
  }
  void AclStateChangedCallback(bt_status_t status, bt_bdaddr_t* address,
                               bt_acl_state_t state) override {
    GattEvent e = Event("acl_state_changed");
    e.status = status;
    e.state = state;
    WithAddress(&e, address);
    EventLog::Get().Add(std::move(e));
  }
};

// The observer joins after the base set-up, so it logs nothing that arrives during it. A missing
// control table fails nothing here; the reason is kept for the helpers that need a remote device.
void AdapterSurfaceTest::SetUp() {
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
    why_no_remote_ = "the module's remote device control table is " +
                     std::to_string(remote_->size) + " bytes, " +
                     std::to_string(sizeof(bt_hal_remote_control_t)) +
                     " are needed";
    // Reading entries beyond a short table's declared size would run past its end. Null stands for
    // "no usable table", so the helpers need a single check.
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
  delete observer_;
  observer_ = nullptr;
}

// The caller decides through `set` whether the entry is usable; `end` serves just the message. An
// absent entry is noted as an unsupported call, and the caller must return without calling it.
bool AdapterSurfaceTest::AdapterHas(const char* operation, size_t end,
                                    bool set) {
  if (set) return true;
  NoteCall(operation, BT_STATUS_UNSUPPORTED);
  SkipCheck(std::string(operation) + " is not in the module's adapter table (" +
            std::to_string(bt_->size) + " bytes, " + std::to_string(end) +
            " needed, or the entry is null)");
  return false;
}

// The address and key may be used only after a true result; both ways of returning false have
// already given SkipCheck the reason.
bool AdapterSurfaceTest::PairingDevice(bt_remote_pairing_t kind,
                                       bt_bdaddr_t* address, uint32_t* key) {
  if (remote_ == nullptr) {
    SkipCheck("no remote device to pair with: " + why_no_remote_);
    return false;
  }
  if (remote_->pairing_device(kind, address, key) != 0) {
    SkipCheck("no remote device pairs in the way " + std::to_string(kind));
    return false;
  }
  return true;
}

// Having no control table is a skipped check, but a remote that exists and cannot start pairing
// fails the test.
bool AdapterSurfaceTest::RemoteStartsPairing(const bt_bdaddr_t& address) {
  if (remote_ == nullptr) {
    SkipCheck("no remote device to start pairing: " + why_no_remote_);
    return false;
  }
  const int result = remote_->start_pairing(&address);
  EXPECT_EQ(0, result) << "the remote at " << AddressText(address)
                       << " could not start pairing";
  return result == 0;
}

// Requests the adapter's name and waits for a property report that holds one. Its place in the log
// marks how far the module had got, which bounds a search for unwanted events without a fixed
// sleep.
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

// Reports the first match logged before the fence. With a match at sequence 12 and the fence at
// 14, the match fails the test; one at 15 is not looked at. If the fence itself gets no reply, no
// search is made.
void AdapterSurfaceTest::ExpectNoneUpToAdapterFence(const EventPredicate& match,
                                                    size_t from,
                                                    const std::string& why) {
  GattEvent fence;
  if (!Fence(&fence)) return;
  for (const GattEvent& e : EventLog::Get().Since(from)) {
    if (e.sequence == fence.sequence) return;
    if (match(e)) {
      ADD_FAILURE() << e.Text() << " came, but " << why;
      return;
    }
  }
}

// Takes what the log holds now and does not wait, so call it after the awaited event or a fence.
std::vector<GattEvent> AdapterSurfaceTest::BondStates(
    const bt_bdaddr_t& address, size_t from) {
  std::vector<GattEvent> states;
  const EventPredicate match = NamedAt("bond_state_changed", address);
  for (const GattEvent& e : EventLog::Get().Since(from)) {
    if (match(e)) states.push_back(e);
  }
  return states;
}

}  // namespace bt_surface
