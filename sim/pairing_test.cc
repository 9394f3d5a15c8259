// The pairing dialogue of the simulated stack, driven through the adapter
// table and the remote device control table: each way of pairing with each
// answer, replies the stack must refuse, cancel, remove, disable in the
// middle of a dialogue, pairing started by the remote, and the link reports
// around it all.
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bthal/module.h"
#include "bthal/peer_control.h"
#include "bthal/remote_control.h"
#include "pairing.h"
#include "testing/sim_harness.h"

namespace bt_sim_test {
namespace {

Recorder& R() { return Recorder::Get(); }

const bt_bdaddr_t kAbsent = {{0x22, 0x22, 0x22, 0x22, 0x22, 0x22}};

// Long enough for any step of the remote that a wrong stack would still take.
const milliseconds kQuiet{5 + 3 * bt_sim::kPairingStepUs / 1000};

const Property* BondedDevices(const Event& event) {
  for (const auto& property : event.properties) {
    if (property.type == BT_PROPERTY_ADAPTER_BONDED_DEVICES) return &property;
  }
  return nullptr;
}

// How many reports among `events` carry the bonded-devices property alone.
size_t BondedReportCount(const std::vector<Event>& events) {
  size_t count = 0;
  for (const Event& e : events) {
    if (e.name == "adapter_properties" && e.properties.size() == 1 &&
        BondedDevices(e) != nullptr) {
      ++count;
    }
  }
  return count;
}

// The addresses a bonded-devices record lists, as text.
std::vector<std::string> Addresses(const Property& property) {
  std::vector<std::string> addresses;
  for (size_t i = 0; i + 6 <= property.value.size(); i += 6) {
    bt_bdaddr_t address;
    memcpy(address.address, &property.value[i], 6);
    addresses.push_back(AddressText(address));
  }
  return addresses;
}

std::string StatusName(long status) {
  switch (status) {
    case BT_STATUS_SUCCESS:
      return "SUCCESS";
    case BT_STATUS_FAIL:
      return "FAIL";
    case BT_STATUS_AUTH_FAILURE:
      return "AUTH_FAILURE";
    case BT_STATUS_AUTH_REJECTED:
      return "AUTH_REJECTED";
    default:
      return std::to_string(status);
  }
}

// The reports that concern `address`, one word each: "bonding", "bonded",
// "none <status>", "acl up", "acl down", "pin", "ssp <variant> <key>", and
// "bonded-devices" for a bonded-devices report that lists it.
std::vector<std::string> Story(const std::string& address) {
  std::vector<std::string> story;
  for (const Event& e : R().Events()) {
    if (e.name == "adapter_properties") {
      const Property* bonded = BondedDevices(e);
      if (bonded == nullptr || e.properties.size() != 1) continue;
      for (const auto& listed : Addresses(*bonded)) {
        if (listed == address) story.push_back("bonded-devices");
      }
      continue;
    }
    if (e.Address() != address) continue;
    if (e.name == "bond_state_changed") {
      const long status = e.status, state = e.state;
      if (state == BT_BOND_STATE_BONDING) {
        story.push_back(status == 0 ? "bonding"
                                    : "bonding " + StatusName(status));
      } else if (state == BT_BOND_STATE_BONDED) {
        story.push_back(status == 0 ? "bonded"
                                    : "bonded " + StatusName(status));
      } else {
        story.push_back("none " + StatusName(status));
      }
    } else if (e.name == "acl_state_changed") {
      story.push_back(e.state == BT_ACL_STATE_CONNECTED ? "acl up"
                                                        : "acl down");
    } else if (e.name == "pin_request") {
      story.push_back("pin");
    } else if (e.name == "ssp_request") {
      story.push_back("ssp " + std::to_string(e.pairing_variant) + " " +
                      std::to_string(e.pass_key));
    }
  }
  return story;
}

// Rule 46 on a story: one "acl up" before any request or outcome, one
// "acl down" after it and last. Returns the story without the two, or a
// description of the fault.
std::vector<std::string> WithoutLink(std::vector<std::string> story) {
  size_t up = story.size(), down = story.size(), first_dialogue = story.size();
  int ups = 0, downs = 0;
  for (size_t i = 0; i < story.size(); ++i) {
    if (story[i] == "acl up") up = i, ++ups;
    if (story[i] == "acl down") down = i, ++downs;
    if (story[i] != "bonding" && story[i] != "acl up" &&
        first_dialogue == story.size())
      first_dialogue = i;
  }
  if (ups != 1 || downs != 1 || up > first_dialogue ||
      down + 1 != story.size()) {
    std::string words = "link reports out of place:";
    for (const auto& word : story) words += " [" + word + "]";
    return {words};
  }
  story.erase(story.begin() + static_cast<long>(down));
  story.erase(story.begin() + static_cast<long>(up));
  return story;
}

// Runs an action once, on the delivery thread of the next report named
// `name`, before that report is recorded: a step of the user that must come
// before the remote's next one, which runs on that thread after the report.
std::atomic<bool> g_armed{false};
const char* g_when = nullptr;
std::function<void()> g_action;

void RunArmed(const char* name) {
  if (!g_armed.load(std::memory_order_acquire) || strcmp(name, g_when) != 0)
    return;
  if (g_armed.exchange(false)) g_action();
}

void OnNextReport(const char* name, std::function<void()> action) {
  g_when = name;
  g_action = std::move(action);
  g_armed.store(true, std::memory_order_release);
  R().SetHook(RunArmed);
}

class PairingTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    if (HasFatalFailure()) return;
    remote_ = static_cast<const bt_hal_remote_control_t*>(
        bt_hal_loaded_module_symbol(BT_HAL_REMOTE_CONTROL_SYMBOL_NAME));
    ASSERT_NE(nullptr, remote_);
    ASSERT_GE(remote_->size, sizeof(bt_hal_remote_control_t));
    InitAndEnable();
  }

