// Plays arbitrary sequences of adapter and GATT callbacks, with arbitrary
// arguments, into the interface layer, interleaved with Initialize and
// CleanUp of both interfaces, bring-up failures, observer changes (also from
// inside a notification) and changes of the trace verbosity.
//
// The HAL is the test-only module (service/hal/testing), loaded through the
// real loader. The observers are of the fixtures' kinds: the adapter ones
// copy property arrays with property_copy_array, record values and post
// semaphores; the GATT ones record ids and handles and post semaphores.
//
// Pointer arguments that a fatal check of the layer guards are always valid;
// every other pointer may be null, and names may be unterminated. Buffers
// are heap blocks of exactly the size the HAL contract gives, so a read past
// a record is caught. A crash, a sanitizer report or one of the checks below
// is a fault:
//  - each observer receives exactly the values fired, in the observer's
//    order (RegisterForNotificationCallback: status before registered), and
//    records by reference are the HAL's own records, not copies;
//  - while an interface is present every registered observer is called once
//    per callback (when no observer changed the list during that walk);
//    while it is absent none is;
//  - Initialize succeeds exactly when every bring-up step does, and the HAL's
//    cleanup runs exactly when the layer's rules say so;
//  - a property copy equals its source.
#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "btcore/property.h"
#include "fuzz_input.h"
#include "osi/semaphore.h"
#include "platform/logging.h"
#include "service/hal/bluetooth_gatt_interface.h"
#include "service/hal/bluetooth_interface.h"
#include "service/hal/testing/test_hal.h"

namespace {

using bluetooth::hal::BluetoothGattInterface;
using bluetooth::hal::BluetoothInterface;

[[noreturn]] void Fail(const char* what, int kind) {
  fprintf(stderr, "interface_fuzzer: %s (callback kind %d)\n", what, kind);
  abort();
}

// What the fuzzer fired last, as the observers must see it.
struct Expectation {
  int kind = -1;
  int64_t values[10] = {};
  size_t count = 0;
};

Expectation g_expected;
int g_calls = 0;             // observer calls seen for the current callback
bool g_list_changed = false;  // an observer changed a list during the walk

void Expect(int kind, std::initializer_list<int64_t> values) {
  g_expected = Expectation();
  g_expected.kind = kind;
  for (int64_t v : values) g_expected.values[g_expected.count++] = v;
  g_calls = 0;
  g_list_changed = false;
}

void Seen(int kind, std::initializer_list<int64_t> values) {
  if (kind != g_expected.kind) Fail("observer method of another callback called", kind);
  if (values.size() != g_expected.count) Fail("argument count differs", kind);
  size_t i = 0;
  for (int64_t v : values) {
    if (v != g_expected.values[i]) {
      fprintf(stderr, "interface_fuzzer: value %zu is %lld, the HAL passed %lld\n", i,
              static_cast<long long>(v), static_cast<long long>(g_expected.values[i]));
      Fail("observer received other values than the HAL passed", kind);
    }
    ++i;
  }
  ++g_calls;
}

// An enumeration value as the signed 32-bit value the HAL carries (the
// compiler may give an enumeration an unsigned underlying type).
template <typename E>
int64_t I(E value) {
  return static_cast<int32_t>(value);
}

int64_t P(const void* pointer) {
  return static_cast<int64_t>(reinterpret_cast<intptr_t>(pointer));
}

// Callback kinds, one number per HAL callback.
enum Kind : int {
  kAdapterState = 0,
  kAdapterProperties,
  kRemoteProperties,
  kDiscoveryState,
  kPinRequest,
  kSspRequest,
  kBondState,
  kAclState,
  kThreadEvent,
  kClientBase = 100,  // + position in the client table
  kServerBase = 200,  // + position in the server table
};

constexpr int kPool = 3;

// --- Adapter observers -----------------------------------------------------

class AdapterObserver : public BluetoothInterface::Observer {
 public:
  AdapterObserver() : sem_(semaphore_new(0)) {
    if (sem_ == nullptr) Fail("semaphore_new failed", -1);
  }
  ~AdapterObserver() override {
    Reset();
    semaphore_free(sem_);
  }

  void Reset() {
    property_free_array(properties_, static_cast<size_t>(count_));
    properties_ = nullptr;
    count_ = 0;
    while (semaphore_try_wait(sem_)) {
    }
  }

