// The peer driver: what the surface checks ask of the remote side of a
// link. A client check needs a remote GATT server whose database it knows,
// that it can make notify, indicate, change its database, drop the link,
// fail its next request or hold its answers, and whose log of received
// requests it can read.
//
// The first backend is the module's own peer control table
// (bthal/peer_control.h), which the simulated stack exports; a module
// without one gets no driver, and checks that need one are skipped with the
// reason.
//
// Thread model: a driver's methods are called on the test thread; what they
// make the peer do may cause callbacks on the module's threads.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "bthal/hal.h"

namespace bt_surface {

class PeerDriver {
 public:
  virtual ~PeerDriver() = default;

  // Where the driver reaches the peer, for messages.
  virtual std::string Name() const = 0;
  virtual bool ServerAddress(bt_bdaddr_t* address) = 0;
  virtual std::vector<btgatt_db_element_t> ServerDatabase() = 0;
  virtual int ServerMtu() = 0;
  // Handle of the attribute that plays `role`, 0 when none.
  virtual uint16_t Find(bt_peer_role_t role) = 0;
  // Number of links the value went out on; negative errno on failure.
  virtual int Notify(uint16_t handle, const std::vector<uint8_t>& value,
                     bool indicate) = 0;
  virtual bool ChangeDatabase() = 0;
  virtual int DropLink() = 0;
  virtual bool FailNextRequest(uint8_t att_error) = 0;
  virtual bool HoldAnswers(bool hold) = 0;
  // Configuration descriptor value of a characteristic on the current link.
  virtual int Cccd(uint16_t handle) = 0;
  // One line per request received, oldest first.
  virtual std::string Received() = 0;
  virtual int Confirmations() = 0;
  virtual std::vector<uint8_t> Value(uint16_t handle) = 0;
  // Why the module's reports cannot carry the server's ATT error `error`
  // as answered; empty when they can.
  virtual std::string FoldedAttError(uint8_t error) = 0;
  // The server answers `skip` more value requests and fails the one after;
  // false when the driver cannot.
  virtual bool FailLaterRequest(int skip, uint8_t att_error) = 0;
  // The server leaves its next value request unanswered; false when the
  // driver cannot.
  virtual bool IgnoreNextRequest() = 0;
  // The ATT transaction timeout the module keeps, in milliseconds.
  virtual int AttTimeoutMs() = 0;
  // A remote device in range that a discovery of the local adapter finds;
  // false with *why_not set when the module's surroundings offer none.
  virtual bool DiscoverableDevice(bt_bdaddr_t* address,
                                  std::string* why_not) = 0;
  // An address where no device answers; false with *why_not set when the
  // module's surroundings cannot promise one.
  virtual bool AbsentDevice(bt_bdaddr_t* address, std::string* why_not) = 0;
};

// The first `n` bytes of a value the peer stored (all of it when shorter):
// what a write of `n` bytes at offset 0 decides, since bytes past a shorter
// write may stay (bthal/peer_control.h).
std::vector<uint8_t> WrittenPart(const std::vector<uint8_t>& stored, size_t n);

// Notes a step of the test bench (the peer and remote control tables,
// bthal/peer_control.h and bthal/remote_control.h, which are the bench and
// not the module under test, so they stay outside the HAL boundary) in the
// check's record as a bench step, a call "bench.<step>" and its result,
// and returns `result`.
void NoteBenchStep(const char* step, long long result);
template <typename T>
T BenchStep(const char* step, T result) {
  NoteBenchStep(step, static_cast<long long>(result));
  return result;
}

// The driver for the loaded module, or null with *why_not set to the reason
// (no control table, or one too short to use).
std::unique_ptr<PeerDriver> PeerDriverForLoadedModule(std::string* why_not);

}  // namespace bt_surface
