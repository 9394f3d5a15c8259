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
 *
 * A lost bus connection is opened again by the bus thread, with a delay
 * that doubles from 100 ms to 5 s between attempts; the stack's state is
 * then listed again as after the stack's own restart (adapter.h,
 * gatt.h say what is restored).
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

#include "agent.h"
#include "bthal/hal.h"
#include "gatt.h"
#include "gatt_client.h"
#include "platform/mutex.h"
#include "platform/reaper.h"
#include "settings.h"
#include "stack_api.h"

namespace bt_bluez {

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
  bool paired = false;
  bool connected = false;  // the link as the stack lists it (Connected)
  bool acl_up = false;     // reported BT_ACL_STATE_CONNECTED, not yet down
  std::string name;
  PropertyMap props;            // Device1 as last listed and changed
  bool found_reported = false;  // reported by device_found in this inquiry
};

class Session {
 public:
  using Request = std::function<void()>;
  // Called with the reply, or with an error (the message is then the error
  // reply or null when the call could not be sent).
  using Reply =
      std::function<void(sd_bus_message* reply, const sd_bus_error* error)>;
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
  // Signalled by the bus thread as its last act, after its connection is
  // closed.
  const std::shared_ptr<platform::ThreadEnd>& thread_end() const {
    return thread_end_;
  }

  void SetGattCallbacks(const btgatt_callbacks_t* callbacks);
  bool GattStarted();

  // Whether the stack knows a device with this address (mirror of the bus
  // thread's device table); true while there is no stack, so that the
  // operation is refused as not ready instead.
  bool KnowsDevice(const bt_bdaddr_t& address);
  // Waits, at most `timeout_ms`, until the device table lists `address`
  // (a device the stack just created); false when it does not by then or
  // the session stops.
  bool AwaitKnown(const bt_bdaddr_t& address, uint64_t timeout_ms);

  // The GATT client ids a caller may use, mirrored from the bus thread so
  // that operations refuse unknown ones at once.
  void MirrorClient(int client_if, bool known);
  bool KnowsClient(int client_if);
  void MirrorConnection(int conn_id, int client_if, const bt_bdaddr_t& address,
                        bool open);
  bool KnowsConnection(int conn_id);
  // The open connection of `client_if` to `address`, or 0.
  int ConnectionOf(int client_if, const bt_bdaddr_t& address);
  // Mirror of the remote requests that wait for send_response (rule 53):
  // kept by the bus thread as it records and drops them, taken by
  // send_response on the caller's thread so that a stale, unknown or
  // repeated trans_id is refused at once.
  void MirrorRequest(int trans_id, int conn_id, bool outstanding);
  // Whether `trans_id` waits on `conn_id`; if so it is no longer
  // outstanding from now on.
  bool TakeRequest(int trans_id, int conn_id);
  // Mirror of the indications that await their confirmation, one per
  // server connection (rule 55): `pending` true takes the connection's slot
  // and is false when it is taken already; false frees it (always true).
  bool MirrorIndication(int conn_id, bool pending);

  // Bond states and open agent questions of each device, mirrored so that
  // create_bond, cancel_bond, remove_bond, pin_reply and ssp_reply are
  // refused at once (rule 48). ChangeBondFlags sets and clears bits and
  // returns the bits before; BondFlags reads them.
  enum BondFlag : unsigned {
    kBonding = 1,   // a bond attempt is in progress
    kPaired = 2,    // the stack lists the device Paired
    kPinAsked = 4,  // a PIN question waits for pin_reply
    kSspAsked = 8,  // an SSP question waits for ssp_reply
    // The variant of that question plus one, in these bits, so that a reply
    // of another variant is refused at once (rules 44, 48).
    kSspVariantShift = 4,
    kSspVariantMask = 0x70,
  };
  unsigned ChangeBondFlags(const bt_bdaddr_t& address, unsigned set,
                           unsigned clear);
  unsigned BondFlags(const bt_bdaddr_t& address);
  // Whether the stack and its adapter are there (else operations are
  // refused as not ready, by Post).
  bool StackPresent();

  // --- Bus thread only below. ---

  // Runs `call` with the adapter callbacks record unless the session is
  // stopping or no operation has been queued yet (so no callback can come
  // before init has returned); never holds the mutex meanwhile.
  void Deliver(const std::function<void(const bt_callbacks_t&)>& call);
  void DeliverClient(
      const std::function<void(const btgatt_client_callbacks_t&)>& call);
  void DeliverServer(
      const std::function<void(const btgatt_server_callbacks_t&)>& call);

  // Sends a method call to the stack; `what` names it in log lines. A zero
  // timeout means the timeout setting.
  void Call(const std::string& path, const char* iface, const char* member,
            const std::string& what, const Append& append, Reply reply,
            uint64_t timeout_ms = 0);
  void SetProperty(const std::string& path, const char* iface, const char* name,
                   char type, bool flag, const std::string& text, Reply reply);
  void SetUint32Property(const std::string& path, const char* iface,
                         const char* name, uint32_t value, Reply reply);
  void GetAllProperties(const std::string& path, const char* iface,
                        Reply reply);
  void GetProperty(const std::string& path, const char* iface, const char* name,
                   Reply reply);

  // Runs `fn` on the bus thread once `ms` milliseconds have passed (unless
  // the session stops first).
  void After(uint64_t ms, std::function<void()> fn);