  bt_bdaddr_t Device(bt_remote_pairing_t kind, uint32_t* key = nullptr) {
    bt_bdaddr_t address{};
    uint32_t k = 0;
    EXPECT_EQ(0, remote_->pairing_device(kind, &address, &k)) << kind;
    if (key != nullptr) *key = k;
    return address;
  }

  // Waits for the report named `name` about `address` number `n` (from 1).
  bool WaitFor(const std::string& name, const bt_bdaddr_t& address,
               size_t n = 1, milliseconds timeout = kWait) {
    const std::string text = AddressText(address);
    return R().WaitUntil(
        [&](const std::vector<Event>& events) {
          size_t seen = 0;
          for (const auto& e : events)
            seen += e.name == name && e.Address() == text;
          return seen >= n;
        },
        timeout);
  }

  // Waits until the bond with `address` has ended and its link is down.
  bool WaitForEnd(const bt_bdaddr_t& address) {
    const std::string text = AddressText(address);
    return R().WaitUntil([&](const std::vector<Event>& events) {
      bool ended = false, down = false;
      for (const auto& e : events) {
        if (e.Address() != text) continue;
        if (e.name == "bond_state_changed" && e.state != BT_BOND_STATE_BONDING)
          ended = true;
        if (e.name == "acl_state_changed" &&
            e.state == BT_ACL_STATE_DISCONNECTED)
          down = true;
      }
      return ended && down;
    });
  }

  // Checks that nothing more about `address` comes within a pairing step.
  void ExpectStoryStays(const bt_bdaddr_t& address) {
    const std::vector<std::string> before = Story(AddressText(address));
    R().WaitUntil([](const std::vector<Event>&) { return false; }, kQuiet);
    EXPECT_EQ(before, Story(AddressText(address)))
        << "reports after the bond had ended";
  }

  std::vector<std::string> BondedList() {
    const size_t before = R().Count("adapter_properties");
    EXPECT_EQ(BT_STATUS_SUCCESS,
              bt_->get_adapter_property(BT_PROPERTY_ADAPTER_BONDED_DEVICES));
    if (!R().WaitForCount("adapter_properties", before + 1)) return {"<none>"};
    const Event report = R().Named("adapter_properties")[before];
    const Property* bonded = BondedDevices(report);
    return bonded != nullptr ? Addresses(*bonded)
                             : std::vector<std::string>{"<no record>"};
  }

  const bt_hal_remote_control_t* remote_ = nullptr;
};

bt_pin_code_t Pin(const char* digits) {
  bt_pin_code_t pin;
  memset(&pin, 0, sizeof(pin));
  memcpy(pin.pin, digits, strlen(digits));
  return pin;
}

// How the user answers the request.
enum class Answer { kNone, kRight, kWrong, kReject };

struct Case {
  const char* name;
  bt_remote_pairing_t kind;
  Answer answer;
  std::vector<std::string> story;  // without the link reports
};

