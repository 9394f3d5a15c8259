// GattClientConnection: one open_cb per connect, one close_cb per
// connection, nothing after it; link loss, power-off and unregistering end
// connections in the order the contract gives (rules 13, 14, 19).
#include <string.h>

#include "coverage.h"
#include "surface_test.h"

namespace bt_surface {
namespace {

using GattClientConnection = SurfaceTest;

// The close is judged in two stages: first its own fields against the connection that was ended,
// then the silence after it, with the second application's connection still up to carry the fence.
// The count of opens comes last and looks back over the whole log.
TEST_F(GattClientConnection, ConnectAndDisconnectReportOnceWithOneConnId) {
  const int conn_id = ConnectToPeer();
  // A conn_id of 0 means there is no connection to test, so the body ends before any call could
  // use it; the other tests that connect do the same.
  if (conn_id == 0) return;
  // A second application's connection to the same device serves as the
  // fence after the close: what the module still had for conn_id would come
  // before the answer on the same link (a module that orders its
  // connections apart may let a late one through unseen, never fail here).
  const int other_if = RegisterClient(0x71);
  if (other_if == 0) return;
  const int other = ConnectToPeer(other_if);
  if (other == 0) return;
  // The log's size is taken before the call, because a report may arrive before the call has even
  // returned. A mark taken afterwards could lie behind the close_cb that Await is to find.
  const size_t from = EventLog::Get().Size();
  SURFACE_CALL(disconnect, client_if_, &peer_address_, conn_id);
  GattEvent close;
  ASSERT_TRUE(Await("disconnect", "close_cb", Named("close"), from, &close));
  EXPECT_EQ(conn_id, close.conn_id)
      << "close_cb after disconnect: " << close.Text();
  EXPECT_EQ(client_if_, close.client_if)
      << "close_cb after disconnect: " << close.Text();
  EXPECT_EQ(AddressText(peer_address_), AddressText(close.bda))
      << "close_cb after disconnect: " << close.Text();
  // The search starts at the log's present size and not at from, since the close_cb already
  // awaited carries conn_id too and would count as an offender.
  ExpectNoneUpToFence(
      [conn_id](const GattEvent& e) {
        return e.conn_id == conn_id && e.name != "adapter_state_changed";
      },
      EventLog::Get().Size(), other,
      "nothing carrying conn_id " + std::to_string(conn_id) +
          " may follow its close_cb (rule 14)");
  size_t opens = 0;
  // Counting from 0 takes in the open that ConnectToPeer caused before from was marked. The
  // client_if test leaves out the second application's open: with one open for each of the two
  // clients in the log, opens ends at 1.
  for (const GattEvent& e : EventLog::Get().Since(0)) {
    opens += e.name == "open" && e.client_if == client_if_ ? 1 : 0;
  }
  EXPECT_EQ(1u, opens) << "one connect, one open_cb (rule 13)";
  client_->unregister_client(other_if);
}

// The read is kept outstanding by the peer's held answers, so the link's loss is what has to end
// it. The test then works out from the log's order whether the read's failure came before the
// close.
TEST_F(GattClientConnection, LinkLossFailsTheOutstandingReadBeforeClose) {
  const int conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  const uint16_t handle =
      Need(BT_PEER_ROLE_SHORT_VALUE, "short characteristic");
  if (handle == 0) return;
  // The hold has to be in place before the read is sent; otherwise the answer could arrive before
  // the link drops and the read would rightly succeed.
  ASSERT_TRUE(peer_->HoldAnswers(true))
      << peer_->Name() << " cannot hold the server's answers";
  const size_t from = EventLog::Get().Size();
  SURFACE_CALL(read_characteristic, conn_id, handle, BTGATT_AUTH_REQ_NONE);
  ASSERT_GT(peer_->DropLink(), 0) << peer_->Name() << " dropped no connection";
  // The hold is lifted before the assertions that follow, because a failed ASSERT leaves the test
  // at once and would leave the peer still holding its answers.
  peer_->HoldAnswers(false);
  GattEvent close;
  ASSERT_TRUE(Await("the link's loss", "close_cb", NamedFor("close", conn_id),
                    from, &close));
  EXPECT_NE(0, close.status)
      << "a connection the link's loss ended is closed with a failure status "
         "(rule 11): "
      << close.Text();
  // The read's own report, wherever it comes.
  ASSERT_TRUE(Await("read_characteristic outstanding at the link's loss",
                    "read_characteristic_cb (a failure)",
                    NamedFor("read_characteristic", conn_id), from));
  // The copy is taken only after both the close and the read's report have been awaited, so both
  // are in it, whichever came first.
  const std::vector<GattEvent> events = EventLog::Get().Since(from);
  int reads_before = 0, reads_after = 0;
  bool closed = false;
  for (const GattEvent& e : events) {
    // The flag turns at the close, and each read report is counted on the side of it where it
    // stands. A read followed by the close gives 1 before and 0 after; the opposite order gives 0
    // and 1, which still passes the check for one completion but fails the check for order.
    if (e.name == "close" && e.conn_id == conn_id) closed = true;
    if (e.name != "read_characteristic" || e.conn_id != conn_id) continue;
    (closed ? reads_after : reads_before)++;
    EXPECT_NE(0, e.status)
        << "the read outstanding at the link's loss succeeded: " << e.Text();
  }
  EXPECT_EQ(1, reads_before + reads_after)
      << "the outstanding read must complete exactly once (rule 13)";
  EXPECT_EQ(0, reads_after) << "read_characteristic_cb came after close_cb of "
                               "its connection; the read must fail "
                               "before close_cb (rule 14)";
}

// The adapter is switched off with the connection still open and no disconnect asked for, so the
// close_cb has to come from disable itself.
TEST_F(GattClientConnection, DisableClosesEveryConnectionBeforeOff) {
  const int conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  const size_t from = EventLog::Get().Size();
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->disable());
  adapter_up_ = true;
  GattEvent off;
  ASSERT_TRUE(Await(
      "disable", "adapter_state_changed(BT_STATE_OFF)",
      [](const GattEvent& e) {
        return e.name == "adapter_state_changed" && e.state == BT_STATE_OFF;
      },
      from, &off));
  bool closed = false;
  // Only events with a lower sequence than the off report count. With the close at 40 and off at
  // 42 the loop sees the close and passes; with the close at 43 it breaks at 42 and closed stays
  // false.
  for (const GattEvent& e : EventLog::Get().Since(from)) {
    if (e.sequence >= off.sequence) break;
    closed |= e.name == "close" && e.conn_id == conn_id;
  }
  EXPECT_TRUE(closed)
      << "disable reported BT_STATE_OFF before close_cb of conn_id " << conn_id
      << " (rule 14)";
  // Switch back on so that tear-down's disable has something to do.
  const size_t again = EventLog::Get().Size();
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->enable(false));
  Await(
      "enable", "adapter_state_changed(BT_STATE_ON)",
      [](const GattEvent& e) {
        return e.name == "adapter_state_changed" && e.state == BT_STATE_ON;
      },
      again);
}

