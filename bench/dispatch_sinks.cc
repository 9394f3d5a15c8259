// The sinks' bodies, in a translation unit of their own: the code that calls
// them (the layer's callbacks, the baseline's walk) cannot see which
// override it reaches, so every side makes a real virtual call. (In the same
// file as the baseline's walk, the compiler would test for this one override
// and inline its body.)
#include "dispatch_subjects.h"

namespace bench {
namespace {

// Makes `value` look used to the optimiser without costing a memory write.
inline void Keep(int value) { asm volatile("" : : "r"(value) : "memory"); }

}  // namespace

void SinkAdapterObserver::AdapterStateChangedCallback(bt_state_t state) {
  Keep(state);
}

void SinkClientObserver::ListenCallback(
    bluetooth::hal::BluetoothGattInterface* /*gatt_iface*/, int status,
    int client_if) {
  Keep(status + client_if);
}

void SinkBaselineObserver::OnStateChanged(int state) { Keep(state); }

}  // namespace bench
