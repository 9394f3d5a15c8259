// The diagnostics' settings, read from the environment once, at first use
// (during static initialisation, before any HAL thread exists):
//   BT_RECORD_DIR=<dir>       write one record file per test into <dir>
//   BT_REPORT_HTML=<file>     write the HTML report of the run to <file>
//   BT_CONTRACT_STRICT=1      contract warnings fail the test (0: they do not)
// and the report bound that the call watchdog uses:
//   BT_REPORT_TIMEOUT_MS=<ms> 1 to 3600000 (the fixtures refuse any other
//                             value; the watchdog then keeps 10 s)
// Capture is on when any of them is set. Any other value of
// BT_CONTRACT_STRICT is refused (`problem`): the fixtures fail their set-up
// with it, so that a job that meant to be strict never passes as lenient.
//
// Thread model: any thread; the settings never change once read.
#pragma once

#include <stdint.h>

#include <string>

namespace bluetooth {
namespace diagnostics {

struct Settings {
  std::string record_dir;              // BT_RECORD_DIR, or ""
  std::string report_path;             // BT_REPORT_HTML, or ""
  bool strict = false;                 // BT_CONTRACT_STRICT=1
  uint32_t report_timeout_ms = 10000;  // BT_REPORT_TIMEOUT_MS when valid
  // Why a setting's value is refused ("BT_CONTRACT_STRICT is ...: set it to
  // ..."), or "".
  std::string problem;

  // Whether anything is to be captured.
  bool Capturing() const {
    return !record_dir.empty() || !report_path.empty() || strict;
  }
};

// This run's settings.
const Settings& RunSettings();

}  // namespace diagnostics
}  // namespace bluetooth