TEST_F(GattClientConnection, UnregisterClientClosesItsConnection) {
  const int conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  const size_t from = EventLog::Get().Size();
  ASSERT_EQ(BT_STATUS_SUCCESS, client_->unregister_client(client_if_));
  // The id is kept in gone for comparison with the report, and client_if_ is zeroed because the
  // registration it named has been given up; later code that reads the member must not find the
  // old id there.
  const int gone = client_if_;
  client_if_ = 0;
  GattEvent close;
  ASSERT_TRUE(Await("unregister_client", "close_cb", NamedFor("close", conn_id),
                    from, &close));
  EXPECT_EQ(gone, close.client_if) << close.Text();
}

// Each call is made with one argument spoiled and must return its refusal directly. One fence
// after the whole table then shows that none of them also sent a report.
TEST_F(GattClientConnection, BadIdsAreRefusedAtOnceWithoutReport) {
  const int conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  // An id 1000 above the live one stands for an unknown id: a conn_id of 5 gives 1005. The test
  // relies on the module not having handed that number out.
  const int bad_conn = conn_id + 1000;
  const int bad_client = client_if_ + 1000;
  bt_bdaddr_t nobody = {{0x02, 0x5B, 0xEE, 0xEE, 0xEE, 0xEE}};
  // One byte more than the limit is the smallest length that must be refused, and conn_id is a
  // live one in that row, so the length is what the refusal has to be about.
  std::vector<uint8_t> big(BTGATT_MAX_ATTR_LEN + 1, 0x11);
  const uint8_t byte = 1;
  // The calls are stored as closures and run only in the loop below. They capture the locals by
  // reference, so the table must not outlive this function's variables.
  struct Case {
    const char* call;
    std::function<bt_status_t()> run;
  };
  // The text of a row names the argument that is wrong in it. The two configure_mtu rows on the
  // live connection use 22 and 518, the nearest values outside the permitted 23 to 517. A new row
  // should likewise leave its other arguments usable, or the status no longer shows which one was
  // refused.
  const Case cases[] = {
      {"read_characteristic(unknown conn_id)",
       [&] { return client_->read_characteristic(bad_conn, 1, 0); }},
      {"write_descriptor(unknown conn_id)",
       [&] {
         return client_->write_descriptor(
             bad_conn, 1, BTGATT_WRITE_TYPE_DEFAULT, 0, &byte, 1);
       }},
      {"search_service(unknown conn_id)",
       [&] { return client_->search_service(bad_conn, nullptr); }},
      {"configure_mtu(unknown conn_id)",
       [&] { return client_->configure_mtu(bad_conn, 100); }},
      {"get_gatt_db(unknown conn_id)",
       [&] { return client_->get_gatt_db(bad_conn); }},
      {"disconnect(unknown conn_id)",
       [&] {
         return client_->disconnect(client_if_, &peer_address_, bad_conn);
       }},
      {"connect(unknown client_if)",
       [&] {
         return client_->connect(bad_client, &peer_address_, true,
                                 BT_TRANSPORT_LE);
       }},
      {"connect(null address)",
       [&] { return client_->connect(client_if_, nullptr, true, 2); }},
      {"write_characteristic(value over BTGATT_MAX_ATTR_LEN)",
       [&] {
         return client_->write_characteristic(
             conn_id, 1, BTGATT_WRITE_TYPE_DEFAULT, 0, big.data(), big.size());
       }},
      {"write_characteristic(unknown write_type)",
       [&] {
         return client_->write_characteristic(conn_id, 1, 77, 0, &byte, 1);
       }},
      {"configure_mtu(22)",
       [&] { return client_->configure_mtu(conn_id, 22); }},
      {"configure_mtu(518)",
       [&] { return client_->configure_mtu(conn_id, 518); }},
      {"read_remote_rssi(device not connected)",
       [&] { return client_->read_remote_rssi(client_if_, &nobody); }},
      {"register_for_notification(unknown client_if)",
       [&] {
         return client_->register_for_notification(bad_client, &peer_address_,
                                                   1);
       }},
  };
  const size_t start = EventLog::Get().Size();
  for (const Case& c : cases) {
    const bt_status_t status = c.run();
    // An unsupported entry skips the status check only. Its call was made after start, so a report
    // from it would still be caught by the fence.
    if (status == BT_STATUS_UNSUPPORTED) continue;  // refused all the same
    EXPECT_EQ(BT_STATUS_PARM_INVALID, status)
        << c.call << " returned " << bluetooth::hal::StatusName(status)
        << "; the status table (rule 19) wants BT_STATUS_PARM_INVALID";
  }
  // The fence runs on conn_id itself, so that connection must have survived the table, including
  // the disconnect that named an unknown conn_id. The window opens at start, before the first
  // call, and so covers them all.
  ExpectNoneUpToFence(
      [](const GattEvent& e) { return e.name != "adapter_state_changed"; },
      start, conn_id,
      "every call above was refused, so none sends a report (rule 12)");
}