  void AdapterStateChangedCallback(bt_state_t state) override {
    Seen(kAdapterState, {I(state)});
    state_ = state;
    semaphore_post(sem_);
  }
  void AdapterPropertiesChangedCallback(bt_status_t status, int num_properties,
                                        bt_property_t* properties) override {
    Seen(kAdapterProperties, {I(status), num_properties, P(properties)});
    // As the adapter fixture does: keep a deep copy of the latest report; a
    // null array or a count of zero or less is a report of no records.
    property_free_array(properties_, static_cast<size_t>(count_));
    properties_ = nullptr;
    count_ = 0;
    if (properties != nullptr && num_properties > 0) {
      properties_ = property_copy_array(properties, static_cast<size_t>(num_properties));
      count_ = num_properties;
      for (int i = 0; i < count_; ++i) {
        const bt_property_t& source = properties[i];
        const bt_property_t& copy = properties_[i];
        if (copy.type != source.type) Fail("property copy changed the type", kAdapterProperties);
        if (source.len >= 0) {
          if (copy.len != source.len) Fail("property copy changed the length", kAdapterProperties);
          if (!property_equals(&copy, &source)) Fail("property copy differs from its source", kAdapterProperties);
        } else if (copy.len != 0) {
          Fail("a negative length was not copied as an empty value", kAdapterProperties);
        }
        if (copy.len > 0 && copy.val == source.val) Fail("property copy shares its value", kAdapterProperties);
      }
    }
    semaphore_post(sem_);
  }
  void RemoteDevicePropertiesChangedCallback(bt_status_t status,
                                             bt_bdaddr_t* remote_bd_addr,
                                             int num_properties,
                                             bt_property_t* properties) override {
    Seen(kRemoteProperties, {I(status), P(remote_bd_addr), num_properties, P(properties)});
  }
  void DiscoveryStateChangedCallback(bt_discovery_state_t state) override {
    Seen(kDiscoveryState, {I(state)});
    semaphore_post(sem_);
  }
  void PinRequestCallback(bt_bdaddr_t* remote_bd_addr, bt_bdname_t* bd_name,
                          uint32_t cod, bool min_16_digit) override {
    Seen(kPinRequest, {P(remote_bd_addr), P(bd_name), cod, min_16_digit});
  }
  void SSPRequestCallback(bt_bdaddr_t* remote_bd_addr, bt_bdname_t* bd_name,
                          uint32_t cod, bt_ssp_variant_t pairing_variant,
                          uint32_t pass_key) override {
    Seen(kSspRequest, {P(remote_bd_addr), P(bd_name), cod, I(pairing_variant), pass_key});
  }
  void BondStateChangedCallback(bt_status_t status, bt_bdaddr_t* remote_bd_addr,
                                bt_bond_state_t state) override {
    Seen(kBondState, {I(status), P(remote_bd_addr), I(state)});
  }
  void AclStateChangedCallback(bt_status_t status, bt_bdaddr_t* remote_bd_addr,
                               bt_acl_state_t state) override {
    if (remote_bd_addr == nullptr) Fail("null ACL address reached an observer", kAclState);
    Seen(kAclState, {I(status), P(remote_bd_addr), I(state)});
  }

 private:
  semaphore_t* sem_;
  bt_state_t state_ = BT_STATE_OFF;
  bt_property_t* properties_ = nullptr;
  int count_ = 0;
};

// --- GATT observers --------------------------------------------------------

AdapterObserver* g_adapter_observers[kPool];
bool g_adapter_registered[kPool];

class ClientObserver;
class ServerObserver;
ClientObserver* g_client_observers[kPool];
ServerObserver* g_server_observers[kPool];
bool g_client_registered[kPool];
bool g_server_registered[kPool];

// What a GATT observer does to the list it is on, once, at its next
// notification: nothing, withdraw itself, or withdraw or add pool member k.
enum class Mutation { kNone, kRemoveSelf, kRemoveOther, kAddOther };

template <typename Base>
class MutatingObserver : public Base {
 public:
  void Arm(Mutation mutation, int other) {
    mutation_ = mutation;
    other_ = other;
  }

 protected:
  // Applies the armed change through the instance the walk handed over, as
  // an observer may do from inside a notification.
  void MaybeMutate(BluetoothGattInterface* gatt_iface, Base* const* pool, bool* registered,
                   void (BluetoothGattInterface::*add)(Base*),
                   void (BluetoothGattInterface::*remove)(Base*)) {
    const Mutation mutation = mutation_;
    mutation_ = Mutation::kNone;
    int index = -1;
    for (int i = 0; i < kPool; ++i) {
      if (pool[i] == this) index = i;
    }
    switch (mutation) {
      case Mutation::kNone:
        return;
      case Mutation::kRemoveSelf:
        if (index >= 0 && registered[index]) {
          (gatt_iface->*remove)(this);
          registered[index] = false;
          g_list_changed = true;
        }
        return;
      case Mutation::kRemoveOther:
        (gatt_iface->*remove)(pool[other_]);
        if (registered[other_]) g_list_changed = true;
        registered[other_] = false;
        return;
      case Mutation::kAddOther:
        if (!registered[other_]) {
          (gatt_iface->*add)(pool[other_]);
          registered[other_] = true;
          g_list_changed = true;
        }
        return;
    }
  }

  Mutation mutation_ = Mutation::kNone;
  int other_ = 0;
};

// The pools as the lists see them, for changes made from inside a walk.
BluetoothGattInterface::ClientObserver* g_client_bases[kPool];
BluetoothGattInterface::ServerObserver* g_server_bases[kPool];

class ClientObserver : public MutatingObserver<BluetoothGattInterface::ClientObserver> {
 public:

  ClientObserver() : sem_(semaphore_new(0)) {
    if (sem_ == nullptr) Fail("semaphore_new failed", -1);
  }
  ~ClientObserver() override { semaphore_free(sem_); }
  void Reset() {
    mutation_ = Mutation::kNone;
    while (semaphore_try_wait(sem_)) {
    }
  }

