/*
 * The mocked Linux Bluetooth stack for the bridge's unit tests: a private
 * dbus-daemon on a socket in a fresh temporary directory and the mock
 * (bluez_mock.py on python-dbusmock) owning org.bluez on it, both child
 * processes of the test. Start sets DBUS_SYSTEM_BUS_ADDRESS in the test's
 * environment so that the bridge connects to the private bus.
 *
 * Every wait is bounded; the destructor stops and reaps both processes
 * (SIGTERM, then SIGKILL after a grace) and removes the directory.
 *
 * Thread model: one test thread uses a MockStack.
 */
#pragma once

#include <sys/types.h>

#include <stdint.h>

#include <string>
#include <vector>

namespace bt_bluez_test {

class MockStack {
 public:
  MockStack() = default;
  ~MockStack();
  MockStack(const MockStack&) = delete;
  MockStack& operator=(const MockStack&) = delete;

  // Starts the bus, and the mock with the template parameters `params` (a
  // JSON object) unless `with_mock` is false. Returns false with `error` set
  // when something did not come up within its bound.
  bool Start(const std::string& params, bool with_mock, std::string* error);
  // Starts the mock (again) on the running bus.
  bool StartMock(const std::string& params, std::string* error);
  // Ends the mock as a crash would: SIGKILL, then reaps it.
  void KillMock();
  // Ends the bus daemon (and the mock and other client with it) as a crash
  // would, then starts a new bus at the same address and, unless `params`
  // is null, the mock on it.
  bool RestartBus(const char* params, std::string* error);
  // Starts other_discoverer.py: a second client that runs its own
  // discovery session whenever the adapter is on.
  bool StartOtherDiscoverer(std::string* error);

  // Calls the mock's control method `member` (org.bluez.Mock on /, no
  // arguments); false when the call failed.
  bool CallMock(const std::string& member);
  // The mock's AddDevice: a device the stack knows without hearing it.
  bool AddDevice(const std::string& address, const std::string& alias);
  // Changes a device's RSSI, as when the stack hears it (PropertiesChanged).
  // The address of the mock's device that pairs in the way `kind`
  // (bt_remote_pairing_t), created if missing; false on a failed call.
  bool PairingDevice(int kind, std::string* address);
  bool SetDeviceRssi(const std::string& address, int rssi);
  // The mock's remote central reads (`write` false) or writes (with a
  // write request, or a command when `command`) the application's
  // attribute at `path`; stores the ATT error the remote received and the
  // value read. False when the call failed.
  bool CentralRequest(const std::string& path, bool write, bool command,
                      const std::vector<uint8_t>& value, int* att_error,
                      std::vector<uint8_t>* read);
  // The mock's remote central subscribes to the application's
  // characteristic at `path`; CentralReceived lists the values it got.
  bool CentralSubscribe(const std::string& path);
  bool CentralReceived(std::vector<std::vector<uint8_t>>* values);
  // Reads a byte property (e.g. ActiveInstances) of the adapter.
  bool ReadAdapterByte(const std::string& iface, const std::string& name,
                       int* out);

  // Calls org.freedesktop.DBus.Mock.EmitSignal on `path` to emit
  // PropertiesChanged of `iface` with one boolean property. Returns false
  // when the call fails.
  bool EmitBoolChanged(const std::string& path, const std::string& iface,
                       const std::string& name, bool value);

  const std::string& address() const { return address_; }
  std::string MockLog() const;
  std::string OtherLog() const;

 private:
  void Stop(pid_t* pid);
  bool StartBus(std::string* error);

  std::string dir_;
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t mock_pid_ = -1;
  pid_t other_pid_ = -1;
};

}  // namespace bt_bluez_test
