// The link queue's congestion model, called directly (no module, no
// threads), and the client connection's link through the loaded module's
// tables: what a burst of write commands reports, in which order, and what
// a link lost while congested leaves.
#include "congestion.h"

#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bthal/peer_control.h"
#include "peer.h"
#include "testing/sim_harness.h"

namespace bt_sim {
namespace {

// Runs `steps` ('+' pushes the next number, '-' pops) on a queue of `limit`
// and writes what changed: "C" congested, "c" cleared, "." nothing; pops
// also append the number that left, so that the order shows.
std::string Drive(size_t limit, const std::string& steps,
                  std::vector<int>* sent) {
  LinkQueue<int> queue(limit);
  std::string changes;
  int next = 0;
  for (char step : steps) {
    CongestionChange change;
    if (step == '+') {
      change = queue.Push(next++);
    } else {
      sent->push_back(queue.Pop(&change));
    }
    changes += change == CongestionChange::kCongested ? 'C'
               : change == CongestionChange::kCleared ? 'c'
                                                      : '.';
  }
  return changes;
}

TEST(LinkQueueTest, CongestsWhenFullAndClearsOnlyOnceDrained) {
  struct Case {
    const char* name;
    size_t limit;
    const char* steps;
    const char* changes;
  } cases[] = {
      {"below the limit nothing changes", 3, "++--+-", "......"},
      {"full congests, a pop leaves it congested until empty", 3, "+++-+--+-",
       "..C......"},
      {"drained empty clears", 3, "+++---", "..C..c"},
      {"past the limit stays congested, clears once", 2, "++++----",
       ".C.....c"},
      {"each refill congests again", 2, "++--++--", ".C.c.C.c"},
      {"a limit of one congests at every PDU", 1, "+-+-", "CcCc"},
  };
  for (const Case& c : cases) {
    std::vector<int> sent;
    EXPECT_EQ(c.changes, Drive(c.limit, c.steps, &sent)) << c.name;
    for (size_t i = 0; i < sent.size(); ++i)
      EXPECT_EQ(static_cast<int>(i), sent[i]) << c.name << ": out of order";
  }
}

TEST(LinkQueueTest, DropTakesWhatWaitsAndEndsTheCongestionUnreported) {
  LinkQueue<int> queue(2);
  EXPECT_EQ(CongestionChange::kNone, queue.Push(7));
  EXPECT_EQ(CongestionChange::kCongested, queue.Push(8));
  EXPECT_TRUE(queue.full());
  const std::deque<int> dropped = queue.Drop();
  EXPECT_EQ((std::deque<int>{7, 8}), dropped);
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(queue.congested());
  // Afterwards it starts over: the next fill congests again, with no
  // clearing owed from before.
  EXPECT_EQ(CongestionChange::kNone, queue.Push(9));
  EXPECT_EQ(CongestionChange::kCongested, queue.Push(10));
}

}  // namespace
}  // namespace bt_sim

namespace bt_sim_test {
namespace {

Recorder& R() { return Recorder::Get(); }

class LinkTest : public SimTest {
 protected:
  // A link queue of 2, so that a few commands fill it; `fault` is
  // BT_SIM_FAULT or null.
  void BringUp(const char* fault) {
    SetSetting("BT_SIM_CONGESTION_LIMIT", "2");
    if (fault != nullptr) SetSetting("BT_SIM_FAULT", fault);
    ASSERT_NO_FATAL_FAILURE(InitGatt());
    peer_ = static_cast<const bt_hal_peer_control_t*>(
        bt_hal_loaded_module_symbol(BT_HAL_PEER_CONTROL_SYMBOL_NAME));
    ASSERT_NE(nullptr, peer_);
    ASSERT_EQ(0, peer_->server_address(&address_));
    bt_uuid_t app = bt_sim::TestUuid(0x78);
    ASSERT_EQ(BT_STATUS_SUCCESS, client_->register_client(&app));
    ASSERT_TRUE(R().WaitForCount("register_client", 1));
    client_if_ = R().Named("register_client")[0].client_if;
    handle_ =
        static_cast<uint16_t>(peer_->find_attribute(BT_PEER_ROLE_SHORT_VALUE));
    ASSERT_GT(handle_, 0);
  }

  int Connect() {
    const size_t seen = R().Count("open");
    EXPECT_EQ(BT_STATUS_SUCCESS,
              client_->connect(client_if_, &address_, true, BT_TRANSPORT_LE));
    EXPECT_TRUE(R().WaitForCount("open", seen + 1));
    const auto opens = R().Named("open");
    return opens.size() > seen ? opens[seen].conn_id : 0;
  }

  // `count` write commands, called while the peer holds its answers, so
  // that they wait as one burst.
  void Burst(int conn_id, int count) {
    ASSERT_EQ(0, peer_->hold_answers(1));
    for (int i = 0; i < count; ++i) {
      const uint8_t value[2] = {0xB0, static_cast<uint8_t>(i)};
      ASSERT_EQ(BT_STATUS_SUCCESS,
                client_->write_characteristic(conn_id, handle_,
                                              BTGATT_WRITE_TYPE_NO_RSP, 0,
                                              value, sizeof(value)));
    }
  }