  void RegisterClientCallback(BluetoothGattInterface* g, int status, int client_if,
                              const bt_uuid_t& app_uuid) override {
    Seen(kClientBase + 0, {status, client_if, P(&app_uuid)});
    status_ = status;
    client_if_ = client_if;
    Done(g);
  }
  void ScanResultCallback(BluetoothGattInterface* g, const bt_bdaddr_t& bda, int rssi,
                          uint8_t* adv_data) override {
    if (adv_data == nullptr) Fail("null advertising data reached an observer", kClientBase + 1);
    Seen(kClientBase + 1, {P(&bda), rssi, P(adv_data)});
    Done(g);
  }
  void ConnectCallback(BluetoothGattInterface* g, int conn_id, int status, int client_if,
                       const bt_bdaddr_t& bda) override {
    Seen(kClientBase + 2, {conn_id, status, client_if, P(&bda)});
    Done(g);
  }
  void DisconnectCallback(BluetoothGattInterface* g, int conn_id, int status,
                          int client_if, const bt_bdaddr_t& bda) override {
    Seen(kClientBase + 3, {conn_id, status, client_if, P(&bda)});
    Done(g);
  }
  void SearchCompleteCallback(BluetoothGattInterface* g, int conn_id, int status) override {
    Seen(kClientBase + 4, {conn_id, status});
    Done(g);
  }
  void RegisterForNotificationCallback(BluetoothGattInterface* g, int conn_id, int status,
                                       int registered, uint16_t handle) override {
    Seen(kClientBase + 5, {conn_id, status, registered, handle});
    Done(g);
  }
  void NotifyCallback(BluetoothGattInterface* g, int conn_id,
                      const btgatt_notify_params_t* params) override {
    Seen(kClientBase + 6, {conn_id, P(params)});
    Done(g);
  }
  void WriteCharacteristicCallback(BluetoothGattInterface* g, int conn_id, int status,
                                   uint16_t handle) override {
    Seen(kClientBase + 8, {conn_id, status, handle});
    Done(g);
  }
  void WriteDescriptorCallback(BluetoothGattInterface* g, int conn_id, int status,
                               uint16_t handle) override {
    Seen(kClientBase + 10, {conn_id, status, handle});
    Done(g);
  }
  void ListenCallback(BluetoothGattInterface* g, int status, int client_if) override {
    Seen(kClientBase + 13, {status, client_if});
    status_ = status;
    client_if_ = client_if;
    Done(g);
  }
  void MtuChangedCallback(BluetoothGattInterface* g, int conn_id, int status,
                          int mtu) override {
    Seen(kClientBase + 14, {conn_id, status, mtu});
    Done(g);
  }
  void MultiAdvEnableCallback(BluetoothGattInterface* g, int client_if, int status) override {
    Seen(kClientBase + 18, {client_if, status});
    Done(g);
  }
  void MultiAdvUpdateCallback(BluetoothGattInterface* g, int client_if, int status) override {
    Seen(kClientBase + 19, {client_if, status});
    Done(g);
  }
  void MultiAdvDataCallback(BluetoothGattInterface* g, int client_if, int status) override {
    Seen(kClientBase + 20, {client_if, status});
    Done(g);
  }
  void MultiAdvDisableCallback(BluetoothGattInterface* g, int client_if, int status) override {
    Seen(kClientBase + 21, {client_if, status});
    Done(g);
  }
  void GetGattDbCallback(BluetoothGattInterface* g, int conn_id, btgatt_db_element_t* db,
                         int size) override {
    Seen(kClientBase + 29, {conn_id, P(db), size});
    Done(g);
  }
  void ServicesRemovedCallback(BluetoothGattInterface* g, int conn_id,
                               uint16_t start_handle, uint16_t end_handle) override {
    Seen(kClientBase + 30, {conn_id, start_handle, end_handle});
    Done(g);
  }
  void ServicesAddedCallback(BluetoothGattInterface* g, int conn_id,
                             btgatt_db_element_t* added, int added_count) override {
    Seen(kClientBase + 31, {conn_id, P(added), added_count});
    Done(g);
  }

 private:
  void Done(BluetoothGattInterface* g) {
    if (g == nullptr) Fail("a client observer got no instance", g_expected.kind);
    semaphore_post(sem_);
    MaybeMutate(g, g_client_bases, g_client_registered,
                &BluetoothGattInterface::AddClientObserver,
                &BluetoothGattInterface::RemoveClientObserver);
  }

  semaphore_t* sem_;
  int status_ = 0;
  int client_if_ = 0;
};

class ServerObserver : public MutatingObserver<BluetoothGattInterface::ServerObserver> {
 public:

  ServerObserver() : sem_(semaphore_new(0)) {
    if (sem_ == nullptr) Fail("semaphore_new failed", -1);
  }
  ~ServerObserver() override { semaphore_free(sem_); }
  void Reset() {
    mutation_ = Mutation::kNone;
    while (semaphore_try_wait(sem_)) {
    }
  }

