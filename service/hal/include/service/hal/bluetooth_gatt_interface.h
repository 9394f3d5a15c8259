// BluetoothGattInterface: the process-wide wrapper of the HAL's GATT profile.
//
// Initialize takes the GATT profile table from the adapter HAL table that
// BluetoothInterface holds (which must be initialised), starts the profile
// with this layer's client and server callback tables, and from then on turns
// every GATT callback into calls on the registered client or server
// observers, in registration order.
//
// Thread model: Initialize, CleanUp, IsInitialized, Get, the observer add and
// remove operations and the HAL request tables are used on the caller's
// (test) thread; the 32 callbacks arrive on the HAL's threads. One
// reader-writer lock, distinct from the adapter interface's, guards the
// instance: exclusive in Initialize and CleanUp (HAL calls included), shared
// in IsInitialized, Get and every callback for its whole run. Lock order:
// Initialize takes the adapter interface's lock shared while it holds this
// lock exclusively; nothing takes them the other way round. The observer add
// and remove operations take no lock: each observer list has a mutex of its
// own, held for one step at a time and never while an observer is called.
//
// What the layer promises a HAL thread:
//  - A callback may call back into this interface from inside a
//    notification: the observer add and remove operations, and Get and
//    IsInitialized, whose shared hold goes through even while CleanUp waits
//    (observers should still prefer the instance passed to them). Initialize
//    and CleanUp may not be called from a callback; doing so is a fatal
//    check.
//  - The lock prefers the writer, so a stream of callbacks cannot keep
//    CleanUp out, and hands over fairly: a callback that was waiting while
//    CleanUp ran gets in before the next Initialize, finds the interface
//    absent and is dropped with a warning.
//  - Removing an observer does not wait for a callback on another thread
//    that has already reached it; only CleanUp waits for callbacks.
//  - Nothing spins: a callback that must wait for the lock or for a change of
//    an observer list blocks, so a real-time HAL thread that shares a CPU
//    with the test thread lets it run and finish.
#pragma once

#include <cstdint>
#include <string>

#include "bthal/hal.h"

namespace bluetooth {
namespace hal {

class BluetoothGattInterface {
 public:
  // Receives the GATT client callbacks; empty default bodies. A record
  // argument is the HAL's record passed by reference, valid only during the
  // call.
  class ClientObserver {
   public:
    virtual ~ClientObserver() = default;

    virtual void RegisterClientCallback(BluetoothGattInterface* gatt_iface,
                                        int status, int client_if,
                                        const bt_uuid_t& app_uuid) {}
    virtual void ScanResultCallback(BluetoothGattInterface* gatt_iface,
                                    const bt_bdaddr_t& bda, int rssi,
                                    uint8_t* adv_data) {}
    virtual void ConnectCallback(BluetoothGattInterface* gatt_iface,
                                 int conn_id, int status, int client_if,
                                 const bt_bdaddr_t& bda) {}
    virtual void DisconnectCallback(BluetoothGattInterface* gatt_iface,
                                    int conn_id, int status, int client_if,
                                    const bt_bdaddr_t& bda) {}
    virtual void SearchCompleteCallback(BluetoothGattInterface* gatt_iface,
                                        int conn_id, int status) {}
    virtual void RegisterForNotificationCallback(
        BluetoothGattInterface* gatt_iface, int conn_id, int status,
        int registered, uint16_t handle) {}
    // `params` is null when the HAL passed no record.
    virtual void NotifyCallback(BluetoothGattInterface* gatt_iface, int conn_id,
                                const btgatt_notify_params_t* params) {}
    virtual void WriteCharacteristicCallback(BluetoothGattInterface* gatt_iface,
                                             int conn_id, int status,
                                             uint16_t handle) {}
    virtual void WriteDescriptorCallback(BluetoothGattInterface* gatt_iface,
                                         int conn_id, int status,
                                         uint16_t handle) {}
    virtual void ListenCallback(BluetoothGattInterface* gatt_iface, int status,
                                int client_if) {}
    virtual void MtuChangedCallback(BluetoothGattInterface* gatt_iface,
                                    int conn_id, int status, int mtu) {}
    virtual void MultiAdvEnableCallback(BluetoothGattInterface* gatt_iface,
                                        int client_if, int status) {}
    virtual void MultiAdvUpdateCallback(BluetoothGattInterface* gatt_iface,
                                        int client_if, int status) {}
    virtual void MultiAdvDataCallback(BluetoothGattInterface* gatt_iface,
                                      int client_if, int status) {}
    virtual void MultiAdvDisableCallback(BluetoothGattInterface* gatt_iface,
                                         int client_if, int status) {}
    virtual void GetGattDbCallback(BluetoothGattInterface* gatt_iface,
                                   int conn_id, btgatt_db_element_t* gatt_db,
                                   int size) {}
    virtual void ServicesRemovedCallback(BluetoothGattInterface* gatt_iface,
                                         int conn_id, uint16_t start_handle,
                                         uint16_t end_handle) {}
    virtual void ServicesAddedCallback(BluetoothGattInterface* gatt_iface,
                                       int conn_id, btgatt_db_element_t* added,
                                       int added_count) {}
  };

