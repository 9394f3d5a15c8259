// The HAL boundary: where the interface layer hands its callbacks records to
// the module and takes the module's operation tables. Install puts it into
// the layer's boundary hook (service/hal/boundary_hook.h).
//
// The callbacks records handed to the module's init are the boundary's own
// copies of the layer's records. Each entry that the layer fills is an entry
// of the same type that records the callback when capture is on
// (hal_record.h), runs the contract monitor's checks (contract_monitor.h),
// and calls the layer's own entry with the same arguments;
// entries the layer leaves empty stay empty, so the module skips the same
// ones.
//
// The operation tables that the layer takes from the module are replaced by
// copies whose entries run the module's entry under the call watchdog
// (service/hal/call_watchdog.h) and, while capture is on, record the call
// with its decoded arguments and what it returned; so are the GATT profile
// table and its client and server tables, once the layer has checked their
// sizes. A copy is made from the module's table as far as its size field
// reaches, the rest empty: the boundary reads nothing past a table's
// declared size. Neither changes an argument or a result.
//
// Every entry, its name and its arguments' names and kinds come from the
// HAL's entry list (bthal/entries.h); the arguments are written by the
// argument writer (arg_writer.h). The copies, the entries and what they
// read are never destroyed, so a module thread that calls back while the
// process exits still finds them valid.
//
// Thread model: Install is called before the first Initialize; the For...
// functions are called by the layer's Initialize on the test thread; the
// entries run on whichever thread calls them.
#pragma once

#include <string>

#include "bthal/hal.h"

namespace bluetooth {
namespace hal {
namespace boundary {

// Installs the boundary as the interface layer's boundary hook: from the
// next Initialize on, the module gets the copies below, and the layer's hard
// violations reach the contract monitor.
void Install();

// The record to hand to the adapter's init in place of `layer_record`, which
// must live for the rest of the process.
const bt_callbacks_t* AdapterCallbacksFor(const bt_callbacks_t* layer_record);

// The record to hand to the GATT profile's init in place of `layer_record`
// (and its tables), which must live for the rest of the process.
const btgatt_callbacks_t* GattCallbacksFor(
    const btgatt_callbacks_t* layer_record);

// The adapter table the layer should use: a watched (and, while capturing,
// recording) copy of `table`. Notes the module behind `device` as the loaded
// module (hal_record.h).
const bt_interface_t* AdapterTableFor(const bt_hal_device_t* device,
                                      const bt_interface_t* table);

// The GATT profile table the layer should use, once it has checked the
// sizes of `table` and of its client and server tables: a watched (and,
// while capturing, recording) copy whose client and server tables are such
// copies too.
const btgatt_interface_t* GattTableFor(const btgatt_interface_t* table);

// The layer's own records behind the copies (null before the first
// bring-up), for the benchmarks that weigh what the copies cost.
const bt_callbacks_t* LayerAdapterCallbacks();
const btgatt_client_callbacks_t* LayerClientCallbacks();

// The path of the shared object that holds `module`'s record, or "" when it
// cannot be told.
std::string ModulePath(const bt_hal_module_t* module);

}  // namespace boundary
}  // namespace hal
}  // namespace bluetooth
