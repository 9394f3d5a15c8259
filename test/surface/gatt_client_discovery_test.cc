// GattClientDiscovery: search_service and get_gatt_db give the remote's
// database as it is, filtered when asked, and follow Service Changed
// (rule 18).
#include <string.h>

#include "surface_test.h"

namespace bt_surface {
namespace {

using GattClientDiscovery = SurfaceTest;

// The table is indexed by the element's type, with the range checked first because the value comes
// from the module under test: 3 gives "characteristic", 5 gives "unknown type". A name added to
// the table needs the upper bound of 4 raised with it.
std::string ElementText(const btgatt_db_element_t& e) {
  static const char* kTypes[] = {"primary", "secondary", "included",
                                 "characteristic", "descriptor"};
  const char* type =
      e.type >= 0 && e.type <= 4 ? kTypes[e.type] : "unknown type";
  char text[96];
  snprintf(text, sizeof(text),
           "%s at 0x%04x (0x%04x..0x%04x, properties 0x%02x)", type,
           e.attribute_handle, e.start_handle, e.end_handle, e.properties);
  return text;
}

// Compares a listed database with the expected one, element by element.
void ExpectSameDatabase(const std::vector<btgatt_db_element_t>& expected,
                        const std::vector<btgatt_db_element_t>& got,
                        const std::string& what) {
  // The sizes are compared without stopping, and the loop runs over the shorter length, so a list
  // with a missing element also shows where it first departs from the remote's.
  EXPECT_EQ(expected.size(), got.size()) << what << ": element count";
  for (size_t i = 0; i < expected.size() && i < got.size(); ++i) {
    const auto& e = expected[i];
    const auto& g = got[i];
    const bool same =
        e.type == g.type && e.attribute_handle == g.attribute_handle &&
        e.start_handle == g.start_handle && e.end_handle == g.end_handle &&
        e.properties == g.properties && memcmp(e.uuid.uu, g.uuid.uu, 16) == 0;
    EXPECT_TRUE(same) << what << ": element " << i << " is " << ElementText(g)
                      << ", the remote has " << ElementText(e);
  }
  // Starting at 1 keeps i - 1 in range and lets lists of no or one element pass. The comparison is
  // strict, so handles 1, 3, 3 fail at element 2.
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_LT(got[i - 1].attribute_handle, got[i].attribute_handle)
        << what << ": handles not ascending at element " << i;
  }
}

TEST_F(GattClientDiscovery, DatabaseEqualsTheRemotes) {
  const int conn_id = ConnectAndSearch();
  if (conn_id == 0) return;
  const size_t from = EventLog::Get().Size();
  SURFACE_CALL(get_gatt_db, conn_id);
  GattEvent db;
  ASSERT_TRUE(Await("get_gatt_db", "get_gatt_db_cb",
                    NamedFor("get_gatt_db", conn_id), from, &db));
  // An empty expected list is ruled out first, since an empty answer from get_gatt_db would
  // otherwise compare equal to it and prove nothing.
  const std::vector<btgatt_db_element_t> expected = peer_->ServerDatabase();
  ASSERT_FALSE(expected.empty()) << peer_->Name() << " lists no database";
  ExpectSameDatabase(expected, db.db, "get_gatt_db after search_service");
  // The count runs from the start of the log, because the search was made inside ConnectAndSearch,
  // before from was marked.
  size_t searches = 0;
  for (const GattEvent& e : EventLog::Get().Since(0))
    searches += e.name == "search_complete";
  EXPECT_EQ(1u, searches)
      << "one search_service, one search_complete_cb (rule 13)";
}

// The expected result is cut out of the remote's own list: the primary service whose handle range
// holds the short characteristic, with the rows that follow it. Its UUID then becomes the filter.
TEST_F(GattClientDiscovery, UuidFilterKeepsOnlyThatService) {
  const int conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  const std::vector<btgatt_db_element_t> all = peer_->ServerDatabase();
  const uint16_t value = Need(BT_PEER_ROLE_SHORT_VALUE, "short characteristic");
  if (value == 0) return;
  // The service that holds the short characteristic, and its part of the
  // database.
  std::vector<btgatt_db_element_t> expected;
  bt_uuid_t filter{};
  for (size_t i = 0; i < all.size(); ++i) {
    const bool service = all[i].type == BTGATT_DB_PRIMARY_SERVICE;
    // Both ends of the range belong to the service. With services at 1 to 5 and 6 to 11, a value
    // handle of 8 picks the second.
    if (service && all[i].start_handle <= value && value <= all[i].end_handle) {
      filter = all[i].uuid;
      for (size_t j = i; j < all.size(); ++j) {
        // The test for j > i keeps the service's own row from ending the copy at once. Rows of
        // primary, characteristic, descriptor, primary give three elements, as the next service's
        // row stops the loop before it is copied.
        if (j > i && (all[j].type == BTGATT_DB_PRIMARY_SERVICE ||
                      all[j].type == BTGATT_DB_SECONDARY_SERVICE)) {
          break;
        }
        expected.push_back(all[j]);
      }
    }
  }
  ASSERT_FALSE(expected.empty())
      << "the remote lists no service around its short characteristic";
  size_t from = EventLog::Get().Size();
  SURFACE_CALL(search_service, conn_id, &filter);
  ASSERT_TRUE(Await("search_service(filter)", "search_complete_cb",
                    NamedFor("search_complete", conn_id), from));
  // The mark is moved on so that the wait below is for the report of the get_gatt_db call that
  // follows the filtered search.
  from = EventLog::Get().Size();
  SURFACE_CALL(get_gatt_db, conn_id);
  GattEvent db;
  ASSERT_TRUE(Await("get_gatt_db", "get_gatt_db_cb",
                    NamedFor("get_gatt_db", conn_id), from, &db));
  ExpectSameDatabase(expected, db.db,
                     "get_gatt_db after a search filtered on one service");
}

// The database is changed while the connection is up, and the test follows the effects in turn:
// the removed range, the added services, the new listing, and a read of a handle taken from the
// old one.
TEST_F(GattClientDiscovery, ServiceChangedReplacesTheDatabase) {
  const int conn_id = ConnectAndSearch();
  if (conn_id == 0) return;
  // The handle is fetched before the change, because Find may give another one afterwards; that
  // difference is what the end of the test looks at.
  const uint16_t old_value =
      Need(BT_PEER_ROLE_CHANGING_VALUE, "characteristic that a change moves");
  if (old_value == 0) return;
  size_t from = EventLog::Get().Size();
  ASSERT_TRUE(peer_->ChangeDatabase())
      << peer_->Name() << " cannot change the database";
  GattEvent removed, added;
  ASSERT_TRUE(Await("the remote's Service Changed indication",
                    "services_removed_cb",
                    NamedFor("services_removed", conn_id), from, &removed));
  EXPECT_LE(removed.start_handle, old_value) << removed.Text();
  EXPECT_GE(removed.end_handle, old_value) << removed.Text();
  // Both waits search from the same mark, so an added report that came before the removed one is
  // still found, and the sequence check then reports the wrong order.
  ASSERT_TRUE(Await("the remote's Service Changed indication",
                    "services_added_cb", NamedFor("services_added", conn_id),
                    from, &added));
  EXPECT_LT(removed.sequence, added.sequence)
      << "services_added_cb came before services_removed_cb";

  from = EventLog::Get().Size();
  SURFACE_CALL(get_gatt_db, conn_id);
  GattEvent db;
  ASSERT_TRUE(Await("get_gatt_db", "get_gatt_db_cb",
                    NamedFor("get_gatt_db", conn_id), from, &db));
  ExpectSameDatabase(peer_->ServerDatabase(), db.db,
                     "get_gatt_db after Service Changed");

  // The old handle is gone: the remote answers, never a cache.
  GattEvent read;
  ASSERT_TRUE(Read(conn_id, old_value, BTGATT_AUTH_REQ_NONE, &read));
  // The changed database may place the characteristic at its old handle again, and then a read of
  // it may rightly succeed. The error is required only where the handle has moved.
  if (peer_->Find(BT_PEER_ROLE_CHANGING_VALUE) != old_value) {
    EXPECT_EQ(BTGATT_ERROR_INVALID_HANDLE, read.status)
        << "a read of removed handle " << old_value
        << " was answered: " << read.Text();
  }
}

TEST_F(GattClientDiscovery, TheLastConnectionsDatabaseIsNeverServed) {
  int conn_id = ConnectAndSearch();
  if (conn_id == 0) return;
  // The service's handle has to be noted before the disconnect and the change, as it is the mark
  // by which a stale listing is recognised later.
  const uint16_t old_service =
      Need(BT_PEER_ROLE_CHANGING_SERVICE, "service that a change replaces");
  if (old_service == 0) return;
  size_t from = EventLog::Get().Size();
  SURFACE_CALL(disconnect, client_if_, &peer_address_, conn_id);
  // The close is awaited before the database is changed; with the link still up the remote could
  // announce the change, and the module would then have cause to drop its old list.
  ASSERT_TRUE(
      Await("disconnect", "close_cb", NamedFor("close", conn_id), from));
  // The remote changes while nobody is connected: no one hears of it.
  ASSERT_TRUE(peer_->ChangeDatabase())
      << peer_->Name() << " cannot change the database";
  // The second connection is made without a search, since a search would fetch the current
  // database and hide one left over from before.
  conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  from = EventLog::Get().Size();
  SURFACE_CALL(get_gatt_db, conn_id);
  GattEvent db;
  ASSERT_TRUE(Await("get_gatt_db before a search", "get_gatt_db_cb",
                    NamedFor("get_gatt_db", conn_id), from, &db));
  // Only the old service is looked for. An empty list passes, because nothing has been searched on
  // this connection yet.
  for (const btgatt_db_element_t& e : db.db) {
    EXPECT_NE(old_service, e.attribute_handle)
        << "get_gatt_db on a new connection listed the service at "
        << old_service
        << ", which the remote no longer has: the last connection's database "
           "(rule 18)";
  }
}

}  // namespace
}  // namespace bt_surface