const std::string kConfirm =
    "ssp " + std::to_string(BT_SSP_VARIANT_PASSKEY_CONFIRMATION) + " ";
const std::string kEntry =
    "ssp " + std::to_string(BT_SSP_VARIANT_PASSKEY_ENTRY) + " 0";
const std::string kConsent =
    "ssp " + std::to_string(BT_SSP_VARIANT_CONSENT) + " 0";
const std::string kNotify =
    "ssp " + std::to_string(BT_SSP_VARIANT_PASSKEY_NOTIFICATION) + " ";

// Every way of pairing with every answer; `key` in a story is the key the
// remote control table gives for the device.
std::vector<Case> Cases() {
  const std::vector<std::string> bonded = {"bonded", "bonded-devices"};
  auto with = [](std::vector<std::string> a,
                 const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<std::string> failure = {"none AUTH_FAILURE"};
  const std::vector<std::string> rejected = {"none AUTH_REJECTED"};
  return {
      {"just works", BT_REMOTE_PAIRING_JUST_WORKS, Answer::kNone,
       with({"bonding"}, bonded)},
      {"remote rejects", BT_REMOTE_PAIRING_REJECT, Answer::kNone,
       with({"bonding"}, rejected)},
      {"notification", BT_REMOTE_PAIRING_NOTIFICATION, Answer::kNone,
       with({"bonding", kNotify + "key"}, bonded)},
      {"right PIN", BT_REMOTE_PAIRING_PIN, Answer::kRight,
       with({"bonding", "pin"}, bonded)},
      {"wrong PIN", BT_REMOTE_PAIRING_PIN, Answer::kWrong,
       with({"bonding", "pin"}, failure)},
      {"PIN refused", BT_REMOTE_PAIRING_PIN, Answer::kReject,
       with({"bonding", "pin"}, rejected)},
      {"confirmed", BT_REMOTE_PAIRING_CONFIRMATION, Answer::kRight,
       with({"bonding", kConfirm + "key"}, bonded)},
      {"confirmation refused", BT_REMOTE_PAIRING_CONFIRMATION, Answer::kReject,
       with({"bonding", kConfirm + "key"}, rejected)},
      {"right passkey", BT_REMOTE_PAIRING_ENTRY, Answer::kRight,
       with({"bonding", kEntry}, bonded)},
      {"wrong passkey", BT_REMOTE_PAIRING_ENTRY, Answer::kWrong,
       with({"bonding", kEntry}, failure)},
      {"passkey refused", BT_REMOTE_PAIRING_ENTRY, Answer::kReject,
       with({"bonding", kEntry}, rejected)},
      {"consent given", BT_REMOTE_PAIRING_CONSENT, Answer::kRight,
       with({"bonding", kConsent}, bonded)},
      {"consent refused", BT_REMOTE_PAIRING_CONSENT, Answer::kReject,
       with({"bonding", kConsent}, rejected)},
  };
}

// The reply of `c.answer` to the request of a `c.kind` device.
bt_status_t Reply(const bt_interface_t* bt, const bt_bdaddr_t& address,
                  const Case& c, uint32_t key) {
  const bool accept = c.answer != Answer::kReject;
  if (c.kind == BT_REMOTE_PAIRING_PIN) {
    bt_pin_code_t pin =
        Pin(c.answer == Answer::kWrong ? "0000" : std::to_string(key).c_str());
    const uint8_t len =
        static_cast<uint8_t>(strnlen(reinterpret_cast<char*>(pin.pin), 16));
    return bt->pin_reply(&address, accept, len, &pin);
  }
  const bt_ssp_variant_t variant = c.kind == BT_REMOTE_PAIRING_CONFIRMATION
                                       ? BT_SSP_VARIANT_PASSKEY_CONFIRMATION
                                   : c.kind == BT_REMOTE_PAIRING_ENTRY
                                       ? BT_SSP_VARIANT_PASSKEY_ENTRY
                                       : BT_SSP_VARIANT_CONSENT;
  const uint32_t passkey = c.kind != BT_REMOTE_PAIRING_ENTRY ? 0
                           : c.answer == Answer::kWrong      ? key + 1
                                                             : key;
  return bt->ssp_reply(&address, variant, accept, passkey);
}

class PairingCasesTest : public PairingTest {
 protected:
  // One bond per case, started by create_bond or by the remote: the exact
  // reports, the link around them, nothing afterwards, and a second reply
  // refused.
  void RunCases(bool by_remote) {
    for (const Case& c : Cases()) {
      SCOPED_TRACE(std::string(c.name) +
                   (by_remote ? ", started by the remote" : ", create_bond"));
      uint32_t key = 0;
      const bt_bdaddr_t address = Device(c.kind, &key);
      if (by_remote) {
        ASSERT_EQ(0, remote_->start_pairing(&address));
      } else {
        ASSERT_EQ(BT_STATUS_SUCCESS,
                  bt_->create_bond(&address, BT_TRANSPORT_BR_EDR));
      }
      if (c.answer != Answer::kNone) {
        ASSERT_TRUE(WaitFor(
            c.kind == BT_REMOTE_PAIRING_PIN ? "pin_request" : "ssp_request",
            address))
            << "no request";
        EXPECT_EQ(BT_STATUS_SUCCESS, Reply(bt_, address, c, key));
      }
      ASSERT_TRUE(WaitForEnd(address)) << "the bond did not end";
      ExpectStoryStays(address);
      std::vector<std::string> expected = c.story;
      for (auto& word : expected) {
        const size_t at = word.find("key");
        if (at != std::string::npos) word.replace(at, 3, std::to_string(key));
      }
      EXPECT_EQ(expected, WithoutLink(Story(AddressText(address))));
      if (c.answer != Answer::kNone) {
        EXPECT_EQ(BT_STATUS_PARM_INVALID, Reply(bt_, address, c, key))
            << "a request is answered once";
      }
      if (expected.back() == "bonded-devices") {
        // Back to no bond for the next case.
        ASSERT_EQ(BT_STATUS_SUCCESS, bt_->remove_bond(&address));
        ASSERT_TRUE(WaitFor("bond_state_changed", address, 3));
        // The bonded-devices report follows on its own; the property is
        // asked for after it, so its answer is the last report of the case.
        ASSERT_TRUE(R().WaitUntil([](const std::vector<Event>& events) {
          return BondedReportCount(events) >= 2;
        })) << "no bonded-devices report after remove_bond";
        EXPECT_EQ(std::vector<std::string>(), BondedList());
      }
      R().Clear();
    }
  }
};

TEST_F(PairingCasesTest, EveryWayOfPairingWithEveryAnswer) { RunCases(false); }

TEST_F(PairingCasesTest, PairingStartedByTheRemoteIsReportedAsALocalBond) {
  RunCases(true);
}

// A reply that does not fit the request pending, or fits none, is refused
// and leaves the request as it was: the right reply still completes it.
TEST_F(PairingTest, RepliesThatDoNotFitThePendingRequestAreRefused) {
  const bt_bdaddr_t pin_device = Device(BT_REMOTE_PAIRING_PIN);
  const bt_bdaddr_t confirm_device = Device(BT_REMOTE_PAIRING_CONFIRMATION);
  bt_pin_code_t pin = Pin("1234");
  struct Wrong {
    const char* name;
    bt_remote_pairing_t pending;
    std::function<bt_status_t(const bt_bdaddr_t&)> reply;
  };
  const Wrong cases[] = {
      {"consent to a PIN request", BT_REMOTE_PAIRING_PIN,
       [&](const bt_bdaddr_t& a) {
         return bt_->ssp_reply(&a, BT_SSP_VARIANT_CONSENT, 1, 0);
       }},
      {"a PIN of 0 bytes", BT_REMOTE_PAIRING_PIN,
       [&](const bt_bdaddr_t& a) { return bt_->pin_reply(&a, 1, 0, &pin); }},
      {"a PIN of 17 bytes", BT_REMOTE_PAIRING_PIN,
       [&](const bt_bdaddr_t& a) { return bt_->pin_reply(&a, 1, 17, &pin); }},
      {"a null PIN", BT_REMOTE_PAIRING_PIN,
       [&](const bt_bdaddr_t& a) { return bt_->pin_reply(&a, 1, 4, nullptr); }},
      {"a null address", BT_REMOTE_PAIRING_PIN,
       [&](const bt_bdaddr_t&) { return bt_->pin_reply(nullptr, 1, 4, &pin); }},
      {"a PIN for a device with no request", BT_REMOTE_PAIRING_PIN,
       [&](const bt_bdaddr_t&) {
         return bt_->pin_reply(&confirm_device, 1, 4, &pin);
       }},
      {"a PIN to a passkey confirmation", BT_REMOTE_PAIRING_CONFIRMATION,
       [&](const bt_bdaddr_t& a) { return bt_->pin_reply(&a, 1, 4, &pin); }},
      {"consent to a passkey confirmation", BT_REMOTE_PAIRING_CONFIRMATION,
       [&](const bt_bdaddr_t& a) {
         return bt_->ssp_reply(&a, BT_SSP_VARIANT_CONSENT, 1, 0);
       }},
      {"a passkey to a passkey confirmation", BT_REMOTE_PAIRING_CONFIRMATION,
       [&](const bt_bdaddr_t& a) {
         return bt_->ssp_reply(&a, BT_SSP_VARIANT_PASSKEY_ENTRY, 1,
                               bt_sim::kEntryPasskey);
       }},
      {"a notification reply", BT_REMOTE_PAIRING_CONFIRMATION,
       [&](const bt_bdaddr_t& a) {
         return bt_->ssp_reply(&a, BT_SSP_VARIANT_PASSKEY_NOTIFICATION, 1, 0);
       }},
      {"a confirmation for a device with no request",
       BT_REMOTE_PAIRING_CONFIRMATION,
       [&](const bt_bdaddr_t&) {
         return bt_->ssp_reply(&pin_device, BT_SSP_VARIANT_PASSKEY_CONFIRMATION,
                               1, 0);
       }},
  };
  for (const Wrong& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t key = 0;
    const bt_bdaddr_t address = Device(c.pending, &key);
    ASSERT_EQ(BT_STATUS_SUCCESS, bt_->create_bond(&address, 1));
    const bool is_pin = c.pending == BT_REMOTE_PAIRING_PIN;
    ASSERT_TRUE(WaitFor(is_pin ? "pin_request" : "ssp_request", address));
    EXPECT_EQ(BT_STATUS_PARM_INVALID, c.reply(address));
    const Case right = {"", c.pending, Answer::kRight, {}};
    EXPECT_EQ(BT_STATUS_SUCCESS, Reply(bt_, address, right, key))
        << "the request is still pending";
    ASSERT_TRUE(WaitForEnd(address));
    const std::vector<std::string> story =
        WithoutLink(Story(AddressText(address)));
    ASSERT_FALSE(story.empty());
    EXPECT_EQ("bonded-devices", story.back());
    ASSERT_EQ(BT_STATUS_SUCCESS, bt_->remove_bond(&address));
    ASSERT_TRUE(WaitFor("bond_state_changed", address, 3));
    R().Clear();
  }
  // PASSKEY_NOTIFICATION asks nothing of the user: the remote completes it.
  const bt_bdaddr_t notify_device = Device(BT_REMOTE_PAIRING_NOTIFICATION);
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->create_bond(&notify_device, 1));
  ASSERT_TRUE(WaitFor("ssp_request", notify_device));
  EXPECT_EQ(BT_STATUS_PARM_INVALID,
            bt_->ssp_reply(&notify_device, BT_SSP_VARIANT_PASSKEY_NOTIFICATION,
                           1, 0));
  ASSERT_TRUE(WaitForEnd(notify_device));
  EXPECT_EQ("bonded-devices",
            WithoutLink(Story(AddressText(notify_device))).back());
}

