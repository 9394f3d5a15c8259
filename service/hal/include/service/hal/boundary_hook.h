// The boundary hook: the one way another layer (the diagnostics) sees what
// crosses between the interface layer and the HAL module. The layer knows
// nothing of what is behind it.
//
// Initialize hands the module its callbacks records, and takes the module's
// adapter and GATT profile tables, through the installed hook; the deadlock
// check (callback_deadlock.h) hands it each violation it finds. With no hook
// installed, or an entry left null, the layer hands the module its own
// records, uses the module's table as it is, and a violation is only logged.
//
// Thread model: SetBoundaryHook is called before the first Initialize
// (during static initialisation, or by a test between bring-ups). The
// entries are called on the thread that runs Initialize, except
// hard_violation, which is called on the thread of the dropped callback.
#pragma once

#include <string>

#include "bthal/hal.h"

namespace bluetooth {
namespace hal {

struct BoundaryHook {
  // The adapter table the layer uses in place of `table`, the one the
  // module's `device` gave (its size checked already); `table` itself to
  // leave it as it is. What it returns must live for the rest of the process.
  const bt_interface_t* (*adapter_table)(const bt_hal_device_t* device,
                                         const bt_interface_t* table);
  // The records handed to the adapter's and the GATT profile's init in place
  // of the layer's own (which live for the rest of the process); what they
  // return must live as long.
  const bt_callbacks_t* (*adapter_callbacks)(const bt_callbacks_t* layer);
  const btgatt_callbacks_t* (*gatt_callbacks)(const btgatt_callbacks_t* layer);
  // A contract violation that fails the test whatever the mode: rule `rule`
  // broken by `callback`, with the full "HAL contract rule N: ..." text,
  // which the layer has logged already.
  void (*hard_violation)(int rule, const char* callback,
                         const std::string& message);
  // The GATT profile table the layer uses in place of `table`, the one the
  // adapter table's get_profile_interface gave (its size and its client and
  // server tables' sizes checked already); `table` itself to leave it as it
  // is. What it returns must live for the rest of the process.
  const btgatt_interface_t* (*gatt_table)(const btgatt_interface_t* table);
};

// Installs `hook`, which must live for the rest of the process; null
// installs none.
void SetBoundaryHook(const BoundaryHook* hook);

// What the layer calls: the installed hook's entry when there is one, else
// the layer's own record or the module's table unchanged (and, for a
// violation, nothing).
const bt_interface_t* HookedAdapterTable(const bt_hal_device_t* device,
                                         const bt_interface_t* table);
const bt_callbacks_t* HookedAdapterCallbacks(const bt_callbacks_t* layer);
const btgatt_callbacks_t* HookedGattCallbacks(const btgatt_callbacks_t* layer);
const btgatt_interface_t* HookedGattTable(const btgatt_interface_t* table);
void ReportHardViolation(int rule, const char* callback,
                         const std::string& message);

}  // namespace hal
}  // namespace bluetooth
