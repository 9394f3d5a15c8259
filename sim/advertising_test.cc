// Multi-advertising of the simulated stack, driven through the GATT client
// table: the instance limit and its setting, one instance per client, the
// refusals and their statuses, the data length with the name and transmit
// power, and what unregistering and disable leave behind.
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/sim_harness.h"

namespace bt_sim_test {
namespace {

Recorder& R() { return Recorder::Get(); }

// "multi_adv_enable 2 0": a report, its client_if and status.
std::vector<std::string> AdvReports() {
  std::vector<std::string> reports;
  for (const Event& e : R().Events()) {
    if (e.name.compare(0, 10, "multi_adv_") != 0) continue;
    reports.push_back(e.name + " " + std::to_string(e.client_if) + " " +
                      std::to_string(e.status));
  }
  return reports;
}

// The status is fixed at 0 because a refused step queues no report; the expected text of a report
// is therefore a success.
std::string Report(const char* name, int client_if) {
  return std::string(name) + " " + std::to_string(client_if) + " 0";
}

class AdvertisingTest : public SimTest {
 protected:
  // Settings are read at init; call Start after setting them.
  void Start() {
    ASSERT_NO_FATAL_FAILURE(InitAndEnable());
    ASSERT_EQ(BT_STATUS_SUCCESS, gatt_->init(GattCallbacks()));
  }

  int Register() {
    bt_uuid_t uuid{};
    uuid.uu[0] = static_cast<uint8_t>(++registered_);
    const size_t before = R().Count("register_client");
    EXPECT_EQ(BT_STATUS_SUCCESS, client_->register_client(&uuid));
    if (!R().WaitForCount("register_client", before + 1)) return -1;
    const Event e = R().Named("register_client")[before];
    EXPECT_EQ(BT_STATUS_SUCCESS, e.status);
    return e.client_if;
  }

  // The interval 160 to 320 passes the range check, so the result depends on the client and the
  // instances alone. Tests of an empty range call the table directly.
  bt_status_t Enable(int client_if) {
    return client_->multi_adv_enable(client_if, 160, 320, 0, 7, 1, 0);
  }
  bt_status_t Update(int client_if) {
    return client_->multi_adv_update(client_if, 160, 320, 0, 7, 1, 0);
  }
  bt_status_t SetData(int client_if, size_t len, bool name = false,
                      bool txpower = false) {
    // One byte more than len, so that data() points at a real byte even when len is 0 and a
    // refusal cannot come from a null pointer.
    const std::vector<uint8_t> data(len + 1, 0x5A);
    return client_->multi_adv_set_data(client_if, false, name, txpower, 0,
                                       data.data(), len);
  }
  bt_status_t Disable(int client_if) {
    return client_->multi_adv_disable(client_if);
  }

  // Waits until the reports are `expected`, and checks that nothing else
  // came: a listen report, on the same source, comes after every report of
  // the operations before it.
  void ExpectReports(const std::vector<std::string>& expected, int fence_if) {
    // Counted before the call, so that an earlier fence is not mistaken for this one. The fence
    // client must be one for which listen succeeds, which is why callers pass a client that is
    // still registered.
    const size_t listens = R().Count("listen");
    ASSERT_EQ(BT_STATUS_SUCCESS, client_->listen(fence_if, false));
    ASSERT_TRUE(R().WaitForCount("listen", listens + 1));
    // Compares the whole list since the start of the test, so expected must hold the earlier
    // reports too, in order.
    EXPECT_EQ(expected, AdvReports());
  }