  // The reports of `conn_id` as "C1" (congested), "C0", "W0" (write
  // command sent, status 0), "W85" (failed), "R0" (read), "X" (closed).
  std::string Reports(int conn_id) {
    std::string text;
    for (const Event& e : R().Events()) {
      if (!e.Has("conn_id") || e.conn_id != conn_id) continue;
      if (e.name == "congestion") {
        text += "C" + std::to_string(e.congested) + " ";
      } else if (e.name == "write_characteristic") {
        text += "W" + std::to_string(e.status) + " ";
      } else if (e.name == "read_characteristic") {
        text += "R" + std::to_string(e.status) + " ";
      } else if (e.name == "close") {
        text += "X ";
      }
    }
    return text;
  }

  std::string Received() {
    std::string text(peer_->received(nullptr, 0) + 1, '\0');
    text.resize(peer_->received(&text[0], text.size()));
    return text;
  }

  const bt_hal_peer_control_t* peer_ = nullptr;
  bt_bdaddr_t address_{};
  int client_if_ = 0;
  uint16_t handle_ = 0;
};

TEST_F(LinkTest, ABurstCongestsOnceFullAndARequestAfterItWaitsForIt) {
  ASSERT_NO_FATAL_FAILURE(BringUp(nullptr));
  const int conn_id = Connect();
  ASSERT_NO_FATAL_FAILURE(Burst(conn_id, 5));
  ASSERT_EQ(BT_STATUS_SUCCESS, client_->read_characteristic(
                                   conn_id, handle_, BTGATT_AUTH_REQ_NONE));
  ASSERT_EQ(0, peer_->hold_answers(0));
  ASSERT_TRUE(R().WaitForCount("read_characteristic", 1));
  // Full at two: congested; the other three wait in the request queue and
  // follow as the link sends; cleared once empty; the read goes last. (A
  // delivery thread held up for more than a link interval may see the
  // queue drain and fill once more in between.)
  const std::string reports = Reports(conn_id);
  std::string sends, turns;
  for (size_t at = 0; at + 3 <= reports.size(); at += 3) {
    (reports[at] == 'C' ? turns : sends) += reports.substr(at, 3);
  }
  EXPECT_EQ("W0 W0 W0 W0 W0 R0 ", sends) << reports;
  EXPECT_EQ(0u, turns.find("C1 C0 ")) << reports;
  for (size_t at = 0; at + 6 <= turns.size(); at += 6)
    EXPECT_EQ("C1 C0 ", turns.substr(at, 6)) << "in turn: " << reports;
  EXPECT_EQ(0u, turns.size() % 6) << reports;
  EXPECT_EQ(reports.size() - 9, reports.rfind("W0 C0 R0 ")) << reports;
  const std::string received = Received();
  std::string order;
  for (int i = 0; i < 5; ++i) {
    char line[64];
    snprintf(line, sizeof(line), "write_cmd 0x%04x len=2 value=b0%02x\n",
             handle_, i);
    order += line;
  }
  order += "read ";
  EXPECT_NE(std::string::npos, received.find(order)) << received;
}

TEST_F(LinkTest, ALinkLostWhileCongestedFailsWhatWaitsAndReportsNoMore) {
  struct Case {
    const char* fault;
    const char* after_close;  // the reports after close_cb
  } cases[] = {
      {nullptr, ""},
      // The deliberate fault: congestion_cb after close_cb.
      {"congestion_after_close", "C0 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault != nullptr ? c.fault : "no fault");
    ASSERT_NO_FATAL_FAILURE(BringUp(c.fault));
    const int conn_id = Connect();
    ASSERT_NO_FATAL_FAILURE(Burst(conn_id, 4));
    ASSERT_EQ(0, peer_->hold_answers(0));
    ASSERT_TRUE(R().WaitForCount("congestion", 1));
    // Holding again stops the link too: two commands stay on it, the rest
    // in the request queue.
    ASSERT_EQ(0, peer_->hold_answers(1));
    ASSERT_EQ(1, peer_->drop_link());
    ASSERT_TRUE(R().WaitForCount("close", 1));
    // A new connection's report comes after whatever was due before it.
    Connect();
    const std::string reports = Reports(conn_id);
    const size_t close = reports.find("X ");
    ASSERT_NE(std::string::npos, close) << reports;
    EXPECT_EQ(c.after_close, reports.substr(close + 2)) << reports;
    size_t writes = 0, failed = 0;
    for (size_t at = reports.find('W'); at < close;
         at = reports.find('W', at + 1)) {
      ++writes;
      failed += reports.compare(at, 3, "W0 ") != 0 ? 1 : 0;
    }
    EXPECT_EQ(4u, writes) << "one report per command, before close_cb: "
                          << reports;
    EXPECT_GE(failed, 2u) << "what never went out failed: " << reports;
    gatt_->cleanup();
    Cleanup();
    R().Clear();
  }
}

}  // namespace
}  // namespace bt_sim_test
