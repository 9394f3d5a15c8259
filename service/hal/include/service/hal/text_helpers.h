// Text helpers: HAL values as text for the interface layer's log lines.
//
// The enumeration helpers return constant texts with static lifetime (never
// allocated; callers must not free them) and fall back to a fixed "unknown"
// text for values outside their enumeration. AddressText returns a new
// string. None of them has state; all may be called from any thread.
#pragma once

#include <string>

#include "bthal/entries.h"
#include "bthal/hal.h"

namespace bluetooth {
namespace hal {

// "BT_STATE_OFF", "BT_STATE_ON", else "unknown state code".
const char* AdapterStateText(bt_state_t state);

// "BT_DISCOVERY_STOPPED", "BT_DISCOVERY_STARTED", else "unknown discovery
// state code".
const char* DiscoveryStateText(bt_discovery_state_t state);

// "BT_STATUS_SUCCESS" to "BT_STATUS_AUTH_REJECTED" for 0 to 11; any other
// value (compared as unsigned, so negative ones too) gives "unknown status
// code".
const char* StatusText(bt_status_t status);

// "ASSOCIATE_JVM", "DISASSOCIATE_JVM", else "unknown state code".
const char* ThreadEventText(bt_cb_thread_evt event);

// The name of an enumerator of the HAL, or null when `value` is none of the
// enumeration's named values: for callers that show an unnamed value by its
// number, or flag it. One function per enumeration of the entry list
// (bthal/entries.h): StatusName, AdapterStateName, DiscoveryStateName,
// BondStateName, AclStateName, SspVariantName, ThreadEventName and
// PropertyTypeName.
#define BT_DECLARE_NAME_FUNCTION(type, Id, what, named) \
  const char* Id##Name(int value);
BTHAL_ENUMS(BT_DECLARE_NAME_FUNCTION, )
#undef BT_DECLARE_NAME_FUNCTION

// The same functions chosen by type, and the enumeration's C type name
// ("bt_status_t"), for code that handles any listed enumeration.
#define BT_ENUM_NAME(type, Id, what, named)   \
  inline const char* EnumName(type value) {   \
    return Id##Name(static_cast<int>(value)); \
  }                                           \
  inline const char* EnumTypeName(type) { return #type; }
BTHAL_ENUMS(BT_ENUM_NAME, )
#undef BT_ENUM_NAME

// The six address bytes, first byte first, as upper-case hexadecimal pairs
// separated by colons ("01:23:45:67:89:AB", always 17 characters). A null
// address gives kNullAddressText instead.
std::string AddressText(const bt_bdaddr_t* address);

// What AddressText gives for a null address.
extern const char kNullAddressText[];

}  // namespace hal
}  // namespace bluetooth
