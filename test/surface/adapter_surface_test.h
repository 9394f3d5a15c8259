// The fixture of the adapter capabilities of the surface suite (properties,
// discovery results, bonding with PIN and SSP, ACL, multi-advertising, the
// callbacks nothing may cause): the surface fixture, without the GATT
// profile, plus an observer that copies every adapter callback into the
// event log, and the remote device driver (bthal/remote_control.h).
//
// Thread model: as surface_test.h; the observer's methods run on the
// module's threads and only append to the event log.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "coverage.h"
#include "surface_test.h"

namespace bt_surface {

// The value of property `type` in a copied report, or null.
const std::vector<uint8_t>* PropertyOf(const GattEvent& e, int type);
// How many records of `type` the report holds.
int PropertyCount(const GattEvent& e, int type);

class AdapterSurfaceTest : public SurfaceTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  bool NeedsGatt() const override { return false; }

  // Whether adapter operation `op` lies within the adapter table and is set.
  bool AdapterHas(const char* operation, size_t end, bool set);
  // The address and key of a remote that pairs in the way `kind`; false
  // (check skipped) when the module's surroundings cannot say.
  bool PairingDevice(bt_remote_pairing_t kind, bt_bdaddr_t* address,
                     uint32_t* key);
  // The remote starts pairing; false (check failed) when it cannot.
  bool RemoteStartsPairing(const bt_bdaddr_t& address);
  // Waits until the reports already on their way have arrived: asks for the
  // adapter's name and awaits that report, which comes after them; stores
  // it in *reply when given.
  bool Fence(GattEvent* reply = nullptr);
  // Switches the adapter off and on again, each step awaited; stores
  // enable's BT_STATE_ON report in *on when given and returns the event
  // index at which enable was called. 0 when the check must return.
  size_t SwitchOffAndOn(GattEvent* on = nullptr);
  // Fails when an event matching `match` came from `from` on, before the
  // report of a Fence, naming it and `why` it must not come. For reports a
  // refused adapter call could send: a refusal is decided within the call,
  // so its report would come before the fence's (rule 12).
  void ExpectNoneUpToAdapterFence(const EventPredicate& match, size_t from,
                                  const std::string& why);
  // The bond state reports of `address` from `from` on.
  std::vector<GattEvent> BondStates(const bt_bdaddr_t& address, size_t from);

  const bt_hal_remote_control_t* remote_ = nullptr;
  std::string why_no_remote_;

 private:
  class Observer;
  Observer* observer_ = nullptr;
};

// Calls adapter operation `op`, skipping or failing (and returning from the
// check) unless it returned BT_STATUS_SUCCESS.
#define ADAPTER_CALL(op, ...)                                            \
  do {                                                                   \
    if (!AdapterHas(#op, offsetof(bt_interface_t, op) + sizeof(bt_->op), \
                    ADAPTER_HAS(op)))                                    \
      return;                                                            \
    if (!Answered(#op, bt_->op(__VA_ARGS__))) return;                    \
  } while (0)

// Matches events named `name` for `address`.
EventPredicate NamedAt(const std::string& name, const bt_bdaddr_t& address);

}  // namespace bt_surface
