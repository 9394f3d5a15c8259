#include "service/hal/text_helpers.h"

#include <cstdint>
#include <cstdio>

namespace bluetooth {
namespace hal {

const char kNullAddressText[] = "<null address>";

namespace {

// The name at `value` of a table indexed from 0, or null outside it
// (compared as unsigned, so negative values fall out of range too).
template <size_t N>
const char* NameAt(const char* const (&names)[N], int value) {
  const uint32_t index = static_cast<uint32_t>(value);
  return index < N ? names[index] : nullptr;
}

const char* OrUnknown(const char* name, const char* unknown) {
  return name != nullptr ? name : unknown;
}

}  // namespace

const char* StatusName(int value) {
  static const char* const kNames[] = {
      "BT_STATUS_SUCCESS",      "BT_STATUS_FAIL",
      "BT_STATUS_NOT_READY",    "BT_STATUS_NOMEM",
      "BT_STATUS_BUSY",         "BT_STATUS_DONE",
      "BT_STATUS_UNSUPPORTED",  "BT_STATUS_PARM_INVALID",
      "BT_STATUS_UNHANDLED",    "BT_STATUS_AUTH_FAILURE",
      "BT_STATUS_RMT_DEV_DOWN", "BT_STATUS_AUTH_REJECTED",
  };
  return NameAt(kNames, value);
}

const char* AdapterStateName(int value) {
  static const char* const kNames[] = {"BT_STATE_OFF", "BT_STATE_ON"};
  return NameAt(kNames, value);
}

const char* DiscoveryStateName(int value) {
  static const char* const kNames[] = {"BT_DISCOVERY_STOPPED",
                                       "BT_DISCOVERY_STARTED"};
  return NameAt(kNames, value);
}

const char* BondStateName(int value) {
  static const char* const kNames[] = {
      "BT_BOND_STATE_NONE", "BT_BOND_STATE_BONDING", "BT_BOND_STATE_BONDED"};
  return NameAt(kNames, value);
}

const char* AclStateName(int value) {
  static const char* const kNames[] = {"BT_ACL_STATE_CONNECTED",
                                       "BT_ACL_STATE_DISCONNECTED"};
  return NameAt(kNames, value);
}

const char* SspVariantName(int value) {
  static const char* const kNames[] = {
      "BT_SSP_VARIANT_PASSKEY_CONFIRMATION", "BT_SSP_VARIANT_PASSKEY_ENTRY",
      "BT_SSP_VARIANT_CONSENT", "BT_SSP_VARIANT_PASSKEY_NOTIFICATION"};
  return NameAt(kNames, value);
}

const char* ThreadEventName(int value) {
  static const char* const kNames[] = {"ASSOCIATE_JVM", "DISASSOCIATE_JVM"};
  return NameAt(kNames, value);
}

const char* PropertyTypeName(int value) {
  if (value == BT_PROPERTY_REMOTE_DEVICE_TIMESTAMP) {
    return "BT_PROPERTY_REMOTE_DEVICE_TIMESTAMP";
  }
  static const char* const kNames[] = {nullptr,
                                       "BT_PROPERTY_BDNAME",
                                       "BT_PROPERTY_BDADDR",
                                       "BT_PROPERTY_UUIDS",
                                       "BT_PROPERTY_CLASS_OF_DEVICE",
                                       "BT_PROPERTY_TYPE_OF_DEVICE",
                                       "BT_PROPERTY_SERVICE_RECORD",
                                       "BT_PROPERTY_ADAPTER_SCAN_MODE",
                                       "BT_PROPERTY_ADAPTER_BONDED_DEVICES",
                                       "BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT",
                                       "BT_PROPERTY_REMOTE_FRIENDLY_NAME",
                                       "BT_PROPERTY_REMOTE_RSSI",
                                       "BT_PROPERTY_REMOTE_VERSION_INFO",
                                       "BT_PROPERTY_LOCAL_LE_FEATURES"};
  return NameAt(kNames, value);
}

const char* AdapterStateText(bt_state_t state) {
  return OrUnknown(AdapterStateName(state), "unknown state code");
}

const char* DiscoveryStateText(bt_discovery_state_t state) {
  return OrUnknown(DiscoveryStateName(state), "unknown discovery state code");
}

const char* StatusText(bt_status_t status) {
  return OrUnknown(StatusName(status), "unknown status code");
}

const char* ThreadEventText(bt_cb_thread_evt event) {
  return OrUnknown(ThreadEventName(event), "unknown state code");
}

std::string AddressText(const bt_bdaddr_t* address) {
  if (address == nullptr) return kNullAddressText;
  char buffer[20];
  const uint8_t* b = address->address;
  snprintf(buffer, sizeof(buffer), "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1],
           b[2], b[3], b[4], b[5]);
  return buffer;
}

}  // namespace hal
}  // namespace bluetooth
