// The GATT client's connections to the simulated peer, driven through the
// module's tables and its peer control table.
#include <string.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "bthal/peer_control.h"
#include "peer.h"
#include "testing/sim_harness.h"

namespace bt_sim_test {
namespace {

using bt_sim::TestUuid;

Recorder& R() { return Recorder::Get(); }

class ConnectionTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so this check keeps
    // BringUp from running on a half-built harness.
    if (HasFatalFailure()) return;
    BringUp();
  }

  // Settings are read at init: a test that sets one starts over.
  void Restart() {
    gatt_->cleanup();
    Cleanup();
    // BringUp waits for the first register_client report and reads entry 0, so a record kept from
    // the earlier run would hand it the old client id.
    R().Clear();
    BringUp();
  }

  void BringUp() {
    ASSERT_NO_FATAL_FAILURE(InitGatt());
    peer_ = static_cast<const bt_hal_peer_control_t*>(
        bt_hal_loaded_module_symbol(BT_HAL_PEER_CONTROL_SYMBOL_NAME));
    ASSERT_NE(nullptr, peer_);
    ASSERT_GE(peer_->size, sizeof(bt_hal_peer_control_t));
    ASSERT_EQ(0, peer_->server_address(&address_));
    bt_uuid_t app = TestUuid(0x77);
    ASSERT_EQ(BT_STATUS_SUCCESS, client_->register_client(&app));
    ASSERT_TRUE(R().WaitForCount("register_client", 1));
    client_if_ = R().Named("register_client")[0].client_if;
  }

  // Waits for the next report named `name` after `seen` of them.
  Event Next(const std::string& name, size_t seen) {
    if (!R().WaitForCount(name, seen + 1)) {
      ADD_FAILURE() << "no " << name << " report";
      return {};
    }
    return R().Named(name)[seen];
  }

  int Connect() {
    const size_t seen = R().Count("open");
    EXPECT_EQ(BT_STATUS_SUCCESS,
              client_->connect(client_if_, &address_, true, BT_TRANSPORT_LE));
    const Event open = Next("open", seen);
    if (!open.Has("conn_id")) return 0;
    EXPECT_EQ(0, open.status) << "open status";
    return open.conn_id;
  }

  // Finds a handle by UUID in the peer's own database, so tests need no fixed handle numbers. The
  // first match wins, and 0, which is not a valid attribute handle, marks a miss.
  uint16_t Handle(uint8_t part) {
    btgatt_db_element_t db[64];
    const int n = peer_->server_database(db, 64);
    const bt_uuid_t uuid = TestUuid(part);
    for (int i = 0; i < n && i < 64; ++i) {
      if (memcmp(db[i].uuid.uu, uuid.uu, 16) == 0)
        return db[i].attribute_handle;
    }
    ADD_FAILURE() << "no part " << static_cast<int>(part);
    return 0;
  }

  std::string Received() {
    // The first call passes no buffer and only learns the length. The extra byte leaves room for a
    // terminator, and the resize below trims the string to the text.
    std::string text(peer_->received(nullptr, 0) + 1, '\0');
    text.resize(peer_->received(&text[0], text.size()));
    return text;
  }

  const bt_hal_peer_control_t* peer_ = nullptr;
  bt_bdaddr_t address_{};
  int client_if_ = 0;
};

size_t Occurrences(const std::string& text, const std::string& piece) {
  size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
  for (size_t at = text.find(piece); at != std::string::npos;
       at = text.find(piece, at + 1))
    ++n;
  return n;
}

