/*
 * Turns the calls the stack makes on the exported agent object into questions for the caller, and
 * the caller's replies into D-Bus replies. Ask holds the unanswered call in AgentState::pending
 * and sets an asked flag for the device; a reply operation first takes that flag on the caller's
 * thread, then posts work in which Answer looks the call up and replies to it. The pending map is
 * the bus thread's record and the flags are what lets a reply be refused at once, so the two have
 * to change together. Cancel, VoidQuestion and DropAgent are the other ways a held call ends.
 */
#include "agent.h"

#include <string.h>
#include <unistd.h>

#include "adapter.h"
#include "platform/log.h"
#include "session.h"

namespace bt_bluez {
namespace {

constexpr char kAgentIface[] = "org.bluez.Agent1";
constexpr char kAgentManagerIface[] = "org.bluez.AgentManager1";
constexpr char kRejected[] = "org.bluez.Error.Rejected";

// The device a question is about, as the caller knows it.
struct Asked {
  bt_bdaddr_t address{};
  std::string name;
  // Stays 0 when the device's properties have no Class.
  uint32_t cod = 0;
};

// Fails for a path that is not in the session's device table; a null path is looked up as the
// empty string. The fields are copied, so the result stays usable after the table entry changes or
// goes.
bool DeviceOf(Session* s, const char* path, Asked* out) {
  auto it = s->devices.find(path != nullptr ? path : "");
  if (it == s->devices.end()) return false;
  out->address = it->second.address;
  out->name = it->second.name;
  auto cls = it->second.props.find("Class");
  if (cls != it->second.props.end())
    out->cod = static_cast<uint32_t>(cls->second.number);
  return true;
}

// Pending holds a raw reference with no destructor, so each entry needs this before it is erased
// or given a new call; otherwise the message leaks. The unref accepts null, as in a fresh entry,
// and returns null, which leaves `call` cleared.
void Forget(AgentState::Pending* pending) {
  pending->call = sd_bus_message_unref(pending->call);
}

// Keeps the stack's call to answer later and asks the caller.
int Ask(sd_bus_message* m, void* userdata, sd_bus_error* error,
        AgentQuestion question, bt_ssp_variant_t variant) {
  auto* s = static_cast<Session*>(userdata);
  const char* path = nullptr;
  uint32_t passkey = 0;
  int r = sd_bus_message_read(m, "o", &path);
  // Only a confirmation carries a number in the call; for the other questions the caller is given
  // passkey 0.
  if (r >= 0 && question == AgentQuestion::kConfirmation)
    r = sd_bus_message_read(m, "u", &passkey);
  Asked asked;
  // Rejected before anything is recorded: no bond attempt, flag or pending entry exists for a
  // device the table does not hold. The negative value returned by sd_bus_error_set makes sd-bus
  // send the error as the reply.
  if (r < 0 || !DeviceOf(s, path, &asked)) {
    LOG_WARN(kLogTag,
             "the stack asked the agent about an unknown device %s; rejected",
             path != nullptr ? path : "(none)");
    return sd_bus_error_set(error, kRejected, "unknown device");
  }
  // Before its question: BONDING, for a pairing the remote started.
  BondAsked(s, asked.address);
  const bool pin = question == AgentQuestion::kPin;
  // The variant is stored plus one, so that an empty field means no variant: a variant numbered 0
  // is stored as 1, one numbered 2 as 3. AgentSspReply adds the same one before it compares.
  const unsigned variant_bits =
      ((static_cast<unsigned>(variant) + 1) << Session::kSspVariantShift) &
      Session::kSspVariantMask;
  // A device has one open question, so setting one kind clears the other along with the old
  // variant. The variant bits are in both the set and the clear argument, so this depends on the
  // clearing being done first.
  s->ChangeBondFlags(
      asked.address,
      pin ? unsigned{Session::kPinAsked} : Session::kSspAsked | variant_bits,
      (pin ? unsigned{Session::kSspAsked} : unsigned{Session::kPinAsked}) |
          Session::kSspVariantMask);
  const std::string key = AddressText(asked.address);
  AgentState::Pending& pending = s->agent.pending[key];
  Forget(&pending);  // a newer question replaces an unanswered one
  // sd-bus lends the message only for the duration of the handler; the extra reference keeps it
  // valid until the reply is sent.
  pending.call = sd_bus_message_ref(m);
  pending.question = question;
  // The memcpy below has no bound of its own, so the name has to be cut to the size of the HAL's
  // fixed buffer here.
  const std::string name = CutUtf8(asked.name, BT_BDNAME_LENGTH - 1);
  // Everything is captured by value, so the report needs neither the message nor the device table
  // when it runs. The address is copied once more inside because the callback takes a non-const
  // pointer.
  s->Deliver(
      [asked, name, question, variant, passkey](const bt_callbacks_t& cb) {
        bt_bdaddr_t address = asked.address;
        bt_bdname_t value{};
        memcpy(value.name, name.data(), name.size());
        if (question == AgentQuestion::kPin) {
          if (cb.pin_request_cb != nullptr)
            cb.pin_request_cb(&address, &value, asked.cod, false);
        } else if (cb.ssp_request_cb != nullptr) {
          cb.ssp_request_cb(&address, &value, asked.cod, variant, passkey);
        }
      });
  // A positive result tells sd-bus that the call is handled and that it must not send a reply of
  // its own.
  return 1;  // answered later
}

int RequestPinCode(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  // The variant is only a filler here: for a PIN, Ask stores no variant bits and the PIN callback
  // does not receive it.
  return Ask(m, userdata, error, AgentQuestion::kPin,
             BT_SSP_VARIANT_PASSKEY_ENTRY);
}
int RequestPasskey(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  // Shares the held-call path with the other SSP questions, but kPasskey makes AgentSspReply send
  // the number back; the others get an empty reply.
  return Ask(m, userdata, error, AgentQuestion::kPasskey,
             BT_SSP_VARIANT_PASSKEY_ENTRY);
}
int RequestConfirmation(sd_bus_message* m, void* userdata,
                        sd_bus_error* error) {
  return Ask(m, userdata, error, AgentQuestion::kConfirmation,
             BT_SSP_VARIANT_PASSKEY_CONFIRMATION);
}
int RequestAuthorization(sd_bus_message* m, void* userdata,
                         sd_bus_error* error) {
  return Ask(m, userdata, error, AgentQuestion::kConsent,
             BT_SSP_VARIANT_CONSENT);
}

// The passkey the remote device shows: a notification, answered at once.
int DisplayPasskey(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* s = static_cast<Session*>(userdata);
  const char* path = nullptr;
  uint32_t passkey = 0;
  uint16_t entered = 0;
  Asked asked;
  // The stack repeats this call as digits are typed on the remote device, with `entered` counting
  // them; only the call with a count of 0 is reported, so the caller sees one notification. No
  // asked flag is set and nothing becomes pending, so this report opens no question for ssp_reply
  // to answer.
  if (sd_bus_message_read(m, "ouq", &path, &passkey, &entered) >= 0 &&
      entered == 0 && DeviceOf(s, path, &asked)) {
    BondAsked(s, asked.address);
    const std::string name = CutUtf8(asked.name, BT_BDNAME_LENGTH - 1);
    s->Deliver([asked, name, passkey](const bt_callbacks_t& cb) {
      if (cb.ssp_request_cb == nullptr) return;
      bt_bdaddr_t address = asked.address;
      bt_bdname_t value{};
      memcpy(value.name, name.data(), name.size());
      cb.ssp_request_cb(&address, &value, asked.cod,
                        BT_SSP_VARIANT_PASSKEY_NOTIFICATION, passkey);
    });
  }
  // Sent also when the arguments could not be read or the device is unknown, since the stack
  // expects no decision from this call.
  return sd_bus_reply_method_return(m, "");
}

// A PIN to show has no HAL report; services of a bonded device are
// allowed (the caller bonded it).
int Accept(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "");
}

// The stack gave up on its question (timeout, pairing ended).
int Cancel(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* s = static_cast<Session*>(userdata);
  // Cancel names no device, so every open question is dropped. The held calls are released without
  // a reply, as the stack no longer waits for them. The bond attempts stay in progress here; their
  // end is reported through EndBond.
  for (auto& entry : s->agent.pending) {
    bt_bdaddr_t address;
    if (ParseAddress(entry.first, &address))
      s->ChangeBondFlags(address, 0, Session::kPinAsked | Session::kSspAsked);
    Forget(&entry.second);
  }
  s->agent.pending.clear();
  return sd_bus_reply_method_return(m, "");
}

int Release(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* s = static_cast<Session*>(userdata);
  LOG_INFO(kLogTag, "the stack released the pairing agent");
  // The object stays exported and its slot is kept, so a later RegisterAgent only has to repeat
  // the registration.
  s->agent.registered = false;
  return sd_bus_reply_method_return(m, "");
}

// The second signature of each entry is what the reply must carry: the "s" of RequestPinCode and
// the "u" of RequestPasskey have to match what AgentPinReply and AgentSspReply append. sd-bus
// refers to the table for as long as the object is exported, hence its static storage.
const sd_bus_vtable kAgentVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Release", "", "", Release, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RequestPinCode", "o", "s", RequestPinCode,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("DisplayPinCode", "os", "", Accept,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RequestPasskey", "o", "u", RequestPasskey,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("DisplayPasskey", "ouq", "", DisplayPasskey,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RequestConfirmation", "ou", "", RequestConfirmation,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RequestAuthorization", "o", "", RequestAuthorization,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AuthorizeService", "os", "", Accept,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Cancel", "", "", Cancel, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// Answers the question about `address`, when it is `question` (or any
// question but a PIN, for `question` kConsent standing for "an SSP one").
void Answer(Session* s, const bt_bdaddr_t& address, const char* operation,
            bool ssp,
            const std::function<int(sd_bus_message* call,
                                    AgentQuestion question)>& reply) {
  const std::string key = AddressText(address);
  auto it = s->agent.pending.find(key);
  // No entry is left when the question was cancelled or voided between the caller's reply and this
  // work. The second test finds a mismatch of kind: with `ssp` true and a PIN open both sides are
  // true, with `ssp` false and a passkey open both are false, and either way nothing is answered.
  if (it == s->agent.pending.end() ||
      ssp == (it->second.question == AgentQuestion::kPin)) {
    LOG_WARN(kLogTag,
             "%s: the stack asked nothing of %s (no %s question is open)",
             operation, key.c_str(), ssp ? "SSP" : "PIN");
    return;
  }
  s->ChangeBondFlags(address, 0, Session::kPinAsked | Session::kSspAsked);
  const int r = reply(it->second.call, it->second.question);
  if (r < 0)
    LOG_WARN(kLogTag, "%s: cannot answer the stack: %s", operation,
             strerror(-r));
  // Runs even when the reply could not be sent: a call gets one attempt at an answer, and the
  // entry must not outlive it.
  Forget(&it->second);
  s->agent.pending.erase(it);
}

}  // namespace

void RegisterAgent(Session* s) {
  AgentState& agent = s->agent;
  // The process id keeps the paths of several processes apart: process 1234 exports
  // /bt_conformance/p1234/agent. Once made, the path is kept for later registrations.
  if (agent.path.empty())
    agent.path = "/bt_conformance/p" + std::to_string(getpid()) + "/agent";
  // The slot is still set after a DropAgent that did not unexport, and then only the registration
  // is repeated. The object has to exist before RegisterAgent is called, because the stack may put
  // questions to it from then on.
  if (agent.slot == nullptr) {
    const int r =
        sd_bus_add_object_vtable(s->bus(), &agent.slot, agent.path.c_str(),
                                 kAgentIface, kAgentVtable, s);
    if (r < 0) {
      // Null marks the object as not exported, so the next RegisterAgent tries again.
      agent.slot = nullptr;
      LOG_ERROR(kLogTag,
                "cannot export the pairing agent at %s: %s; pairings that need "
                "a PIN or a "
                "confirmation will fail",
                agent.path.c_str(), strerror(-r));
      return;
    }
  }
  const std::string path = agent.path;
  // KeyboardDisplay: the caller can be shown a passkey and can enter one.
  s->Call(
      "/org/bluez", kAgentManagerIface, "RegisterAgent",
      "AgentManager1.RegisterAgent",
      [path](sd_bus_message* m) {
        return sd_bus_message_append(m, "os", path.c_str(), "KeyboardDisplay");
      },
      [s, path](sd_bus_message*, const sd_bus_error* error) {
        // Follows the registration alone. Failing to become the default agent leaves it true,
        // since the agent can still serve the pairings this client starts.
        s->agent.registered = error == nullptr;
        if (error != nullptr) {
          LOG_WARN(kLogTag,
                   "pairings that need a PIN or a confirmation go to another "
                   "agent or fail: "
                   "the stack did not take the bridge's agent");
          return;
        }
        // The stack asks only its default agent about a pairing no client
        // asked for, one a remote starts (src/agent.c agent_get(NULL)).
        s->Call(
            "/org/bluez", kAgentManagerIface, "RequestDefaultAgent",
            "AgentManager1.RequestDefaultAgent",
            [path](sd_bus_message* m) {
              return sd_bus_message_append(m, "o", path.c_str());
            },
            [](sd_bus_message*, const sd_bus_error* e) {
              if (e != nullptr) {
                LOG_WARN(kLogTag,
                         "pairings that remote devices start go to another "
                         "agent or fail: the stack did not make the bridge's "
                         "agent its default");
              }
            });
      });
}

// `key` must be in the form AddressText gives, the one Ask stores under. EndBond calls this for
// each attempt that ends, so finding no question is normal; one already answered has left the map
// and is not answered twice.
void VoidQuestion(Session* s, const std::string& key) {
  auto it = s->agent.pending.find(key);
  if (it == s->agent.pending.end()) return;
  bt_bdaddr_t address;
  if (ParseAddress(key, &address))
    s->ChangeBondFlags(address, 0, Session::kPinAsked | Session::kSspAsked);
  // The stack's call is answered, so that it does not wait for its bound.
  const int r = sd_bus_reply_method_errorf(
      it->second.call, "org.bluez.Error.Canceled", "the bond attempt ended");
  if (r < 0)
    LOG_WARN(kLogTag, "cannot answer the stack's question about %s: %s",
             key.c_str(), strerror(-r));
  Forget(&it->second);
  s->agent.pending.erase(it);
}

void DropAgent(Session* s, bool unexport) {
  // The references are released by hand because clearing the map would not do it. No replies are
  // sent.
  for (auto& entry : s->agent.pending) Forget(&entry.second);
  s->agent.pending.clear();
  s->agent.registered = false;
  // Removes the object from the bus and sets the slot to null, which makes the next RegisterAgent
  // export it again.
  if (unexport) s->agent.slot = sd_bus_slot_unref(s->agent.slot);
}

namespace {

// Whether a question of the kind `flag` waits for the caller's answer
// (rule 48: a reply with none pending is refused at once). The flag is
// taken, so that a second reply to one question is refused too.
bool TakeQuestion(Session* s, const bt_bdaddr_t& address, unsigned flag,
                  const char* operation) {
  if (!s->StackPresent()) return true;  // Post refuses it as not ready
  // One call clears the flag and returns what was set before, so there is no gap between test and
  // clearing: of two replies to one question, the first finds the flag in `before` and the second
  // does not.
  const unsigned before = s->ChangeBondFlags(address, 0, flag);
  if ((before & flag) != 0) return true;
  LOG_WARN(kLogTag,
           "%s refused: the stack asked nothing of %s (no %s "
           "question is open)",
           operation, AddressText(address).c_str(),
           flag == Session::kPinAsked ? "PIN" : "SSP");
  return false;
}

}  // namespace

bt_status_t AgentPinReply(Session* s, const bt_bdaddr_t& address, bool accept,
                          const std::string& pin) {
  if (!TakeQuestion(s, address, Session::kPinAsked, "pin_reply"))
    return BT_STATUS_PARM_INVALID;
  return s->Post("pin_reply", [s, address, accept, pin] {
    // Marked before the refusal is sent, so that the authentication failure it causes is reported
    // by the pairing call as rejected rather than as a wrong key.
    if (!accept) BondDeclined(s, address);
    Answer(s, address, "pin_reply", false,
           [accept, &pin](sd_bus_message* call, AgentQuestion) {
             if (!accept)
               return sd_bus_reply_method_errorf(call, kRejected,
                                                 "the user refused");
             return sd_bus_reply_method_return(call, "s", pin.c_str());
           });
  });
}

bt_status_t AgentSspReply(Session* s, const bt_bdaddr_t& address,
                          bt_ssp_variant_t variant, bool accept,
                          uint32_t passkey) {
  const unsigned flags = s->BondFlags(address);
  // Compared before the flag is taken, so a reply of the wrong variant leaves the question open
  // for the right one. For a question of variant 2 the field holds 3; a reply of variant 1 gives 2
  // and is refused. With no SSP question open this is skipped and TakeQuestion refuses the reply.
  if ((flags & Session::kSspAsked) != 0 &&
      (flags & Session::kSspVariantMask) >> Session::kSspVariantShift !=
          static_cast<unsigned>(variant) + 1) {
    LOG_WARN(kLogTag,
             "ssp_reply refused: the open SSP question of %s is of another "
             "variant",
             AddressText(address).c_str());
    return BT_STATUS_PARM_INVALID;
  }
  if (!TakeQuestion(s, address, Session::kSspAsked, "ssp_reply"))
    return BT_STATUS_PARM_INVALID;
  return s->Post("ssp_reply", [s, address, accept, passkey] {
    if (!accept) BondDeclined(s, address);
    Answer(s, address, "ssp_reply", true,
           [accept, passkey](sd_bus_message* call, AgentQuestion question) {
             if (!accept)
               return sd_bus_reply_method_errorf(call, kRejected,
                                                 "the user refused");
             // Only a passkey request is answered with the number; for a confirmation or a consent
             // the empty reply itself means yes, and the caller's `passkey` is ignored.
             if (question == AgentQuestion::kPasskey) {
               return sd_bus_reply_method_return(call, "u", passkey);
             }
             return sd_bus_reply_method_return(call, "");
           });
  });
}

}  // namespace bt_bluez
