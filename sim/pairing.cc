/*
 * Runs the remote's side of pairing as a small state machine over the bonds and links kept in the
 * shared stack state. A bond starts either from BeginPairing, which waits one step on a timer, or
 * from RemoteStartsPairing, which goes straight on; both lead to Ask, which brings the link up and
 * then either ends the bond or sends the user a request. A reply is matched against the request
 * recorded in the bond, and its outcome is applied one step later by Finish. Timers carry the
 * bond's attempt number, so a step left over from an ended bond does nothing.
 */
#include "pairing.h"

#include <errno.h>
#include <string.h>

#include "devices.h"
#include "property_list.h"
#include "trace.h"

namespace bt_sim {

// The table is built on the first call and never freed, so pointers into it, such as those
// FindPairingDevice returns, stay valid for the life of the process. No row uses kJustWorks;
// PairingOf gives that answer for advertisers instead.
const std::vector<PairingDevice>& PairingDevices() {
  static const auto* devices = new std::vector<PairingDevice>{
      {{{0x02, 0x5B, 0x00, 0x00, 0x04, 0x01}},
       "bt-sim-pin",
       0x200404,
       Pairing::kPin},
      {{{0x02, 0x5B, 0x00, 0x00, 0x04, 0x02}},
       "bt-sim-confirm",
       0x5A020C,
       Pairing::kConfirm},
      {{{0x02, 0x5B, 0x00, 0x00, 0x04, 0x03}},
       "bt-sim-entry",
       0x002540,
       Pairing::kEntry},
      {{{0x02, 0x5B, 0x00, 0x00, 0x04, 0x04}},
       "bt-sim-consent",
       0x240418,
       Pairing::kConsent},
      {{{0x02, 0x5B, 0x00, 0x00, 0x04, 0x05}},
       "bt-sim-notify",
       0x002540,
       Pairing::kNotification},
      {{{0x02, 0x5B, 0x00, 0x00, 0x04, 0x06}},
       "bt-sim-reject",
       0x240404,
       Pairing::kReject},
  };
  return *devices;
}

namespace {

const PairingDevice* FindPairingDevice(const bt_bdaddr_t& address) {
  for (const auto& device : PairingDevices()) {
    if (SameAddress(device.address, address)) return &device;
  }
  return nullptr;
}

// Zeroing the record first and copying at most one byte less than the field keeps the name
// null-terminated; a longer name is cut. "bt-sim-pin" copies 10 bytes and the rest stay zero.
bt_bdname_t NameRecord(const std::string& name) {
  bt_bdname_t record;
  memset(&record, 0, sizeof(record));
  memcpy(record.name, name.data(),
         std::min(name.size(), sizeof(record.name) - 1));
  return record;
}

void ReportAcl(StackState& s, const bt_bdaddr_t& address, bt_acl_state_t state,
               Source source) REQUIRES(s.mutex) {
  // The callback pointer is read here, under the mutex, and captured by value, so the queued
  // closure does not need the stack state.
  auto cb = s.callbacks.acl_state_changed_cb;
  if (cb == nullptr) return;
  QueueReport(s, source, "acl_state_changed",
              Args({Arg("status", BT_STATUS_SUCCESS),
                    Arg("addr", AddressText(address)), Arg("state", state)}),
              [cb, address, state] {
                // Captures are const inside the closure and the callback takes a plain pointer, so
                // it is handed a local copy.
                bt_bdaddr_t copy = address;
                cb(BT_STATUS_SUCCESS, &copy, state);
              });
}

void LinkUp(StackState& s, const bt_bdaddr_t& address) REQUIRES(s.mutex) {
  // The insert succeeds only for an address not yet in the set, so a second call for a link that
  // is already up reports nothing. Ask relies on this when RemoteStartsPairing has brought the
  // link up before it.
  if (s.acl_links.insert(address).second) {
    ReportAcl(s, address, BT_ACL_STATE_CONNECTED, Source::kAdapter);
  }
}

void ReportPinRequest(StackState& s, const bt_bdaddr_t& address,
                      const PairingDevice& device) REQUIRES(s.mutex) {
  auto cb = s.callbacks.pin_request_cb;
  if (cb == nullptr) return;
  // Class and name are copied out of the device so that the closure holds everything it passes on.
  const uint32_t cod = device.class_of_device;
  const bt_bdname_t name = NameRecord(device.name);
  QueueReport(s, Source::kAdapter, "pin_request",
              Args({Arg("addr", AddressText(address)), Arg("cod", cod),
                    Arg("min_16_digit", 0)}),
              [cb, address, name, cod] {
                bt_bdaddr_t copy = address;
                bt_bdname_t name_copy = name;
                cb(&copy, &name_copy, cod, false);
              });
}

void ReportSspRequest(StackState& s, const bt_bdaddr_t& address,
                      const PairingDevice& device, bt_ssp_variant_t variant,
                      uint32_t passkey) REQUIRES(s.mutex) {
  auto cb = s.callbacks.ssp_request_cb;
  if (cb == nullptr) return;
  const uint32_t cod = device.class_of_device;
  const bt_bdname_t name = NameRecord(device.name);
  QueueReport(s, Source::kAdapter, "ssp_request",
              Args({Arg("addr", AddressText(address)), Arg("cod", cod),
                    Arg("variant", variant), Arg("pass_key", passkey)}),
              [cb, address, name, cod, variant, passkey] {
                bt_bdaddr_t copy = address;
                bt_bdname_t name_copy = name;
                cb(&copy, &name_copy, cod, variant, passkey);
              });
}

// Ends the bond in progress with `address`: its final state, the bonded
// devices when it bonded, then the link goes down (pairing was its only use).
void Finish(StackState& s, const bt_bdaddr_t& address, bt_status_t status)
    REQUIRES(s.mutex) {
  // With no bond left there is nothing to end, and the link is not touched either.
  auto bond = s.bonds.find(address);
  if (bond == s.bonds.end()) return;
  bond->second.pending = PendingRequest::kNone;
  if (status == BT_STATUS_SUCCESS) {
    // The state must be set before ReportBondedDevices, which collects the entries that are BONDED
    // at that moment.
    bond->second.state = BT_BOND_STATE_BONDED;
    ReportBondState(s, BT_STATUS_SUCCESS, address, BT_BOND_STATE_BONDED);
    ReportBondedDevices(s);
  } else {
    // A failed bond leaves no entry behind. The erase invalidates the iterator, and the address is
    // still read below, so callers must not pass a reference to the map's own key.
    s.bonds.erase(bond);
    ReportBondState(s, status, address, BT_BOND_STATE_NONE);
  }
  LinkDownIfUp(s, address, Source::kAdapter);
}

// The bond with `address` when it is still attempt `attempt`, in progress,
// with the adapter on; null when a later step would act on a bond that was
// cancelled, replaced or cut by power-off.
Bond* BondInProgress(StackState& s, const bt_bdaddr_t& address,
                     uint64_t attempt) REQUIRES(s.mutex) {
  auto bond = s.bonds.find(address);
  // Example: attempt 7 is cancelled and the same device is bonded again as attempt 8. A timer
  // still carrying 7 finds 8 here and gets null, so it cannot end the new bond.
  if (bond == s.bonds.end() || bond->second.attempt != attempt ||
      bond->second.state != BT_BOND_STATE_BONDING || !s.powered) {
    return nullptr;
  }
  return &bond->second;
}

// Ends attempt `attempt` of the bond with `address` with `outcome` one
// pairing step from now, unless it ended otherwise meanwhile.
void FinishAfterStep(StackState& s, const bt_bdaddr_t& address,
                     uint64_t attempt, bt_status_t outcome) REQUIRES(s.mutex) {
  QueueTimer(s, Source::kAdapter, kPairingStepUs,
             [address, attempt, outcome](StackState& st) REQUIRES(st.mutex) {
               // The check is repeated when the timer fires, since the mutex is not held across
               // the wait and the bond may have changed.
               if (BondInProgress(st, address, attempt) == nullptr) return;
               Finish(st, address, outcome);
             });
}

// The remote's first step once the link is up: the request to the user, or
// the outcome when no question is asked.
void Ask(StackState& s, const bt_bdaddr_t& address, uint64_t attempt)
    REQUIRES(s.mutex) {
  Bond* bond = BondInProgress(s, address, attempt);
  if (bond == nullptr) return;
  Pairing pairing;
  if (!PairingOf(s, address, &pairing)) return;
  LinkUp(s, address);
  // Null for an advertiser, which is in no table row. That case is kJustWorks, the only one below
  // that can meet a null device, so the other cases may dereference it.
  const PairingDevice* device = FindPairingDevice(address);
  Bond& b = *bond;
  switch (pairing) {
    case Pairing::kJustWorks:
      Finish(s, address, BT_STATUS_SUCCESS);
      return;
    case Pairing::kReject:
      // Finish erases the bond here, so neither b nor bond may be used after it.
      Finish(s, address, BT_STATUS_AUTH_REJECTED);
      return;
    case Pairing::kPin:
      // From here no timer is queued: the dialogue rests until AnswerPin finds this mark, or the
      // bond is ended some other way.
      b.pending = PendingRequest::kPin;
      ReportPinRequest(s, address, *device);
      return;
    case Pairing::kConfirm:
      b.pending = PendingRequest::kSsp;
      // The variant is kept so that AnswerSsp can compare the reply with what was asked.
      b.variant = BT_SSP_VARIANT_PASSKEY_CONFIRMATION;
      ReportSspRequest(s, address, *device, b.variant, kConfirmPasskey);
      return;
    case Pairing::kEntry:
      b.pending = PendingRequest::kSsp;
      b.variant = BT_SSP_VARIANT_PASSKEY_ENTRY;
      // The passkey is 0 because the remote shows the key and the user has to type it.
      ReportSspRequest(s, address, *device, b.variant, 0);
      return;
    case Pairing::kConsent:
      b.pending = PendingRequest::kSsp;
      b.variant = BT_SSP_VARIANT_CONSENT;
      ReportSspRequest(s, address, *device, b.variant, 0);
      return;
    case Pairing::kNotification:
      // Nothing to answer: the remote types the key shown, then bonds.
      ReportSspRequest(s, address, *device, BT_SSP_VARIANT_PASSKEY_NOTIFICATION,
                       kNotifyPasskey);
      // No pending request is recorded, so the bond completes on the timer alone, 500 us after
      // this report.
      FinishAfterStep(s, address, attempt, BT_STATUS_SUCCESS);
      return;
  }
}

// Looks a bond up for a reply. Replies carry no attempt number, so the match is on the address,
// the BONDING state and the kind of request: a PIN reply to an SSP request gets null.
Bond* PendingBond(StackState& s, const bt_bdaddr_t& address,
                  PendingRequest kind) REQUIRES(s.mutex) {
  auto bond = s.bonds.find(address);
  if (bond == s.bonds.end() || bond->second.state != BT_BOND_STATE_BONDING ||
      bond->second.pending != kind) {
    return nullptr;
  }
  return &bond->second;
}

}  // namespace

bool PairingOf(const StackState& s, const bt_bdaddr_t& address,
               Pairing* pairing) REQUIRES(s.mutex) {
  // The table is searched before the advertisers, so its entry wins if an address is in both. On
  // false, the output is left unwritten.
  if (const PairingDevice* device = FindPairingDevice(address)) {
    *pairing = device->pairing;
    return true;
  }
  RemoteInfo info;
  if (FindRemote(address, s.settings.advertisers, &info)) {
    *pairing = Pairing::kJustWorks;
    return true;
  }
  return false;
}

void BeginPairing(StackState& s, const bt_bdaddr_t& address, uint64_t attempt)
    REQUIRES(s.mutex) {
  Pairing pairing;
  // Any other address is paged in vain until the bond is cancelled.
  if (!PairingOf(s, address, &pairing)) return;
  // Ask runs 500 us later and looks the bond up again by attempt. A notification device therefore
  // bonds after two steps, 1000 us from here.
  QueueTimer(s, Source::kAdapter, kPairingStepUs,
             [address, attempt](StackState& st)
                 REQUIRES(st.mutex) { Ask(st, address, attempt); });
}

Outcome AnswerPin(StackState& s, const bt_bdaddr_t& address, bool accept,
                  uint8_t pin_len, const bt_pin_code_t* pin) REQUIRES(s.mutex) {
  Bond* bond = PendingBond(s, address, PendingRequest::kPin);
  if (bond == nullptr)
    return Refuse(-EINVAL, "no PIN request is pending for the device");
  // Length and pointer matter only when accepting; a refusal may come with a null PIN. This check
  // comes before the request is cleared, so a malformed reply leaves it pending.
  if (accept && (pin_len < 1 || pin_len > sizeof(pin->pin) || pin == nullptr)) {
    return Refuse(-EINVAL, "a PIN is 1 to 16 bytes");
  }
  // Clearing the request makes a second reply fail during the step before the outcome is applied.
  bond->pending = PendingRequest::kNone;
  bt_status_t outcome = BT_STATUS_AUTH_REJECTED;
  if (accept) {
    // The length is compared first, so "123" fails on 3 against 4 and a longer PIN is never
    // compared past the end of kDevicePin.
    const bool right = pin_len == strlen(kDevicePin) &&
                       memcmp(pin->pin, kDevicePin, pin_len) == 0;
    // A wrong PIN is still a valid reply: the call returns Done and the failure shows up later as
    // a bond report. The fault setting turns a wrong PIN into a bond, but not a refusal.
    outcome = right || s.settings.Commits(Fault::kWrongPinBonds)
                  ? BT_STATUS_SUCCESS
                  : BT_STATUS_AUTH_FAILURE;
  }
  const uint64_t attempt = bond->attempt;
  FinishAfterStep(s, address, attempt, outcome);
  return Done();
}

Outcome AnswerSsp(StackState& s, const bt_bdaddr_t& address,
                  bt_ssp_variant_t variant, bool accept, uint32_t passkey)
    REQUIRES(s.mutex) {
  Bond* bond = PendingBond(s, address, PendingRequest::kSsp);
  if (bond == nullptr)
    return Refuse(-EINVAL, "no pairing request is pending for the device");
  // Returning before the request is cleared lets the matching reply still complete the dialogue.
  if (bond->variant != variant && !s.settings.Commits(Fault::kSspAnyVariant)) {
    return Refuse(-EINVAL, "the reply's variant is not the pending request's");
  }
  bond->pending = PendingRequest::kNone;
  bt_status_t outcome = BT_STATUS_AUTH_REJECTED;
  if (accept) {
    // Only passkey entry checks the number, against 654321; for the other variants the passkey is
    // ignored and accepting is enough.
    const bool right =
        variant != BT_SSP_VARIANT_PASSKEY_ENTRY || passkey == kEntryPasskey;
    outcome = right || s.settings.Commits(Fault::kWrongPinBonds)
                  ? BT_STATUS_SUCCESS
                  : BT_STATUS_AUTH_FAILURE;
  }
  const uint64_t attempt = bond->attempt;
  FinishAfterStep(s, address, attempt, outcome);
  return Done();
}

Outcome RemoteStartsPairing(StackState& s, const bt_bdaddr_t& address)
    REQUIRES(s.mutex) {
  // Any device that answers a page may start, the ones that just work too.
  Pairing pairing;
  if (!PairingOf(s, address, &pairing)) {
    return Refuse(-EINVAL, "no simulated device is at the address");
  }
  // Creates the entry when there is none. The two refusals below can only meet an entry that
  // existed before.
  Bond& bond = s.bonds[address];
  if (bond.state == BT_BOND_STATE_BONDING)
    return Refuse(-EBUSY, "a bond is in progress");
  if (bond.state == BT_BOND_STATE_BONDED)
    return Refuse(-EALREADY, "the device is bonded");
  bond.state = BT_BOND_STATE_BONDING;
  // Each start takes a new number, which is what makes timers of earlier attempts stale.
  bond.attempt = ++s.next_bond_attempt;
  LinkUp(s, address);
  ReportBondState(s, BT_STATUS_SUCCESS, address, BT_BOND_STATE_BONDING);
  // Ask may end the bond at once and erase its entry, for example for a kReject device, so the
  // reference must not be used after this call.
  Ask(s, address, bond.attempt);
  return Done();
}

void ReportBondState(StackState& s, bt_status_t status,
                     const bt_bdaddr_t& address, bt_bond_state_t state,
                     Source source) REQUIRES(s.mutex) {
  auto cb = s.callbacks.bond_state_changed_cb;
  if (cb == nullptr) return;
  QueueReport(s, source, Report::kBondState, "bond_state_changed",
              Args({Arg("status", status), Arg("addr", AddressText(address)),
                    Arg("state", state)}),
              [cb, status, address, state] {
                bt_bdaddr_t copy = address;
                cb(status, &copy, state);
              });
}

void ReportBondedDevices(StackState& s) REQUIRES(s.mutex) {
  auto cb = s.callbacks.adapter_properties_cb;
  if (cb == nullptr) return;
  std::vector<bt_bdaddr_t> bonded;
  for (const auto& entry : s.bonds) {
    if (entry.second.state == BT_BOND_STATE_BONDED)
      bonded.push_back(entry.first);
  }
  PropertyList list;
  // The value is the addresses back to back, in the map's order: two devices give twice the size
  // of one address. With no device bonded the length is 0 and the report is still queued.
  list.Add(BT_PROPERTY_ADAPTER_BONDED_DEVICES, bonded.data(),
           bonded.size() * sizeof(bt_bdaddr_t));
  std::vector<bt_property_t> records = list.Records();
  QueueReport(s, Source::kAdapter, Report::kAdapterProperties,
              "adapter_properties",
              Args({Arg("status", BT_STATUS_SUCCESS), Arg("num_properties", 1),
                    Arg("properties", PropertiesText(1, records.data()))}),
              [cb, list]() mutable {
                // The records are taken again from the closure's own copy of the list, because the
                // locals above are gone once this function returns.
                std::vector<bt_property_t> r = list.Records();
                cb(BT_STATUS_SUCCESS, static_cast<int>(r.size()), r.data());
              });
}

void LinkDownIfUp(StackState& s, const bt_bdaddr_t& address, Source source)
    REQUIRES(s.mutex) {
  // Erase returns 0 for a link that is not up, so each link that came up is reported down once.
  if (s.acl_links.erase(address) > 0)
    ReportAcl(s, address, BT_ACL_STATE_DISCONNECTED, source);
}

void AllLinksDown(StackState& s, Source source) REQUIRES(s.mutex) {
  // The set is cleared only after the loop, as erasing entries while walking it would invalidate
  // the iterator.
  for (const auto& address : s.acl_links) {
    ReportAcl(s, address, BT_ACL_STATE_DISCONNECTED, source);
  }
  s.acl_links.clear();
}

}  // namespace bt_sim
