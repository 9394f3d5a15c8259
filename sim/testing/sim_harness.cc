#include "testing/sim_harness.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include "platform/mutex.h"

extern char** environ;

namespace bt_sim_test {
namespace {

platform::Mutex g_mutex;
platform::CondVar g_changed;
std::vector<Event> g_events GUARDED_BY(g_mutex);
uint64_t g_sequence GUARDED_BY(g_mutex) = 0;

Event NewEvent(const char* name) {
  Recorder& recorder = Recorder::Get();
  void (*hook)(const char*) = recorder.hook.load();
  if (hook != nullptr) hook(name);
  Event event;
  event.name = name;
  event.tid = CurrentTid();
  return event;
}

std::vector<Property> CopyProperties(int count,
                                     const bt_property_t* properties) {
  std::vector<Property> copies;
  for (int i = 0; properties != nullptr && i < count; ++i) {
    Property copy;
    copy.type = properties[i].type;
    const auto* bytes = static_cast<const uint8_t*>(properties[i].val);
    if (bytes != nullptr && properties[i].len > 0)
      copy.value.assign(bytes, bytes + properties[i].len);
    copies.push_back(copy);
  }
  return copies;
}

template <typename T>
std::vector<uint8_t> Bytes(const T* value) {
  if (value == nullptr) return {};
  const auto* bytes = reinterpret_cast<const uint8_t*>(value);
  return std::vector<uint8_t>(bytes, bytes + sizeof(T));
}

std::string Address(const bt_bdaddr_t* address) {
  return address != nullptr ? AddressText(*address) : "null";
}

// Adapter callbacks.
void AdapterState(bt_state_t state) {
  Event e = NewEvent("adapter_state_changed");
  e.values = {state};
  Recorder::Get().Add(std::move(e));
}
void AdapterProperties(bt_status_t status, int count,
                       bt_property_t* properties) {
  Event e = NewEvent("adapter_properties");
  e.values = {status, count};
  e.properties = CopyProperties(count, properties);
  Recorder::Get().Add(std::move(e));
}
void RemoteProperties(bt_status_t status, bt_bdaddr_t* address, int count,
                      bt_property_t* properties) {
  Event e = NewEvent("remote_device_properties");
  e.values = {status, count};
  e.address = Address(address);
  e.properties = CopyProperties(count, properties);
  Recorder::Get().Add(std::move(e));
}
void DeviceFound(int count, bt_property_t* properties) {
  Event e = NewEvent("device_found");
  e.values = {count};
  e.properties = CopyProperties(count, properties);
  Recorder::Get().Add(std::move(e));
}
void DiscoveryState(bt_discovery_state_t state) {
  Event e = NewEvent("discovery_state_changed");
  e.values = {state};
  Recorder::Get().Add(std::move(e));
}
void PinRequest(bt_bdaddr_t* address, bt_bdname_t*, uint32_t cod, bool min_16) {
  Event e = NewEvent("pin_request");
  e.address = Address(address);
  e.values = {static_cast<long>(cod), min_16};
  Recorder::Get().Add(std::move(e));
}
void SspRequest(bt_bdaddr_t* address, bt_bdname_t*, uint32_t cod,
                bt_ssp_variant_t variant, uint32_t key) {
  Event e = NewEvent("ssp_request");
  e.address = Address(address);
  e.values = {static_cast<long>(cod), variant, static_cast<long>(key)};
  Recorder::Get().Add(std::move(e));
}
void BondState(bt_status_t status, bt_bdaddr_t* address,
               bt_bond_state_t state) {
  Event e = NewEvent("bond_state_changed");
  e.values = {status, state};
  e.address = Address(address);
  Recorder::Get().Add(std::move(e));
}
void AclState(bt_status_t status, bt_bdaddr_t* address, bt_acl_state_t state) {
  Event e = NewEvent("acl_state_changed");
  e.values = {status, state};
  e.address = Address(address);
  Recorder::Get().Add(std::move(e));
}
void ThreadEvent(bt_cb_thread_evt event) {
  Event e = NewEvent("thread_evt");
  e.values = {event};
  Recorder::Get().Add(std::move(e));
}
void HciEvent(uint16_t opcode, uint8_t*, uint8_t len) {
  Event e = NewEvent("hci_event_received");
  e.values = {opcode, len};
  Recorder::Get().Add(std::move(e));
}
void LeTestResult(bt_status_t status, uint16_t packets) {
  Event e = NewEvent("le_test_result");
  e.values = {status, packets};
  Recorder::Get().Add(std::move(e));
}
void ActivityInfo(uint32_t tx, uint32_t rx, uint32_t idle, uint32_t energy) {
  Event e = NewEvent("activity_info");
  e.values = {static_cast<long>(tx), static_cast<long>(rx),
              static_cast<long>(idle), static_cast<long>(energy)};
  Recorder::Get().Add(std::move(e));
}

// GATT client callbacks.
void RegisterClient(int status, int client_if, bt_uuid_t* uuid) {
  Event e = NewEvent("register_client");
  e.values = {status, client_if};
  e.data = Bytes(uuid);
  Recorder::Get().Add(std::move(e));
}
void ScanResult(bt_bdaddr_t* address, int rssi, uint8_t* adv_data) {
  Event e = NewEvent("scan_result");
  e.values = {rssi};
  e.address = Address(address);
  // Advertising data and scan response: 62 bytes.
  if (adv_data != nullptr) e.data.assign(adv_data, adv_data + 62);
  Recorder::Get().Add(std::move(e));
}
void Listen(int status, int client_if) {
  Event e = NewEvent("listen");
  e.values = {status, client_if};
  Recorder::Get().Add(std::move(e));
}

// GATT client connection callbacks.
void Record(const char* name, std::vector<long> values,
            std::vector<uint8_t> data = {},
            const bt_bdaddr_t* address = nullptr) {
  Event e = NewEvent(name);
  e.values = std::move(values);
  e.data = std::move(data);
  if (address != nullptr) e.address = Address(address);
  Recorder::Get().Add(std::move(e));
}
void Open(int conn_id, int status, int client_if, bt_bdaddr_t* bda) {
  Record("open", {conn_id, status, client_if}, {}, bda);
}
void Close(int conn_id, int status, int client_if, bt_bdaddr_t* bda) {
  Record("close", {conn_id, status, client_if}, {}, bda);
}
void SearchComplete(int conn_id, int status) {
  Record("search_complete", {conn_id, status});
}
void RegisterForNotification(int conn_id, int registered, int status,
                             uint16_t handle) {
  Record("register_for_notification", {conn_id, registered, status, handle});
}
void Notify(int conn_id, btgatt_notify_params_t* p) {
  Record("notify", {conn_id, p->handle, p->len, p->is_notify},
         std::vector<uint8_t>(
             p->value, p->value + std::min<int>(p->len, BTGATT_MAX_ATTR_LEN)),
         &p->bda);
}
void ReadValue(const char* name, int conn_id, int status,
               btgatt_read_params_t* p) {
  Record(name, {conn_id, status, p->handle, p->value_len},
         std::vector<uint8_t>(
             p->value,
             p->value + std::min<int>(p->value_len, BTGATT_MAX_ATTR_LEN)));
}
void ReadCharacteristic(int conn_id, int status, btgatt_read_params_t* p) {
  ReadValue("read_characteristic", conn_id, status, p);
}
void ReadDescriptor(int conn_id, int status, btgatt_read_params_t* p) {
  ReadValue("read_descriptor", conn_id, status, p);
}
void WriteCharacteristic(int conn_id, int status, uint16_t handle) {
  Record("write_characteristic", {conn_id, status, handle});
}
void WriteDescriptor(int conn_id, int status, uint16_t handle) {
  Record("write_descriptor", {conn_id, status, handle});
}
void ExecuteWrite(int conn_id, int status) {
  Record("execute_write", {conn_id, status});
}
void RemoteRssi(int client_if, bt_bdaddr_t* bda, int rssi, int status) {
  Record("read_remote_rssi", {client_if, rssi, status}, {}, bda);
}
void ConfigureMtu(int conn_id, int status, int mtu) {
  Record("configure_mtu", {conn_id, status, mtu});
}
void Congestion(int conn_id, bool congested) {
  Record("congestion", {conn_id, congested ? 1 : 0});
}
void GetGattDb(int conn_id, btgatt_db_element_t* db, int count) {
  std::vector<long> values = {conn_id, count};
  for (int i = 0; i < count; ++i) {
    values.push_back(db[i].type);
    values.push_back(db[i].attribute_handle);
  }
  Record("get_gatt_db", std::move(values));
}
void ServicesRemoved(int conn_id, uint16_t start, uint16_t end) {
  Record("services_removed", {conn_id, start, end});
}
void ServicesAdded(int conn_id, btgatt_db_element_t* added, int count) {
  std::vector<long> values = {conn_id, count};
  for (int i = 0; i < count; ++i) values.push_back(added[i].attribute_handle);
  Record("services_added", std::move(values));
}

// GATT server callbacks.
void RegisterServer(int status, int server_if, bt_uuid_t* uuid) {
  Event e = NewEvent("register_server");
  e.values = {status, server_if};
  e.data = Bytes(uuid);
  Recorder::Get().Add(std::move(e));
}
void ServiceAdded(int status, int server_if, btgatt_srvc_id_t* id, int handle) {
  Event e = NewEvent("service_added");
  e.values = {status, server_if, handle};
  e.data = Bytes(id);
  Recorder::Get().Add(std::move(e));
}
void CharacteristicAdded(int status, int server_if, bt_uuid_t* uuid, int srvc,
                         int handle) {
  Event e = NewEvent("characteristic_added");
  e.values = {status, server_if, srvc, handle};
  e.data = Bytes(uuid);
  Recorder::Get().Add(std::move(e));
}
void DescriptorAdded(int status, int server_if, bt_uuid_t* uuid, int srvc,
                     int handle) {
  Event e = NewEvent("descriptor_added");
  e.values = {status, server_if, srvc, handle};
  e.data = Bytes(uuid);
  Recorder::Get().Add(std::move(e));
}
void ServiceStarted(int status, int server_if, int handle) {
  Event e = NewEvent("service_started");
  e.values = {status, server_if, handle};
  Recorder::Get().Add(std::move(e));
}
void ServiceStopped(int status, int server_if, int handle) {
  Event e = NewEvent("service_stopped");
  e.values = {status, server_if, handle};
  Recorder::Get().Add(std::move(e));
}
void ServiceDeleted(int status, int server_if, int handle) {
  Event e = NewEvent("service_deleted");
  e.values = {status, server_if, handle};
  Recorder::Get().Add(std::move(e));
}

}  // namespace

Recorder& Recorder::Get() {
  static auto* recorder = new Recorder();
  return *recorder;
}

void Recorder::Clear() {
  platform::MutexLock lock(g_mutex);
  g_events.clear();
}

std::vector<Event> Recorder::Events() {
  platform::MutexLock lock(g_mutex);
  return g_events;
}

std::vector<Event> Recorder::Named(const std::string& name) {
  std::vector<Event> named;
  for (auto& event : Events()) {
    if (event.name == name) named.push_back(event);
  }
  return named;
}

size_t Recorder::Count(const std::string& name) { return Named(name).size(); }

bool Recorder::WaitForCount(const std::string& name, size_t count,
                            milliseconds timeout) {
  return WaitUntil(
      [&](const std::vector<Event>& events) {
        size_t n = 0;
        for (const auto& event : events) n += event.name == name;
        return n >= count;
      },
      timeout);
}

bool Recorder::WaitUntil(
    const std::function<bool(const std::vector<Event>&)>& predicate,
    milliseconds timeout) {
  platform::MutexLock lock(g_mutex);
  return g_changed.WaitFor(g_mutex, timeout, [&]() REQUIRES(g_mutex) {
    return predicate(g_events);
  });
}

void Recorder::SetHook(void (*h)(const char*)) { hook.store(h); }

void Recorder::Add(Event event) {
  platform::MutexLock lock(g_mutex);
  event.sequence = g_sequence++;
  g_events.push_back(std::move(event));
  g_changed.NotifyAll();
}

bt_callbacks_t* AdapterCallbacks() {
  static bt_callbacks_t callbacks = {
      sizeof(bt_callbacks_t),
      AdapterState,
      AdapterProperties,
      RemoteProperties,
      DeviceFound,
      DiscoveryState,
      PinRequest,
      SspRequest,
      BondState,
      AclState,
      ThreadEvent,
      HciEvent,
      LeTestResult,
      ActivityInfo,
  };
  return &callbacks;
}

btgatt_client_callbacks_t* ClientCallbacks() {
  static btgatt_client_callbacks_t callbacks = [] {
    btgatt_client_callbacks_t c{};
    c.register_client_cb = RegisterClient;
    c.scan_result_cb = ScanResult;
    c.listen_cb = Listen;
    c.open_cb = Open;
    c.close_cb = Close;
    c.search_complete_cb = SearchComplete;
    c.register_for_notification_cb = RegisterForNotification;
    c.notify_cb = Notify;
    c.read_characteristic_cb = ReadCharacteristic;
    c.write_characteristic_cb = WriteCharacteristic;
    c.read_descriptor_cb = ReadDescriptor;
    c.write_descriptor_cb = WriteDescriptor;
    c.execute_write_cb = ExecuteWrite;
    c.read_remote_rssi_cb = RemoteRssi;
    c.configure_mtu_cb = ConfigureMtu;
    c.congestion_cb = Congestion;
    c.get_gatt_db_cb = GetGattDb;
    c.services_removed_cb = ServicesRemoved;
    c.services_added_cb = ServicesAdded;
    return c;
  }();
  return &callbacks;
}

btgatt_server_callbacks_t* ServerCallbacks() {
  static btgatt_server_callbacks_t callbacks = [] {
    btgatt_server_callbacks_t c{};
    c.register_server_cb = RegisterServer;
    c.service_added_cb = ServiceAdded;
    c.characteristic_added_cb = CharacteristicAdded;
    c.descriptor_added_cb = DescriptorAdded;
    c.service_started_cb = ServiceStarted;
    c.service_stopped_cb = ServiceStopped;
    c.service_deleted_cb = ServiceDeleted;
    return c;
  }();
  return &callbacks;
}

btgatt_callbacks_t* GattCallbacks() {
  static btgatt_callbacks_t callbacks = {sizeof(btgatt_callbacks_t),
                                         ClientCallbacks(), ServerCallbacks()};
  return &callbacks;
}

const bt_hal_module_t* Module() {
  static const bt_hal_module_t* module = [] {
    const bt_hal_module_t* m = nullptr;
    return hw_get_module(BT_HARDWARE_MODULE_ID, &m) == 0 ? m : nullptr;
  }();
  return module;
}

const bt_interface_t* OpenAdapter(int* open_result) {
  const bt_hal_module_t* module = Module();
  if (module == nullptr) return nullptr;
  bt_hal_device_t* device = nullptr;
  int result = module->open(module, BT_STACK_MODULE_ID, &device);
  if (open_result != nullptr) *open_result = result;
  if (result != 0 || device == nullptr) return nullptr;
  return device->get_bluetooth_interface();
}

void ClearSimSettings() {
  std::vector<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (strncmp(*entry, "BT_SIM_", 7) != 0) continue;
    const char* equals = strchr(*entry, '=');
    names.emplace_back(*entry, equals != nullptr
                                   ? static_cast<size_t>(equals - *entry)
                                   : strlen(*entry));
  }
  for (const auto& name : names) unsetenv(name.c_str());
}

