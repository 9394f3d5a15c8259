// The adapter side: power, name, discovery, bonding, and the state reports
// that come from the stack's properties.
#include <string.h>

#include <algorithm>

#include "platform/log.h"
#include "session.h"

namespace bt_bluez {
namespace {

// Takes `request` off `queue` if it is there.
void Forget(RequestQueue* queue, const std::shared_ptr<PropertyRequest>& request) {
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
  if (sd_bus_message_read(m, "v", "s", &text) < 0 || text == nullptr) return false;
  *out = text;
  return true;
}

}  // namespace

void Session::OnAdapterFound(const std::string& path, const PropertyMap& props) {
  adapter_path = path;
  auto it = props.find("Powered");
  powered = it != props.end() && it->second.number != 0;
  it = props.find("Discovering");
  discovering = it != props.end() && it->second.number != 0;
  it = props.find("Alias");
  alias = it != props.end() ? it->second.text : std::string();
  LOG_INFO(kLogTag, "using adapter %s (%s, %s)", path.c_str(), alias.c_str(),
           powered ? "on" : "off");
}

void Session::AnswerPower(const std::shared_ptr<PropertyRequest>& request) {
  if (request->answered) return;
  request->answered = true;
  Forget(&power_requests, request);
  const bt_state_t state = powered ? BT_STATE_ON : BT_STATE_OFF;
  Deliver([state](const bt_callbacks_t& cb) {
    if (cb.adapter_state_changed_cb != nullptr) cb.adapter_state_changed_cb(state);
  });
}

void Session::ReportName(bt_status_t status) {
  std::string name = alias.substr(0, BT_BDNAME_LENGTH - 1);
  Deliver([status, name](const bt_callbacks_t& cb) {
    if (cb.adapter_properties_cb == nullptr) return;
    bt_bdname_t value{};
    memcpy(value.name, name.data(), name.size());
    bt_property_t property{BT_PROPERTY_BDNAME, static_cast<int>(name.size()), &value};
    // An empty name still is a name: one NUL byte.
    if (property.len == 0) property.len = 1;
    cb.adapter_properties_cb(status, 1, &property);
  });
}

void Session::AnswerName(const std::shared_ptr<PropertyRequest>& request, bt_status_t status) {
  if (request->answered) return;
  request->answered = true;
  Forget(&name_requests, request);
  if (status == BT_STATUS_SUCCESS) {
    ReportName(status);
  } else {
    Deliver([status](const bt_callbacks_t& cb) {
      if (cb.adapter_properties_cb != nullptr) cb.adapter_properties_cb(status, 0, nullptr);
    });
  }
}

void Session::AnswerDiscovery(const std::shared_ptr<PropertyRequest>& request) {
  if (request->answered) return;
  request->answered = true;
  Forget(&discovery_requests, request);
  const bt_discovery_state_t state = discovering ? BT_DISCOVERY_STARTED : BT_DISCOVERY_STOPPED;
  Deliver([state](const bt_callbacks_t& cb) {
    if (cb.discovery_state_changed_cb != nullptr) cb.discovery_state_changed_cb(state);
  });
}

void Session::OnAdapterChanged(const PropertyMap& changed) {
  // A property signal answers the first open request that asked for the
  // value it carries; otherwise it is reported only when the value really
  // changed, so a repeated signal is never reported twice.
  auto it = changed.find("Powered");
  if (it != changed.end()) {
    const bool value = it->second.number != 0;
    const bool differs = value != powered;
    powered = value;
    // Switching off ends discovery: that is reported first, so that the
    // answer to disable is the last report the switch-off causes (the
    // stack's own Discovering change then repeats a known value).
    if (!value && discovering) {
      PropertyMap stopped;
      stopped["Discovering"].type = 'b';
      OnAdapterChanged(stopped);
    }
    auto front = Front(power_requests);
    if (front != nullptr && front->want_bool == value) {
      AnswerPower(front);
    } else if (differs) {
      const bt_state_t state = value ? BT_STATE_ON : BT_STATE_OFF;
      Deliver([state](const bt_callbacks_t& cb) {
        if (cb.adapter_state_changed_cb != nullptr) cb.adapter_state_changed_cb(state);
      });
    }
  }
  it = changed.find("Alias");
  if (it != changed.end()) {
    const bool differs = it->second.text != alias;
    alias = it->second.text;
    auto front = Front(name_requests);
    if (front != nullptr && front->want_text == alias) {
      AnswerName(front, BT_STATUS_SUCCESS);
    } else if (differs) {
      ReportName(BT_STATUS_SUCCESS);
    }
  }
  it = changed.find("Discovering");
  if (it != changed.end()) {
    const bool value = it->second.number != 0;
    const bool differs = value != discovering;
    discovering = value;
    if (!value && differs) {
      // The stack ended discovery (power off ends every session).
      discovery_owned = false;
      inquiry_wanted = false;
      scan_reporting = false;
    }
    auto front = Front(discovery_requests);
    if (front != nullptr && front->want_bool == value) {
      AnswerDiscovery(front);
    } else if (differs) {
      const bt_discovery_state_t state = value ? BT_DISCOVERY_STARTED : BT_DISCOVERY_STOPPED;
      Deliver([state](const bt_callbacks_t& cb) {
        if (cb.discovery_state_changed_cb != nullptr) cb.discovery_state_changed_cb(state);
      });
    }
  }
}

void Session::OnDeviceSeen(const std::string& path, const PropertyMap& props, bool added) {
  auto it = props.find("Adapter");
  if (added || devices.count(path) == 0) {
    if (it == props.end() || it->second.text != adapter_path) return;
  }
  Device& device = devices[path];
  it = props.find("Address");
  if (it != props.end()) ParseAddress(it->second.text, &device.address);
  it = props.find("Alias");
  if (it != props.end()) device.name = it->second.text;
  it = props.find("RSSI");
  if (it == props.end()) return;
  device.has_rssi = true;
  device.rssi = static_cast<int>(it->second.number);
  // A device heard while scanning: a scan result, with the advertising data
  // rebuilt from what the stack parsed (its name as a complete local name).
  if (!scan_reporting) return;
  const bt_bdaddr_t address = device.address;
  const int rssi = device.rssi;
  std::string name = device.name.substr(0, 29);
  DeliverClient([address, rssi, name](const btgatt_client_callbacks_t& cb) {
    if (cb.scan_result_cb == nullptr) return;
    uint8_t data[62] = {0};
    if (!name.empty()) {
      data[0] = static_cast<uint8_t>(name.size() + 1);
      data[1] = 0x09;  // complete local name
      std::copy(name.begin(), name.end(), &data[2]);
    }
    bt_bdaddr_t copy = address;
    cb.scan_result_cb(&copy, rssi, data);
  });
}

void Session::LoseAdapter(const char* why) {
  if (adapter_path.empty()) return;
  LOG_WARN(kLogTag, "%s: adapter %s is gone; operations fail with BT_STATUS_NOT_READY until it "
           "is back", why, adapter_path.c_str());
  SetStackPresent(false);
  adapter_path.clear();
  devices.clear();
  MirrorDevices();
  discovery_owned = false;
  inquiry_wanted = false;
  scan_wanted = false;
  scan_reporting = false;
  ClearGatt(true);
  // What the caller saw of the adapter ends with it.
  if (discovering) {
    discovering = false;
    Deliver([](const bt_callbacks_t& cb) {
      if (cb.discovery_state_changed_cb != nullptr) cb.discovery_state_changed_cb(BT_DISCOVERY_STOPPED);
    });
  }
  if (powered) {
    powered = false;
    Deliver([](const bt_callbacks_t& cb) {
      if (cb.adapter_state_changed_cb != nullptr) cb.adapter_state_changed_cb(BT_STATE_OFF);
    });
  }
  // Open requests are answered by the error replies of their calls.
}

void Session::StartDiscoverySession(bool le_only) {
  if (discovery_owned) return;
  discovery_owned = true;
  const std::string path = adapter_path;
  // The filter of this client: low energy only for a scan, none (the
  // stack's default) for an inquiry. It applies to this client's session.
  Call(path, kAdapterIface, "SetDiscoveryFilter", "Adapter1.SetDiscoveryFilter",
       [le_only](sd_bus_message* m) {
         if (le_only) return sd_bus_message_append(m, "a{sv}", 1, "Transport", "s", "le");
         return sd_bus_message_append(m, "a{sv}", 0);
       },
       nullptr);
  Call(path, kAdapterIface, "StartDiscovery", "Adapter1.StartDiscovery", nullptr,
       [this](sd_bus_message*, const sd_bus_error* error) {
         if (error != nullptr) {
           discovery_owned = false;
          // The state report answers the request with what holds now.
           auto front = Front(discovery_requests);
           if (front != nullptr && front->want_bool) AnswerDiscovery(front);
           return;
         }
         auto front = Front(discovery_requests);
         if (front == nullptr || !front->want_bool) return;
         if (discovering) {
           AnswerDiscovery(front);
           return;
         }
         GetProperty(adapter_path, kAdapterIface, "Discovering",
                     [this, front](sd_bus_message* m, const sd_bus_error* e) {
                       bool value = false;
                       if (e == nullptr && ReadBool(m, &value) && value && !discovering) {
                         discovering = true;
                       }
                       AnswerDiscovery(front);
                     });
       });
}

void Session::StopDiscoverySessionIfUnused() {
  if (!discovery_owned || inquiry_wanted || scan_wanted) return;
  discovery_owned = false;
  Call(adapter_path, kAdapterIface, "StopDiscovery", "Adapter1.StopDiscovery", nullptr,
       [this](sd_bus_message*, const sd_bus_error* error) {
         auto front = Front(discovery_requests);
         if (front == nullptr || front->want_bool) return;
         if (error != nullptr || !discovering) {
           AnswerDiscovery(front);
           return;
         }
         GetProperty(adapter_path, kAdapterIface, "Discovering",
                     [this, front](sd_bus_message* m, const sd_bus_error* e) {
                       bool value = true;
                       if (e == nullptr && ReadBool(m, &value) && !value) discovering = false;
                       AnswerDiscovery(front);
                     });
       });
}

// --- Operations, called on the caller's thread through the module's
// tables. Each queues its work for the bus thread. ---

bt_status_t SessionEnable(Session* s, bool on) {
  return s->Post(on ? "enable" : "disable", [s, on] {
    auto request = std::make_shared<PropertyRequest>();
    request->want_bool = on;
    s->power_requests.push_back(request);
    s->SetProperty(s->adapter_path, kAdapterIface, "Powered", 'b', on, "",
                   [s, request](sd_bus_message*, const sd_bus_error* error) {
                     if (error != nullptr || s->powered == request->want_bool) {
                       s->AnswerPower(request);
                       return;
                     }
                     // The reply came before the change: read the state.
                     s->GetProperty(s->adapter_path, kAdapterIface, "Powered",
                                    [s, request](sd_bus_message* m, const sd_bus_error* e) {
                                      bool value = false;
                                      if (e == nullptr && ReadBool(m, &value)) s->powered = value;
                                      s->AnswerPower(request);
                                    });
                   });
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
                     s->ReportName(BT_STATUS_SUCCESS);
                   });
  });
}