// One dialogue per device: a second bond with a device in dialogue is busy
// from either side, while another device pairs at the same time; a bonded
// device is nothing to do.
TEST_F(PairingTest, BondsInProgressAndBondedDevicesRefuseAnotherStart) {
  uint32_t pin_key = 0;
  const bt_bdaddr_t pin_device = Device(BT_REMOTE_PAIRING_PIN, &pin_key);
  const bt_bdaddr_t consent_device = Device(BT_REMOTE_PAIRING_CONSENT);
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->create_bond(&pin_device, 1));
  ASSERT_EQ(0, remote_->start_pairing(&consent_device));
  ASSERT_TRUE(WaitFor("pin_request", pin_device));
  ASSERT_TRUE(WaitFor("ssp_request", consent_device));
  EXPECT_EQ(BT_STATUS_BUSY, bt_->create_bond(&pin_device, 1));
  EXPECT_EQ(BT_STATUS_BUSY, bt_->create_bond(&consent_device, 1));
  EXPECT_EQ(-EBUSY, remote_->start_pairing(&pin_device));
  EXPECT_EQ(BT_STATUS_DONE, bt_->remove_bond(&pin_device))
      << "a device in dialogue is not bonded";
  // Answered in the other order, each dialogue ends on its own.
  EXPECT_EQ(BT_STATUS_SUCCESS,
            bt_->ssp_reply(&consent_device, BT_SSP_VARIANT_CONSENT, 0, 0));
  ASSERT_TRUE(WaitForEnd(consent_device));
  EXPECT_EQ("pin", Story(AddressText(pin_device)).back())
      << "the PIN request is still the last word on its device";
  bt_pin_code_t pin = Pin(std::to_string(pin_key).c_str());
  EXPECT_EQ(BT_STATUS_SUCCESS, bt_->pin_reply(&pin_device, 1, 4, &pin));
  ASSERT_TRUE(WaitForEnd(pin_device));
  EXPECT_EQ("none AUTH_REJECTED",
            WithoutLink(Story(AddressText(consent_device))).back());
  EXPECT_EQ("bonded-devices",
            WithoutLink(Story(AddressText(pin_device))).back());
  const size_t bond_reports = R().Count("bond_state_changed");
  EXPECT_EQ(BT_STATUS_DONE, bt_->create_bond(&pin_device, 1));
  EXPECT_EQ(-EALREADY, remote_->start_pairing(&pin_device));
  EXPECT_NE(0, remote_->start_pairing(&kAbsent))
      << "no device is there to start";
  EXPECT_EQ(std::vector<std::string>({AddressText(pin_device)}), BondedList());
  EXPECT_EQ(bond_reports, R().Count("bond_state_changed"));
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->disable());
  ASSERT_TRUE(R().WaitForCount("adapter_state_changed", 2));
  EXPECT_NE(0, remote_->start_pairing(&consent_device)) << "adapter off";
  EXPECT_EQ(bond_reports, R().Count("bond_state_changed"));
}

