// The bond dialogue of the adapter side: the operations that start,
// cancel and remove a bond, the pairing call and its answers, and the one
// outcome that ends each attempt.
#include "adapter.h"

#include <string>
#include <vector>

#include "adapter_parts.h"
#include "platform/log.h"
#include "properties.h"
#include "session.h"

namespace bt_bluez {

void ReportBond(Session* s, bt_status_t status, const bt_bdaddr_t& address,
                bt_bond_state_t state) {
  s->Deliver([status, address, state](const bt_callbacks_t& cb) {
    if (cb.bond_state_changed_cb == nullptr) return;
    bt_bdaddr_t copy = address;
    cb.bond_state_changed_cb(status, &copy, state);
  });
}

// The set of bonded devices changed (rule 47): the devices the stack lists
// Paired.
void ReportBondedDevices(Session* s) {
  std::vector<bt_bdaddr_t> bonded;
  for (const auto& entry : s->devices) {
    if (entry.second.paired) bonded.push_back(entry.second.address);
  }
  PropertyRecords records = AdapterRecords(s->adapter_props, bonded,
                                           BT_PROPERTY_ADAPTER_BONDED_DEVICES);
  s->Deliver([records](const bt_callbacks_t& cb) mutable {
    if (cb.adapter_properties_cb == nullptr) return;
    std::vector<bt_property_t> view = records.View();
    cb.adapter_properties_cb(BT_STATUS_SUCCESS, static_cast<int>(view.size()),
                             view.data());
  });
}

// Ends the bond attempt with `address` with its one outcome (rule 43); a
// question of it still open is void.
void EndBond(Session* s, const bt_bdaddr_t& address, bt_status_t status,
             bt_bond_state_t state) {
  const std::string key = AddressText(address);
  s->bonds.erase(key);
  VoidQuestion(s, key);
  s->ChangeBondFlags(
      address, state == BT_BOND_STATE_BONDED ? unsigned{Session::kPaired} : 0u,
      Session::kBonding | Session::kPinAsked | Session::kSspAsked);
  ReportBond(s, status, address, state);
  if (state == BT_BOND_STATE_BONDED) ReportBondedDevices(s);
}

// Every bond attempt in progress ends with `status`.
void EndBonds(Session* s, bt_status_t status) {
  std::vector<bt_bdaddr_t> ending;
  for (const auto& entry : s->bonds) {
    bt_bdaddr_t address;
    if (ParseAddress(entry.first, &address)) ending.push_back(address);
  }
  for (const bt_bdaddr_t& address : ending)
    EndBond(s, address, status, BT_BOND_STATE_NONE);
  s->bonds.clear();
}

namespace {

// A failed attempt's status: the stack answers a pairing whose question the
// caller refused with AuthenticationFailed, as for a wrong key (the refusal
// is a negative reply to the kernel, src/device.c pincode_cb, confirm_cb,
// passkey_cb); the bridge knows it was a refusal: rejected (rule 43).
bt_status_t FailureStatus(const Session::BondAttempt& attempt,
                          bt_status_t status) {
  return attempt.declined && status == BT_STATUS_AUTH_FAILURE
             ? BT_STATUS_AUTH_REJECTED
             : status;
}

const char* BondName(BondOp op) {
  return op == BondOp::kCreate   ? "create_bond"
         : op == BondOp::kCancel ? "cancel_bond"
                                 : "remove_bond";
}

void Pair(Session* s, const std::string& path, const bt_bdaddr_t& address) {
  const std::string key = AddressText(address);
  Session::BondAttempt& attempt = s->bonds[key];
  attempt = Session::BondAttempt();
  attempt.local = true;
  attempt.serial = s->next_bond_serial++;
  const uint64_t serial = attempt.serial;
  ReportBond(s, BT_STATUS_SUCCESS, address, BT_BOND_STATE_BONDING);
  // The attempt still current, or null (ended by switch-off or a lost
  // link before the stack answered).
  auto current = [s, key, serial]() -> Session::BondAttempt* {
    auto it = s->bonds.find(key);
    return it != s->bonds.end() && it->second.serial == serial ? &it->second
                                                               : nullptr;
  };
  s->Call(
      path, kDeviceIface, "Pair", "Device1.Pair on " + path, nullptr,
      [s, path, address, current](sd_bus_message*, const sd_bus_error* error) {
        Session::BondAttempt* attempt = current();
        if (attempt == nullptr) return;
        if (error == nullptr) {
          EndBond(s, address, BT_STATUS_SUCCESS, BT_BOND_STATE_BONDED);
          return;
        }
        const bt_status_t status = StatusFromError(error);
        if (status != BT_STATUS_DONE) {
          EndBond(s, address, FailureStatus(*attempt, status),
                  BT_BOND_STATE_NONE);
          return;
        }
        // AlreadyExists: either the device is bonded, or (the stack's
        // "Already Paired" when a switch-off or a dropped link cuts the
        // pairing) it is not. Its Paired property tells.
        s->GetProperty(
            path, kDeviceIface, "Paired",
            [s, path, address, current](sd_bus_message* m,
                                        const sd_bus_error* e) {
              if (current() == nullptr) return;
              bool paired = false;
              if (e == nullptr && ReadBool(m, &paired) && paired) {
                EndBond(s, address, BT_STATUS_SUCCESS, BT_BOND_STATE_BONDED);
                return;
              }
              LOG_WARN(
                  kLogTag,
                  "create_bond: the pairing with %s ended without a bond (the "
                  "stack says it exists, but %s is not paired: the adapter "
                  "was switched off or the link dropped)",
                  AddressText(address).c_str(), path.c_str());
              EndBond(s, address, BT_STATUS_FAIL, BT_BOND_STATE_NONE);
            });
      },
      s->settings().pair_timeout_ms);
}

// The checks that refuse a bond operation at once (rule 48), from the mirror
// of the bus thread's state: BT_STATUS_SUCCESS when the operation goes on.
// create_bond marks the attempt at once (`*marked`), so that a second one is
// refused even before the first has reached the bus thread.
bt_status_t RefuseBondAtOnce(Session* s, const bt_bdaddr_t& address, BondOp op,
                             bool* marked) {
  const std::string text = AddressText(address);
  if (!s->StackPresent()) {
    // Post refuses it as not ready.
  } else if (op == BondOp::kCreate) {
    const unsigned before = s->ChangeBondFlags(address, Session::kBonding, 0);
    if ((before & Session::kBonding) != 0) {
      LOG_WARN(kLogTag, "create_bond refused: a bond with %s is in progress",
               text.c_str());
      return BT_STATUS_BUSY;
    }
    if ((before & Session::kPaired) != 0) {
      s->ChangeBondFlags(address, 0, Session::kBonding);
      LOG_WARN(kLogTag, "create_bond refused: %s is bonded already",
               text.c_str());
      return BT_STATUS_DONE;
    }
    *marked = true;
    // A device the stack does not list has no attempt to cancel either,
    // but its create_bond ends at once, so that a cancel_bond right after
    // it would be refused or taken by a race: it is taken, and does
    // nothing (CancelBondOnBus).
  } else if (op == BondOp::kCancel && s->KnowsDevice(address) &&
             (s->BondFlags(address) & Session::kBonding) == 0) {
    LOG_WARN(kLogTag, "cancel_bond refused: no bond with %s is in progress",
             text.c_str());
    return BT_STATUS_DONE;
  } else if (op == BondOp::kRemove &&
             (s->BondFlags(address) & Session::kPaired) == 0) {
    LOG_WARN(kLogTag, "remove_bond refused: %s is not bonded", text.c_str());
    return BT_STATUS_DONE;
  }
  return BT_STATUS_SUCCESS;
}

// cancel_bond on the bus thread, for the device object at `path`.
void CancelBondOnBus(Session* s, const std::string& path,
                     const bt_bdaddr_t& address) {
  auto bond = s->bonds.find(AddressText(address));
  if (bond != s->bonds.end() && !bond->second.local) {
    // The stack cancels only the pairings its clients asked for
    // (cancel_pairing needs a bonding request); one the remote started is
    // refused through its open question, or ends with the link.
    bond->second.declined = true;
    VoidQuestion(s, bond->first);
    return;
  }
  // The pairing call's error reply reports the end of the bond attempt.
  s->Call(path, kDeviceIface, "CancelPairing",
          "Device1.CancelPairing on " + path, nullptr, nullptr);
}

// remove_bond on the bus thread, for the device object at `path`.
void RemoveBondOnBus(Session* s, const std::string& path,
                     const bt_bdaddr_t& address) {
  s->Call(
      s->adapter_path, kAdapterIface, "RemoveDevice",
      "Adapter1.RemoveDevice of " + path,
      [path](sd_bus_message* m) {
        return sd_bus_message_append(m, "o", path.c_str());
      },
      [s, path, address](sd_bus_message*, const sd_bus_error* error) {
        if (error != nullptr) {
          ReportBond(s, StatusFromError(error), address, BT_BOND_STATE_NONE);
          return;
        }
        // The device and its bond are gone, whether or not its
        // InterfacesRemoved came first.
        auto it = s->devices.find(path);
        if (it != s->devices.end()) it->second.paired = false;
        s->ChangeBondFlags(address, 0, Session::kPaired);
        ReportBond(s, BT_STATUS_SUCCESS, address, BT_BOND_STATE_NONE);
        ReportBondedDevices(s);
      });
}

// A bond operation on the bus thread.
void BondOnBus(Session* s, const bt_bdaddr_t& address, BondOp op) {
  const std::string path = DevicePath(s, address);
  if (path.empty() && op == BondOp::kCancel) {
    LOG_INFO(kLogTag, "cancel_bond: no pairing with %s in progress",
             AddressText(address).c_str());
    return;
  }
  if (path.empty()) {
    // The stack pairs only with a device it has an object for: one it has
    // discovered, stored or paired.
    LOG_WARN(kLogTag,
             "%s: the Bluetooth stack knows no device %s (discover it "
             "first); reported as "
             "BT_STATUS_RMT_DEV_DOWN",
             BondName(op), AddressText(address).c_str());
    if (op == BondOp::kCreate) {
      s->ChangeBondFlags(address, 0, Session::kBonding);
      ReportBond(s, BT_STATUS_RMT_DEV_DOWN, address, BT_BOND_STATE_NONE);
    }
    return;
  }
  switch (op) {
    case BondOp::kCreate:
      Pair(s, path, address);
      break;
    case BondOp::kCancel:
      CancelBondOnBus(s, path, address);
      break;
    case BondOp::kRemove:
      RemoveBondOnBus(s, path, address);
      break;
  }
}

}  // namespace

bt_status_t SessionBond(Session* s, const bt_bdaddr_t& address, BondOp op) {
  if (op == BondOp::kRemove && !s->KnowsDevice(address)) {
    LOG_WARN(kLogTag,
             "remove_bond refused: the Bluetooth stack knows no device %s",
             AddressText(address).c_str());
    return BT_STATUS_RMT_DEV_DOWN;
  }
  bool marked = false;
  const bt_status_t refused = RefuseBondAtOnce(s, address, op, &marked);
  if (refused != BT_STATUS_SUCCESS) return refused;
  const bt_status_t posted =
      s->Post(BondName(op), [s, address, op] { BondOnBus(s, address, op); });
  if (posted != BT_STATUS_SUCCESS && marked)
    s->ChangeBondFlags(address, 0, Session::kBonding);
  return posted;
}

void BondAsked(Session* s, const bt_bdaddr_t& address) {
  const std::string key = AddressText(address);
  if (s->bonds.count(key) != 0) return;
  // A question with no create_bond: the remote started pairing (rule 45).
  Session::BondAttempt& attempt = s->bonds[key];
  attempt.serial = s->next_bond_serial++;
  s->ChangeBondFlags(address, Session::kBonding, 0);
  ReportBond(s, BT_STATUS_SUCCESS, address, BT_BOND_STATE_BONDING);
}

void BondDeclined(Session* s, const bt_bdaddr_t& address) {
  auto it = s->bonds.find(AddressText(address));
  if (it != s->bonds.end()) it->second.declined = true;
}

}  // namespace bt_bluez