bt_status_t SessionSetName(Session* s, const std::string& name) {
  return s->Post("set_adapter_property", [s, name] {
    auto request = std::make_shared<PropertyRequest>();
    request->want_text = name;
    s->name_requests.push_back(request);
    s->SetProperty(s->adapter_path, kAdapterIface, "Alias", 's', false, name,
                   [s, request](sd_bus_message*, const sd_bus_error* error) {
                     if (error != nullptr) {
                       s->AnswerName(request, StatusFromError(error));
                       return;
                     }
                     if (s->alias == request->want_text) {
                       s->AnswerName(request, BT_STATUS_SUCCESS);
                       return;
                     }
                     s->GetProperty(s->adapter_path, kAdapterIface, "Alias",
                                    [s, request](sd_bus_message* m, const sd_bus_error* e) {
                                      std::string value;
                                      if (e == nullptr && ReadText(m, &value)) s->alias = value;
                                      s->AnswerName(request, e != nullptr ? StatusFromError(e)
                                                                         : BT_STATUS_SUCCESS);
                                    });
                   });
  });
}

bt_status_t SessionDiscovery(Session* s, bool start) {
  return s->Post(start ? "start_discovery" : "cancel_discovery", [s, start] {
    auto request = std::make_shared<PropertyRequest>();
    request->want_bool = start;
    s->discovery_requests.push_back(request);
    if (start) {
      s->inquiry_wanted = true;
      if (s->discovery_owned) {
        // This client's session already runs (a scan holds it).
        s->AnswerDiscovery(request);
        return;
      }
      s->StartDiscoverySession(false);
    } else {
      s->inquiry_wanted = false;
      if (!s->discovery_owned || s->scan_wanted) {
        s->AnswerDiscovery(request);
        return;
      }
      s->StopDiscoverySessionIfUnused();
    }
  });
}

