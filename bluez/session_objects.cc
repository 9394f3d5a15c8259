// The stack's objects as the session follows them: the signals it
// subscribes to, the object list at the start and after a restart, and the
// added, removed and changed interfaces, each handed to the adapter, device
// or GATT side that keeps it.
#include "session.h"

#include <string.h>

#include <map>
#include <string>

#include "adapter.h"
#include "agent.h"
#include "gatt.h"
#include "gatt_client.h"
#include "platform/log.h"
#include "server_links.h"

namespace bt_bluez {

void Session::Subscribe() {
  // Signals of the stack by its well-known name; the bus resolves it to the
  // current owner. The matches are installed before the object list is
  // asked for, so no change falls between the list and the signals.
  sd_bus_match_signal_async(bus_, nullptr, kService, nullptr,
                            kObjectManagerIface, "InterfacesAdded",
                            OnInterfacesAdded, nullptr, this);
  sd_bus_match_signal_async(bus_, nullptr, kService, nullptr,
                            kObjectManagerIface, "InterfacesRemoved",
                            OnInterfacesRemoved, nullptr, this);
  sd_bus_match_signal_async(bus_, nullptr, kService, nullptr, kPropertiesIface,
                            "PropertiesChanged", OnPropertiesChanged, nullptr,
                            this);
  sd_bus_add_match_async(
      bus_, nullptr,
      "type='signal',sender='org.freedesktop.DBus',"
      "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
      "arg0='org.bluez'",
      OnNameOwnerChanged, nullptr, this);
}

namespace {

// Adapters and devices of the stack's object list, by path (sorted maps: the
// first adapter is the one with the lowest path).
struct ObjectList {
  std::map<std::string, PropertyMap> adapters;
  std::map<std::string, PropertyMap> devices;
};

// Reads a GetManagedObjects reply into `out`. Returns a negative errno when
// the reply cannot be read.
int ReadObjectList(sd_bus_message* m, ObjectList* out) {
  int r = sd_bus_message_enter_container(m, 'a', "{oa{sa{sv}}}");
  while (r > 0 &&
         (r = sd_bus_message_enter_container(m, 'e', "oa{sa{sv}}")) > 0) {
    const char* path = nullptr;
    if ((r = sd_bus_message_read(m, "o", &path)) < 0) break;
    if ((r = sd_bus_message_enter_container(m, 'a', "{sa{sv}}")) < 0) break;
    while ((r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
      const char* iface = nullptr;
      if ((r = sd_bus_message_read(m, "s", &iface)) < 0) break;
      PropertyMap props;
      if ((r = ReadProperties(m, &props)) < 0) break;
      if (strcmp(iface, kAdapterIface) == 0) out->adapters[path] = props;
      if (strcmp(iface, kDeviceIface) == 0) out->devices[path] = props;
      if ((r = sd_bus_message_exit_container(m)) < 0) break;
    }
    if (r < 0) break;
    sd_bus_message_exit_container(m);
    r = sd_bus_message_exit_container(m);
  }
  return r;
}

// The adapter the settings name (by path or by its last path element), or
// the first one when they name none; null, with the reason logged, when the
// stack has no such adapter.
const std::pair<const std::string, PropertyMap>* ChooseAdapter(
    const std::map<std::string, PropertyMap>& adapters,
    const std::string& wanted) {
  for (const auto& entry : adapters) {
    const std::string& path = entry.first;
    const std::string name = path.substr(path.rfind('/') + 1);
    if (wanted.empty() || wanted == path || wanted == name) return &entry;
  }
  std::string listed;
  for (const auto& entry : adapters)
    listed += (listed.empty() ? "" : ", ") + entry.first;
  if (wanted.empty()) {
    LOG_ERROR(kLogTag,
              "the Bluetooth stack has no adapter (no %s object); is "
              "an adapter "
              "plugged in and not blocked (rfkill)?",
              kAdapterIface);
  } else {
    LOG_ERROR(kLogTag,
              "the Bluetooth stack has no adapter \"%s\" "
              "(BT_BLUEZ_ADAPTER); it has: %s",
              wanted.c_str(), listed.empty() ? "none" : listed.c_str());
  }
  return nullptr;
}

}  // namespace

void Session::ListObjects(bool at_start) {
  Call("/", kObjectManagerIface, "GetManagedObjects",
       "ObjectManager.GetManagedObjects", nullptr,
       [this, at_start](sd_bus_message* m, const sd_bus_error* error) {
         if (error != nullptr) {
           LOG_ERROR(kLogTag,
                     "cannot list the objects of the Bluetooth stack (%s): %s; "
                     "is bluetoothd "
                     "running?",
                     kService,
                     error->message != nullptr ? error->message : error->name);
           if (at_start) StartMissed(StatusFromError(error));
           return;
         }
         ObjectList objects;
         const int r = ReadObjectList(m, &objects);
         if (r < 0) {
           LOG_ERROR(kLogTag,
                     "cannot read the object list of the Bluetooth stack: %s",
                     strerror(-r));
           if (at_start) FinishStart(BT_STATUS_FAIL);
           return;
         }
         const auto* chosen =
             ChooseAdapter(objects.adapters, settings_.adapter);
         if (chosen == nullptr) {
           if (at_start) StartMissed(BT_STATUS_NOT_READY);
           return;
         }
         const bool known = !adapter_path.empty();
         AdapterFound(this, chosen->first, chosen->second);
         for (const auto& entry : objects.devices)
           DeviceSeen(this, entry.first, entry.second, true);
         SetStackPresent(true);
         if (!known) RegisterAgent(this);
         if (at_start || awaiting_start_) {
           awaiting_start_ = false;
           FinishStart(BT_STATUS_SUCCESS);
         } else if (!known) {
           AdapterBack(this);
         }
       });
}

int Session::OnInterfacesAdded(sd_bus_message* m, void* userdata,
                               sd_bus_error*) {
  auto* self = static_cast<Session*>(userdata);
  const char* path = nullptr;
  if (sd_bus_message_read(m, "o", &path) < 0) return 0;
  if (sd_bus_message_enter_container(m, 'a', "{sa{sv}}") < 0) return 0;
  while (sd_bus_message_enter_container(m, 'e', "sa{sv}") > 0) {
    const char* iface = nullptr;
    PropertyMap props;
    if (sd_bus_message_read(m, "s", &iface) < 0 ||
        ReadProperties(m, &props) < 0)
      return 0;
    if (strcmp(iface, kDeviceIface) == 0) {
      DeviceSeen(self, path, props, true);
    } else if (strcmp(iface, kGattServiceIface) == 0) {
      GattServiceAdded(self, path);
    } else if (strcmp(iface, kAdapterIface) == 0 &&
               self->adapter_path.empty()) {
      // The adapter came back (or a first one appeared): list again.
      self->ListObjects(false);
    }
    sd_bus_message_exit_container(m);
  }
  return 0;
}

int Session::OnInterfacesRemoved(sd_bus_message* m, void* userdata,
                                 sd_bus_error*) {
  auto* self = static_cast<Session*>(userdata);
  const char* path = nullptr;
  if (sd_bus_message_read(m, "o", &path) < 0) return 0;
  if (sd_bus_message_enter_container(m, 'a', "s") < 0) return 0;
  const char* iface = nullptr;
  while (sd_bus_message_read(m, "s", &iface) > 0) {
    if (strcmp(iface, kAdapterIface) == 0 && self->adapter_path == path) {
      LoseAdapter(self, "the adapter was removed from the Bluetooth stack");
    } else if (strcmp(iface, kDeviceIface) == 0) {
      DeviceGone(self, path);
    } else if (strcmp(iface, kGattServiceIface) == 0) {
      GattServiceRemoved(self, path);
    }
  }
  return 0;
}

int Session::OnPropertiesChanged(sd_bus_message* m, void* userdata,
                                 sd_bus_error*) {
  auto* self = static_cast<Session*>(userdata);
  const char* path = sd_bus_message_get_path(m);
  const char* iface = nullptr;
  if (path == nullptr || sd_bus_message_read(m, "s", &iface) < 0) return 0;
  PropertyMap changed;
  if (ReadProperties(m, &changed) < 0) return 0;
  if (strcmp(iface, kAdapterIface) == 0 && self->adapter_path == path) {
    AdapterChanged(self, changed);
  } else if (strcmp(iface, kDeviceIface) == 0 &&
             self->devices.count(path) != 0) {
    DeviceSeen(self, path, changed, false);
    GattDeviceChanged(self, path, changed);
    ServerLinkChanged(self, path, changed);
    // A link's end is reported once its GATT connections have closed.
    DeviceLinkDown(self, path, changed);
  } else if (strcmp(iface, kCharacteristicIface) == 0) {
    GattCharacteristicChanged(self, path, changed);
  }
  return 0;
}

int Session::OnNameOwnerChanged(sd_bus_message* m, void* userdata,
                                sd_bus_error*) {
  auto* self = static_cast<Session*>(userdata);
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0)
    return 0;
  if (strcmp(name, kService) != 0) return 0;
  if (old_owner != nullptr && *old_owner != '\0') {
    LoseAdapter(self, "the Bluetooth stack (org.bluez) left the bus");
  }
  if (new_owner != nullptr && *new_owner != '\0') {
    LOG_INFO(kLogTag, "the Bluetooth stack (org.bluez) is on the bus again");
    self->ListObjects(false);
  }
  return 0;
}

}  // namespace bt_bluez