  int registered_ = 0;
};

// Each step of one client: its status, and exactly one report for that
// client_if on success, none on a refusal.
TEST_F(AdvertisingTest, EachStepIsOneReportOrARefusalWithItsStatus) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const int a = Register();
  const int b = Register();
  // Must differ from the ids that Register returns; with two clients registered it stands for one
  // that does not exist.
  const int unknown = 31;
  struct Step {
    const char* name;
    std::function<bt_status_t()> call;
    bt_status_t status;
    std::string report;  // on success
  };
  // The rows run in order and build on each other: "enable again" is busy because of the row
  // before it, and "update after disable" is refused because of the disable. Moving or removing a
  // row can change the status of later ones.
  const Step steps[] = {
      {"update before enable", [&] { return Update(a); },
       BT_STATUS_PARM_INVALID, ""},
      {"set_data before enable", [&] { return SetData(a, 3); },
       BT_STATUS_PARM_INVALID, ""},
      {"disable before enable", [&] { return Disable(a); },
       BT_STATUS_PARM_INVALID, ""},
      {"enable of an unknown client", [&] { return Enable(unknown); },
       BT_STATUS_PARM_INVALID, ""},
      {"enable of client 0", [&] { return Enable(0); }, BT_STATUS_PARM_INVALID,
       ""},
      {"enable with an empty interval range",
       [&] { return client_->multi_adv_enable(a, 320, 160, 0, 7, 1, 0); },
       BT_STATUS_PARM_INVALID, ""},
      {"enable", [&] { return Enable(a); }, BT_STATUS_SUCCESS,
       Report("multi_adv_enable", a)},
      {"enable again", [&] { return Enable(a); }, BT_STATUS_BUSY, ""},
      {"enable of another client", [&] { return Enable(b); }, BT_STATUS_SUCCESS,
       Report("multi_adv_enable", b)},
      {"update", [&] { return Update(a); }, BT_STATUS_SUCCESS,
       Report("multi_adv_update", a)},
      {"update with an empty interval range",
       [&] { return client_->multi_adv_update(a, 320, 160, 0, 7, 1, 0); },
       BT_STATUS_PARM_INVALID, ""},
      {"update of an unknown client", [&] { return Update(unknown); },
       BT_STATUS_PARM_INVALID, ""},
      {"set_data", [&] { return SetData(b, 5); }, BT_STATUS_SUCCESS,
       Report("multi_adv_data", b)},
      {"set_data of null data",
       [&] {
         return client_->multi_adv_set_data(a, false, false, false, 0, nullptr,
                                            4);
       },
       BT_STATUS_PARM_INVALID, ""},
      {"set_data of no data",
       [&] {
         // Null data is accepted here because the length is 0; the row above passes the same null
         // with a length of 4 and is refused.
         return client_->multi_adv_set_data(a, true, false, false, 0, nullptr,
                                            0);
       },
       BT_STATUS_SUCCESS, Report("multi_adv_data", a)},
      {"set_data of an unknown client", [&] { return SetData(unknown, 3); },
       BT_STATUS_PARM_INVALID, ""},
      {"disable of an unknown client", [&] { return Disable(unknown); },
       BT_STATUS_PARM_INVALID, ""},
      {"disable", [&] { return Disable(a); }, BT_STATUS_SUCCESS,
       Report("multi_adv_disable", a)},
      {"disable again", [&] { return Disable(a); }, BT_STATUS_PARM_INVALID, ""},
      {"update after disable", [&] { return Update(a); },
       BT_STATUS_PARM_INVALID, ""},
      {"enable after disable", [&] { return Enable(a); }, BT_STATUS_SUCCESS,
       Report("multi_adv_enable", a)},
  };
  std::vector<std::string> expected;
  // A refused step adds nothing to the expected list, so a report sent in spite of a refusal fails
  // the comparison at the end.
  for (const Step& step : steps) {
    EXPECT_EQ(step.status, step.call()) << step.name;
    if (step.status == BT_STATUS_SUCCESS) expected.push_back(step.report);
  }
  ExpectReports(expected, a);
}

// The advertising data and what include_name (2 bytes and the name) and
// include_txpower (3 bytes) add share 31 bytes.
TEST_F(AdvertisingTest, DataWithTheNameAndTransmitPowerFitsIn31Bytes) {
  SetSetting("BT_SIM_ADAPTER_NAME", "adv-name");  // 8 bytes
  ASSERT_NO_FATAL_FAILURE(Start());
  const int a = Register();
  ASSERT_EQ(BT_STATUS_SUCCESS, Enable(a));
  struct Case {
    bool name, txpower;
    size_t room;  // payload bytes left
  };
  // The name takes 2 + 8 = 10 bytes and the transmit power 3, so the room is 31, 31 - 10 = 21, 31
  // - 3 = 28 and 31 - 13 = 18.
  const Case cases[] = {{false, false, 31},
                        {true, false, 21},
                        {false, true, 28},
                        {true, true, 18}};
  std::vector<std::string> expected = {Report("multi_adv_enable", a)};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "name " << c.name << ", tx power " << c.txpower);
    // Both sides of the boundary: exactly the room is accepted and reported, one byte more is
    // refused without a report.
    EXPECT_EQ(BT_STATUS_SUCCESS, SetData(a, c.room, c.name, c.txpower));
    expected.push_back(Report("multi_adv_data", a));
    EXPECT_EQ(BT_STATUS_PARM_INVALID,
              SetData(a, c.room + 1, c.name, c.txpower));
  }
  // A name too long for the room leaves none, whatever the payload.
  const std::string long_name(30, 'n');
  bt_property_t name = {BT_PROPERTY_BDNAME, static_cast<int>(long_name.size()),
                        const_cast<char*>(long_name.data())};
  // The adapter_properties report is awaited before the next calls, so that they are judged with
  // the new name and not with the old one.
  const size_t properties = R().Count("adapter_properties");
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->set_adapter_property(&name));
  ASSERT_TRUE(R().WaitForCount("adapter_properties", properties + 1));
  // 2 + 30 = 32 bytes for the name alone, one more than 31, so even an empty payload is refused.
  EXPECT_EQ(BT_STATUS_PARM_INVALID, SetData(a, 0, true, false));
  // The long name counts only when it is asked for, so without it the full 31 bytes are still
  // free.
  EXPECT_EQ(BT_STATUS_SUCCESS, SetData(a, 31, false, false));
  expected.push_back(Report("multi_adv_data", a));
  ExpectReports(expected, a);
}

