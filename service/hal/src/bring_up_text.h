// What the two interfaces say when a bring-up fails: the module's name, a
// status with its number, a record too short for what the program reads, and
// the kept cause of the latest failure. Private to the interface layer.
//
// Thread model: BringUpCause may be set and read from any thread; it has its
// own mutex, so the cause can be read without the interface lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>

#include "bthal/hal.h"
#include "platform/mutex.h"
#include "platform/safe_text.h"
#include "service/hal/text_helpers.h"

namespace bluetooth {
namespace hal {
namespace bring_up {

// "HAL module <path>", for the start of a bring-up failure's cause; the
// path is escaped for the terminal (platform/safe_text.h).
inline std::string ModuleText() {
  const char* path = bt_hal_loaded_module_path();
  return std::string("HAL module ") +
         (path != nullptr ? bt_text::ForTerminal(path) : "<unknown>");
}

// "; the module says: <its reason>" (bt_hal_loaded_module_reason, escaped
// for the terminal), or "" when it gives none.
inline std::string ModuleReasonText() {
  char reason[1024];
  if (bt_hal_loaded_module_reason(reason, sizeof(reason)) == 0 ||
      reason[0] == '\0') {
    return "";
  }
  return "; the module says: " + bt_text::ForTerminal(reason);
}

// "BT_STATUS_FAIL (1)".
inline std::string StatusWithValue(bt_status_t status) {
  return std::string(StatusText(status)) + " (" +
         std::to_string(static_cast<int>(status)) + ")";
}

// Bytes that a record must declare in its size field so that `field` and
// every field before it lie inside it.
// (`type` names a type, which cannot stand in parentheses.)
// NOLINTBEGIN(bugprone-macro-parentheses)
#define BT_BYTES_THROUGH(type, field) \
  (offsetof(type, field) + sizeof(decltype(std::declval<type&>().field)))
// NOLINTEND(bugprone-macro-parentheses)

// Empty when `record` declares in its size field room for `needed` bytes
// (everything through `last`, the last field the program reads); otherwise
// why not, naming the record.
template <typename Record>
std::string SizeProblem(const Record* record, const char* what, size_t needed,
                        const char* last) {
  if (record->size >= needed) return std::string();
  return what + std::string(" is ") + std::to_string(record->size) +
         " bytes by its size field; the program needs at least " +
         std::to_string(needed) + " (through " + last + ")";
}

// Why the latest Initialize of one interface failed; empty after a success.
class BringUpCause {
 public:
  void Set(const std::string& cause) {
    platform::MutexLock lock(mutex_);
    cause_ = cause;
  }
  std::string Get() {
    platform::MutexLock lock(mutex_);
    return cause_;
  }

 private:
  platform::Mutex mutex_;
  std::string cause_ GUARDED_BY(mutex_);
};

}  // namespace bring_up
}  // namespace hal
}  // namespace bluetooth