TEST_F(ConnectionTest, ConnectDiscoverAndDisconnectReportOnceEach) {
  const int conn_id = Connect();
  ASSERT_GT(conn_id, 0);
  ASSERT_EQ(BT_STATUS_SUCCESS, client_->search_service(conn_id, nullptr));
  ASSERT_EQ(BT_STATUS_SUCCESS, client_->get_gatt_db(conn_id));
  const Event report = Next("get_gatt_db", 0);
  ASSERT_TRUE(report.Has("count"));
  EXPECT_EQ(1u, R().Count("search_complete"))
      << "search before the database, in call order";
  btgatt_db_element_t expected[64];
  const int n = peer_->server_database(expected, 64);
  ASSERT_EQ(n, report.count);
  ASSERT_EQ(static_cast<size_t>(n), report.db.size());
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(expected[i].type, report.db[i].type) << i;
    EXPECT_EQ(expected[i].attribute_handle, report.db[i].attribute_handle) << i;
  }
  ASSERT_EQ(BT_STATUS_SUCCESS,
            client_->disconnect(client_if_, &address_, conn_id));
  EXPECT_EQ((std::vector<long>{conn_id, 0, client_if_}),
            Next("close", 0).Values());
  EXPECT_EQ(BT_STATUS_PARM_INVALID, client_->get_gatt_db(conn_id)) << "closed";
  EXPECT_EQ(1u, R().Count("open"));
  EXPECT_EQ(1u, R().Count("close"));
}

TEST_F(ConnectionTest, LinkLossFailsTheOutstandingReadBeforeClosing) {
  const int conn_id = Connect();
  ASSERT_EQ(0, peer_->hold_answers(1));
  ASSERT_EQ(BT_STATUS_SUCCESS,
            client_->read_characteristic(conn_id, Handle(bt_sim::kShortChar),
                                         BTGATT_AUTH_REQ_NONE));
  ASSERT_EQ(1, peer_->drop_link());
  ASSERT_TRUE(R().WaitForCount("close", 1));
  auto events = R().Events();
  int read_at = -1, close_at = -1;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].name == "read_characteristic") {
      read_at = static_cast<int>(i);
      EXPECT_NE(0, events[i].status) << "the read failed";
    }
    if (events[i].name == "close") close_at = static_cast<int>(i);
  }
  EXPECT_GE(read_at, 0);
  EXPECT_LT(read_at, close_at);
  ASSERT_EQ(0, peer_->hold_answers(0));
  EXPECT_FALSE(R().WaitForCount("read_characteristic", 2, milliseconds(50)));
}

TEST_F(ConnectionTest, LongReadAtMtu23ArrivesWholeThroughBlobReads) {
  const int conn_id = Connect();
  const uint16_t handle = Handle(bt_sim::kLongChar);
  ASSERT_EQ(BT_STATUS_SUCCESS,
            client_->read_characteristic(conn_id, handle, 0));
  const Event read = Next("read_characteristic", 0);
  ASSERT_EQ("read_characteristic", read.name);
  EXPECT_EQ(0, read.status);
  EXPECT_EQ(512, read.len);
  uint8_t value[512];
  ASSERT_EQ(512, peer_->attribute_value(handle, value, sizeof(value)));
  EXPECT_EQ(std::vector<uint8_t>(value, value + 512),
            R().Named("read_characteristic")[0].value);
  EXPECT_EQ(23u, Occurrences(Received(), "read_blob "));
}

TEST_F(ConnectionTest, NotificationsFollowTheRegistrationBothWays) {
  const int conn_id = Connect();
  const uint16_t handle = Handle(bt_sim::kNotifyChar);
  ASSERT_EQ(BT_STATUS_SUCCESS,
            client_->register_for_notification(client_if_, &address_, handle));
  EXPECT_EQ((std::vector<long>{conn_id, 1, 0, handle}),
            Next("register_for_notification", 0).Values());
  EXPECT_EQ(1, peer_->cccd_value(handle));
  const uint8_t bytes[] = {9, 8, 7};
  ASSERT_EQ(1, peer_->notify(handle, bytes, sizeof(bytes), 0));
  const Event notified = Next("notify", 0);
  EXPECT_EQ(conn_id, notified.conn_id);
  EXPECT_EQ(handle, notified.handle);
  EXPECT_EQ(3, notified.len);
  EXPECT_EQ(1, notified.is_notify);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 3),
            R().Named("notify")[0].value);

  ASSERT_EQ(BT_STATUS_SUCCESS, client_->deregister_for_notification(
                                   client_if_, &address_, handle));
  EXPECT_EQ((std::vector<long>{conn_id, 0, 0, handle}),
            Next("register_for_notification", 1).Values());
  EXPECT_EQ(0, peer_->cccd_value(handle));
  EXPECT_EQ(0, peer_->notify(handle, bytes, sizeof(bytes), 0));
  EXPECT_FALSE(R().WaitForCount("notify", 2, milliseconds(50)));
}