// cancel_bond ends the dialogue wherever it is: NONE with BT_STATUS_FAIL, the
// link down, the request void, and nothing more from the remote.
TEST_F(PairingTest, CancelEndsTheDialogue) {
  const bt_remote_pairing_t kinds[] = {
      BT_REMOTE_PAIRING_PIN, BT_REMOTE_PAIRING_CONFIRMATION,
      BT_REMOTE_PAIRING_ENTRY, BT_REMOTE_PAIRING_CONSENT,
      BT_REMOTE_PAIRING_NOTIFICATION};
  for (auto kind : kinds) {
    SCOPED_TRACE(kind);
    uint32_t key = 0;
    const bt_bdaddr_t address = Device(kind, &key);
    const char* request =
        kind == BT_REMOTE_PAIRING_PIN ? "pin_request" : "ssp_request";
    // Cancelled while the request is shown, before the remote goes on.
    std::atomic<int> cancelled{-1};
    const bt_interface_t* bt = bt_;
    OnNextReport(request, [bt, address, &cancelled] {
      cancelled = bt->cancel_bond(&address);
    });
    ASSERT_EQ(BT_STATUS_SUCCESS, bt_->create_bond(&address, 1));
    ASSERT_TRUE(WaitFor(request, address));
    EXPECT_EQ(BT_STATUS_SUCCESS, cancelled.load());
    ASSERT_TRUE(WaitForEnd(address));
    ExpectStoryStays(address);
    const std::vector<std::string> story =
        WithoutLink(Story(AddressText(address)));
    ASSERT_EQ(3u, story.size()) << ::testing::PrintToString(story);
    EXPECT_EQ("none FAIL", story.back());
    if (kind != BT_REMOTE_PAIRING_NOTIFICATION) {
      const Case right = {"", kind, Answer::kRight, {}};
      EXPECT_EQ(BT_STATUS_PARM_INVALID, Reply(bt_, address, right, key));
    }
    EXPECT_EQ(BT_STATUS_DONE, bt_->cancel_bond(&address));
    R().Clear();
  }
}