  void RegisterServerCallback(BluetoothGattInterface* g, int status, int server_if,
                              const bt_uuid_t& app_uuid) override {
    Seen(kServerBase + 0, {status, server_if, P(&app_uuid)});
    Record(status, server_if, srvc_handle_);
    Done(g);
  }
  void ConnectionCallback(BluetoothGattInterface* g, int conn_id, int server_if,
                          int connected, const bt_bdaddr_t& bda) override {
    Seen(kServerBase + 1, {conn_id, server_if, connected, P(&bda)});
    Done(g);
  }
  void ServiceAddedCallback(BluetoothGattInterface* g, int status, int server_if,
                            const btgatt_srvc_id_t& srvc_id, int srvc_handle) override {
    Seen(kServerBase + 2, {status, server_if, P(&srvc_id), srvc_handle});
    Record(status, server_if, srvc_handle);
    Done(g);
  }
  void CharacteristicAddedCallback(BluetoothGattInterface* g, int status, int server_if,
                                   const bt_uuid_t& uuid, int srvc_handle,
                                   int char_handle) override {
    Seen(kServerBase + 4, {status, server_if, P(&uuid), srvc_handle, char_handle});
    Record(status, server_if, srvc_handle);
    char_handle_ = char_handle;
    Done(g);
  }
  void DescriptorAddedCallback(BluetoothGattInterface* g, int status, int server_if,
                               const bt_uuid_t& uuid, int srvc_handle,
                               int desc_handle) override {
    Seen(kServerBase + 5, {status, server_if, P(&uuid), srvc_handle, desc_handle});
    Record(status, server_if, srvc_handle);
    desc_handle_ = desc_handle;
    Done(g);
  }
  void ServiceStartedCallback(BluetoothGattInterface* g, int status, int server_if,
                              int srvc_handle) override {
    Seen(kServerBase + 6, {status, server_if, srvc_handle});
    Record(status, server_if, srvc_handle);
    Done(g);
  }
  void ServiceStoppedCallback(BluetoothGattInterface* g, int status, int server_if,
                              int srvc_handle) override {
    Seen(kServerBase + 7, {status, server_if, srvc_handle});
    Record(status, server_if, srvc_handle);
    Done(g);
  }
  void ServiceDeletedCallback(BluetoothGattInterface* g, int status, int server_if,
                              int srvc_handle) override {
    Seen(kServerBase + 8, {status, server_if, srvc_handle});
    Record(status, server_if, srvc_handle);
    Done(g);
  }
  void RequestReadCallback(BluetoothGattInterface* g, int conn_id, int trans_id,
                           const bt_bdaddr_t& bda, int attr_handle, int offset,
                           bool is_long) override {
    Seen(kServerBase + 9, {conn_id, trans_id, P(&bda), attr_handle, offset, is_long});
    Done(g);
  }
  void RequestWriteCallback(BluetoothGattInterface* g, int conn_id, int trans_id,
                            const bt_bdaddr_t& bda, int attr_handle, int offset,
                            int length, bool need_rsp, bool is_prep,
                            uint8_t* value) override {
    Seen(kServerBase + 10, {conn_id, trans_id, P(&bda), attr_handle, offset, length,
                            need_rsp, is_prep, P(value)});
    // A server keeps what it is asked to write: the value has `length`
    // bytes by the HAL contract.
    if (value != nullptr && length > 0) {
      last_write_.assign(value, value + length);
    }
    Done(g);
  }
  void RequestExecWriteCallback(BluetoothGattInterface* g, int conn_id, int trans_id,
                                const bt_bdaddr_t& bda, int exec_write) override {
    Seen(kServerBase + 11, {conn_id, trans_id, P(&bda), exec_write});
    Done(g);
  }
  void ResponseConfirmationCallback(BluetoothGattInterface* g, int status,
                                    int handle) override {
    Seen(kServerBase + 12, {status, handle});
    Done(g);
  }
  void IndicationSentCallback(BluetoothGattInterface* g, int conn_id, int status) override {
    Seen(kServerBase + 13, {conn_id, status});
    Done(g);
  }
  void MtuChangedCallback(BluetoothGattInterface* g, int conn_id, int mtu) override {
    Seen(kServerBase + 15, {conn_id, mtu});
    Done(g);
  }

 private:
  void Record(int status, int server_if, int srvc_handle) {
    status_ = status;
    server_if_ = server_if;
    srvc_handle_ = srvc_handle;
  }
  void Done(BluetoothGattInterface* g) {
    if (g == nullptr) Fail("a server observer got no instance", g_expected.kind);
    semaphore_post(sem_);
    MaybeMutate(g, g_server_bases, g_server_registered,
                &BluetoothGattInterface::AddServerObserver,
                &BluetoothGattInterface::RemoveServerObserver);
  }

