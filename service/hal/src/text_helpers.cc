#include "service/hal/text_helpers.h"

#include <cstdint>
#include <cstdio>

namespace bluetooth {
namespace hal {

const char kNullAddressText[] = "<null address>";

const char* AdapterStateText(bt_state_t state) {
  switch (state) {
    case BT_STATE_OFF:
      return "BT_STATE_OFF";
    case BT_STATE_ON:
      return "BT_STATE_ON";
    default:
      return "unknown state code";
  }
}

const char* DiscoveryStateText(bt_discovery_state_t state) {
  switch (state) {
    case BT_DISCOVERY_STOPPED:
      return "BT_DISCOVERY_STOPPED";
    case BT_DISCOVERY_STARTED:
      return "BT_DISCOVERY_STARTED";
    default:
      return "unknown discovery state code";
  }
}

const char* StatusText(bt_status_t status) {
  static const char* const kTexts[] = {
      "BT_STATUS_SUCCESS",      "BT_STATUS_FAIL",
      "BT_STATUS_NOT_READY",    "BT_STATUS_NOMEM",
      "BT_STATUS_BUSY",         "BT_STATUS_DONE",
      "BT_STATUS_UNSUPPORTED",  "BT_STATUS_PARM_INVALID",
      "BT_STATUS_UNHANDLED",    "BT_STATUS_AUTH_FAILURE",
      "BT_STATUS_RMT_DEV_DOWN", "BT_STATUS_AUTH_REJECTED",
  };
  // Unsigned, so that negative values fall out of range too.
  const uint32_t index = static_cast<uint32_t>(status);
  if (index >= sizeof(kTexts) / sizeof(kTexts[0])) return "unknown status code";
  return kTexts[index];
}

const char* ThreadEventText(bt_cb_thread_evt event) {
  switch (event) {
    case ASSOCIATE_JVM:
      return "ASSOCIATE_JVM";
    case DISASSOCIATE_JVM:
      return "DISASSOCIATE_JVM";
    default:
      return "unknown state code";
  }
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