TEST_F(ConnectionTest, MtuIsTheSmallerOneAndExchangedOnce) {
  const int conn_id = Connect();
  ASSERT_EQ(BT_STATUS_PARM_INVALID, client_->configure_mtu(conn_id, 22));
  ASSERT_EQ(BT_STATUS_SUCCESS, client_->configure_mtu(conn_id, 517));
  EXPECT_EQ((std::vector<long>{conn_id, 0, 247}),
            Next("configure_mtu", 0).Values());
  EXPECT_EQ(BT_STATUS_DONE, client_->configure_mtu(conn_id, 100));
  EXPECT_FALSE(R().WaitForCount("configure_mtu", 2, milliseconds(50)));
}

TEST_F(ConnectionTest, FullPrepareQueueFailsTheLongWriteAndCancels) {
  SetSetting("BT_SIM_PREPARE_LIMIT", "2");
  ASSERT_NO_FATAL_FAILURE(Restart());
  const int conn_id = Connect();
  const uint16_t handle = Handle(bt_sim::kLongChar);
  std::vector<uint8_t> value(100, 0x5a);
  ASSERT_EQ(BT_STATUS_SUCCESS, client_->write_characteristic(
                                   conn_id, handle, BTGATT_WRITE_TYPE_DEFAULT,
                                   0, value.data(), value.size()));
  EXPECT_EQ(
      (std::vector<long>{conn_id, BTGATT_ERROR_PREPARE_QUEUE_FULL, handle}),
      Next("write_characteristic", 0).Values());
  const std::string received = Received();
  EXPECT_NE(std::string::npos, received.find("execute 0")) << received;
  EXPECT_EQ(std::string::npos, received.find("execute 1")) << received;
}

TEST_F(ConnectionTest, DisableClosesEveryConnectionBeforeOff) {
  const int conn_id = Connect();
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->disable());
  ASSERT_TRUE(R().WaitUntil([](const std::vector<Event>& events) {
    return !events.empty() && events.back().name == "adapter_state_changed" &&
           events.back().state == BT_STATE_OFF;
  }));
  auto close = R().Named("close");
  ASSERT_EQ(1u, close.size());
  EXPECT_EQ(conn_id, close[0].conn_id);
}

TEST_F(ConnectionTest, RefusedRequestsSendNothing) {
  const int conn_id = Connect();
  // Connect has already waited for its open report, so any event beyond this count comes from the
  // requests below.
  const size_t before = R().Events().size();
  const uint8_t byte = 1;
  EXPECT_EQ(BT_STATUS_PARM_INVALID,
            client_->read_characteristic(conn_id + 100, 1, 0));
  EXPECT_EQ(BT_STATUS_PARM_INVALID,
            client_->write_characteristic(conn_id, 1, 99, 0, &byte, 1));
  // One byte more than the longest attribute value allowed, to test the limit at its edge.
  std::vector<uint8_t> big(BTGATT_MAX_ATTR_LEN + 1);
  EXPECT_EQ(BT_STATUS_PARM_INVALID,
            client_->write_characteristic(conn_id, 1, BTGATT_WRITE_TYPE_DEFAULT,
                                          0, big.data(), big.size()));
  bt_bdaddr_t other = {{1, 2, 3, 4, 5, 6}};
  EXPECT_EQ(BT_STATUS_PARM_INVALID,
            client_->read_remote_rssi(client_if_, &other));
  EXPECT_EQ(BT_STATUS_PARM_INVALID,
            client_->connect(client_if_ + 1, &address_, true, 2));
  // The refusals came back as return values; this wait succeeds only if a report turns up as well,
  // so running into the timeout is the passing case.
  EXPECT_FALSE(R().WaitUntil(
      [before](const std::vector<Event>& events) {
        return events.size() > before;
      },
      milliseconds(50)))
      << "a refused request sent a report: " << R().Events().back().name;
}

}  // namespace
}  // namespace bt_sim_test