// Rule 47: one bonded-devices report per change of the set, with the new
// set, and the property lists exactly the bonded devices.
TEST_F(PairingTest, BondedDevicesFollowEveryChange) {
  const bt_bdaddr_t first = Device(BT_REMOTE_PAIRING_JUST_WORKS);
  const bt_bdaddr_t second = Device(BT_REMOTE_PAIRING_NOTIFICATION);
  auto sets_in = [](const std::vector<Event>& events) {
    std::vector<std::vector<std::string>> sets;
    for (const Event& e : events) {
      if (e.name != "adapter_properties") continue;
      const Property* bonded = BondedDevices(e);
      if (bonded != nullptr && e.properties.size() == 1) {
        std::vector<std::string> set = Addresses(*bonded);
        std::sort(set.begin(), set.end());
        sets.push_back(set);
      }
    }
    return sets;
  };
  // The bonded-devices report follows the bond state report on its own: wait
  // for the n-th before going on.
  auto wait_for_sets = [&sets_in](size_t n) {
    return R().WaitUntil([&sets_in, n](const std::vector<Event>& events) {
      return sets_in(events).size() >= n;
    });
  };
  std::vector<std::string> both = {AddressText(first), AddressText(second)};
  std::sort(both.begin(), both.end());
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->create_bond(&first, 1));
  ASSERT_TRUE(WaitForEnd(first));
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->create_bond(&second, 1));
  ASSERT_TRUE(WaitForEnd(second));
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->remove_bond(&first));
  ASSERT_TRUE(WaitFor("bond_state_changed", first, 3));
  EXPECT_EQ("none SUCCESS", Story(AddressText(first)).back());
  EXPECT_TRUE(wait_for_sets(3)) << "no bonded-devices report after remove_bond";
  EXPECT_EQ(BT_STATUS_DONE, bt_->remove_bond(&first));
  EXPECT_EQ(std::vector<std::string>({AddressText(second)}), BondedList())
      << "the property after the changes";
  wait_for_sets(4);
  const std::vector<std::vector<std::string>> expected = {
      {AddressText(first)}, both, {AddressText(second)}, {AddressText(second)}};
  EXPECT_EQ(expected, sets_in(R().Events()))
      << "one report per change, and the one asked for";
}

