// How the framework prints HAL values in failure reports: by name and value,
// e.g. "BT_STATUS_UNSUPPORTED (6)" or "BT_STATE_OFF (0)", instead of a bare
// number. A value outside its enumeration prints as "unknown ... (42)".
//
// The overloads live in the global namespace, where the HAL's enumerations
// are declared, so that the framework finds them by argument-dependent
// look-up wherever a check compares such a value. They hold no state and may
// be used from any thread.
#pragma once

#include <ostream>
#include <string>

#include "bthal/entries.h"
#include "bthal/hal.h"

namespace hal_printers {

// "<name> (<value>)", the name falling back to `unknown`.
std::string Describe(const char* name, const char* unknown, int value);

}  // namespace hal_printers

// One overload per enumeration of the entry list (bthal/entries.h).
#define BT_DECLARE_PRINTER(type, Id, what, named) \
  void PrintTo(type value, std::ostream* os);
BTHAL_ENUMS(BT_DECLARE_PRINTER, )
#undef BT_DECLARE_PRINTER

// "BT_STATUS_FAIL (1)": a status as the printers write it, for messages.
std::string StatusDescription(bt_status_t value);