// How long beyond the report bound a connection attempt may run before it
// fails: the Core rules leave its length to the host.
constexpr uint32_t kAttemptBoundMs = 30000;

TEST_F(GattClientConnection, AConnectNobodyAnswersFailsWithAStatus) {
  // Where nobody answers is the test bench's to say.
  bt_bdaddr_t nobody;
  std::string why;
  // This test never goes through ConnectToPeer, so it has to check for a missing peer itself. The
  // order matters: AbsentDevice is called only when peer_ is set, and the skip message picks its
  // reason by the same test.
  if (peer_ == nullptr || !peer_->AbsentDevice(&nobody, &why)) {
    SkipCheck("no address is known where nobody answers: " +
              (peer_ == nullptr ? why_no_peer_ : why));
    return;
  }
  const size_t from = EventLog::Get().Size();
  SURFACE_CALL(connect, client_if_, &nobody, true, BT_TRANSPORT_LE);
  GattEvent open;
  // The open is matched by address, since an attempt that failed has no known conn_id to look for.
  // has_address is tested before the bytes are compared, so events without an address are passed
  // over.
  if (!EventLog::Get().WaitFor(
          from,
          [&nobody](const GattEvent& e) {
            return e.name == "open" && e.has_address &&
                   memcmp(e.bda.address, nobody.address, 6) == 0;
          },
          timeout_ms_ + kAttemptBoundMs, &open)) {
    // Running out of time is a skip and not a failure, because the host may choose a longer
    // attempt. With a timeout_ms_ of 5000 the wait is 35000 ms in all.
    SkipCheck("connect to " + AddressText(nobody) +
              ", where no device answers, was not answered within " +
              std::to_string(timeout_ms_ + kAttemptBoundMs) +
              " ms: the attempt may still run");
    return;
  }
  EXPECT_NE(0, open.status)
      << "a connection attempt nobody answered reports a failure status "
         "(rules 11, 14): "
      << open.Text();
  EXPECT_EQ(client_if_, open.client_if) << open.Text();
}

