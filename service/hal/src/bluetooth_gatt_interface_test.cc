/*
 * Drives the GATT HAL wrapper through a test HAL module and checks what comes out of it: log
 * lines, observer calls, HAL init and cleanup counts, and process death on misuse. Two tables of
 * firings feed most of the tests; a row holds a lambda that calls one entry of the callback record
 * registered with the HAL, plus the text expected from it. FireOnHalThread runs the lambda,
 * Recorder turns the observer call that follows into a string, and LogCapture collects the log.
 * The fixture brings up the adapter interface, which GATT bring-up requires, and the tests then
 * start the GATT interface themselves. Pointers are compared by identity, so g_instance has to be
 * set before observer events are compared.
 */
#include "service/hal/bluetooth_gatt_interface.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <cstddef>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/logging.h"
#include "service/hal/bluetooth_interface.h"
#include "service/hal/testing/test_hal.h"

namespace bluetooth {
namespace hal {
namespace {

using ClientObserver = BluetoothGattInterface::ClientObserver;
using ServerObserver = BluetoothGattInterface::ServerObserver;

// Compared with the whole text of a log line, so the wording must match the layer's warning
// exactly.
constexpr char kAbsentWarning[] =
    "Callback received while |g_interface| is NULL";
// Start of the expected trace lines. They are compared in full or by this prefix, so the spelling
// of the namespace must match the signature text that the layer writes.
constexpr char kSig[] = "void bluetooth::hal::(anonymous namespace)::";

// HAL-owned values that the callbacks below are fired with. Observers must
// receive these very records (by reference, not copies), so the recorder
// names each pointer it sees after the record it addresses.
bt_uuid_t g_uuid = {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
                     0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
// The traces print these bytes in array order, giving 01:23:45:67:89:AB.
bt_bdaddr_t g_bda = {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}};
uint8_t g_adv[4] = {0x02, 0x01, 0x06, 0x00};
// Filled by InitNotifyRecord in SetUp, because the Notify trace prints its fields and not just its
// address.
btgatt_notify_params_t g_notify;
// Its contents stay zero: the service-added case checks that this address reaches the observer and
// prints nothing from inside it.
btgatt_srvc_id_t g_srvc;
// Two elements, to agree with the count of 2 that the database cases pass along with this array.
btgatt_db_element_t g_db[2];
uint8_t g_value[4] = {1, 2, 3, 4};

// Gives the printed fields known values after zeroing the rest. The last address byte, 0x0c, must
// come out as "0C" in the trace, so a missing leading zero or lower-case hex digits would fail the
// Notify case.
void InitNotifyRecord() {
  std::memset(&g_notify, 0, sizeof(g_notify));
  g_notify.bda = bt_bdaddr_t{{0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x0c}};
  g_notify.handle = 4660;
  g_notify.len = 5;
  g_notify.is_notify = 1;
}

// The instance that observers must be handed; set when a test starts the
// interface (observers must not call Get themselves).
const BluetoothGattInterface* g_instance = nullptr;

// The name of a pointer seen by an observer: one of the records above, the
// interface instance, "null", or "@unknown" (e.g. a copy of a record).
std::string PointerName(const void* p) {
  // Tested before g_instance, which is null until StartGatt runs. In the other order a null
  // argument would be named "@iface" in tests that never set the instance.
  if (p == nullptr) return "null";
  if (p == g_instance) return "@iface";
  if (p == &g_uuid) return "@uuid";
  if (p == &g_bda) return "@bda";
  if (p == g_adv) return "@adv";
  if (p == &g_notify) return "@notify";
  if (p == &g_srvc) return "@srvc";
  if (p == g_db) return "@db";
  if (p == g_value) return "@value";
  // A copied record has another address and lands here, so the expected "@uuid" or "@bda" no
  // longer matches and the test fails.
  return "@unknown";
}

// Writes one argument in the form the expected strings use. The branches must be "if constexpr": a
// pointer cannot be static_cast to long long, so the unused branch has to be discarded at compile
// time.
template <typename T>
void Format(std::ostream& out, const T& value) {
  if constexpr (std::is_pointer<T>::value) {
    out << PointerName(value);
  } else if constexpr (std::is_same<T, bool>::value) {
    out << (value ? 1 : 0);
  } else {
    // Widening to one type makes integers of different widths print alike: an int RSSI gives "-70"
    // and a uint16_t handle gives "300".
    out << static_cast<long long>(value);
  }
}

// Joins the arguments with a comma fold, which evaluates them left to right. The separator starts
// empty and becomes ", " after the first argument, so Describe("ListenCallback", g, 1, 9) yields
// "ListenCallback(@iface, 1, 9)" when g is the noted instance.
template <typename... Args>
std::string Describe(const char* name, const Args&... args) {
  std::ostringstream out;
  out << name << "(";
  const char* sep = "";
  ((out << sep, Format(out, args), sep = ", "), ...);
  out << ")";
  return out.str();
}

// Records every notification it receives, as "Name(values...)" with record
// arguments written as the name of the record they refer to, into its own
// list and into a sequence shared by several recorders (prefixed with its
// tag), so that call order across observers can be checked. An optional
// action runs inside each notification, on the notifying thread.
class Recorder : public ClientObserver, public ServerObserver {
 public:
  // The sequence is borrowed and must outlive the recorder. It may be null, in which case the
  // recorder keeps its own list alone.
  Recorder(const std::string& tag, std::vector<std::string>* sequence)
      : tag_(tag), sequence_(sequence) {}

  // Runs inside each notification (only the first one when notify_once).
  std::function<void(BluetoothGattInterface*)> on_notify;
  // Needed for actions that may not run twice, such as adding an observer, since adding the same
  // one again is fatal.
  bool notify_once = false;
  // Events without the tag, in the order received. Nothing here is locked, so a test reads it once
  // the firing has finished.
  std::vector<std::string> events;

  // Client side.
  void RegisterClientCallback(BluetoothGattInterface* g, int status,
                              int client_if,
                              const bt_uuid_t& app_uuid) override {
    // Taking the address of the reference gives the address of the object the caller passed. This
    // is how the recorder tells the HAL's own record from a copy; the other overrides with
    // reference parameters do the same.
    Add(g, Describe("RegisterClientCallback", g, status, client_if, &app_uuid));
  }
  void ScanResultCallback(BluetoothGattInterface* g, const bt_bdaddr_t& bda,
                          int rssi, uint8_t* adv_data) override {
    Add(g, Describe("ScanResultCallback", g, &bda, rssi, adv_data));
  }
  void ConnectCallback(BluetoothGattInterface* g, int conn_id, int status,
                       int client_if, const bt_bdaddr_t& bda) override {
    Add(g, Describe("ConnectCallback", g, conn_id, status, client_if, &bda));
  }
  void DisconnectCallback(BluetoothGattInterface* g, int conn_id, int status,
                          int client_if, const bt_bdaddr_t& bda) override {
    Add(g, Describe("DisconnectCallback", g, conn_id, status, client_if, &bda));
  }
  void SearchCompleteCallback(BluetoothGattInterface* g, int conn_id,
                              int status) override {
    Add(g, Describe("SearchCompleteCallback", g, conn_id, status));
  }
  void RegisterForNotificationCallback(BluetoothGattInterface* g, int conn_id,
                                       int status, int registered,
                                       uint16_t handle) override {
    // Observers get status before registered, while the HAL passes registered first. The case that
    // fires (3, 1, 0, 42) must therefore be noted as "3, 0, 1, 42"; forwarding the values in HAL
    // order would show here.
    Add(g, Describe("RegisterForNotificationCallback", g, conn_id, status,
                    registered, handle));
  }
  void NotifyCallback(BluetoothGattInterface* g, int conn_id,
                      const btgatt_notify_params_t* params) override {
    // The pointer is passed on without being read, so a null record is noted as "null".
    Add(g, Describe("NotifyCallback", g, conn_id, params));
  }
  void WriteCharacteristicCallback(BluetoothGattInterface* g, int conn_id,
                                   int status, uint16_t handle) override {
    Add(g, Describe("WriteCharacteristicCallback", g, conn_id, status, handle));
  }
  void WriteDescriptorCallback(BluetoothGattInterface* g, int conn_id,
                               int status, uint16_t handle) override {
    Add(g, Describe("WriteDescriptorCallback", g, conn_id, status, handle));
  }
  void ListenCallback(BluetoothGattInterface* g, int status,
                      int client_if) override {
    Add(g, Describe("ListenCallback", g, status, client_if));
  }
  void MtuChangedCallback(BluetoothGattInterface* g, int conn_id, int status,
                          int mtu) override {
    // Noted under a name with "Client" in front, because the server side has an overload of the
    // same method name. Without the prefix a reader of the shared sequence could tell them apart
    // by argument count alone.
    Add(g, Describe("ClientMtuChangedCallback", g, conn_id, status, mtu));
  }
  void MultiAdvEnableCallback(BluetoothGattInterface* g, int client_if,
                              int status) override {
    Add(g, Describe("MultiAdvEnableCallback", g, client_if, status));
  }
  void MultiAdvUpdateCallback(BluetoothGattInterface* g, int client_if,
                              int status) override {
    Add(g, Describe("MultiAdvUpdateCallback", g, client_if, status));
  }
  void MultiAdvDataCallback(BluetoothGattInterface* g, int client_if,
                            int status) override {
    Add(g, Describe("MultiAdvDataCallback", g, client_if, status));
  }
  void MultiAdvDisableCallback(BluetoothGattInterface* g, int client_if,
                               int status) override {
    Add(g, Describe("MultiAdvDisableCallback", g, client_if, status));
  }
  void GetGattDbCallback(BluetoothGattInterface* g, int conn_id,
                         btgatt_db_element_t* db, int size) override {
    Add(g, Describe("GetGattDbCallback", g, conn_id, db, size));
  }
  void ServicesRemovedCallback(BluetoothGattInterface* g, int conn_id,
                               uint16_t start_handle,
                               uint16_t end_handle) override {
    Add(g, Describe("ServicesRemovedCallback", g, conn_id, start_handle,
                    end_handle));
  }
  void ServicesAddedCallback(BluetoothGattInterface* g, int conn_id,
                             btgatt_db_element_t* added,
                             int added_count) override {
    Add(g, Describe("ServicesAddedCallback", g, conn_id, added, added_count));
  }