  // Receives the GATT server callbacks; empty default bodies.
  class ServerObserver {
   public:
    virtual ~ServerObserver() = default;

    virtual void RegisterServerCallback(BluetoothGattInterface* gatt_iface,
                                        int status, int server_if,
                                        const bt_uuid_t& app_uuid) {}
    virtual void ConnectionCallback(BluetoothGattInterface* gatt_iface,
                                    int conn_id, int server_if, int connected,
                                    const bt_bdaddr_t& bda) {}
    virtual void ServiceAddedCallback(BluetoothGattInterface* gatt_iface,
                                      int status, int server_if,
                                      const btgatt_srvc_id_t& srvc_id,
                                      int srvc_handle) {}
    virtual void CharacteristicAddedCallback(BluetoothGattInterface* gatt_iface,
                                             int status, int server_if,
                                             const bt_uuid_t& uuid,
                                             int srvc_handle, int char_handle) {
    }
    virtual void DescriptorAddedCallback(BluetoothGattInterface* gatt_iface,
                                         int status, int server_if,
                                         const bt_uuid_t& uuid, int srvc_handle,
                                         int desc_handle) {}
    virtual void ServiceStartedCallback(BluetoothGattInterface* gatt_iface,
                                        int status, int server_if,
                                        int srvc_handle) {}
    virtual void ServiceStoppedCallback(BluetoothGattInterface* gatt_iface,
                                        int status, int server_if,
                                        int srvc_handle) {}
    virtual void ServiceDeletedCallback(BluetoothGattInterface* gatt_iface,
                                        int status, int server_if,
                                        int srvc_handle) {}
    virtual void RequestReadCallback(BluetoothGattInterface* gatt_iface,
                                     int conn_id, int trans_id,
                                     const bt_bdaddr_t& bda, int attr_handle,
                                     int offset, bool is_long) {}
    virtual void RequestWriteCallback(BluetoothGattInterface* gatt_iface,
                                      int conn_id, int trans_id,
                                      const bt_bdaddr_t& bda, int attr_handle,
                                      int offset, int length, bool need_rsp,
                                      bool is_prep, uint8_t* value) {}
    virtual void RequestExecWriteCallback(BluetoothGattInterface* gatt_iface,
                                          int conn_id, int trans_id,
                                          const bt_bdaddr_t& bda,
                                          int exec_write) {}
    virtual void ResponseConfirmationCallback(
        BluetoothGattInterface* gatt_iface, int status, int handle) {}
    virtual void IndicationSentCallback(BluetoothGattInterface* gatt_iface,
                                        int conn_id, int status) {}
    virtual void MtuChangedCallback(BluetoothGattInterface* gatt_iface,
                                    int conn_id, int mtu) {}
  };

  // Why the latest Initialize failed, as a cause a module's author can act
  // on: the module's resolved path and the step that failed with what it
  // returned, e.g. "HAL module /x/y.so: get_profile_interface(\"gatt\")
  // returned null: the module offers no GATT profile". Empty after a
  // successful Initialize and before the first. May be called from any
  // thread; takes no interface lock.
  static std::string LastInitializeError();

  // Creates the instance and starts the HAL's GATT profile; true on success.
  // Requires BluetoothInterface to be initialised. Fatal if an instance
  // already exists.
  static bool Initialize();

  // Destroys the instance; the profile's cleanup runs and the observer lists
  // are discarded. Fatal if there is none.
  static void CleanUp();

  // Whether an instance exists.
  static bool IsInitialized();

  // The instance. Fatal if there is none. Do not overlap its use with
  // CleanUp.
  static BluetoothGattInterface* Get();

  // Observer registration; no lock taken. A null observer or adding one
  // twice ("Observers can only be added once!") is fatal; removing an unknown
  // one does nothing.
  virtual void AddClientObserver(ClientObserver* observer) = 0;
  virtual void RemoveClientObserver(ClientObserver* observer) = 0;
  virtual void AddServerObserver(ServerObserver* observer) = 0;
  virtual void RemoveServerObserver(ServerObserver* observer) = 0;

  // The profile table's client and server operation tables, read at each
  // call.
  virtual const btgatt_client_interface_t* GetClientHALInterface() const = 0;
  virtual const btgatt_server_interface_t* GetServerHALInterface() const = 0;

  virtual ~BluetoothGattInterface() = default;

 protected:
  BluetoothGattInterface() = default;

 private:
  BluetoothGattInterface(const BluetoothGattInterface&) = delete;
  BluetoothGattInterface& operator=(const BluetoothGattInterface&) = delete;
};

}  // namespace hal
}  // namespace bluetooth
