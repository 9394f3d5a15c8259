// The GATT profile of the simulated stack, driven through its HAL tables.
#include <string.h>

#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "testing/sim_harness.h"

namespace bt_sim_test {
namespace {

// The recorder is shared, so its counts include what earlier steps of a test caused. The helpers
// below therefore measure from a count taken just before each call instead of expecting totals.
Recorder& R() { return Recorder::Get(); }

// Fills the 16 bytes with consecutive values from `seed`, wrapping at 256: Uuid(42) holds 42 to
// 57. Different seeds differ in the first byte already, so they give different UUIDs.
bt_uuid_t Uuid(uint8_t seed) {
  bt_uuid_t uuid;
  for (int i = 0; i < 16; ++i) uuid.uu[i] = static_cast<uint8_t>(seed + i);
  return uuid;
}

// Only the UUID depends on `seed`; two calls with one seed describe the same primary service,
// instance 0.
btgatt_srvc_id_t ServiceId(uint8_t seed) {
  btgatt_srvc_id_t id;
  id.uuid = Uuid(seed);
  id.inst_id = 0;
  id.is_primary = 1;
  return id;
}

class GattTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so the check keeps InitGatt
    // from running on a half-built fixture.
    if (!HasFatalFailure()) InitGatt();
  }

  // Runs `op` and returns the one report named `name` that it causes; an
  // empty event (and a failure) when none comes.
  Event ReportOf(const std::string& name,
                 const std::function<bt_status_t()>& op,
                 bt_status_t expected_return = BT_STATUS_SUCCESS) {
    // Taken before `op` runs, because the report may arrive before `op` returns; counted
    // afterwards, it would be missed and the wait would time out. The count is also the new
    // report's index: with two earlier reports, the wait is for a third and Named()[2] is read.
    const size_t before = R().Count(name);
    // A wrong return value doesn't end the wait, since refused calls are often expected to report
    // as well. ASSERT_EQ can't be used in a function that returns a value.
    EXPECT_EQ(expected_return, op()) << name;
    if (!R().WaitForCount(name, before + 1)) {
      ADD_FAILURE() << "no " << name << " report";
      return {};
    }
    return R().Named(name)[before];
  }

  // The values of that report, in the order of its entry's arguments.
  std::vector<long> Report(const std::string& name,
                           const std::function<bt_status_t()>& op,
                           bt_status_t expected_return = BT_STATUS_SUCCESS) {
    return ReportOf(name, op, expected_return).Values();
  }

  // Returns the id from the report, or -1 if none came. The lambda may hold `uuid` by reference
  // because ReportOf runs it before returning.
  int RegisterServer(uint8_t seed = 42) {
    bt_uuid_t uuid = Uuid(seed);
    const Event e = ReportOf("register_server",
                             [&] { return server_->register_server(&uuid); });
    return e.Has("server_if") ? e.server_if : -1;
  }

  // Returns the service's first handle, or -1 if the report is absent or carries a failure. The
  // service id is the same on each call, so services added this way differ by handle range and
  // server, not by UUID.
  int AddService(int server_if, int handles) {
    btgatt_srvc_id_t id = ServiceId(1);
    const Event e = ReportOf(
        "service_added",
        [&] { return server_->add_service(server_if, &id, handles); },
        BT_STATUS_SUCCESS);
    return e.Has("status") && e.status == BT_STATUS_SUCCESS ? e.srvc_handle
                                                            : -1;
  }
};

TEST_F(GattTest, ProfileInitChecksItsRecordAndState) {
  // SetUp has already initialised the profile; without this cleanup the valid init below would
  // return BUSY, as the second one does.
  gatt_->cleanup();
  EXPECT_EQ(BT_STATUS_PARM_INVALID, gatt_->init(nullptr));
  // A copy, so that shrinking `size` leaves the table used by the later init calls intact. The
  // size set here covers no more than the size field itself.
  btgatt_callbacks_t small = *GattCallbacks();
  small.size = sizeof(size_t);
  EXPECT_EQ(BT_STATUS_PARM_INVALID, gatt_->init(&small));
  EXPECT_EQ(BT_STATUS_SUCCESS, gatt_->init(GattCallbacks()));
  EXPECT_EQ(BT_STATUS_BUSY, gatt_->init(GattCallbacks()));
  gatt_->cleanup();
  Cleanup();
  EXPECT_EQ(BT_STATUS_NOT_READY, gatt_->init(GattCallbacks()))
      << "the stack is not initialised";
  bt_uuid_t uuid = Uuid(1);
  EXPECT_EQ(BT_STATUS_NOT_READY, client_->register_client(&uuid));
}

