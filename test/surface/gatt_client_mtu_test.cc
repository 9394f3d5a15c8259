// GattClientMtu: one exchange per connection, to the smaller of the MTU the
// stack offered and the remote's, and values carried whole after it (rule
// 17).
#include <stdlib.h>

#include "surface_test.h"

namespace bt_surface {
namespace {

using GattClientMtu = SurfaceTest;

// The MTU of the last "mtu N" line of a peer's log, or 0 when there is none.
int LastMtuLine(const std::string& log) {
  // The last match counts only at the start of the text or right after a line break; otherwise the
  // result is 0, with no search further back. In "read 3\nmtu 185\n" the match is at 7, and atoi
  // reads from 11 and stops at the line end, giving 185.
  const size_t at = log.rfind("mtu ");
  if (at == std::string::npos || (at > 0 && log[at - 1] != '\n')) return 0;
  return atoi(log.c_str() + at + 4);
}

TEST_F(GattClientMtu, ExchangeGivesTheSmallerMtuOncePerConnection) {
  const int conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  const int server_mtu = peer_->ServerMtu();
  ASSERT_GE(server_mtu, BTGATT_MIN_MTU)
      << peer_->Name() << " gives no server MTU";
  // The length of the peer's log is kept so that an "mtu" line from an earlier exchange is not
  // taken for this one's.
  const size_t received_before = peer_->Received().size();
  size_t from = EventLog::Get().Size();
  SURFACE_CALL(configure_mtu, conn_id, BTGATT_MAX_MTU);
  GattEvent report;
  ASSERT_TRUE(Await("configure_mtu(517)", "configure_mtu_cb",
                    NamedFor("configure_mtu", conn_id), from, &report));
  EXPECT_EQ(0, report.status) << report.Text();
  // The stack offers 517 or its own, smaller MTU; the remote's log shows
  // which, and the connection's MTU is the smaller of that and the remote's.
  const std::string received = peer_->Received();
  // If the log grew from 120 to 135 characters, only the last 15 are searched. A log now shorter
  // than before is read whole, since substr throws when its start lies past the end.
  const int offered = LastMtuLine(received.size() >= received_before
                                      ? received.substr(received_before)
                                      : received);
  if (offered != 0) {
    EXPECT_TRUE(offered >= BTGATT_MIN_MTU && offered <= BTGATT_MAX_MTU)
        << "configure_mtu(517) offered the remote " << offered
        << " (rule 17: from 23 to the 517 asked)";
    // An offer of 517 to a remote with 185 must be reported as 185, and an offer of 100 to the
    // same remote as 100.
    EXPECT_EQ(std::min(offered, server_mtu), report.mtu)
        << "the stack offered " << offered << " and the remote " << server_mtu
        << "; the connection's MTU is the smaller one (rule 17): "
        << report.Text();
  } else {
    // Without a line in the log the offer is unknown, so the report can only be held between the
    // least MTU and the smaller of 517 and the remote's.
    EXPECT_TRUE(report.mtu >= BTGATT_MIN_MTU &&
                report.mtu <= std::min(BTGATT_MAX_MTU, server_mtu))
        << "the client asked for 517 and the remote offers " << server_mtu
        << "; the connection's MTU is at most the smaller one (rule 17): "
        << report.Text();
  }
  from = EventLog::Get().Size();
  const bt_status_t again = client_->configure_mtu(conn_id, 100);
  // The module may turn the second exchange down in either of two ways: accept the call and report
  // a failure, or refuse it at once, after which no report may follow up to the fence on the same
  // connection.
  if (again == BT_STATUS_SUCCESS) {
    GattEvent second;
    ASSERT_TRUE(Await("configure_mtu a second time", "configure_mtu_cb",
                      NamedFor("configure_mtu", conn_id), from, &second));
    EXPECT_NE(0, second.status)
        << "a second exchange on one connection succeeded (rule 17): "
        << second.Text();
  } else {
    ExpectNoneUpToFence(NamedFor("configure_mtu", conn_id), from, conn_id,
                        "the second configure_mtu was refused (rule 12)");
  }
}

TEST_F(GattClientMtu, ValuesAreWholeRightAfterTheExchange) {
  const int conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  const uint16_t handle =
      Need(BT_PEER_ROLE_LONG_VALUE, "512-byte characteristic");
  if (handle == 0) return;
  // At an MTU of 185 one write request carries at most 182 bytes, so 400 bytes cannot travel in a
  // single packet. The pattern falls from 255 to 0 and starts again at index 256, so pieces lost
  // or put in the wrong order show up.
  std::vector<uint8_t> value(400);
  for (size_t i = 0; i < value.size(); ++i)
    value[i] = static_cast<uint8_t>(255 - i);
  const size_t from = EventLog::Get().Size();
  SURFACE_CALL(configure_mtu, conn_id, 185);
  ASSERT_TRUE(Await("configure_mtu(185)", "configure_mtu_cb",
                    NamedFor("configure_mtu", conn_id), from));
  GattEvent report;
  ASSERT_TRUE(
      Write(conn_id, handle, BTGATT_WRITE_TYPE_DEFAULT, value, &report));
  EXPECT_EQ(0, report.status) << report.Text();
  const std::vector<uint8_t> stored = peer_->Value(handle);
  EXPECT_EQ(value, WrittenPart(stored, value.size()))
      << "the remote holds other bytes than the 400 written after the MTU "
         "exchange (rule 17)";
  ASSERT_TRUE(Read(conn_id, handle, BTGATT_AUTH_REQ_NONE, &report));
  EXPECT_EQ(0, report.status) << report.Text();
  // The read is compared with all that the remote holds, not with the 400 bytes written, because
  // the characteristic may hold more than this test wrote.
  EXPECT_EQ(stored, report.value)
      << "the " << stored.size()
      << "-byte value the remote holds, read after the MTU exchange, came "
         "back as "
      << report.len << " bytes (rule 17)";
}

}  // namespace
}  // namespace bt_surface
