#include "adapter.h"

#include <string.h>

#include <algorithm>

#include "adapter_parts.h"
#include "gatt.h"
#include "gatt_client.h"
#include "platform/log.h"
#include "properties.h"
#include "session.h"

namespace bt_bluez {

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
  // The stack keeps fewer bytes than a name may have: a longer name is
  // refused at once, never cut (rule 40), since the stack would answer it
  // with an alias that is not the one asked for.
  if (asked.size() > kStackNameBytes) {
    LOG_WARN(kLogTag,
             "set_adapter_property refused: the name is %zu bytes, the stack "
             "keeps at most %zu",
             asked.size(), kStackNameBytes);
    return BT_STATUS_PARM_INVALID;
  }
  return s->Post("set_adapter_property", [s, name = asked] {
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

}  // namespace bt_bluez