void SetSetting(const char* name, const char* value) { setenv(name, value, 1); }

StderrCapture::StderrCapture() {
  char path[] = "/tmp/bt_sim_stderr_XXXXXX";
  file_ = mkstemp(path);
  if (file_ < 0) return;
  unlink(path);
  fflush(stderr);
  saved_ = dup(STDERR_FILENO);
  dup2(file_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() { Text(); }

std::string StderrCapture::Text() {
  if (done_ || file_ < 0) return text_;
  done_ = true;
  fflush(stderr);
  dup2(saved_, STDERR_FILENO);
  close(saved_);
  lseek(file_, 0, SEEK_SET);
  char buffer[4096];
  ssize_t n;
  while ((n = read(file_, buffer, sizeof(buffer))) > 0)
    text_.append(buffer, static_cast<size_t>(n));
  close(file_);
  return text_;
}

std::string StderrCapture::Peek() {
  if (done_ || file_ < 0) return text_;
  fflush(stderr);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = pread(file_, buffer, sizeof(buffer),
                    static_cast<off_t>(text.size()))) > 0)
    text.append(buffer, static_cast<size_t>(n));
  return text;
}

namespace {
size_t CountEntries(const char* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return 0;
  size_t count = 0;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}
}  // namespace

// The directory stream itself holds one descriptor while it is read.
size_t ThreadCount() { return CountEntries("/proc/self/task"); }
size_t DescriptorCount() { return CountEntries("/proc/self/fd"); }

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

