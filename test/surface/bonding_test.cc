// Bonding with PIN and SSP, pairing started by the remote, ACL reports and
// the bonded devices (rules 43 to 49).
#include <string.h>

#include "adapter_surface_test.h"

namespace bt_surface {
namespace {

// What the user does when asked.
enum class Answer { kNone, kRight, kWrong, kDecline };

// One way of pairing, the user's answer, and the bond's outcome (rule 43).
struct PairingRow {
  const char* name;  // the row's name in the report
  // Used in failure messages and, through PrintTo, as the printed form of the parameter.
  const char* what;
  bt_remote_pairing_t kind;
  Answer answer;
  // The status the last bond report must carry; Pair derives the expected bond state from it.
  bt_status_t outcome;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in PairingRow's namespace;
// otherwise the row is printed in a generic form.
void PrintTo(const PairingRow& row, std::ostream* out) { *out << row.what; }

// Serves both TEST_P and TEST_F checks. Only the former have a parameter, so the shared helpers
// take their inputs as arguments and must not call GetParam.
class Bonding : public AdapterSurfaceTest,
                public testing::WithParamInterface<PairingRow> {
 protected:
  // Removes the bond a check made with the device of `kind`: a stack keeps
  // its bonds across bring-ups, and the next check pairing with that
  // device must find it unbonded.
  void RemoveBond(bt_remote_pairing_t kind) {
    bt_bdaddr_t address;
    uint32_t key;
    if (Stopped() || !PairingDevice(kind, &address, &key)) return;
    const size_t from = EventLog::Get().Size();
    // The return inside ADAPTER_CALL leaves only this helper. The same holds in Pair, whose
    // callers carry on after it, which is why RemoveBond asks Stopped first.
    ADAPTER_CALL(remove_bond, &address);
    ASSERT_TRUE(Await("remove_bond", "bond_state_changed(NONE)",
                      NamedAt("bond_state_changed", address), from));
  }

  // Runs one pairing to its outcome: create_bond (or the remote starts),
  // answers the request as `answer` says, and checks the bond states (each
  // once, in order), the final status and the ACL reports around it.
  void Pair(bt_remote_pairing_t kind, Answer answer, bool remote_starts,
            bt_status_t expected, const char* what) {
    bt_bdaddr_t address;
    uint32_t key = 0;
    if (!PairingDevice(kind, &address, &key)) return;
    // Taken before either side starts, so that the BONDING report and an early link report fall
    // within the range searched below.
    const size_t from = EventLog::Get().Size();
    if (remote_starts) {
      if (!RemoteStartsPairing(address)) return;
    } else {
      ADAPTER_CALL(create_bond, &address, BT_TRANSPORT_BR_EDR);
    }
    // Just works and a refusing remote involve no user, so their rows carry kNone and go straight
    // on to the outcome. Passkey notification also carries kNone but has a request to check, in
    // the branch further down.
    if (answer != Answer::kNone) {
      const bool pin = kind == BT_REMOTE_PAIRING_PIN;
      GattEvent request;
      if (!Await(remote_starts ? "the remote's pairing" : "create_bond",
                 pin ? "pin_request_cb" : "ssp_request_cb",
                 NamedAt(pin ? "pin_request" : "ssp_request", address), from,
                 &request)) {
        return;
      }
      // A wrong answer still accepts; only its key differs. Declining sends the right key with
      // accept 0, so the refusal alone must end the bond.
      const bool accept = answer != Answer::kDecline;
      if (pin) {
        bt_pin_code_t code;
        memset(&code, 0, sizeof(code));
        // The PIN travels as decimal characters with their count. A key of 1234 gives "1234" and
        // length 4, and the wrong answer gives "1235". A uint32_t has at most ten digits, which
        // bounds the copy below.
        const std::string digits =
            std::to_string(answer == Answer::kWrong ? key + 1 : key);
        memcpy(code.pin, digits.data(), digits.size());
        ADAPTER_CALL(pin_reply, &address, accept ? 1 : 0,
                     static_cast<uint8_t>(digits.size()), &code);
      } else {
        const bt_ssp_variant_t variant =
            static_cast<bt_ssp_variant_t>(request.pairing_variant);
        // Only a confirmation request shows the key for the user to compare. For the other
        // variants that reach this branch the request must carry 0.
        const bool shows = variant == BT_SSP_VARIANT_PASSKEY_CONFIRMATION;
        EXPECT_EQ(shows ? key : 0u, request.pass_key)
            << what
            << ": the pass key of the request (rule 44): " << request.Text();
        // A reply of another variant answers no pending request.
        const bt_ssp_variant_t other =
            variant == BT_SSP_VARIANT_PASSKEY_CONFIRMATION
                ? BT_SSP_VARIANT_CONSENT
                : BT_SSP_VARIANT_PASSKEY_CONFIRMATION;
        // Sent before the proper reply on purpose: it must be refused, and the ADAPTER_CALL after
        // it then succeeds only if the refused reply left the request pending. Called directly
        // because success is the failure here.
        const bt_status_t wrong = bt_->ssp_reply(&address, other, 1, key);
        NoteCall("ssp_reply", wrong);
        EXPECT_NE(BT_STATUS_SUCCESS, wrong)
            << what << ": ssp_reply with variant " << other
            << " to a request of variant " << variant
            << " was accepted; a reply carries the request's variant (rules "
               "44, 48)";
        ADAPTER_CALL(ssp_reply, &address, variant, accept ? 1 : 0,
                     answer == Answer::kWrong ? key + 1 : key);
      }
    } else if (kind == BT_REMOTE_PAIRING_NOTIFICATION) {
      GattEvent request;
      if (!Await("create_bond", "ssp_request_cb",
                 NamedAt("ssp_request", address), from, &request)) {
        return;
      }
      // The user only reads the key off the screen, so the request is checked but no reply is
      // sent.
      EXPECT_EQ(BT_SSP_VARIANT_PASSKEY_NOTIFICATION, request.pairing_variant)
          << request.Text();
      EXPECT_EQ(key, request.pass_key)
          << "the key to show (rule 44): " << request.Text();
    }
    // Matches the first report that is not BONDING, whether BONDED or NONE, so an unexpected
    // outcome is reported as such by the checks below and not as a timeout.
    const EventPredicate final_state = [address](const GattEvent& e) {
      return NamedAt("bond_state_changed", address)(e) &&
             e.state != BT_BOND_STATE_BONDING;
    };
    GattEvent outcome;
    if (!Await(what, "the bond's outcome", final_state, from, &outcome)) return;
    // Whatever else is still on its way (a second outcome, the link going
    // down) arrives before the fence.
    if (!Fence()) return;
    const std::vector<GattEvent> states = BondStates(address, from);
    std::string seen;
    for (const GattEvent& e : states) seen += "\n  " + e.Text();
    // Must be an assertion that returns, since both elements are indexed below. Just works gives
    // BONDING, BONDED and a wrong PIN gives BONDING, NONE; a repeated BONDING or a second outcome
    // makes three and fails.
    ASSERT_EQ(2u, states.size())
        << what << ": the bond states must be BONDING, then one "
        << "outcome (rule 43); came:" << seen;
    EXPECT_EQ(BT_BOND_STATE_BONDING,
              static_cast<bt_bond_state_t>(states[0].state))
        << what << seen;
    // Success is the only status that leaves a bond; each failure must end in NONE.
    const bt_bond_state_t expected_state = expected == BT_STATUS_SUCCESS
                                               ? BT_BOND_STATE_BONDED
                                               : BT_BOND_STATE_NONE;
    EXPECT_EQ(expected_state, static_cast<bt_bond_state_t>(states[1].state))
        << what << seen;
    const auto outcome_status = static_cast<bt_status_t>(states[1].status);
    EXPECT_EQ(expected, outcome_status)
        << what << ": the outcome's status (rule 43) is "
        << StatusDescription(outcome_status) << ", wanted "
        << StatusDescription(expected) << seen;
    // ACL: connected before the outcome, one disconnected after it.
    GattEvent connected;
    // A timeout of 0 is enough: the fence has come, so a link report for this pairing must already
    // be in the log.
    EXPECT_TRUE(EventLog::Get().WaitFor(
        from,
        [&](const GattEvent& e) {
          return NamedAt("acl_state_changed", address)(e) &&
                 e.state == BT_ACL_STATE_CONNECTED;
        },
        0, &connected))
        << what
        << ": no acl_state_changed_cb(CONNECTED) for the pairing (rule 46)";
    // Skips the order check when no link report was found, as `connected` was then never filled
    // in.
    if (connected.name == "acl_state_changed") {
      EXPECT_LT(connected.sequence, outcome.sequence)
          << what
          << ": the link must be reported up before the bond's outcome (rule "
             "46)";
    }
  }
};

TEST_P(Bonding, EachWayOfPairingEndsWithItsOwnOutcome) {
  const PairingRow& row = GetParam();
  Pair(row.kind, row.answer, /*remote_starts=*/false, row.outcome, row.what);
  // Rows that end in failure leave no bond to remove.
  if (row.outcome == BT_STATUS_SUCCESS) RemoveBond(row.kind);
}

// Fields are name, what, kind, answer, outcome. A wrong key must end in BT_STATUS_AUTH_FAILURE,
// while a refusal by either the user or the remote must end in BT_STATUS_AUTH_REJECTED.
constexpr PairingRow kPairingRows[] = {
    {"JustWorks", "just works", BT_REMOTE_PAIRING_JUST_WORKS, Answer::kNone,
     BT_STATUS_SUCCESS},
    {"LegacyPinRight", "legacy PIN, right", BT_REMOTE_PAIRING_PIN,
     Answer::kRight, BT_STATUS_SUCCESS},
    {"LegacyPinWrong", "legacy PIN, wrong", BT_REMOTE_PAIRING_PIN,
     Answer::kWrong, BT_STATUS_AUTH_FAILURE},
    {"LegacyPinDeclined", "legacy PIN, declined", BT_REMOTE_PAIRING_PIN,
     Answer::kDecline, BT_STATUS_AUTH_REJECTED},
    {"ConfirmationAccepted", "passkey confirmation, accepted",
     BT_REMOTE_PAIRING_CONFIRMATION, Answer::kRight, BT_STATUS_SUCCESS},
    {"ConfirmationRejected", "passkey confirmation, rejected",
     BT_REMOTE_PAIRING_CONFIRMATION, Answer::kDecline, BT_STATUS_AUTH_REJECTED},
    {"PasskeyEntryRight", "passkey entry, right", BT_REMOTE_PAIRING_ENTRY,
     Answer::kRight, BT_STATUS_SUCCESS},
    {"PasskeyEntryWrong", "passkey entry, wrong", BT_REMOTE_PAIRING_ENTRY,
     Answer::kWrong, BT_STATUS_AUTH_FAILURE},
    {"PasskeyNotification", "passkey notification",
     BT_REMOTE_PAIRING_NOTIFICATION, Answer::kNone, BT_STATUS_SUCCESS},
    {"TheRemoteRefuses", "the remote refuses", BT_REMOTE_PAIRING_REJECT,
     Answer::kNone, BT_STATUS_AUTH_REJECTED},
    // A stack that asks no consent of the pairings it starts skips these.
    {"ConsentGiven", "consent, given", BT_REMOTE_PAIRING_CONSENT,
     Answer::kRight, BT_STATUS_SUCCESS},
    {"ConsentRefused", "consent, refused", BT_REMOTE_PAIRING_CONSENT,
     Answer::kDecline, BT_STATUS_AUTH_REJECTED},
};

// The empty first argument means the test names get no instantiation prefix.
INSTANTIATE_TEST_SUITE_P(, Bonding, testing::ValuesIn(kPairingRows), RowName());

TEST_F(Bonding, PairingStartedByTheRemoteIsReported) {
  // Here create_bond is never called, yet the local user must still be asked and answer through
  // ssp_reply, and the same bond states must follow.
  Pair(BT_REMOTE_PAIRING_CONFIRMATION, Answer::kRight, /*remote_starts=*/true,
       BT_STATUS_SUCCESS, "pairing started by the remote");
  RemoveBond(BT_REMOTE_PAIRING_CONFIRMATION);
}

TEST_F(Bonding, BondedDevicesFollowBondingAndRemoval) {
  bt_bdaddr_t address;
  uint32_t key;
  if (!PairingDevice(BT_REMOTE_PAIRING_JUST_WORKS, &address, &key)) return;
  // Gives 1 when the device is listed, 0 when the list lacks it, and -1 when the report has no
  // bonded devices record. The third value keeps a report about some other property from passing
  // as proof of removal.
  auto lists = [&address](const GattEvent& e) {
    const std::vector<uint8_t>* bonded =
        PropertyOf(e, BT_PROPERTY_ADAPTER_BONDED_DEVICES);
    if (bonded == nullptr) return -1;
    // The value is a row of 6-byte addresses. The bound leaves out an incomplete tail: with 13
    // bytes, offsets 0 and 6 are compared and the last byte is ignored.
    for (size_t i = 0; i + 6 <= bonded->size(); i += 6) {
      if (memcmp(bonded->data() + i, address.address, 6) == 0) return 1;
    }
    return 0;
  };
  size_t from = EventLog::Get().Size();
  ADAPTER_CALL(create_bond, &address, BT_TRANSPORT_BR_EDR);
  ASSERT_TRUE(Await(
      "create_bond", "adapter_properties_cb listing the new bond (rule 47)",
      [&](const GattEvent& e) {
        return e.name == "adapter_properties" && lists(e) == 1;
      },
      from));
  // Moved past the bonding reports, so that a list sent before the bond existed cannot count as
  // the one without it.
  from = EventLog::Get().Size();
  ADAPTER_CALL(remove_bond, &address);
  ASSERT_TRUE(Await(
      "remove_bond", "adapter_properties_cb without the removed bond (rule 47)",
      [&](const GattEvent& e) {
        return e.name == "adapter_properties" && lists(e) == 0;
      },
      from));
  from = EventLog::Get().Size();
  ADAPTER_CALL(get_adapter_property, BT_PROPERTY_ADAPTER_BONDED_DEVICES);
  GattEvent report;
  ASSERT_TRUE(Await("get_adapter_property",
                    "BT_PROPERTY_ADAPTER_BONDED_DEVICES",
                    Named("adapter_properties"), from, &report));
  // Asks again explicitly, so the stored list is checked as well as the change report. A report
  // without the list gives -1 and fails too.
  EXPECT_EQ(0, lists(report))
      << "a removed bond is still listed: " << report.Text();
}

TEST_F(Bonding, RepliesWithNothingPendingAndSecondBondsAreRefused) {
  bt_bdaddr_t address;
  uint32_t key;
  if (!PairingDevice(BT_REMOTE_PAIRING_PIN, &address, &key)) return;
  if (!AdapterHas("pin_reply", 0, ADAPTER_HAS(pin_reply))) return;
  bt_pin_code_t code;
  memset(&code, 0, sizeof(code));
  // The digits do not matter, since no reply in this check may be accepted.
  code.pin[0] = '1';
  size_t from = EventLog::Get().Size();
  EXPECT_NE(BT_STATUS_SUCCESS, bt_->pin_reply(&address, 1, 1, &code))
      << "pin_reply with no PIN request pending (rule 48)";
  EXPECT_NE(BT_STATUS_SUCCESS,
            bt_->ssp_reply(&address, BT_SSP_VARIANT_CONSENT, 1, 0))
      << "ssp_reply with no request pending (rule 48)";
  // A refused reply must also have no effect: a bond report for this device before the fence fails
  // the check.
  ExpectNoneUpToAdapterFence(NamedAt("bond_state_changed", address), from,
                             "the replies had nothing to answer");
  from = EventLog::Get().Size();
  ADAPTER_CALL(create_bond, &address, BT_TRANSPORT_BR_EDR);
  // Once the PIN is asked for and nobody answers, the device stays in BONDING, which the second
  // create_bond below depends on.
  ASSERT_TRUE(Await("create_bond", "pin_request_cb",
                    NamedAt("pin_request", address), from));
  // Called directly, because ADAPTER_CALL would treat the wanted BT_STATUS_BUSY as a failed call.
  EXPECT_EQ(BT_STATUS_BUSY, bt_->create_bond(&address, BT_TRANSPORT_BR_EDR))
      << "create_bond while the device is BONDING (rule 48)";
  ADAPTER_CALL(cancel_bond, &address);
  GattEvent cancelled;
  ASSERT_TRUE(Await(
      "cancel_bond", "bond_state_changed(NONE)",
      [&](const GattEvent& e) {
        return NamedAt("bond_state_changed", address)(e) &&
               e.state == BT_BOND_STATE_NONE;
      },
      from, &cancelled));
  EXPECT_EQ(BT_STATUS_FAIL, cancelled.status)
      << "a cancelled bond ends with BT_STATUS_FAIL (rule 43): "
      << cancelled.Text();
  // Comes after the NONE report, so the dialogue is over and the reply must find nothing to
  // answer.
  EXPECT_NE(BT_STATUS_SUCCESS, bt_->pin_reply(&address, 1, 4, &code))
      << "the cancelled bond's PIN request must be void (rule 48)";
}

TEST_F(Bonding, DisableDuringTheDialogueEndsTheBondAndTheLinkBeforeOff) {
  bt_bdaddr_t address;
  uint32_t key;
  if (!PairingDevice(BT_REMOTE_PAIRING_PIN, &address, &key)) return;
  size_t from = EventLog::Get().Size();
  ADAPTER_CALL(create_bond, &address, BT_TRANSPORT_BR_EDR);
  ASSERT_TRUE(Await("create_bond", "pin_request_cb",
                    NamedAt("pin_request", address), from));
  // Moved past the pairing's own reports. Otherwise the searches below would find its BONDING and
  // link-up reports first, instead of those that disable causes.
  from = EventLog::Get().Size();
  ADAPTER_CALL(disable);
  GattEvent off;
  ASSERT_TRUE(Await(
      "disable", "adapter_state_changed(BT_STATE_OFF)",
      [](const GattEvent& e) {
        return e.name == "adapter_state_changed" && e.state == BT_STATE_OFF;
      },
      from, &off));
  GattEvent ended, down;
  // With BT_STATE_OFF already logged, whatever had to precede it is there too, so the timeout is
  // 0. WaitFor stands first because it fills `ended`, which the later conditions read. The first
  // bond report after disable must be the NONE one.
  EXPECT_TRUE(EventLog::Get().WaitFor(
                  from, NamedAt("bond_state_changed", address), 0, &ended) &&
              ended.state == BT_BOND_STATE_NONE &&
              ended.status != BT_STATUS_SUCCESS &&
              ended.sequence < off.sequence)
      << "disable must end the bond in progress with a failure before "
         "BT_STATE_OFF (rule 49)";
  EXPECT_TRUE(EventLog::Get().WaitFor(
                  from, NamedAt("acl_state_changed", address), 0, &down) &&
              down.state == BT_ACL_STATE_DISCONNECTED &&
              down.sequence < off.sequence)
      << "disable must report the link down before BT_STATE_OFF (rule 49)";
}

TEST_F(Bonding, RemotePropertiesHaveTypeCorrectLengths) {
  bt_bdaddr_t address;
  uint32_t key;
  if (!PairingDevice(BT_REMOTE_PAIRING_JUST_WORKS, &address, &key)) return;
  const size_t from = EventLog::Get().Size();
  ADAPTER_CALL(get_remote_device_properties, &address);
  GattEvent report;
  ASSERT_TRUE(
      Await("get_remote_device_properties", "remote_device_properties_cb",
            NamedAt("remote_device_properties", address), from, &report));
  // The byte count each fixed-size type must have. Types missing from the report are passed over,
  // but BDADDR is required further down.
  struct Length {
    int type;
    const char* name;
    size_t length;
  } lengths[] = {{BT_PROPERTY_BDADDR, "BDADDR", 6},
                 {BT_PROPERTY_CLASS_OF_DEVICE, "CLASS_OF_DEVICE", 4},
                 {BT_PROPERTY_TYPE_OF_DEVICE, "TYPE_OF_DEVICE", 4},
                 {BT_PROPERTY_REMOTE_RSSI, "REMOTE_RSSI", 1}};
  for (const Length& l : lengths) {
    const std::vector<uint8_t>* value = PropertyOf(report, l.type);
    if (value == nullptr) continue;  // a device need not report every type
    EXPECT_EQ(l.length, value->size())
        << l.name << " (rule 41): " << report.Text();
  }
  const std::vector<uint8_t>* name = PropertyOf(report, BT_PROPERTY_BDNAME);
  // The name may be missing, but when reported it must have between 1 and BT_BDNAME_LENGTH bytes.
  if (name != nullptr) {
    EXPECT_TRUE(!name->empty() && name->size() <= BT_BDNAME_LENGTH)
        << report.Text();
  }
  ASSERT_NE(nullptr, PropertyOf(report, BT_PROPERTY_BDADDR)) << report.Text();
  // One type when one is asked; the friendly name set comes back.
  size_t at = EventLog::Get().Size();
  ADAPTER_CALL(get_remote_device_property, &address, BT_PROPERTY_BDNAME);
  ASSERT_TRUE(Await("get_remote_device_property",
                    "remote_device_properties_cb(BDNAME)",
                    NamedAt("remote_device_properties", address), at, &report));
  // Returns on failure, so the first record is not read from an empty list.
  ASSERT_EQ(1u, report.properties.size())
      << "one type asked, one reported (rule 41): " << report.Text();
  EXPECT_EQ(BT_PROPERTY_BDNAME, report.properties[0].type) << report.Text();
  char friendly[] = "surface friend";
  // The record points at the local array and counts its characters without the terminator, 14
  // here. The array must live until the call is made.
  bt_property_t record{BT_PROPERTY_REMOTE_FRIENDLY_NAME,
                       static_cast<int>(strlen(friendly)), friendly};
  at = EventLog::Get().Size();
  ADAPTER_CALL(set_remote_device_property, &address, &record);
  ASSERT_TRUE(Await("set_remote_device_property",
                    "remote_device_properties_cb(FRIENDLY_NAME)",
                    NamedAt("remote_device_properties", address), at, &report));
  const std::vector<uint8_t>* set =
      PropertyOf(report, BT_PROPERTY_REMOTE_FRIENDLY_NAME);
  ASSERT_NE(nullptr, set) << report.Text();
  // Going through c_str cuts the value at its first zero byte, so a module that returns the name
  // with a terminator, 15 bytes in place of 14, passes as well.
  EXPECT_EQ(std::string(friendly),
            std::string(set->begin(), set->end()).c_str())
      << report.Text();
}

}  // namespace
}  // namespace bt_surface