  // Server side.
  void RegisterServerCallback(BluetoothGattInterface* g, int status,
                              int server_if,
                              const bt_uuid_t& app_uuid) override {
    Add(g, Describe("RegisterServerCallback", g, status, server_if, &app_uuid));
  }
  void ConnectionCallback(BluetoothGattInterface* g, int conn_id, int server_if,
                          int connected, const bt_bdaddr_t& bda) override {
    Add(g,
        Describe("ConnectionCallback", g, conn_id, server_if, connected, &bda));
  }
  void ServiceAddedCallback(BluetoothGattInterface* g, int status,
                            int server_if, const btgatt_srvc_id_t& srvc_id,
                            int srvc_handle) override {
    Add(g, Describe("ServiceAddedCallback", g, status, server_if, &srvc_id,
                    srvc_handle));
  }
  void CharacteristicAddedCallback(BluetoothGattInterface* g, int status,
                                   int server_if, const bt_uuid_t& uuid,
                                   int srvc_handle, int char_handle) override {
    Add(g, Describe("CharacteristicAddedCallback", g, status, server_if, &uuid,
                    srvc_handle, char_handle));
  }
  void DescriptorAddedCallback(BluetoothGattInterface* g, int status,
                               int server_if, const bt_uuid_t& uuid,
                               int srvc_handle, int desc_handle) override {
    Add(g, Describe("DescriptorAddedCallback", g, status, server_if, &uuid,
                    srvc_handle, desc_handle));
  }
  void ServiceStartedCallback(BluetoothGattInterface* g, int status,
                              int server_if, int srvc_handle) override {
    Add(g,
        Describe("ServiceStartedCallback", g, status, server_if, srvc_handle));
  }
  void ServiceStoppedCallback(BluetoothGattInterface* g, int status,
                              int server_if, int srvc_handle) override {
    Add(g,
        Describe("ServiceStoppedCallback", g, status, server_if, srvc_handle));
  }
  void ServiceDeletedCallback(BluetoothGattInterface* g, int status,
                              int server_if, int srvc_handle) override {
    Add(g,
        Describe("ServiceDeletedCallback", g, status, server_if, srvc_handle));
  }
  void RequestReadCallback(BluetoothGattInterface* g, int conn_id, int trans_id,
                           const bt_bdaddr_t& bda, int attr_handle, int offset,
                           bool is_long) override {
    Add(g, Describe("RequestReadCallback", g, conn_id, trans_id, &bda,
                    attr_handle, offset, is_long));
  }
  void RequestWriteCallback(BluetoothGattInterface* g, int conn_id,
                            int trans_id, const bt_bdaddr_t& bda,
                            int attr_handle, int offset, int length,
                            bool need_rsp, bool is_prep,
                            uint8_t* value) override {
    // Both flags print as 1 or 0 and the value pointer by name, so swapped flags, a copied buffer
    // and a null buffer each give a different string.
    Add(g, Describe("RequestWriteCallback", g, conn_id, trans_id, &bda,
                    attr_handle, offset, length, need_rsp, is_prep, value));
  }
  void RequestExecWriteCallback(BluetoothGattInterface* g, int conn_id,
                                int trans_id, const bt_bdaddr_t& bda,
                                int exec_write) override {
    Add(g, Describe("RequestExecWriteCallback", g, conn_id, trans_id, &bda,
                    exec_write));
  }
  void ResponseConfirmationCallback(BluetoothGattInterface* g, int status,
                                    int handle) override {
    Add(g, Describe("ResponseConfirmationCallback", g, status, handle));
  }
  void IndicationSentCallback(BluetoothGattInterface* g, int conn_id,
                              int status) override {
    Add(g, Describe("IndicationSentCallback", g, conn_id, status));
  }
  void MtuChangedCallback(BluetoothGattInterface* g, int conn_id,
                          int mtu) override {
    // The server overload carries no status, so just the connection and the MTU follow the
    // instance.
    Add(g, Describe("ServerMtuChangedCallback", g, conn_id, mtu));
  }

 private:
  // The common end of the overrides. The event is stored before the action runs, so whatever the
  // action triggers is recorded after the event that caused it.
  void Add(BluetoothGattInterface* g, const std::string& event) {
    events.push_back(event);
    if (sequence_) sequence_->push_back(tag_ + ":" + event);
    if (on_notify) {
      // The action runs from a copy because clearing on_notify on the next line destroys the
      // stored function. Calling the member itself would leave a one-time action without its
      // captured values.
      const std::function<void(BluetoothGattInterface*)> action = on_notify;
      // Cleared before the call, not after it, so a notification nested inside the action would
      // not start the action again.
      if (notify_once) on_notify = nullptr;
      action(g);
    }
  }

