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
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "bthal_view/entries.h"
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

// Every operation of the entry list by default: counted under its name and
// answered with success (void and table-returning ones return nothing).
template <auto M>
struct Default;

template <typename T, typename Ret, typename... A, Ret (*T::*M)(A...)>
struct Default<M> {
  static Ret Call(A...) {
    const bt_status_t status = Called(bthal_view::Entry<M>::name);
    if constexpr (std::is_same_v<Ret, bt_status_t>) {
      return status;
    } else {
      return Ret();
    }
  }
};

// Table `T` with its size and every entry set to its default.
template <typename T>
T DefaultTable() {
  T t;
  memset(&t, 0, sizeof(t));
  t.size = sizeof(t);
  bthal_view::Table<T>::ForEach([&t](auto entry) {
    constexpr auto member = decltype(entry)::value;
    t.*member = &Default<member>::Call;
  });
  return t;
}

const btgatt_client_interface_t kClientTable =
    DefaultTable<btgatt_client_interface_t>();
const btgatt_server_interface_t kServerTable =
    DefaultTable<btgatt_server_interface_t>();

// Sizes that a test chose for the records handed out (0: their own size),
// by record name: "device", "adapter", "gatt", "client", "server".
platform::Mutex g_size_mutex;
std::map<std::string, size_t>& SizeOverrides() REQUIRES(g_size_mutex) {
  static auto* sizes = new std::map<std::string, size_t>();
  return *sizes;
}

// A record whose size field says less than its type holds, in memory that
// ends where that size does (rounded up to a whole entry) and is followed by
// a page that cannot be read: a reader that goes past the declared size
// faults at once, in every build. One block per record name and size, kept
// for the rest of the process, since a module's records must stay valid;
// its contents are those of the latest call. Called with g_size_mutex held.
const void* ShortCopy(const char* record, const void* table, size_t type_size,
                      size_t size) REQUIRES(g_size_mutex) {
  static auto* blocks = new std::map<std::pair<std::string, size_t>, void*>();
  void*& block = (*blocks)[{record, size}];
  const size_t entry = sizeof(void*);
  const size_t bytes =
      (std::max(size, sizeof(size_t)) + entry - 1) / entry * entry;
  if (block == nullptr) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t pages = (bytes + page - 1) / page * page;
    void* base = mmap(nullptr, pages + page, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) abort();
    unsigned char* guard = static_cast<unsigned char*>(base) + pages;
    if (mprotect(guard, page, PROT_NONE) != 0) abort();
    block = guard - bytes;
  }
  memcpy(block, table, std::min(bytes, type_size));
  memcpy(block, &size, sizeof(size));  // every record starts with its size
  return block;
}

// Operations that a test chose to leave null, by CallCount name. Guarded by
// g_size_mutex.
std::set<std::string>& MissingEntries() REQUIRES(g_size_mutex) {
  static auto* missing = new std::set<std::string>();
  return *missing;
}

// `table` itself, or a copy of it whose size field says `record`'s chosen
// size and whose operations chosen missing (any of the entry list's, by
// name) are null: a short copy (above) when that size is below the
// record's own, else a copy in `copy`, a static of the caller.
template <typename Table>
const Table* Sized(const char* record, const Table* table, Table* copy) {
  platform::MutexLock lock(g_size_mutex);
  auto found = SizeOverrides().find(record);
  const bool sized = found != SizeOverrides().end();
  bool changed = sized;
  *copy = *table;
  if constexpr (!std::is_same_v<Table, bt_hal_device_t>) {
    const std::set<std::string>& missing = MissingEntries();
    bthal_view::Table<Table>::ForEach([copy, &changed, &missing](auto entry) {
      constexpr auto member = decltype(entry)::value;
      if (missing.count(bthal_view::Entry<member>::name) == 0) return;
      copy->*member = nullptr;
      changed = true;
    });
  }
  if (sized && found->second < sizeof(Table)) {
    return static_cast<const Table*>(
        ShortCopy(record, copy, sizeof(Table), found->second));
  }
  if (sized) copy->size = found->second;
  return changed ? copy : table;
}

const btgatt_client_interface_t* ClientTable() {
  static btgatt_client_interface_t copy;
  return Sized("client", &kClientTable, &copy);
}

const btgatt_server_interface_t* ServerTable() {
  static btgatt_server_interface_t copy;
  return Sized("server", &kServerTable, &copy);
}

btgatt_interface_t MakeGattTable() {
  btgatt_interface_t t = DefaultTable<btgatt_interface_t>();
  t.init = &GattInit;
  t.cleanup = &GattCleanup;
  t.client = &kClientTable;
  t.server = &kServerTable;
  return t;
}

const btgatt_interface_t kGattTable = MakeGattTable();

const btgatt_interface_t* GattTable() {
  static btgatt_interface_t full;
  static btgatt_interface_t copy;
  const btgatt_client_interface_t* client = ClientTable();
  const btgatt_server_interface_t* server = ServerTable();
  if (client == &kClientTable && server == &kServerTable) {
    return Sized("gatt", &kGattTable, &copy);
  }
  full = kGattTable;
  full.client = client;
  full.server = server;
  const btgatt_interface_t* sized = Sized("gatt", &full, &copy);
  return sized == &full ? &full : sized;
}

const void* GetProfileInterface(const char* profile_id) {
  Called("get_profile_interface");
  if (profile_id == nullptr || strcmp(profile_id, BT_PROFILE_GATT_ID) != 0) {
    return nullptr;
  }
  return g_gatt_offered.load() ? GattTable() : nullptr;
}

bt_interface_t MakeAdapterTable() {
  bt_interface_t t = DefaultTable<bt_interface_t>();
  t.init = &AdapterInit;
  t.cleanup = &AdapterCleanup;
  t.get_profile_interface = &GetProfileInterface;
  t.set_os_callouts = &SetOsCallouts;
  return t;
}

const bt_interface_t kAdapterTable = MakeAdapterTable();

const bt_interface_t* GetBluetoothInterface() {
  g_get_interface_count.fetch_add(1);
  static bt_interface_t copy;
  return g_adapter_table_offered.load()
             ? Sized("adapter", &kAdapterTable, &copy)
             : nullptr;
}

int CloseDevice(bt_hal_device_t*) { return 0; }

int OpenModule(const bt_hal_module_t* module, const char* device_id,
               bt_hal_device_t** device);

}  // namespace

extern "C" BT_HAL_EXPORT const bt_hal_module_t BT_HAL_MODULE_SYMBOL = {
    sizeof(bt_hal_module_t),
    BT_HAL_ABI_VERSION,
    BT_HARDWARE_MODULE_ID,
    "test-only HAL module",
    &OpenModule,
    "bt_conformance developers",
    "test"};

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
