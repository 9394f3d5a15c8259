/*
 * One bring-up of the bridge: the bus connection, the thread that owns it,
 * and what the bridge knows of the stack.
 *
 * Thread model. init creates a Session and its bus thread; the bus thread
 * alone touches the sd-bus connection and every field marked "bus thread".
 * Operations run on the caller's thread: they take `mutex`, check the
 * fields it guards, queue a request (a function run later on the bus thread)
 * and wake the bus thread through an eventfd; they never wait for it. Every
 * call into the stack is asynchronous; its reply runs on the bus thread.
 * Callbacks are delivered only from the bus thread, through Deliver, and
 * never while `mutex` is held. cleanup marks the session stopping and joins
 * the bus thread only when it is outside a callback; otherwise the thread is
 * left to finish its callback and end on its own (see Retire in module.cc).
 */
#pragma once

#include <stdint.h>
#include <systemd/sd-bus.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bthal/hal.h"
#include "gatt.h"
#include "platform/mutex.h"
#include "settings.h"

namespace bt_bluez {

extern const char kLogTag[];

constexpr char kService[] = "org.bluez";
constexpr char kAdapterIface[] = "org.bluez.Adapter1";
constexpr char kDeviceIface[] = "org.bluez.Device1";
constexpr char kGattManagerIface[] = "org.bluez.GattManager1";
constexpr char kAdvertisingManagerIface[] = "org.bluez.LEAdvertisingManager1";
constexpr char kPropertiesIface[] = "org.freedesktop.DBus.Properties";
constexpr char kObjectManagerIface[] = "org.freedesktop.DBus.ObjectManager";

// One property value as the stack sends it (the basic types the bridge
// reads; containers are skipped and left out).
struct Value {
  char type = 0;  // D-Bus type code; 0 when the value was skipped
  int64_t number = 0;
  std::string text;  // strings and object paths
};
using PropertyMap = std::map<std::string, Value>;

// Maps a D-Bus error to the HAL status it stands for (one table for the
// whole bridge).
bt_status_t StatusFromError(const sd_bus_error* error);

// Reads an a{sv} container at the message's read position into `out`.
int ReadProperties(sd_bus_message* message, PropertyMap* out);

// Parses "AA:BB:CC:DD:EE:FF"; returns false when the text is not an
// address.
bool ParseAddress(const std::string& text, bt_bdaddr_t* out);
std::string AddressText(const bt_bdaddr_t& address);

// A request for a state the stack reports through a property (power, name,
// discovery): answered exactly once, by whichever comes first of the
// property change, the call's reply or a read of the property.
struct PropertyRequest {
  bool want_bool = false;
  std::string want_text;
  bool answered = false;
};
using RequestQueue = std::deque<std::shared_ptr<PropertyRequest>>;

// A remote device of the adapter, as the stack lists it.
struct Device {
  bt_bdaddr_t address{};
  bool has_rssi = false;
  int rssi = 0;
  std::string name;
};


class Session {
 public:
  using Request = std::function<void()>;
  // Called with the reply, or with an error (the message is then the error
  // reply or null when the call could not be sent).
  using Reply = std::function<void(sd_bus_message* reply, const sd_bus_error* error)>;
  using Append = std::function<int(sd_bus_message* call)>;

  Session(const Settings& settings, const bt_callbacks_t* callbacks);
  ~Session();

  // Connects to the bus and starts the bus thread, then waits (bounded by
  // the timeout setting) until the bus thread has found the adapter.
  // Returns BT_STATUS_SUCCESS, or a failure status after a log line.
  bt_status_t Start();

  // Queues `request` for the bus thread. Returns BT_STATUS_NOT_READY, after
  // a log line naming `operation`, when the session is stopping or the stack
  // has no adapter at the moment; BT_STATUS_SUCCESS otherwise.
  bt_status_t Post(const char* operation, Request request);

  // Marks the session stopping and wakes the bus thread. Returns true when
  // the bus thread is outside a callback (and will deliver none from now
  // on), false when it is inside one (or when called on the bus thread).
  bool Stop();
  std::thread& thread() { return thread_; }
  bool Exited();

  void SetGattCallbacks(const btgatt_callbacks_t* callbacks);
  bool GattStarted();

