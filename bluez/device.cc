// The devices of the adapter side: each followed Device1 property, a
// device's end, its link's end, and the remote device operations.
#include "adapter.h"

#include <string.h>

#include <algorithm>

#include "adapter_parts.h"
#include "platform/log.h"
#include "properties.h"
#include "session.h"

namespace bt_bluez {

void ReportAcl(Session* s, const bt_bdaddr_t& address, bool up) {
  s->Deliver([address, up](const bt_callbacks_t& cb) {
    if (cb.acl_state_changed_cb == nullptr) return;
    bt_bdaddr_t copy = address;
    cb.acl_state_changed_cb(
        BT_STATUS_SUCCESS, &copy,
        up ? BT_ACL_STATE_CONNECTED : BT_ACL_STATE_DISCONNECTED);
  });
}

std::string DevicePath(Session* s, const bt_bdaddr_t& address) {
  for (const auto& entry : s->devices) {
    if (memcmp(entry.second.address.address, address.address, 6) == 0)
      return entry.first;
  }
  return std::string();
}

namespace {

// One handler per device property the bridge follows; each runs when the
// property is in a device's added or changed set. `created`: the device
// object is new to the bridge.

// Up: reported at once, before the pairing's questions (rule 46). Down: a
// bond attempt on the link ends with it; the report of the link itself
// waits for the GATT connections (DeviceLinkDown).
void DeviceConnectedChanged(Session* s, Device* device, bool connected) {
  if (connected == device->connected) return;
  device->connected = connected;
  if (device->connected) {
    if (!device->acl_up) ReportAcl(s, device->address, true);
    device->acl_up = true;
    return;
  }
  auto bond = s->bonds.find(AddressText(device->address));
  if (bond != s->bonds.end()) {
    // The stack answers a local pairing's failure before the link drops
    // (the kernel reports the authentication failure first); a pairing the
    // remote started has no other end to see.
    EndBond(s, device->address,
            bond->second.declined ? BT_STATUS_AUTH_REJECTED : BT_STATUS_FAIL,
            BT_BOND_STATE_NONE);
  }
}

void DevicePairedChanged(Session* s, Device* device, bool paired,
                         bool created) {
  const bool was = device->paired;
  device->paired = paired;
  s->ChangeBondFlags(device->address,
                     device->paired ? unsigned{Session::kPaired} : 0u,
                     device->paired ? 0u : unsigned{Session::kPaired});
  if (created || was == device->paired) return;
  auto bond = s->bonds.find(AddressText(device->address));
  if (bond == s->bonds.end()) {
    // Paired or unpaired by another client or by the stack itself.
    ReportBondedDevices(s);
  } else if (device->paired && !bond->second.local) {
    // A pairing the remote started completed: the stack tells it by Paired
    // alone (src/device.c device_bonding_complete with no bonding request).
    EndBond(s, device->address, BT_STATUS_SUCCESS, BT_BOND_STATE_BONDED);
  }
  // A create_bond's outcome comes with the Pair reply, after Paired.
}

// A device heard during this client's inquiry: found, once per inquiry.
void ReportFoundOnce(Session* s, Device* device) {
  if (!s->inquiry_wanted || !s->own_discovering || device->found_reported)
    return;
  device->found_reported = true;
  PropertyRecords records = DeviceRecords(device->props, 0);
  const bt_bdaddr_t address = device->address;
  // Its properties first, then the find (rule 42).
  s->Deliver([records, address](const bt_callbacks_t& cb) mutable {
    if (cb.remote_device_properties_cb == nullptr) return;
    std::vector<bt_property_t> view = records.View();
    bt_bdaddr_t copy = address;
    cb.remote_device_properties_cb(BT_STATUS_SUCCESS, &copy,
                                   static_cast<int>(view.size()), view.data());
  });
  s->Deliver([records](const bt_callbacks_t& cb) mutable {
    if (cb.device_found_cb == nullptr) return;
    std::vector<bt_property_t> view = records.View();
    cb.device_found_cb(static_cast<int>(view.size()), view.data());
  });
}

// A device heard while scanning: a scan result, with the advertising data
// rebuilt from what the stack parsed (its name as a local name element).
void ReportScanResult(Session* s, const Device& device) {
  if (!s->scan_reporting) return;
  const bt_bdaddr_t address = device.address;
  const int rssi = device.rssi;
  // One element in the 31 bytes of advertising data: length, type and at
  // most 29 bytes of whole characters; a cut name is a shortened name.
  const std::string name = CutUtf8(device.name, 29);
  const bool shortened = name.size() < device.name.size();
  s->DeliverClient(
      [address, rssi, name, shortened](const btgatt_client_callbacks_t& cb) {
        if (cb.scan_result_cb == nullptr) return;
        uint8_t data[62] = {0};
        if (!name.empty()) {
          data[0] = static_cast<uint8_t>(name.size() + 1);
          data[1] = shortened ? 0x08 : 0x09;  // shortened / complete local name
          std::copy(name.begin(), name.end(), &data[2]);
        }
        bt_bdaddr_t copy = address;
        cb.scan_result_cb(&copy, rssi, data);
      });
}

void DeviceRssiChanged(Session* s, Device* device, int rssi) {
  device->has_rssi = true;
  device->rssi = rssi;
  ReportFoundOnce(s, device);
  ReportScanResult(s, *device);
}

}  // namespace

void DeviceSeen(Session* s, const std::string& path, const PropertyMap& props,
                bool added) {
  auto it = props.find("Adapter");
  auto found = s->devices.find(path);
  const bool created = found == s->devices.end();
  if (created) {
    if (!added || it == props.end() || it->second.text != s->adapter_path)
      return;
    found = s->devices.emplace(path, Device()).first;
  }
  Device& device = found->second;
  for (const auto& entry : props) device.props[entry.first] = entry.second;
  it = props.find("Address");
  if (it != props.end() && ParseAddress(it->second.text, &device.address)) {
    s->MirrorAdd(device.address);
  }
  it = props.find("Alias");
  if (it != props.end()) device.name = it->second.text;
  it = props.find("Connected");
  if (it != props.end()) {
    DeviceConnectedChanged(s, &device, it->second.number != 0);
  }
  it = props.find("Paired");
  if (it != props.end()) {
    DevicePairedChanged(s, &device, it->second.number != 0, created);
  }
  it = props.find("RSSI");
  if (it != props.end()) {
    DeviceRssiChanged(s, &device, static_cast<int>(it->second.number));
  }
}

void DeviceGone(Session* s, const std::string& path) {
  auto it = s->devices.find(path);
  if (it == s->devices.end()) return;
  s->MirrorRemove(it->second.address);
  s->ChangeBondFlags(it->second.address, 0, Session::kPaired);
  // Removing a device ends its link (src/device.c device_remove
  // disconnects it); the object goes with no Connected change.
  if (it->second.acl_up) ReportAcl(s, it->second.address, false);
  s->devices.erase(it);
}

void DeviceLinkDown(Session* s, const std::string& path,
                    const PropertyMap& changed) {
  auto it = changed.find("Connected");
  if (it == changed.end() || it->second.number != 0) return;
  auto device = s->devices.find(path);
  if (device == s->devices.end() || device->second.connected ||
      !device->second.acl_up)
    return;
  device->second.acl_up = false;
  ReportAcl(s, device->second.address, false);
}

namespace {

void ReportRemote(Session* s, bt_status_t status, const bt_bdaddr_t& address,
                  PropertyRecords records) {
  s->Deliver([status, address, records](const bt_callbacks_t& cb) mutable {
    if (cb.remote_device_properties_cb == nullptr) return;
    bt_bdaddr_t copy = address;
    std::vector<bt_property_t> view = records.View();
    cb.remote_device_properties_cb(status, &copy, static_cast<int>(view.size()),
                                   view.empty() ? nullptr : view.data());
  });
}

}  // namespace

bt_status_t SessionRemoteProperties(Session* s, const bt_bdaddr_t& address,
                                    int type) {
  return s->Post(
      type == 0 ? "get_remote_device_properties" : "get_remote_device_property",
      [s, address, type] {
        const std::string path = DevicePath(s, address);
        if (path.empty()) {
          LOG_WARN(kLogTag,
                   "get_remote_device_properties: the Bluetooth stack knows no "
                   "device %s",
                   AddressText(address).c_str());
          ReportRemote(s, BT_STATUS_RMT_DEV_DOWN, address, PropertyRecords());
          return;
        }
        s->GetAllProperties(
            path, kDeviceIface,
            [s, path, address, type](sd_bus_message* m,
                                     const sd_bus_error* error) {
              PropertyMap props;
              if (error != nullptr || ReadProperties(m, &props) < 0) {
                ReportRemote(
                    s,
                    error != nullptr ? StatusFromError(error) : BT_STATUS_FAIL,
                    address, PropertyRecords());
                return;
              }
              auto it = s->devices.find(path);
              if (it != s->devices.end()) {
                for (const auto& entry : props)
                  it->second.props[entry.first] = entry.second;
              }
              PropertyRecords records = DeviceRecords(
                  it != s->devices.end() ? it->second.props : props, type);
              const bt_status_t status =
                  records.empty() ? BT_STATUS_UNSUPPORTED : BT_STATUS_SUCCESS;
              ReportRemote(s, status, address, std::move(records));
            });
      });
}

bt_status_t SessionSetFriendlyName(Session* s, const bt_bdaddr_t& address,
                                   const std::string& name) {
  return s->Post("set_remote_device_property", [s, address, name] {
    const std::string path = DevicePath(s, address);
    if (path.empty()) {
      LOG_WARN(
          kLogTag,
          "set_remote_device_property: the Bluetooth stack knows no device %s",
          AddressText(address).c_str());
      ReportRemote(s, BT_STATUS_RMT_DEV_DOWN, address, PropertyRecords());
      return;
    }
    s->SetProperty(
        path, kDeviceIface, "Alias", 's', false, name,
        [s, path, address](sd_bus_message*, const sd_bus_error* error) {
          if (error != nullptr) {
            ReportRemote(s, StatusFromError(error), address, PropertyRecords());
            return;
          }
          s->GetAllProperties(
              path, kDeviceIface,
              [s, path, address](sd_bus_message* m, const sd_bus_error* e) {
                PropertyMap props;
                if (e != nullptr || ReadProperties(m, &props) < 0) {
                  ReportRemote(
                      s, e != nullptr ? StatusFromError(e) : BT_STATUS_FAIL,
                      address, PropertyRecords());
                  return;
                }
                auto it = s->devices.find(path);
                if (it != s->devices.end()) {
                  for (const auto& entry : props)
                    it->second.props[entry.first] = entry.second;
                }
                ReportRemote(
                    s, BT_STATUS_SUCCESS, address,
                    DeviceRecords(props, BT_PROPERTY_REMOTE_FRIENDLY_NAME));
              });
        });
  });
}

}  // namespace bt_bluez