  semaphore_t* sem_;
  int status_ = 0;
  int server_if_ = 0;
  int srvc_handle_ = 0;
  int char_handle_ = 0;
  int desc_handle_ = 0;
  std::vector<uint8_t> last_write_;
};

// --- Arguments ---------------------------------------------------------------

// Heap copies of exactly the record's size, filled from the input, so that a
// read past the record is caught.
template <typename T>
std::unique_ptr<T> HeapRecord(fuzz::Input& in) {
  std::unique_ptr<T> record(new T);
  in.Bytes(record.get(), sizeof(T));
  return record;
}

// A record, or (one time in eight) none.
template <typename T>
std::unique_ptr<T> MaybeRecord(fuzz::Input& in) {
  if (in.Below(8) == 0) return nullptr;
  return HeapRecord<T>(in);
}

// A property array of `count` records whose values are heap blocks of
// exactly their length; negative lengths and null zero-length values occur.
struct Properties {
  std::vector<bt_property_t> records;
  std::vector<std::unique_ptr<uint8_t[]>> values;
};

void FillProperties(fuzz::Input& in, int count, Properties* out) {
  for (int i = 0; i < count; ++i) {
    bt_property_t record;
    record.type = static_cast<bt_property_type_t>(in.Below(4) == 0 ? in.Int() : in.Below(16));
    int len = static_cast<int>(in.Below(300));
    if (in.Below(8) == 0) len = -1 - static_cast<int>(in.Below(1u << 30));
    record.len = len;
    const size_t size = len > 0 ? static_cast<size_t>(len) : 0;
    std::unique_ptr<uint8_t[]> value(new uint8_t[size]);
    in.Bytes(value.get(), size);
    record.val = (len == 0 && in.Below(4) == 0) ? nullptr : value.get();
    out->records.push_back(record);
    out->values.push_back(std::move(value));
  }
}

int RegisteredCount(const bool* registered) {
  int count = 0;
  for (int i = 0; i < kPool; ++i) count += registered[i] ? 1 : 0;
  return count;
}

// After one callback: every registered observer was called once while the
// interface is present, none while it is absent.
void CheckFanOut(int kind, bool present, int registered) {
  if (!present && g_calls != 0) Fail("an observer was called while the interface was absent", kind);
  if (present && !g_list_changed && g_calls != registered) {
    Fail("not every registered observer was called exactly once", kind);
  }
}

void FireAdapterCallback(fuzz::Input& in) {
  const bt_callbacks_t* record = test_hal::AdapterCallbacks();
  if (record == nullptr) return;  // no Initialize reached init yet
  const bool present = BluetoothInterface::IsInitialized();
  const int registered = present ? RegisteredCount(g_adapter_registered) : 0;
  const int kind = static_cast<int>(in.Below(9));
  switch (kind) {
    case kAdapterState: {
      const int state = in.Int();
      Expect(kind, {state});
      record->adapter_state_changed_cb(static_cast<bt_state_t>(state));
      break;
    }
    case kAdapterProperties:
    case kRemoteProperties: {
      const int status = in.Int();
      const int count = static_cast<int>(in.Below(10)) - 2;
      Properties properties;
      FillProperties(in, count > 0 ? count : 0, &properties);
      bt_property_t* array = properties.records.empty() ? nullptr : properties.records.data();
      if (array != nullptr && in.Below(8) == 0) array = nullptr;
      if (kind == kAdapterProperties) {
        Expect(kind, {status, count, P(array)});
        record->adapter_properties_cb(static_cast<bt_status_t>(status), count, array);
      } else {
        auto address = MaybeRecord<bt_bdaddr_t>(in);
        Expect(kind, {status, P(address.get()), count, P(array)});
        record->remote_device_properties_cb(static_cast<bt_status_t>(status), address.get(),
                                            count, array);
      }
      break;
    }
    case kDiscoveryState: {
      const int state = in.Int();
      Expect(kind, {state});
      record->discovery_state_changed_cb(static_cast<bt_discovery_state_t>(state));
      break;
    }
    case kPinRequest: {
      auto address = MaybeRecord<bt_bdaddr_t>(in);
      auto name = MaybeRecord<bt_bdname_t>(in);
      const uint32_t cod = in.U32();
      const bool min16 = in.Bool();
      Expect(kind, {P(address.get()), P(name.get()), cod, min16});
      record->pin_request_cb(address.get(), name.get(), cod, min16);
      break;
    }
    case kSspRequest: {
      auto address = MaybeRecord<bt_bdaddr_t>(in);
      auto name = MaybeRecord<bt_bdname_t>(in);
      const uint32_t cod = in.U32();
      const int variant = in.Int();
      const uint32_t pass_key = in.U32();
      Expect(kind, {P(address.get()), P(name.get()), cod, variant, pass_key});
      record->ssp_request_cb(address.get(), name.get(), cod,
                             static_cast<bt_ssp_variant_t>(variant), pass_key);
      break;
    }
    case kBondState: {
      const int status = in.Int();
      auto address = MaybeRecord<bt_bdaddr_t>(in);
      const int state = in.Int();
      Expect(kind, {status, P(address.get()), state});
      record->bond_state_changed_cb(static_cast<bt_status_t>(status), address.get(),
                                    static_cast<bt_bond_state_t>(state));
      break;
    }
    case kAclState: {
      const int status = in.Int();
      auto address = HeapRecord<bt_bdaddr_t>(in);  // guarded by a fatal check
      const int state = in.Int();
      Expect(kind, {status, P(address.get()), state});
      record->acl_state_changed_cb(static_cast<bt_status_t>(status), address.get(),
                                   static_cast<bt_acl_state_t>(state));
      break;
    }
    case kThreadEvent: {
      Expect(kind, {});
      record->thread_evt_cb(static_cast<bt_cb_thread_evt>(in.Int()));
      // The thread event reaches no observer, present or not.
      if (g_calls != 0) Fail("the thread event reached an observer", kind);
      return;
    }
  }
  CheckFanOut(kind, present, registered);
}

void FireClientCallback(fuzz::Input& in) {
  const btgatt_callbacks_t* callbacks = test_hal::GattCallbacks();
  if (callbacks == nullptr || callbacks->client == nullptr) return;
  const btgatt_client_callbacks_t* t = callbacks->client;
  const bool present = BluetoothGattInterface::IsInitialized();
  const int registered = present ? RegisteredCount(g_client_registered) : 0;
  const int position = static_cast<int>(in.Below(32));
  const int kind = kClientBase + position;
  const int a = in.Int();
  const int b = in.Int();
  const int c = in.Int();
  switch (position) {
    case 0: {
      auto uuid = HeapRecord<bt_uuid_t>(in);
      Expect(kind, {a, b, P(uuid.get())});
      t->register_client_cb(a, b, uuid.get());
      break;
    }
    case 1: {
      auto bda = HeapRecord<bt_bdaddr_t>(in);
      // The advertising data has no length of its own; 62 bytes is the most a
      // legacy advertisement and scan response carry together.
      std::unique_ptr<uint8_t[]> adv(new uint8_t[62]);
      in.Bytes(adv.get(), 62);
      Expect(kind, {P(bda.get()), a, P(adv.get())});
      t->scan_result_cb(bda.get(), a, adv.get());
      break;
    }
    case 2:
    case 3: {
      auto bda = HeapRecord<bt_bdaddr_t>(in);
      Expect(kind, {a, b, c, P(bda.get())});
      (position == 2 ? t->open_cb : t->close_cb)(a, b, c, bda.get());
      break;
    }
    case 4:
      Expect(kind, {a, b});
      t->search_complete_cb(a, b);
      break;
    case 5: {
      const uint16_t handle = in.U16();
      // The HAL passes (conn_id, registered, status, handle); observers get
      // status before registered.
      Expect(kind, {a, c, b, handle});
      t->register_for_notification_cb(a, b, c, handle);
      break;
    }
    case 6: {
      auto params = MaybeRecord<btgatt_notify_params_t>(in);
      Expect(kind, {a, P(params.get())});
      t->notify_cb(a, params.get());
      break;
    }
    case 8:
    case 10: {
      const uint16_t handle = in.U16();
      Expect(kind, {a, b, handle});
      (position == 8 ? t->write_characteristic_cb : t->write_descriptor_cb)(a, b, handle);
      break;
    }
    case 13:
      Expect(kind, {a, b});
      t->listen_cb(a, b);
      break;
    case 14:
      Expect(kind, {a, b, c});
      t->configure_mtu_cb(a, b, c);
      break;
    case 18:
    case 19:
    case 20:
    case 21: {
      multi_adv_enable_callback fn = position == 18   ? t->multi_adv_enable_cb
                                     : position == 19 ? t->multi_adv_update_cb
                                     : position == 20 ? t->multi_adv_data_cb
                                                      : t->multi_adv_disable_cb;
      Expect(kind, {a, b});
      fn(a, b);
      break;
    }
    case 29:
    case 31: {
      const int count = static_cast<int>(in.Below(6));
      std::vector<btgatt_db_element_t> db(static_cast<size_t>(count));
      for (auto& element : db) in.Bytes(&element, sizeof(element));
      btgatt_db_element_t* pointer = db.empty() || in.Below(8) == 0 ? nullptr : db.data();
      // The count handed over may disagree with the array; the layer passes
      // both on without reading the array.
      const int size = in.Below(4) == 0 ? a : count;
      Expect(kind, {b, P(pointer), size});
      (position == 29 ? t->get_gatt_db_cb : t->services_added_cb)(b, pointer, size);
      break;
    }
    case 30: {
      const uint16_t start = in.U16();
      const uint16_t end = in.U16();
      Expect(kind, {a, start, end});
      t->services_removed_cb(a, start, end);
      break;
    }
    default: {
      // Positions the layer leaves empty: the HAL skips a null entry, so the
      // layer must have left every one of them null.
      const void* const* entries = reinterpret_cast<const void* const*>(t);
      if (entries[position] != nullptr) Fail("a client table entry that must be empty is set", kind);
      return;
    }
  }
  CheckFanOut(kind, present, registered);
}

void FireServerCallback(fuzz::Input& in) {
  const btgatt_callbacks_t* callbacks = test_hal::GattCallbacks();
  if (callbacks == nullptr || callbacks->server == nullptr) return;
  const btgatt_server_callbacks_t* t = callbacks->server;
  const bool present = BluetoothGattInterface::IsInitialized();
  const int registered = present ? RegisteredCount(g_server_registered) : 0;
  const int position = static_cast<int>(in.Below(16));
  const int kind = kServerBase + position;
  const int a = in.Int();
  const int b = in.Int();
  const int c = in.Int();
  const int d = in.Int();
  switch (position) {
    case 0: {
      auto uuid = HeapRecord<bt_uuid_t>(in);
      Expect(kind, {a, b, P(uuid.get())});
      t->register_server_cb(a, b, uuid.get());
      break;
    }
    case 1: {
      auto bda = HeapRecord<bt_bdaddr_t>(in);
      Expect(kind, {a, b, c, P(bda.get())});
      t->connection_cb(a, b, c, bda.get());
      break;
    }
    case 2: {
      auto srvc = HeapRecord<btgatt_srvc_id_t>(in);
      Expect(kind, {a, b, P(srvc.get()), c});
      t->service_added_cb(a, b, srvc.get(), c);
      break;
    }
    case 4:
    case 5: {
      auto uuid = HeapRecord<bt_uuid_t>(in);
      Expect(kind, {a, b, P(uuid.get()), c, d});
      (position == 4 ? t->characteristic_added_cb : t->descriptor_added_cb)(a, b, uuid.get(),
                                                                           c, d);
      break;
    }
    case 6:
    case 7:
    case 8: {
      service_started_callback fn = position == 6   ? t->service_started_cb
                                    : position == 7 ? t->service_stopped_cb
                                                    : t->service_deleted_cb;
      Expect(kind, {a, b, c});
      fn(a, b, c);
      break;
    }
    case 9: {
      auto bda = HeapRecord<bt_bdaddr_t>(in);
      const int offset = in.Int();
      const bool is_long = in.Bool();
      Expect(kind, {a, b, P(bda.get()), c, offset, is_long});
      t->request_read_cb(a, b, bda.get(), c, offset, is_long);
      break;
    }
    case 10: {
      auto bda = HeapRecord<bt_bdaddr_t>(in);
      const int offset = in.Int();
      const bool need_rsp = in.Bool();
      const bool is_prep = in.Bool();
      int length = static_cast<int>(in.Below(BTGATT_MAX_ATTR_LEN + 1));
      std::unique_ptr<uint8_t[]> value(new uint8_t[static_cast<size_t>(length)]);
      in.Bytes(value.get(), static_cast<size_t>(length));
      uint8_t* pointer = value.get();
      if (in.Below(8) == 0) {
        pointer = nullptr;  // no value: nothing to read, whatever the length
      } else if (in.Below(8) == 0) {
        length = -1 - static_cast<int>(in.Below(1000));  // a nonsense length
      }
      Expect(kind, {a, b, P(bda.get()), c, offset, length, need_rsp, is_prep, P(pointer)});
      t->request_write_cb(a, b, bda.get(), c, offset, length, need_rsp, is_prep, pointer);
      break;
    }
    case 11: {
      auto bda = HeapRecord<bt_bdaddr_t>(in);
      Expect(kind, {a, b, P(bda.get()), c});
      t->request_exec_write_cb(a, b, bda.get(), c);
      break;
    }
    case 12:
      Expect(kind, {a, b});
      t->response_confirmation_cb(a, b);
      break;
    case 13:
      Expect(kind, {a, b});
      t->indication_sent_cb(a, b);
      break;
    case 15:
      Expect(kind, {a, b});
      t->mtu_changed_cb(a, b);
      break;
    default: {
      const void* const* entries = reinterpret_cast<const void* const*>(t);
      if (entries[position] != nullptr) Fail("a server table entry that must be empty is set", kind);
      return;
    }
  }
  CheckFanOut(kind, present, registered);
}

// --- Bring-up and observers -------------------------------------------------

void InitializeAdapter(fuzz::Input& in) {
  if (BluetoothInterface::IsInitialized()) return;  // twice is a fatal misuse
  test_hal::Reset();
  int open_result = 0;
  bt_status_t init_result = BT_STATUS_SUCCESS;
  bt_status_t callouts_result = BT_STATUS_SUCCESS;
  bool table_offered = true;
  if (in.Below(4) == 0) {
    switch (in.Below(4)) {
      case 0:
        open_result = in.Int();
        break;
      case 1:
        init_result = static_cast<bt_status_t>(in.Int());
        break;
      case 2:
        callouts_result = static_cast<bt_status_t>(in.Int());
        break;
      default:
        table_offered = false;
        break;
    }
  }
  test_hal::SetOpenResult(open_result);
  test_hal::SetInitResult(init_result);
  test_hal::SetOsCalloutsResult(callouts_result);
  test_hal::SetAdapterTableOffered(table_offered);
  const bool expected = open_result == 0 && table_offered &&
                        init_result == BT_STATUS_SUCCESS &&
                        callouts_result == BT_STATUS_SUCCESS;
  const bool result = BluetoothInterface::Initialize();
  if (result != expected) Fail("Initialize disagrees with the bring-up steps' results", -1);
  if (result != BluetoothInterface::IsInitialized()) Fail("IsInitialized disagrees with Initialize", -1);
  // A bring-up that stored the adapter table and then failed cleans it up.
  const bool table_stored = open_result == 0 && table_offered;
  const int cleanups_expected = (!result && table_stored) ? 1 : 0;
  if (test_hal::CleanupCount() != cleanups_expected) Fail("the HAL's cleanup ran the wrong number of times", -1);
  test_hal::SetOpenResult(0);
  test_hal::SetInitResult(BT_STATUS_SUCCESS);
  test_hal::SetOsCalloutsResult(BT_STATUS_SUCCESS);
  test_hal::SetAdapterTableOffered(true);
  for (int i = 0; i < kPool; ++i) g_adapter_registered[i] = false;
  if (result) {
    // The fixtures register right after Initialize.
    const int observers = static_cast<int>(in.Below(kPool + 1));
    for (int i = 0; i < observers; ++i) {
      BluetoothInterface::Get()->AddObserver(g_adapter_observers[i]);
      g_adapter_registered[i] = true;
    }
  }
}

void CleanUpAdapter() {
  if (!BluetoothInterface::IsInitialized()) return;
  const int before = test_hal::CleanupCount();
  BluetoothInterface::CleanUp();
  if (BluetoothInterface::IsInitialized()) Fail("adapter interface present after CleanUp", -1);
  if (test_hal::CleanupCount() != before + 1) Fail("CleanUp did not run the HAL's cleanup once", -1);
  for (int i = 0; i < kPool; ++i) g_adapter_registered[i] = false;
}

void InitializeGatt(fuzz::Input& in) {
  // Needs the adapter interface (its Get is fatal otherwise); twice is fatal.
  if (!BluetoothInterface::IsInitialized() || BluetoothGattInterface::IsInitialized()) return;
  bool offered = true;
  bt_status_t init_result = BT_STATUS_SUCCESS;
  if (in.Below(4) == 0) {
    if (in.Bool()) {
      offered = false;
    } else {
      init_result = static_cast<bt_status_t>(in.Int());
    }
  }
  test_hal::SetGattProfileOffered(offered);
  test_hal::SetGattInitResult(init_result);
  const int cleanups_before = test_hal::GattCleanupCount();
  const bool expected = offered && init_result == BT_STATUS_SUCCESS;
  const bool result = BluetoothGattInterface::Initialize();
  if (result != expected) Fail("GATT Initialize disagrees with the profile's results", -1);
  if (result != BluetoothGattInterface::IsInitialized()) Fail("GATT IsInitialized disagrees with Initialize", -1);
  if (test_hal::GattCleanupCount() != cleanups_before) Fail("a GATT bring-up ran the profile's cleanup", -1);
  test_hal::SetGattProfileOffered(true);
  test_hal::SetGattInitResult(BT_STATUS_SUCCESS);
  for (int i = 0; i < kPool; ++i) {
    g_client_registered[i] = false;
    g_server_registered[i] = false;
  }
  if (result) {
    BluetoothGattInterface* gatt = BluetoothGattInterface::Get();
    if (gatt->GetClientHALInterface() != test_hal::GattProfileTable()->client ||
        gatt->GetServerHALInterface() != test_hal::GattProfileTable()->server) {
      Fail("the GATT interface hands out other tables than the profile's", -1);
    }
    const int clients = static_cast<int>(in.Below(kPool + 1));
    const int servers = static_cast<int>(in.Below(kPool + 1));
    for (int i = 0; i < clients; ++i) {
      gatt->AddClientObserver(g_client_observers[i]);
      g_client_registered[i] = true;
    }
    for (int i = 0; i < servers; ++i) {
      gatt->AddServerObserver(g_server_observers[i]);
      g_server_registered[i] = true;
    }
  }
}

void CleanUpGatt() {
  if (!BluetoothGattInterface::IsInitialized()) return;
  const int before = test_hal::GattCleanupCount();
  BluetoothGattInterface::CleanUp();
  if (BluetoothGattInterface::IsInitialized()) Fail("GATT interface present after CleanUp", -1);
  if (test_hal::GattCleanupCount() != before + 1) Fail("GATT CleanUp did not run the profile's cleanup once", -1);
  for (int i = 0; i < kPool; ++i) {
    g_client_registered[i] = false;
    g_server_registered[i] = false;
  }
}

// Adds or withdraws one pool observer from the test thread, outside any
// walk, as the fixtures do.
void ChangeObserver(fuzz::Input& in) {
  const int which = static_cast<int>(in.Below(3));
  const int index = static_cast<int>(in.Below(kPool));
  const bool add = in.Bool();
  if (which == 0) {
    if (!BluetoothInterface::IsInitialized()) return;
    BluetoothInterface* adapter = BluetoothInterface::Get();
    if (add && !g_adapter_registered[index]) {
      adapter->AddObserver(g_adapter_observers[index]);
      g_adapter_registered[index] = true;
    } else if (!add) {
      adapter->RemoveObserver(g_adapter_observers[index]);
      g_adapter_registered[index] = false;
    }
    return;
  }
  if (!BluetoothGattInterface::IsInitialized()) return;
  BluetoothGattInterface* gatt = BluetoothGattInterface::Get();
  if (which == 1) {
    if (add && !g_client_registered[index]) {
      gatt->AddClientObserver(g_client_observers[index]);
      g_client_registered[index] = true;
    } else if (!add) {
      gatt->RemoveClientObserver(g_client_observers[index]);
      g_client_registered[index] = false;
    }
  } else {
    if (add && !g_server_registered[index]) {
      gatt->AddServerObserver(g_server_observers[index]);
      g_server_registered[index] = true;
    } else if (!add) {
      gatt->RemoveServerObserver(g_server_observers[index]);
      g_server_registered[index] = false;
    }
  }
}

// Arms a GATT observer to change its list at its next notification.
void ArmMutation(fuzz::Input& in) {
  const bool client = in.Bool();
  const int index = static_cast<int>(in.Below(kPool));
  const Mutation mutation = static_cast<Mutation>(in.Below(4));
  const int other = static_cast<int>(in.Below(kPool));
  if (client) {
    g_client_observers[index]->Arm(mutation, other);
  } else {
    g_server_observers[index]->Arm(mutation, other);
  }
}

void SetVerbosity(fuzz::Input& in) {
  logging::SetVerboseLevel("bluetooth_interface", static_cast<int>(in.Below(3)));
  logging::SetVerboseLevel("bluetooth_gatt_interface", static_cast<int>(in.Below(3)));
}

void Fire(fuzz::Input& in) {
  switch (in.Below(3)) {
    case 0:
      FireAdapterCallback(in);
      break;
    case 1:
      FireClientCallback(in);
      break;
    default:
      FireServerCallback(in);
      break;
  }
}

void SetUpOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  setenv("BT_HAL_MODULE", test_hal::kTestHalPath, 1);
  // Trace lines are formatted (that is what is being fuzzed) but not
  // written: writing thousands of lines per second would only slow the run.
  logging::SetMinSeverity(logging::ERROR);
  for (int i = 0; i < kPool; ++i) {
    g_adapter_observers[i] = new AdapterObserver();
    g_client_observers[i] = new ClientObserver();
    g_server_observers[i] = new ServerObserver();
    g_client_bases[i] = g_client_observers[i];
    g_server_bases[i] = g_server_observers[i];
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetUpOnce();
  fuzz::Input in(data, size);
  logging::SetVerboseLevel("bluetooth_interface", 0);
  logging::SetVerboseLevel("bluetooth_gatt_interface", 0);
  for (int i = 0; i < kPool; ++i) {
    g_adapter_observers[i]->Reset();
    g_client_observers[i]->Reset();
    g_server_observers[i]->Reset();
  }
  int steps = 0;
  while (!in.empty() && steps++ < 256) {
    switch (in.Below(16)) {
      case 0:
        InitializeAdapter(in);
        break;
      case 1:
        CleanUpAdapter();
        break;
      case 2:
        InitializeGatt(in);
        break;
      case 3:
        CleanUpGatt();
        break;
      case 4:
        ChangeObserver(in);
        break;
      case 5:
        ArmMutation(in);
        break;
      case 6:
        SetVerbosity(in);
        break;
      case 7: {
        // From a thread of its own, as a HAL delivers.
        test_hal::RunOnHalThread([&in] { Fire(in); });
        break;
      }
      default:
        Fire(in);
        break;
    }
  }
  // Each input starts from nothing: both interfaces absent.
  CleanUpGatt();
  CleanUpAdapter();
  return 0;
}
