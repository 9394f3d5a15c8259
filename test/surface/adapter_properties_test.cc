// Adapter properties of every type (rule 40): the whole set with each
// type's length, single reads, the settable ones round-tripping, and the
// refusals of rule 48.
#include <string.h>

#include <algorithm>

#include "adapter_surface_test.h"

namespace bt_surface {
namespace {

// An adapter property the module keeps as it was set, and a value for it.
struct KeptRow {
  const char* name;  // the row's name in the report
  bt_property_type_t type;
  // The property's label in wait and failure messages, and the text PrintTo writes for the row.
  const char* what;
  // Both the value that is set and the one expected back.
  uint32_t value;
};

// GoogleTest finds this overload by argument-dependent look-up and prints the label instead of the
// row's raw bytes.
void PrintTo(const KeptRow& row, std::ostream* out) { *out << row.what; }

// Serves the TEST_F cases as well as the TEST_P one. GetParam may be called in the TEST_P body
// alone, as the others run without a parameter.
class AdapterProperties : public AdapterSurfaceTest,
                          public testing::WithParamInterface<KeptRow> {};

// Whether `length` fits property `type` (rules 8 and 40).
struct TypeCase {
  bt_property_type_t type;
  const char* name;
  // The sign picks the rule: 4 asks for exactly 4 bytes, -16 for whole 16-byte elements, and 0
  // marks the name, whose length lies in a range.
  int unit;  // a fixed length, or a negative element size for arrays
};
// Drives both the whole-set test and the single reads, so a type added here is checked in both.
const TypeCase kAdapterTypes[] = {
    {BT_PROPERTY_BDADDR, "BDADDR", 6},
    {BT_PROPERTY_BDNAME, "BDNAME", 0},
    {BT_PROPERTY_CLASS_OF_DEVICE, "CLASS_OF_DEVICE", 4},
    {BT_PROPERTY_TYPE_OF_DEVICE, "TYPE_OF_DEVICE", 4},
    {BT_PROPERTY_UUIDS, "UUIDS", -16},
    {BT_PROPERTY_ADAPTER_SCAN_MODE, "ADAPTER_SCAN_MODE", 4},
    {BT_PROPERTY_ADAPTER_BONDED_DEVICES, "ADAPTER_BONDED_DEVICES", -6},
    {BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT, "ADAPTER_DISCOVERY_TIMEOUT", 4},
};

// Returns "" when the length fits, otherwise the rule it breaks. Callers compare the result with
// "", so a failure prints that rule. For UUIDS (unit -16), 32 bytes fit, while 20 leave a
// remainder of 4 and do not.
std::string LengthProblem(const TypeCase& c, size_t length) {
  if (c.unit == 0) {
    return length >= 1 && length <= BT_BDNAME_LENGTH
               ? ""
               : "a name is 1 to 249 bytes";
  }
  if (c.unit > 0) {
    return length == static_cast<size_t>(c.unit)
               ? ""
               : "its length is " + std::to_string(c.unit);
  }
  // An empty array passes, since 0 is a multiple of any element size; an adapter without bonded
  // devices has nothing to list.
  return length % static_cast<size_t>(-c.unit) == 0
             ? ""
             : "its length is a multiple of " + std::to_string(-c.unit);
}

// Matches on the event name alone, whatever types the report holds. Tests therefore narrow the
// search by log position and check the content afterwards.
EventPredicate AdapterProps() { return Named("adapter_properties"); }

TEST_F(AdapterProperties, EveryTypeIsReportedOnceWithItsLength) {
  // The log position is taken before the call, so that a report arriving before the call returns
  // is still found and older reports are passed over.
  const size_t from = EventLog::Get().Size();
  ADAPTER_CALL(get_adapter_properties);
  GattEvent report;
  ASSERT_TRUE(Await("get_adapter_properties", "adapter_properties_cb",
                    AdapterProps(), from, &report));
  EXPECT_EQ(BT_STATUS_SUCCESS, static_cast<bt_status_t>(report.status))
      << report.Text();
  for (const TypeCase& c : kAdapterTypes) {
    EXPECT_EQ(1, PropertyCount(report, c.type))
        << c.name
        << " must be in the report exactly once (rule 40): " << report.Text();
    const std::vector<uint8_t>* value = PropertyOf(report, c.type);
    // A missing type has already failed the count check above; going on lets the remaining types
    // be checked too.
    if (value == nullptr) continue;
    EXPECT_EQ("", LengthProblem(c, value->size()))
        << c.name << " came with " << value->size()
        << " bytes: " << report.Text();
  }
}

TEST_F(AdapterProperties, EachSingleReadReportsThatTypeOnly) {
  for (const TypeCase& c : kAdapterTypes) {
    // A new position for each type keeps the previous type's report from answering this read.
    const size_t from = EventLog::Get().Size();
    ADAPTER_CALL(get_adapter_property, c.type);
    GattEvent report;
    ASSERT_TRUE(
        Await("get_adapter_property", c.name, AdapterProps(), from, &report))
        << c.name;
    // This must stop the test on a mismatch, because properties[0] is read next and an empty list
    // has no such element.
    ASSERT_EQ(1u, report.properties.size())
        << "get_adapter_property(" << c.name
        << ") must report that type only: " << report.Text();
    EXPECT_EQ(c.type, report.properties[0].type) << report.Text();
    EXPECT_EQ("", LengthProblem(c, report.properties[0].value.size()))
        << c.name << ": " << report.Text();
  }
}

// Reads the bytes in host order, matching how the round-trip test passes its value. Any length but
// 4 gives 0, which cannot pass for the 300 of the discovery timeout row.
uint32_t Uint32Of(const std::vector<uint8_t>& bytes) {
  uint32_t value = 0;
  if (bytes.size() == sizeof(value))
    memcpy(&value, bytes.data(), sizeof(value));
  return value;
}

// Checks the value twice: in the report that answers the set, then in the answer to a separate
// read. A module that merely echoes the set without storing it passes the first check and fails
// the second.
TEST_P(AdapterProperties, ScanModeAndDiscoveryTimeoutRoundTrip) {
  const KeptRow& row = GetParam();
  uint32_t value = row.value;
  // The record points at a local copy, and the checks compare with row.value, so the expectation
  // does not depend on what happens to that buffer.
  bt_property_t record{row.type, static_cast<int>(sizeof(value)), &value};
  size_t from = EventLog::Get().Size();
  ADAPTER_CALL(set_adapter_property, &record);
  GattEvent report;
  ASSERT_TRUE(
      Await("set_adapter_property", row.what, AdapterProps(), from, &report));
  const std::vector<uint8_t>* reported = PropertyOf(report, row.type);
  ASSERT_NE(nullptr, reported) << report.Text();
  EXPECT_EQ(row.value, Uint32Of(*reported))
      << "the report of the change: " << report.Text();
  // Moved past the report of the set, which would otherwise satisfy the wait for the read.
  from = EventLog::Get().Size();
  ADAPTER_CALL(get_adapter_property, row.type);
  ASSERT_TRUE(
      Await("get_adapter_property", row.what, AdapterProps(), from, &report));
  reported = PropertyOf(report, row.type);
  ASSERT_NE(nullptr, reported) << report.Text();
  EXPECT_EQ(row.value, Uint32Of(*reported))
      << row.what << " set to " << row.value << " reads back as "
      << Uint32Of(*reported) << ": the module did not keep it (rule 40)";
}

// 300 needs more than one byte: a module that kept just the low 8 bits would read back 44.
constexpr KeptRow kKeptRows[] = {
    {"ScanMode", BT_PROPERTY_ADAPTER_SCAN_MODE, "ADAPTER_SCAN_MODE",
     BT_SCAN_MODE_CONNECTABLE_DISCOVERABLE},
    {"DiscoveryTimeout", BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT,
     "ADAPTER_DISCOVERY_TIMEOUT", 300},
};

// The empty first argument leaves the generated suite name without a prefix.
INSTANTIATE_TEST_SUITE_P(, AdapterProperties, testing::ValuesIn(kKeptRows),
                         RowName());

// The characters of a name record, up to its first NUL (rule 8).
std::string NameOf(const std::vector<uint8_t>& value) {
  // Without a NUL, find gives npos and the whole value is kept. A zero-padded record of
  // "surface-name" comes out as 12 characters.
  std::string name(value.begin(), value.end());
  return name.substr(0, name.find('\0'));
}

// Looks for properties reports in the stretch of the log between BT_STATE_ON and the answer to a
// later request. The answer marks the end of that stretch, so no fixed delay is needed to decide
// that nothing more came.
TEST_F(AdapterProperties, EnableReportsItsPropertiesBeforeOn) {
  // Powered down and up again, with the fixture's observer in place.
  GattEvent on;
  const size_t from = SwitchOffAndOn(&on);
  if (from == 0) return;
  // A request of one type, answered by a report of that type alone (rule
  // 40), fences whatever enable still had to send.
  const size_t after_on = EventLog::Get().Size();
  ADAPTER_CALL(get_adapter_property, BT_PROPERTY_BDADDR);
  GattEvent fence;
  ASSERT_TRUE(Await(
      "get_adapter_property", "adapter_properties_cb(BDADDR alone)",
      [](const GattEvent& e) {
        // The size check matters: a report that lists the address among other properties must not
        // be taken for the fence.
        return e.name == "adapter_properties" && e.properties.size() == 1 &&
               e.properties[0].type == BT_PROPERTY_BDADDR;
      },
      after_on, &fence));
  for (const GattEvent& e : EventLog::Get().Since(from)) {
    // Both ends are left out. With `on` at sequence 10 and the fence at 14, events 11 to 13 are
    // examined; reports before `on` are where they belong.
    if (e.sequence <= on.sequence || e.sequence >= fence.sequence) continue;
    EXPECT_NE("adapter_properties", e.name)
        << e.Text()
        << " came after BT_STATE_ON and before the answer to the first "
           "request: enable sends its properties before BT_STATE_ON (rule 9)";
  }
}

TEST_F(AdapterProperties, NamesAreKeptWholeAndEachSetIsAnsweredWithItsOwn) {
  // Two sets called back to back, the second a full 248-byte name: each is
  // answered by a report of its own value (rule 40), and the long one is
  // kept whole or refused at once with BT_STATUS_PARM_INVALID (rule 40).
  const std::string short_name = "surface-name";
  std::string long_name;
  // Repeats a to z over 248 characters, ending in 'n' (247 % 26 is 13). A shortened copy differs
  // in length, which the messages print.
  for (size_t i = 0; i < BT_BDNAME_LENGTH - 1; ++i)
    long_name += static_cast<char>('a' + i % 26);
  // The zero fill supplies the NUL that ends the short name within its full-size record.
  bt_bdname_t first{}, second{};
  memcpy(first.name, short_name.data(), short_name.size());
  memcpy(second.name, long_name.data(), long_name.size());
  bt_property_t first_record{BT_PROPERTY_BDNAME, sizeof(first), &first};
  bt_property_t second_record{BT_PROPERTY_BDNAME, sizeof(second), &second};
  size_t from = EventLog::Get().Size();
  ADAPTER_CALL(set_adapter_property, &first_record);
  // Called directly to keep the status, since a refusal is an accepted outcome here; it is then
  // passed to NoteCall by hand.
  const bt_status_t long_status = bt_->set_adapter_property(&second_record);
  NoteCall("set_adapter_property", long_status);
  ASSERT_TRUE(long_status == BT_STATUS_SUCCESS ||
              long_status == BT_STATUS_PARM_INVALID)
      << "set_adapter_property of a 248-byte name returned "
      << bluetooth::hal::StatusName(long_status)
      << ": keep it whole, or refuse it with BT_STATUS_PARM_INVALID (rule 40)";
  const bool kept = long_status == BT_STATUS_SUCCESS;
  const EventPredicate name_report = [](const GattEvent& e) {
    return e.name == "adapter_properties" &&
           PropertyOf(e, BT_PROPERTY_BDNAME) != nullptr;
  };
  // Two accepted sets need two reports. Waiting for one would let the loop below read the log
  // before the second had come.
  ASSERT_TRUE(EventLog::Get().WaitForCount(from, name_report, kept ? 2 : 1,
                                           timeout_ms_))
      << "set_adapter_property twice (BDNAME): fewer reports than accepted "
         "sets came (rule 40)";
  std::vector<std::string> reported;
  // Gathers every name reported since the first set. The order of the two is not checked, just
  // that each name appears somewhere.
  for (const GattEvent& e : EventLog::Get().Since(from)) {
    if (name_report(e))
      reported.push_back(NameOf(*PropertyOf(e, BT_PROPERTY_BDNAME)));
  }
  std::string seen;
  for (const std::string& n : reported)
    seen += "\n  \"" + n + "\" (" + std::to_string(n.size()) + " bytes)";
  auto has = [&reported](const std::string& name) {
    return std::find(reported.begin(), reported.end(), name) != reported.end();
  };
  EXPECT_TRUE(has(short_name))
      << "no report holds the name \"" << short_name
      << "\" its set asked for; each set is answered with its own value (rule "
         "40); came:"
      << seen;
  if (kept) {
    EXPECT_TRUE(has(long_name))
        << "no report holds the 248-byte name its set asked for, whole: "
           "each set is answered with its own value, and a name is kept "
           "whole or refused at once (rule 40); came:"
        << seen;
  }
  from = EventLog::Get().Size();
  ADAPTER_CALL(get_adapter_property, BT_PROPERTY_BDNAME);
  GattEvent now;
  ASSERT_TRUE(
      Await("get_adapter_property", "BDNAME", AdapterProps(), from, &now));
  const std::vector<uint8_t>* value = PropertyOf(now, BT_PROPERTY_BDNAME);
  ASSERT_NE(nullptr, value) << now.Text();
  const std::string read_back = NameOf(*value);
  // A refused long name must leave the short one in place; an accepted one must have replaced it,
  // as it was set last.
  EXPECT_EQ(kept ? long_name : short_name, read_back)
      << "the name reads back as " << read_back.size()
      << " bytes after the last accepted set (rule 40)";
}

// Offers records that must be refused and then checks that none of them caused a report. A valid
// set comes first, to tell a module that rejects bad records from one without the operation.
TEST_F(AdapterProperties, ReadOnlyUnknownAndMisfitRecordsAreRefused) {
  uint8_t address[6] = {1, 2, 3, 4, 5, 6};
  uint32_t number = 1;
  uint16_t short_mode = 1;
  uint32_t unknown_mode = 7;
  struct Case {
    const char* name;
    bt_property_t record;
    bool parm_invalid;  // must be BT_STATUS_PARM_INVALID, else any refusal
  } cases[] = {
      {"the adapter's address", {BT_PROPERTY_BDADDR, 6, address}, false},
      {"the class of device", {BT_PROPERTY_CLASS_OF_DEVICE, 4, &number}, false},
      {"a remote device's RSSI", {BT_PROPERTY_REMOTE_RSSI, 1, &number}, false},
      {"an unknown type",
       {static_cast<bt_property_type_t>(0x77), 4, &number},
       true},
      {"an unknown scan mode",
       {BT_PROPERTY_ADAPTER_SCAN_MODE, 4, &unknown_mode},
       true},
      {"a 2-byte scan mode",
       {BT_PROPERTY_ADAPTER_SCAN_MODE, 2, &short_mode},
       true},
      {"a negative length",
       {BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT, -4, &number},
       true},
  };
  // The entry is called through bt_ directly further down, so the test leaves here when the
  // adapter is found not to have it.
  if (!AdapterHas("set_adapter_property", 0, ADAPTER_HAS(set_adapter_property)))
    return;
  // Rule 48's PARM_INVALID is asked of a module that can set properties: one
  // that answers BT_STATUS_UNSUPPORTED to a valid request too (the adapter's
  // own name, set to what it is) does not offer the operation, and the check
  // is skipped.
  size_t from = EventLog::Get().Size();
  ADAPTER_CALL(get_adapter_property, BT_PROPERTY_BDNAME);
  GattEvent name;
  ASSERT_TRUE(
      Await("get_adapter_property", "BDNAME", AdapterProps(), from, &name));
  const std::vector<uint8_t>* current = PropertyOf(name, BT_PROPERTY_BDNAME);
  ASSERT_NE(nullptr, current) << name.Text();
  bt_bdname_t same{};
  // Copies at most one byte less than the array holds, so the last byte stays zero and a name that
  // fills its record cannot overrun the buffer.
  memcpy(same.name, current->data(),
         std::min(current->size(), sizeof(same.name) - 1));
  bt_property_t valid{BT_PROPERTY_BDNAME, static_cast<int>(sizeof(same)),
                      &same};
  from = EventLog::Get().Size();
  const bt_status_t valid_status = bt_->set_adapter_property(&valid);
  NoteCall("set_adapter_property", valid_status);
  // Just this status skips the check. Another refusal of the valid name still goes on to the cases
  // below.
  if (valid_status == BT_STATUS_UNSUPPORTED) {
    SkipCheck(
        "set_adapter_property answers BT_STATUS_UNSUPPORTED to a valid name "
        "too: the module does not offer it");
    return;
  }
  if (valid_status == BT_STATUS_SUCCESS) {
    // The accepted set's report has to arrive before the next log position is taken, or it could
    // be counted against the refused records.
    ASSERT_TRUE(Await("set_adapter_property", "BDNAME", AdapterProps(), from));
  }
  from = EventLog::Get().Size();
  // The checks in the loop do not stop the test, so one wrongly accepted record does not hide the
  // results of the rest.
  for (const Case& c : cases) {
    const bt_status_t status = bt_->set_adapter_property(&c.record);
    NoteCall("set_adapter_property", status);
    if (c.parm_invalid) {
      EXPECT_EQ(BT_STATUS_PARM_INVALID, status)
          << "set_adapter_property(" << c.name << ") (rule 48)";
    } else {
      EXPECT_NE(BT_STATUS_SUCCESS, status)
          << "set_adapter_property(" << c.name << ") must be refused (rule 48)";
    }
  }
  // A refusal has to be silent as well: a properties report logged since `from` means that a call
  // returned an error and still had an effect.
  ExpectNoneUpToAdapterFence(
      AdapterProps(), from,
      "every set_adapter_property above was refused (rule 12)");
}

}  // namespace
}  // namespace bt_surface
