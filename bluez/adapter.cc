#include "adapter.h"

#include <string.h>

#include <algorithm>

#include "gatt.h"
#include "gatt_client.h"
#include "platform/log.h"
#include "properties.h"
#include "session.h"

namespace bt_bluez {
namespace {

// Takes `request` off `queue` if it is there.
void Forget(RequestQueue* queue,
            const std::shared_ptr<PropertyRequest>& request) {
  for (auto it = queue->begin(); it != queue->end(); ++it) {
    if (*it == request) {
      queue->erase(it);
      return;
    }
  }
}

// The first request of `queue` that is still open, or null.
std::shared_ptr<PropertyRequest> Front(const RequestQueue& queue) {
  for (const auto& request : queue) {
    if (!request->answered) return request;
  }
  return nullptr;
}

bool ReadBool(sd_bus_message* m, bool* out) {
  int b = 0;
  if (sd_bus_message_read(m, "v", "b", &b) < 0) return false;
  *out = b != 0;
  return true;
}

bool ReadText(sd_bus_message* m, std::string* out) {
  const char* text = nullptr;
  if (sd_bus_message_read(m, "v", "s", &text) < 0 || text == nullptr)
    return false;
  *out = text;
  return true;
}

void ReportBond(Session* s, bt_status_t status, const bt_bdaddr_t& address,
                bt_bond_state_t state) {
  s->Deliver([status, address, state](const bt_callbacks_t& cb) {
    if (cb.bond_state_changed_cb == nullptr) return;
    bt_bdaddr_t copy = address;
    cb.bond_state_changed_cb(status, &copy, state);
  });
}

void ReportAcl(Session* s, const bt_bdaddr_t& address, bool up) {
  s->Deliver([address, up](const bt_callbacks_t& cb) {
    if (cb.acl_state_changed_cb == nullptr) return;
    bt_bdaddr_t copy = address;
    cb.acl_state_changed_cb(
        BT_STATUS_SUCCESS, &copy,
        up ? BT_ACL_STATE_CONNECTED : BT_ACL_STATE_DISCONNECTED);
  });
}

// The set of bonded devices changed (rule 47): the devices the stack lists
// Paired.
void ReportBondedDevices(Session* s) {
  std::vector<bt_bdaddr_t> bonded;
  for (const auto& entry : s->devices) {
    if (entry.second.paired) bonded.push_back(entry.second.address);
  }
  PropertyRecords records = AdapterRecords(s->adapter_props, bonded,
                                           BT_PROPERTY_ADAPTER_BONDED_DEVICES);
  s->Deliver([records](const bt_callbacks_t& cb) mutable {
    if (cb.adapter_properties_cb == nullptr) return;
    std::vector<bt_property_t> view = records.View();
    cb.adapter_properties_cb(BT_STATUS_SUCCESS, static_cast<int>(view.size()),
                             view.data());
  });
}

// Ends the bond attempt with `address` with its one outcome (rule 43); a
// question of it still open is void.
void EndBond(Session* s, const bt_bdaddr_t& address, bt_status_t status,
             bt_bond_state_t state) {
  const std::string key = AddressText(address);
  s->bonds.erase(key);
  VoidQuestion(s, key);
  s->ChangeBondFlags(
      address, state == BT_BOND_STATE_BONDED ? unsigned{Session::kPaired} : 0u,
      Session::kBonding | Session::kPinAsked | Session::kSspAsked);
  ReportBond(s, status, address, state);
  if (state == BT_BOND_STATE_BONDED) ReportBondedDevices(s);
}

// A failed attempt's status: the stack answers a pairing whose question the
// caller refused with AuthenticationFailed, as for a wrong key (the refusal
// is a negative reply to the kernel, src/device.c pincode_cb, confirm_cb,
// passkey_cb); the bridge knows it was a refusal: rejected (rule 43).
bt_status_t FailureStatus(const Session::BondAttempt& attempt,
                          bt_status_t status) {
  return attempt.declined && status == BT_STATUS_AUTH_FAILURE
             ? BT_STATUS_AUTH_REJECTED
             : status;
}

// Every bond attempt in progress ends with `status`.
void EndBonds(Session* s, bt_status_t status) {
  std::vector<bt_bdaddr_t> ending;
  for (const auto& entry : s->bonds) {
    bt_bdaddr_t address;
    if (ParseAddress(entry.first, &address)) ending.push_back(address);
  }
  for (const bt_bdaddr_t& address : ending)
    EndBond(s, address, status, BT_BOND_STATE_NONE);
  s->bonds.clear();
}

// Every link reported up is reported down.
void EndLinks(Session* s) {
  for (auto& entry : s->devices) {
    if (!entry.second.acl_up) continue;
    entry.second.acl_up = false;
    ReportAcl(s, entry.second.address, false);
  }
}

// Switching off: the bonds in progress end first, then the GATT
// connections close, then each link is reported down (rule 49).
void EndBondsAndLinks(Session* s) {
  EndBonds(s, BT_STATUS_FAIL);
  GattCloseAllConnections(s);
  EndLinks(s);
}

void ReportState(Session* s, bt_state_t state) {
  // Bonds, GATT connections and links end before the adapter is reported
  // off.
  if (state == BT_STATE_OFF) EndBondsAndLinks(s);
  s->Deliver([state](const bt_callbacks_t& cb) {
    if (cb.adapter_state_changed_cb != nullptr)
      cb.adapter_state_changed_cb(state);
  });
}

void AnswerPower(Session* s, const std::shared_ptr<PropertyRequest>& request) {
  if (request->answered) return;
  request->answered = true;
  Forget(&s->power_requests, request);
  ReportState(s, s->powered ? BT_STATE_ON : BT_STATE_OFF);
}

void ReportName(Session* s, bt_status_t status) {
  // Whole characters only, and room for the terminating NUL.
  const std::string name = CutUtf8(s->alias, BT_BDNAME_LENGTH - 1);
  s->Deliver([status, name](const bt_callbacks_t& cb) {
    if (cb.adapter_properties_cb == nullptr) return;
    bt_bdname_t value{};
    memcpy(value.name, name.data(), name.size());
    bt_property_t property{BT_PROPERTY_BDNAME, static_cast<int>(name.size()),
                           &value};
    // An empty name still is a name: one NUL byte.
    if (property.len == 0) property.len = 1;
    cb.adapter_properties_cb(status, 1, &property);
  });
}

void AnswerName(Session* s, const std::shared_ptr<PropertyRequest>& request,
                bt_status_t status) {
  if (request->answered) return;
  request->answered = true;
  Forget(&s->name_requests, request);
  if (status == BT_STATUS_SUCCESS) {
    ReportName(s, status);
  } else {
    s->Deliver([status](const bt_callbacks_t& cb) {
      if (cb.adapter_properties_cb != nullptr)
        cb.adapter_properties_cb(status, 0, nullptr);
    });
  }
}

void ReportDiscovery(Session* s, bool started) {
  s->reported_discovering = started;
  const bt_discovery_state_t state =
      started ? BT_DISCOVERY_STARTED : BT_DISCOVERY_STOPPED;
  s->Deliver([state](const bt_callbacks_t& cb) {
    if (cb.discovery_state_changed_cb != nullptr)
      cb.discovery_state_changed_cb(state);
  });
}

// Answers a start or cancel request with the state of this client's
// session.
void AnswerDiscovery(Session* s,
                     const std::shared_ptr<PropertyRequest>& request) {
  if (request->answered) return;
  request->answered = true;
  Forget(&s->discovery_requests, request);
  ReportDiscovery(s, s->own_discovering && s->inquiry_wanted);
}

// This client's session ended at the stack (switched off, adapter gone):
// a started discovery is reported stopped, open requests answered.
void EndOwnDiscovery(Session* s) {
  const bool was_reported = s->reported_discovering;
  s->discovery_owned = false;
  s->own_discovering = false;
  s->discovery_le_only = false;
  s->inquiry_wanted = false;
  s->scan_reporting = false;
  bool answered = false;
  while (auto front = Front(s->discovery_requests)) {
    AnswerDiscovery(s, front);
    answered = true;
  }
  if (!answered && was_reported) ReportDiscovery(s, false);
}

void SetDiscoveryFilter(Session* s, bool le_only) {
  s->discovery_le_only = le_only;
  // The filter applies to this client's session only (the stack merges the
  // clients' filters).
  s->Call(
      s->adapter_path, kAdapterIface, "SetDiscoveryFilter",
      "Adapter1.SetDiscoveryFilter",
      [le_only](sd_bus_message* m) {
        if (le_only)
          return sd_bus_message_append(m, "a{sv}", 1, "Transport", "s", "le");
        return sd_bus_message_append(m, "a{sv}", 0);
      },
      nullptr);
}

}  // namespace

void AdapterFound(Session* s, const std::string& path,
                  const PropertyMap& props) {
  s->adapter_path = path;
  s->adapter_props = props;
  auto it = props.find("Powered");
  s->powered = it != props.end() && it->second.number != 0;
  it = props.find("Discovering");
  s->discovering = it != props.end() && it->second.number != 0;
  it = props.find("Alias");
  s->alias = it != props.end() ? it->second.text : std::string();
  LOG_INFO(kLogTag, "using adapter %s (%s, %s)", path.c_str(), s->alias.c_str(),
           s->powered ? "on" : "off");
}

void AdapterChanged(Session* s, const PropertyMap& changed) {
  // A property signal answers the first open request that asked for the
  // value it carries; otherwise it is reported only when the value really
  // changed, so a repeated signal is never reported twice.
  for (const auto& entry : changed)
    s->adapter_props[entry.first] = entry.second;
  auto it = changed.find("Powered");
  if (it != changed.end()) {
    const bool value = it->second.number != 0;
    const bool differs = value != s->powered;
    s->powered = value;
    // Switching off ends every discovery session: that is reported first,
    // so that the answer to disable is the last report the switch-off
    // causes.
    if (!value) EndOwnDiscovery(s);
    auto front = Front(s->power_requests);
    if (front != nullptr && front->want_bool == value) {
      AnswerPower(s, front);
    } else if (differs && front == nullptr) {
      // While a switch is asked for, a change the other way (a switch
      // asked earlier, by an ended bring-up or another client, completing)
      // is not an answer: the request's answer reports the state.
      ReportState(s, value ? BT_STATE_ON : BT_STATE_OFF);
    }
  }
  it = changed.find("Alias");
  if (it != changed.end()) {
    const bool differs = it->second.text != s->alias;
    s->alias = it->second.text;
    auto front = Front(s->name_requests);
    if (front != nullptr && front->want_text == s->alias) {
      AnswerName(s, front, BT_STATUS_SUCCESS);
    } else if (differs) {
      ReportName(s, BT_STATUS_SUCCESS);
    }
  }
  it = changed.find("Discovering");
  if (it != changed.end()) {
    s->discovering = it->second.number != 0;
    // The adapter's flag: true while any client discovers. Its end means
    // every session ended, this client's too.
    if (!s->discovering && s->own_discovering) EndOwnDiscovery(s);
  }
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

void LoseAdapter(Session* s, const char* why) {
  if (s->adapter_path.empty()) return;
  LOG_WARN(kLogTag,
           "%s: adapter %s is gone; operations fail with BT_STATUS_NOT_READY "
           "until it is back",
           why, s->adapter_path.c_str());
  s->SetStackPresent(false);
  s->adapter_path.clear();
  // The bonds in progress, the connections and the links end with the
  // adapter, in the order of a switch-off.
  EndBonds(s, BT_STATUS_NOT_READY);
  GattCloseAllConnections(s);
  EndLinks(s);
  s->devices.clear();
  s->MirrorClear();
  // The scan is kept wanted: it is resumed when the adapter is back.
  const bool scan = s->scan_wanted;
  EndOwnDiscovery(s);
  s->scan_wanted = scan;
  s->discovering = false;
  ForgetGattRegistrations(s);
  DropAgent(s, false);
  // What the caller saw of the adapter ends with it.
  if (s->powered) {
    s->powered = false;
    ReportState(s, BT_STATE_OFF);
  }
  // Open requests are answered by the error replies of their calls.
}

void AdapterBack(Session* s) {
  // The adapter was reported off when it went away.
  if (s->powered) ReportState(s, BT_STATE_ON);
  if (s->scan_wanted) {
    if (s->powered) {
      LOG_INFO(kLogTag, "resuming the GATT scan on %s",
               s->adapter_path.c_str());
      s->scan_reporting = true;
      StartDiscoverySession(s, true);
    } else {
      LOG_WARN(kLogTag,
               "the GATT scan ended: adapter %s came back switched off (start "
               "the scan again "
               "once it is on)",
               s->adapter_path.c_str());
      s->scan_wanted = false;
    }
  }
  RestoreGatt(s);
}

void StartDiscoverySession(Session* s, bool le_only) {
  if (s->discovery_owned) {
    // An inquiry joining a low-energy scan widens the filter.
    if (!le_only && s->discovery_le_only) SetDiscoveryFilter(s, false);
    return;
  }
  s->discovery_owned = true;
  SetDiscoveryFilter(s, le_only);
  s->Call(s->adapter_path, kAdapterIface, "StartDiscovery",
          "Adapter1.StartDiscovery", nullptr,
          [s](sd_bus_message*, const sd_bus_error* error) {
            // The stack answers once this client's session runs (before
            // its Discovering signal); the answer is the started state.
            if (error != nullptr) {
              s->discovery_owned = false;
              s->own_discovering = false;
              if (s->scan_wanted && s->scan_reporting) {
                LOG_WARN(kLogTag, "the GATT scan did not start");
              }
            } else if (s->discovery_owned) {
              s->own_discovering = true;
            }
            auto front = Front(s->discovery_requests);
            if (front != nullptr && front->want_bool) AnswerDiscovery(s, front);
          });
}

void StopDiscoverySessionIfUnused(Session* s) {
  if (!s->discovery_owned || s->inquiry_wanted || s->scan_wanted) return;
  s->discovery_owned = false;
  s->discovery_le_only = false;
  s->Call(s->adapter_path, kAdapterIface, "StopDiscovery",
          "Adapter1.StopDiscovery", nullptr,
          [s](sd_bus_message*, const sd_bus_error*) {
            // Stopped, or (an error) there was no session left to stop.
            if (!s->discovery_owned) s->own_discovering = false;
            auto front = Front(s->discovery_requests);
            if (front != nullptr && !front->want_bool)
              AnswerDiscovery(s, front);
          });
}

// --- Operations, called on the caller's thread through the module's
// tables. Each queues its work for the bus thread. ---

namespace {

// Sets Powered for `request`. The stack answers Busy while a switch asked
// earlier is still pending at the controller: then it is asked again every
// 100 ms, for at most the call bound in all (`waited_ms` so far).
void SetPowered(Session* s, const std::shared_ptr<PropertyRequest>& request,
                uint64_t waited_ms) {
  s->SetProperty(
      s->adapter_path, kAdapterIface, "Powered", 'b', request->want_bool, "",
      [s, request, waited_ms](sd_bus_message*, const sd_bus_error* error) {
        if (request->answered) return;
        if (error != nullptr && StatusFromError(error) == BT_STATUS_BUSY &&
            waited_ms + 100 <= s->settings().timeout_ms) {
          s->After(100, [s, request, waited_ms] {
            if (!request->answered && !s->adapter_path.empty())
              SetPowered(s, request, waited_ms + 100);
          });
          return;
        }
        if (error != nullptr || s->powered == request->want_bool) {
          AnswerPower(s, request);
          return;
        }
        // The reply came before the change: read the state.
        s->GetProperty(s->adapter_path, kAdapterIface, "Powered",
                       [s, request](sd_bus_message* m, const sd_bus_error* e) {
                         bool value = false;
                         if (e == nullptr && ReadBool(m, &value) &&
                             value == request->want_bool) {
                           if (!value) EndOwnDiscovery(s);
                           s->powered = value;
                         }
                         AnswerPower(s, request);
                       });
      });
}

}  // namespace

bt_status_t SessionEnable(Session* s, bool on) {
  return s->Post(on ? "enable" : "disable", [s, on] {
    auto request = std::make_shared<PropertyRequest>();
    request->want_bool = on;
    s->power_requests.push_back(request);
    SetPowered(s, request, 0);
  });
}

bt_status_t SessionGetName(Session* s) {
  return s->Post("get_adapter_property", [s] {
    s->GetProperty(s->adapter_path, kAdapterIface, "Alias",
                   [s](sd_bus_message* m, const sd_bus_error* error) {
                     if (error != nullptr) {
                       const bt_status_t status = StatusFromError(error);
                       s->Deliver([status](const bt_callbacks_t& cb) {
                         if (cb.adapter_properties_cb != nullptr) {
                           cb.adapter_properties_cb(status, 0, nullptr);
                         }
                       });
                       return;
                     }
                     std::string value;
                     if (ReadText(m, &value)) s->alias = value;
                     ReportName(s, BT_STATUS_SUCCESS);
                   });
  });
}

bt_status_t SessionSetName(Session* s, const std::string& asked) {
  // Cut here to what the stack keeps, on a whole character: the stack
  // would refuse a cut through one, and answer a longer name with an
  // alias that is not the one asked for.
  const std::string name = CutUtf8(asked, kStackNameBytes);
  if (name.size() < asked.size()) {
    LOG_INFO(kLogTag,
             "set_adapter_property: the name is cut to %zu bytes, the most "
             "the stack keeps",
             name.size());
  }
  return s->Post("set_adapter_property", [s, name] {
    auto request = std::make_shared<PropertyRequest>();
    request->want_text = name;
    s->name_requests.push_back(request);
    s->SetProperty(
        s->adapter_path, kAdapterIface, "Alias", 's', false, name,
        [s, request](sd_bus_message*, const sd_bus_error* error) {
          if (error != nullptr) {
            AnswerName(s, request, StatusFromError(error));
            return;
          }
          if (s->alias == request->want_text) {
            AnswerName(s, request, BT_STATUS_SUCCESS);
            return;
          }
          // The stack answers before the controller has taken the name;
          // the Alias change answers. Bounded: after the call bound, the
          // alias is read and answers.
          const uint32_t bound = s->settings().timeout_ms;
          s->After(bound, [s, request, bound] {
            if (request->answered || s->adapter_path.empty()) return;
            s->GetProperty(
                s->adapter_path, kAdapterIface, "Alias",
                [s, request, bound](sd_bus_message* m, const sd_bus_error* e) {
                  std::string value;
                  if (e == nullptr && ReadText(m, &value)) s->alias = value;
                  if (e != nullptr) {
                    AnswerName(s, request, StatusFromError(e));
                  } else if (s->alias == request->want_text) {
                    AnswerName(s, request, BT_STATUS_SUCCESS);
                  } else {
                    LOG_WARN(
                        kLogTag,
                        "set_adapter_property: the stack accepted the name "
                        "\"%s\" but still names the adapter \"%s\" after %u ms",
                        request->want_text.c_str(), s->alias.c_str(), bound);
                    AnswerName(s, request, BT_STATUS_FAIL);
                  }
                });
          });
        });
  });
}

namespace {

// The length of an inquiry: 8 units of 1.28 s.
constexpr uint64_t kInquiryMs = 10240;

// The inquiry ended by itself: reported stopped as a cancel is.
void EndInquiry(Session* s) {
  auto request = std::make_shared<PropertyRequest>();
  request->want_bool = false;
  s->discovery_requests.push_back(request);
  s->inquiry_wanted = false;
  if (!s->discovery_owned || s->scan_wanted) {
    AnswerDiscovery(s, request);
    return;
  }
  StopDiscoverySessionIfUnused(s);
}

}  // namespace

bt_status_t SessionDiscovery(Session* s, bool start) {
  return s->Post(start ? "start_discovery" : "cancel_discovery", [s, start] {
    auto request = std::make_shared<PropertyRequest>();
    request->want_bool = start;
    s->discovery_requests.push_back(request);
    if (start) {
      if (!s->inquiry_wanted) {
        for (auto& entry : s->devices) entry.second.found_reported = false;
        // The stack discovers until told to stop; an inquiry ends by
        // itself after its length (kInquiryMs), as if cancelled.
        const uint64_t inquiry = ++s->inquiry_serial;
        s->After(kInquiryMs, [s, inquiry] {
          if (!s->inquiry_wanted || s->inquiry_serial != inquiry ||
              s->adapter_path.empty()) {
            return;
          }
          LOG_INFO(kLogTag, "the inquiry ends after %u ms",
                   static_cast<unsigned>(kInquiryMs));
          EndInquiry(s);
        });
      }
      s->inquiry_wanted = true;
      const bool running = s->own_discovering;
      StartDiscoverySession(s, false);
      // This client's session already runs (a scan holds it).
      if (running) AnswerDiscovery(s, request);
    } else {
      s->inquiry_wanted = false;
      if (!s->discovery_owned || s->scan_wanted) {
        AnswerDiscovery(s, request);
        return;
      }
      StopDiscoverySessionIfUnused(s);
    }
  });
}

namespace {

void ReportAdapterFailure(Session* s, bt_status_t status) {
  s->Deliver([status](const bt_callbacks_t& cb) {
    if (cb.adapter_properties_cb != nullptr)
      cb.adapter_properties_cb(status, 0, nullptr);
  });
}

// Reads Adapter1 again and reports the records of `type` (0: all).
void ReadAndReportAdapter(Session* s, int type) {
  s->GetAllProperties(
      s->adapter_path, kAdapterIface,
      [s, type](sd_bus_message* m, const sd_bus_error* error) {
        PropertyMap props;
        if (error != nullptr || ReadProperties(m, &props) < 0) {
          ReportAdapterFailure(
              s, error != nullptr ? StatusFromError(error) : BT_STATUS_FAIL);
          return;
        }
        for (const auto& entry : props)
          s->adapter_props[entry.first] = entry.second;
        std::vector<bt_bdaddr_t> bonded;
        for (const auto& entry : s->devices) {
          if (entry.second.paired) bonded.push_back(entry.second.address);
        }
        PropertyRecords records =
            AdapterRecords(s->adapter_props, bonded, type);
        if (records.empty()) {
          LOG_WARN(kLogTag,
                   "get_adapter_property: the stack has no value of type %d",
                   type);
          ReportAdapterFailure(s, BT_STATUS_UNSUPPORTED);
          return;
        }
        s->Deliver([records](const bt_callbacks_t& cb) mutable {
          if (cb.adapter_properties_cb == nullptr) return;
          std::vector<bt_property_t> view = records.View();
          cb.adapter_properties_cb(BT_STATUS_SUCCESS,
                                   static_cast<int>(view.size()), view.data());
        });
      });
}

}  // namespace

bt_status_t SessionAdapterProperties(Session* s, int type) {
  return s->Post(type == 0 ? "get_adapter_properties" : "get_adapter_property",
                 [s, type] { ReadAndReportAdapter(s, type); });
}

bt_status_t SessionSetScanMode(Session* s, bt_scan_mode_t mode) {
  return s->Post("set_adapter_property", [s, mode] {
    s->SetProperty(s->adapter_path, kAdapterIface, "Discoverable", 'b',
                   mode == BT_SCAN_MODE_CONNECTABLE_DISCOVERABLE, "",
                   [s](sd_bus_message*, const sd_bus_error* error) {
                     // The stack answers once the mode is set
                     // (set_mode_complete); the read sees it.
                     if (error != nullptr) {
                       ReportAdapterFailure(s, StatusFromError(error));
                       return;
                     }
                     ReadAndReportAdapter(s, BT_PROPERTY_ADAPTER_SCAN_MODE);
                   });
  });
}

bt_status_t SessionSetDiscoveryTimeout(Session* s, uint32_t seconds) {
  return s->Post("set_adapter_property", [s, seconds] {
    s->SetUint32Property(
        s->adapter_path, kAdapterIface, "DiscoverableTimeout", seconds,
        [s](sd_bus_message*, const sd_bus_error* error) {
          if (error != nullptr) {
            ReportAdapterFailure(s, StatusFromError(error));
            return;
          }
          ReadAndReportAdapter(s, BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT);
        });
  });
}

namespace {

std::string DevicePath(Session* s, const bt_bdaddr_t& address) {
  for (const auto& entry : s->devices) {
    if (memcmp(entry.second.address.address, address.address, 6) == 0)
      return entry.first;
  }
  return std::string();
}

const char* BondName(BondOp op) {
  return op == BondOp::kCreate   ? "create_bond"
         : op == BondOp::kCancel ? "cancel_bond"
                                 : "remove_bond";
}

void Pair(Session* s, const std::string& path, const bt_bdaddr_t& address) {
  const std::string key = AddressText(address);
  Session::BondAttempt& attempt = s->bonds[key];
  attempt = Session::BondAttempt();
  attempt.local = true;
  attempt.serial = s->next_bond_serial++;
  const uint64_t serial = attempt.serial;
  ReportBond(s, BT_STATUS_SUCCESS, address, BT_BOND_STATE_BONDING);
  // The attempt still current, or null (ended by switch-off or a lost
  // link before the stack answered).
  auto current = [s, key, serial]() -> Session::BondAttempt* {
    auto it = s->bonds.find(key);
    return it != s->bonds.end() && it->second.serial == serial ? &it->second
                                                               : nullptr;
  };
  s->Call(
      path, kDeviceIface, "Pair", "Device1.Pair on " + path, nullptr,
      [s, path, address, current](sd_bus_message*, const sd_bus_error* error) {
        Session::BondAttempt* attempt = current();
        if (attempt == nullptr) return;
        if (error == nullptr) {
          EndBond(s, address, BT_STATUS_SUCCESS, BT_BOND_STATE_BONDED);
          return;
        }
        const bt_status_t status = StatusFromError(error);
        if (status != BT_STATUS_DONE) {
          EndBond(s, address, FailureStatus(*attempt, status),
                  BT_BOND_STATE_NONE);
          return;
        }
        // AlreadyExists: either the device is bonded, or (the stack's
        // "Already Paired" when a switch-off or a dropped link cuts the
        // pairing) it is not. Its Paired property tells.
        s->GetProperty(
            path, kDeviceIface, "Paired",
            [s, path, address, current](sd_bus_message* m,
                                        const sd_bus_error* e) {
              if (current() == nullptr) return;
              bool paired = false;
              if (e == nullptr && ReadBool(m, &paired) && paired) {
                EndBond(s, address, BT_STATUS_SUCCESS, BT_BOND_STATE_BONDED);
                return;
              }
              LOG_WARN(
                  kLogTag,
                  "create_bond: the pairing with %s ended without a bond (the "
                  "stack says it exists, but %s is not paired: the adapter "
                  "was switched off or the link dropped)",
                  AddressText(address).c_str(), path.c_str());
              EndBond(s, address, BT_STATUS_FAIL, BT_BOND_STATE_NONE);
            });
      },
      s->settings().pair_timeout_ms);
}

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

namespace {

// The checks that refuse a bond operation at once (rule 48), from the mirror
// of the bus thread's state: BT_STATUS_SUCCESS when the operation goes on.
// create_bond marks the attempt at once (`*marked`), so that a second one is
// refused even before the first has reached the bus thread.
bt_status_t RefuseBondAtOnce(Session* s, const bt_bdaddr_t& address, BondOp op,
                             bool* marked) {
  const std::string text = AddressText(address);
  if (!s->StackPresent()) {
    // Post refuses it as not ready.
  } else if (op == BondOp::kCreate) {
    const unsigned before = s->ChangeBondFlags(address, Session::kBonding, 0);
    if ((before & Session::kBonding) != 0) {
      LOG_WARN(kLogTag, "create_bond refused: a bond with %s is in progress",
               text.c_str());
      return BT_STATUS_BUSY;
    }
    if ((before & Session::kPaired) != 0) {
      s->ChangeBondFlags(address, 0, Session::kBonding);
      LOG_WARN(kLogTag, "create_bond refused: %s is bonded already",
               text.c_str());
      return BT_STATUS_DONE;
    }
    *marked = true;
    // A device the stack does not list has no attempt to cancel either,
    // but its create_bond ends at once, so that a cancel_bond right after
    // it would be refused or taken by a race: it is taken, and does
    // nothing (CancelBondOnBus).
  } else if (op == BondOp::kCancel && s->KnowsDevice(address) &&
             (s->BondFlags(address) & Session::kBonding) == 0) {
    LOG_WARN(kLogTag, "cancel_bond refused: no bond with %s is in progress",
             text.c_str());
    return BT_STATUS_DONE;
  } else if (op == BondOp::kRemove &&
             (s->BondFlags(address) & Session::kPaired) == 0) {
    LOG_WARN(kLogTag, "remove_bond refused: %s is not bonded", text.c_str());
    return BT_STATUS_DONE;
  }
  return BT_STATUS_SUCCESS;
}

// cancel_bond on the bus thread, for the device object at `path`.
void CancelBondOnBus(Session* s, const std::string& path,
                     const bt_bdaddr_t& address) {
  auto bond = s->bonds.find(AddressText(address));
  if (bond != s->bonds.end() && !bond->second.local) {
    // The stack cancels only the pairings its clients asked for
    // (cancel_pairing needs a bonding request); one the remote started is
    // refused through its open question, or ends with the link.
    bond->second.declined = true;
    VoidQuestion(s, bond->first);
    return;
  }
  // The pairing call's error reply reports the end of the bond attempt.
  s->Call(path, kDeviceIface, "CancelPairing",
          "Device1.CancelPairing on " + path, nullptr, nullptr);
}

// remove_bond on the bus thread, for the device object at `path`.
void RemoveBondOnBus(Session* s, const std::string& path,
                     const bt_bdaddr_t& address) {
  s->Call(
      s->adapter_path, kAdapterIface, "RemoveDevice",
      "Adapter1.RemoveDevice of " + path,
      [path](sd_bus_message* m) {
        return sd_bus_message_append(m, "o", path.c_str());
      },
      [s, path, address](sd_bus_message*, const sd_bus_error* error) {
        if (error != nullptr) {
          ReportBond(s, StatusFromError(error), address, BT_BOND_STATE_NONE);
          return;
        }
        // The device and its bond are gone, whether or not its
        // InterfacesRemoved came first.
        auto it = s->devices.find(path);
        if (it != s->devices.end()) it->second.paired = false;
        s->ChangeBondFlags(address, 0, Session::kPaired);
        ReportBond(s, BT_STATUS_SUCCESS, address, BT_BOND_STATE_NONE);
        ReportBondedDevices(s);
      });
}

// A bond operation on the bus thread.
void BondOnBus(Session* s, const bt_bdaddr_t& address, BondOp op) {
  const std::string path = DevicePath(s, address);
  if (path.empty() && op == BondOp::kCancel) {
    LOG_INFO(kLogTag, "cancel_bond: no pairing with %s in progress",
             AddressText(address).c_str());
    return;
  }
  if (path.empty()) {
    // The stack pairs only with a device it has an object for: one it has
    // discovered, stored or paired.
    LOG_WARN(kLogTag,
             "%s: the Bluetooth stack knows no device %s (discover it "
             "first); reported as "
             "BT_STATUS_RMT_DEV_DOWN",
             BondName(op), AddressText(address).c_str());
    if (op == BondOp::kCreate) {
      s->ChangeBondFlags(address, 0, Session::kBonding);
      ReportBond(s, BT_STATUS_RMT_DEV_DOWN, address, BT_BOND_STATE_NONE);
    }
    return;
  }
  switch (op) {
    case BondOp::kCreate:
      Pair(s, path, address);
      break;
    case BondOp::kCancel:
      CancelBondOnBus(s, path, address);
      break;
    case BondOp::kRemove:
      RemoveBondOnBus(s, path, address);
      break;
  }
}

}  // namespace

bt_status_t SessionBond(Session* s, const bt_bdaddr_t& address, BondOp op) {
  if (op == BondOp::kRemove && !s->KnowsDevice(address)) {
    LOG_WARN(kLogTag,
             "remove_bond refused: the Bluetooth stack knows no device %s",
             AddressText(address).c_str());
    return BT_STATUS_RMT_DEV_DOWN;
  }
  bool marked = false;
  const bt_status_t refused = RefuseBondAtOnce(s, address, op, &marked);
  if (refused != BT_STATUS_SUCCESS) return refused;
  const bt_status_t posted =
      s->Post(BondName(op), [s, address, op] { BondOnBus(s, address, op); });
  if (posted != BT_STATUS_SUCCESS && marked)
    s->ChangeBondFlags(address, 0, Session::kBonding);
  return posted;
}

void BondAsked(Session* s, const bt_bdaddr_t& address) {
  const std::string key = AddressText(address);
  if (s->bonds.count(key) != 0) return;
  // A question with no create_bond: the remote started pairing (rule 45).
  Session::BondAttempt& attempt = s->bonds[key];
  attempt.serial = s->next_bond_serial++;
  s->ChangeBondFlags(address, Session::kBonding, 0);
  ReportBond(s, BT_STATUS_SUCCESS, address, BT_BOND_STATE_BONDING);
}

void BondDeclined(Session* s, const bt_bdaddr_t& address) {
  auto it = s->bonds.find(AddressText(address));
  if (it != s->bonds.end()) it->second.declined = true;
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

}  // namespace bt_bluez