  std::string tag_;
  // Not owned; null when the recorder takes no part in the shared order.
  std::vector<std::string>* sequence_;
};

// Fires one callback through the record that the layer handed to the HAL.
using Fire = std::function<void(const btgatt_callbacks_t&)>;

// One callback of the client or server table, fired with distinct values so
// that a swapped, dropped or misformatted value shows.
struct CallbackCase {
  // Appears in failure messages to say which row of the table failed.
  const char* name;
  bool server;       // notifies the server list (else the client list)
  bool trace_first;  // trace line comes before the presence test
  bool info;         // trace line at info severity instead of verbose 2
  Fire fire;
  // Compared for equality, so the order of the fields, the separators and the printed signature
  // all count.
  std::string trace;     // the whole expected trace line
  std::string observed;  // what a recorder notes
};

// Builds the table afresh on each call, client rows first and then server rows. Adjacent string
// literals are joined before the "+" applies, so each trace is one prefix plus one text. The rows
// cover 18 client and 14 server entries, the same numbers as the positions listed in
// CallbacksRecordFillsOnlyTheHandledEntries; a newly handled callback needs a row here and a
// position there.
std::vector<CallbackCase> CallbackCases() {
  const std::string s = kSig;
  return {
      {"RegisterClient", false, true, false,
       [](const btgatt_callbacks_t& c) {
         // The UUID does not appear in the trace, so the observer's "@uuid" is the sole check that
         // it was passed on.
         c.client->register_client_cb(1, 7, &g_uuid);
       },
       s + "RegisterClientCallback(int, int, bt_uuid_t *) - status: 1 "
           "client_if: 7",
       "RegisterClientCallback(@iface, 1, 7, @uuid)"},
      {"ScanResult", false, false, false,
       [](const btgatt_callbacks_t& c) {
         // A negative RSSI shows that the sign survives both the trace and the forwarding. The
         // advertising data is checked through the observer alone, as the trace leaves it out.
         c.client->scan_result_cb(&g_bda, -70, g_adv);
       },
       s + "ScanResultCallback(bt_bdaddr_t *, int, uint8_t *) - BD_ADDR: "
           "01:23:45:67:89:AB RSSI: -70",
       "ScanResultCallback(@iface, @bda, -70, @adv)"},
      {"Connect", false, false, false,
       [](const btgatt_callbacks_t& c) { c.client->open_cb(11, 2, 7, &g_bda); },
       s + "ConnectCallback(int, int, int, bt_bdaddr_t *) - status: 2 "
           "client_if: 7 - BD_ADDR: 01:23:45:67:89:AB - conn_id: 11",
       "ConnectCallback(@iface, 11, 2, 7, @bda)"},
      {"Disconnect", false, false, false,
       [](const btgatt_callbacks_t& c) {
         // This trace begins with conn_id, whereas the one for Connect begins with status and ends
         // with conn_id. The two texts are fixed separately and cannot share a format.
         c.client->close_cb(12, 3, 8, &g_bda);
       },
       s + "DisconnectCallback(int, int, int, bt_bdaddr_t *) - conn_id: 12 "
           "- status: 3 client_if: 8 - BD_ADDR: 01:23:45:67:89:AB",
       "DisconnectCallback(@iface, 12, 3, 8, @bda)"},
      {"SearchComplete", false, false, false,
       [](const btgatt_callbacks_t& c) { c.client->search_complete_cb(13, 4); },
       s + "SearchCompleteCallback(int, int) - conn_id: 13 - status: 4",
       "SearchCompleteCallback(@iface, 13, 4)"},
      {"RegisterForNotification", false, false, true,
       [](const btgatt_callbacks_t& c) {
         // HAL order: connection, registered, status, handle.
         c.client->register_for_notification_cb(3, 1, 0, 42);
       },
       s + "RegisterForNotificationCallback(int, int, int, uint16_t) - "
           "conn_id: 3 - status: 0 - registered: 1 - handle: 42",
       "RegisterForNotificationCallback(@iface, 3, 0, 1, 42)"},
      {"Notify", false, false, false,
       [](const btgatt_callbacks_t& c) { c.client->notify_cb(14, &g_notify); },
       s + "NotifyCallback(int, btgatt_notify_params_t *) - conn_id: 14 - "
           "address: DE:AD:BE:EF:00:0C - handle: 4660 - len: 5 - "
           "is_notify: 1",
       "NotifyCallback(@iface, 14, @notify)"},
      {"NotifyWithoutRecord", false, false, false,
       [](const btgatt_callbacks_t& c) { c.client->notify_cb(15, nullptr); },
       s + "NotifyCallback(int, btgatt_notify_params_t *) - conn_id: 15 - "
           "address: <null> - handle: <null> - len: <null> - "
           "is_notify: <null>",
       "NotifyCallback(@iface, 15, null)"},
      {"WriteCharacteristic", false, false, false,
       [](const btgatt_callbacks_t& c) {
         // The handle reaches the observer but not the trace. Being above 255, it would also
         // reveal a cut to eight bits, which would turn 300 into 44.
         c.client->write_characteristic_cb(16, 5, 300);
       },
       s + "WriteCharacteristicCallback(int, int, uint16_t) - conn_id: 16 - "
           "status: 5",
       "WriteCharacteristicCallback(@iface, 16, 5, 300)"},
      {"WriteDescriptor", false, false, false,
       [](const btgatt_callbacks_t& c) {
         c.client->write_descriptor_cb(17, 6, 301);
       },
       s + "WriteDescriptorCallback(int, int, uint16_t) - conn_id: 17 - "
           "status: 6",
       "WriteDescriptorCallback(@iface, 17, 6, 301)"},
      {"Listen", false, true, false,
       [](const btgatt_callbacks_t& c) { c.client->listen_cb(1, 9); },
       s + "ListenCallback(int, int) - status: 1 client_if: 9",
       "ListenCallback(@iface, 1, 9)"},
      {"ClientMtuChanged", false, false, false,
       [](const btgatt_callbacks_t& c) {
         c.client->configure_mtu_cb(18, 7, 517);
       },
       s + "MtuChangedCallback(int, int, int) - conn_id: 18 status: 7 "
           "mtu: 517",
       "ClientMtuChangedCallback(@iface, 18, 7, 517)"},
      {"MultiAdvEnable", false, true, false,
       [](const btgatt_callbacks_t& c) {
         // The arguments arrive as client_if, status, but the trace prints status first: (21, 1)
         // becomes "status: 1 client_if: 21". Observers keep the argument order. The other three
         // multi-advertising rows follow the same pattern.
         c.client->multi_adv_enable_cb(21, 1);
       },
       s + "MultiAdvEnableCallback(int, int) - status: 1 client_if: 21",
       "MultiAdvEnableCallback(@iface, 21, 1)"},
      {"MultiAdvUpdate", false, true, false,
       [](const btgatt_callbacks_t& c) {
         c.client->multi_adv_update_cb(22, 2);
       },
       s + "MultiAdvUpdateCallback(int, int) - status: 2 client_if: 22",
       "MultiAdvUpdateCallback(@iface, 22, 2)"},
      {"MultiAdvData", false, true, false,
       [](const btgatt_callbacks_t& c) { c.client->multi_adv_data_cb(23, 3); },
       s + "MultiAdvDataCallback(int, int) - status: 3 client_if: 23",
       "MultiAdvDataCallback(@iface, 23, 3)"},
      {"MultiAdvDisable", false, true, false,
       [](const btgatt_callbacks_t& c) {
         c.client->multi_adv_disable_cb(24, 4);
       },
       s + "MultiAdvDisableCallback(int, int) - status: 4 client_if: 24",
       "MultiAdvDisableCallback(@iface, 24, 4)"},
      {"GetGattDb", false, true, false,
       [](const btgatt_callbacks_t& c) {
         c.client->get_gatt_db_cb(25, g_db, 2);
       },
       s + "GetGattDbCallback(int, btgatt_db_element_t *, int) - conn_id: 25 "
           "size: 2",
       "GetGattDbCallback(@iface, 25, @db, 2)"},
      {"GetGattDbWithoutElements", false, true, false,
       [](const btgatt_callbacks_t& c) {
         // A null array with a size of 0 is a valid result here: it must reach the observer as
         // null, and so it has no row in NullPointerCases.
         c.client->get_gatt_db_cb(26, nullptr, 0);
       },
       s + "GetGattDbCallback(int, btgatt_db_element_t *, int) - conn_id: 26 "
           "size: 0",
       "GetGattDbCallback(@iface, 26, null, 0)"},
      {"ServicesRemoved", false, true, false,
       [](const btgatt_callbacks_t& c) {
         c.client->services_removed_cb(27, 10, 20);
       },
       s + "ServicesRemovedCallback(int, uint16_t, uint16_t) - conn_id: 27 "
           "start_handle: 10 end_handle: 20",
       "ServicesRemovedCallback(@iface, 27, 10, 20)"},
      {"ServicesAdded", false, true, false,
       [](const btgatt_callbacks_t& c) {
         c.client->services_added_cb(28, g_db, 2);
       },
       s + "ServicesAddedCallback(int, btgatt_db_element_t *, int) - "
           "conn_id: 28 added_count: 2",
       "ServicesAddedCallback(@iface, 28, @db, 2)"},

      {"RegisterServer", true, true, false,
       [](const btgatt_callbacks_t& c) {
         // From here on the rows go through c.server and have the server flag set. The fan-out
         // test uses that flag to decide which single-list recorder must hear the callback.
         c.server->register_server_cb(1, 31, &g_uuid);
       },
       s + "RegisterServerCallback(int, int, bt_uuid_t *) - status: 1 "
           "server_if: 31",
       "RegisterServerCallback(@iface, 1, 31, @uuid)"},
      {"Connection", true, true, false,
       [](const btgatt_callbacks_t& c) {
         // Unlike the client's Connect, this trace omits the peer address, so only the observer's
         // "@bda" shows that it was forwarded.
         c.server->connection_cb(41, 31, 1, &g_bda);
       },
       s + "ConnectionCallback(int, int, int, bt_bdaddr_t *) - conn_id: 41 "
           "server_if: 31 connected: 1",
       "ConnectionCallback(@iface, 41, 31, 1, @bda)"},
      {"ServiceAdded", true, true, false,
       [](const btgatt_callbacks_t& c) {
         // The trace calls the service handle plainly "handle", and the service id is seen through
         // its address alone.
         c.server->service_added_cb(2, 31, &g_srvc, 40);
       },
       s + "ServiceAddedCallback(int, int, btgatt_srvc_id_t *, int) - "
           "status: 2 server_if: 31 handle: 40",
       "ServiceAddedCallback(@iface, 2, 31, @srvc, 40)"},
      {"CharacteristicAdded", true, true, false,
       [](const btgatt_callbacks_t& c) {
         c.server->characteristic_added_cb(3, 31, &g_uuid, 40, 42);
       },
       s + "CharacteristicAddedCallback(int, int, bt_uuid_t *, int, int) - "
           "status: 3 server_if: 31 srvc_handle: 40 char_handle: 42",
       "CharacteristicAddedCallback(@iface, 3, 31, @uuid, 40, 42)"},
      {"DescriptorAdded", true, true, false,
       [](const btgatt_callbacks_t& c) {
         c.server->descriptor_added_cb(4, 31, &g_uuid, 40, 43);
       },
       s + "DescriptorAddedCallback(int, int, bt_uuid_t *, int, int) - "
           "status: 4 server_if: 31 srvc_handle: 40 desc_handle: 43",
       "DescriptorAddedCallback(@iface, 4, 31, @uuid, 40, 43)"},
      {"ServiceStarted", true, true, false,
       [](const btgatt_callbacks_t& c) {
         c.server->service_started_cb(5, 31, 40);
       },
       s + "ServiceStartedCallback(int, int, int) - status: 5 server_if: 31 "
           "handle: 40",
       "ServiceStartedCallback(@iface, 5, 31, 40)"},
      {"ServiceStopped", true, true, false,
       [](const btgatt_callbacks_t& c) {
         c.server->service_stopped_cb(6, 32, 44);
       },
       s + "ServiceStoppedCallback(int, int, int) - status: 6 server_if: 32 "
           "handle: 44",
       "ServiceStoppedCallback(@iface, 6, 32, 44)"},
      {"ServiceDeleted", true, true, false,
       [](const btgatt_callbacks_t& c) {
         c.server->service_deleted_cb(7, 33, 45);
       },
       s + "ServiceDeletedCallback(int, int, int) - status: 7 server_if: 33 "
           "handle: 45",
       "ServiceDeletedCallback(@iface, 7, 33, 45)"},
      {"RequestRead", true, true, false,
       [](const btgatt_callbacks_t& c) {
         // Connection, transaction, attribute and offset are four neighbouring ints that the
         // compiler would let anyone swap; 51, 61, 71 and 81 make any exchange visible.
         c.server->request_read_cb(51, 61, &g_bda, 71, 81, true);
       },
       s + "RequestReadCallback(int, int, bt_bdaddr_t *, int, int, bool) - "
           "conn_id: 51 trans_id: 61 attr_handle: 71 offset: 81 is_long: 1",
       "RequestReadCallback(@iface, 51, 61, @bda, 71, 81, 1)"},
      {"RequestWrite", true, true, false,
       [](const btgatt_callbacks_t& c) {
         // Passes need_rsp true and is_prep false; the next row passes them the other way round.
         // Between them, a swapped or constant flag cannot go unnoticed.
         c.server->request_write_cb(52, 62, &g_bda, 72, 82, 4, true, false,
                                    g_value);
       },
       s + "RequestWriteCallback(int, int, bt_bdaddr_t *, int, int, int, "
           "bool, bool, uint8_t *) - conn_id: 52 trans_id: 62 attr_handle: 72 "
           "offset: 82 length: 4 need_rsp: 1 is_prep: 0",
       "RequestWriteCallback(@iface, 52, 62, @bda, 72, 82, 4, 1, 0, @value)"},
      {"RequestPreparedWriteWithoutValue", true, true, false,
       [](const btgatt_callbacks_t& c) {
         // A null value with length 0 must pass through to the observer. The address is still
         // given, because a missing one is fatal.
         c.server->request_write_cb(53, 63, &g_bda, 73, 83, 0, false, true,
                                    nullptr);
       },
       s + "RequestWriteCallback(int, int, bt_bdaddr_t *, int, int, int, "
           "bool, bool, uint8_t *) - conn_id: 53 trans_id: 63 attr_handle: 73 "
           "offset: 83 length: 0 need_rsp: 0 is_prep: 1",
       "RequestWriteCallback(@iface, 53, 63, @bda, 73, 83, 0, 0, 1, null)"},
      {"RequestExecWrite", true, true, false,
       [](const btgatt_callbacks_t& c) {
         c.server->request_exec_write_cb(54, 64, &g_bda, 1);
       },
       s + "RequestExecWriteCallback(int, int, bt_bdaddr_t *, int) - "
           "conn_id: 54 trans_id: 64 exec_write: 1",
       "RequestExecWriteCallback(@iface, 54, 64, @bda, 1)"},
      {"ResponseConfirmation", true, true, false,
       [](const btgatt_callbacks_t& c) {
         c.server->response_confirmation_cb(8, 74);
       },
       s + "ResponseConfirmationCallback(int, int) - status: 8 handle: 74",
       "ResponseConfirmationCallback(@iface, 8, 74)"},
      {"IndicationSent", true, true, false,
       [](const btgatt_callbacks_t& c) { c.server->indication_sent_cb(55, 9); },
       s + "IndicationSentCallback(int, int) - conn_id: 55 status: 9",
       "IndicationSentCallback(@iface, 55, 9)"},
      {"ServerMtuChanged", true, true, false,
       [](const btgatt_callbacks_t& c) { c.server->mtu_changed_cb(56, 185); },
       s + "MtuChangedCallback(int, int) - conn_id: 56 mtu: 185",
       "ServerMtuChangedCallback(@iface, 56, 185)"},
  };
}

// A callback fired with a null pointer where the layer checks for one.
struct NullPointerCase {
  const char* name;
  // Same meaning as in CallbackCase: with the interface absent it decides whether a trace line is
  // expected before the warning.
  bool trace_first;
  Fire fire;
  // Matched anywhere in the dying process's error output. The double backslash yields a literal
  // dot in the regular expression, so the dot after the condition is not a wildcard.
  const char* death_regex;  // the check that fails while present
};

// Used in two ways: while the interface is present each row must end the process at the named
// check, and while it is absent the same row must yield just a warning. Notification records,
// database arrays and write values are left out because CallbackCases expects null ones to be
// delivered.
std::vector<NullPointerCase> NullPointerCases() {
  return {
      {"RegisterClientWithoutUuid", true,
       [](const btgatt_callbacks_t& c) {
         c.client->register_client_cb(0, 1, nullptr);
       },
       "Check failed: app_uuid\\. "},
      {"ScanResultWithoutAddress", false,
       [](const btgatt_callbacks_t& c) {
         c.client->scan_result_cb(nullptr, -1, g_adv);
       },
       "Check failed: bda\\. "},
      {"ScanResultWithoutAdvertisingData", false,
       [](const btgatt_callbacks_t& c) {
         c.client->scan_result_cb(&g_bda, -1, nullptr);
       },
       "Check failed: adv_data\\. "},
      {"ScanResultWithNeitherChecksAddressFirst", false,
       [](const btgatt_callbacks_t& c) {
         // With both pointers null, the expected message names bda, which fixes the order of the
         // two checks.
         c.client->scan_result_cb(nullptr, -1, nullptr);
       },
       "Check failed: bda\\. "},
      {"ConnectWithoutAddress", false,
       [](const btgatt_callbacks_t& c) { c.client->open_cb(1, 0, 1, nullptr); },
       "Check failed: bda\\. "},
      {"DisconnectWithoutAddress", false,
       [](const btgatt_callbacks_t& c) {
         c.client->close_cb(1, 0, 1, nullptr);
       },
       "Check failed: bda\\. "},
      {"RegisterServerWithoutUuid", true,
       [](const btgatt_callbacks_t& c) {
         c.server->register_server_cb(0, 1, nullptr);
       },
       "Check failed: app_uuid\\. "},
      {"ConnectionWithoutAddress", true,
       [](const btgatt_callbacks_t& c) {
         c.server->connection_cb(1, 1, 1, nullptr);
       },
       "Check failed: bda\\. "},
      {"ServiceAddedWithoutServiceId", true,
       [](const btgatt_callbacks_t& c) {
         c.server->service_added_cb(0, 1, nullptr, 40);
       },
       "Check failed: srvc_id\\. "},
      {"CharacteristicAddedWithoutUuid", true,
       [](const btgatt_callbacks_t& c) {
         c.server->characteristic_added_cb(0, 1, nullptr, 40, 41);
       },
       "Check failed: uuid\\. "},
      {"DescriptorAddedWithoutUuid", true,
       [](const btgatt_callbacks_t& c) {
         c.server->descriptor_added_cb(0, 1, nullptr, 40, 42);
       },
       "Check failed: uuid\\. "},
      {"RequestReadWithoutAddress", true,
       [](const btgatt_callbacks_t& c) {
         c.server->request_read_cb(1, 2, nullptr, 3, 0, false);
       },
       "Check failed: bda\\. "},
      {"RequestWriteWithoutAddress", true,
       [](const btgatt_callbacks_t& c) {
         c.server->request_write_cb(1, 2, nullptr, 3, 0, 4, true, false,
                                    g_value);
       },
       "Check failed: bda\\. "},
      {"RequestExecWriteWithoutAddress", true,
       [](const btgatt_callbacks_t& c) {
         c.server->request_exec_write_cb(1, 2, nullptr, 1);
       },
       "Check failed: bda\\. "},
  };
}

// Fires through whatever record the test HAL currently holds. Tests also call this after CleanUp,
// so they rely on the HAL keeping the record then. The ASSERT leaves this function only; the
// caller carries on.
void FireOnHalThread(const Fire& fire) {
  const btgatt_callbacks_t* callbacks = test_hal::GattCallbacks();
  ASSERT_NE(nullptr, callbacks);
  // The lambda borrows locals by reference, and callers inspect the results right after this
  // returns. Both depend on the call having finished by then.
  test_hal::RunOnHalThread([&] { fire(*callbacks); });
}

// Keeps the order of the lines and drops their severities, so that a whole log can be compared
// with one vector.
std::vector<std::string> Texts(const logging::LogCapture& capture) {
  std::vector<std::string> texts;
  for (const logging::CapturedLine& line : capture.Lines())
    texts.push_back(line.text);
  return texts;
}

// Every test runs against the test HAL module with the adapter interface up
// and the GATT interface's trace lines off.
class GattInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The "threadsafe" style starts the test binary again for a death test instead of merely
    // forking. A fork copies only the calling thread, which would not do when callbacks run on
    // another one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Done before the adapter interface is brought up below; the final 1 replaces a value
    // inherited from the environment.
    ASSERT_EQ(0, setenv("BT_HAL_MODULE", test_hal::kTestHalPath, 1));
    test_hal::Reset();
    InitNotifyRecord();
    logging::SetVerboseLevel("bluetooth_gatt_interface", 0);
    // A fatal failure in SetUp makes the test framework skip the test body, so tests can take the
    // adapter interface for granted.
    ASSERT_TRUE(BluetoothInterface::Initialize());
  }

