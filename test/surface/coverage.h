// What the surface run covered: how many of the HAL's operations (all four
// tables, the bring-up and clean-up calls included) the module answered
// (returned anything but BT_STATUS_UNSUPPORTED; a missing entry counts as
// unsupported), which it refused and which no check reached, and how many
// checks of each capability were skipped. The line is printed at the
// end of each iteration and recorded as the JSON/XML property
// "surface_coverage":
//
//   surface coverage: operations answered 53 of 55 (unsupported:
//   client.configure_mtu; not called: server.add_included_service);
//   skipped checks: GattClientConnection 0 of 6, ...
//
// The first iteration's coverage heads the HTML report, in words:
//
//   The module answered 53 of the 55 operations of the HAL's tables; it
//   answered 1 as unsupported (client.configure_mtu); no check called
//   server.add_included_service. Skipped, by capability: 2 of 5 Bonding.
//
// BT_SURFACE_REQUIRE=<capability>,... (or "all") names capabilities whose
// checks must not skip: their skips become failures.
//
// Thread model: the test thread only.
#pragma once

#include <string>
#include <vector>

#include "bthal/hal.h"

namespace bt_surface {

// The capabilities, one test suite each.
const std::vector<std::string>& Capabilities();

// Notes what `operation` returned. `operation` is named as the entry list
// names it ("gatt.init", "server.connect"); a bare name means the adapter's
// entry, else the client's, else the server's.
void NoteCall(const char* operation, bt_status_t status);

// Reads BT_SURFACE_REQUIRE; false with *error naming what is wrong.
bool ReadRequiredCapabilities(std::string* error);
bool CapabilityRequired(const std::string& capability);

// Notes why the running check does not check anything: it was skipped, or
// failed only because its capability must not skip. The first reason a
// check gives is kept.
void NoteNotChecked(const std::string& why, bool failed);

// The set-up guard stopped the running check after `failures_before`
// failures: when those only said a required capability skipped, so does
// the guard's.
void NoteSetUpStopped(int failures_before);

// Whether no check of the run was executed (every one skipped or not
// applicable, whatever BT_SURFACE_REQUIRE said), and the "nothing was
// checked" text with the reasons grouped, most common first.
bool NothingChecked();
std::string NothingCheckedText();

// Registers the listener that tallies skips and writes the coverage line.
void InstallCoverageListener();

}  // namespace bt_surface
