/*
 * Checks the recorder that turns HAL callbacks into Event objects. Three callback tables share
 * Keep as their sink, so a call through one of their entries appends an event to the vector behind
 * Kept(). Fire empties that vector, runs one callback and returns the event, and the tests then
 * compare its text, named values, address and bytes with what was passed in. The vector has no
 * lock, so entries are fired on the test thread.
 */
#include "testing/hal_event.h"

#include <string.h>

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace hal_event {
namespace {

// Built at first use and not destroyed, so recording depends neither on the initialisation order
// of the tables below nor on destructors at exit.
std::vector<Event>& Kept() {
  static auto* kept = new std::vector<Event>();
  return *kept;
}

void Keep(Event event) { Kept().push_back(std::move(event)); }

const bt_callbacks_t kAdapter = RecordingCallbacks<bt_callbacks_t, Keep>();
const btgatt_client_callbacks_t kClient =
    RecordingCallbacks<btgatt_client_callbacks_t, Keep>();
const btgatt_server_callbacks_t kServer =
    RecordingCallbacks<btgatt_server_callbacks_t, Keep>();

// Fires one entry and returns what it recorded.
template <typename F>
Event Fire(F fire) {
  // Emptying first makes the count below cover this firing alone.
  Kept().clear();
  fire();
  // An ASSERT cannot be used in a function that returns a value, so a callback that recorded
  // nothing fails here and yields a default Event. After two recordings the later one is returned,
  // along with the failure.
  EXPECT_EQ(1u, Kept().size());
  return Kept().empty() ? Event() : Kept().back();
}

// The client and server tables are walked as plain arrays of function pointers. The adapter table
// also carries a size, so it is checked by member instead.
TEST(HalEventTest, RecordingTablesFillEveryEntry) {
  using Entry = void (*)();
  const void* const tables[] = {&kClient, &kServer};
  const size_t sizes[] = {sizeof(kClient), sizeof(kServer)};
  for (size_t t = 0; t < 2; ++t) {
    for (size_t at = 0; at < sizes[t]; at += sizeof(Entry)) {
      Entry entry;
      // Copying the bytes out avoids reading a member through an unrelated pointer type. With
      // 8-byte pointers, `at` runs 0, 8, 16 and so on to the end of the table.
      memcpy(&entry, static_cast<const char*>(tables[t]) + at, sizeof(entry));
      EXPECT_NE(nullptr, entry) << "table " << t << " at byte " << at;
    }
  }
  EXPECT_EQ(sizeof(bt_callbacks_t), kAdapter.size);
  EXPECT_NE(nullptr, kAdapter.activity_info_cb);
}

// Each row: an entry fired, and the event's whole text. Values are named as
// the list names the arguments, wherever they stand; an array is read with
// its count, wherever the count stands; bytes no further than their length.
TEST(HalEventTest, ArgumentsAreCopiedAsTheListNamesThem) {
  bt_bdaddr_t address = {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}};
  btgatt_notify_params_t notify{};
  notify.bda = address;
  notify.handle = 42;
  notify.len = 3;
  notify.is_notify = 1;
  notify.value[0] = 0xAA;
  notify.value[1] = 0xBB;
  notify.value[2] = 0xCC;
  btgatt_db_element_t db[2] = {};
  db[0].attribute_handle = 1;
  db[1].attribute_handle = 9;
  uint8_t written[4] = {1, 2, 3, 4};
  char name[] = "NAME";
  bt_property_t property = {BT_PROPERTY_BDNAME, 4, name};

  struct Row {
    const char* what;
    Event event;
    std::string text;
  };
  // The rows are initialised in order, and each event is stored in its row before the next Fire
  // clears the vector.
  const Row rows[] = {
      {"an enumeration",
       Fire([] { kAdapter.adapter_state_changed_cb(BT_STATE_ON); }),
       "adapter_state_changed(state=BT_STATE_ON (1))"},
      {"an address between values", Fire([&] {
         kAdapter.bond_state_changed_cb(BT_STATUS_FAIL, &address,
                                        BT_BOND_STATE_BONDED);
       }),
       "bond_state_changed(status=BT_STATUS_FAIL (1), "
       "state=BT_BOND_STATE_BONDED (2), bda=01:23:45:67:89:AB)"},
      {"a notification record", Fire([&] { kClient.notify_cb(4, &notify); }),
       "notify(conn_id=4, handle=42, is_notify=1, len=3, value=[aa bb cc], "
       "bda=01:23:45:67:89:AB)"},
      {"an array before its count",
       Fire([&] { kClient.get_gatt_db_cb(5, db, 2); }),
       "get_gatt_db(conn_id=5, count=2, db: 2 elements)"},
      {"a negative count", Fire([&] { kClient.get_gatt_db_cb(5, db, -1); }),
       "get_gatt_db(conn_id=5, count=-1)"},
      {"bytes after their length", Fire([&] {
         kServer.request_write_cb(6, 7, &address, 8, 0, 4, true, false,
                                  written);
       }),
       "request_write(conn_id=6, trans_id=7, attr_handle=8, offset=0, "
       "length=4, need_rsp=true, is_prep=false, len=4, "
       "value=[01 02 03 04], bda=01:23:45:67:89:AB)"},
      {"a negative length", Fire([&] {
         // With -4 the length itself is still printed, but the len and value parts that the row
         // above expects must be absent.
         kServer.request_write_cb(6, 7, &address, 8, 0, -4, true, false,
                                  written);
       }),
       "request_write(conn_id=6, trans_id=7, attr_handle=8, offset=0, "
       "length=-4, need_rsp=true, is_prep=false, bda=01:23:45:67:89:AB)"},
      {"properties", Fire([&] {
         kAdapter.adapter_properties_cb(BT_STATUS_SUCCESS, 1, &property);
       }),
       "adapter_properties(status=BT_STATUS_SUCCESS (0), num_properties=1, "
       "{type=BT_PROPERTY_BDNAME (1), len=4, val=[4e 41 4d 45]})"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.text, row.event.Text()) << row.what;
  }
  // Index 7 is the "properties" row; a row inserted before it shifts the index.
  EXPECT_EQ("NAME", rows[7].event.properties[0].Text());
}

TEST(HalEventTest, AdvertisingDataIsKeptWithoutALength) {
  bt_bdaddr_t address = {{1, 2, 3, 4, 5, 6}};
  // The callback passes no length, so the buffer has the full kAdvertisingBytes that the event is
  // expected to hold; bytes after the first three are zero.
  uint8_t adv[kAdvertisingBytes] = {0x02, 0x01, 0x06};
  const Event e = Fire([&] { kClient.scan_result_cb(&address, -60, adv); });
  ASSERT_EQ(kAdvertisingBytes, e.adv_data.size());
  EXPECT_EQ(0x06, e.adv_data[2]);
  EXPECT_EQ("01:02:03:04:05:06", e.Address());
  EXPECT_TRUE(e.value.empty()) << "advertising data is not a value";
}

TEST(HalEventTest, ValueFindsEveryListedNameAndRefusesOthers) {
  const Event e = Fire([] { kServer.connection_cb(3, 4, 1, nullptr); });
  EXPECT_EQ("connection", e.name);
  EXPECT_EQ(4, e.Value("server_if"));
  EXPECT_EQ((std::vector<long>{3, 4, 1}), e.Values());
  EXPECT_TRUE(e.Has("connected"));
  EXPECT_FALSE(e.Has("status"));
  // Throwing keeps a missing status from being mistaken for 0, which is BT_STATUS_SUCCESS.
  EXPECT_THROW(e.Value("status"), std::out_of_range);
  EXPECT_EQ("", e.Address()) << "a null address is no address";

  const Event count = Fire([] { kAdapter.device_found_cb(0, nullptr); });
  EXPECT_EQ(0, count.Value("num_properties")) << "a name with no field";
}

}  // namespace
}  // namespace hal_event