std::string AddressText(const bt_bdaddr_t& address) {
  char text[18];
  const uint8_t* a = address.address;
  snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1],
           a[2], a[3], a[4], a[5]);
  return text;
}

void SimTest::SetUp() {
  ClearSimSettings();
  Recorder::Get().SetHook(nullptr);
  Recorder::Get().Clear();
  bt_ = OpenAdapter();
  ASSERT_NE(nullptr, bt_) << "the simulated module did not load";
  auto* gatt = static_cast<const btgatt_interface_t*>(
      bt_->get_profile_interface("gatt"));
  ASSERT_NE(nullptr, gatt);
  gatt_ = gatt;
  client_ = gatt->client;
  server_ = gatt->server;
}

void SimTest::TearDown() {
  if (bt_ != nullptr) {
    if (gatt_ != nullptr) gatt_->cleanup();
    Cleanup();
  }
  Recorder::Get().SetHook(nullptr);
  ClearSimSettings();
}

bt_status_t SimTest::Init(const bt_callbacks_t* callbacks) {
  return bt_->init(callbacks);
}

void SimTest::Cleanup() { bt_->cleanup(); }

void SimTest::InitAndEnable() {
  ASSERT_EQ(BT_STATUS_SUCCESS, Init());
  const size_t before = Recorder::Get().Count("adapter_state_changed");
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->enable(false));
  ASSERT_TRUE(
      Recorder::Get().WaitForCount("adapter_state_changed", before + 1));
}

void SimTest::InitGatt() {
  ASSERT_NO_FATAL_FAILURE(InitAndEnable());
  ASSERT_EQ(BT_STATUS_SUCCESS, gatt_->init(GattCallbacks()));
}

}  // namespace bt_sim_test
