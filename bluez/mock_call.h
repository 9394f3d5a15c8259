// One call of the mocked stack's own control methods (org.bluez.Mock on /,
// bluez/testing/bluez_mock.py), on a private connection to the system bus:
// the bridge's peer and remote device control tables drive the mock's
// remote devices through them.
#pragma once

#include <systemd/sd-bus.h>

#include <functional>

#include "bthal/bluetooth.h"

namespace bt_bluez {

// Calls `member` of the mock; `append` adds the arguments, `read` parses
// the reply (either may be empty). Returns 0, -EINVAL when the mock
// answered InvalidArguments, or -ENODEV when the bus, the mock or the
// method is missing (a real stack).
int CallMock(const char* member,
             const std::function<int(sd_bus_message*)>& append,
             const std::function<int(sd_bus_message*)>& read);

// Waits, within the call bound, until the running bring-up's device table
// lists `address` (the stack signals a new device on the bridge's own
// connection, which its bus thread reads in its own time); false when there
// is no bring-up or the device is not listed by then.
bool AwaitDeviceListed(const bt_bdaddr_t& address);

}  // namespace bt_bluez
