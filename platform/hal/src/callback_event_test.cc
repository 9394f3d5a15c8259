/*
 * Fires entries of the recording callback tables by hand and compares the events they produce with
 * the expected text. The tables are built with Keep as their receiver, which appends each event to
 * the one list behind Kept. Fire empties that list, runs a single entry and returns a copy of the
 * event, so tests share the list without seeing each other's events.
 */
#include "bthal_view/callback_event.h"

#include <string.h>

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace bthal_view {
namespace {

// Allocated once and not deleted, so the list exists from its first use and no destructor runs at
// exit.
std::vector<CallbackEvent>& Kept() {
  static auto* kept = new std::vector<CallbackEvent>();
  return *kept;
}

// The tables take this function as a template argument, which leaves no object to hold state;
// hence the shared list.
void Keep(CallbackEvent event) { Kept().push_back(std::move(event)); }

const bt_callbacks_t kAdapter = RecordingCallbacks<bt_callbacks_t, Keep>();
const btgatt_client_callbacks_t kClient =
    RecordingCallbacks<btgatt_client_callbacks_t, Keep>();
const btgatt_server_callbacks_t kServer =
    RecordingCallbacks<btgatt_server_callbacks_t, Keep>();

// Fires one entry and returns what it recorded.
template <typename F>
CallbackEvent Fire(F fire) {
  Kept().clear();
  fire();
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this function
  // must return an event. The check below keeps back() from being called on an empty list.
  EXPECT_EQ(1u, Kept().size());
  return Kept().empty() ? CallbackEvent() : Kept().back();
}

TEST(CallbackEventTest, EveryEntryOfEveryTableRecords) {
  size_t filled = 0;
  const void* const tables[] = {&kClient, &kServer};
  const size_t sizes[] = {sizeof(kClient), sizeof(kServer)};
  for (size_t t = 0; t < 2; ++t) {
    // Walks each table as a plain run of function pointers. The adapter table starts from a
    // different layout with a size field, so it is checked separately below.
    for (size_t at = 0; at < sizes[t]; at += sizeof(void (*)())) {
      void (*entry)();
      // memcpy reads the pointer's bytes without treating the table as an array of another type.
      memcpy(&entry, static_cast<const char*>(tables[t]) + at, sizeof(entry));
      filled += entry != nullptr;
    }
  }
  // One null entry in either table makes the count fall one short.
  EXPECT_EQ((sizeof(kClient) + sizeof(kServer)) / sizeof(void (*)()), filled);
  EXPECT_EQ(sizeof(bt_callbacks_t), kAdapter.size);
  EXPECT_NE(nullptr, kAdapter.activity_info_cb);
}

// Each row: an entry fired, then what the event must hold. Numbers are named
// as the list names the arguments, wherever they stand; records give their
// fields, bytes no more than they declare.
TEST(CallbackEventTest, ArgumentsAreNamedAsTheListNamesThem) {
  bt_bdaddr_t address = {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}};
  btgatt_notify_params_t notify{};
  notify.bda = address;
  notify.handle = 42;
  notify.len = 3;
  notify.is_notify = 1;
  notify.value[0] = 0xAA;
  notify.value[1] = 0xBB;
  notify.value[2] = 0xCC;
  // The value stays all zero, so the expected data is 24 shown bytes of "00", which is 48 zeros,
  // followed by "...".
  btgatt_read_params_t read{};
  read.handle = 7;
  read.value_len = 5000;  // longer than the record holds
  read.status = 0x0A;
  btgatt_db_element_t db[2] = {};
  db[0].attribute_handle = 1;
  db[1].attribute_handle = 9;
  uint8_t written[4] = {1, 2, 3, 4};
  char name[] = "NAME";
  // The length 4 leaves out the terminating NUL, so the value prints as 4e414d45.
  bt_property_t property = {BT_PROPERTY_BDNAME, 4, name};

  struct Row {
    const char* what;
    CallbackEvent event;
    std::string text;  // the event's whole text
  };
  // Initialisers run in order, and each Fire returns its own copy, so clearing the list for the
  // next row does not disturb earlier ones.
  const Row rows[] = {
      {"a state", Fire([] { kAdapter.adapter_state_changed_cb(BT_STATE_ON); }),
       "adapter_state_changed(state=1)"},
      {"an address and two numbers", Fire([&] {
         // The address is passed between the two numbers, yet the expected text has it after both.
         kAdapter.bond_state_changed_cb(BT_STATUS_FAIL, &address,
                                        BT_BOND_STATE_BONDED);
       }),
       "bond_state_changed(status=1, state=2, address=01:23:45:67:89:AB)"},
      {"a null address", Fire([] { kClient.open_cb(3, 0, 2, nullptr); }),
       "client.open(conn_id=3, status=0, client_if=2, address=null)"},
      {"a notification record", Fire([&] { kClient.notify_cb(4, &notify); }),
       "client.notify(conn_id=4, p_data.handle=42, p_data.len=3, "
       "p_data.is_notify=1, address=01:23:45:67:89:AB, data=aabbcc)"},
      {"a read record whose length overstates the value",
       Fire([&] { kClient.read_characteristic_cb(4, 0, &read); }),
       "client.read_characteristic(conn_id=4, status=0, p_data.handle=7, "
       "p_data.value_len=5000, p_data.status=10, data=" +
           std::string(48, '0') + "...)"},
      {"an array before its count",
       Fire([&] { kClient.get_gatt_db_cb(5, db, 2); }),
       "client.get_gatt_db(conn_id=5, count=2, {type=0, handle=1}, "
       "{type=0, handle=9})"},
      {"a negative count", Fire([&] { kClient.get_gatt_db_cb(5, db, -1); }),
       "client.get_gatt_db(conn_id=5, count=-1)"},
      {"bytes after their length", Fire([&] {
         kServer.request_write_cb(6, 7, &address, 8, 0, 4, true, false,
                                  written);
       }),
       "server.request_write(conn_id=6, trans_id=7, attr_handle=8, offset=0, "
       "length=4, need_rsp=1, is_prep=0, address=01:23:45:67:89:AB, "
       "data=01020304)"},
      {"a negative length", Fire([&] {
         // The bytes are valid, but the length of -4 must be recorded as a number and yield no
         // data part.
         kServer.request_write_cb(6, 7, &address, 8, 0, -4, true, false,
                                  written);
       }),
       "server.request_write(conn_id=6, trans_id=7, attr_handle=8, offset=0, "
       "length=-4, need_rsp=1, is_prep=0, address=01:23:45:67:89:AB)"},
      {"properties", Fire([&] {
         kAdapter.adapter_properties_cb(BT_STATUS_SUCCESS, 1, &property);
       }),
       "adapter_properties(status=0, num_properties=1, "
       "{type=1, len=4, val=4e414d45})"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.text, row.event.Text()) << row.what;
  }
  // Index 9 is the "properties" row; adding a row before it shifts this index.
  EXPECT_EQ(std::string("NAME"), rows[9].event.properties[0].Text());
  // The entry runs on the thread that calls it, so the recorded id is this test's own.
  EXPECT_EQ(CurrentThreadId(), rows[0].event.tid);
}

TEST(CallbackEventTest, ValueFindsANameAndRefusesOneTheListDoesNotGive) {
  // The arguments 3, 4 and 1 are conn_id, server_if and connected, so looking up "server_if" must
  // give 4. This event has no "status", which Has answers with false and Value with an exception.
  const CallbackEvent event =
      Fire([] { kServer.connection_cb(3, 4, 1, nullptr); });
  EXPECT_EQ("connection", event.name);
  EXPECT_STREQ("server.", event.table);
  EXPECT_EQ(4, event.Value("server_if"));
  EXPECT_TRUE(event.Has("connected"));
  EXPECT_FALSE(event.Has("status"));
  EXPECT_THROW(event.Value("status"), std::out_of_range);
}

}  // namespace
}  // namespace bthal_view
