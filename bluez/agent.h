/*
 * The bridge's pairing agent: an org.bluez.Agent1 object registered with
 * the stack's AgentManager1, through which the stack asks this client for a
 * PIN, a passkey, a confirmation or a consent while it pairs. Each question
 * becomes a pin_request or ssp_request report; its answer comes from
 * pin_reply or ssp_reply, and the stack's call stays unanswered until then
 * (the stack bounds it, and calls Cancel when it gives up).
 *
 * Thread model: the agent's handlers and replies run on the bus thread;
 * pin_reply and ssp_reply queue their work from the caller's thread.
 */
#pragma once

#include <systemd/sd-bus.h>

#include <map>
#include <string>

#include "bthal/hal.h"

namespace bt_bluez {

class Session;

enum class AgentQuestion { kPin, kPasskey, kConfirmation, kConsent };

struct AgentState {
  std::string path;
  sd_bus_slot* slot = nullptr;  // the exported Agent1
  bool registered = false;
  // Questions of the stack waiting for the caller's answer, by device
  // address text: the call to answer and what it asked.
  struct Pending {
    sd_bus_message* call = nullptr;
    AgentQuestion question = AgentQuestion::kPin;
  };
  std::map<std::string, Pending> pending;
};

// --- Bus thread. ---

// Exports the agent (unless exported) and registers it with the stack.
void RegisterAgent(Session* s);
// Answers the open question about the device `key` (address text), if
// any, with Canceled: its bond attempt ended.
void VoidQuestion(Session* s, const std::string& key);
// Drops the questions in flight (unanswered) and, with `unexport`, the
// object (the bus connection is gone or the session ends).
void DropAgent(Session* s, bool unexport);

// --- Operations (caller's thread). ---

// Refused at once with BT_STATUS_PARM_INVALID when no question of that
// kind waits for the device (rule 48).

bt_status_t AgentPinReply(Session* s, const bt_bdaddr_t& address, bool accept,
                          const std::string& pin);
bt_status_t AgentSspReply(Session* s, const bt_bdaddr_t& address,
                          bt_ssp_variant_t variant, bool accept,
                          uint32_t passkey);

}  // namespace bt_bluez