  void TearDown() override {
    // Asked first because CleanUp without an interface is a fatal check, and many tests have
    // already cleaned up by now. The GATT interface goes before the adapter interface it was built
    // on.
    if (BluetoothGattInterface::IsInitialized())
      BluetoothGattInterface::CleanUp();
    if (BluetoothInterface::IsInitialized()) BluetoothInterface::CleanUp();
    logging::SetVerboseLevel("bluetooth_gatt_interface", 0);
    // A hook captures locals of the test that set it, so it must not stay behind for the next
    // test.
    test_hal::SetGattCleanupHook(nullptr);
    // Undoes the raised threshold of the concurrency test, which would otherwise hide the INFO and
    // WARNING lines that other tests expect.
    logging::SetMinSeverity(logging::INFO);
    g_instance = nullptr;
  }

  // Starts the GATT interface and notes the instance observers must see.
  static void StartGatt() {
    // An ASSERT returns from this function but not from the test, which is why callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(BluetoothGattInterface::Initialize());
    // Has to be noted again after every restart, since a new instance may live at another address.
    g_instance = BluetoothGattInterface::Get();
  }
};

using GattInterfaceDeathTest = GattInterfaceTest;

// --- Bring-up and clean-up ---------------------------------------------

TEST_F(GattInterfaceTest, IsAbsentBeforeInitialize) {
  // The fixture has started the adapter interface by now, so this also shows that doing so does
  // not start the GATT profile.
  EXPECT_FALSE(BluetoothGattInterface::IsInitialized());
  EXPECT_EQ(0, test_hal::GattInitCount());
}

// Each failed step logs why and keeps the cause for LastInitializeError; a
// table whose size field is shorter than the entries the program calls (an
// older, smaller layout) fails before the profile is started, naming the
// table, its size and the size needed.
TEST_F(GattInterfaceTest, BringUpFailuresLogWhyAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    bool offered;
    bt_status_t init_result;
    // Names the table whose size field is to be lowered; short_size is ignored when this is null.
    const char* short_record;  // a record to shorten, or null
    size_t short_size;
    std::string first_error;  // the first error line starts with this
    std::string cause;        // LastInitializeError contains this
    // Zero for a missing profile or a short table, which shows that those are detected before init
    // is called; one when init itself reports the failure.
    int expected_init_calls;
  };
  // Offset just past the last client entry the program needs. If listen sat at offset 200 with
  // 8-byte pointers, this would be 208, and the case below would use 207, the largest size that is
  // still too short.
  const size_t kListenEnd =
      offsetof(btgatt_client_interface_t, listen) + sizeof(void*);
  // The same end offset for the server table, whose last needed entry is delete_service.
  const size_t kDeleteEnd =
      offsetof(btgatt_server_interface_t, delete_service) + sizeof(void*);
  // The three init rows show that any of these statuses counts as failure, even BT_STATUS_DONE,
  // whose name could pass for success. The profile row sets the size to the offset of server, so
  // the fields before it fit and that one does not.
  const Case cases[] = {
      {"NoGattProfile", false, BT_STATUS_SUCCESS, nullptr, 0,
       "Failed to obtain HAL GATT interface handle",
       "get_profile_interface(\"gatt\") returned null: the module offers no "
       "GATT profile",
       0},
      {"InitFails", true, BT_STATUS_FAIL, nullptr, 0,
       "Failed to initialize HAL GATT interface",
       "the GATT profile's init returned BT_STATUS_FAIL (1)", 1},
      {"InitNotReady", true, BT_STATUS_NOT_READY, nullptr, 0,
       "Failed to initialize HAL GATT interface",
       "init returned BT_STATUS_NOT_READY (2)", 1},
      {"InitReportsDone", true, BT_STATUS_DONE, nullptr, 0,
       "Failed to initialize HAL GATT interface",
       "init returned BT_STATUS_DONE (5)", 1},
      {"ProfileTableTooShort", true, BT_STATUS_SUCCESS, "gatt",
       offsetof(btgatt_interface_t, server), "Unusable HAL GATT interface: ",
       "the GATT profile table (btgatt_interface_t) is " +
           std::to_string(offsetof(btgatt_interface_t, server)) +
           " bytes by its size field; the program needs at least " +
           std::to_string(sizeof(btgatt_interface_t)) + " (through server)",
       0},
      {"ClientTableTooShort", true, BT_STATUS_SUCCESS, "client", kListenEnd - 1,
       "Unusable HAL GATT interface: ",
       "the GATT client table (btgatt_client_interface_t) is " +
           std::to_string(kListenEnd - 1) +
           " bytes by its size field; the program needs at least " +
           std::to_string(kListenEnd) + " (through listen)",
       0},
      {"ServerTableTooShort", true, BT_STATUS_SUCCESS, "server", 8,
       "Unusable HAL GATT interface: ",
       "the GATT server table (btgatt_server_interface_t) is 8 bytes by its "
       "size field; the program needs at least " +
           std::to_string(kDeleteEnd) + " (through delete_service)",
       0},
  };
  for (const Case& c : cases) {
    // Clears the settings and the call counts of the previous row; the counts checked below are
    // absolute and start from zero.
    test_hal::Reset();
    test_hal::SetGattProfileOffered(c.offered);
    test_hal::SetGattInitResult(c.init_result);
    if (c.short_record != nullptr) {
      test_hal::SetRecordSize(c.short_record, c.short_size);
    }

    // Created after the setup so that it holds the lines of this Initialize call alone.
    logging::LogCapture capture;
    EXPECT_FALSE(BluetoothGattInterface::Initialize()) << c.name;
    EXPECT_FALSE(BluetoothGattInterface::IsInitialized()) << c.name;

    const std::vector<logging::CapturedLine> lines = capture.Lines();
    // One line for the reason and one for the summary. This is an ASSERT because the checks below
    // index both entries.
    ASSERT_EQ(2u, lines.size()) << c.name;
    // Searching backwards from position 0 can match only at the start, so a result of 0 means
    // "starts with".
    EXPECT_EQ(0u, lines[0].text.rfind(c.first_error, 0))
        << c.name << ": " << lines[0].text;
    EXPECT_EQ(logging::ERROR, lines[0].severity) << c.name;
    EXPECT_EQ("Failed to initialize BluetoothGattInterface", lines[1].text)
        << c.name;
    EXPECT_EQ(logging::ERROR, lines[1].severity) << c.name;
    const std::string cause = BluetoothGattInterface::LastInitializeError();
    // The cause opens with the module's path, and the slash requires that path to be absolute.
    EXPECT_EQ(0u, cause.rfind("HAL module /", 0)) << c.name << ": " << cause;
    EXPECT_NE(std::string::npos, cause.find(c.cause))
        << c.name << ": " << cause;
    EXPECT_EQ(c.expected_init_calls, test_hal::GattInitCount()) << c.name;
    // Even when init was called and failed, the profile's cleanup must not be called for it.
    EXPECT_EQ(0, test_hal::GattCleanupCount()) << c.name;

    // A later attempt may succeed, and clears the cause.
    test_hal::Reset();
    // Reset has put back an offered profile, a successful init and full table sizes, so the
    // earlier failure must not have left state that blocks this attempt.
    EXPECT_TRUE(BluetoothGattInterface::Initialize()) << c.name;
    EXPECT_EQ("", BluetoothGattInterface::LastInitializeError()) << c.name;
    // Leaves the interface absent for the next row, where another Initialize would otherwise hit
    // its fatal check.
    BluetoothGattInterface::CleanUp();
    EXPECT_EQ(1, test_hal::GattCleanupCount()) << c.name;
  }
}