TEST_F(GattTest, GattRequestsNeedTheAdapterOn) {
  // SetUp left the GATT profile initialised, so the refusals below come from the adapter's state
  // and not from a missing profile init.
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->disable());
  bt_uuid_t uuid = Uuid(1);
  btgatt_srvc_id_t id = ServiceId(1);
  EXPECT_EQ(BT_STATUS_NOT_READY, client_->register_client(&uuid));
  EXPECT_EQ(BT_STATUS_NOT_READY, client_->scan(true));
  EXPECT_EQ(BT_STATUS_NOT_READY, client_->listen(1, true));
  EXPECT_EQ(BT_STATUS_NOT_READY, server_->register_server(&uuid));
  EXPECT_EQ(BT_STATUS_NOT_READY, server_->add_service(1, &id, 4));
  // NOT_READY is given by the return value alone. This differs from bad ids or full tables, which
  // the later tests expect to be reported through the callback too.
  EXPECT_EQ(0u, R().Count("register_client") + R().Count("listen") +
                    R().Count("register_server") + R().Count("service_added"));
}

TEST_F(GattTest, ClientIdsAreHandedOutLowestFreeFirst) {
  bt_uuid_t uuid = Uuid(42);
  std::vector<long> ids;
  for (int i = 0; i < 3; ++i) {
    // Waiting for each report before the next call ties each id to its own request. The UUID is
    // the same three times, and each registration still gets an id of its own.
    const Event e = ReportOf("register_client",
                             [&] { return client_->register_client(&uuid); });
    ASSERT_TRUE(e.Has("client_if"));
    EXPECT_EQ(BT_STATUS_SUCCESS, e.status);
    ids.push_back(e.client_if);
  }
  EXPECT_EQ((std::vector<long>{1, 2, 3}), ids);
  const Event first = R().Named("register_client")[0];
  ASSERT_TRUE(first.has_uuid);
  EXPECT_EQ(0, memcmp(uuid.uu, first.uuid.uu, sizeof(uuid.uu)));
  // Frees the middle id while 1 and 3 stay taken, so the next registration must get 2; an
  // allocator that merely counts up would give 4.
  EXPECT_EQ(BT_STATUS_SUCCESS, client_->unregister_client(2));
  EXPECT_EQ(BT_STATUS_PARM_INVALID, client_->unregister_client(2));
  EXPECT_EQ(BT_STATUS_PARM_INVALID, client_->unregister_client(0));
  const Event again = ReportOf("register_client",
                               [&] { return client_->register_client(&uuid); });
  ASSERT_TRUE(again.Has("client_if"));
  EXPECT_EQ(2, again.client_if);
  EXPECT_EQ(BT_STATUS_PARM_INVALID, client_->register_client(nullptr));
}

TEST_F(GattTest, ClientIdsRunOut) {
  bt_uuid_t uuid = Uuid(1);
  // Takes the 32 available ids without waiting for the reports, which may still be on their way
  // when the loop ends.
  for (int i = 0; i < 32; ++i)
    ASSERT_EQ(BT_STATUS_SUCCESS, client_->register_client(&uuid));
  // Checks the return value of the 33rd call. Its wait can be satisfied by one of the 32 earlier
  // reports still arriving, so the values are ignored here and the failure report is read after
  // the wait for 33.
  Report(
      "register_client", [&] { return client_->register_client(&uuid); },
      BT_STATUS_NOMEM);
  ASSERT_TRUE(R().WaitForCount("register_client", 33));
  const Event last = R().Named("register_client").back();
  EXPECT_EQ(BT_STATUS_NOMEM, last.status);
  EXPECT_EQ(0, last.client_if);
}

