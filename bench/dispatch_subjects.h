// What the dispatch benchmarks fire: the interface layer's adapter and GATT
// callbacks, reached through the records that the test-only HAL module
// received, and a bare baseline with the same call shape.
//
// The layer is brought up once per process on the test-only module
// (BT_HAL_MODULE points at it) with tracing off for both interface sources,
// and stays up until TearDownLayer. Observers are registered and withdrawn
// by the benchmarks around their timed loops.
//
// Baseline: a std::shared_mutex taken shared, a walk over a std::vector of
// observer pointers with one virtual call each, and the unlock. It is reached
// through a function pointer, as the layer's callbacks are reached through
// the HAL's record, so both sides pay the same indirect call. The sinks'
// bodies are in dispatch_sinks.cc, out of every caller's sight, so that the
// baseline's virtual call is really made (run-bench.sh checks its code for
// the indirect call).
//
// Thread model: BringUpLayer, TearDownLayer and the Set*Observers functions
// run on one thread while no dispatch is running; the Fire* functions may run
// on any number of threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "bthal/hal.h"
#include "service/hal/bluetooth_gatt_interface.h"
#include "service/hal/bluetooth_interface.h"

namespace bench {

// An adapter observer whose state callback does the least work that the
// compiler cannot remove.
class SinkAdapterObserver
    : public bluetooth::hal::BluetoothInterface::Observer {
 public:
  void AdapterStateChangedCallback(bt_state_t state) override;
};

// A GATT client observer whose listen callback does the same.
class SinkClientObserver
    : public bluetooth::hal::BluetoothGattInterface::ClientObserver {
 public:
  void ListenCallback(bluetooth::hal::BluetoothGattInterface* gatt_iface,
                      int status, int client_if) override;
};

// The baseline's observer interface and its sink.
class BaselineObserver {
 public:
  virtual ~BaselineObserver() = default;
  virtual void OnStateChanged(int state) = 0;
};

class SinkBaselineObserver : public BaselineObserver {
 public:
  void OnStateChanged(int state) override;
};

// Loads the test-only module and initialises both interfaces. Returns false
// (and says why on standard error) when the layer could not be brought up.
bool BringUpLayer();
void TearDownLayer();

// Replaces the registered observers by `count` fresh sinks of each kind:
// adapter observers, GATT client observers and baseline observers.
void SetObserverCount(size_t count);

// One dispatch each. FireAdapter calls the adapter record's
// adapter_state_changed_cb(BT_STATE_ON); FireGatt the GATT client record's
// listen_cb; FireBaseline the baseline through its function pointer.
void FireAdapter();
void FireGatt();
void FireBaseline();

}  // namespace bench
