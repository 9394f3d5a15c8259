// The test-only HAL module: every table operation is counted and returns
// success; the bring-up steps return what the test chose; the records that
// the interface layer hands over are kept so that a test can fire callbacks
// through them. The module starts no thread of its own.
//
// The module is built with hidden visibility. Its entry record and the
// steering functions of test_hal.h are exported, so that a test that links
// this shared object and loads it through the loader reaches one and the
// same copy of the state below.

#pragma GCC visibility push(default)
#include "service/hal/testing/test_hal.h"
#pragma GCC visibility pop

#include <errno.h>
#include <stddef.h>
#include <string.h>

#include <atomic>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include "platform/mutex.h"

namespace {

// Knobs: written by the test thread before bring-up, read by whichever
// thread calls the operation.
std::atomic<int> g_open_result{0};
std::atomic<int> g_init_result{BT_STATUS_SUCCESS};
std::atomic<int> g_os_callouts_result{BT_STATUS_SUCCESS};
std::atomic<bool> g_gatt_offered{true};
std::atomic<int> g_gatt_init_result{BT_STATUS_SUCCESS};
std::atomic<bool> g_adapter_table_offered{true};

// Counters of the bring-up and clean-up steps.
std::atomic<int> g_open_count{0};
std::atomic<int> g_init_count{0};
std::atomic<int> g_os_callouts_count{0};
std::atomic<int> g_cleanup_count{0};
std::atomic<int> g_gatt_init_count{0};
std::atomic<int> g_gatt_cleanup_count{0};
std::atomic<int> g_get_interface_count{0};

// What the interface layer handed over. Kept across Reset: the layer's
// records are static and stay valid for the life of the process.
std::atomic<const bt_callbacks_t*> g_adapter_callbacks{nullptr};
std::atomic<const bt_os_callouts_t*> g_os_callouts{nullptr};
std::atomic<const btgatt_callbacks_t*> g_gatt_callbacks{nullptr};

// Per-operation call counts and the clean-up hooks.
platform::Mutex g_mutex;
std::map<std::string, int>& Calls() REQUIRES(g_mutex) {
  static auto* calls = new std::map<std::string, int>();
  return *calls;
}
std::function<void()>& CleanupHook() REQUIRES(g_mutex) {
  static auto* hook = new std::function<void()>();
  return *hook;
}
std::function<void()>& GattCleanupHook() REQUIRES(g_mutex) {
  static auto* hook = new std::function<void()>();
  return *hook;
}

std::function<void(const char*)>& CallHook() REQUIRES(g_mutex) {
  static auto* hook = new std::function<void(const char*)>();
  return *hook;
}

bt_status_t Called(const char* operation) {
  std::function<void(const char*)> hook;
  {
    platform::MutexLock lock(g_mutex);
    ++Calls()[operation];
    hook = CallHook();
  }
  // Outside the mutex: the hook fires callbacks that may call back in here.
  if (hook) hook(operation);
  return BT_STATUS_SUCCESS;
}

// Runs a hook outside the module's mutex: the hook may call back into the
// steering functions or start threads that do.
void RunHook(std::function<void()>& (*which)()) {
  std::function<void()> hook;
  {
    platform::MutexLock lock(g_mutex);
    hook = which();
  }
  if (hook) hook();
}

// The adapter table.

bt_status_t AdapterInit(const bt_callbacks_t* callbacks) {
  Called("init");
  g_init_count.fetch_add(1);
  g_adapter_callbacks.store(callbacks);
  return static_cast<bt_status_t>(g_init_result.load());
}

void AdapterCleanup() {
  Called("cleanup");
  g_cleanup_count.fetch_add(1);
  RunHook(&CleanupHook);
}

bt_status_t SetOsCallouts(const bt_os_callouts_t* callouts) {
  Called("set_os_callouts");
  g_os_callouts_count.fetch_add(1);
  g_os_callouts.store(callouts);
  return static_cast<bt_status_t>(g_os_callouts_result.load());
}

bt_status_t GattInit(const btgatt_callbacks_t* callbacks) {
  Called("gatt.init");
  g_gatt_init_count.fetch_add(1);
  g_gatt_callbacks.store(callbacks);
  return static_cast<bt_status_t>(g_gatt_init_result.load());
}

void GattCleanup() {
  Called("gatt.cleanup");
  g_gatt_cleanup_count.fetch_add(1);
  RunHook(&GattCleanupHook);
}

btgatt_client_interface_t MakeClientTable() {
  btgatt_client_interface_t t;
  memset(&t, 0, sizeof(t));
  t.size = sizeof(t);
  t.register_client = [](const bt_uuid_t*) {
    return Called("client.register_client");
  };
  t.unregister_client = [](int) { return Called("client.unregister_client"); };
  t.scan = [](bool) { return Called("client.scan"); };
  t.connect = [](int, const bt_bdaddr_t*, bool, int) {
    return Called("client.connect");
  };
  t.disconnect = [](int, const bt_bdaddr_t*, int) {
    return Called("client.disconnect");
  };
  t.listen = [](int, bool) { return Called("client.listen"); };
  t.search_service = [](int, const bt_uuid_t*) {
    return Called("client.search_service");
  };
  t.read_characteristic = [](int, uint16_t, int) {
    return Called("client.read_characteristic");
  };
  t.write_characteristic = [](int, uint16_t, int, int, const uint8_t*, size_t) {
    return Called("client.write_characteristic");
  };
  t.read_descriptor = [](int, uint16_t, int) {
    return Called("client.read_descriptor");
  };
  t.write_descriptor = [](int, uint16_t, int, int, const uint8_t*, size_t) {
    return Called("client.write_descriptor");
  };
  t.execute_write = [](int, int) { return Called("client.execute_write"); };
  t.register_for_notification = [](int, const bt_bdaddr_t*, uint16_t) {
    return Called("client.register_for_notification");
  };
  t.deregister_for_notification = [](int, const bt_bdaddr_t*, uint16_t) {
    return Called("client.deregister_for_notification");
  };
  t.read_remote_rssi = [](int, const bt_bdaddr_t*) {
    return Called("client.read_remote_rssi");
  };
  t.configure_mtu = [](int, int) { return Called("client.configure_mtu"); };
  t.multi_adv_enable = [](int, int, int, int, int, int, int) {
    return Called("client.multi_adv_enable");
  };
  t.multi_adv_update = [](int, int, int, int, int, int, int) {
    return Called("client.multi_adv_update");
  };
  t.multi_adv_set_data = [](int, bool, bool, bool, int, const uint8_t*,
                            size_t) {
    return Called("client.multi_adv_set_data");
  };
  t.multi_adv_disable = [](int) { return Called("client.multi_adv_disable"); };
  t.get_gatt_db = [](int) { return Called("client.get_gatt_db"); };
  return t;
}

btgatt_server_interface_t MakeServerTable() {
  btgatt_server_interface_t t;
  memset(&t, 0, sizeof(t));
  t.size = sizeof(t);
  t.register_server = [](const bt_uuid_t*) {
    return Called("server.register_server");
  };
  t.unregister_server = [](int) { return Called("server.unregister_server"); };
  t.connect = [](int, const bt_bdaddr_t*, bool, int) {
    return Called("server.connect");
  };
  t.disconnect = [](int, const bt_bdaddr_t*, int) {
    return Called("server.disconnect");
  };
  t.add_service = [](int, const btgatt_srvc_id_t*, int) {
    return Called("server.add_service");
  };
  t.add_included_service = [](int, int, int) {
    return Called("server.add_included_service");
  };
  t.add_characteristic = [](int, int, const bt_uuid_t*, int, int) {
    return Called("server.add_characteristic");
  };
  t.add_descriptor = [](int, int, const bt_uuid_t*, int) {
    return Called("server.add_descriptor");
  };
  t.start_service = [](int, int, int) {
    return Called("server.start_service");
  };
  t.stop_service = [](int, int) { return Called("server.stop_service"); };
  t.delete_service = [](int, int) { return Called("server.delete_service"); };
  t.send_indication = [](int, int, int, int, int, const uint8_t*) {
    return Called("server.send_indication");
  };
  t.send_response = [](int, int, int, const btgatt_response_t*) {
    return Called("server.send_response");
  };
  return t;
}

const btgatt_client_interface_t kClientTable = MakeClientTable();
const btgatt_server_interface_t kServerTable = MakeServerTable();

// Sizes that a test chose for the records handed out (0: their own size),
// by record name: "device", "adapter", "gatt", "client", "server".
platform::Mutex g_size_mutex;
std::map<std::string, size_t>& SizeOverrides() REQUIRES(g_size_mutex) {
  static auto* sizes = new std::map<std::string, size_t>();
  return *sizes;
}

// Operations that a test chose to leave null, by CallCount name. Guarded by
// g_size_mutex.
std::set<std::string>& MissingEntries() REQUIRES(g_size_mutex) {
  static auto* missing = new std::set<std::string>();
  return *missing;
}

// An operation entry that SetEntryMissing can clear: its CallCount name and
// its place in its table.
struct EntryField {
  const char* name;
  size_t offset;
};

#define BT_ENTRY_FIELD(R, prefix, field) {prefix #field, offsetof(R, field)}
const EntryField kNoEntries[] = {{"", 0}};
const EntryField kAdapterEntries[] = {
    BT_ENTRY_FIELD(bt_interface_t, "", enable),
    BT_ENTRY_FIELD(bt_interface_t, "", disable),
    BT_ENTRY_FIELD(bt_interface_t, "", get_adapter_property),
    BT_ENTRY_FIELD(bt_interface_t, "", set_adapter_property),
    BT_ENTRY_FIELD(bt_interface_t, "", start_discovery),
    BT_ENTRY_FIELD(bt_interface_t, "", cancel_discovery),
    BT_ENTRY_FIELD(bt_interface_t, "", create_bond),
    BT_ENTRY_FIELD(bt_interface_t, "", cancel_bond),
};
const EntryField kClientEntries[] = {
    BT_ENTRY_FIELD(btgatt_client_interface_t, "client.", register_client),
    BT_ENTRY_FIELD(btgatt_client_interface_t, "client.", unregister_client),
    BT_ENTRY_FIELD(btgatt_client_interface_t, "client.", scan),
    BT_ENTRY_FIELD(btgatt_client_interface_t, "client.", listen),
};
const EntryField kServerEntries[] = {
    BT_ENTRY_FIELD(btgatt_server_interface_t, "server.", register_server),
    BT_ENTRY_FIELD(btgatt_server_interface_t, "server.", unregister_server),
    BT_ENTRY_FIELD(btgatt_server_interface_t, "server.", add_service),
    BT_ENTRY_FIELD(btgatt_server_interface_t, "server.", add_characteristic),
    BT_ENTRY_FIELD(btgatt_server_interface_t, "server.", add_descriptor),
    BT_ENTRY_FIELD(btgatt_server_interface_t, "server.", start_service),
    BT_ENTRY_FIELD(btgatt_server_interface_t, "server.", stop_service),
    BT_ENTRY_FIELD(btgatt_server_interface_t, "server.", delete_service),
};
#undef BT_ENTRY_FIELD

// `table` itself, or a copy of it whose size field says `record`'s chosen
// size and whose entries chosen missing are null. The copy lives in `copy`,
// a static of the caller.
template <typename Table, size_t N = 1>
const Table* Sized(const char* record, const Table* table, Table* copy,
                   const EntryField (&entries)[N] = kNoEntries) {
  platform::MutexLock lock(g_size_mutex);
  auto found = SizeOverrides().find(record);
  bool changed = found != SizeOverrides().end();
  *copy = *table;
  if (changed) copy->size = found->second;
  for (const EntryField& entry : entries) {
    if (MissingEntries().count(entry.name) == 0) continue;
    void* null_entry = nullptr;
    memcpy(reinterpret_cast<char*>(copy) + entry.offset, &null_entry,
           sizeof(null_entry));
    changed = true;
  }
  return changed ? copy : table;
}

const btgatt_client_interface_t* ClientTable() {
  static btgatt_client_interface_t copy;
  return Sized("client", &kClientTable, &copy, kClientEntries);
}

const btgatt_server_interface_t* ServerTable() {
  static btgatt_server_interface_t copy;
  return Sized("server", &kServerTable, &copy, kServerEntries);
}

btgatt_interface_t MakeGattTable() {
  btgatt_interface_t t;
  memset(&t, 0, sizeof(t));
  t.size = sizeof(t);
  t.init = &GattInit;
  t.cleanup = &GattCleanup;
  t.client = &kClientTable;
  t.server = &kServerTable;
  return t;
}

const btgatt_interface_t kGattTable = MakeGattTable();

const btgatt_interface_t* GattTable() {
  static btgatt_interface_t copy;
  const btgatt_interface_t* table = Sized("gatt", &kGattTable, &copy);
  if (table == &kGattTable && ClientTable() == &kClientTable &&
      ServerTable() == &kServerTable) {
    return table;
  }
  copy = *table;
  copy.client = ClientTable();
  copy.server = ServerTable();
  return &copy;
}

const void* GetProfileInterface(const char* profile_id) {
  Called("get_profile_interface");
  if (profile_id == nullptr || strcmp(profile_id, BT_PROFILE_GATT_ID) != 0) {
    return nullptr;
  }
  return g_gatt_offered.load() ? GattTable() : nullptr;
}

bt_interface_t MakeAdapterTable() {
  bt_interface_t t;
  memset(&t, 0, sizeof(t));
  t.size = sizeof(t);
  t.init = &AdapterInit;
  t.enable = [](bool) { return Called("enable"); };
  t.disable = [] { return Called("disable"); };
  t.cleanup = &AdapterCleanup;
  t.get_adapter_properties = [] { return Called("get_adapter_properties"); };
  t.get_adapter_property = [](bt_property_type_t) {
    return Called("get_adapter_property");
  };
  t.set_adapter_property = [](const bt_property_t*) {
    return Called("set_adapter_property");
  };
  t.get_remote_device_properties = [](bt_bdaddr_t*) {
    return Called("get_remote_device_properties");
  };
  t.get_remote_device_property = [](bt_bdaddr_t*, bt_property_type_t) {
    return Called("get_remote_device_property");
  };
  t.set_remote_device_property = [](bt_bdaddr_t*, const bt_property_t*) {
    return Called("set_remote_device_property");
  };
  t.start_discovery = [] { return Called("start_discovery"); };
  t.cancel_discovery = [] { return Called("cancel_discovery"); };
  t.create_bond = [](const bt_bdaddr_t*, int) { return Called("create_bond"); };
  t.remove_bond = [](const bt_bdaddr_t*) { return Called("remove_bond"); };
  t.cancel_bond = [](const bt_bdaddr_t*) { return Called("cancel_bond"); };
  t.pin_reply = [](const bt_bdaddr_t*, uint8_t, uint8_t, bt_pin_code_t*) {
    return Called("pin_reply");
  };
  t.ssp_reply = [](const bt_bdaddr_t*, bt_ssp_variant_t, uint8_t, uint32_t) {
    return Called("ssp_reply");
  };
  t.get_profile_interface = &GetProfileInterface;
  t.set_os_callouts = &SetOsCallouts;
  return t;
}

const bt_interface_t kAdapterTable = MakeAdapterTable();

const bt_interface_t* GetBluetoothInterface() {
  g_get_interface_count.fetch_add(1);
  static bt_interface_t copy;
  return g_adapter_table_offered.load()
             ? Sized("adapter", &kAdapterTable, &copy, kAdapterEntries)
             : nullptr;
}

int CloseDevice(bt_hal_device_t*) { return 0; }

int OpenModule(const bt_hal_module_t* module, const char* device_id,
               bt_hal_device_t** device);

}  // namespace

