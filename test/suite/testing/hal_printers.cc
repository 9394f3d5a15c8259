#include "testing/hal_printers.h"

#include "service/hal/text_helpers.h"

namespace hal_printers {

std::string Describe(const char* name, const char* unknown, int value) {
  return std::string(name != nullptr ? name : unknown) + " (" +
         std::to_string(value) + ")";
}

}  // namespace hal_printers

// One printer per enumeration of the entry list, by the text helpers' names;
// an unnamed value is "unknown <what the list calls it>".
#define BT_PRINTER(type, Id, what, named)                                    \
  void PrintTo(type value, std::ostream* os) {                               \
    *os << hal_printers::Describe(bluetooth::hal::Id##Name(value),           \
                                  "unknown " what, static_cast<int>(value)); \
  }
BTHAL_ENUMS(BT_PRINTER, )
#undef BT_PRINTER

std::string StatusDescription(bt_status_t value) {
  return hal_printers::Describe(bluetooth::hal::StatusText(value), "",
                                static_cast<int>(value));
}
