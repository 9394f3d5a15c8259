/*
 * What the bridge module's files share: module.cc (the module record, the
 * running session, the adapter table and the GATT profile's start and end)
 * and module_gatt.cc (the GATT client and server tables).
 *
 * Thread model: the HAL's callers, any thread.
 */
#pragma once

#include <memory>

#include "bthal/hal.h"

namespace bt_bluez {

class Session;

// The session, when the GATT profile is started on it; null, with the
// refusal of `operation` logged, when it is not.
std::shared_ptr<Session> GattSession(const char* operation);
// The GATT profile's init and cleanup entries.
bt_status_t GattInit(const btgatt_callbacks_t* callbacks);
void GattCleanup();
// Logs that `operation` is not supported by the bridge; returns
// BT_STATUS_UNSUPPORTED.
bt_status_t Unsupported(const char* operation);

// The GATT profile's interface table.
const btgatt_interface_t* GattTable();

}  // namespace bt_bluez
