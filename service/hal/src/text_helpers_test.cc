/*
 * Checks the text helpers with tables of named rows: a loop feeds each row's code or address to
 * one helper and compares the characters that come back. Listed codes must give the enumerator's
 * spelling, other values that helper's fallback. The EXPECT macros let the remaining rows run
 * after a mismatch, and the row's name in the message tells which one failed.
 */
#include "service/hal/text_helpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace bluetooth {
namespace hal {
namespace {

struct EnumCase {
  const char* name;
  // A plain integer, so that a row can hold values with no enumerator, such as -1; the loops cast
  // it to the enumeration under test.
  int32_t value;
  const char* expected;
};

TEST(TextHelpersTest, AdapterStateTextNamesKnownStatesAndFallsBack) {
  const EnumCase cases[] = {
      {"off", 0, "BT_STATE_OFF"},
      {"on", 1, "BT_STATE_ON"},
      {"two", 2, "unknown state code"},
      {"minus one", -1, "unknown state code"},
      {"large", 0x7fffffff, "unknown state code"},
  };
  for (const EnumCase& c : cases) {
    // Compares characters, since equal literals in different source files need not share an
    // address.
    EXPECT_STREQ(c.expected, AdapterStateText(static_cast<bt_state_t>(c.value)))
        << c.name;
  }
}

// The fallback mentions discovery, so returning the adapter state's wording by mistake fails the
// rows for 2 and -1.
TEST(TextHelpersTest, DiscoveryStateTextNamesKnownStatesAndFallsBack) {
  const EnumCase cases[] = {
      {"stopped", 0, "BT_DISCOVERY_STOPPED"},
      {"started", 1, "BT_DISCOVERY_STARTED"},
      {"two", 2, "unknown discovery state code"},
      {"minus one", -1, "unknown discovery state code"},
  };
  for (const EnumCase& c : cases) {
    EXPECT_STREQ(c.expected,
                 DiscoveryStateText(static_cast<bt_discovery_state_t>(c.value)))
        << c.name;
  }
}

// Unlisted thread events share the adapter state's fallback wording.
TEST(TextHelpersTest, ThreadEventTextNamesKnownEventsAndFallsBack) {
  const EnumCase cases[] = {
      {"associate", 0, "ASSOCIATE_JVM"},
      {"disassociate", 1, "DISASSOCIATE_JVM"},
      {"five", 5, "unknown state code"},
      {"minus one", -1, "unknown state code"},
  };
  for (const EnumCase& c : cases) {
    EXPECT_STREQ(c.expected,
                 ThreadEventText(static_cast<bt_cb_thread_evt>(c.value)))
        << c.name;
  }
}

// Rows 0 to 11 pin each listed code to its name, and 12 is the first value past them. The negative
// rows match no entry either, so they must give the fallback.
TEST(TextHelpersTest, StatusTextCoversTheWholeTableAndComparesUnsigned) {
  const EnumCase cases[] = {
      {"0", 0, "BT_STATUS_SUCCESS"},
      {"1", 1, "BT_STATUS_FAIL"},
      {"2", 2, "BT_STATUS_NOT_READY"},
      {"3", 3, "BT_STATUS_NOMEM"},
      {"4", 4, "BT_STATUS_BUSY"},
      {"5", 5, "BT_STATUS_DONE"},
      {"6", 6, "BT_STATUS_UNSUPPORTED"},
      {"7", 7, "BT_STATUS_PARM_INVALID"},
      {"8", 8, "BT_STATUS_UNHANDLED"},
      {"9", 9, "BT_STATUS_AUTH_FAILURE"},
      {"10", 10, "BT_STATUS_RMT_DEV_DOWN"},
      {"11", 11, "BT_STATUS_AUTH_REJECTED"},
      {"12", 12, "unknown status code"},
      {"minus one", -1, "unknown status code"},
      {"most negative", INT32_MIN, "unknown status code"},
  };
  for (const EnumCase& c : cases) {
    EXPECT_STREQ(c.expected, StatusText(static_cast<bt_status_t>(c.value)))
        << c.name;
  }
}

// The six different bytes of "mixed" would expose a reversed order. In "lower digits", 0x0a must
// become "0A", which needs both the leading zero and upper case.
TEST(TextHelpersTest, AddressTextWritesBytesFirstFirstInUpperCaseHex) {
  struct Case {
    const char* name;
    bt_bdaddr_t address;
    const char* expected;
  };
  const Case cases[] = {
      {"mixed", {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}}, "01:23:45:67:89:AB"},
      {"repeated", {{0x22, 0x22, 0x22, 0x22, 0x22, 0x22}}, "22:22:22:22:22:22"},
      {"zero", {{0, 0, 0, 0, 0, 0}}, "00:00:00:00:00:00"},
      {"all ones", {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}, "FF:FF:FF:FF:FF:FF"},
      {"lower digits",
       {{0xab, 0xcd, 0xef, 0x0a, 0x0b, 0x0c}},
       "AB:CD:EF:0A:0B:0C"},
  };
  for (const Case& c : cases) {
    const std::string text = AddressText(&c.address);
    EXPECT_EQ(c.expected, text) << c.name;
    // Six digit pairs and five colons make 17 characters.
    EXPECT_EQ(17u, text.size()) << c.name;
  }
}

TEST(TextHelpersTest, AddressTextOfNullIsThePlaceholder) {
  EXPECT_EQ(std::string(kNullAddressText), AddressText(nullptr));
  // Pins the wording itself, as the check above would still pass if the constant's text changed.
  EXPECT_NE(std::string::npos, AddressText(nullptr).find("null"));
}

}  // namespace
}  // namespace hal
}  // namespace bluetooth
