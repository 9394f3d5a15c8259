/*
 * Turns HAL codes and device addresses into printable text. A generated lookup per enumeration
 * returns the enumerator's own spelling, or null for an unlisted value, which OrUnknown replaces
 * with the caller's fallback. Those results are string literals, so callers must not free them,
 * while AddressText builds a new string.
 */
#include "service/hal/text_helpers.h"

#include <cstdint>
#include <cstdio>

#include "bthal/entries.h"

namespace bluetooth {
namespace hal {

const char kNullAddressText[] = "<null address>";

namespace {

const char* OrUnknown(const char* name, const char* unknown) {
  return name != nullptr ? name : unknown;
}

}  // namespace

// One function per enumeration of the entry list: a switch over its named
// values.
#define BT_NAME_CASE(enumerator) \
  case enumerator:               \
    return #enumerator;
// Taking an int lets a value outside the enumeration reach the null return. Two enumerators with
// equal values would not compile, as their case labels would clash.
#define BT_NAME_FUNCTION(type, Id, what, named) \
  const char* Id##Name(int value) {             \
    switch (value) { named }                    \
    return nullptr;                             \
  }
BTHAL_ENUMS(BT_NAME_FUNCTION, BT_NAME_CASE)
#undef BT_NAME_FUNCTION
#undef BT_NAME_CASE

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
  // Twelve hex digits, five colons and the terminator need 18 bytes, so 20 leave room.
  char buffer[20];
  const uint8_t* b = address->address;
  snprintf(buffer, sizeof(buffer), "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1],
           b[2], b[3], b[4], b[5]);
  return buffer;
}

}  // namespace hal
}  // namespace bluetooth