  // Whether the stack knows a device with this address (mirror of the bus
  // thread's device table); true while there is no stack, so that the
  // operation is refused as not ready instead.
  bool KnowsDevice(const bt_bdaddr_t& address);

  // --- Bus thread only below. ---

  // Runs `call` with the adapter callbacks record unless the session is
  // stopping or no operation has been queued yet (so no callback can come
  // before init has returned); never holds the mutex meanwhile.
  void Deliver(const std::function<void(const bt_callbacks_t&)>& call);
  void DeliverClient(const std::function<void(const btgatt_client_callbacks_t&)>& call);
  void DeliverServer(const std::function<void(const btgatt_server_callbacks_t&)>& call);

  // Sends a method call to the stack; `what` names it in log lines. A zero
  // timeout means the timeout setting.
  void Call(const std::string& path, const char* iface, const char* member, const std::string& what,
            const Append& append, Reply reply, uint64_t timeout_ms = 0);
  void SetProperty(const std::string& path, const char* iface, const char* name, char type,
                   bool flag, const std::string& text, Reply reply);
  void GetProperty(const std::string& path, const char* iface, const char* name, Reply reply);

  sd_bus* bus() { return bus_; }
  const Settings& settings() const { return settings_; }

  // Adapter state (bus thread).
  std::string adapter_path;
  bool powered = false;
  bool discovering = false;
  std::string alias;
  std::map<std::string, Device> devices;  // by object path
  RequestQueue power_requests;
  RequestQueue name_requests;
  RequestQueue discovery_requests;
  // Discovery session of this client at the stack: who uses it.
  bool discovery_owned = false;
  bool inquiry_wanted = false;
  bool scan_wanted = false;
  bool scan_reporting = false;

  // GATT state (bus thread).
  std::map<int, std::unique_ptr<GattClient>> clients;
  std::map<int, std::unique_ptr<GattServer>> servers;
  int next_client_if = 1;
  int next_server_if = 1;
  int next_handle = 1;

  // Adapter handling, in adapter.cc.
  void OnAdapterFound(const std::string& path, const PropertyMap& props);
  void OnAdapterChanged(const PropertyMap& changed);
  void OnDeviceSeen(const std::string& path, const PropertyMap& props, bool added);
  void LoseAdapter(const char* why);
  void AnswerPower(const std::shared_ptr<PropertyRequest>& request);
  void AnswerName(const std::shared_ptr<PropertyRequest>& request, bt_status_t status);
  void AnswerDiscovery(const std::shared_ptr<PropertyRequest>& request);
  void ReportName(bt_status_t status);
  void StartDiscoverySession(bool le_only);
  void StopDiscoverySessionIfUnused();

  // GATT handling, in gatt.cc.
  void ClearGatt(bool stack_gone);

 private:
  void Run();
  void Subscribe();
  void ListObjects(bool at_start);
  void FinishStart(bt_status_t status);
  void ProcessBus();
  void SetStackPresent(bool present);

  static int OnInterfacesAdded(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int OnInterfacesRemoved(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int OnPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int OnNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* error);

  const Settings settings_;
  sd_bus* bus_ = nullptr;
  int wake_fd_ = -1;
  bool bus_lost_ = false;
  std::thread thread_;

  platform::Mutex mutex_;
  platform::CondVar changed_;
  std::deque<Request> requests_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool delivering_ GUARDED_BY(mutex_) = false;
  bool in_callback_ GUARDED_BY(mutex_) = false;
  bool exited_ GUARDED_BY(mutex_) = false;
  bool start_done_ GUARDED_BY(mutex_) = false;
  bt_status_t start_status_ GUARDED_BY(mutex_) = BT_STATUS_FAIL;
  bool stack_present_ GUARDED_BY(mutex_) = false;
  std::set<std::string> known_addresses_ GUARDED_BY(mutex_);
  const bt_callbacks_t* callbacks_ GUARDED_BY(mutex_);
  const btgatt_callbacks_t* gatt_callbacks_ GUARDED_BY(mutex_) = nullptr;

 public:
  // Mirrors the device table for KnowsDevice (bus thread).
  void MirrorDevices();
};

}  // namespace bt_bluez