TEST_F(GattTest, ListenReportsForKnownClientsAndFailsForOthers) {
  bt_uuid_t uuid = Uuid(42);
  const Event reg = ReportOf("register_client",
                             [&] { return client_->register_client(&uuid); });
  ASSERT_TRUE(reg.Has("client_if"));
  const int id = reg.client_if;
  EXPECT_EQ((std::vector<long>{BT_STATUS_SUCCESS, id}),
            Report("listen", [&] { return client_->listen(id, true); }));
  EXPECT_EQ((std::vector<long>{BT_STATUS_SUCCESS, id}),
            Report("listen", [&] { return client_->listen(id, false); }));
  // Id 9 was never registered. The call returns PARM_INVALID while the report carries the general
  // FAIL, along with the id that was passed in.
  EXPECT_EQ((std::vector<long>{BT_STATUS_FAIL, 9}),
            Report(
                "listen", [&] { return client_->listen(9, true); },
                BT_STATUS_PARM_INVALID));
}

TEST_F(GattTest, ScanReportsEveryAdvertiserUntilStopped) {
  ASSERT_EQ(BT_STATUS_SUCCESS, client_->scan(true));
  // Several rounds of the three default advertisers.
  ASSERT_TRUE(R().WaitForCount("scan_result", 9));
  ASSERT_EQ(BT_STATUS_SUCCESS, client_->scan(false));
  // Read after scan(false) has returned, as the base for the check at the end that results cease.
  const size_t stopped_at = R().Count("scan_result");
  std::set<std::string> addresses;
  for (const auto& result : R().Named("scan_result")) {
    addresses.insert(result.Address());
    EXPECT_LT(result.rssi, 0) << "an RSSI is negative";
    // Fatal, because the iterator arithmetic below, here and after the loop, needs the bytes to be
    // there.
    ASSERT_EQ(62u, result.adv_data.size());
    // The first advertising structure: length 2, type 0x01 for flags, then the flags value 0x06.
    EXPECT_EQ((std::vector<uint8_t>{2, 0x01, 0x06}),
              std::vector<uint8_t>(result.adv_data.begin(),
                                   result.adv_data.begin() + 3));
  }
  EXPECT_EQ((std::set<std::string>{"C2:5B:00:00:02:01", "C2:5B:00:00:02:02",
                                   "C2:5B:00:00:02:03"}),
            addresses);
  const Event first = R().Named("scan_result")[0];
  // The name starts at offset 5: three bytes of flags structure, then the length and type bytes of
  // the next one. It is 12 characters long.
  EXPECT_EQ("bt-sim-adv-1", std::string(first.adv_data.begin() + 5,
                                        first.adv_data.begin() + 5 + 12));
  // A round already being delivered may finish; then nothing more comes.
  EXPECT_FALSE(
      R().WaitForCount("scan_result", stopped_at + 3 + 1, milliseconds(30)));
}

TEST_F(GattTest, ServerBuildWithFourHandlesFits) {
  const int server_if = RegisterServer();
  ASSERT_EQ(1, server_if);
  // Four handles are exactly enough: 10 for the service, 11 and 12 for the characteristic's
  // declaration and value, 13 for the descriptor.
  const int service = AddService(server_if, 4);
  ASSERT_EQ(10, service) << "the first handle above the built-in services";
  bt_uuid_t char_uuid = Uuid(2);
  bt_uuid_t desc_uuid = Uuid(3);
  // The handle reported is that of the characteristic's value, 12, and not of its declaration at
  // 11.
  EXPECT_EQ((std::vector<long>{BT_STATUS_SUCCESS, server_if, service, 12}),
            Report("characteristic_added", [&] {
              return server_->add_characteristic(server_if, service, &char_uuid,
                                                 16, 1);
            }));
  EXPECT_EQ((std::vector<long>{BT_STATUS_SUCCESS, server_if, service, 13}),
            Report("descriptor_added", [&] {
              return server_->add_descriptor(server_if, service, &desc_uuid, 1);
            }));
  EXPECT_EQ((std::vector<long>{BT_STATUS_SUCCESS, server_if, service}),
            Report("service_started", [&] {
              return server_->start_service(server_if, service, 2);
            }));
  EXPECT_EQ((std::vector<long>{BT_STATUS_SUCCESS, server_if, service}),
            Report("service_stopped",
                   [&] { return server_->stop_service(server_if, service); }));
  EXPECT_EQ((std::vector<long>{BT_STATUS_SUCCESS, server_if, service}),
            Report("service_deleted", [&] {
              return server_->delete_service(server_if, service);
            }));
  // The second call fails because the first has already released the id.
  EXPECT_EQ(BT_STATUS_SUCCESS, server_->unregister_server(server_if));
  EXPECT_EQ(BT_STATUS_PARM_INVALID, server_->unregister_server(server_if));
}