// Reports are piled up on one connection, the profile is cleaned up under them, and what is logged
// after the cleanup returned is counted.
TEST_F(GattClientConnection, NothingArrivesOnceTheProfilesCleanupReturned) {
  const int conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  const uint16_t handle =
      Need(BT_PEER_ROLE_SHORT_VALUE, "short characteristic");
  if (handle == 0) return;
  // Reads queued on the connection, so that reports wait when cleanup
  // comes; a full queue's refusal (rule 15) is no matter here.
  if (!HasEntry("read_characteristic", 0, CLIENT_HAS(read_characteristic)))
    return;
  // Where the bench can hold the remote's answers, the reads are all still
  // outstanding at cleanup however slowly this thread runs; the hold ends
  // with the connections.
  peer_->HoldAnswers(true);
  // The results are noted and not asserted, so a refusal part of the way through leaves fewer
  // reads waiting but does not end the test.
  for (int i = 0; i < 16; ++i) {
    NoteCall("read_characteristic", client_->read_characteristic(
                                        conn_id, handle, BTGATT_AUTH_REQ_NONE));
  }
  CleanUpGatt();
  // The mark is taken after the cleanup returned, so reports delivered while it was running are
  // not held against the module.
  const size_t mark = EventLog::Get().Size();
  // One callback already running when cleanup returned may still finish
  // (the profile table's cleanup); any more came after it.
  constexpr uint32_t kWindowMs = 100;
  // Two is the first count that breaks the rule, so the wait ends early on a second report and
  // otherwise lasts the whole window. Its result can be dropped because the loop below counts the
  // same events again.
  EventLog::Get().WaitForCount(
      mark,
      [](const GattEvent& e) { return e.name != "adapter_state_changed"; }, 2,
      ScaledWindowMs(kWindowMs));
  std::string late;
  int count = 0;
  for (const GattEvent& e : EventLog::Get().Since(mark)) {
    if (e.name == "adapter_state_changed") continue;
    ++count;
    late += "\n  " + e.Text();
  }
  EXPECT_LE(count, 1)
      << "the GATT profile's cleanup returned, and still these reports came "
         "(rule 6: none once clean-up is over, but one already in flight):"
      << late;
}

