/*
 * Fills a Settings from the process environment. LoadSettings starts from the defaults, takes the
 * report bound from its own variable, then scans environ for names with the bridge's prefix and
 * checks the time limits through ParseMillis. The first unknown name or bad number ends the scan
 * with false and a sentence in `error`, so `settings` may then be partly filled. A bad report
 * bound is no error: it silently becomes 10000.
 */
#include "settings.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

extern char** environ;

namespace bt_bluez {
namespace {

constexpr char kPrefix[] = "BT_BLUEZ_";

bool ParseMillis(const char* name, const char* text, uint32_t min, uint32_t max,
                 uint32_t* out, std::string* error) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = strtoull(text, &end, 10);
  // `*end` catches trailing text, as in "250ms", and the minus test is needed because strtoull
  // accepts a sign and wraps the value. The range is checked on the wide value, before the cast to
  // 32 bits.
  if (*text == '\0' || *end != '\0' || errno != 0 || text[0] == '-' ||
      value < min || value > max) {
    *error = std::string("invalid value for ") + name + ": \"" + text +
             "\" (expected a whole number of milliseconds from " +
             std::to_string(min) + " to " + std::to_string(max) + ")";
    return false;
  }
  *out = static_cast<uint32_t>(value);
  return true;
}

uint32_t ReportBound() {
  const char* text = getenv("BT_REPORT_TIMEOUT_MS");
  // Demanding a digit first refuses the spaces and signs strtoll would skip: "+5" gives 10000, not
  // 5.
  if (text == nullptr || text[0] < '0' || text[0] > '9') return 10000;
  char* end = nullptr;
  errno = 0;
  const long long value = strtoll(text, &end, 10);
  if (*end != '\0' || errno != 0 || value < 1 || value > 3600LL * 1000)
    return 10000;
  return static_cast<uint32_t>(value);
}

}  // namespace

bool LoadSettings(Settings* settings, std::string* error) {
  *settings = Settings();
  settings->report_bound_ms = ReportBound();
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (strncmp(*entry, kPrefix, sizeof(kPrefix) - 1) != 0) continue;
    const char* equals = strchr(*entry, '=');
    if (equals == nullptr) continue;
    const std::string name(*entry, equals - *entry);
    const char* value = equals + 1;
    // An empty value counts as no choice of adapter, whereas an empty time limit is refused by
    // ParseMillis.
    if (name == "BT_BLUEZ_ADAPTER") {
      settings->adapter = value;
    } else if (name == "BT_BLUEZ_TIMEOUT_MS") {
      if (!ParseMillis(name.c_str(), value, 100, 600000, &settings->timeout_ms,
                       error))
        return false;
    } else if (name == "BT_BLUEZ_PAIR_TIMEOUT_MS") {
      if (!ParseMillis(name.c_str(), value, 1000, 600000,
                       &settings->pair_timeout_ms, error)) {
        return false;
      }
    } else {
      *error = "unknown setting " + name +
               " (known: BT_BLUEZ_ADAPTER, BT_BLUEZ_TIMEOUT_MS, "
               "BT_BLUEZ_PAIR_TIMEOUT_MS)";
      return false;
    }
  }
  return true;
}

}  // namespace bt_bluez
