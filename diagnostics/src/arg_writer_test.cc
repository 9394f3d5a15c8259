// The boundary's argument writer: what the record shows of a call's
// arguments, where it stops showing them, and what it notes for the
// contract monitor.

#include "arg_writer.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace bluetooth {
namespace hal {
namespace boundary {
namespace {

TEST(ArgWriterTest, WritesEachKindOfArgument) {
  bt_bdaddr_t address = {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab}};
  bt_bdname_t name = {};
  // The zeroed array supplies the NUL after these four bytes, and the quote among them has to come
  // out escaped.
  memcpy(name.name, "ab\"c", 4);
  bt_uuid_t uuid = {};
  uuid.uu[0] = 0xfe;
  uuid.uu[15] = 0x01;
  uint8_t data[2] = {1, 2};
  struct Case {
    const char* what;
    void (*put)(ArgWriter&, const void*);
    const void* arg;
    std::string json;
  };
  // Each case pairs a captureless lambda, which converts to the plain function pointer in Case,
  // with an untyped pointer that the lambda casts back. The cast chooses the Put overload under
  // test.
  const Case cases[] = {
      {"nothing", [](ArgWriter&, const void*) {}, nullptr, "{}"},
      {"numbers and flags",
       [](ArgWriter& w, const void*) {
         w.Put("a", BTHAL_ARG_VALUE, -3);
         w.Put("b", BTHAL_ARG_VALUE, true);
         w.Put("c", BTHAL_ARG_VALUE, static_cast<uint16_t>(65535));
         w.Put("d", BTHAL_ARG_LENGTH, static_cast<size_t>(7));
       },
       nullptr, R"({"a":-3,"b":true,"c":65535,"d":7})"},
      {"named and unnamed enumeration values",
       [](ArgWriter& w, const void*) {
         w.Put("status", BTHAL_ARG_VALUE, BT_STATUS_BUSY);
         // 7 is none of the named states, so it is expected as a bare number where the status
         // before it is a quoted name.
         w.Put("state", BTHAL_ARG_VALUE, static_cast<bt_state_t>(7));
       },
       nullptr, R"({"status":"BT_STATUS_BUSY","state":7})"},
      {"address, name and uuid",
       [](ArgWriter& w, const void* p) {
         const auto* a = static_cast<const bt_bdaddr_t*>(p);
         w.Put("bd_addr", BTHAL_ARG_RECORD, a);
         // The cast picks the address overload; a bare nullptr would be ambiguous among the
         // pointer overloads.
         w.Put("none", BTHAL_ARG_RECORD,
               static_cast<const bt_bdaddr_t*>(nullptr));
       },
       &address, R"({"bd_addr":"01:23:45:67:89:AB","none":null})"},
      {"a name is escaped and ends at its NUL",
       [](ArgWriter& w, const void* p) {
         w.Put("bd_name", BTHAL_ARG_RECORD, static_cast<const bt_bdname_t*>(p));
       },
       &name, R"({"bd_name":"ab\"c"})"},
      {"uuid",
       [](ArgWriter& w, const void* p) {
         w.Put("uuid", BTHAL_ARG_RECORD, static_cast<const bt_uuid_t*>(p));
       },
       &uuid, R"({"uuid":"fe000000-0000-0000-0000-000000000001"})"},
      {"buffers are only said to be given",
       [](ArgWriter& w, const void* p) {
         // No overload takes const uint8_t*, so this converts to const void*, which overload
         // resolution prefers to bool.
         w.Put("value", BTHAL_ARG_BYTES, static_cast<const uint8_t*>(p));
         w.Put("none", BTHAL_ARG_BYTES, static_cast<const uint8_t*>(nullptr));
       },
       data, R"j({"value":"(given)","none":null})j"},
  };
  for (const Case& c : cases) {
    ArgWriter writer(/*checking=*/false);
    c.put(writer, c.arg);
    EXPECT_EQ(c.json, writer.Finish()) << c.what;
    // Holds for the unnamed state 7 as well, because these writers are not checking.
    EXPECT_TRUE(writer.unnamed().empty()) << c.what;
  }
}

// A report's properties are counted by the COUNT before them; the record
// shows at most 32 records and 300 bytes of each value, and says how much
// it left out. A lone property (an operation's argument) is one record.
TEST(ArgWriterTest, ShowsPropertiesUpToItsBoundsAndCountsTheRest) {
  std::vector<uint8_t> long_name(400, 'n');
  long_name[0] = 0xc3;  // a lead byte with no continuation: escaped
  bt_bdaddr_t address = {{0xc2, 0x5b, 0, 0, 0x02, 0x01}};
  std::vector<bt_property_t> records(
      40, bt_property_t{BT_PROPERTY_REMOTE_RSSI, 0, nullptr});
  // The first three records take different paths: a name longer than the value bound, a whole
  // address, and a type without a name. The other 37 keep a null value.
  records[0] = {BT_PROPERTY_BDNAME, 400, long_name.data()};
  records[1] = {BT_PROPERTY_BDADDR, 6, &address};
  // Skips the 0xc3 at the front, so the one byte shown is 'n', 6e in hex.
  records[2] = {static_cast<bt_property_type_t>(99), 1, long_name.data() + 1};

  ArgWriter writer(/*checking=*/true);
  // Must come before the array, which takes its length from this count.
  writer.Put("num_properties", BTHAL_ARG_COUNT, 40);
  writer.Put("properties", BTHAL_ARG_ARRAY, records.data());
  const std::string json = writer.Finish();

  // One c3 and 299 times 6e make the 300 bytes shown; the other 100 of the 400 are expected as
  // bytes_not_shown.
  std::string expected_hex = "c3";
  for (int i = 1; i < 300; ++i) expected_hex += "6e";
  // The literal stands for two backslashes and xc3 in the JSON, which a parser reads back as the
  // text \xc3.
  const std::string expected_text = "\\\\xc3" + std::string(299, 'n');
  // Finding it at position 0 also pins the start of the object and the order of its members.
  EXPECT_EQ(0u, json.find("{\"num_properties\":40,\"properties\":[{\"type\":"
                          "\"BT_PROPERTY_BDNAME\",\"len\":400,\"hex\":\"" +
                          expected_hex + "\",\"text\":\"" + expected_text +
                          "\",\"bytes_not_shown\":100},"))
      << json;
  EXPECT_NE(std::string::npos,
            json.find("{\"type\":\"BT_PROPERTY_BDADDR\",\"len\":6,\"hex\":"
                      "\"c25b00000201\",\"addr\":\"C2:5B:00:00:02:01\"},"
                      "{\"type\":99,\"len\":1,\"hex\":\"6e\"},"
                      "{\"type\":\"BT_PROPERTY_REMOTE_RSSI\",\"len\":0,"
                      "\"val\":null}"))
      << json;
  // Each property opens one brace and the outer object one more, so 33 braces less one leave the
  // 32 records shown.
  EXPECT_EQ(32u,
            static_cast<size_t>(std::count(json.begin(), json.end(), '{')) - 1)
      << json;
  // 40 counted less 32 shown leaves 8, written after the array closes and as the last member of
  // the object.
  EXPECT_NE(std::string::npos, json.find("],\"records_not_shown\":8}")) << json;
  // The monitor gets the whole array, not what the record shows.
  EXPECT_TRUE(writer.has_properties());
  EXPECT_EQ(40, writer.properties_count());
  // Compares addresses: the writer hands on the caller's own array and not a copy.
  EXPECT_EQ(records.data(), writer.properties());

  ArgWriter single(/*checking=*/true);
  // The RECORD kind needs no COUNT before it and writes the property without brackets. Although
  // this writer is checking, it must not report a properties array.
  single.Put("property", BTHAL_ARG_RECORD, &records[1]);
  EXPECT_EQ(
      R"({"property":{"type":"BT_PROPERTY_BDADDR","len":6,"hex":"c25b00000201","addr":"C2:5B:00:00:02:01"}})",
      single.Finish());
  EXPECT_FALSE(single.has_properties());
}

// Only a callback's writer notes an unnamed value for rule 10.
TEST(ArgWriterTest, NotesUnnamedValuesOnlyWhenChecking) {
  for (const bool checking : {false, true}) {
    ArgWriter writer(checking);
    // A negative value shows that the sign survives into the note. The named status after it must
    // add no note in either round.
    writer.Put("state", BTHAL_ARG_VALUE, static_cast<bt_acl_state_t>(-4));
    writer.Put("status", BTHAL_ARG_VALUE, BT_STATUS_SUCCESS);
    // An ASSERT, because the lines below index the first note and would read past an empty vector
    // if the test went on.
    ASSERT_EQ(checking ? 1u : 0u, writer.unnamed().size());
    if (checking) {
      EXPECT_EQ("state", writer.unnamed()[0].param);
      EXPECT_STREQ("bt_acl_state_t", writer.unnamed()[0].type);
      EXPECT_EQ(-4, writer.unnamed()[0].value);
    }
  }
}

}  // namespace
}  // namespace boundary
}  // namespace hal
}  // namespace bluetooth
