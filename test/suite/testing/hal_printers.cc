#include "testing/hal_printers.h"

#include "service/hal/text_helpers.h"

namespace hal_printers {

std::string Describe(const char* name, const char* unknown, int value) {
  return std::string(name != nullptr ? name : unknown) + " (" +
         std::to_string(value) + ")";
}

}  // namespace hal_printers

// The interface layer's text helpers already name the status, state and
// discovery values, with their own "unknown ... code" fall-back.
void PrintTo(bt_status_t value, std::ostream* os) {
  *os << StatusDescription(value);
}

void PrintTo(bt_state_t value, std::ostream* os) {
  *os << hal_printers::Describe(bluetooth::hal::AdapterStateText(value), "",
                                static_cast<int>(value));
}

void PrintTo(bt_discovery_state_t value, std::ostream* os) {
  *os << hal_printers::Describe(bluetooth::hal::DiscoveryStateText(value), "",
                                static_cast<int>(value));
}

void PrintTo(bt_bond_state_t value, std::ostream* os) {
  *os << hal_printers::Describe(bluetooth::hal::BondStateName(value),
                                "unknown bond state", static_cast<int>(value));
}

void PrintTo(bt_acl_state_t value, std::ostream* os) {
  *os << hal_printers::Describe(bluetooth::hal::AclStateName(value),
                                "unknown ACL state", static_cast<int>(value));
}

void PrintTo(bt_property_type_t value, std::ostream* os) {
  *os << hal_printers::Describe(bluetooth::hal::PropertyTypeName(value),
                                "unknown property type",
                                static_cast<int>(value));
}

std::string StatusDescription(bt_status_t value) {
  return hal_printers::Describe(bluetooth::hal::StatusText(value), "",
                                static_cast<int>(value));
}
