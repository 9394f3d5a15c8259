#include "testing/hal_printers.h"

#include "service/hal/text_helpers.h"

namespace hal_printers {

const char* BondStateName(bt_bond_state_t value) {
  switch (value) {
    case BT_BOND_STATE_NONE: return "BT_BOND_STATE_NONE";
    case BT_BOND_STATE_BONDING: return "BT_BOND_STATE_BONDING";
    case BT_BOND_STATE_BONDED: return "BT_BOND_STATE_BONDED";
    default: return nullptr;
  }
}

const char* AclStateName(bt_acl_state_t value) {
  switch (value) {
    case BT_ACL_STATE_CONNECTED: return "BT_ACL_STATE_CONNECTED";
    case BT_ACL_STATE_DISCONNECTED: return "BT_ACL_STATE_DISCONNECTED";
    default: return nullptr;
  }
}

const char* PropertyTypeName(bt_property_type_t value) {
  switch (value) {
    case BT_PROPERTY_BDNAME: return "BT_PROPERTY_BDNAME";
    case BT_PROPERTY_BDADDR: return "BT_PROPERTY_BDADDR";
    case BT_PROPERTY_UUIDS: return "BT_PROPERTY_UUIDS";
    case BT_PROPERTY_CLASS_OF_DEVICE: return "BT_PROPERTY_CLASS_OF_DEVICE";
    case BT_PROPERTY_TYPE_OF_DEVICE: return "BT_PROPERTY_TYPE_OF_DEVICE";
    case BT_PROPERTY_SERVICE_RECORD: return "BT_PROPERTY_SERVICE_RECORD";
    case BT_PROPERTY_ADAPTER_SCAN_MODE: return "BT_PROPERTY_ADAPTER_SCAN_MODE";
    case BT_PROPERTY_ADAPTER_BONDED_DEVICES:
      return "BT_PROPERTY_ADAPTER_BONDED_DEVICES";
    case BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT:
      return "BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT";
    case BT_PROPERTY_REMOTE_FRIENDLY_NAME:
      return "BT_PROPERTY_REMOTE_FRIENDLY_NAME";
    case BT_PROPERTY_REMOTE_RSSI: return "BT_PROPERTY_REMOTE_RSSI";
    case BT_PROPERTY_REMOTE_VERSION_INFO: return "BT_PROPERTY_REMOTE_VERSION_INFO";
    case BT_PROPERTY_LOCAL_LE_FEATURES: return "BT_PROPERTY_LOCAL_LE_FEATURES";
    case BT_PROPERTY_REMOTE_DEVICE_TIMESTAMP:
      return "BT_PROPERTY_REMOTE_DEVICE_TIMESTAMP";
    default: return nullptr;
  }
}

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
  *os << hal_printers::Describe(hal_printers::BondStateName(value),
                                "unknown bond state", static_cast<int>(value));
}

void PrintTo(bt_acl_state_t value, std::ostream* os) {
  *os << hal_printers::Describe(hal_printers::AclStateName(value),
                                "unknown ACL state", static_cast<int>(value));
}

void PrintTo(bt_property_type_t value, std::ostream* os) {
  *os << hal_printers::Describe(hal_printers::PropertyTypeName(value),
                                "unknown property type",
                                static_cast<int>(value));
}

std::string StatusDescription(bt_status_t value) {
  return hal_printers::Describe(bluetooth::hal::StatusText(value), "",
                                static_cast<int>(value));
}