TEST_F(GattInterfaceTest, CleanUpStopsTheProfileExactlyOnce) {
  // The counts are not reset between cycles: the second one expects 2 inits with 1 cleanup before
  // CleanUp and 2 cleanups after it. A second cycle also proves that the interface can be started
  // again.
  for (int cycle = 1; cycle <= 2; ++cycle) {
    ASSERT_TRUE(BluetoothGattInterface::Initialize()) << "cycle " << cycle;
    EXPECT_TRUE(BluetoothGattInterface::IsInitialized());
    EXPECT_NE(nullptr, BluetoothGattInterface::Get());
    EXPECT_EQ(cycle, test_hal::GattInitCount());
    EXPECT_EQ(cycle - 1, test_hal::GattCleanupCount());

    BluetoothGattInterface::CleanUp();
    EXPECT_FALSE(BluetoothGattInterface::IsInitialized());
    EXPECT_EQ(cycle, test_hal::GattCleanupCount()) << "cycle " << cycle;
  }
}

TEST_F(GattInterfaceTest, HandsOutTheProfileTablesOwnClientAndServerTables) {
  ASSERT_TRUE(BluetoothGattInterface::Initialize());
  const btgatt_interface_t* profile = test_hal::GattProfileTable();
  ASSERT_NE(nullptr, profile);
  BluetoothGattInterface* gatt = BluetoothGattInterface::Get();
  EXPECT_NE(nullptr, gatt->GetClientHALInterface());
  EXPECT_NE(nullptr, gatt->GetServerHALInterface());
  // Equal addresses mean that callers work on the HAL's own tables and not on copies of them.
  EXPECT_EQ(profile->client, gatt->GetClientHALInterface());
  EXPECT_EQ(profile->server, gatt->GetServerHALInterface());
}

