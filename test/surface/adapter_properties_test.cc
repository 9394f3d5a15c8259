// Adapter properties of every type (rule 40): the whole set with each
// type's length, single reads, the settable ones round-tripping, and the
// refusals of rule 48.
#include <string.h>

#include "adapter_surface_test.h"

namespace bt_surface {
namespace {

class AdapterProperties : public AdapterSurfaceTest {};

// Whether `length` fits property `type` (rules 8 and 40).
struct TypeCase {
  bt_property_type_t type;
  const char* name;
  int unit;  // a fixed length, or a negative element size for arrays
};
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
  return length % static_cast<size_t>(-c.unit) == 0
             ? ""
             : "its length is a multiple of " + std::to_string(-c.unit);
}

EventPredicate AdapterProps() { return Named("adapter_properties"); }

TEST_F(AdapterProperties, EveryTypeIsReportedOnceWithItsLength) {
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
    if (value == nullptr) continue;
    EXPECT_EQ("", LengthProblem(c, value->size()))
        << c.name << " came with " << value->size()
        << " bytes: " << report.Text();
  }
}

TEST_F(AdapterProperties, EachSingleReadReportsThatTypeOnly) {
  for (const TypeCase& c : kAdapterTypes) {
    const size_t from = EventLog::Get().Size();
    ADAPTER_CALL(get_adapter_property, c.type);
    GattEvent report;
    ASSERT_TRUE(
        Await("get_adapter_property", c.name, AdapterProps(), from, &report))
        << c.name;
    ASSERT_EQ(1u, report.properties.size())
        << "get_adapter_property(" << c.name
        << ") must report that type only: " << report.Text();
    EXPECT_EQ(c.type, report.properties[0].first) << report.Text();
    EXPECT_EQ("", LengthProblem(c, report.properties[0].second.size()))
        << c.name << ": " << report.Text();
  }
}

uint32_t Uint32Of(const std::vector<uint8_t>& bytes) {
  uint32_t value = 0;
  if (bytes.size() == sizeof(value))
    memcpy(&value, bytes.data(), sizeof(value));
  return value;
}

TEST_F(AdapterProperties, ScanModeAndDiscoveryTimeoutRoundTrip) {
  struct Case {
    bt_property_type_t type;
    const char* name;
    uint32_t value;
  } cases[] = {
      {BT_PROPERTY_ADAPTER_SCAN_MODE, "ADAPTER_SCAN_MODE",
       BT_SCAN_MODE_CONNECTABLE_DISCOVERABLE},
      {BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT, "ADAPTER_DISCOVERY_TIMEOUT", 300},
  };
  for (const Case& c : cases) {
    uint32_t value = c.value;
    bt_property_t record{c.type, static_cast<int>(sizeof(value)), &value};
    size_t from = EventLog::Get().Size();
    ADAPTER_CALL(set_adapter_property, &record);
    GattEvent report;
    ASSERT_TRUE(
        Await("set_adapter_property", c.name, AdapterProps(), from, &report));
    const std::vector<uint8_t>* reported = PropertyOf(report, c.type);
    ASSERT_NE(nullptr, reported) << report.Text();
    EXPECT_EQ(c.value, Uint32Of(*reported))
        << "the report of the change: " << report.Text();
    from = EventLog::Get().Size();
    ADAPTER_CALL(get_adapter_property, c.type);
    ASSERT_TRUE(
        Await("get_adapter_property", c.name, AdapterProps(), from, &report));
    reported = PropertyOf(report, c.type);
    ASSERT_NE(nullptr, reported) << report.Text();
    EXPECT_EQ(c.value, Uint32Of(*reported))
        << c.name << " set to " << c.value << " reads back as "
        << Uint32Of(*reported) << ": the module did not keep it (rule 40)";
  }
}

TEST_F(AdapterProperties, ReadOnlyUnknownAndMisfitRecordsAreRefused) {
  uint8_t address[6] = {1, 2, 3, 4, 5, 6};
  uint32_t number = 1;
  uint16_t short_mode = 1;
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
      {"a 2-byte scan mode",
       {BT_PROPERTY_ADAPTER_SCAN_MODE, 2, &short_mode},
       true},
      {"a negative length",
       {BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT, -4, &number},
       true},
  };
  if (!AdapterHas("set_adapter_property", 0, ADAPTER_HAS(set_adapter_property)))
    return;
  const size_t from = EventLog::Get().Size();
  for (const Case& c : cases) {
    const bt_status_t status = bt_->set_adapter_property(&c.record);
    NoteCall("set_adapter_property", status);
    if (c.parm_invalid) {
      EXPECT_EQ(BT_STATUS_PARM_INVALID, status)
          << "set_adapter_property(" << c.name << ")";
    } else {
      EXPECT_NE(BT_STATUS_SUCCESS, status)
          << "set_adapter_property(" << c.name << ") must be refused (rule 48)";
    }
  }
  ExpectNoneUpToAdapterFence(
      AdapterProps(), from,
      "every set_adapter_property above was refused (rule 12)");
}

}  // namespace
}  // namespace bt_surface
