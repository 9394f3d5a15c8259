// GattClientMtu: one exchange per connection, to the smaller of the two
// MTUs, and values carried whole after it (rule 17).
#include "surface_test.h"

namespace bt_surface {
namespace {

using GattClientMtu = SurfaceTest;

TEST_F(GattClientMtu, ExchangeGivesTheSmallerMtuOncePerConnection) {
  const int conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  const int server_mtu = peer_->ServerMtu();
  ASSERT_GE(server_mtu, BTGATT_MIN_MTU)
      << peer_->Name() << " gives no server MTU";
  size_t from = EventLog::Get().Size();
  SURFACE_CALL(configure_mtu, conn_id, BTGATT_MAX_MTU);
  GattEvent report;
  ASSERT_TRUE(Await("configure_mtu(517)", "configure_mtu_cb",
                    NamedFor("configure_mtu", conn_id), from, &report));
  EXPECT_EQ(0, report.status) << report.Text();
  EXPECT_EQ(std::min(BTGATT_MAX_MTU, server_mtu), report.mtu)
      << "the client asked for 517 and the remote offers " << server_mtu
      << "; the connection's MTU is the smaller one: " << report.Text();
  from = EventLog::Get().Size();
  const bt_status_t again = client_->configure_mtu(conn_id, 100);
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
  ASSERT_TRUE(Read(conn_id, handle, BTGATT_AUTH_REQ_NONE, &report));
  EXPECT_EQ(0, report.status) << report.Text();
  EXPECT_EQ(value, report.value)
      << "a 400-byte value written and read back after the MTU "
         "exchange came back as "
      << report.len << " bytes";
}

}  // namespace
}  // namespace bt_surface
