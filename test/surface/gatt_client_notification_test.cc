// GattClientNotification: registration writes the remote's configuration,
// notifications and indications arrive exact and once, nothing after
// deregistering, bursts complete and in order, two applications on one link
// (rule 16).
#include "surface_test.h"

namespace bt_surface {
namespace {

// A characteristic that sends its values, and how.
struct SendingRow {
  const char* name;  // the row's name in the report
  bt_peer_role_t role;
  const char* what;
  bool indicate;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row as its text.
// Without it, a failing parameterized test would show the struct's raw bytes.
void PrintTo(const SendingRow& row, std::ostream* out) { *out << row.what; }

// The TEST_P case gets a SendingRow. The TEST_F cases share the fixture but carry no parameter, so
// they must not call GetParam().
class GattClientNotification : public SurfaceTest,
                               public testing::WithParamInterface<SendingRow> {
 protected:
  // Registers (or deregisters) `client_if` for `handle` and checks the one
  // report of it.
  bool Register(int client_if, int conn_id, uint16_t handle, bool on) {
    const char* op =
        on ? "register_for_notification" : "deregister_for_notification";
    // Marked before the call, because the report may be logged before the call returns; a mark
    // taken later could miss it.
    const size_t from = EventLog::Get().Size();
    bt_status_t status;
    if (on) {
      if (!HasEntry(op, 0, CLIENT_HAS(register_for_notification))) return false;
      status =
          client_->register_for_notification(client_if, &peer_address_, handle);
    } else {
      if (!HasEntry(op, 0, CLIENT_HAS(deregister_for_notification)))
        return false;
      status = client_->deregister_for_notification(client_if, &peer_address_,
                                                    handle);
    }
    if (!Answered(op, status)) return false;
    GattEvent report;
    if (!Await(op,
               on ? "register_for_notification_cb(registered=1)"
                  : "register_for_notification_cb(registered=0)",
               NamedFor("register_for_notification", conn_id), from, &report)) {
      return false;
    }
    // The report was awaited without regard to its direction, status or handle, so these are
    // checked here. EXPECT rather than ASSERT lets one run show every mismatch.
    EXPECT_EQ(on ? 1 : 0, report.registered) << op << ": " << report.Text();
    EXPECT_EQ(0, report.status) << op << ": " << report.Text();
    EXPECT_EQ(handle, report.handle) << op << ": " << report.Text();
    // HasFailure() covers the whole test so far, so true means that neither this call nor anything
    // before it failed. Callers wrap the result in ASSERT_TRUE and stop there.
    return !HasFailure();
  }

  // Counts by adding the 0 or 1 of each comparison. The burst test uses it to say in its failure
  // text how many of the 64 arrived.
  size_t Delivered(size_t from, int conn_id, uint16_t handle) {
    size_t n = 0;
    for (const GattEvent& e : EventLog::Get().Since(from)) {
      n += e.name == "notify" && e.conn_id == conn_id && e.handle == handle;
    }
    return n;
  }
};

TEST_P(GattClientNotification,
       RegisteringConfiguresTheRemoteAndDeliversExactValues) {
  const SendingRow& row = GetParam();
  const int conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  const uint16_t handle = Need(row.role, row.what);
  if (handle == 0) return;
  ASSERT_TRUE(Register(client_if_, conn_id, handle, true)) << row.what;
  // In the Client Characteristic Configuration descriptor bit 0 turns on notifications and bit 1
  // indications, so the expected value is 1 for the first row and 2 for the second.
  EXPECT_EQ(row.indicate ? 2 : 1, peer_->Cccd(handle))
      << "the remote's configuration descriptor of the " << row.what
      << " after register_for_notification";
  // A baseline: the remote's count may not start at zero, so the check at the end compares the
  // difference.
  const int confirmed = peer_->Confirmations();
  // The 0x00 in second place would cut the value short if it were handled as a C string anywhere
  // on its way, and 0xFF and 0x7F would show a sign mix-up.
  const std::vector<uint8_t> value = {0x10, 0x00, 0xFF, 0x7F, 0x22};
  const size_t from = EventLog::Get().Size();
  ASSERT_EQ(1, peer_->Notify(handle, value, row.indicate)) << row.what;
  GattEvent got;
  ASSERT_TRUE(Await(
      row.indicate ? "the remote's indication" : "the remote's notification",
      "notify_cb", NamedFor("notify", conn_id), from, &got));
  EXPECT_EQ(handle, got.handle) << got.Text();
  EXPECT_EQ(static_cast<int>(value.size()), got.len) << got.Text();
  EXPECT_EQ(value, got.value) << got.Text();
  EXPECT_EQ(row.indicate ? 0 : 1, got.is_notify) << got.Text();
  EXPECT_EQ(AddressText(peer_address_), AddressText(got.bda)) << got.Text();
  // The mark is taken anew here, so the delivery already matched is not itself taken for a
  // duplicate.
  ExpectNoneUpToFence(NamedFor("notify", conn_id), EventLog::Get().Size(),
                      conn_id, "one value was sent, and it arrived already");
  if (row.indicate) {
    EXPECT_EQ(confirmed + 1, peer_->Confirmations())
        << "the indication must be confirmed to the remote exactly once";
  }
}

constexpr SendingRow kSendingRows[] = {
    {"Notification", BT_PEER_ROLE_NOTIFY, "notifying characteristic", false},
    {"Indication", BT_PEER_ROLE_INDICATE, "indicating characteristic", true},
};

INSTANTIATE_TEST_SUITE_P(, GattClientNotification,
                         testing::ValuesIn(kSendingRows), RowName());

TEST_F(GattClientNotification, NothingArrivesAfterDeregistering) {
  const int conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  const uint16_t handle = Need(BT_PEER_ROLE_NOTIFY, "notifying characteristic");
  if (handle == 0) return;
  ASSERT_TRUE(Register(client_if_, conn_id, handle, true));
  ASSERT_TRUE(Register(client_if_, conn_id, handle, false));
  const size_t from = EventLog::Get().Size();
  // The result is left unchecked, unlike in the other tests: once the remote's configuration is
  // cleared, it may rightly send nothing. What counts is that no report reaches the application.
  peer_->Notify(handle, {1, 2, 3}, false);
  ExpectNoneUpToFence(NamedFor("notify", conn_id), from, conn_id,
                      "deregister_for_notification was answered; nothing more "
                      "may come for handle " +
                          std::to_string(handle) + " (rule 16)");
  EXPECT_EQ(0, peer_->Cccd(handle))
      << "the remote is still configured to notify";
}

TEST_F(GattClientNotification, RegisteringTwiceDeliversEachValueOnce) {
  const int conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  const uint16_t handle = Need(BT_PEER_ROLE_NOTIFY, "notifying characteristic");
  if (handle == 0) return;
  ASSERT_TRUE(Register(client_if_, conn_id, handle, true));
  // The second registration must succeed as well and give its own report; Register() marks the log
  // afresh, so the first one's report cannot stand in for it.
  ASSERT_TRUE(Register(client_if_, conn_id, handle, true));
  const size_t from = EventLog::Get().Size();
  ASSERT_EQ(1, peer_->Notify(handle, {4}, false));
  ASSERT_TRUE(Await("the remote's notification", "notify_cb",
                    NamedFor("notify", conn_id), from));
  ExpectNoneUpToFence(
      NamedFor("notify", conn_id), EventLog::Get().Size(), conn_id,
      "a handle registered twice still gets each notification once (rule 16)");
}

TEST_F(GattClientNotification, BurstOf64ArrivesCompleteAndInOrder) {
  const int conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  const uint16_t handle = Need(BT_PEER_ROLE_NOTIFY, "notifying characteristic");
  if (handle == 0) return;
  ASSERT_TRUE(Register(client_if_, conn_id, handle, true));
  const size_t from = EventLog::Get().Size();
  for (int i = 0; i < 64; ++i) {
    // The first byte numbers the notification, 0 to 63, which fits a uint8_t; the loop below reads
    // the order back from it.
    ASSERT_EQ(1, peer_->Notify(handle, {static_cast<uint8_t>(i), 0xAB}, false))
        << i;
  }
  ASSERT_TRUE(EventLog::Get().WaitForCount(from, NamedFor("notify", conn_id),
                                           64, timeout_ms_))
      << "64 notifications sent, " << Delivered(from, conn_id, handle)
      << " arrived";
  int expected = 0;
  // The filter is the name alone, so a notify report of another connection or handle would also
  // advance the count and break the sequence. EXPECT on the number keeps going; only a wrong
  // length stops the loop.
  for (const GattEvent& e : EventLog::Get().Since(from)) {
    if (e.name != "notify") continue;
    ASSERT_EQ(2u, e.value.size()) << e.Text();
    EXPECT_EQ(expected, e.value[0])
        << "notification " << expected << " out of order: " << e.Text();
    ++expected;
  }
  EXPECT_EQ(64, expected);
}

TEST_F(GattClientNotification, OneApplicationLeavingKeepsTheOtherSubscribed) {
  const int first = ConnectToPeer();
  if (first == 0) return;
  const int other_if = RegisterClient(0x61);
  if (other_if == 0) return;
  const int second = ConnectToPeer(other_if);
  if (second == 0) return;
  const uint16_t handle = Need(BT_PEER_ROLE_NOTIFY, "notifying characteristic");
  if (handle == 0) return;
  ASSERT_TRUE(Register(client_if_, first, handle, true));
  ASSERT_TRUE(Register(other_if, second, handle, true));
  size_t from = EventLog::Get().Size();
  SURFACE_CALL(disconnect, client_if_, &peer_address_, first);
  ASSERT_TRUE(Await("disconnect", "close_cb", NamedFor("close", first), from));
  from = EventLog::Get().Size();
  // Both applications share one link and one remote configuration. If the first one's leaving
  // cleared the configuration, the remote would have nothing to send, and this step would fail
  // before any delivery is awaited.
  ASSERT_EQ(1, peer_->Notify(handle, {0x42}, false))
      << "the remote is no longer configured to notify after one application "
         "left";
  ASSERT_TRUE(Await("the remote's notification",
                    "notify_cb for the application still connected",
                    NamedFor("notify", second), from));
  // The fence runs on the second connection because the first is closed. The mark lies before the
  // notification, since here even a single delivery to the first is wrong.
  ExpectNoneUpToFence(NamedFor("notify", first), from, second,
                      "conn_id " + std::to_string(first) + " is closed");
  client_->unregister_client(other_if);
}

TEST_F(GattClientNotification, ReconnectingStartsAfreshWithOneDelivery) {
  int conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  const uint16_t handle = Need(BT_PEER_ROLE_NOTIFY, "notifying characteristic");
  if (handle == 0) return;
  ASSERT_TRUE(Register(client_if_, conn_id, handle, true));
  size_t from = EventLog::Get().Size();
  SURFACE_CALL(disconnect, client_if_, &peer_address_, conn_id);
  ASSERT_TRUE(
      Await("disconnect", "close_cb", NamedFor("close", conn_id), from));
  // The new connection may have another id, so conn_id is replaced and everything after this uses
  // the new one.
  conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  ASSERT_TRUE(Register(client_if_, conn_id, handle, true));
  from = EventLog::Get().Size();
  ASSERT_EQ(1, peer_->Notify(handle, {0x5A}, false));
  ASSERT_TRUE(Await("the remote's notification", "notify_cb",
                    NamedFor("notify", conn_id), from));
  // Named() instead of NamedFor(): a second delivery carrying the earlier connection's id must
  // count as a duplicate too.
  ExpectNoneUpToFence(
      Named("notify"), EventLog::Get().Size(), conn_id,
      "registering again after a reconnect still gives one delivery (rule 16)");
}

}  // namespace
}  // namespace bt_surface