TEST_F(GattInterfaceTest, CallbacksRecordFillsOnlyTheHandledEntries) {
  ASSERT_TRUE(BluetoothGattInterface::Initialize());
  const btgatt_callbacks_t* record = test_hal::GattCallbacks();
  ASSERT_NE(nullptr, record);
  // The record states its own size, which must be that of the layout this test was built with.
  EXPECT_EQ(sizeof(btgatt_callbacks_t), record->size);
  ASSERT_NE(nullptr, record->client);
  ASSERT_NE(nullptr, record->server);

  // Both tables are arrays of function pointers in the HAL's layout.
  using Entry = void (*)();
  // Ties the counts 32 and 16 used below to the real structures. An entry added to either table
  // stops the build here, so the position lists have to be looked at again.
  static_assert(sizeof(btgatt_client_callbacks_t) == 32 * sizeof(Entry), "");
  static_assert(sizeof(btgatt_server_callbacks_t) == 16 * sizeof(Entry), "");
  // Zero-based positions of the client entries the layer fills; 18 of the 32, with the gaps
  // expected to be null.
  const std::vector<int> client_set = {0,  1,  2,  3,  4,  5,  6,  8,  10,
                                       13, 14, 18, 19, 20, 21, 29, 30, 31};
  // The server positions, 14 of 16; 3 and 14 are the ones expected to be null.
  const std::vector<int> server_set = {0, 1, 2,  4,  5,  6,  7,
                                       8, 9, 10, 11, 12, 13, 15};
  struct Table {
    const char* name;
    const void* entries;
    int count;
    const std::vector<int>* set;
  };
  const Table tables[] = {{"client", record->client, 32, &client_set},
                          {"server", record->server, 16, &server_set}};
  for (const Table& t : tables) {
    for (int pos = 0; pos < t.count; ++pos) {
      Entry entry;
      // Copies the bytes of one entry into a plain function pointer. The entries have differing
      // function types, and this reads them by position without naming members or casting between
      // those types.
      std::memcpy(&entry,
                  static_cast<const char*>(t.entries) + pos * sizeof(Entry),
                  sizeof(Entry));
      const bool expected =
          std::find(t.set->begin(), t.set->end(), pos) != t.set->end();
      // Compares in both directions: a listed entry that is null fails, and so does an unlisted
      // one that is set.
      EXPECT_EQ(expected, entry != nullptr)
          << t.name << " table position " << pos;
    }
  }
}

// --- Trace lines -------------------------------------------------------

TEST_F(GattInterfaceTest, TraceLinesAreWrittenOnlyAtVerboseLevelTwo) {
  ASSERT_TRUE(BluetoothGattInterface::Initialize());
  for (const CallbackCase& c : CallbackCases()) {
    // Covers both sides of the threshold at 2. Rows marked info must write their line at all four
    // levels, including 0.
    for (int level : {0, 1, 2, 3}) {
      logging::SetVerboseLevel("bluetooth_gatt_interface", level);
      // A new capture per level. No observer is registered, so the trace line is the one thing the
      // firing should log.
      logging::LogCapture capture;
      FireOnHalThread(c.fire);

      const std::vector<logging::CapturedLine> lines = capture.Lines();
      if (level >= 2 || c.info) {
        ASSERT_EQ(1u, lines.size()) << c.name << " at level " << level;
        EXPECT_EQ(c.trace, lines[0].text) << c.name << " at level " << level;
        // Verbose lines are captured with INFO severity too, so severity does not tell the two
        // kinds apart; the level does.
        EXPECT_EQ(logging::INFO, lines[0].severity) << c.name;
      } else {
        EXPECT_TRUE(lines.empty()) << c.name << " at level " << level << ": "
                                   << (lines.empty() ? "" : lines[0].text);
      }
    }
  }
}

// --- Observer fan-out --------------------------------------------------

