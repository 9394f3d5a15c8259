#include "diagnostics/settings.h"

#include <stdlib.h>

namespace bluetooth {
namespace diagnostics {
namespace {

std::string EnvOrEmpty(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

const Settings& RunSettings() {
  static const Settings* settings = [] {
    auto* s = new Settings;
    s->record_dir = EnvOrEmpty("BT_RECORD_DIR");
    s->report_path = EnvOrEmpty("BT_REPORT_HTML");
    s->strict = EnvOrEmpty("BT_CONTRACT_STRICT") == "1";
    return s;
  }();
  return *settings;
}

}  // namespace diagnostics
}  // namespace bluetooth
