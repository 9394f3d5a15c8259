/*
 * The whole Bluetooth HAL contract: adapter, GATT profile, module record and
 * loader, with the compile-time layout checks.
 */
#pragma once

#include "bthal/bluetooth.h"
#include "bthal/gatt.h"
#include "bthal/layout.h"
#include "bthal/module.h"
#include "bthal/peer_control.h"
#include "bthal/remote_control.h"
