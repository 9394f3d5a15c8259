// The module record: the one exported symbol, and the Bluetooth device it
// opens.
#include <errno.h>
#include <string.h>

#include "adapter.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "stack.h"
#include "trace.h"

namespace bt_sim {
namespace {

const bt_interface_t* GetBluetoothInterface() {
  TraceCall("get_bluetooth_interface", "");
  return AdapterInterface();
}

// Nothing is released here: the device is the static object inside Device(), so it outlives a
// close and the next open hands out the same pointer.
int CloseDevice(bt_hal_device_t* device) {
  TraceCall("close", Arg("device", PointerText(device)));
  return 0;
}

// Declared ahead to break a cycle: OpenDevice needs Device(), Device() needs the module record,
// and the record's initializer needs OpenDevice.
bt_hal_device_t* Device();

int OpenDevice(const bt_hal_module_t* module, const char* device_id,
               bt_hal_device_t** device) {
  StackState& s = State();
  bool fail = false;
  {
    // The lock covers only the settings. The decision is copied into `fail`, so the tracing and
    // logging below run without the mutex.
    platform::MutexLock lock(s.mutex);
    // Malformed settings are reported by init, which refuses to start.
    if (LoadSettingsForOpen(s)) fail = s.settings.fail == FailStep::kOpen;
  }
  TraceCall("open",
            Arg("device_id",
                device_id != nullptr
                    ? QuotedText(reinterpret_cast<const uint8_t*>(device_id),
                                 strlen(device_id))
                    : std::string("null")));
  if (device == nullptr) {
    LOG_WARN(kLogTag, "open refused: the device pointer is null");
    return -EINVAL;
  }
  *device = nullptr;
  // The null test must come before strcmp, which may not be given a null pointer. From here on a
  // refused open leaves the caller's pointer null.
  if (device_id == nullptr || strcmp(device_id, BT_STACK_MODULE_ID) != 0) {
    LOG_WARN(kLogTag, "open refused: no device \"%s\"",
             device_id != nullptr ? device_id : "(null)");
    return -ENODEV;
  }
  // Checked after the arguments, so an unknown id still gives -ENODEV when BT_SIM_FAIL=open is
  // set.
  if (fail) {
    LOG_WARN(
        kLogTag,
        "open refused: the device fails to open on purpose (BT_SIM_FAIL=open)");
    return -EIO;
  }
  *device = Device();
  return 0;
}

}  // namespace
}  // namespace bt_sim

extern "C" BT_HAL_EXPORT const bt_hal_module_t BT_HAL_MODULE_SYMBOL = {
    sizeof(bt_hal_module_t), BT_HAL_ABI_VERSION,
    BT_HARDWARE_MODULE_ID,   "simulated Bluetooth stack",
    bt_sim::OpenDevice,      "bt_conformance developers",
    BT_SIM_VERSION,
};

namespace bt_sim {
namespace {

bt_hal_device_t* Device() {
  static bt_hal_device_t device = {
      sizeof(bt_hal_device_t),
      &BT_HAL_MODULE_SYMBOL,
      GetBluetoothInterface,
      CloseDevice,
  };
  return &device;
}

}  // namespace
}  // namespace bt_sim