struct Limit {
  const char* setting;  // BT_SIM_ADV_INSTANCES, null for the default
  const char* fault;    // BT_SIM_FAULT
  int instances;        // how many enable
  bool limited;         // the next one is refused
};

// Adds a Limit parameter to the fixture, so the same body runs once for each row given at the end
// of the file.
class AdvertisingLimitTest : public AdvertisingTest,
                             public ::testing::WithParamInterface<Limit> {};

// Up to the limit every client gets its instance, the next one gets
// BT_STATUS_NOMEM; an instance freed by disable or unregister_client is
// taken again, and disable of the adapter frees all of them.
TEST_P(AdvertisingLimitTest, InstancesUpToTheLimitAndFreedOnesReused) {
  const Limit& limit = GetParam();
  // A null setting is left unset, so that row checks the built-in default. Both settings have to
  // be made before Start.
  if (limit.setting != nullptr)
    SetSetting("BT_SIM_ADV_INSTANCES", limit.setting);
  if (limit.fault != nullptr) SetSetting("BT_SIM_FAULT", limit.fault);
  ASSERT_NO_FATAL_FAILURE(Start());
  std::vector<int> clients;
  // Registers two clients more than the limit: with 4 instances there are 6 clients, of which
  // indexes 0 to 3 fill the places, index 4 is extra and index 5 is last.
  for (int i = 0; i <= limit.instances + 1; ++i) clients.push_back(Register());
  const int extra = clients[static_cast<size_t>(limit.instances)];
  const int last = clients.back();
  std::vector<std::string> expected;
  for (int i = 0; i < limit.instances; ++i) {
    ASSERT_EQ(BT_STATUS_SUCCESS, Enable(clients[static_cast<size_t>(i)])) << i;
    expected.push_back(Report("multi_adv_enable", clients[i]));
  }
  // With the fault the client past the limit gets an instance too. The rest of the test is about
  // refusals at the limit, so this case ends here.
  if (!limit.limited) {
    EXPECT_EQ(BT_STATUS_SUCCESS, Enable(extra)) << "with no limit";
    expected.push_back(Report("multi_adv_enable", extra));
    ExpectReports(expected, extra);
    return;
  }
  EXPECT_EQ(BT_STATUS_NOMEM, Enable(extra));
  // Freed by multi_adv_disable: the extra client takes it.
  ASSERT_EQ(BT_STATUS_SUCCESS, Disable(clients[0]));
  expected.push_back(Report("multi_adv_disable", clients[0]));
  // The same call that was refused above now succeeds, and the following refusal of last shows
  // that just one place had become free.
  EXPECT_EQ(BT_STATUS_SUCCESS, Enable(extra));
  expected.push_back(Report("multi_adv_enable", extra));
  EXPECT_EQ(BT_STATUS_NOMEM, Enable(last));
  // Freed by unregister_client, with no report: the last client takes it.
  ASSERT_EQ(BT_STATUS_SUCCESS, client_->unregister_client(extra));
  // The client itself is gone, so the refusal comes from the client check. The next line shows
  // that its place went with it.
  EXPECT_EQ(BT_STATUS_PARM_INVALID, Update(extra)) << "unregistered";
  EXPECT_EQ(BT_STATUS_SUCCESS, Enable(last));
  expected.push_back(Report("multi_adv_enable", last));
  ExpectReports(expected, last);

  // Disable of the adapter ends every instance, with no report.
  const size_t states = R().Count("adapter_state_changed");
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->disable());
  ASSERT_TRUE(R().WaitForCount("adapter_state_changed", states + 1));
  // The profile check precedes those for client and instance, so all four calls answer NOT_READY
  // whatever the client had before.
  EXPECT_EQ(BT_STATUS_NOT_READY, Enable(clients[0]));
  EXPECT_EQ(BT_STATUS_NOT_READY, Update(last));
  EXPECT_EQ(BT_STATUS_NOT_READY, SetData(last, 1));
  EXPECT_EQ(BT_STATUS_NOT_READY, Disable(last));
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->enable(false));
  ASSERT_TRUE(R().WaitForCount("adapter_state_changed", states + 2));
  EXPECT_EQ(BT_STATUS_PARM_INVALID, Update(last)) << "no instance left";
  // With a limit of 1 this is the extra client, already unregistered; with a larger limit it is
  // one whose instance ended with the adapter. Both give PARM_INVALID.
  EXPECT_EQ(BT_STATUS_PARM_INVALID, Disable(clients[1]));
  // No client is registered again here, so these successes also show that the registrations
  // outlive the adapter being off, and that the full number of places is back.
  for (int i = 0; i < limit.instances; ++i) {
    EXPECT_EQ(BT_STATUS_SUCCESS, Enable(clients[static_cast<size_t>(i)])) << i;
    expected.push_back(Report("multi_adv_enable", clients[i]));
  }
  // NOMEM and not PARM_INVALID: last is still a known client, and it is the limit that stops it.
  EXPECT_EQ(BT_STATUS_NOMEM, Enable(last));
  ExpectReports(expected, last);
}

// The fault row sets a limit of 2, so its third client is the one that goes past it. The function
// at the end builds the test names, such as "default", "instances_16" and
// "instances_2_no_limit_fault"; gtest needs them to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Settings, AdvertisingLimitTest,
                         ::testing::Values(Limit{nullptr, nullptr, 4, true},
                                           Limit{"1", nullptr, 1, true},
                                           Limit{"16", nullptr, 16, true},
                                           Limit{"2", "adv_no_limit", 2,
                                                 false}),
                         [](const ::testing::TestParamInfo<Limit>& info) {
                           std::string name = info.param.setting != nullptr
                                                  ? std::string("instances_") +
                                                        info.param.setting
                                                  : std::string("default");
                           if (info.param.fault != nullptr)
                             name += "_no_limit_fault";
                           return name;
                         });

}  // namespace
}  // namespace bt_sim_test
