/*
 * The pairing dialogue of the simulated stack: how each simulated device
 * pairs (just works, a legacy PIN, one of the simple pairing variants, or a
 * refusal), the requests the stack sends while a bond is in progress, the
 * replies that complete it, pairing started by the remote, the link (ACL)
 * reports around it, and the bonded-devices property kept current.
 *
 * Thread model: everything runs with the stack's mutex held, on the caller's
 * thread (operations) or a delivery thread (timers); reports go to the
 * adapter source, in order.
 */
#pragma once

#include <stdint.h>

#include <vector>

#include "stack.h"

namespace bt_sim {

// How a simulated device pairs.
enum class Pairing {
  kJustWorks,     // no question to the user
  kPin,           // legacy pairing with kDevicePin
  kConfirm,       // SSP passkey confirmation of kConfirmPasskey
  kEntry,         // SSP passkey entry: the remote shows kEntryPasskey
  kConsent,       // SSP consent
  kNotification,  // SSP passkey notification: the remote types kNotifyPasskey
  kReject,        // the remote refuses to pair
};

// Devices that answer a page but not an inquiry, one per way of pairing:
// 02:5B:00:00:04:01 (PIN) to 02:5B:00:00:04:06 (rejects).
struct PairingDevice {
  bt_bdaddr_t address;
  const char* name;
  uint32_t class_of_device;
  Pairing pairing;
};
const std::vector<PairingDevice>& PairingDevices();

constexpr char kDevicePin[] = "1234";
constexpr uint32_t kConfirmPasskey = 123456;
constexpr uint32_t kEntryPasskey = 654321;
constexpr uint32_t kNotifyPasskey = 111111;

// Time from a bond's start (or a reply) to the remote's next step.
constexpr long kPairingStepUs = 500;

// How the device at `address` pairs; false when no simulated device is
// there (it never answers a page).
bool PairingOf(const StackState& s, const bt_bdaddr_t& address,
               Pairing* pairing) REQUIRES(s.mutex);

// The bond `attempt` with `address` started (its BONDING is reported): the
// link comes up and the dialogue runs.
void BeginPairing(StackState& s, const bt_bdaddr_t& address, uint64_t attempt)
    REQUIRES(s.mutex);

// Replies from the user. Refuse with -EINVAL when no such request is
// pending for the device.
Outcome AnswerPin(StackState& s, const bt_bdaddr_t& address, bool accept,
                  uint8_t pin_len, const bt_pin_code_t* pin) REQUIRES(s.mutex);
Outcome AnswerSsp(StackState& s, const bt_bdaddr_t& address,
                  bt_ssp_variant_t variant, bool accept, uint32_t passkey)
    REQUIRES(s.mutex);

// The remote starts pairing with us. -EINVAL for an address no simulated
// device has, -EBUSY while a bond with it is in progress, -EALREADY when it
// is bonded.
Outcome RemoteStartsPairing(StackState& s, const bt_bdaddr_t& address)
    REQUIRES(s.mutex);

// Reports for the bond with `address`.
void ReportBondState(StackState& s, bt_status_t status,
                     const bt_bdaddr_t& address, bt_bond_state_t state,
                     Source source = Source::kAdapter) REQUIRES(s.mutex);
// The adapter-properties report of the bonded devices (rule 47).
void ReportBondedDevices(StackState& s) REQUIRES(s.mutex);
// Takes the link to `address` down (ACL DISCONNECTED) if it is up.
void LinkDownIfUp(StackState& s, const bt_bdaddr_t& address, Source source)
    REQUIRES(s.mutex);
// Takes every link down, reports on `source` (disable).
void AllLinksDown(StackState& s, Source source) REQUIRES(s.mutex);

}  // namespace bt_sim
