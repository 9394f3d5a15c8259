// The callback supplement: the entries the interface layer's own callbacks
// records leave empty, filled for a program that checks what a module sends
// there.
//
// The layer's adapter record leaves device_found_cb, hci_event_received_cb,
// le_test_result_cb and activity_info_cb null, and its GATT records leave
// null every report the layer does not pass to observers (the reads'
// reports, execute_write_cb, read_remote_rssi_cb, congestion, the scan
// filter and batch scan reports, included_service_added_cb, ...): the
// eleven tests' program hands the module exactly those records. A program
// that wants those reports too installs a supplement before the first
// Initialize. From then on Initialize hands the module's init a record in
// which each entry the layer leaves null is the supplement's entry (when the
// supplement has one), the layer's own entries unchanged; the record still
// goes through the boundary hook (boundary_hook.h), which wraps the
// supplement's entries like every other. With no supplement installed the
// layer hands out its own records, byte for byte.
//
// The supplement's entries are called on the module's threads with the
// module's arguments as they came (pointers valid for the call only); the
// layer takes no lock for them.
//
// Thread model: SetCallbackSupplement is called before the first Initialize
// (or by a test between bring-ups), on the thread that runs Initialize.
#pragma once

#include "bthal/hal.h"

namespace bluetooth {
namespace hal {

struct CallbackSupplement {
  const bt_callbacks_t* adapter;            // or null: nothing added
  const btgatt_client_callbacks_t* client;  // or null
  const btgatt_server_callbacks_t* server;  // or null
};

// Installs `supplement`, which must live for the rest of the process, with
// everything it points to; null installs none.
void SetCallbackSupplement(const CallbackSupplement* supplement);

// What Initialize hands on to the boundary hook: `layer` itself with no
// supplement installed, else a record of the process's life holding the
// layer's entries and, where `layer` has none, the supplement's.
const bt_callbacks_t* SupplementedAdapterRecord(const bt_callbacks_t* layer);
const btgatt_callbacks_t* SupplementedGattRecord(
    const btgatt_callbacks_t* layer);

}  // namespace hal
}  // namespace bluetooth