TEST_F(GattTest, HandleRangesAreAllocatedAndExhausted) {
  const int server_if = RegisterServer();
  // The first service takes 10 to 13 and the second 14 to 16. The second has room for one
  // characteristic and nothing more; the first stays empty for the cases that need that.
  const int first = AddService(server_if, 4);
  const int second = AddService(server_if, 3);
  EXPECT_EQ(10, first);
  EXPECT_EQ(14, second);
  bt_uuid_t uuid = Uuid(5);
  // One call and its two results: `returned` is what the call gives back at once, `values` what
  // the report named `report` carries. They can differ, as a call refused with PARM_INVALID or
  // BUSY reports FAIL, while NOMEM appears in both.
  struct Case {
    const char* name;
    // Captures the test's locals by reference, so the cases must run while those are in scope.
    std::function<bt_status_t()> op;
    const char* report;
    bt_status_t returned;
    std::vector<long> values;
  };
  // The order matters, since the cases share one server. The first fills the second service for
  // the two NOMEM cases, the descriptor case needs the first service still without a
  // characteristic, and the last case starts that service, which closes it to new attributes.
  const Case cases[] = {
      {"characteristic fills 15-16",
       [&] {
         return server_->add_characteristic(server_if, second, &uuid, 2, 1);
       },
       "characteristic_added",
       BT_STATUS_SUCCESS,
       {BT_STATUS_SUCCESS, server_if, second, 16}},
      {"no room for a second characteristic",
       [&] {
         return server_->add_characteristic(server_if, second, &uuid, 2, 1);
       },
       "characteristic_added",
       BT_STATUS_NOMEM,
       {BT_STATUS_NOMEM, server_if, second, 0}},
      {"no room for a descriptor",
       [&] { return server_->add_descriptor(server_if, second, &uuid, 1); },
       "descriptor_added",
       BT_STATUS_NOMEM,
       {BT_STATUS_NOMEM, server_if, second, 0}},
      {"descriptor needs a characteristic",
       [&] { return server_->add_descriptor(server_if, first, &uuid, 1); },
       "descriptor_added",
       BT_STATUS_PARM_INVALID,
       {BT_STATUS_FAIL, server_if, first, 0}},
      {"unknown service",
       [&] { return server_->add_characteristic(server_if, 500, &uuid, 2, 1); },
       "characteristic_added",
       BT_STATUS_PARM_INVALID,
       {BT_STATUS_FAIL, server_if, 500, 0}},
      {"service of another server",
       [&] {
         // The handle exists, but not under this server id. The report repeats the ids as they
         // were passed.
         return server_->add_characteristic(server_if + 1, first, &uuid, 2, 1);
       },
       "characteristic_added",
       BT_STATUS_PARM_INVALID,
       {BT_STATUS_FAIL, server_if + 1, first, 0}},
      {"start unknown service",
       [&] { return server_->start_service(server_if, 500, 2); },
       "service_started",
       BT_STATUS_PARM_INVALID,
       {BT_STATUS_FAIL, server_if, 500}},
      {"start with unknown transport",
       [&] { return server_->start_service(server_if, first, 9); },
       "service_started",
       BT_STATUS_PARM_INVALID,
       {BT_STATUS_FAIL, server_if, first}},
      {"stop unknown service",
       [&] { return server_->stop_service(server_if, 500); },
       "service_stopped",
       BT_STATUS_PARM_INVALID,
       {BT_STATUS_FAIL, server_if, 500}},
      {"delete unknown service",
       [&] { return server_->delete_service(server_if, 500); },
       "service_deleted",
       BT_STATUS_PARM_INVALID,
       {BT_STATUS_FAIL, server_if, 500}},
      {"started service takes no attribute",
       [&] {
         // This causes a service_started report of its own. It doesn't disturb the check, because
         // Report counts only characteristic_added.
         server_->start_service(server_if, first, 2);
         return server_->add_characteristic(server_if, first, &uuid, 2, 1);
       },
       "characteristic_added",
       BT_STATUS_BUSY,
       {BT_STATUS_FAIL, server_if, first, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.values, Report(c.report, c.op, c.returned)) << c.name;
  }
  btgatt_srvc_id_t id = ServiceId(1);
  EXPECT_EQ(
      (std::vector<long>{BT_STATUS_FAIL, 7, 0}),
      Report(
          "service_added", [&] { return server_->add_service(7, &id, 4); },
          BT_STATUS_PARM_INVALID))
      << "unknown server";
  EXPECT_EQ((std::vector<long>{BT_STATUS_FAIL, server_if, 0}),
            Report(
                "service_added",
                [&] { return server_->add_service(server_if, &id, 0); },
                BT_STATUS_PARM_INVALID))
      << "no handle";
  // Handles are 16-bit and 10 to 16 are already in use here, so no free run of 65535 can exist.
  EXPECT_EQ((std::vector<long>{BT_STATUS_NOMEM, server_if, 0}),
            Report(
                "service_added",
                [&] { return server_->add_service(server_if, &id, 65535); },
                BT_STATUS_NOMEM))
      << "more handles than are free";
  // For null pointers only the return value is checked; no report is awaited.
  EXPECT_EQ(BT_STATUS_PARM_INVALID,
            server_->add_service(server_if, nullptr, 4));
  EXPECT_EQ(BT_STATUS_PARM_INVALID,
            server_->add_characteristic(server_if, first, nullptr, 2, 1));
}

TEST_F(GattTest, FreedHandlesAreReused) {
  const int server_if = RegisterServer();
  const int first = AddService(server_if, 4);
  const int second = AddService(server_if, 4);
  ASSERT_EQ(14, second);
  // Leaves 10 to 13 free below the second service, which holds 14 to 17.
  Report("service_deleted",
         [&] { return server_->delete_service(server_if, first); });
  EXPECT_EQ(first, AddService(server_if, 2))
      << "a gap below the second service";
  // The two-handle service took 10 and 11, leaving 12 and 13. Three handles don't fit there, so
  // the search moves past the second service to 18.
  EXPECT_EQ(18, AddService(server_if, 3)) << "too big for the rest of the gap";
}

TEST_F(GattTest, UnregisterServerRemovesItsServices) {
  const int server_if = RegisterServer();
  const int other = RegisterServer(7);
  ASSERT_EQ(2, other);
  // The services lie side by side, 10 to 13 for the first server and 14 to 17 for the other, so
  // removing too much or too little shows in the checks below.
  const int service = AddService(server_if, 4);
  const int kept = AddService(other, 4);
  ASSERT_EQ(BT_STATUS_SUCCESS, server_->unregister_server(server_if));
  EXPECT_EQ((std::vector<long>{BT_STATUS_FAIL, server_if, service}),
            Report(
                "service_started",
                [&] { return server_->start_service(server_if, service, 2); },
                BT_STATUS_PARM_INVALID));
  EXPECT_EQ((std::vector<long>{BT_STATUS_SUCCESS, other, kept}),
            Report("service_started",
                   [&] { return server_->start_service(other, kept, 2); }));
  // Id 1 is the lowest free one again, while 2 is still held by the other server.
  EXPECT_EQ(server_if, RegisterServer()) << "the id is free again";
  EXPECT_EQ(service, AddService(server_if, 4)) << "so are the handles";
}

TEST_F(GattTest, ProfileCleanupDropsQueuedReportsAndForgetsApplications) {
  gatt_->cleanup();
  Cleanup();
  // Without this, a register_client report from before would satisfy the wait below, which counts
  // from zero.
  Recorder::Get().Clear();
  // 100 ms, set while the stack is down and before InitGatt brings it up again. It keeps the
  // registration's report pending long enough for cleanup to overtake it.
  SetSetting("BT_SIM_LATENCY_US", "100000");
  ASSERT_NO_FATAL_FAILURE(InitGatt());
  bt_uuid_t uuid = Uuid(1);
  ASSERT_EQ(BT_STATUS_SUCCESS, client_->register_client(&uuid));
  gatt_->cleanup();
  // Waits three times the latency, so a report that had survived cleanup would have arrived by
  // then.
  EXPECT_FALSE(R().WaitForCount("register_client", 1, milliseconds(300)));
  ASSERT_EQ(BT_STATUS_SUCCESS, gatt_->init(GattCallbacks()));
  // Id 1 is what the registration before cleanup would have been given; its refusal shows that the
  // new init starts with no clients.
  EXPECT_EQ(BT_STATUS_PARM_INVALID, client_->unregister_client(1))
      << "forgotten";
}

}  // namespace
}  // namespace bt_sim_test
