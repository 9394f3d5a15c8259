/*
 * Implements the adapter half of a simulated Bluetooth stack behind a table of C function
 * pointers: power, properties, discovery and bonding. Apart from Cleanup and GetProfileInterface,
 * which take the mutex themselves, the operations trace their arguments and hand a lambda to
 * RunOperation; the lambda checks preconditions, changes the shared StackState and returns an
 * Outcome. Results do not come back through the return value but as reports queued for the
 * caller's callbacks. Discovery also queues timers, which compare a session number with the
 * current one to tell whether they still apply. Init must succeed before anything that needs the
 * stack, and most operations also need the adapter on. Settings can commit deliberate faults,
 * which replace or reorder the normal behaviour at marked places.
 */
#include "adapter.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include "devices.h"
#include "pairing.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "property_list.h"
#include "trace.h"

namespace bt_sim {
namespace {

// --- Reports ---------------------------------------------------------------

void ReportAdapterState(StackState& s, bt_state_t state,
                        Source source = Source::kAdapter) REQUIRES(s.mutex) {
  // The callback pointer is copied while the mutex is held, so the queued lambda does not read the
  // shared state when it runs. An entry the caller left null means that the report is skipped
  // altogether and does not appear as a queued event.
  auto cb = s.callbacks.adapter_state_changed_cb;
  if (cb == nullptr) return;
  QueueReport(s, source, Report::kAdapterState, "adapter_state_changed",
              Arg("state", state), [cb, state] { cb(state); });
}

// Takes the list by value because it is needed twice: now, to write the trace text, and later,
// when the queued lambda hands the records to the callback. The properties are therefore those of
// the moment of queueing, even if the state changes before delivery.
void ReportAdapterProperties(StackState& s, bt_status_t status,
                             PropertyList list) REQUIRES(s.mutex) {
  auto cb = s.callbacks.adapter_properties_cb;
  if (cb == nullptr) return;
  std::vector<bt_property_t> records = list.Records();
  std::string args =
      Args({Arg("status", status), Arg("num_properties", list.size()),
            Arg("properties", PropertiesText(list.size(), records.data()))});
  QueueReport(s, Source::kAdapter, Report::kAdapterProperties,
              "adapter_properties", std::move(args),
              [cb, status, list]() mutable {
                // The record array is built again from the lambda's own copy of the list, since
                // the one above is local to the queueing call. The lambda is mutable so that its
                // captured list can be used as a non-const object.
                std::vector<bt_property_t> r = list.Records();
                cb(status, static_cast<int>(r.size()), r.data());
              });
}

// Works like the adapter's property report but also carries the address of the device. The address
// is captured by value, so the caller's pointer need not outlive the operation that queued the
// report.
void ReportRemoteProperties(StackState& s, bt_status_t status,
                            const bt_bdaddr_t& address, PropertyList list)
    REQUIRES(s.mutex) {
  auto cb = s.callbacks.remote_device_properties_cb;
  if (cb == nullptr) return;
  std::vector<bt_property_t> records = list.Records();
  std::string args =
      Args({Arg("status", status), Arg("addr", AddressText(address)),
            Arg("num_properties", list.size()),
            Arg("properties", PropertiesText(list.size(), records.data()))});
  QueueReport(s, Source::kAdapter, "remote_device_properties", std::move(args),
              [cb, status, address, list]() mutable {
                // Capturing a const reference by copy gives a const member, even in a mutable
                // lambda. The callback wants a non-const pointer, so it gets a local copy.
                bt_bdaddr_t copy = address;
                std::vector<bt_property_t> r = list.Records();
                cb(status, &copy, static_cast<int>(r.size()), r.data());
              });
}

// Carries no separate address argument: the receiver finds out which device it is from the
// BT_PROPERTY_BDADDR record, so the list must contain one, as those built by RemoteProperties do.
void ReportDeviceFound(StackState& s, PropertyList list) REQUIRES(s.mutex) {
  auto cb = s.callbacks.device_found_cb;
  if (cb == nullptr) return;
  std::vector<bt_property_t> records = list.Records();
  std::string args =
      Args({Arg("num_properties", list.size()),
            Arg("properties", PropertiesText(list.size(), records.data()))});
  QueueReport(s, Source::kAdapter, "device_found", std::move(args),
              [cb, list]() mutable {
                std::vector<bt_property_t> r = list.Records();
                cb(static_cast<int>(r.size()), r.data());
              });
}

// The source can be chosen because Disable may need this report on the connection source, in order
// with its other reports; the other callers keep the default.
void ReportDiscoveryState(StackState& s, bt_discovery_state_t state,
                          Source source = Source::kAdapter) REQUIRES(s.mutex) {
  auto cb = s.callbacks.discovery_state_changed_cb;
  if (cb == nullptr) return;
  QueueReport(s, source, Report::kDiscoveryState, "discovery_state_changed",
              Arg("state", state), [cb, state] { cb(state); });
}

// --- Properties -------------------------------------------------------------

enum class PropertyKind { kAdapter, kNotAdapter, kUnknown };

// Separates types that exist but do not belong to the adapter from values that are no known type.
// The callers use this to choose between -EOPNOTSUPP and -EINVAL. A new property type must be
// added here, or it is refused as unknown.
PropertyKind KindOf(bt_property_type_t type) {
  switch (type) {
    case BT_PROPERTY_BDNAME:
    case BT_PROPERTY_BDADDR:
    case BT_PROPERTY_UUIDS:
    case BT_PROPERTY_CLASS_OF_DEVICE:
    case BT_PROPERTY_TYPE_OF_DEVICE:
    case BT_PROPERTY_ADAPTER_SCAN_MODE:
    case BT_PROPERTY_ADAPTER_BONDED_DEVICES:
    case BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT:
      return PropertyKind::kAdapter;
    case BT_PROPERTY_SERVICE_RECORD:
    case BT_PROPERTY_REMOTE_FRIENDLY_NAME:
    case BT_PROPERTY_REMOTE_RSSI:
    case BT_PROPERTY_REMOTE_VERSION_INFO:
    case BT_PROPERTY_LOCAL_LE_FEATURES:
    case BT_PROPERTY_REMOTE_DEVICE_TIMESTAMP:
      return PropertyKind::kNotAdapter;
    default:
      return PropertyKind::kUnknown;
  }
}

// Adds the adapter property `type` (an adapter kind) to `list`.
void AddAdapterProperty(const StackState& s, bt_property_type_t type,
                        PropertyList* list) REQUIRES(s.mutex) {
  switch (type) {
    case BT_PROPERTY_BDNAME:
      list->AddName(type, s.name);
      break;
    case BT_PROPERTY_BDADDR: {
      bt_bdaddr_t address = LocalAddress();
      // Passes the address of a local that dies at the end of this case, so the list has to take
      // the bytes during the call.
      list->Add(type, &address, sizeof(address));
      break;
    }
    case BT_PROPERTY_UUIDS:
      list->Add(type, nullptr, 0);  // no local service is registered
      break;
    case BT_PROPERTY_CLASS_OF_DEVICE:
      list->AddUint32(type, kLocalClassOfDevice);
      break;
    case BT_PROPERTY_TYPE_OF_DEVICE:
      list->AddUint32(type, kLocalDeviceType);
      break;
    case BT_PROPERTY_ADAPTER_SCAN_MODE:
      list->AddUint32(type, static_cast<uint32_t>(s.scan_mode));
      break;
    case BT_PROPERTY_ADAPTER_BONDED_DEVICES: {
      std::vector<bt_bdaddr_t> bonded;
      for (const auto& entry : s.bonds) {
        // Entries still in the bonding state share this map and are left out, so a pairing in
        // progress does not show up as a bonded device.
        if (entry.second.state == BT_BOND_STATE_BONDED)
          bonded.push_back(entry.first);
      }
      // The value is a packed array of addresses with no count; the receiver divides the length by
      // the address size. Two bonded devices give 12 bytes, and none gives a record of length 0.
      list->Add(type, bonded.data(), bonded.size() * sizeof(bt_bdaddr_t));
      break;
    }
    case BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT:
      list->AddUint32(type, s.discovery_timeout_s);
      break;
    // Types that are not the adapter's add nothing, so the list stays as it was.
    // SetAdapterProperty relies on this when it takes its snapshot before it has ruled such types
    // out.
    default:
      break;
  }
}

// Reads the properties under one hold of the mutex, so they describe a single state. A type added
// to AddAdapterProperty must also be added to this table to appear in the full report.
PropertyList AllAdapterProperties(const StackState& s) REQUIRES(s.mutex) {
  static const bt_property_type_t kTypes[] = {
      BT_PROPERTY_BDADDR,
      BT_PROPERTY_BDNAME,
      BT_PROPERTY_CLASS_OF_DEVICE,
      BT_PROPERTY_TYPE_OF_DEVICE,
      BT_PROPERTY_UUIDS,
      BT_PROPERTY_ADAPTER_SCAN_MODE,
      BT_PROPERTY_ADAPTER_BONDED_DEVICES,
      BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT,
  };
  PropertyList list;
  for (auto type : kTypes) AddAdapterProperty(s, type, &list);
  return list;
}

// Builds the list for a device from its RemoteInfo plus whatever the caller has stored for it.
// Discovery and both remote getters use it, so they agree on what a device offers.
PropertyList RemoteProperties(const StackState& s, const bt_bdaddr_t& address,
                              const RemoteInfo& info) REQUIRES(s.mutex) {
  PropertyList list;
  list.Add(BT_PROPERTY_BDADDR, &address, sizeof(address));
  list.AddName(BT_PROPERTY_BDNAME, info.name);
  list.AddUint32(BT_PROPERTY_CLASS_OF_DEVICE, info.class_of_device);
  list.AddUint32(BT_PROPERTY_TYPE_OF_DEVICE, info.type);
  list.Add(BT_PROPERTY_REMOTE_RSSI, &info.rssi, sizeof(info.rssi));
  // The friendly name is not part of the device's own data but of what SetRemoteDeviceProperty
  // stored. Without an entry the record is left out, and a request for that one property is then
  // refused as not present.
  auto friendly = s.friendly_names.find(address);
  if (friendly != s.friendly_names.end()) {
    list.AddName(BT_PROPERTY_REMOTE_FRIENDLY_NAME, friendly->second);
  }
  return list;
}

// The length of a name value: up to its first NUL, at most `len` bytes.
size_t NameLength(const bt_property_t& property) {
  // An empty or absent value counts as length 0. Otherwise the scan stops at the record's end even
  // without a terminator: a 10-byte record holding "abc" and a NUL gives 3, and 10 bytes without a
  // NUL give 10.
  if (property.len <= 0 || property.val == nullptr) return 0;
  return strnlen(static_cast<const char*>(property.val),
                 static_cast<size_t>(property.len));
}

// Checks the property record itself: present, a length that is not
// negative, a value when the length is not zero.
Outcome CheckRecord(const bt_property_t* property) {
  if (property == nullptr) return Refuse(-EINVAL, "property record is null");
  if (property->len < 0) return Refuse(-EINVAL, "property length is negative");
  if (property->len > 0 && property->val == nullptr) {
    return Refuse(-EINVAL, "property value is null");
  }
  return Done();
}

// Accepts exactly four bytes and leaves *value untouched otherwise. The record must have passed
// CheckRecord first, which guarantees a non-null value pointer for a length of four.
bool ReadUint32(const bt_property_t& property, uint32_t* value) {
  if (property.len != static_cast<int>(sizeof(uint32_t))) return false;
  // Copied with memcpy because the caller's value pointer need not be aligned for a uint32_t.
  memcpy(value, property.val, sizeof(*value));
  return true;
}

// --- Preconditions ----------------------------------------------------------

Outcome NeedStack(const StackState& s) REQUIRES(s.mutex) {
  if (!s.initialized) return Refuse(-ENODEV, "the stack is not initialised");
  return Done();
}

// Tests the stack before the power, so that a caller can tell a missing Init (-ENODEV) from an
// adapter that is merely off (-ENETDOWN).
Outcome NeedPower(const StackState& s) REQUIRES(s.mutex) {
  if (!s.initialized) return Refuse(-ENODEV, "the stack is not initialised");
  if (!s.powered) return Refuse(-ENETDOWN, "the adapter is off");
  return Done();
}

// Evaluates the check once and, on a refusal, returns it from the enclosing function or lambda,
// which must itself return Outcome. The do/while wrapper makes it a single statement, so it needs
// a semicolon and works under an unbraced if.
#define RETURN_IF_REFUSED(check)              \
  do {                                        \
    Outcome outcome_ = (check);               \
    if (outcome_.error != 0) return outcome_; \
  } while (0)

// --- Power ------------------------------------------------------------------

// What a real controller reports when it powers up: its properties first,
// then the new state, so that a caller woken by the state report finds the
// properties report already delivered.
void PowerUp(StackState& s) REQUIRES(s.mutex) {
  s.powered = true;
  // The fault swaps the two reports: a caller that acts on the ON state may then find that the
  // properties have not arrived yet.
  if (s.settings.Commits(Fault::kOnBeforeProperties)) {
    ReportAdapterState(s, BT_STATE_ON);
    ReportAdapterProperties(s, BT_STATUS_SUCCESS, AllAdapterProperties(s));
  } else {
    ReportAdapterProperties(s, BT_STATUS_SUCCESS, AllAdapterProperties(s));
    ReportAdapterState(s, BT_STATE_ON);
  }
  // The fault sends an LE test result although no test was requested, which shows how the caller
  // copes with a callback it did not expect. Without that callback there is nothing to send.
  auto unasked = s.callbacks.le_test_result_cb;
  if (s.settings.Commits(Fault::kUnaskedReport) && unasked != nullptr) {
    QueueReport(s, Source::kAdapter, "le_test_result",
                Args({Arg("status", BT_STATUS_SUCCESS), Arg("num_packets", 0)}),
                [unasked] { unasked(BT_STATUS_SUCCESS, 0); });
  }
}

// Can be called with no discovery running: CancelDiscovery uses it that way, and the STOPPED
// report then confirms a state that already holds.
void StopDiscovery(StackState& s, Source source = Source::kAdapter)
    REQUIRES(s.mutex) {
  s.discovering = false;
  // Timers queued for the ended discovery still hold the old number. The increment makes them do
  // nothing when they fire, so they need not be found and removed.
  ++s.discovery_session;
  ReportDiscoveryState(s, BT_DISCOVERY_STOPPED, source);
}

// --- Discovery and bonding timers -------------------------------------------

void ScheduleInquiry(StackState& s) REQUIRES(s.mutex) {
  // Taken after StartDiscovery has raised the counter, so it names this run. If run 5 is restarted
  // as run 6, the timers left over from 5 no longer match and cannot report devices or stop the
  // new run.
  const uint64_t session = s.discovery_session;
  std::vector<bt_bdaddr_t> found;
  for (const auto& device : ClassicDevices()) found.push_back(device.address);
  for (int i = 0; i < s.settings.advertisers; ++i)
    found.push_back(AdvertiserAddress(i));
  // Converts milliseconds to the microseconds used for the timers: a setting of 1000 becomes
  // 1000000.
  const long length_us = s.settings.inquiry_ms * 1000;
  long at = 0;
  for (const auto& address : found) {
    // The n-th address is due at n times the spacing, and those due at or after the end are
    // dropped. With a spacing of 300 ms and an inquiry of 1000 ms, for instance, results would
    // come at 300, 600 and 900 ms, and a fourth device would not be reported.
    at += kInquiryResultSpacingUs;
    if (at >= length_us) break;
    QueueTimer(s, Source::kAdapter, at,
               [session, address](StackState& st) REQUIRES(st.mutex) {
                 if (!st.discovering || st.discovery_session != session) return;
                 RemoteInfo info;
                 // The device is looked up when the timer fires, not when it is queued, so the
                 // report uses the data of that moment, including a friendly name set meanwhile. A
                 // device that is no longer known is passed over.
                 if (!FindRemote(address, st.settings.advertisers, &info))
                   return;
                 PropertyList properties = RemoteProperties(st, address, info);
                 ReportRemoteProperties(st, BT_STATUS_SUCCESS, address,
                                        properties);
                 ReportDeviceFound(st, properties);
               });
  }
  // Due later than every result queued above, since those lie strictly below length_us. It ends
  // the discovery by itself unless that run was already stopped or restarted.
  QueueTimer(s, Source::kAdapter, length_us,
             [session](StackState& st) REQUIRES(st.mutex) {
               if (st.discovering && st.discovery_session == session)
                 StopDiscovery(st);
             });
}

// --- Operations -------------------------------------------------------------

void ResetAdapter(StackState& s) REQUIRES(s.mutex) {
  // Brings the adapter back to its starting values for both Init and Cleanup, without queueing
  // reports. The name comes from s.settings, so Init has to store the new settings before it calls
  // this. Bonds and friendly names are lost here, whereas Disable keeps completed bonds and
  // friendly names.
  s.powered = false;
  s.name = s.settings.adapter_name;
  s.scan_mode = BT_SCAN_MODE_CONNECTABLE;
  s.discovery_timeout_s = kDefaultDiscoveryTimeoutS;
  s.discovering = false;
  ++s.discovery_session;
  s.bonds.clear();
  s.friendly_names.clear();
  s.acl_links.clear();
  s.adv_instances.clear();
  s.os_callouts = bt_os_callouts_t{};
  s.os_callouts_set = false;
}

bt_status_t Init(const bt_callbacks_t* callbacks) {
  TraceCall("init",
            Args({Arg("callbacks", PointerText(callbacks)),
                  Arg("size", callbacks != nullptr
                                  ? static_cast<long long>(callbacks->size)
                                  : 0)}));
  return RunOperation(
      "init", [callbacks](StackState& s) REQUIRES(s.mutex) -> Outcome {
        // Comes before the refusals below, so threads that an earlier Cleanup stopped without
        // waiting get another chance to be collected even if this call fails.
        ReapStoppedThreads();
        if (s.initialized)
          return Refuse(-EBUSY, "the stack is already initialised");
        Settings settings;
        std::string error;
        if (!LoadSettingsFromEnvironment(&settings, &error)) {
          LOG_ERROR(kLogTag, "%s", error.c_str());
          return Refuse(-EINVAL, "the settings are invalid");
        }
        // Stored before the caller's record is checked, so the settings and the trace switch stay
        // in force even if Init is then refused.
        s.settings = settings;
        SetTraceEnabled(settings.trace);
        if (callbacks == nullptr)
          return Refuse(-EINVAL, "the callbacks record is null");
        if (callbacks->size < sizeof(bt_callbacks_t)) {
          return Refuse(-EINVAL,
                        "the callbacks record is smaller than bt_callbacks_t");
        }
        // Tested after the caller's own mistakes, so a bad callbacks record gets its own refusal
        // even when a failure is requested.
        if (settings.fail == FailStep::kInit) {
          return Refuse(-EIO, "init fails on purpose (BT_SIM_FAIL=init)");
        }
        auto scheduler = Scheduler::Start(
            settings.stress == StressMode::kConcurrent ? 4 : 0);
        // The scheduler is started before the state is marked initialised, so a failure here
        // leaves the stack uninitialised and Init can be tried again.
        if (scheduler == nullptr)
          return Refuse(-ENOMEM, "cannot start the delivery threads");
        // A newer caller's record may be longer; the entries this module knows
        // are at the same places.
        memcpy(&s.callbacks, callbacks, sizeof(s.callbacks));
        // The copy holds no more than this module's own record, so its size field is set to match.
        // Otherwise it would keep the larger size of a newer caller's record and claim entries
        // that were not copied.
        s.callbacks.size = sizeof(s.callbacks);
        s.scheduler = std::move(scheduler);
        s.initialized = true;
        // Raised by Cleanup as well, so a number remembered from one life of the stack does not
        // match the next.
        ++s.generation;
        ResetAdapter(s);
        // ResetAdapter has just switched the power off, so PowerUp must follow it. Its reports
        // need the callbacks copied above.
        if (settings.start_on) PowerUp(s);
        // Opened last, when the state is complete and any power-up reports are already queued.
        s.scheduler->Open();
        return Done();
      });
}

void Cleanup() {
  TraceCall("cleanup", "");
  StackState& s = State();
  platform::MutexLock lock(s.mutex);
  // Calling this without a running stack, or a second time, does nothing; the caller gets no error
  // because the function returns void.
  if (!s.initialized) return;
  EndGattProfile(s);
  // Reports still waiting are voided before the scheduler is stopped and the callbacks are
  // cleared, so the caller does not get them after its stack is gone.
  VoidReports(s, kAllSources);
  // Stop never waits: a report in flight may be blocked on a lock that our
  // caller holds while it calls us.
  s.scheduler->Stop();
  s.scheduler.reset();
  s.initialized = false;
  ++s.generation;
  ResetAdapter(s);
  // Cleared last so that the report functions find null entries and queue nothing until the next
  // Init supplies a new record.
  s.callbacks = bt_callbacks_t{};
  ReapStoppedThreads();
}

bt_status_t SetOsCallouts(const bt_os_callouts_t* callouts) {
  TraceCall("set_os_callouts",
            Args({Arg("callouts", PointerText(callouts)),
                  Arg("size", callouts != nullptr
                                  ? static_cast<long long>(callouts->size)
                                  : 0)}));
  return RunOperation(
      "set_os_callouts",
      [callouts](StackState& s) REQUIRES(s.mutex) -> Outcome {
        // Needs the stack but not the power, so callouts can be set before Enable. Init and
        // Cleanup both reset them through ResetAdapter, so they must be set again after every
        // Init.
        RETURN_IF_REFUSED(NeedStack(s));
        if (callouts == nullptr)
          return Refuse(-EINVAL, "the callouts record is null");
        if (callouts->size < sizeof(bt_os_callouts_t)) {
          return Refuse(-EINVAL,
                        "the callouts record is smaller than bt_os_callouts_t");
        }
        if (s.settings.fail == FailStep::kSetOsCallouts) {
          return Refuse(
              -EIO,
              "set_os_callouts fails on purpose (BT_SIM_FAIL=set_os_callouts)");
        }
        memcpy(&s.os_callouts, callouts, sizeof(s.os_callouts));
        s.os_callouts_set = true;
        return Done();
      });
}

bt_status_t Enable(bool guest_mode) {
  TraceCall("enable", Arg("guest_mode", guest_mode ? 1 : 0));
  // The lambda captures nothing: guest_mode appears in the trace but has no effect on what
  // happens.
  return RunOperation("enable", [](StackState& s) REQUIRES(s.mutex) -> Outcome {
    RETURN_IF_REFUSED(NeedStack(s));
    if (s.powered) {
      // Queues the state alone; the properties report belongs to a real change of power and is not
      // repeated.
      ReportAdapterState(s, BT_STATE_ON);  // already on: confirm it
    } else {
      PowerUp(s);
    }
    return Done();
  });
}

bt_status_t Disable() {
  TraceCall("disable", "");
  return RunOperation(
      "disable", [](StackState& s) REQUIRES(s.mutex) -> Outcome {
        // Does not ask for power, so disabling an adapter that is already off succeeds and reports
        // OFF again.
        RETURN_IF_REFUSED(NeedStack(s));
        // Every report of disable goes to one source, in order: the
        // connection source when connections close (their close reports
        // keep their place after the requests that fail on that source),
        // else the adapter's. Two sources would be two threads, and OFF
        // could overtake the bonds' end.
        const Source source =
            s.connections.by_id.empty() && s.central.connections.empty()
                ? Source::kAdapter
                : Source::kConnection;
        if (s.discovering) StopDiscovery(s, source);
        for (auto it = s.bonds.begin(); it != s.bonds.end();) {
          // Completed bonds survive a power cycle; unfinished ones end with a failure report. With
          // A bonded, B bonding and C bonded, B is reported and erased while A and C stay.
          if (it->second.state != BT_BOND_STATE_BONDING) {
            ++it;
            continue;
          }
          // Must come before the erase, because the address is read from the entry itself. Erase
          // then returns the next valid iterator, which is why the loop header does not advance.
          ReportBondState(s, BT_STATUS_FAIL, it->first, BT_BOND_STATE_NONE,
                          source);
          it = s.bonds.erase(it);  // its pending request goes with it
        }
        // The radio is off: no scanning, no advertising, no service on the air.
        s.scanning = false;
        s.scan_stop_requested = false;
        // As with discovery, a new number lets work left from the old scan be recognised as out of
        // date.
        ++s.scan_session;
        for (auto& client : s.clients) client.second.listening = false;
        for (auto& service : s.services) service.second.started = false;
        s.adv_instances.clear();
        // Every connection closes before the adapter reports OFF, and the
        // links go down after them.
        CloseConnections(s, 0, BTGATT_SUCCESS);
        CloseServerConnections(s, 0);
        AllLinksDown(s, source);
        s.powered = false;
        // Queued last and on the same source as the reports above, so a caller that sees OFF has
        // already been told how its bonds and links ended.
        ReportAdapterState(s, BT_STATE_OFF, source);
        return Done();
      });
}

bt_status_t GetAdapterProperties() {
  TraceCall("get_adapter_properties", "");
  return RunOperation(
      "get_adapter_properties", [](StackState& s) REQUIRES(s.mutex) -> Outcome {
        RETURN_IF_REFUSED(NeedPower(s));
        // Success of the call means only that the request was accepted; the values themselves
        // follow in the queued report.
        ReportAdapterProperties(s, BT_STATUS_SUCCESS, AllAdapterProperties(s));
        return Done();
      });
}

bt_status_t GetAdapterProperty(bt_property_type_t type) {
  TraceCall("get_adapter_property", Arg("type", type));
  return RunOperation("get_adapter_property",
                      [type](StackState& s) REQUIRES(s.mutex) -> Outcome {
                        RETURN_IF_REFUSED(NeedPower(s));
                        switch (KindOf(type)) {
                          case PropertyKind::kUnknown:
                            return Refuse(-EINVAL, "unknown property type");
                          case PropertyKind::kNotAdapter:
                            return Refuse(-EOPNOTSUPP,
                                          "not a property of the adapter");
                          case PropertyKind::kAdapter:
                            break;
                        }
                        PropertyList list;
                        AddAdapterProperty(s, type, &list);
                        // Uses the same callback as the full request, here with a list of one
                        // record.
                        ReportAdapterProperties(s, BT_STATUS_SUCCESS, list);
                        return Done();
                      });
}

bt_status_t SetAdapterProperty(const bt_property_t* property) {
  std::string args = "null";
  if (property != nullptr) args = PropertyText(*property);
  TraceCall("set_adapter_property", args);
  return RunOperation(
      "set_adapter_property",
      [property](StackState& s) REQUIRES(s.mutex) -> Outcome {
        RETURN_IF_REFUSED(NeedPower(s));
        RETURN_IF_REFUSED(CheckRecord(property));
        const bt_property_type_t type = property->type;
        // Rules out unknown types only. Known types that cannot be set, such as the adapter's
        // address or a remote RSSI, reach the default case below and get -EOPNOTSUPP.
        if (KindOf(type) == PropertyKind::kUnknown)
          return Refuse(-EINVAL, "unknown property type");
        // The fault answers a name with the name as it was before the
        // change.
        PropertyList before;
        AddAdapterProperty(s, type, &before);
        uint32_t value = 0;
        switch (type) {
          case BT_PROPERTY_BDNAME: {
            // A name record is the name's exact length, or a buffer of up to
            // 249 bytes holding the name and its terminator (rule 8 of the
            // contract).
            if (property->len > static_cast<int>(sizeof(bt_bdname_t))) {
              return Refuse(-EINVAL, "a name record is at most 249 bytes");
            }
            size_t length = NameLength(*property);
            // The record limit above still lets through 249 bytes with no terminator, which would
            // be a name of 249 bytes. A full buffer with 248 characters and a NUL gives 248 and is
            // accepted.
            if (length > kMaxNameLength)
              return Refuse(-EINVAL, "the name is longer than 248 bytes");
            // The fault keeps one byte less than a full name, silently.
            if (s.settings.Commits(Fault::kNameCut))
              length = std::min(length, kMaxNameLength - 1);
            s.name.assign(static_cast<const char*>(property->val), length);
            break;
          }
          case BT_PROPERTY_ADAPTER_SCAN_MODE:
            if (!ReadUint32(*property, &value))
              return Refuse(-EINVAL, "a scan mode is 4 bytes");
            // The value is unsigned and the modes run from 0 to 2, so one upper bound is enough: 3
            // is refused. With the fault the number is stored unchecked and reported back as the
            // scan mode.
            if (value > BT_SCAN_MODE_CONNECTABLE_DISCOVERABLE &&
                !s.settings.Commits(Fault::kScanModeUnchecked)) {
              return Refuse(-EINVAL, "unknown scan mode");
            }
            s.scan_mode = static_cast<bt_scan_mode_t>(value);
            break;
          case BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT:
            if (!ReadUint32(*property, &value)) {
              return Refuse(-EINVAL, "a discovery timeout is 4 bytes");
            }
            // The fault reports the value asked for and keeps the old one.
            if (s.settings.Commits(Fault::kTimeoutNotKept)) {
              PropertyList list;
              list.AddUint32(type, value);
              ReportAdapterProperties(s, BT_STATUS_SUCCESS, list);
              return Done();
            }
            s.discovery_timeout_s = value;
            break;
          default:
            return Refuse(-EOPNOTSUPP, "the property cannot be changed");
        }
        // Read back from the state rather than echoed from the request, so the report shows what
        // was kept; a name cut by the fault is reported in its cut form.
        PropertyList list;
        AddAdapterProperty(s, type, &list);
        ReportAdapterProperties(s, BT_STATUS_SUCCESS,
                                s.settings.Commits(Fault::kSetReportStale) &&
                                        type == BT_PROPERTY_BDNAME
                                    ? before
                                    : list);
        return Done();
      });
}

// Fills *info on success and, through its null check, makes it valid for the caller to dereference
// the address afterwards. The errors differ: -EINVAL for a null address, -EHOSTUNREACH for one
// that belongs to no simulated device.
Outcome FindRemoteOrRefuse(const StackState& s, const bt_bdaddr_t* address,
                           RemoteInfo* info) REQUIRES(s.mutex) {
  if (address == nullptr) return Refuse(-EINVAL, "the address is null");
  if (!FindRemote(*address, s.settings.advertisers, info)) {
    return Refuse(-EHOSTUNREACH, "no such remote device");
  }
  return Done();
}

bt_status_t GetRemoteDeviceProperties(bt_bdaddr_t* address) {
  TraceCall("get_remote_device_properties", Arg("addr", AddressText(address)));
  return RunOperation(
      "get_remote_device_properties",
      [address](StackState& s) REQUIRES(s.mutex) -> Outcome {
        RETURN_IF_REFUSED(NeedPower(s));
        RemoteInfo info;
        RETURN_IF_REFUSED(FindRemoteOrRefuse(s, address, &info));
        ReportRemoteProperties(s, BT_STATUS_SUCCESS, *address,
                               RemoteProperties(s, *address, info));
        return Done();
      });
}

bt_status_t GetRemoteDeviceProperty(bt_bdaddr_t* address,
                                    bt_property_type_t type) {
  TraceCall("get_remote_device_property",
            Args({Arg("addr", AddressText(address)), Arg("type", type)}));
  return RunOperation(
      "get_remote_device_property",
      [address, type](StackState& s) REQUIRES(s.mutex) -> Outcome {
        RETURN_IF_REFUSED(NeedPower(s));
        if (KindOf(type) == PropertyKind::kUnknown)
          return Refuse(-EINVAL, "unknown property type");
        RemoteInfo info;
        RETURN_IF_REFUSED(FindRemoteOrRefuse(s, address, &info));
        PropertyList all = RemoteProperties(s, *address, info);
        PropertyList one;
        // Filters the full list instead of having a second switch over the types, so this getter
        // cannot disagree with the complete one.
        for (const auto& record : all.Records()) {
          if (record.type == type)
            one.Add(record.type, record.val, static_cast<size_t>(record.len));
        }
        // Reached by known types that a remote device does not offer, such as the adapter's scan
        // mode, and by the friendly name when none has been stored.
        if (one.size() == 0)
          return Refuse(-EOPNOTSUPP, "the device has no such property");
        ReportRemoteProperties(s, BT_STATUS_SUCCESS, *address, one);
        return Done();
      });
}

bt_status_t SetRemoteDeviceProperty(bt_bdaddr_t* address,
                                    const bt_property_t* property) {
  TraceCall("set_remote_device_property",
            Args({Arg("addr", AddressText(address)),
                  property != nullptr ? PropertyText(*property)
                                      : std::string("null")}));
  return RunOperation(
      "set_remote_device_property",
      [address, property](StackState& s) REQUIRES(s.mutex) -> Outcome {
        RETURN_IF_REFUSED(NeedPower(s));
        RETURN_IF_REFUSED(CheckRecord(property));
        RemoteInfo info;
        RETURN_IF_REFUSED(FindRemoteOrRefuse(s, address, &info));
        if (KindOf(property->type) == PropertyKind::kUnknown) {
          return Refuse(-EINVAL, "unknown property type");
        }
        if (property->type != BT_PROPERTY_REMOTE_FRIENDLY_NAME) {
          return Refuse(
              -EOPNOTSUPP,
              "only the friendly name of a remote device can be changed");
        }
        // Only the text before the first NUL counts here, not the size of the record: 300 bytes
        // that begin with "abc" and a NUL give a length of 3.
        const size_t length = NameLength(*property);
        if (length > kMaxNameLength)
          return Refuse(-EINVAL, "the name is longer than 248 bytes");
        std::string name(static_cast<const char*>(property->val), length);
        // An empty name is stored like any other and does not remove the entry, so later lists
        // contain a friendly name of length 0 rather than none.
        s.friendly_names[*address] = name;
        PropertyList list;
        list.AddName(BT_PROPERTY_REMOTE_FRIENDLY_NAME, name);
        ReportRemoteProperties(s, BT_STATUS_SUCCESS, *address, list);
        return Done();
      });
}

bt_status_t StartDiscovery() {
  TraceCall("start_discovery", "");
  return RunOperation("start_discovery",
                      [](StackState& s) REQUIRES(s.mutex) -> Outcome {
                        RETURN_IF_REFUSED(NeedPower(s));
                        // A discovery that runs already starts over.
                        s.discovering = true;
                        // Has to precede ScheduleInquiry, which reads the number for its timers.
                        // On a restart it also silences the earlier run, so the caller sees a
                        // second STARTED with no STOPPED in between.
                        ++s.discovery_session;
                        ReportDiscoveryState(s, BT_DISCOVERY_STARTED);
                        ScheduleInquiry(s);
                        return Done();
                      });
}

bt_status_t CancelDiscovery() {
  TraceCall("cancel_discovery", "");
  return RunOperation(
      "cancel_discovery", [](StackState& s) REQUIRES(s.mutex) -> Outcome {
        RETURN_IF_REFUSED(NeedPower(s));
        // With no discovery running the state asked for holds already: confirm
        // it.
        if (s.settings.Commits(Fault::kFoundAfterStop)) {
          ReportDiscoveryState(s, BT_DISCOVERY_STOPPED);  // the inquiry runs on
          return Done();
        }
        StopDiscovery(s);
        return Done();
      });
}

bt_status_t CreateBond(const bt_bdaddr_t* address, int transport) {
  TraceCall("create_bond", Args({Arg("addr", AddressText(address)),
                                 Arg("transport", transport)}));
  return RunOperation(
      "create_bond",
      [address, transport](StackState& s) REQUIRES(s.mutex) -> Outcome {
        RETURN_IF_REFUSED(NeedPower(s));
        if (address == nullptr) return Refuse(-EINVAL, "the address is null");
        // Accepts 0 to 2 (auto, BR/EDR, LE). The check stands before the map access below, so a
        // bad request leaves no entry behind.
        if (transport < BT_TRANSPORT_AUTO || transport > BT_TRANSPORT_LE) {
          return Refuse(-EINVAL, "unknown transport");
        }
        // Indexing creates the entry if the address is new. The refusals below apply to entries
        // that already have a pairing running or finished; otherwise the new state is filled in at
        // once.
        Bond& bond = s.bonds[*address];
        if (bond.state == BT_BOND_STATE_BONDING)
          return Refuse(-EBUSY, "a bond with the device is in progress");
        if (bond.state == BT_BOND_STATE_BONDED)
          return Refuse(-EALREADY, "the device is bonded already");
        bond.state = BT_BOND_STATE_BONDING;
        // A fresh number for every attempt lets a pairing that was cancelled and started again be
        // told apart from the one before, though the address is the same.
        bond.attempt = ++s.next_bond_attempt;
        ReportBondState(s, BT_STATUS_SUCCESS, *address, BT_BOND_STATE_BONDING);
        BeginPairing(s, *address, bond.attempt);
        return Done();
      });
}

bt_status_t RemoveBond(const bt_bdaddr_t* address) {
  TraceCall("remove_bond", Arg("addr", AddressText(address)));
  return RunOperation(
      "remove_bond", [address](StackState& s) REQUIRES(s.mutex) -> Outcome {
        RETURN_IF_REFUSED(NeedPower(s));
        if (address == nullptr) return Refuse(-EINVAL, "the address is null");
        auto bond = s.bonds.find(*address);
        // A pairing in progress has an entry too but does not count as a bond here; CancelBond is
        // the call that ends it.
        if (bond == s.bonds.end() ||
            bond->second.state != BT_BOND_STATE_BONDED) {
          return Refuse(-EALREADY, "the device is not bonded");
        }
        // Erased before the reports are queued, so the list of bonded devices no longer includes
        // this one. The report uses the caller's address because the iterator is invalid from here
        // on.
        s.bonds.erase(bond);
        ReportBondState(s, BT_STATUS_SUCCESS, *address, BT_BOND_STATE_NONE);
        ReportBondedDevices(s);
        return Done();
      });
}

bt_status_t CancelBond(const bt_bdaddr_t* address) {
  TraceCall("cancel_bond", Arg("addr", AddressText(address)));
  return RunOperation(
      "cancel_bond", [address](StackState& s) REQUIRES(s.mutex) -> Outcome {
        RETURN_IF_REFUSED(NeedPower(s));
        if (address == nullptr) return Refuse(-EINVAL, "the address is null");
        auto bond = s.bonds.find(*address);
        if (bond == s.bonds.end() ||
            bond->second.state != BT_BOND_STATE_BONDING) {
          return Refuse(-EALREADY, "no bond with the device is in progress");
        }
        s.bonds.erase(bond);
        // A cancelled pairing ends with a failure status, since no bond came about; the fault
        // makes it look like a success with the same final state.
        ReportBondState(s,
                        s.settings.Commits(Fault::kCancelBondSuccess)
                            ? BT_STATUS_SUCCESS
                            : BT_STATUS_FAIL,
                        *address, BT_BOND_STATE_NONE);
        // The pairing may have brought up a link to the device; it is taken down after the bond's
        // end has been reported.
        LinkDownIfUp(s, *address, Source::kAdapter);
        return Done();
      });
}

bt_status_t PinReply(const bt_bdaddr_t* address, uint8_t accept,
                     uint8_t pin_len, bt_pin_code_t* pin_code) {
  // The trace shows the length of the PIN but not its digits.
  TraceCall("pin_reply",
            Args({Arg("addr", AddressText(address)), Arg("accept", accept),
                  Arg("pin_len", pin_len)}));
  return RunOperation(
      "pin_reply", [=](StackState& s) REQUIRES(s.mutex) -> Outcome {
        RETURN_IF_REFUSED(NeedPower(s));
        if (address == nullptr) return Refuse(-EINVAL, "the address is null");
        // Any non-zero accept counts as yes. The length and the PIN pointer are passed on as
        // given; AnswerPin decides the outcome.
        return AnswerPin(s, *address, accept != 0, pin_len, pin_code);
      });
}

bt_status_t SspReply(const bt_bdaddr_t* address, bt_ssp_variant_t variant,
                     uint8_t accept, uint32_t passkey) {
  TraceCall("ssp_reply",
            Args({Arg("addr", AddressText(address)), Arg("variant", variant),
                  Arg("accept", accept), Arg("passkey", passkey)}));
  return RunOperation(
      "ssp_reply", [=](StackState& s) REQUIRES(s.mutex) -> Outcome {
        RETURN_IF_REFUSED(NeedPower(s));
        if (address == nullptr) return Refuse(-EINVAL, "the address is null");
        // Leaves it to AnswerSsp to judge the reply against the pairing; this function rules out
        // only a missing stack, an adapter that is off and a null address.
        return AnswerSsp(s, *address, variant, accept != 0, passkey);
      });
}

const void* GetProfileInterface(const char* profile_id) {
  TraceCall("get_profile_interface",
            Arg("profile_id",
                profile_id != nullptr
                    ? QuotedText(reinterpret_cast<const uint8_t*>(profile_id),
                                 strlen(profile_id))
                    : std::string("null")));
  StackState& s = State();
  platform::MutexLock lock(s.mutex);
  // Does not ask for an initialised stack, so the interface can be fetched before Init. The result
  // is a pointer rather than a status, so a refusal is logged and returned as null.
  if (profile_id == nullptr || strcmp(profile_id, BT_PROFILE_GATT_ID) != 0) {
    LOG_WARN(kLogTag, "get_profile_interface refused: no profile \"%s\"",
             profile_id != nullptr ? profile_id : "(null)");
    return nullptr;
  }
  // Takes effect before Init as well, because LoadSettingsForOpen can already have filled the
  // settings.
  if (s.settings.fail == FailStep::kGattProfile) {
    LOG_WARN(kLogTag,
             "get_profile_interface refused: no GATT profile on purpose "
             "(BT_SIM_FAIL=gatt_profile)");
    return nullptr;
  }
  return GattInterface();
}

// Filled by position, so the order must follow bt_interface_t exactly. Several entries have the
// same signature, such as RemoveBond and CancelBond, and the compiler would not notice if two of
// them were swapped.
const bt_interface_t kAdapterInterface = {
    sizeof(bt_interface_t),
    Init,
    Enable,
    Disable,
    Cleanup,
    GetAdapterProperties,
    GetAdapterProperty,
    SetAdapterProperty,
    GetRemoteDeviceProperties,
    GetRemoteDeviceProperty,
    SetRemoteDeviceProperty,
    StartDiscovery,
    CancelDiscovery,
    CreateBond,
    RemoveBond,
    CancelBond,
    PinReply,
    SspReply,
    GetProfileInterface,
    SetOsCallouts,
};

}  // namespace

// Loads the settings before Init has run, so that tracing and the requested failures already work
// for early calls. Returns false if the environment holds invalid settings and drops the error
// text, which Init logs when it loads them itself. With a stack already running the settings are
// still validated but not replaced, so its behaviour does not change midway.
bool LoadSettingsForOpen(StackState& state) REQUIRES(state.mutex) {
  Settings settings;
  std::string error;
  if (!LoadSettingsFromEnvironment(&settings, &error)) return false;
  if (!state.initialized) {
    state.settings = settings;
    SetTraceEnabled(settings.trace);
  }
  return true;
}

// The table is a constant with static lifetime, so every call returns the same pointer and the
// caller must not free it.
const bt_interface_t* AdapterInterface() { return &kAdapterInterface; }

}  // namespace bt_sim
