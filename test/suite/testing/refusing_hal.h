// A test-only Bluetooth HAL module whose adapter brings up fine but refuses
// to be switched on: `enable` returns BT_STATUS_NOT_READY. It offers no GATT
// profile and sends no callback. Tests load it through the real loader
// (BT_HAL_MODULE=kRefusingHalPath) and link it for the counters below, which
// then act on the very module the interface layer loaded.
//
// Thread model: counters may be read from any thread.
#pragma once

namespace refusing_hal {

extern const char* const kRefusingHalPath;

// Sets every counter to zero.
void Reset();

// How often an adapter operation ("enable", "disable", "cleanup", ...) was
// called since the last Reset; 0 for an unknown name.
int CallCount(const char* operation);

}  // namespace refusing_hal
