// What the surface run covered: which client operations the module answered
// (anything but BT_STATUS_UNSUPPORTED) of those the checks called, and how
// many checks of each capability were skipped. The line is printed at the
// end of each iteration, recorded as the JSON/XML property
// "surface_coverage" and added to the HTML report's summary:
//
//   surface coverage: operations answered 15 of 15 called; skipped checks:
//   GattClientConnection 0 of 6, ...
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

// Notes what `operation` returned.
void NoteCall(const char* operation, bt_status_t status);

// Reads BT_SURFACE_REQUIRE; false with *error naming what is wrong.
bool ReadRequiredCapabilities(std::string* error);
bool CapabilityRequired(const std::string& capability);

// Registers the listener that tallies skips and writes the coverage line.
void InstallCoverageListener();

}  // namespace bt_surface
