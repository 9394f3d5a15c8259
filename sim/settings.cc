/*
 * Turns the process environment into a Settings value. LoadSettings resets the output to its
 * defaults, walks the entries that carry the prefix, finds the row of kSettings whose name
 * matches, and lets that row's parse function check the text and store the result. The first
 * unknown name or refused value ends the load with a message built from the same row. The word
 * tables serve both Lookup, which accepts a word, and Choices, which lists the words for that
 * message, so the two cannot drift apart.
 */
#include "settings.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <utility>

// POSIX leaves the declaration of this variable to the program; headers offer it only as an
// extension.
extern char** environ;

namespace bt_sim {
namespace {

constexpr char kPrefix[] = "BT_SIM_";

// One word accepted in a variable and the value it selects. The tables below are plain arrays, so
// their length is part of their type and the helper templates deduce it.
template <typename T>
struct Named {
  const char* name;
  T value;
};

// Row order matters only to the error text, which lists the words as they stand here.
constexpr Named<FailStep> kFailSteps[] = {
    {"open", FailStep::kOpen},
    {"init", FailStep::kInit},
    {"set_os_callouts", FailStep::kSetOsCallouts},
    {"gatt_profile", FailStep::kGattProfile},
    {"gatt_init", FailStep::kGattInit},
};

constexpr Named<StressMode> kStressModes[] = {
    {"concurrent", StressMode::kConcurrent},
    {"duplicate", StressMode::kDuplicate},
    {"scan_race", StressMode::kScanRace},
};

// The enumerator values serve as bit positions in `withheld`, so each has to stay below the size
// of that bitset.
constexpr Named<Report> kReports[] = {
    {"adapter_state", Report::kAdapterState},
    {"adapter_properties", Report::kAdapterProperties},
    {"discovery_state", Report::kDiscoveryState},
    {"bond_state", Report::kBondState},
    {"register_client", Report::kRegisterClient},
    {"scan_result", Report::kScanResult},
    {"listen", Report::kListen},
    {"register_server", Report::kRegisterServer},
    {"service_added", Report::kServiceAdded},
    {"characteristic_added", Report::kCharacteristicAdded},
    {"descriptor_added", Report::kDescriptorAdded},
    {"service_started", Report::kServiceStarted},
    {"service_stopped", Report::kServiceStopped},
    {"service_deleted", Report::kServiceDeleted},
};

// Some words, such as "listen", are also in kReports. The variable being read decides which table
// is searched, so they do not clash.
constexpr Named<GattOp> kGattOps[] = {
    {"register_client", GattOp::kRegisterClient},
    {"listen", GattOp::kListen},
    {"register_server", GattOp::kRegisterServer},
    {"add_service", GattOp::kAddService},
    {"add_characteristic", GattOp::kAddCharacteristic},
    {"add_descriptor", GattOp::kAddDescriptor},
    {"start_service", GattOp::kStartService},
    {"stop_service", GattOp::kStopService},
    {"delete_service", GattOp::kDeleteService},
};

// A fault can be chosen from the environment only if it has a row here. The word need not mirror
// the enumerator: "stale_db" selects kStaleDatabase.
constexpr Named<Fault> kFaults[] = {
    {"close_before_failure", Fault::kCloseBeforeFailure},
    {"stale_db", Fault::kStaleDatabase},
    {"truncate_long_read", Fault::kTruncateLongRead},
    {"notify_after_deregister", Fault::kNotifyAfterDeregister},
    {"mtu_not_min", Fault::kMtuNotMin},
    {"wrong_pin_bonds", Fault::kWrongPinBonds},
    {"timeout_not_kept", Fault::kTimeoutNotKept},
    {"found_after_stop", Fault::kFoundAfterStop},
    {"adv_no_limit", Fault::kAdvNoLimit},
    {"unasked_report", Fault::kUnaskedReport},
    {"stale_trans_id", Fault::kStaleTransId},
    {"congestion_after_close", Fault::kCongestionAfterClose},
    {"no_cancel_after_failed_prepare", Fault::kNoCancelAfterFailedPrepare},
    {"server_forwards_forbidden_write", Fault::kServerForwardsForbiddenWrite},
    {"encryption_ignored", Fault::kEncryptionIgnored},
    {"discovery_groups_wrong", Fault::kDiscoveryGroupsWrong},
    {"client_timeout_not_kept", Fault::kClientTimeoutNotKept},
    {"cccd_any_length", Fault::kCccdAnyLength},
    {"encryption_not_retried", Fault::kEncryptionNotRetried},
    {"long_read_error_dropped", Fault::kLongReadErrorDropped},
    {"name_cut", Fault::kNameCut},
    {"scan_mode_unchecked", Fault::kScanModeUnchecked},
    {"set_report_stale", Fault::kSetReportStale},
    {"on_before_properties", Fault::kOnBeforeProperties},
    {"ssp_any_variant", Fault::kSspAnyVariant},
    {"cancel_bond_success", Fault::kCancelBondSuccess},
    {"uuid_reversed", Fault::kUuidReversed},
    {"open_unreachable_ok", Fault::kOpenUnreachableOk},
    {"link_loss_close_ok", Fault::kLinkLossCloseOk},
    {"char_added_swapped", Fault::kCharAddedSwapped},
    {"stopped_service_visible", Fault::kStoppedServiceVisible},
    {"connect_one_server", Fault::kConnectOneServer},
    {"adv_length_ignores_name", Fault::kAdvLengthIgnoresName},
    {"adv_enable_twice", Fault::kAdvEnableTwice},
    {"gatt_cleanup_delivers", Fault::kGattCleanupDelivers},
    {"callback_on_caller", Fault::kCallbackOnCaller},
    {"indication_not_held", Fault::kIndicationNotHeld},
};

constexpr Named<PeerDb> kPeerDbs[] = {
    {"test", PeerDb::kTest},
    {"standard", PeerDb::kStandard},
};

constexpr Named<PeerWrites> kPeerWrites[] = {
    {"replace", PeerWrites::kReplace},
    {"in_place", PeerWrites::kInPlace},
};

// Joins the words of a table for an error message: three rows give "concurrent, duplicate or
// scan_race", two give "test or standard".
template <typename T, size_t N>
std::string Choices(const Named<T> (&table)[N]) {
  std::string text;
  for (size_t i = 0; i < N; ++i) {
    // The separator goes before an item, so the first gets none and the last, where i + 1 equals
    // N, gets " or ".
    if (i > 0) text += i + 1 == N ? " or " : ", ";
    text += table[i].name;
  }
  return text;
}

// Finds an exact, case-sensitive match. `value` is written only on success, so a refused word
// leaves the setting as it was.
template <typename T, size_t N>
bool Lookup(const Named<T> (&table)[N], const std::string& name, T* value) {
  for (const auto& entry : table) {
    if (name == entry.name) {
      *value = entry.value;
      return true;
    }
  }
  return false;
}

// Parses a whole decimal number in [min, max]; no sign, blanks or suffix.
bool ParseNumber(const std::string& text, long min, long max, long* value) {
  // The length cap bounds the sum below: twelve digits stay under 10^12, which fits a 64-bit long.
  // Leading zeros count towards the twelve.
  if (text.empty() || text.size() > 12) return false;
  long result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // "517" builds up as 5, 51, 517.
    result = result * 10 + (c - '0');
  }
  // Both bounds are inclusive, and `value` is untouched when the number lies outside them.
  if (result < min || result > max) return false;
  *value = result;
  return true;
}

// Parses a comma-separated list of names from `table` into `bits`. Every
// item must be a known name; empty items are malformed.
template <typename T, size_t N, size_t B>
bool ParseList(const Named<T> (&table)[N], const std::string& text,
               std::bitset<B>* bits) {
  if (text.empty()) return false;
  size_t start = 0;
  // For "listen,scan_result" the first comma is at 6, giving "listen"; the search resumes at 7,
  // finds no comma and takes the rest as the last item. A trailing comma leaves an empty last
  // item, which Lookup refuses.
  while (true) {
    size_t comma = text.find(',', start);
    std::string item = text.substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    // Left uninitialised because it is read only after Lookup has filled it.
    T value;
    if (!Lookup(table, item, &value)) return false;
    // A repeated name sets the same bit again. Bits set before a bad item stay set although the
    // function then returns false.
    bits->set(static_cast<size_t>(value));
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// Accepts exactly "1" or "0"; words such as "true" are refused and leave `value` unchanged.
bool ParseFlag(const std::string& text, bool* value) {
  if (text == "1") {
    *value = true;
    return true;
  }
  if (text == "0") {
    *value = false;
    return true;
  }
  return false;
}

// One BT_SIM_ variable: its name after the prefix, how to read it, and what a
// valid value looks like (for the error message).
struct Setting {
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture anything. It returns
  // false for a malformed value, which makes the whole load fail.
  bool (*parse)(const std::string& value, Settings* settings);
  // A function rather than a string, so the text is built only when an error is reported.
  std::string (*expected)();
};

// Names are compared whole, so "FAIL" does not match "GATT_FAIL" and the row order has no effect
// as long as names are unique.
const Setting kSettings[] = {
    {"FAIL",
     [](const std::string& v, Settings* s) {
       // Holds a single step: "open,init" is looked up as one word and refused.
       return Lookup(kFailSteps, v, &s->fail);
     },
     [] { return "one of " + Choices(kFailSteps); }},
    {"ADAPTER_NAME",
     [](const std::string& v, Settings* s) {
       // Counts bytes, not characters, so a non-ASCII UTF-8 name reaches the limit sooner. The
       // text below spells the limit out, so it must change together with the constant.
       if (v.size() > kMaxNameLength) return false;
       s->adapter_name = v;
       return true;
     },
     [] { return std::string("a name of at most 248 bytes"); }},
    {"START_ON",
     [](const std::string& v, Settings* s) {
       return ParseFlag(v, &s->start_on);
     },
     [] { return std::string("0 or 1"); }},
    {"WITHHOLD",
     [](const std::string& v, Settings* s) {
       return ParseList(kReports, v, &s->withheld);
     },
     [] { return "a comma-separated list of " + Choices(kReports); }},
    {"GATT_FAIL",
     [](const std::string& v, Settings* s) {
       return ParseList(kGattOps, v, &s->gatt_fail);
     },
     [] { return "a comma-separated list of " + Choices(kGattOps); }},
    {"ADVERTISERS",
     [](const std::string& v, Settings* s) {
       // ParseNumber writes a long while the field is narrower; the range check comes before the
       // cast.
       long n;
       if (!ParseNumber(v, 0, kMaxAdvertisers, &n)) return false;
       s->advertisers = static_cast<int>(n);
       return true;
     },
     [] {
       return "a whole number from 0 to " + std::to_string(kMaxAdvertisers);
     }},
    {"LATENCY_US",
     [](const std::string& v, Settings* s) {
       return ParseNumber(v, 0, kMaxLatencyUs, &s->latency_us);
     },
     [] {
       return "a whole number of microseconds from 0 to " +
              std::to_string(kMaxLatencyUs);
     }},
    {"STRESS",
     [](const std::string& v, Settings* s) {
       return Lookup(kStressModes, v, &s->stress);
     },
     [] { return "one of " + Choices(kStressModes); }},
    {"TRACE",
     [](const std::string& v, Settings* s) { return ParseFlag(v, &s->trace); },
     [] { return std::string("0 or 1"); }},
    {"PEER_DB",
     [](const std::string& v, Settings* s) {
       return Lookup(kPeerDbs, v, &s->peer_db);
     },
     [] { return "one of " + Choices(kPeerDbs); }},
    {"PEER_MTU",
     [](const std::string& v, Settings* s) {
       long n;
       // The bounds are literals repeated in the message, and again for LOCAL_MTU, so a change
       // touches all four places. 23 is accepted, 22 is not.
       if (!ParseNumber(v, 23, 517, &n)) return false;
       s->peer_mtu = static_cast<int>(n);
       return true;
     },
     [] { return std::string("a whole number from 23 to 517"); }},
    {"LOCAL_MTU",
     [](const std::string& v, Settings* s) {
       long n;
       if (!ParseNumber(v, 23, 517, &n)) return false;
       s->local_mtu = static_cast<int>(n);
       return true;
     },
     [] { return std::string("a whole number from 23 to 517"); }},
    {"PEER_WRITES",
     [](const std::string& v, Settings* s) {
       return Lookup(kPeerWrites, v, &s->peer_writes);
     },
     [] { return "one of " + Choices(kPeerWrites); }},
    {"PREPARE_LIMIT",
     [](const std::string& v, Settings* s) {
       long n;
       // Zero is refused, so a limit taken from the environment is at least 1.
       if (!ParseNumber(v, 1, kMaxPrepareLimit, &n)) return false;
       s->prepare_limit = static_cast<int>(n);
       return true;
     },
     [] {
       return "a whole number from 1 to " + std::to_string(kMaxPrepareLimit);
     }},
    {"FAULT",
     [](const std::string& v, Settings* s) {
       // Several faults can be active together, each as its own bit.
       return ParseList(kFaults, v, &s->faults);
     },
     [] { return "a comma-separated list of " + Choices(kFaults); }},
    {"ATT_TIMEOUT_MS",
     [](const std::string& v, Settings* s) {
       long n;
       if (!ParseNumber(v, kMinAttTimeoutMs, kMaxAttTimeoutMs, &n))
         return false;
       s->att_timeout_ms = n;
       return true;
     },
     [] {
       // The message prints the constants used in the check, so it follows them when they change.
       return "a whole number from " + std::to_string(kMinAttTimeoutMs) +
              " to " + std::to_string(kMaxAttTimeoutMs);
     }},
    {"CONGESTION_LIMIT",
     [](const std::string& v, Settings* s) {
       long n;
       if (!ParseNumber(v, 1, kMaxCongestionLimit, &n)) return false;
       s->congestion_limit = static_cast<int>(n);
       return true;
     },
     [] {
       return "a whole number from 1 to " + std::to_string(kMaxCongestionLimit);
     }},
    {"INQUIRY_MS",
     [](const std::string& v, Settings* s) {
       long n;
       if (!ParseNumber(v, kMinInquiryMs, kMaxInquiryMs, &n)) return false;
       s->inquiry_ms = n;
       return true;
     },
     [] {
       return "a whole number from " + std::to_string(kMinInquiryMs) + " to " +
              std::to_string(kMaxInquiryMs);
     }},
    {"CONFIRM_MS",
     [](const std::string& v, Settings* s) {
       long n;
       if (!ParseNumber(v, 1, kMaxConfirmMs, &n)) return false;
       s->confirm_ms = n;
       return true;
     },
     [] {
       return "a whole number from 1 to " + std::to_string(kMaxConfirmMs);
     }},
    {"ADV_INSTANCES",
     [](const std::string& v, Settings* s) {
       long n;
       if (!ParseNumber(v, 1, kMaxAdvInstances, &n)) return false;
       s->adv_instances = static_cast<int>(n);
       return true;
     },
     [] {
       return "a whole number from 1 to " + std::to_string(kMaxAdvInstances);
     }},
};

}  // namespace

// Returns false at the first bad entry, with `error` filled in. Entries before it have already
// been applied, so `settings` is meaningful only after a true result. `error` is not touched on
// success.
bool LoadSettings(char* const* environment, Settings* settings,
                  std::string* error) {
  *settings = Settings();
  // An absent environment is no error and yields the defaults; `environ` can be null, for instance
  // after clearenv.
  if (environment == nullptr) return true;
  const size_t prefix_length = strlen(kPrefix);
  // The array ends with a null pointer. If a name occurs twice, a later single value replaces the
  // earlier one, while list settings collect the bits of both.
  for (char* const* entry = environment; *entry != nullptr; ++entry) {
    // Variables of other programs are skipped, but whatever carries the prefix must be known, so a
    // misspelt setting is reported instead of ignored.
    if (strncmp(*entry, kPrefix, prefix_length) != 0) continue;
    // Splits at the first '=', so a value may itself contain that character. "BT_SIM_PEER_MTU=185"
    // splits at offset 15 into the name and "185".
    const char* equals = strchr(*entry, '=');
    std::string name =
        equals != nullptr
            ? std::string(*entry, static_cast<size_t>(equals - *entry))
            : std::string(*entry);
    // An entry without '=' counts as a name with an empty value.
    std::string value = equals != nullptr ? equals + 1 : "";
    const Setting* setting = nullptr;
    for (const auto& candidate : kSettings) {
      // The prefix is skipped in place and the rest compared to its end. The prefix has no '=' in
      // it, so `name` is at least that long and the offset is valid. A bare prefix matches no row.
      if (name.compare(prefix_length, std::string::npos, candidate.name) == 0) {
        setting = &candidate;
        break;
      }
    }
    if (setting == nullptr) {
      *error = "unknown setting " + name;
      return false;
    }
    if (!setting->parse(value, settings)) {
      // Long values are cut so that the message stays one readable line.
      if (value.size() > 64) value = value.substr(0, 64) + "...";
      *error = "invalid value for " + name + ": \"" + value + "\" (expected " +
               setting->expected() + ")";
      return false;
    }
  }
  return true;
}

// Reads the live environment without a lock, so no other thread may call setenv or the like while
// this runs.
bool LoadSettingsFromEnvironment(Settings* settings, std::string* error) {
  return LoadSettings(environ, settings, error);
}

}  // namespace bt_sim
