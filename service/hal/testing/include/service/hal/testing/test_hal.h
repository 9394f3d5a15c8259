// A test-only Bluetooth HAL module that the interface layer's tests steer.
//
// It is built as a loadable module (bt_test_hal.so) and loaded through the
// real loader: a test sets BT_HAL_MODULE to kTestHalPath and links the same
// shared object, so the functions below act on the very module that the
// interface layer loaded. Product code never links it.
//
// Every operation of the adapter and GATT tables records that it was called;
// bring-up steps return what the test chose. The module sends no callback of
// its own: a test fires callbacks itself, through the records that init
// received, from any thread it likes (see RunOnHalThread).
//
// Thread model: knobs are set on the test thread before the interface layer
// is brought up; counters may be read from any thread.
#pragma once

#include <functional>

#include "bthal/hal.h"

namespace test_hal {

// Path of the module, for BT_HAL_MODULE.
extern const char* const kTestHalPath;

// Puts every knob back to success and every counter to zero.
void Reset();

// Bring-up results. Defaults: 0 / BT_STATUS_SUCCESS; the GATT profile is
// offered.
void SetOpenResult(int result);
void SetInitResult(bt_status_t status);
void SetOsCalloutsResult(bt_status_t status);
void SetGattProfileOffered(bool offered);
void SetGattInitResult(bt_status_t status);

// Counters.
int OpenCount();
int InitCount();
int OsCalloutsCount();
int CleanupCount();
int GattInitCount();
int GattCleanupCount();

// What the interface layer handed over (null before the first call).
const bt_callbacks_t* AdapterCallbacks();
const bt_os_callouts_t* OsCallouts();
const btgatt_callbacks_t* GattCallbacks();

// The module's own tables, to compare against what the layer hands out.
const bt_interface_t* AdapterTable();
const btgatt_interface_t* GattProfileTable();

// Called inside the module's cleanup (adapter, then GATT), on the thread that
// calls cleanup, while the interface layer holds its lock exclusively. Null
// clears it.
void SetCleanupHook(std::function<void()> hook);
void SetGattCleanupHook(std::function<void()> hook);

// Called inside every table operation, right after it was counted, on the
// thread that called the operation, with the operation's name as CallCount
// knows it ("enable", "gatt.init", "client.scan"): a test fires callbacks
// from there to play a module that calls back on the caller's thread. Runs
// before the operation stores what it was handed (so inside "init" the
// records of the previous bring-up are current). Null clears it.
void SetCallHook(std::function<void(const char* operation)> hook);

// Runs `work` on a new thread and waits for it to finish: a callback fired
// from there reaches the layer as one from a HAL thread would.
void RunOnHalThread(const std::function<void()>& work);

// Whether the device's get_bluetooth_interface hands out the adapter table
// (default) or null, as a broken module would.
void SetAdapterTableOffered(bool offered);

// Makes the record named `record` ("device", "adapter", "gatt", "client",
// "server") say in its size field that it is `size` bytes, as an older,
// smaller module's would; its entries stay callable. Reset undoes it.
void SetRecordSize(const char* record, size_t size);

// Leaves the table entry of `operation` (a CallCount name such as
// "start_discovery", "client.scan" or "server.add_characteristic": any
// operation of the HAL's entry list) null, as a module that lacks it would.
// Reset undoes it.
void SetEntryMissing(const char* operation);

// The device record that open hands out.
const bt_hal_device_t* Device();

// How often the device's get_bluetooth_interface was called.
int GetInterfaceCount();

// How often a table operation was called since the last Reset. Adapter
// operations go by their field name ("enable", "get_profile_interface"),
// GATT client and server operations by "client." or "server." and the field
// name ("client.scan", "server.add_service"). An unknown name gives 0.
int CallCount(const char* operation);

}  // namespace test_hal
