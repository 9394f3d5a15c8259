/*
 * Turns the stack's callbacks into entries of one process-wide log that tests read and wait on. A
 * callback runs Keep on its own thread, which stamps the event and passes it to Recorder::Add; Add
 * appends it under the mutex and wakes the waits, which then judge the log again. The fixture
 * clears settings, hook and log before it opens the adapter, and its helpers build on each other:
 * adapter init, enable with its state report, then GATT init.
 */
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
// Clear empties the log but leaves this counter alone, so numbers do not start over: after events
// 0, 1 and 2 and a Clear, the next event gets 3.
uint64_t g_sequence GUARDED_BY(g_mutex) = 0;

// Every entry's sink: the test's hook first (on the callback's thread),
// then the log.
void Keep(Event event) {
  event.tid = CurrentTid();
  // Loaded once, so the null check and the call use the same pointer even if SetHook swaps it in
  // between. The log's mutex is not held here: a hook that blocks leaves the log readable, without
  // this event in it yet.
  void (*hook)(const char*) = Recorder::Get().hook.load();
  if (hook != nullptr) hook(event.name.c_str());
  Recorder::Get().Add(std::move(event));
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

// The predicate runs with g_mutex held, so it should look only at the vector it is given; calling
// Count or Events from it would lock the mutex a second time.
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
  static bt_callbacks_t callbacks =
      hal_event::RecordingCallbacks<bt_callbacks_t, Keep>();
  return &callbacks;
}

btgatt_client_callbacks_t* ClientCallbacks() {
  static btgatt_client_callbacks_t callbacks =
      hal_event::RecordingCallbacks<btgatt_client_callbacks_t, Keep>();
  return &callbacks;
}

btgatt_server_callbacks_t* ServerCallbacks() {
  static btgatt_server_callbacks_t callbacks =
      hal_event::RecordingCallbacks<btgatt_server_callbacks_t, Keep>();
  return &callbacks;
}

btgatt_callbacks_t* GattCallbacks() {
  static btgatt_callbacks_t callbacks = {sizeof(btgatt_callbacks_t),
                                         ClientCallbacks(), ServerCallbacks()};
  return &callbacks;
}

const bt_hal_module_t* Module() {
  // The lambda runs once per process. A failed load is kept as null too, so later calls do not try
  // again.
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
  // Names are gathered first because unsetenv alters the array that the loop walks. For
  // BT_SIM_TRACE=1 the equals sign is at offset 12, which leaves the name BT_SIM_TRACE.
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
  // Text buffered before the capture still goes to the old destination.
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
  // Descriptor 2 was a duplicate of file_ and shared its offset, which the captured writes moved
  // forward.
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
  // Reads at an explicit offset, because moving the shared one would make the next write overwrite
  // captured text. With 5000 bytes captured, the calls normally return 4096, 904 and then 0.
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
  return hal_event::AddressText(address);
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

// Runs even when an assertion ended SetUp early, hence the null checks.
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
  // Counted before enable, since the report can arrive on another thread before enable returns.
  // With 2 reports already logged, the wait is for a third.
  const size_t before = Recorder::Get().Count("adapter_state_changed");
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->enable(false));
  ASSERT_TRUE(
      Recorder::Get().WaitForCount("adapter_state_changed", before + 1));
}

void SimTest::InitGatt() {
  // A failed assertion returns only from InitAndEnable; this macro makes InitGatt stop as well.
  ASSERT_NO_FATAL_FAILURE(InitAndEnable());
  ASSERT_EQ(BT_STATUS_SUCCESS, gatt_->init(GattCallbacks()));
}

}  // namespace bt_sim_test
