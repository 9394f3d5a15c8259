// BluetoothInterface: the process-wide owner of the Bluetooth HAL's adapter
// side.
//
// Initialize loads the HAL module, opens the Bluetooth device, starts the
// stack with a fixed callbacks record and installs the OS callouts. From then
// on every adapter callback that the HAL delivers on its own threads is traced
// and handed to the registered observers, in the order they were added.
//
// Thread model: Initialize, CleanUp, IsInitialized, Get, AddObserver and
// RemoveObserver are called on the caller's (test) thread; callbacks arrive on
// the HAL's threads. One reader-writer lock guards the instance: Initialize
// and CleanUp hold it exclusively for their whole run (HAL bring-up and
// cleanup included); IsInitialized, Get, AddObserver, RemoveObserver and every
// callback hold it shared, a callback for its whole run including every
// observer call. CleanUp therefore waits for callbacks in flight, and no
// observer is called after CleanUp.
//
// What the layer promises a HAL thread:
//  - A callback may call back into this interface from inside a
//    notification: IsInitialized, Get, AddObserver and RemoveObserver take
//    the lock shared again, which goes through even while CleanUp waits.
//    Initialize and CleanUp may not be called from a callback (they would
//    wait for the callback itself); doing so is a fatal check.
//  - The lock prefers the writer, so a stream of callbacks cannot keep
//    CleanUp out, and hands over fairly: a callback that was waiting while
//    CleanUp ran gets in before the next Initialize, finds the interface
//    absent and is dropped with a warning.
//  - RemoveObserver does not wait for a callback on another thread that has
//    already reached the observer; only CleanUp waits for callbacks.
//  - Nothing spins: a callback that must wait for the lock or for a change of
//    the observer list blocks, so a real-time HAL thread that shares a CPU
//    with the test thread lets it run and finish.
#pragma once

#include <cstdint>
#include <string>

#include "bthal/hal.h"

namespace bluetooth {
namespace hal {

class BluetoothInterface {
 public:
  // Receives the adapter callbacks. Every method has an empty default body,
  // so an observer overrides only what it needs. Pointer arguments belong to
  // the HAL and are valid only during the call.
  class Observer {
   public:
    virtual ~Observer() = default;

    virtual void AdapterStateChangedCallback(bt_state_t state) {}
    virtual void AdapterPropertiesChangedCallback(bt_status_t status,
                                                  int num_properties,
                                                  bt_property_t* properties) {}
    virtual void RemoteDevicePropertiesChangedCallback(
        bt_status_t status, bt_bdaddr_t* remote_bd_addr, int num_properties,
        bt_property_t* properties) {}
    virtual void DiscoveryStateChangedCallback(bt_discovery_state_t state) {}
    virtual void PinRequestCallback(bt_bdaddr_t* remote_bd_addr,
                                    bt_bdname_t* bd_name, uint32_t cod,
                                    bool min_16_digit) {}
    virtual void SSPRequestCallback(bt_bdaddr_t* remote_bd_addr,
                                    bt_bdname_t* bd_name, uint32_t cod,
                                    bt_ssp_variant_t pairing_variant,
                                    uint32_t pass_key) {}
    virtual void BondStateChangedCallback(bt_status_t status,
                                          bt_bdaddr_t* remote_bd_addr,
                                          bt_bond_state_t state) {}
    virtual void AclStateChangedCallback(bt_status_t status,
                                         bt_bdaddr_t* remote_bd_addr,
                                         bt_acl_state_t state) {}
  };

  // Creates the instance and brings the HAL up. Returns true when the
  // instance now exists; on failure logs why and leaves nothing behind.
  // Fatal if an instance already exists.
  static bool Initialize();

  // Why the latest Initialize failed, as a cause a module's author can act
  // on: the loader's message (it names the module file), or the module's
  // resolved path and the bring-up step that failed with what it returned,
  // e.g. "HAL module /x/y.so: open(\"bluetooth\") returned -5 (Input/output
  // error)". Empty after a successful Initialize and before the first. May
  // be called from any thread; takes no interface lock.
  static std::string LastInitializeError();

  // Destroys the instance; the HAL's cleanup runs. Fatal if there is none.
  static void CleanUp();

  // Whether an instance exists.
  static bool IsInitialized();

  // The instance, valid until the next CleanUp. Fatal if there is none.
  static BluetoothInterface* Get();

  // Registers or withdraws an observer (borrowed, never owned). A null
  // observer, or adding one twice, is fatal; removing an unknown one does
  // nothing.
  virtual void AddObserver(Observer* observer) = 0;
  virtual void RemoveObserver(Observer* observer) = 0;

  // The HAL's adapter operation table.
  virtual const bt_interface_t* GetHALInterface() const = 0;

  // The HAL device record that the module's open produced.
  virtual const bt_hal_device_t* GetHALAdapter() const = 0;

  virtual ~BluetoothInterface() = default;

 protected:
  BluetoothInterface() = default;

 private:
  BluetoothInterface(const BluetoothInterface&) = delete;
  BluetoothInterface& operator=(const BluetoothInterface&) = delete;
};

}  // namespace hal
}  // namespace bluetooth
