/*
 * The call trace of the simulated stack (BT_SIM_TRACE=1).
 *
 * One line per operation received and per report sent, each written to
 * standard error with a single write(2) so that lines of several threads
 * never interleave:
 *
 *   bt_sim trace <seconds.micros> tid=<tid> call <operation>(<args>)
 *   bt_sim trace <seconds.micros> tid=<tid> report <callback>(<args>)
 *
 * The time is the wall clock; the tid is the kernel thread id. Operations are
 * named by their table field, reports by their callback entry without the
 * `_cb` suffix.
 *
 * Thread model: any thread may trace; SetTraceEnabled is called by the
 * bring-up operations.
 */
#pragma once

#include <stdint.h>

#include <string>

#include "bthal/bluetooth.h"

namespace bt_sim {

void SetTraceEnabled(bool enabled);
bool TraceEnabled();

// Writes "call <operation>(<args>)" when tracing is on.
void TraceCall(const char* operation, const std::string& args);
// Writes "report <callback>(<args>)" when tracing is on.
void TraceReport(const char* callback, const std::string& args);

// Argument formatting helpers for trace lines.
std::string AddressText(const bt_bdaddr_t& address);
std::string AddressText(const bt_bdaddr_t* address);  // "null" for null
std::string UuidText(const bt_uuid_t* uuid);          // "null" for null
// Quotes `length` bytes, escaping quotes, backslashes and unprintable bytes.
std::string QuotedText(const uint8_t* bytes, size_t length);
std::string PointerText(const void* pointer);
// One property as "type=<t>, len=<n>" plus its value for the known types
// (", name=\"...\"", ", addr=..", ", value=<n>").
std::string PropertyText(const bt_property_t& property);
// A list of properties as "[{<property>}, {<property>}]".
std::string PropertiesText(int count, const bt_property_t* properties);

}  // namespace bt_sim