std::string DevicePath(Session* s, const bt_bdaddr_t& address) {
  for (const auto& entry : s->devices) {
    if (memcmp(entry.second.address.address, address.address, 6) == 0) return entry.first;
  }
  return std::string();
}

void ReportBond(Session* s, bt_status_t status, const bt_bdaddr_t& address, bt_bond_state_t state) {
  s->Deliver([status, address, state](const bt_callbacks_t& cb) {
    if (cb.bond_state_changed_cb == nullptr) return;
    bt_bdaddr_t copy = address;
    cb.bond_state_changed_cb(status, &copy, state);
  });
}

bt_status_t SessionBond(Session* s, const bt_bdaddr_t& address, int op) {
  static const char* const kNames[] = {"create_bond", "cancel_bond", "remove_bond"};
  if (!s->KnowsDevice(address)) {
    LOG_WARN(kLogTag,
             "%s refused: the Bluetooth stack knows no device %s (discover it first)",
             kNames[op], AddressText(address).c_str());
    return BT_STATUS_RMT_DEV_DOWN;
  }
  return s->Post(kNames[op], [s, address, op] {
    const std::string path = DevicePath(s, address);
    if (path.empty()) {
      LOG_WARN(kLogTag, "%s: device %s left the stack", kNames[op], AddressText(address).c_str());
      ReportBond(s, BT_STATUS_RMT_DEV_DOWN, address, BT_BOND_STATE_NONE);
      return;
    }
    if (op == 0) {
      ReportBond(s, BT_STATUS_SUCCESS, address, BT_BOND_STATE_BONDING);
      s->Call(path, kDeviceIface, "Pair", "Device1.Pair on " + path, nullptr,
              [s, address](sd_bus_message*, const sd_bus_error* error) {
                if (error == nullptr) {
                  ReportBond(s, BT_STATUS_SUCCESS, address, BT_BOND_STATE_BONDED);
                  return;
                }
                const bt_status_t status = StatusFromError(error);
                // Already paired: the bond exists.
                ReportBond(s, status, address,
                           status == BT_STATUS_DONE ? BT_BOND_STATE_BONDED : BT_BOND_STATE_NONE);
              },
              s->settings().pair_timeout_ms);
    } else if (op == 1) {
      // The pairing call's error reply reports the end of the bond attempt.
      s->Call(path, kDeviceIface, "CancelPairing", "Device1.CancelPairing on " + path, nullptr,
              nullptr);
    } else {
      s->Call(s->adapter_path, kAdapterIface, "RemoveDevice", "Adapter1.RemoveDevice of " + path,
              [path](sd_bus_message* m) { return sd_bus_message_append(m, "o", path.c_str()); },
              [s, address](sd_bus_message*, const sd_bus_error* error) {
                ReportBond(s, error != nullptr ? StatusFromError(error) : BT_STATUS_SUCCESS,
                           address, BT_BOND_STATE_NONE);
              });
    }
  });
}

}  // namespace bt_bluez