TEST_F(GattInterfaceTest, ObserversReceiveTheHalValuesInRegistrationOrder) {
  // StartGatt rather than a bare Initialize, because the expected strings contain "@iface".
  ASSERT_NO_FATAL_FAILURE(StartGatt());
  BluetoothGattInterface* gatt = BluetoothGattInterface::Get();
  std::vector<std::string> sequence;
  Recorder first("first", &sequence);
  Recorder second("second", &sequence);
  gatt->AddClientObserver(&first);
  // The same object sits on both lists. A callback of one side must still notify it once, which
  // the exact two-entry sequence below verifies.
  gatt->AddServerObserver(&first);
  gatt->AddClientObserver(&second);
  gatt->AddServerObserver(&second);

  // Registered on one list only: must hear only that list's callbacks.
  Recorder client_only("client_only", nullptr);
  // These two have no shared sequence, so they do not disturb the comparison of the order between
  // first and second.
  Recorder server_only("server_only", nullptr);
  gatt->AddClientObserver(&client_only);
  gatt->AddServerObserver(&server_only);

  for (const CallbackCase& c : CallbackCases()) {
    sequence.clear();
    client_only.events.clear();
    server_only.events.clear();
    FireOnHalThread(c.fire);

    // For the Listen row this is "first:ListenCallback(@iface, 1, 9)" followed by the same text
    // with "second:". Wrong order, a missing call and a repeated call all break the equality.
    const std::vector<std::string> expected = {"first:" + c.observed,
                                               "second:" + c.observed};
    EXPECT_EQ(expected, sequence) << c.name;
    // The single-list recorders get one event or none, depending on the side of the row, so a
    // callback sent to the wrong list is caught.
    EXPECT_EQ(c.server ? 0u : 1u, client_only.events.size()) << c.name;
    EXPECT_EQ(c.server ? 1u : 0u, server_only.events.size()) << c.name;
  }
}

TEST_F(GattInterfaceTest, ListChangesDuringAWalkKeepTheWalkConsistent) {
  struct Case {
    const char* name;
    // Sets up the observers; `added` is an observer that is not registered
    // at first.
    std::function<void(BluetoothGattInterface*, Recorder* a, Recorder* b,
                       Recorder* added)>
        arrange;
    // Tagged events of the firing during which the list changes; second_walk holds those of a
    // repeat with the changed list.
    std::vector<std::string> first_walk;
    std::vector<std::string> second_walk;
  };
  const std::string listen = "ListenCallback(@iface, 1, 9)";
  const std::vector<Case> cases = {
      {"AddedDuringWalkIsCalledInThatWalk",
       [](BluetoothGattInterface* g, Recorder* a, Recorder* b, Recorder* c) {
         // Without this the second walk would add c again, which is a fatal check.
         a->notify_once = true;
         a->on_notify = [c](BluetoothGattInterface* gatt) {
           gatt->AddClientObserver(c);
         };
       },
       {"a:" + listen, "b:" + listen, "c:" + listen},
       {"a:" + listen, "b:" + listen, "c:" + listen}},
      {"RemovedDuringWalkIsNotCalledLaterInIt",
       [](BluetoothGattInterface* g, Recorder* a, Recorder* b, Recorder* c) {
         // Runs in both walks, so the second one removes b although it is already gone. That must
         // have no effect.
         a->on_notify = [b](BluetoothGattInterface* gatt) {
           gatt->RemoveClientObserver(b);
         };
       },
       {"a:" + listen},
       {"a:" + listen}},
      {"RemovingItselfLeavesTheOthers",
       [](BluetoothGattInterface* g, Recorder* a, Recorder* b, Recorder* c) {
         // The current observer leaves the list while it is being notified. The walk must still go
         // on to b without skipping it, and the second walk finds b alone.
         a->on_notify = [a](BluetoothGattInterface* gatt) {
           gatt->RemoveClientObserver(a);
         };
       },
       {"a:" + listen, "b:" + listen},
       {"b:" + listen}},
      {"RemovedAndAddedAgainMovesToTheEnd",
       [](BluetoothGattInterface* g, Recorder* a, Recorder* b, Recorder* c) {
         // The list starts as a, b, c. While a is notified, b is taken out and appended, giving a,
         // c, b; b must then be called once, at its new place, and not at its old one.
         g->AddClientObserver(c);
         a->notify_once = true;
         a->on_notify = [b](BluetoothGattInterface* gatt) {
           gatt->RemoveClientObserver(b);
           gatt->AddClientObserver(b);
         };
       },
       {"a:" + listen, "c:" + listen, "b:" + listen},
       {"a:" + listen, "c:" + listen, "b:" + listen}},
  };
  for (const Case& c : cases) {
    // A fresh interface for each case, so the observer lists start empty.
    ASSERT_NO_FATAL_FAILURE(StartGatt()) << c.name;
    BluetoothGattInterface* gatt = BluetoothGattInterface::Get();
    std::vector<std::string> sequence;
    Recorder a("a", &sequence), b("b", &sequence), added("c", &sequence);
    gatt->AddClientObserver(&a);
    gatt->AddClientObserver(&b);
    // Called after a and b are registered, since the last case depends on c being added behind
    // them.
    c.arrange(gatt, &a, &b, &added);

    FireOnHalThread(
        [](const btgatt_callbacks_t& cb) { cb.client->listen_cb(1, 9); });
    EXPECT_EQ(c.first_walk, sequence) << c.name;

    sequence.clear();
    FireOnHalThread(
        [](const btgatt_callbacks_t& cb) { cb.client->listen_cb(1, 9); });
    EXPECT_EQ(c.second_walk, sequence) << c.name;

    // Needed before the next case can initialize, and it ends the interface before the recorders
    // leave scope.
    BluetoothGattInterface::CleanUp();
  }
}

// --- Callbacks while the interface is absent ---------------------------

TEST_F(GattInterfaceTest, CallbackWhileAbsentIsDroppedWithOneWarning) {
  ASSERT_TRUE(BluetoothGattInterface::Initialize());
  std::vector<std::string> sequence;
  Recorder observer("observer", &sequence);
  // Registered on both lists although nothing should arrive, so that a callback delivered in spite
  // of CleanUp would be noticed.
  BluetoothGattInterface::Get()->AddClientObserver(&observer);
  BluetoothGattInterface::Get()->AddServerObserver(&observer);
  BluetoothGattInterface::CleanUp();
  // Raised so that the traces show whether they are written before or after the presence test.
  logging::SetVerboseLevel("bluetooth_gatt_interface", 2);

  for (const CallbackCase& c : CallbackCases()) {
    logging::LogCapture capture;
    FireOnHalThread(c.fire);

    // A callback whose trace comes first has written it before it finds the
    // interface gone; one whose trace comes last writes only the warning.
    std::vector<std::string> expected;
    // ListenCallback, with its trace first, must give two lines; ScanResultCallback must give the
    // warning alone.
    if (c.trace_first) expected.push_back(c.trace);
    expected.push_back(kAbsentWarning);
    EXPECT_EQ(expected, Texts(capture)) << c.name;
    const std::vector<logging::CapturedLine> lines = capture.Lines();
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(logging::WARNING, lines.back().severity) << c.name;
  }
  // The streamed text is evaluated only when the check fails, so front() is not called on the
  // empty vector.
  EXPECT_TRUE(sequence.empty()) << sequence.front();
}

// The presence test has to come before the pointer checks. These same firings end the process
// while the interface exists, so surviving them shows the order.
TEST_F(GattInterfaceTest, NullPointersWhileAbsentAreNotExamined) {
  ASSERT_TRUE(BluetoothGattInterface::Initialize());
  BluetoothGattInterface::CleanUp();
  logging::SetVerboseLevel("bluetooth_gatt_interface", 2);

  for (const NullPointerCase& c : NullPointerCases()) {
    logging::LogCapture capture;
    FireOnHalThread(c.fire);
    const std::vector<std::string> texts = Texts(capture);
    ASSERT_EQ(c.trace_first ? 2u : 1u, texts.size()) << c.name;
    EXPECT_EQ(kAbsentWarning, texts.back()) << c.name;
    if (c.trace_first) {
      // Checks the prefix alone, as these rows carry no expected trace text.
      EXPECT_EQ(0u, texts.front().find(kSig))
          << c.name << ": " << texts.front();
    }
  }
}