extern "C" BT_HAL_EXPORT const bt_hal_module_t BT_HAL_MODULE_SYMBOL = {
    sizeof(bt_hal_module_t), BT_HAL_ABI_VERSION, BT_HARDWARE_MODULE_ID,
    "test-only HAL module", &OpenModule, "bt_conformance developers", "test"};

namespace {

bt_hal_device_t g_device = {sizeof(bt_hal_device_t), &BT_HAL_MODULE_SYMBOL,
                            &GetBluetoothInterface, &CloseDevice};

int OpenModule(const bt_hal_module_t* module, const char* device_id,
               bt_hal_device_t** device) {
  g_open_count.fetch_add(1);
  if (module != &BT_HAL_MODULE_SYMBOL || device == nullptr ||
      device_id == nullptr || strcmp(device_id, BT_STACK_MODULE_ID) != 0) {
    return -EINVAL;
  }
  const int result = g_open_result.load();
  if (result != 0) return result;
  static bt_hal_device_t copy;
  *device = const_cast<bt_hal_device_t*>(Sized("device", &g_device, &copy));
  return 0;
}

}  // namespace

namespace test_hal {

const char* const kTestHalPath = BT_TEST_HAL_PATH;

void Reset() {
  g_open_result.store(0);
  g_init_result.store(BT_STATUS_SUCCESS);
  g_os_callouts_result.store(BT_STATUS_SUCCESS);
  g_gatt_offered.store(true);
  g_gatt_init_result.store(BT_STATUS_SUCCESS);
  g_adapter_table_offered.store(true);
  {
    platform::MutexLock lock(g_size_mutex);
    SizeOverrides().clear();
    MissingEntries().clear();
  }
  g_open_count.store(0);
  g_init_count.store(0);
  g_os_callouts_count.store(0);
  g_cleanup_count.store(0);
  g_gatt_init_count.store(0);
  g_gatt_cleanup_count.store(0);
  g_get_interface_count.store(0);
  platform::MutexLock lock(g_mutex);
  Calls().clear();
  CleanupHook() = nullptr;
  GattCleanupHook() = nullptr;
  CallHook() = nullptr;
}

void SetOpenResult(int result) { g_open_result.store(result); }
void SetInitResult(bt_status_t status) { g_init_result.store(status); }
void SetOsCalloutsResult(bt_status_t status) {
  g_os_callouts_result.store(status);
}
void SetGattProfileOffered(bool offered) { g_gatt_offered.store(offered); }
void SetGattInitResult(bt_status_t status) { g_gatt_init_result.store(status); }
void SetAdapterTableOffered(bool offered) {
  g_adapter_table_offered.store(offered);
}

int OpenCount() { return g_open_count.load(); }
int InitCount() { return g_init_count.load(); }
int OsCalloutsCount() { return g_os_callouts_count.load(); }
int CleanupCount() { return g_cleanup_count.load(); }
int GattInitCount() { return g_gatt_init_count.load(); }
int GattCleanupCount() { return g_gatt_cleanup_count.load(); }
int GetInterfaceCount() { return g_get_interface_count.load(); }

int CallCount(const char* operation) {
  if (operation == nullptr) return 0;
  platform::MutexLock lock(g_mutex);
  auto found = Calls().find(operation);
  return found == Calls().end() ? 0 : found->second;
}

const bt_callbacks_t* AdapterCallbacks() { return g_adapter_callbacks.load(); }
const bt_os_callouts_t* OsCallouts() { return g_os_callouts.load(); }
const btgatt_callbacks_t* GattCallbacks() { return g_gatt_callbacks.load(); }

const bt_interface_t* AdapterTable() { return &kAdapterTable; }

void SetRecordSize(const char* record, size_t size) {
  platform::MutexLock lock(g_size_mutex);
  SizeOverrides()[record] = size;
}

void SetEntryMissing(const char* operation) {
  platform::MutexLock lock(g_size_mutex);
  MissingEntries().insert(operation);
}
const btgatt_interface_t* GattProfileTable() { return &kGattTable; }
const bt_hal_device_t* Device() { return &g_device; }

void SetCleanupHook(std::function<void()> hook) {
  platform::MutexLock lock(g_mutex);
  CleanupHook() = std::move(hook);
}

void SetGattCleanupHook(std::function<void()> hook) {
  platform::MutexLock lock(g_mutex);
  GattCleanupHook() = std::move(hook);
}

void SetCallHook(std::function<void(const char* operation)> hook) {
  platform::MutexLock lock(g_mutex);
  CallHook() = std::move(hook);
}

void RunOnHalThread(const std::function<void()>& work) {
  std::thread thread(work);
  thread.join();
}

}  // namespace test_hal
