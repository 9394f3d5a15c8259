// The contract monitor: checks the numbered rules of the HAL contract
// (bthal/bluetooth.h) that the tests' own checks do not, from the events at
// the HAL boundary (hal_boundary.h).
//
// One check runs always, recording or not, in the interface layer itself
// (service/hal/callback_deadlock.h): a callback on the very thread that
// holds its interface's lock exclusively is dropped there, and the rule 3
// message, logged at error severity, reaches OnHardViolation through the
// boundary hook; it is kept as a hard violation that fails the test
// (record::TakeHardViolations) and, while capturing, recorded as a warning.
//
// The other checks run while capture is on (hal_record.h) and append a
// warning event "HAL contract rule N: ..." to the test's record:
//   rule 3   a callback on the calling thread inside an operation
//   rule 6   a callback before init returned or after cleanup returned
//   rule 7   a properties report with a negative count, or a positive count
//            and a null array
//   rule 8   a property length outside its type's bounds (a name of 0 or
//            fewer, or more than 249 bytes), or a positive length with a null
//            value
//   rule 9   an adapter state report that repeats the current state unasked
//   rule 10  an enumeration value outside its named values
//   rule 14  a GATT client callback carrying a conn_id after that
//            connection's close_cb (bthal/gatt.h)
//   rule 20  a callback that no operation of the contract causes (scan
//            filter, batch scan, track_adv_event, scan_parameters)
//   rule 59  a congestion_cb (client or server) for a conn_id that is not
//            open (never opened, or after its close report), one that
//            repeats the congestion last reported, or a connection's first
//            one saying congested false
//
// Thread model: the hooks may be called on any thread and serialise
// themselves; t_inside_operation is the calling thread's own.
#pragma once

#include <stdint.h>

#include <string>

#include "bthal/hal.h"
#include "service/hal/callback_deadlock.h"

namespace bluetooth {
namespace hal {
namespace contract {

// The two interfaces, each with its own lock and its own init and cleanup.
using Side = InterfaceSide;

namespace internal {
// The HAL operation this thread is inside, or null (set only while
// capturing).
inline thread_local const char* t_inside_operation = nullptr;
}  // namespace internal

// A hard violation the interface layer found (a callback dropped on the
// lock holder's thread): kept until record::TakeHardViolations and, while
// capturing, recorded as a warning naming `rule` and `callback`. `message`
// is the full "HAL contract rule N: ..." text, logged already.
void OnHardViolation(int rule, const char* callback,
                     const std::string& message);

// Where a side is in its bring-up cycle, as the boundary saw it.
enum class Phase { kDown, kInInit, kUp, kInCleanup };
void SetPhase(Side side, Phase phase);

// An adapter init is starting: forget what the previous cycle knew.
void ResetAdapterState();

// enable or disable was called: the next state report answers it.
void NoteStateRequest();

// The phase of `side` now.
Phase CurrentPhase(Side side);

// Rules 3 and 6 for a callback of `side` that arrived on this thread while
// `side` was in `phase_at_entry`.
void CheckCallbackContext(Side side, const char* callback,
                          Phase phase_at_entry);

// Rule 9 for an adapter state report.
void CheckAdapterState(const char* callback, int state);

// Rules 14, 20 and 59 for a GATT callback `callback` (its boundary label,
// "client.open", "server.connection"): `conn_id` is its first argument when
// it carries one (`has_conn_id`), `second` and `third` its second and third
// arguments when they are integers, else 0 (open_cb's status, congestion_cb's
// congested, connection_cb's connected). Client and server connections are
// followed apart (their ids may coincide), and forgotten when the GATT
// profile starts.
void CheckGattCallback(const char* callback, bool has_conn_id, int conn_id,
                       int second, int third = 0);

// Rules 7 and 8 (and 10 for the type codes) for a properties report.
void CheckProperties(const char* callback, int count,
                     const bt_property_t* properties);

// Rule 10: `value` of parameter `param` (of enumeration `type`) is not one
// of its named values.
void ReportUnnamedValue(const char* callback, const char* param,
                        const char* type, int value);

}  // namespace contract
}  // namespace hal
}  // namespace bluetooth
