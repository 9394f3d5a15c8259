/*
 * Reads the diagnostics options from environment variables once and hands every caller the same
 * read-only record.
 */
#include "diagnostics/settings.h"

#include <stdlib.h>
#include <string.h>

#include "platform/safe_text.h"

namespace bluetooth {
namespace diagnostics {
namespace {

std::string EnvOrEmpty(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

const Settings& RunSettings() {
  // Runs on the first call only, so later environment changes go unseen; the object is never
  // deleted, so the reference stays valid during exit.
  static const Settings* settings = [] {
    auto* s = new Settings;
    s->record_dir = EnvOrEmpty("BT_RECORD_DIR");
    s->report_path = EnvOrEmpty("BT_REPORT_HTML");
    const char* strict = getenv("BT_CONTRACT_STRICT");
    s->strict = strict != nullptr && strcmp(strict, "1") == 0;
    // Any other value, even an empty one, leaves strict off.
    if (strict != nullptr && strcmp(strict, "1") != 0 &&
        strcmp(strict, "0") != 0) {
      s->problem = "BT_CONTRACT_STRICT is \"" + bt_text::ForTerminal(strict) +
                   "\": set it to 1 (contract warnings fail their test) or 0 "
                   "(they are only reported), or unset it";
    }
    // The fixtures refuse a malformed bound at set-up; the watchdog then
    // keeps the default.
    const char* bound = getenv("BT_REPORT_TIMEOUT_MS");
    // strtoull alone would skip leading blanks and accept a sign.
    if (bound != nullptr && bound[0] >= '0' && bound[0] <= '9') {
      char* end = nullptr;
      const unsigned long long ms = strtoull(bound, &end, 10);
      // "500ms" stops at the m and is refused; an overflowing number saturates, so it exceeds the
      // limit.
      if (*end == '\0' && ms >= 1 && ms <= 3600ull * 1000)
        s->report_timeout_ms = static_cast<uint32_t>(ms);
    }
    return s;
  }();
  return *settings;
}

}  // namespace diagnostics
}  // namespace bluetooth