TEST_F(GattInterfaceTest, CallbackDuringCleanUpWaitsAndFindsTheInterfaceGone) {
  ASSERT_TRUE(BluetoothGattInterface::Initialize());
  std::vector<std::string> sequence;
  Recorder observer("observer", &sequence);
  BluetoothGattInterface::Get()->AddClientObserver(&observer);
  // Fetched before CleanUp so that the late thread can fire directly through it.
  const btgatt_callbacks_t* callbacks = test_hal::GattCallbacks();
  ASSERT_NE(nullptr, callbacks);

  // Fired from another thread while CleanUp holds the lock inside the
  // profile's cleanup; the hook does not wait for it.
  std::thread late;
  // Tells the hook that the thread is running. It cannot tell that the thread has reached the
  // lock, which is what the extra sleep in the hook allows for.
  std::atomic<bool> started{false};
  // Joining the thread inside the hook would deadlock: the callback waits for the lock that
  // CleanUp holds while it runs the hook.
  test_hal::SetGattCleanupHook([&] {
    late = std::thread([&] {
      started = true;
      callbacks->client->listen_cb(1, 9);
    });
    // Give the callback time to reach the lock (bounded).
    for (int i = 0; i < 200 && !started; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A matter of likelihood, not a guarantee. A callback that arrives later still finds the
    // interface gone, so the expected results hold either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });

  logging::LogCapture capture;
  BluetoothGattInterface::CleanUp();
  // True only if the hook ran and started the thread; joining a thread that was never started
  // would throw.
  ASSERT_TRUE(late.joinable());
  late.join();

  EXPECT_EQ(1, test_hal::GattCleanupCount());
  EXPECT_TRUE(sequence.empty());
  // The callback is dropped with one warning after waiting, and the empty sequence shows that it
  // did not reach the observer in the meantime.
  EXPECT_EQ(1u, capture.Count(kAbsentWarning));
}

// --- Lock order under concurrent callbacks -----------------------------

class CountingObserver : public ClientObserver,
                         public ServerObserver,
                         public BluetoothInterface::Observer {
 public:
  // Atomic because several HAL threads notify the same observer at once.
  std::atomic<int> calls{0};
  void ListenCallback(BluetoothGattInterface*, int, int) override { ++calls; }
  void ScanResultCallback(BluetoothGattInterface*, const bt_bdaddr_t&, int,
                          uint8_t*) override {
    ++calls;
  }
  void IndicationSentCallback(BluetoothGattInterface*, int, int) override {
    ++calls;
  }
  // Counts adapter events into the same total, so the sum mixes both interfaces.
  void AdapterStateChangedCallback(bt_state_t) override { ++calls; }
};

TEST_F(GattInterfaceTest, ConcurrentCallbacksAndCyclesDoNotDeadlock) {
  // Warnings from callbacks that arrive while the interface is absent would
  // flood the output; only errors are written during the run.
  logging::SetMinSeverity(logging::ERROR);

  ASSERT_TRUE(BluetoothGattInterface::Initialize());
  // Both records are taken once and used for the whole run, also while the interface is absent or
  // being rebuilt.
  const btgatt_callbacks_t* gatt_callbacks = test_hal::GattCallbacks();
  const bt_callbacks_t* adapter_callbacks = test_hal::AdapterCallbacks();
  ASSERT_NE(nullptr, gatt_callbacks);
  ASSERT_NE(nullptr, adapter_callbacks);
  // The loop below calls Initialize first, so it must start with the interface absent.
  BluetoothGattInterface::CleanUp();

  CountingObserver observer;
  BluetoothInterface::Get()->AddObserver(&observer);

  std::atomic<bool> stop{false};
  std::atomic<int> cycles{0};
  // The run gets a thread of its own so that the test can wait for it with a time limit; a
  // deadlock on the test's own thread could not be reported.
  auto run = std::async(std::launch::async, [&] {
    std::vector<std::thread> hal_threads;
    // One thread enters through the adapter interface and the other three through the GATT
    // interface, while the loop below sets up and tears down. If two of these paths took the locks
    // in opposite orders, they could block each other.
    hal_threads.emplace_back([&] {
      while (!stop) adapter_callbacks->adapter_state_changed_cb(BT_STATE_ON);
    });
    hal_threads.emplace_back([&] {
      while (!stop) gatt_callbacks->client->listen_cb(0, 1);
    });
    hal_threads.emplace_back([&] {
      while (!stop) gatt_callbacks->client->scan_result_cb(&g_bda, -1, g_adv);
    });
    hal_threads.emplace_back([&] {
      while (!stop) gatt_callbacks->server->indication_sent_cb(1, 0);
    });

    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < end) {
      // Leaves the loop rather than the lambda, so the HAL threads are still stopped and joined.
      if (!BluetoothGattInterface::Initialize()) break;
      BluetoothGattInterface* gatt = BluetoothGattInterface::Get();
      // Adding the same observer in every cycle is allowed because a new interface starts with
      // empty lists.
      gatt->AddClientObserver(&observer);
      gatt->AddServerObserver(&observer);
      // Offers the HAL threads a chance to fire while the interface is up with its observer
      // registered.
      std::this_thread::yield();
      BluetoothGattInterface::CleanUp();
      ++cycles;
    }
    // Set before joining, because the HAL threads loop until they see it.
    stop = true;
    for (std::thread& t : hal_threads) t.join();
  });

  // The work takes about half a second, so 30 seconds leaves ample room for a slow machine. Simply
  // failing the test would hang instead, since destroying a future from std::async waits for its
  // task.
  if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // The threads cannot be unwound; a deadlock ends the run.
    std::fprintf(stderr, "deadlock: Initialize/CleanUp cycles did not end\n");
    std::abort();
  }
  // Rethrows an exception thrown inside the run.
  run.get();
  // The observer is a local variable and the adapter interface outlives it until TearDown, so it
  // has to be taken off the list here.
  BluetoothInterface::Get()->RemoveObserver(&observer);

  // Guards against an empty pass: at least one full cycle and one notification must have happened.
  EXPECT_GT(cycles.load(), 0);
  EXPECT_GT(observer.calls.load(), 0);
  EXPECT_FALSE(BluetoothGattInterface::IsInitialized());
}

// --- Fatal checks ------------------------------------------------------

TEST_F(GattInterfaceDeathTest, MisuseEndsTheProcessAtItsCheck) {
  struct Case {
    const char* name;
    // Run in a child process, so whatever it initializes or cleans up leaves the parent unchanged
    // and the cases do not affect one another.
    std::function<void()> misuse;
    const char* regex;
  };
  // Has no shared sequence; it serves merely as a valid address to register twice.
  Recorder observer("observer", nullptr);
  const Case cases[] = {
      {"InitializeTwice",
       [] {
         BluetoothGattInterface::Initialize();
         // The first call succeeds in the child, so the process must end at this second one.
         BluetoothGattInterface::Initialize();
       },
       "Check failed: !g_interface\\. "},
      {"CleanUpWhileAbsent", [] { BluetoothGattInterface::CleanUp(); },
       "Check failed: g_interface\\. "},
      {"GetWhileAbsent", [] { BluetoothGattInterface::Get(); },
       "Check failed: g_interface\\. "},
      {"InitializeWithoutAdapterInterface",
       [] {
         // Takes down the adapter interface that SetUp started, in the child alone, so that the
         // GATT interface finds its prerequisite missing.
         BluetoothInterface::CleanUp();
         BluetoothGattInterface::Initialize();
       },
       "Check failed: g_bluetooth_interface\\. "},
      {"NullClientObserver",
       [] {
         BluetoothGattInterface::Initialize();
         BluetoothGattInterface::Get()->AddClientObserver(nullptr);
       },
       "Check failed: obs\\. "},
      {"NullServerObserver",
       [] {
         BluetoothGattInterface::Initialize();
         BluetoothGattInterface::Get()->AddServerObserver(nullptr);
       },
       "Check failed: obs\\. "},
      {"ClientObserverAddedTwice",
       [&observer] {
         BluetoothGattInterface::Initialize();
         BluetoothGattInterface::Get()->AddClientObserver(&observer);
         // The repeat is detected per list, so the client and server sides each have a case of
         // their own.
         BluetoothGattInterface::Get()->AddClientObserver(&observer);
       },
       "Check failed: false\\. Observers can only be added once!"},
      {"ServerObserverAddedTwice",
       [&observer] {
         BluetoothGattInterface::Initialize();
         BluetoothGattInterface::Get()->AddServerObserver(&observer);
         BluetoothGattInterface::Get()->AddServerObserver(&observer);
       },
       "Check failed: false\\. Observers can only be added once!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.misuse(), c.regex);
  }
}

TEST_F(GattInterfaceDeathTest, NullPointerFromTheHalEndsTheProcess) {
  // The child runs the test again from its start, so it has an initialized interface of its own
  // when it reaches the statement under test.
  ASSERT_TRUE(BluetoothGattInterface::Initialize());
  for (const NullPointerCase& c : NullPointerCases()) {
    SCOPED_TRACE(c.name);
    // The check fails inside the fired callback and must take down the whole process. The pattern
    // names the pointer, so dying at another check does not pass.
    EXPECT_DEATH(FireOnHalThread(c.fire), c.death_regex);
  }
}

}  // namespace
}  // namespace hal
}  // namespace bluetooth