  // The device table's mirror for KnowsDevice, updated one device at a
  // time.
  void MirrorAdd(const bt_bdaddr_t& address);
  void MirrorRemove(const bt_bdaddr_t& address);
  void MirrorClear();
  void SetStackPresent(bool present);

  sd_bus* bus() { return bus_; }
  const Settings& settings() const { return settings_; }

  // Adapter state (bus thread).
  std::string adapter_path;
  bool powered = false;
  bool discovering = false;
  std::string alias;
  PropertyMap adapter_props;  // Adapter1 as last listed, changed or read
  std::map<std::string, Device> devices;  // by object path
  RequestQueue power_requests;
  RequestQueue name_requests;
  RequestQueue discovery_requests;
  // This client's own discovery session at the stack (the stack keeps one
  // per client; `discovering` is the adapter's, and other clients' sessions
  // keep it true): asked for, started (StartDiscovery answered), with the
  // low-energy filter, and who uses it.
  bool discovery_owned = false;
  bool own_discovering = false;
  bool discovery_le_only = false;
  bool inquiry_wanted = false;
  uint64_t inquiry_serial = 0;  // counts the inquiries started
  bool scan_wanted = false;
  bool scan_reporting = false;
  // The discovery state last reported to the caller.
  bool reported_discovering = false;

  // The pairing agent (bus thread).
  AgentState agent;
  // Bond attempts in progress, by address text: started by create_bond
  // (`local`) or by the remote (the agent asked with no create_bond);
  // `declined` once the caller refused one of its questions; `serial`
  // tells a stale reply from the current attempt.
  struct BondAttempt {
    bool local = false;
    bool declined = false;
    uint64_t serial = 0;
  };
  std::map<std::string, BondAttempt> bonds;
  uint64_t next_bond_serial = 1;

  // GATT state (bus thread).
  std::map<int, std::unique_ptr<GattClient>> clients;
  std::map<int, std::unique_ptr<GattServer>> servers;
  int next_client_if = 1;
  int next_server_if = 1;
  int next_handle = 1;
  // GATT client connections and the stack's links they use (bus thread).
  std::map<int, std::unique_ptr<ClientConnection>> connections;
  std::map<std::string, RemoteLink> links;  // by device object path
  int next_conn_id = 1;
  // Remote requests to this bridge's exported attributes, by trans_id, and
  // the server connection id of each remote device, by object path.
  std::map<int, RemoteRequest> remote_requests;
  std::map<std::string, int> server_connections;
  std::map<int, uint16_t> server_mtus;  // each server connection's MTU
  int next_trans_id = 1;

 private:
  void Run();
  void Subscribe();
  void ListObjects(bool at_start);
  void FinishStart(bt_status_t status);
  // The bring-up could not find the stack or its adapter (`status`): with
  // a comeback window (Settings::comeback_ms) it waits for them, listing
  // again when they appear, and refuses only when the window ends; else
  // it refuses now.
  void StartMissed(bt_status_t status);
  void ProcessBus();
  void LoseBus(int error);
  void Reconnect();
  void RunTimers();
  int NextTimerMs();

  static int OnInterfacesAdded(sd_bus_message* m, void* userdata,
                               sd_bus_error* error);
  static int OnInterfacesRemoved(sd_bus_message* m, void* userdata,
                                 sd_bus_error* error);
  static int OnPropertiesChanged(sd_bus_message* m, void* userdata,
                                 sd_bus_error* error);
  static int OnNameOwnerChanged(sd_bus_message* m, void* userdata,
                                sd_bus_error* error);

  const Settings settings_;
  sd_bus* bus_ = nullptr;
  int wake_fd_ = -1;
  bool bus_lost_ = false;            // bus thread
  bool awaiting_start_ = false;      // bus thread: StartMissed waits
  uint64_t reconnect_delay_ms_ = 0;  // bus thread
  // Timers by deadline (microseconds, monotonic clock); bus thread.
  std::multimap<uint64_t, std::function<void()>> timers_;
  std::thread thread_;
  const std::shared_ptr<platform::ThreadEnd> thread_end_ =
      std::make_shared<platform::ThreadEnd>();

  platform::Mutex mutex_;
  platform::CondVar changed_;
  std::deque<Request> requests_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool delivering_ GUARDED_BY(mutex_) = false;
  bool in_callback_ GUARDED_BY(mutex_) = false;
  bool start_done_ GUARDED_BY(mutex_) = false;
  bt_status_t start_status_ GUARDED_BY(mutex_) = BT_STATUS_FAIL;
  bool stack_present_ GUARDED_BY(mutex_) = false;
  std::set<std::string> known_addresses_ GUARDED_BY(mutex_);
  std::map<std::string, unsigned> bond_flags_ GUARDED_BY(mutex_);
  std::set<int> known_clients_ GUARDED_BY(mutex_);
  struct MirroredConnection {
    int client_if;
    bt_bdaddr_t address;
  };
  std::map<int, MirroredConnection> known_connections_ GUARDED_BY(mutex_);
  std::map<int, int> outstanding_requests_ GUARDED_BY(mutex_);  // -> conn_id
  std::set<int> indicating_ GUARDED_BY(mutex_);  // server conn_ids
  const bt_callbacks_t* callbacks_ GUARDED_BY(mutex_);
  const btgatt_callbacks_t* gatt_callbacks_ GUARDED_BY(mutex_) = nullptr;
};

}  // namespace bt_bluez
