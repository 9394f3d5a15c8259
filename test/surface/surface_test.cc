#include "surface_test.h"

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "adapter/bluetooth_test.h"
#include "coverage.h"
#include "diagnostics/hal_boundary.h"
#include "platform/mutex.h"
#include "server_surface_test.h"
#include "service/hal/text_helpers.h"
#include "testing/report_history.h"

namespace bt_surface {
namespace {

using bluetooth::hal::BluetoothInterface;

struct LogState {
  platform::Mutex mutex;
  platform::CondVar changed;
  std::vector<GattEvent> events GUARDED_BY(mutex);
  uint64_t sequence GUARDED_BY(mutex) = 0;
  std::shared_ptr<std::function<void(const GattEvent&)>> hook GUARDED_BY(mutex);
};

LogState& TheLog() {
  static auto* state = new LogState();
  return *state;
}

void Add(GattEvent e) { EventLog::Get().Add(std::move(e)); }

GattEvent Event(const char* name) {
  GattEvent e;
  e.name = name;
  return e;
}

void WithAddress(GattEvent* e, const bt_bdaddr_t* bda) {
  if (bda == nullptr) return;
  e->has_address = true;
  e->bda = *bda;
}

// Client callbacks: each copies what it got (rule 2) into the log.
void RegisterClientCb(int status, int client_if, bt_uuid_t*) {
  GattEvent e = Event("register_client");
  e.status = status;
  e.client_if = client_if;
  Add(std::move(e));
}
void ScanResultCb(bt_bdaddr_t* bda, int rssi, uint8_t*) {
  GattEvent e = Event("scan_result");
  e.rssi = rssi;
  WithAddress(&e, bda);
  Add(std::move(e));
}
void OpenCb(int conn_id, int status, int client_if, bt_bdaddr_t* bda) {
  GattEvent e = Event("open");
  e.conn_id = conn_id;
  e.status = status;
  e.client_if = client_if;
  WithAddress(&e, bda);
  Add(std::move(e));
}
void CloseCb(int conn_id, int status, int client_if, bt_bdaddr_t* bda) {
  GattEvent e = Event("close");
  e.conn_id = conn_id;
  e.status = status;
  e.client_if = client_if;
  WithAddress(&e, bda);
  Add(std::move(e));
}
void SearchCompleteCb(int conn_id, int status) {
  GattEvent e = Event("search_complete");
  e.conn_id = conn_id;
  e.status = status;
  Add(std::move(e));
}
void RegisterForNotificationCb(int conn_id, int registered, int status,
                               uint16_t handle) {
  GattEvent e = Event("register_for_notification");
  e.conn_id = conn_id;
  e.registered = registered;
  e.status = status;
  e.handle = handle;
  Add(std::move(e));
}
void NotifyCb(int conn_id, btgatt_notify_params_t* p) {
  GattEvent e = Event("notify");
  e.conn_id = conn_id;
  if (p != nullptr) {
    e.handle = p->handle;
    e.is_notify = p->is_notify;
    WithAddress(&e, &p->bda);
    const size_t n =
        p->len <= BTGATT_MAX_ATTR_LEN ? p->len : BTGATT_MAX_ATTR_LEN;
    e.count = p->len;
    e.value.assign(p->value, p->value + n);
  }
  Add(std::move(e));
}
void ReadValue(const char* name, int conn_id, int status,
               btgatt_read_params_t* p) {
  GattEvent e = Event(name);
  e.conn_id = conn_id;
  e.status = status;
  if (p != nullptr) {
    e.handle = p->handle;
    e.count = p->value_len;
    const size_t n = p->value_len <= BTGATT_MAX_ATTR_LEN ? p->value_len
                                                         : BTGATT_MAX_ATTR_LEN;
    e.value.assign(p->value, p->value + n);
  }
  Add(std::move(e));
}
void ReadCharacteristicCb(int conn_id, int status, btgatt_read_params_t* p) {
  ReadValue("read_characteristic", conn_id, status, p);
}
void ReadDescriptorCb(int conn_id, int status, btgatt_read_params_t* p) {
  ReadValue("read_descriptor", conn_id, status, p);
}
void WriteValue(const char* name, int conn_id, int status, uint16_t handle) {
  GattEvent e = Event(name);
  e.conn_id = conn_id;
  e.status = status;
  e.handle = handle;
  Add(std::move(e));
}
void WriteCharacteristicCb(int conn_id, int status, uint16_t handle) {
  WriteValue("write_characteristic", conn_id, status, handle);
}
void WriteDescriptorCb(int conn_id, int status, uint16_t handle) {
  WriteValue("write_descriptor", conn_id, status, handle);
}
void ExecuteWriteCb(int conn_id, int status) {
  GattEvent e = Event("execute_write");
  e.conn_id = conn_id;
  e.status = status;
  Add(std::move(e));
}
void ReadRemoteRssiCb(int client_if, bt_bdaddr_t* bda, int rssi, int status) {
  GattEvent e = Event("read_remote_rssi");
  e.client_if = client_if;
  e.rssi = rssi;
  e.status = status;
  WithAddress(&e, bda);
  Add(std::move(e));
}
void ListenCb(int status, int client_if) {
  GattEvent e = Event("listen");
  e.status = status;
  e.client_if = client_if;
  Add(std::move(e));
}
void ConfigureMtuCb(int conn_id, int status, int mtu) {
  GattEvent e = Event("configure_mtu");
  e.conn_id = conn_id;
  e.status = status;
  e.mtu = mtu;
  Add(std::move(e));
}
void GetGattDbCb(int conn_id, btgatt_db_element_t* db, int count) {
  GattEvent e = Event("get_gatt_db");
  e.conn_id = conn_id;
  e.count = count;
  if (db != nullptr && count > 0 && count <= 65535) e.db.assign(db, db + count);
  Add(std::move(e));
}
void ServicesRemovedCb(int conn_id, uint16_t start, uint16_t end) {
  GattEvent e = Event("services_removed");
  e.conn_id = conn_id;
  e.start = start;
  e.end = end;
  Add(std::move(e));
}
void ServicesAddedCb(int conn_id, btgatt_db_element_t* added, int count) {
  GattEvent e = Event("services_added");
  e.conn_id = conn_id;
  e.count = count;
  if (added != nullptr && count > 0 && count <= 65535)
    e.db.assign(added, added + count);
  Add(std::move(e));
}
void CongestionCb(int conn_id, bool congested) {
  GattEvent e = Event("congestion");
  e.conn_id = conn_id;
  e.status = congested ? 1 : 0;
  Add(std::move(e));
}
// Reports of operations this suite never calls: logged by name, so that a
// report nothing asked for shows in a failure's "came instead".
void MultiAdvCb(int client_if, int status) {
  GattEvent e = Event("multi_adv");
  e.client_if = client_if;
  e.status = status;
  Add(std::move(e));
}
void Unasked(const char* name) { Add(Event(name)); }

const btgatt_client_callbacks_t kClientCallbacks = {
    RegisterClientCb,
    ScanResultCb,
    OpenCb,
    CloseCb,
    SearchCompleteCb,
    RegisterForNotificationCb,
    NotifyCb,
    ReadCharacteristicCb,
    WriteCharacteristicCb,
    ReadDescriptorCb,
    WriteDescriptorCb,
    ExecuteWriteCb,
    ReadRemoteRssiCb,
    ListenCb,
    ConfigureMtuCb,
    [](int, int, int, int, int) { Unasked("scan_filter_config"); },
    [](int, int, int, int) { Unasked("scan_filter_params"); },
    [](int, int, int) { Unasked("scan_filter_status"); },
    MultiAdvCb,
    MultiAdvCb,
    MultiAdvCb,
    MultiAdvCb,
    CongestionCb,
    [](int, int) { Unasked("batch_scan_config"); },
    [](int, int, int) { Unasked("batch_scan_enable"); },
    [](int, int, int, int, int, uint8_t*) { Unasked("batch_scan_reports"); },
    [](int) { Unasked("batch_scan_threshold"); },
    [](btgatt_track_adv_info_t*) { Unasked("track_adv_event"); },
    [](int, int) { Unasked("scan_parameters"); },
    GetGattDbCb,
    ServicesRemovedCb,
    ServicesAddedCb,
};

// The server's entries copy what they got too (server_surface_test.h).
const btgatt_callbacks_t kCallbacks = {sizeof(btgatt_callbacks_t),
                                       &kClientCallbacks, ServerCallbacks()};

std::string Hex(int value) {
  char text[16];
  snprintf(text, sizeof(text), "0x%02x", value & 0xFFFF);
  return text;
}

// The reports that timed out and have not arrived since, with what matches
// them, so that the event log can note their arrival (report_history.h).
// Never destroyed: module threads add events until the process ends.
struct MissingReports {
  platform::Mutex mutex;
  std::vector<std::pair<std::string, EventPredicate>> reports GUARDED_BY(mutex);
};

MissingReports& TheMissingReports() {
  static MissingReports* missing = new MissingReports;
  return *missing;
}

void NoteMissing(const std::string& report, const EventPredicate& match) {
  report_history::NoteTimedOut(report, report_history::CurrentTestName());
  MissingReports& m = TheMissingReports();
  platform::MutexLock lock(m.mutex);
  for (const auto& entry : m.reports) {
    if (entry.first == report) return;
  }
  m.reports.emplace_back(report, match);
}

void NoteArrivals(const GattEvent& event) {
  MissingReports& m = TheMissingReports();
  platform::MutexLock lock(m.mutex);
  for (size_t i = 0; i < m.reports.size();) {
    if (m.reports[i].second(event)) {
      report_history::NoteArrived(m.reports[i].first);
      m.reports.erase(m.reports.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
}

}  // namespace

std::string AddressText(const bt_bdaddr_t& a) {
  char text[18];
  snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", a.address[0],
           a.address[1], a.address[2], a.address[3], a.address[4],
           a.address[5]);
  return text;
}

std::string BytesText(const std::vector<uint8_t>& bytes) {
  std::string text;
  const size_t shown = bytes.size() < 24 ? bytes.size() : 24;
  for (size_t i = 0; i < shown; ++i) {
    char byte[4];
    snprintf(byte, sizeof(byte), "%02x", bytes[i]);
    text += byte;
  }
  if (shown < bytes.size()) text += "...";
  return text;
}

std::string GattEvent::Text() const {
  std::string text = name + "(";
  auto add = [&text](const std::string& piece) {
    if (text.back() != '(') text += ", ";
    text += piece;
  };
  if (name == "open" || name == "close" || name == "search_complete" ||
      name == "notify" || name.compare(0, 5, "read_") == 0 ||
      name.compare(0, 6, "write_") == 0 || name == "execute_write" ||
      name == "register_for_notification" || name == "configure_mtu" ||
      name == "get_gatt_db" || name.compare(0, 9, "services_") == 0) {
    if (name != "read_remote_rssi") add("conn_id=" + std::to_string(conn_id));
  }
  if (name == "register_for_notification")
    add("registered=" + std::to_string(registered));
  if (name != "notify" && name != "get_gatt_db" &&
      name.compare(0, 9, "services_") != 0) {
    add("status=" + Hex(status));
  }
  if (client_if != 0) add("client_if=" + std::to_string(client_if));
  if (handle != 0) add("handle=" + Hex(handle));
  if (name == "notify") add("is_notify=" + std::to_string(is_notify));
  if (name == "configure_mtu") add("mtu=" + std::to_string(mtu));
  if (name == "read_remote_rssi") add("rssi=" + std::to_string(rssi));
  if (name.compare(0, 9, "services_") == 0 && name != "services_added") {
    add("start=" + Hex(start) + ", end=" + Hex(end));
  }
  if (name == "get_gatt_db" || name == "services_added")
    add("count=" + std::to_string(count));
  if (!value.empty() || name == "notify" || name.compare(0, 5, "read_") == 0) {
    if (name != "read_remote_rssi") {
      add("len=" + std::to_string(count) + ", value=" + BytesText(value));
    }
  }
  if (state >= 0) add("state=" + std::to_string(state));
  if (variant >= 0)
    add("variant=" + std::to_string(variant) +
        ", pass_key=" + std::to_string(passkey));
  for (const auto& p : properties) {
    add("{type=" + std::to_string(p.first) + ", len=" +
        std::to_string(p.second.size()) + ", val=" + BytesText(p.second) + "}");
  }
  if (has_address) add("bda=" + AddressText(bda));
  return text + ")";
}

EventLog& EventLog::Get() {
  static EventLog log;
  return log;
}

void EventLog::Clear() {
  LogState& s = TheLog();
  platform::MutexLock lock(s.mutex);
  s.events.clear();
}

void EventLog::Add(GattEvent event) {
  LogState& s = TheLog();
  std::shared_ptr<std::function<void(const GattEvent&)>> hook;
  {
    platform::MutexLock lock(s.mutex);
    event.sequence = s.sequence++;
    s.events.push_back(event);
    hook = s.hook;
    s.changed.NotifyAll();
  }
  NoteArrivals(event);
  if (hook != nullptr) (*hook)(event);
}

std::vector<GattEvent> EventLog::Since(size_t from) {
  LogState& s = TheLog();
  platform::MutexLock lock(s.mutex);
  if (from >= s.events.size()) return {};
  return std::vector<GattEvent>(s.events.begin() + static_cast<long>(from),
                                s.events.end());
}

size_t EventLog::Size() {
  LogState& s = TheLog();
  platform::MutexLock lock(s.mutex);
  return s.events.size();
}

bool EventLog::WaitFor(size_t from, const EventPredicate& match,
                       uint32_t timeout_ms, GattEvent* found) {
  LogState& s = TheLog();
  platform::MutexLock lock(s.mutex);
  size_t next = from;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    for (; next < s.events.size(); ++next) {
      if (match(s.events[next])) {
        if (found != nullptr) *found = s.events[next];
        return true;
      }
    }
    if (!s.changed.WaitUntil(s.mutex, deadline) && next >= s.events.size()) {
      return false;
    }
  }
}

bool EventLog::WaitForCount(size_t from, const EventPredicate& match,
                            size_t count, uint32_t timeout_ms) {
  LogState& s = TheLog();
  platform::MutexLock lock(s.mutex);
  return s.changed.WaitFor(s.mutex, std::chrono::milliseconds(timeout_ms),
                           [&]() REQUIRES(s.mutex) {
                             size_t n = 0;
                             for (size_t i = from; i < s.events.size(); ++i)
                               n += match(s.events[i]) ? 1 : 0;
                             return n >= count;
                           });
}

void EventLog::SetHook(std::function<void(const GattEvent&)> hook) {
  LogState& s = TheLog();
  platform::MutexLock lock(s.mutex);
  s.hook = hook ? std::make_shared<std::function<void(const GattEvent&)>>(
                      std::move(hook))
                : nullptr;
}

EventPredicate Named(const std::string& name) {
  return [name](const GattEvent& e) { return e.name == name; };
}

EventPredicate NamedFor(const std::string& name, int conn_id) {
  return [name, conn_id](const GattEvent& e) {
    return e.name == name && e.conn_id == conn_id;
  };
}

// --- The fixture -------------------------------------------------------------

void SurfaceTest::SetUp() {
  std::string error;
  ASSERT_TRUE(ReadReportTimeout(&timeout_ms_, &error)) << error;
  ASSERT_TRUE(report_history::SettingProblem().empty())
      << report_history::SettingProblem();
  EventLog::Get().Clear();
  EventLog::Get().SetHook(nullptr);
  BluetoothInterface::Initialize();
  ASSERT_TRUE(BluetoothInterface::IsInitialized())
      << "Bluetooth bring-up failed: "
      << BluetoothInterface::LastInitializeError();
  // The bring-up succeeded, so the module's init and set_os_callouts
  // returned BT_STATUS_SUCCESS.
  NoteCall("init", BT_STATUS_SUCCESS);
  NoteCall("set_os_callouts", BT_STATUS_SUCCESS);
  BluetoothInterface::Get()->AddObserver(this);
  adapter_up_ = true;
  bt_ = BluetoothInterface::Get()->GetHALInterface();
  ASSERT_NE(nullptr, bt_) << "the module gave no adapter table";

  size_t from = EventLog::Get().Size();
  const bt_status_t enabled = bt_->enable(false);
  NoteCall("enable", enabled);
  // A module that cannot switch its adapter on offers none of the surface:
  // every check skips (or fails where a capability is required).
  if (!Answered("enable", enabled)) return;
  ASSERT_TRUE(Await(
      "enable", "adapter_state_changed(BT_STATE_ON)",
      [](const GattEvent& e) {
        return e.name == "adapter_state_changed" && e.status == BT_STATE_ON;
      },
      from));

  gatt_ = static_cast<const btgatt_interface_t*>(
      bt_->get_profile_interface(BT_PROFILE_GATT_ID));
  if (gatt_ == nullptr) {
    // No GATT profile at all: none of this suite's capabilities is offered.
    NoteCall("get_profile_interface", BT_STATUS_UNSUPPORTED);
    SkipCheck(
        "get_profile_interface(\"gatt\") returned null: the module offers no "
        "GATT profile");
    return;
  }
  NoteCall("get_profile_interface", BT_STATUS_SUCCESS);
  ASSERT_GE(gatt_->size, sizeof(btgatt_interface_t))
      << "the GATT profile table is " << gatt_->size << " bytes, "
      << sizeof(btgatt_interface_t) << " are needed";
  // Through the boundary, so that every GATT call is watched (and recorded
  // while capturing), as the interface layer's own bring-up does.
  gatt_ = bluetooth::hal::boundary::GattTableFor(gatt_);
  client_ = gatt_->client;
  ASSERT_NE(nullptr, client_) << "the GATT profile table has no client table";
  ASSERT_GE(client_->size,
            offsetof(btgatt_client_interface_t, unregister_client) +
                sizeof(client_->unregister_client))
      << "the GATT client table is " << client_->size
      << " bytes, too short to register";
  // The suite's own complete records, through the boundary (which records
  // and checks every callback while capturing).
  const bt_status_t init =
      gatt_->init(bluetooth::hal::boundary::GattCallbacksFor(&kCallbacks));
  if (!Answered("gatt.init", init)) return;
  gatt_up_ = true;
  client_if_ = RegisterClient(0x51);
  if (Stopped()) return;
  peer_ = PeerDriverForLoadedModule(&why_no_peer_);
  if (peer_ != nullptr && !peer_->ServerAddress(&peer_address_)) {
    why_no_peer_ = peer_->Name() + " gives no server address";
    peer_.reset();
  }
}

void SurfaceTest::TearDown() {
  EventLog::Get().SetHook(nullptr);
  // Rule 20: reports that no operation of the contract causes.
  static const char* const kUnasked[] = {
      "scan_filter_config",   "scan_filter_params", "scan_filter_status",
      "batch_scan_config",    "batch_scan_enable",  "batch_scan_reports",
      "batch_scan_threshold", "track_adv_event",    "scan_parameters"};
  for (const GattEvent& e : EventLog::Get().Since(0)) {
    for (const char* name : kUnasked) {
      if (e.name == name) {
        ADD_FAILURE()
            << name
            << "_cb was sent, but no operation of the contract causes it "
               "(HAL contract rule 20)";
      }
    }
  }
  if (gatt_up_) {
    if (client_if_ > 0) {
      NoteCall("unregister_client", client_->unregister_client(client_if_));
    }
    gatt_->cleanup();
    NoteCall("gatt.cleanup", BT_STATUS_SUCCESS);
  }
  if (adapter_up_) {
    const size_t from = EventLog::Get().Size();
    const bt_status_t disabled =
        bt_ != nullptr ? bt_->disable() : BT_STATUS_NOT_READY;
    if (bt_ != nullptr) NoteCall("disable", disabled);
    if (disabled == BT_STATUS_SUCCESS) {
      Await(
          "disable", "adapter_state_changed(BT_STATE_OFF)",
          [](const GattEvent& e) {
            return e.name == "adapter_state_changed" &&
                   e.status == BT_STATE_OFF;
          },
          from);
    }
    BluetoothInterface::Get()->RemoveObserver(this);
    BluetoothInterface::CleanUp();
    NoteCall("cleanup", BT_STATUS_SUCCESS);
  }
}

void SurfaceTest::AdapterStateChangedCallback(bt_state_t state) {
  GattEvent e = Event("adapter_state_changed");
  e.status = state;
  Add(std::move(e));
}

int SurfaceTest::RegisterClient(uint8_t seed) {
  bt_uuid_t uuid;
  for (int i = 0; i < 16; ++i) uuid.uu[i] = static_cast<uint8_t>(seed + i);
  const size_t from = EventLog::Get().Size();
  const bt_status_t status = client_->register_client(&uuid);
  NoteCall("register_client", status);
  if (!Answered("register_client", status)) return 0;
  GattEvent report;
  if (!Await("register_client", "register_client_cb", Named("register_client"),
             from, &report)) {
    return 0;
  }
  EXPECT_EQ(0, report.status) << "register_client_cb: " << report.Text();
  EXPECT_GT(report.client_if, 0) << "register_client_cb: " << report.Text();
  return report.status == 0 ? report.client_if : 0;
}

bool SurfaceTest::HasEntry(const char* operation, size_t end, bool set) {
  if (set) return true;
  NoteCall(operation, BT_STATUS_UNSUPPORTED);
  SkipCheck(std::string(operation) + " is not in the module's client table (" +
            std::to_string(client_->size) + " bytes, " + std::to_string(end) +
            " needed, or the entry is null)");
  return false;
}

void SurfaceTest::SkipCheck(const std::string& why) {
  const std::string capability = ::testing::UnitTest::GetInstance()
                                     ->current_test_info()
                                     ->test_suite_name();
  if (CapabilityRequired(capability)) {
    ADD_FAILURE() << why << "; BT_SURFACE_REQUIRE names " << capability
                  << ", so this check must not be skipped";
    return;
  }
  GTEST_SKIP() << why;
}

bool SurfaceTest::Answered(const char* operation, bt_status_t status) {
  NoteCall(operation, status);
  if (status == BT_STATUS_SUCCESS) return true;
  if (status == BT_STATUS_UNSUPPORTED) {
    SkipCheck(std::string(operation) + " answered BT_STATUS_UNSUPPORTED");
    return false;
  }
  ADD_FAILURE() << operation << " returned "
                << bluetooth::hal::StatusName(status)
                << "; the check needs BT_STATUS_SUCCESS";
  return false;
}

bool SurfaceTest::Await(const char* operation, const char* report,
                        const EventPredicate& match, size_t from,
                        GattEvent* found) {
  // A report that never came since it timed out earlier in the run is
  // awaited only a short grace.
  std::string since_test;
  const bool repeated = report_history::MissingSince(report, &since_test);
  const uint32_t bound =
      repeated ? report_history::kRepeatGraceMs : timeout_ms_;
  if (EventLog::Get().WaitFor(from, match, bound, found)) return true;
  NoteMissing(report, match);
  std::string instead;
  for (const GattEvent& e : EventLog::Get().Since(from)) {
    instead += "\n  " + e.Text();
  }
  ADD_FAILURE()
      << operation << ": no " << report << " within " << DurationText(bound)
      << (repeated ? "; " + report_history::ShortenedText(report, since_test)
                   : std::string())
      << "; came instead:" << (instead.empty() ? " nothing" : instead);
  return false;
}

void SurfaceTest::ExpectNone(const EventPredicate& match, size_t from,
                             uint32_t window_ms, const std::string& why) {
  GattEvent e;
  if (EventLog::Get().WaitFor(from, match, window_ms, &e)) {
    ADD_FAILURE() << e.Text() << " came, but " << why;
  }
}

void SurfaceTest::ExpectNoneUpToFence(const EventPredicate& match, size_t from,
                                      int fence_conn, const std::string& why) {
  const size_t mark = EventLog::Get().Size();
  GattEvent fence;
  const EventPredicate fence_reply = NamedFor("get_gatt_db", fence_conn);
  if (!CLIENT_HAS(get_gatt_db) ||
      client_->get_gatt_db(fence_conn) != BT_STATUS_SUCCESS ||
      !EventLog::Get().WaitFor(mark, fence_reply, timeout_ms_, &fence)) {
    ExpectNone(match, from, 100, why);
    return;
  }
  for (const GattEvent& e : EventLog::Get().Since(from)) {
    if (e.sequence != fence.sequence && match(e)) {
      ADD_FAILURE() << e.Text() << " came, but " << why;
      return;
    }
  }
}

int SurfaceTest::ConnectToPeer(int client_if) {
  if (peer_ == nullptr) {
    SkipCheck("no remote GATT server to connect to: " + why_no_peer_);
    return 0;
  }
  if (client_if == 0) client_if = client_if_;
  const size_t from = EventLog::Get().Size();
  if (!HasEntry("connect", 0, CLIENT_HAS(connect))) return 0;
  if (!Answered("connect", client_->connect(client_if, &peer_address_, true,
                                            BT_TRANSPORT_LE))) {
    return 0;
  }
  GattEvent open;
  if (!Await("connect", "open_cb", Named("open"), from, &open)) return 0;
  EXPECT_EQ(0, open.status) << "open_cb after connect: " << open.Text();
  EXPECT_GT(open.conn_id, 0) << "open_cb after connect: " << open.Text();
  EXPECT_EQ(client_if, open.client_if)
      << "open_cb after connect: " << open.Text();
  return open.status == 0 ? open.conn_id : 0;
}

int SurfaceTest::ConnectAndSearch() {
  const int conn_id = ConnectToPeer();
  if (conn_id == 0 || Stopped()) return 0;
  const size_t from = EventLog::Get().Size();
  if (!HasEntry("search_service", 0, CLIENT_HAS(search_service))) return 0;
  if (!Answered("search_service", client_->search_service(conn_id, nullptr)))
    return 0;
  GattEvent done;
  if (!Await("search_service", "search_complete_cb",
             NamedFor("search_complete", conn_id), from, &done)) {
    return 0;
  }
  EXPECT_EQ(0, done.status) << done.Text();
  return done.status == 0 ? conn_id : 0;
}

uint16_t SurfaceTest::Need(bt_peer_role_t role, const char* what) {
  const uint16_t handle = peer_ != nullptr ? peer_->Find(role) : 0;
  if (handle == 0)
    SkipCheck(std::string("the remote GATT server has no ") + what);
  return handle;
}

bool SurfaceTest::Read(int conn_id, uint16_t handle, int auth_req,
                       GattEvent* report, bool descriptor) {
  const char* op = descriptor ? "read_descriptor" : "read_characteristic";
  const size_t from = EventLog::Get().Size();
  bt_status_t status;
  if (descriptor) {
    if (!HasEntry(op, 0, CLIENT_HAS(read_descriptor))) return false;
    status = client_->read_descriptor(conn_id, handle, auth_req);
  } else {
    if (!HasEntry(op, 0, CLIENT_HAS(read_characteristic))) return false;
    status = client_->read_characteristic(conn_id, handle, auth_req);
  }
  if (!Answered(op, status)) return false;
  return Await(op, descriptor ? "read_descriptor_cb" : "read_characteristic_cb",
               NamedFor(op, conn_id), from, report);
}

bool SurfaceTest::Write(int conn_id, uint16_t handle, int write_type,
                        const std::vector<uint8_t>& value, GattEvent* report,
                        bool descriptor) {
  const char* op = descriptor ? "write_descriptor" : "write_characteristic";
  const size_t from = EventLog::Get().Size();
  bt_status_t status;
  if (descriptor) {
    if (!HasEntry(op, 0, CLIENT_HAS(write_descriptor))) return false;
    status = client_->write_descriptor(conn_id, handle, write_type, 0,
                                       value.data(), value.size());
  } else {
    if (!HasEntry(op, 0, CLIENT_HAS(write_characteristic))) return false;
    status = client_->write_characteristic(conn_id, handle, write_type, 0,
                                           value.data(), value.size());
  }
  if (!Answered(op, status)) return false;
  return Await(op,
               descriptor ? "write_descriptor_cb" : "write_characteristic_cb",
               NamedFor(op, conn_id), from, report);
}

}  // namespace bt_surface