TEST_F(GattClientConnection, RegistrationReportsCarryTheApplicationsUuid) {
  // Two registrations called back to back: each report carries its call's
  // UUID, byte for byte, so the two can be told apart (rule 13).
  bt_uuid_t uuids[2];
  // The first UUID runs from 0xA0 to 0xAF and the second from 0x30 in steps of 7 to 0x99. They
  // differ at every position and neither repeats a byte, so a swapped, reversed or shortened UUID
  // cannot pass for the right one.
  for (int i = 0; i < 16; ++i) {
    uuids[0].uu[i] = static_cast<uint8_t>(0xA0 + i);
    uuids[1].uu[i] = static_cast<uint8_t>(0x30 + 7 * i);
  }
  const size_t from = EventLog::Get().Size();
  SURFACE_CALL(register_client, &uuids[0]);
  SURFACE_CALL(register_client, &uuids[1]);
  // The outcome is stored and asserted only after the loop, so that a registration which did
  // report is unregistered even when the other never does.
  const bool both = EventLog::Get().WaitForCount(from, Named("register_client"),
                                                 2, timeout_ms_);
  bool seen[2] = {false, false};
  for (const GattEvent& e : EventLog::Get().Since(from)) {
    if (e.name != "register_client") continue;
    if (e.status == 0 && e.client_if > 0)
      NoteCall("unregister_client", client_->unregister_client(e.client_if));
    bool known = false;
    // known belongs to this one report, while seen gathers over all of them. Two reports that both
    // carry the first UUID are each known, yet seen[1] stays false and the last check fails.
    for (int i = 0; i < 2; ++i) {
      if (e.has_uuid && memcmp(e.uuid.uu, uuids[i].uu, 16) == 0)
        known = seen[i] = true;
    }
    EXPECT_TRUE(known) << "register_client_cb carries a UUID neither "
                          "register_client was given (rule 13): "
                       << e.Text();
  }
  ASSERT_TRUE(both) << "two register_client calls, fewer than two "
                       "register_client_cb (rule 13)";
  EXPECT_TRUE(seen[0] && seen[1])
      << "each registration report carries its own call's UUID (rule 13)";
}

TEST_F(GattClientConnection, ReadRemoteRssiReportsTheConnectedDevice) {
  const int conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  const size_t from = EventLog::Get().Size();
  SURFACE_CALL(read_remote_rssi, client_if_, &peer_address_);
  GattEvent report;
  // The report is awaited by name alone, so one with the wrong client or address is still found
  // and then fails the checks below with its text, instead of ending in a timeout.
  ASSERT_TRUE(Await("read_remote_rssi", "read_remote_rssi_cb",
                    Named("read_remote_rssi"), from, &report));
  EXPECT_EQ(0, report.status) << report.Text();
  EXPECT_EQ(client_if_, report.client_if) << report.Text();
  EXPECT_EQ(AddressText(peer_address_), AddressText(report.bda))
      << report.Text();
  EXPECT_GE(report.rssi, -127)
      << "RSSI outside -127 to 20 dBm (rule 19): " << report.Text();
  EXPECT_LE(report.rssi, 20)
      << "RSSI outside -127 to 20 dBm (rule 19): " << report.Text();
}

TEST_F(GattClientConnection, AnUnansweredRequestFailsAtTheAttTimeout) {
  const int conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  const uint16_t handle =
      Need(BT_PEER_ROLE_SHORT_VALUE, "short characteristic");
  if (handle == 0) return;
  // The peer is told before the read is sent, because the instruction applies to the next request.
  // A peer that cannot do it leaves nothing to time out, hence the skip.
  if (!peer_->IgnoreNextRequest()) {
    SkipCheck(peer_->Name() +
              " cannot leave a request of the server "
              "unanswered");
    return;
  }
  const int att_timeout_ms = peer_->AttTimeoutMs();
  const size_t from = EventLog::Get().Size();
  SURFACE_CALL(read_characteristic, conn_id, handle, BTGATT_AUTH_REQ_NONE);
  GattEvent read;
  // The wait has to outlast the ATT timeout itself, so the usual bound is added on top: 30000 ms
  // and a timeout_ms_ of 5000 would give 35000 ms.
  ASSERT_TRUE(EventLog::Get().WaitFor(
      from, NamedFor("read_characteristic", conn_id),
      static_cast<uint32_t>(att_timeout_ms) + timeout_ms_, &read))
      << "a read the remote never answered was still not failed " << timeout_ms_
      << " ms after the ATT timeout (" << att_timeout_ms
      << " ms): the module keeps no ATT timeout of its own (rule 21)";
  EXPECT_NE(0, read.status)
      << "a read the remote never answered succeeded: " << read.Text();
  GattEvent close;
  // The search begins at from again and not after the read's report, so a close that wrongly came
  // first is also found, and the sequence comparison below can reject it.
  ASSERT_TRUE(Await("the ATT timeout", "close_cb", NamedFor("close", conn_id),
                    from, &close))
      << "after an ATT timeout the bearer carries no more ATT: the "
         "connection closes (rule 21)";
  EXPECT_LT(read.sequence, close.sequence)
      << "the timed-out read must fail before close_cb (rule 14)";
}

}  // namespace
}  // namespace bt_surface