// Rule 49: disable ends discovery, then the bonds in progress, then the
// links, then reports OFF; bonded devices stay; replies to the void requests
// are refused, and the remote says nothing more.
TEST_F(PairingTest, DisableInTheMiddleOfTheDialogue) {
  uint32_t pin_key = 0;
  const bt_bdaddr_t bonded = Device(BT_REMOTE_PAIRING_JUST_WORKS);
  const bt_bdaddr_t pin_device = Device(BT_REMOTE_PAIRING_PIN, &pin_key);
  const bt_bdaddr_t notify_device = Device(BT_REMOTE_PAIRING_NOTIFICATION);
  const bt_bdaddr_t entry_device = Device(BT_REMOTE_PAIRING_ENTRY);
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->create_bond(&bonded, 1));
  ASSERT_TRUE(WaitForEnd(bonded));
  // A GATT client connection and an advertising instance besides.
  ASSERT_EQ(BT_STATUS_SUCCESS, gatt_->init(GattCallbacks()));
  const auto* peer = static_cast<const bt_hal_peer_control_t*>(
      bt_hal_loaded_module_symbol(BT_HAL_PEER_CONTROL_SYMBOL_NAME));
  ASSERT_NE(nullptr, peer);
  bt_bdaddr_t server{};
  ASSERT_EQ(0, peer->server_address(&server));
  bt_uuid_t app{};
  ASSERT_EQ(BT_STATUS_SUCCESS, client_->register_client(&app));
  ASSERT_TRUE(R().WaitForCount("register_client", 1));
  const int client_if = R().Named("register_client")[0].client_if;
  ASSERT_EQ(BT_STATUS_SUCCESS,
            client_->connect(client_if, &server, true, BT_TRANSPORT_LE));
  ASSERT_TRUE(R().WaitForCount("open", 1));
  ASSERT_EQ(BT_STATUS_SUCCESS,
            client_->multi_adv_enable(client_if, 160, 320, 0, 7, 1, 0));
  // Its report first, so that it is not taken for one of the switch-off's.
  ASSERT_TRUE(R().WaitForCount("multi_adv_enable", 1));
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->create_bond(&pin_device, 1));
  ASSERT_EQ(0, remote_->start_pairing(&entry_device));
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->create_bond(&kAbsent, 1));
  ASSERT_TRUE(WaitFor("pin_request", pin_device));
  ASSERT_TRUE(WaitFor("ssp_request", entry_device));
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->start_discovery());
  ASSERT_TRUE(R().WaitForCount("discovery_state_changed", 1));
  // Switched off while the key to type is shown, before the remote types it.
  const size_t from = R().Events().size();
  std::atomic<int> disabled{-1};
  const bt_interface_t* bt = bt_;
  OnNextReport("ssp_request", [bt, &disabled] { disabled = bt->disable(); });
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->create_bond(&notify_device, 1));
  ASSERT_TRUE(R().WaitForCount("adapter_state_changed", 2));
  // With a connection open, OFF comes on the connection's thread and may be
  // recorded before the callback that switched off has stored what disable
  // returned; the request is recorded once that callback is back.
  ASSERT_TRUE(WaitFor("ssp_request", notify_device));
  EXPECT_EQ(BT_STATUS_SUCCESS, disabled.load());
  // What came, in order, one word per report; the request itself is left
  // out, as it is recorded after the callback that switched off returned.
  std::vector<std::string> words;
  const std::vector<Event> events = R().Events();
  for (size_t i = from; i < events.size(); ++i) {
    const Event& e = events[i];
    if (e.name == "discovery_state_changed") {
      words.push_back(e.state == BT_DISCOVERY_STOPPED ? "stopped" : "started");
    } else if (e.name == "bond_state_changed") {
      words.push_back(e.state == BT_BOND_STATE_NONE
                          ? "none " + StatusName(e.status)
                          : "bond " + std::to_string(e.state));
    } else if (e.name == "acl_state_changed") {
      words.push_back(e.state == BT_ACL_STATE_DISCONNECTED ? "acl down"
                                                           : "acl up");
    } else if (e.name == "adapter_state_changed") {
      words.push_back(e.state == BT_STATE_OFF ? "off" : "on");
    } else if (e.name != "device_found" && e.name != "ssp_request" &&
               e.name != "remote_device_properties") {
      words.push_back(e.name);
    }
  }
  EXPECT_EQ(
      std::vector<std::string>({"bond 1", "acl up", "stopped", "none FAIL",
                                "none FAIL", "none FAIL", "none FAIL", "close",
                                "acl down", "acl down", "acl down", "off"}),
      words);
  bt_pin_code_t pin = Pin(std::to_string(pin_key).c_str());
  EXPECT_EQ(BT_STATUS_NOT_READY, bt_->pin_reply(&pin_device, 1, 4, &pin));
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->enable(false));
  ASSERT_TRUE(R().WaitForCount("adapter_state_changed", 3));
  EXPECT_EQ(BT_STATUS_PARM_INVALID, bt_->pin_reply(&pin_device, 1, 4, &pin));
  EXPECT_EQ(BT_STATUS_PARM_INVALID,
            bt_->ssp_reply(&entry_device, BT_SSP_VARIANT_PASSKEY_ENTRY, 1,
                           bt_sim::kEntryPasskey));
  ExpectStoryStays(notify_device);
  for (const auto* address : {&pin_device, &entry_device, &notify_device}) {
    // The notification's request is left out again, for the same reason.
    std::vector<std::string> story = Story(AddressText(*address));
    if (address == &notify_device) {
      story.erase(std::remove_if(story.begin(), story.end(),
                                 [](const std::string& word) {
                                   return word.compare(0, 4, "ssp ") == 0;
                                 }),
                  story.end());
    }
    EXPECT_EQ("none FAIL", WithoutLink(story).back()) << AddressText(*address);
  }
  EXPECT_EQ(std::vector<std::string>({AddressText(bonded)}), BondedList())
      << "a bond that was made stays";
  EXPECT_EQ(BT_STATUS_PARM_INVALID,
            client_->multi_adv_update(client_if, 160, 320, 0, 7, 1, 0))
      << "the advertising instance ended";
  // A new attempt starts the dialogue afresh.
  const size_t requests = R().Count("pin_request");
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->create_bond(&pin_device, 1));
  ASSERT_TRUE(R().WaitForCount("pin_request", requests + 1));
  EXPECT_EQ(BT_STATUS_SUCCESS, bt_->pin_reply(&pin_device, 1, 4, &pin));
  ASSERT_TRUE(WaitFor("acl_state_changed", pin_device, 4));
  const std::vector<std::string> story = Story(AddressText(pin_device));
  EXPECT_EQ(std::vector<std::string>({"bonding", "acl up", "pin", "bonded",
                                      "bonded-devices", "acl down"}),
            std::vector<std::string>(
                story.end() - std::min<long>(6, story.size()), story.end()));
}

}  // namespace
}  // namespace bt_sim_test
