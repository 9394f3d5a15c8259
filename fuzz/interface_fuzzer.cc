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
#include <limits>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bthal_view/entries.h"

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
int g_calls = 0;              // observer calls seen for the current callback
bool g_list_changed = false;  // an observer changed a list during the walk

void Expect(int kind, std::initializer_list<int64_t> values) {
  g_expected = Expectation();
  g_expected.kind = kind;
  for (int64_t v : values) g_expected.values[g_expected.count++] = v;
  g_calls = 0;
  g_list_changed = false;
}

void Seen(int kind, std::initializer_list<int64_t> values) {
  if (kind != g_expected.kind)
    Fail("observer method of another callback called", kind);
  if (values.size() != g_expected.count) Fail("argument count differs", kind);
  size_t i = 0;
  for (int64_t v : values) {
    if (v != g_expected.values[i]) {
      fprintf(stderr,
              "interface_fuzzer: value %zu is %lld, the HAL passed %lld\n", i,
              static_cast<long long>(v),
              static_cast<long long>(g_expected.values[i]));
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

// Callback kinds in failure messages: the table's base plus the entry's
// position in it (bthal/entries.h).
enum Kind : int {
  kAdapterBase = 0,   // + position in the adapter callbacks record
  kClientBase = 100,  // + position in the client table
  kServerBase = 200,  // + position in the server table
};

template <auto M>
constexpr int KindOf() {
  using T = typename bthal_view::Entry<M>::table;
  constexpr int base = std::is_same_v<T, bt_callbacks_t> ? kAdapterBase
                       : std::is_same_v<T, btgatt_client_callbacks_t>
                           ? kClientBase
                           : kServerBase;
  return base + bthal_view::Entry<M>::position;
}

constexpr int kAdapterState =
    KindOf<&bt_callbacks_t::adapter_state_changed_cb>();
constexpr int kAdapterProperties =
    KindOf<&bt_callbacks_t::adapter_properties_cb>();
constexpr int kRemoteProperties =
    KindOf<&bt_callbacks_t::remote_device_properties_cb>();
constexpr int kDiscoveryState =
    KindOf<&bt_callbacks_t::discovery_state_changed_cb>();
constexpr int kPinRequest = KindOf<&bt_callbacks_t::pin_request_cb>();
constexpr int kSspRequest = KindOf<&bt_callbacks_t::ssp_request_cb>();
constexpr int kBondState = KindOf<&bt_callbacks_t::bond_state_changed_cb>();
constexpr int kAclState = KindOf<&bt_callbacks_t::acl_state_changed_cb>();

// An observer of entry M saw `values`.
template <auto M>
void Seen(std::initializer_list<int64_t> values) {
  Seen(KindOf<M>(), values);
}

using Client = btgatt_client_callbacks_t;
using Server = btgatt_server_callbacks_t;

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
      properties_ =
          property_copy_array(properties, static_cast<size_t>(num_properties));
      count_ = num_properties;
      for (int i = 0; i < count_; ++i) {
        const bt_property_t& source = properties[i];
        const bt_property_t& copy = properties_[i];
        if (copy.type != source.type)
          Fail("property copy changed the type", kAdapterProperties);
        if (source.len >= 0) {
          if (copy.len != source.len)
            Fail("property copy changed the length", kAdapterProperties);
          if (!property_equals(&copy, &source))
            Fail("property copy differs from its source", kAdapterProperties);
        } else if (copy.len != 0) {
          Fail("a negative length was not copied as an empty value",
               kAdapterProperties);
        }
        if (copy.len > 0 && copy.val == source.val)
          Fail("property copy shares its value", kAdapterProperties);
      }
    }
    semaphore_post(sem_);
  }
  void RemoteDevicePropertiesChangedCallback(
      bt_status_t status, bt_bdaddr_t* remote_bd_addr, int num_properties,
      bt_property_t* properties) override {
    Seen(kRemoteProperties,
         {I(status), P(remote_bd_addr), num_properties, P(properties)});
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
    Seen(kSspRequest,
         {P(remote_bd_addr), P(bd_name), cod, I(pairing_variant), pass_key});
  }
  void BondStateChangedCallback(bt_status_t status, bt_bdaddr_t* remote_bd_addr,
                                bt_bond_state_t state) override {
    Seen(kBondState, {I(status), P(remote_bd_addr), I(state)});
  }
  void AclStateChangedCallback(bt_status_t status, bt_bdaddr_t* remote_bd_addr,
                               bt_acl_state_t state) override {
    if (remote_bd_addr == nullptr)
      Fail("null ACL address reached an observer", kAclState);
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
  void MaybeMutate(BluetoothGattInterface* gatt_iface, Base* const* pool,
                   bool* registered, void (BluetoothGattInterface::*add)(Base*),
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

class ClientObserver
    : public MutatingObserver<BluetoothGattInterface::ClientObserver> {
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

  void RegisterClientCallback(BluetoothGattInterface* g, int status,
                              int client_if,
                              const bt_uuid_t& app_uuid) override {
    Seen<&Client::register_client_cb>({status, client_if, P(&app_uuid)});
    status_ = status;
    client_if_ = client_if;
    Done(g);
  }
  void ScanResultCallback(BluetoothGattInterface* g, const bt_bdaddr_t& bda,
                          int rssi, uint8_t* adv_data) override {
    if (adv_data == nullptr)
      Fail("null advertising data reached an observer",
           KindOf<&Client::scan_result_cb>());
    Seen<&Client::scan_result_cb>({P(&bda), rssi, P(adv_data)});
    Done(g);
  }
  void ConnectCallback(BluetoothGattInterface* g, int conn_id, int status,
                       int client_if, const bt_bdaddr_t& bda) override {
    Seen<&Client::open_cb>({conn_id, status, client_if, P(&bda)});
    Done(g);
  }
  void DisconnectCallback(BluetoothGattInterface* g, int conn_id, int status,
                          int client_if, const bt_bdaddr_t& bda) override {
    Seen<&Client::close_cb>({conn_id, status, client_if, P(&bda)});
    Done(g);
  }
  void SearchCompleteCallback(BluetoothGattInterface* g, int conn_id,
                              int status) override {
    Seen<&Client::search_complete_cb>({conn_id, status});
    Done(g);
  }
  void RegisterForNotificationCallback(BluetoothGattInterface* g, int conn_id,
                                       int status, int registered,
                                       uint16_t handle) override {
    // The HAL passes (conn_id, registered, status, handle); observers get
    // status before registered.
    Seen<&Client::register_for_notification_cb>(
        {conn_id, registered, status, handle});
    Done(g);
  }
  void NotifyCallback(BluetoothGattInterface* g, int conn_id,
                      const btgatt_notify_params_t* params) override {
    Seen<&Client::notify_cb>({conn_id, P(params)});
    Done(g);
  }
  void WriteCharacteristicCallback(BluetoothGattInterface* g, int conn_id,
                                   int status, uint16_t handle) override {
    Seen<&Client::write_characteristic_cb>({conn_id, status, handle});
    Done(g);
  }
  void WriteDescriptorCallback(BluetoothGattInterface* g, int conn_id,
                               int status, uint16_t handle) override {
    Seen<&Client::write_descriptor_cb>({conn_id, status, handle});
    Done(g);
  }
  void ListenCallback(BluetoothGattInterface* g, int status,
                      int client_if) override {
    Seen<&Client::listen_cb>({status, client_if});
    status_ = status;
    client_if_ = client_if;
    Done(g);
  }
  void MtuChangedCallback(BluetoothGattInterface* g, int conn_id, int status,
                          int mtu) override {
    Seen<&Client::configure_mtu_cb>({conn_id, status, mtu});
    Done(g);
  }
  void MultiAdvEnableCallback(BluetoothGattInterface* g, int client_if,
                              int status) override {
    Seen<&Client::multi_adv_enable_cb>({client_if, status});
    Done(g);
  }
  void MultiAdvUpdateCallback(BluetoothGattInterface* g, int client_if,
                              int status) override {
    Seen<&Client::multi_adv_update_cb>({client_if, status});
    Done(g);
  }
  void MultiAdvDataCallback(BluetoothGattInterface* g, int client_if,
                            int status) override {
    Seen<&Client::multi_adv_data_cb>({client_if, status});
    Done(g);
  }
  void MultiAdvDisableCallback(BluetoothGattInterface* g, int client_if,
                               int status) override {
    Seen<&Client::multi_adv_disable_cb>({client_if, status});
    Done(g);
  }
  void GetGattDbCallback(BluetoothGattInterface* g, int conn_id,
                         btgatt_db_element_t* db, int size) override {
    Seen<&Client::get_gatt_db_cb>({conn_id, P(db), size});
    Done(g);
  }
  void ServicesRemovedCallback(BluetoothGattInterface* g, int conn_id,
                               uint16_t start_handle,
                               uint16_t end_handle) override {
    Seen<&Client::services_removed_cb>({conn_id, start_handle, end_handle});
    Done(g);
  }
  void ServicesAddedCallback(BluetoothGattInterface* g, int conn_id,
                             btgatt_db_element_t* added,
                             int added_count) override {
    Seen<&Client::services_added_cb>({conn_id, P(added), added_count});
    Done(g);
  }

 private:
  void Done(BluetoothGattInterface* g) {
    if (g == nullptr)
      Fail("a client observer got no instance", g_expected.kind);
    semaphore_post(sem_);
    MaybeMutate(g, g_client_bases, g_client_registered,
                &BluetoothGattInterface::AddClientObserver,
                &BluetoothGattInterface::RemoveClientObserver);
  }

  semaphore_t* sem_;
  int status_ = 0;
  int client_if_ = 0;
};

class ServerObserver
    : public MutatingObserver<BluetoothGattInterface::ServerObserver> {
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

  void RegisterServerCallback(BluetoothGattInterface* g, int status,
                              int server_if,
                              const bt_uuid_t& app_uuid) override {
    Seen<&Server::register_server_cb>({status, server_if, P(&app_uuid)});
    Record(status, server_if, srvc_handle_);
    Done(g);
  }
  void ConnectionCallback(BluetoothGattInterface* g, int conn_id, int server_if,
                          int connected, const bt_bdaddr_t& bda) override {
    Seen<&Server::connection_cb>({conn_id, server_if, connected, P(&bda)});
    Done(g);
  }
  void ServiceAddedCallback(BluetoothGattInterface* g, int status,
                            int server_if, const btgatt_srvc_id_t& srvc_id,
                            int srvc_handle) override {
    Seen<&Server::service_added_cb>(
        {status, server_if, P(&srvc_id), srvc_handle});
    Record(status, server_if, srvc_handle);
    Done(g);
  }
  void CharacteristicAddedCallback(BluetoothGattInterface* g, int status,
                                   int server_if, const bt_uuid_t& uuid,
                                   int srvc_handle, int char_handle) override {
    Seen<&Server::characteristic_added_cb>(
        {status, server_if, P(&uuid), srvc_handle, char_handle});
    Record(status, server_if, srvc_handle);
    char_handle_ = char_handle;
    Done(g);
  }
  void DescriptorAddedCallback(BluetoothGattInterface* g, int status,
                               int server_if, const bt_uuid_t& uuid,
                               int srvc_handle, int desc_handle) override {
    Seen<&Server::descriptor_added_cb>(
        {status, server_if, P(&uuid), srvc_handle, desc_handle});
    Record(status, server_if, srvc_handle);
    desc_handle_ = desc_handle;
    Done(g);
  }
  void ServiceStartedCallback(BluetoothGattInterface* g, int status,
                              int server_if, int srvc_handle) override {
    Seen<&Server::service_started_cb>({status, server_if, srvc_handle});
    Record(status, server_if, srvc_handle);
    Done(g);
  }
  void ServiceStoppedCallback(BluetoothGattInterface* g, int status,
                              int server_if, int srvc_handle) override {
    Seen<&Server::service_stopped_cb>({status, server_if, srvc_handle});
    Record(status, server_if, srvc_handle);
    Done(g);
  }
  void ServiceDeletedCallback(BluetoothGattInterface* g, int status,
                              int server_if, int srvc_handle) override {
    Seen<&Server::service_deleted_cb>({status, server_if, srvc_handle});
    Record(status, server_if, srvc_handle);
    Done(g);
  }
  void RequestReadCallback(BluetoothGattInterface* g, int conn_id, int trans_id,
                           const bt_bdaddr_t& bda, int attr_handle, int offset,
                           bool is_long) override {
    Seen<&Server::request_read_cb>(
        {conn_id, trans_id, P(&bda), attr_handle, offset, is_long});
    Done(g);
  }
  void RequestWriteCallback(BluetoothGattInterface* g, int conn_id,
                            int trans_id, const bt_bdaddr_t& bda,
                            int attr_handle, int offset, int length,
                            bool need_rsp, bool is_prep,
                            uint8_t* value) override {
    Seen<&Server::request_write_cb>({conn_id, trans_id, P(&bda), attr_handle,
                                     offset, length, need_rsp, is_prep,
                                     P(value)});
    // A server keeps what it is asked to write: the value has `length`
    // bytes by the HAL contract.
    if (value != nullptr && length > 0) {
      last_write_.assign(value, value + length);
    }
    Done(g);
  }
  void RequestExecWriteCallback(BluetoothGattInterface* g, int conn_id,
                                int trans_id, const bt_bdaddr_t& bda,
                                int exec_write) override {
    Seen<&Server::request_exec_write_cb>(
        {conn_id, trans_id, P(&bda), exec_write});
    Done(g);
  }
  void ResponseConfirmationCallback(BluetoothGattInterface* g, int status,
                                    int handle) override {
    Seen<&Server::response_confirmation_cb>({status, handle});
    Done(g);
  }
  void IndicationSentCallback(BluetoothGattInterface* g, int conn_id,
                              int status) override {
    Seen<&Server::indication_sent_cb>({conn_id, status});
    Done(g);
  }
  void MtuChangedCallback(BluetoothGattInterface* g, int conn_id,
                          int mtu) override {
    Seen<&Server::mtu_changed_cb>({conn_id, mtu});
    Done(g);
  }

 private:
  void Record(int status, int server_if, int srvc_handle) {
    status_ = status;
    server_if_ = server_if;
    srvc_handle_ = srvc_handle;
  }
  void Done(BluetoothGattInterface* g) {
    if (g == nullptr)
      Fail("a server observer got no instance", g_expected.kind);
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
    record.type = static_cast<bt_property_type_t>(
        in.Below(4) == 0 ? in.Int() : in.Below(16));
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
  if (!present && g_calls != 0)
    Fail("an observer was called while the interface was absent", kind);
  if (present && !g_list_changed && g_calls != registered) {
    Fail("not every registered observer was called exactly once", kind);
  }
}

// --- Firing a callback of the entry list ------------------------------------

// Record arguments the layer hands to observers by reference, or guards
// with a fatal check, are always valid; any other record may be null.
template <auto M>
constexpr bool kRecordsNeverNull =
    !std::is_same_v<typename bthal_view::Entry<M>::table, bt_callbacks_t>;
template <>
constexpr bool kRecordsNeverNull<&bt_callbacks_t::acl_state_changed_cb> = true;
template <>
constexpr bool kRecordsNeverNull<&btgatt_client_callbacks_t::notify_cb> = false;

// The values an argument carries, as the observers must see them.
template <typename T>
int64_t Value(T v) {
  if constexpr (std::is_pointer_v<T>) {
    return P(v);
  } else if constexpr (std::is_enum_v<T>) {
    return I(v);
  } else {
    return static_cast<int64_t>(v);
  }
}

// What the arguments of one callback point into; lives until the call has
// returned.
struct Buffers {
  Properties properties;
  std::vector<std::shared_ptr<void>> blocks;
  void* array = nullptr;     // the entry's ARRAY
  int count = 0;             // its COUNT
  uint8_t* bytes = nullptr;  // the entry's BYTES
  int64_t length = 0;        // its LENGTH
};

template <typename T>
T* Keep(Buffers& buffers, std::unique_ptr<T> block) {
  T* raw = block.get();
  buffers.blocks.emplace_back(std::move(block));
  return raw;
}

uint8_t* KeepBytes(Buffers& buffers, size_t size) {
  std::shared_ptr<uint8_t> block(new uint8_t[size],
                                 std::default_delete<uint8_t[]>());
  buffers.blocks.push_back(block);
  return block.get();
}

// The ARRAY of element type `U` and its COUNT. A properties report's count
// is truthful (the contract says a positive count comes with that many
// records) and sometimes negative; a database's may disagree with the
// array, which the layer passes on without reading.
template <typename U>
void MakeArray(fuzz::Input& in, Buffers& b) {
  if constexpr (std::is_same_v<U, bt_property_t>) {
    const int count = static_cast<int>(in.Below(10)) - 2;
    FillProperties(in, count > 0 ? count : 0, &b.properties);
    bt_property_t* array =
        b.properties.records.empty() ? nullptr : b.properties.records.data();
    if (array != nullptr && in.Below(8) == 0) array = nullptr;
    b.array = array;
    b.count = count;
  } else {
    const int count = static_cast<int>(in.Below(6));
    auto elements =
        std::make_shared<std::vector<U>>(static_cast<size_t>(count));
    for (auto& element : *elements) in.Bytes(&element, sizeof(element));
    b.blocks.push_back(elements);
    b.array =
        elements->empty() || in.Below(8) == 0 ? nullptr : elements->data();
    b.count = in.Below(4) == 0 ? in.Int() : count;
  }
}

// The BYTES and their LENGTH (of type `L`): a heap block of exactly that
// many bytes; sometimes no block, whatever the length, or (for a signed
// length) a nonsense negative length.
template <typename L>
void MakeBytes(fuzz::Input& in, Buffers& b) {
  constexpr uint32_t kMost = std::numeric_limits<L>::max() < BTGATT_MAX_ATTR_LEN
                                 ? std::numeric_limits<L>::max()
                                 : BTGATT_MAX_ATTR_LEN;
  const uint32_t size = in.Below(kMost + 1);
  uint8_t* block = KeepBytes(b, size);
  in.Bytes(block, size);
  b.bytes = block;
  b.length = size;
  if (in.Below(8) == 0) {
    b.bytes = nullptr;  // no value: nothing to read, whatever the length
  } else if (std::is_signed_v<L> && in.Below(8) == 0) {
    b.length = -1 - static_cast<int64_t>(in.Below(1000));
  }
}

// One argument (number `I`, of type `T` and its listed kind) of entry `M`.
template <auto M, size_t I, typename T>
T MakeArg(fuzz::Input& in, Buffers& b) {
  constexpr bthal_arg_kind_t kind = bthal_view::Entry<M>::args[I].kind;
  if constexpr (kind == BTHAL_ARG_COUNT) {
    return static_cast<T>(b.count);
  } else if constexpr (kind == BTHAL_ARG_LENGTH) {
    return static_cast<T>(b.length);
  } else if constexpr (std::is_pointer_v<T>) {
    using U = std::remove_pointer_t<T>;
    if constexpr (kind == BTHAL_ARG_ARRAY) {
      return static_cast<T>(b.array);
    } else if constexpr (kind == BTHAL_ARG_BYTES) {
      return b.bytes;
    } else if constexpr (kind == BTHAL_ARG_UNSIZED) {
      // The advertising data has no length of its own; 62 bytes is the most
      // a legacy advertisement and scan response carry together.
      uint8_t* block = KeepBytes(b, 62);
      in.Bytes(block, 62);
      return block;
    } else {
      auto record =
          kRecordsNeverNull<M> ? HeapRecord<U>(in) : MaybeRecord<U>(in);
      return Keep(b, std::move(record));
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    return in.Bool();
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    return in.U16();
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return in.U32();
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    return in.Byte();
  } else {
    return static_cast<T>(in.Int());  // int and the enumerations
  }
}

template <auto M>
struct FireEntry;

template <typename R, typename... A, void (*R::*M)(A...)>
struct FireEntry<M> {
  using E = bthal_view::Entry<M>;

  static void Run(fuzz::Input& in, const R* record, bool present,
                  int registered) {
    // The HAL skips an entry the layer left empty.
    if (record->*M == nullptr) return;
    Buffers buffers;
    constexpr int array = bthal_view::ArgIndex<M>(BTHAL_ARG_ARRAY);
    constexpr int bytes = bthal_view::ArgIndex<M>(BTHAL_ARG_BYTES);
    if constexpr (array >= 0) {
      MakeArray<
          std::remove_pointer_t<std::tuple_element_t<array, std::tuple<A...>>>>(
          in, buffers);
    }
    if constexpr (bytes >= 0) {
      constexpr int length = bthal_view::ArgIndex<M>(BTHAL_ARG_LENGTH);
      MakeBytes<std::tuple_element_t<length, std::tuple<A...>>>(in, buffers);
    }
    const std::tuple<A...> args =
        Make(in, buffers, std::index_sequence_for<A...>());
    constexpr int kind = KindOf<M>();
    constexpr bool thread_event =
        std::is_same_v<R, bt_callbacks_t> &&
        E::position ==
            bthal_view::Entry<&bt_callbacks_t::thread_evt_cb>::position;
    std::apply([](A... a) { Expect(kind, {Value(a)...}); }, args);
    if constexpr (thread_event) Expect(kind, {});
    std::apply(record->*M, args);
    if constexpr (thread_event) {
      // The thread event reaches no observer, present or not.
      if (g_calls != 0) Fail("the thread event reached an observer", kind);
    } else {
      CheckFanOut(kind, present, registered);
    }
  }

  template <size_t... I>
  static std::tuple<A...> Make(fuzz::Input& in, Buffers& buffers,
                               std::index_sequence<I...>) {
    // Braces: the arguments are drawn from the input in order.
    return std::tuple<A...>{MakeArg<M, I, A>(in, buffers)...};
  }
};

// Fires the entry of `record` at `position`, drawn from the input.
template <typename R>
void FireAt(fuzz::Input& in, const R* record, bool present, int registered) {
  constexpr size_t kEntries =
      sizeof(R) / sizeof(void (*)(void)) -
      (std::is_same_v<R, bt_callbacks_t> ? 1 : 0);  // the size field
  const int position = static_cast<int>(in.Below(kEntries));
  bthal_view::Table<R>::ForEach([&](auto entry) {
    constexpr auto member = decltype(entry)::value;
    if (bthal_view::Entry<member>::position == position) {
      FireEntry<member>::Run(in, record, present, registered);
    }
  });
}

void FireAdapterCallback(fuzz::Input& in) {
  const bt_callbacks_t* record = test_hal::AdapterCallbacks();
  if (record == nullptr) return;  // no Initialize reached init yet
  const bool present = BluetoothInterface::IsInitialized();
  FireAt(in, record, present,
         present ? RegisteredCount(g_adapter_registered) : 0);
}

void FireClientCallback(fuzz::Input& in) {
  const btgatt_callbacks_t* callbacks = test_hal::GattCallbacks();
  if (callbacks == nullptr || callbacks->client == nullptr) return;
  const bool present = BluetoothGattInterface::IsInitialized();
  FireAt(in, callbacks->client, present,
         present ? RegisteredCount(g_client_registered) : 0);
}

void FireServerCallback(fuzz::Input& in) {
  const btgatt_callbacks_t* callbacks = test_hal::GattCallbacks();
  if (callbacks == nullptr || callbacks->server == nullptr) return;
  const bool present = BluetoothGattInterface::IsInitialized();
  FireAt(in, callbacks->server, present,
         present ? RegisteredCount(g_server_registered) : 0);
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
  if (result != expected)
    Fail("Initialize disagrees with the bring-up steps' results", -1);
  if (result != BluetoothInterface::IsInitialized())
    Fail("IsInitialized disagrees with Initialize", -1);
  // A bring-up that stored the adapter table and then failed cleans it up.
  const bool table_stored = open_result == 0 && table_offered;
  const int cleanups_expected = (!result && table_stored) ? 1 : 0;
  if (test_hal::CleanupCount() != cleanups_expected)
    Fail("the HAL's cleanup ran the wrong number of times", -1);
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
  if (BluetoothInterface::IsInitialized())
    Fail("adapter interface present after CleanUp", -1);
  if (test_hal::CleanupCount() != before + 1)
    Fail("CleanUp did not run the HAL's cleanup once", -1);
  for (int i = 0; i < kPool; ++i) g_adapter_registered[i] = false;
}

void InitializeGatt(fuzz::Input& in) {
  // Needs the adapter interface (its Get is fatal otherwise); twice is fatal.
  if (!BluetoothInterface::IsInitialized() ||
      BluetoothGattInterface::IsInitialized())
    return;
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
  if (result != expected)
    Fail("GATT Initialize disagrees with the profile's results", -1);
  if (result != BluetoothGattInterface::IsInitialized())
    Fail("GATT IsInitialized disagrees with Initialize", -1);
  if (test_hal::GattCleanupCount() != cleanups_before)
    Fail("a GATT bring-up ran the profile's cleanup", -1);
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
  if (BluetoothGattInterface::IsInitialized())
    Fail("GATT interface present after CleanUp", -1);
  if (test_hal::GattCleanupCount() != before + 1)
    Fail("GATT CleanUp did not run the profile's cleanup once", -1);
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
  logging::SetVerboseLevel("bluetooth_interface",
                           static_cast<int>(in.Below(3)));
  logging::SetVerboseLevel("bluetooth_gatt_interface",
                           static_cast<int>(in.Below(3)));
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
