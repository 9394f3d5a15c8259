// Multi-advertising (rule 58): one report per step for its client, too-long
// data refused, the instance limit, nothing left after power-off.
#include "adapter_surface_test.h"

namespace bt_surface {
namespace {

// Advertising data over 31 bytes, counting what the module adds to it.
struct OverlongRow {
  const char* name;  // the row's name in the report
  const char* what;
  size_t length;
  bool include_name, include_txpower;
};

void PrintTo(const OverlongRow& row, std::ostream* out) { *out << row.what; }

class MultiAdvertising : public AdapterSurfaceTest,
                         public testing::WithParamInterface<OverlongRow> {
 protected:
  // Advertising instances belong to a GATT client application.
  bool NeedsGatt() const override { return true; }

  // Fails when a multi-advertising report of `client_if` came from `from` on,
  // naming it and `why` it must not come. Instead of a fixed window it
  // fences: listen(client_if, false), whose report comes after those of the
  // application's earlier listen and multi-advertising calls (rule 58).
  // Falls back to a 50 ms window when the fence cannot be set.
  void ExpectNoAdvReportUpToFence(int client_if, size_t from,
                                  const std::string& why) {
    const EventPredicate match = [client_if](const GattEvent& e) {
      return e.name.rfind("multi_adv", 0) == 0 && e.client_if == client_if;
    };
    const size_t mark = EventLog::Get().Size();
    GattEvent fence;
    if (!CLIENT_HAS(listen) ||
        client_->listen(client_if, false) != BT_STATUS_SUCCESS ||
        !AwaitQuietly(
            "listen_cb (the fence)",
            [client_if](const GattEvent& e) {
              return e.name == "listen" && e.client_if == client_if;
            },
            mark, &fence)) {
      ExpectNone(match, from, 50, why);
      return;
    }
    for (const GattEvent& e : EventLog::Get().Since(from)) {
      if (e.sequence == fence.sequence) return;
      if (match(e)) {
        ADD_FAILURE() << e.Text() << " came, but " << why;
        return;
      }
    }
  }
  // Calls `op` and awaits its one report for `client_if`.
  bool Step(const char* op, bt_status_t status, int client_if, size_t from) {
    if (!Answered(op, status)) return false;
    GattEvent report;
    if (!Await(op, "its multi_adv report", NamedStartingWith("multi_adv"), from,
               &report))
      return false;
    EXPECT_EQ(client_if, report.client_if) << op << ": " << report.Text();
    EXPECT_EQ(BT_STATUS_SUCCESS, report.status) << op << ": " << report.Text();
    ExpectNoAdvReportUpToFence(
        client_if, EventLog::Get().Size(),
        std::string(op) + " is answered by one report (rule 58)");
    return !Stopped();
  }
  bool Enable(int client_if) {
    if (!HasEntry("multi_adv_enable", 0, CLIENT_HAS(multi_adv_enable)))
      return false;
    const size_t from = EventLog::Get().Size();
    return Step("multi_adv_enable",
                client_->multi_adv_enable(client_if, 160, 240, 0, 7, 0, 0),
                client_if, from);
  }
};

TEST_F(MultiAdvertising, EachStepIsReportedOnceForItsClient) {
  // Enable() is also false when the entry is missing or a step failed. If the test has been
  // stopped for that, the assertion adds no second failure and the next line leaves.
  ASSERT_TRUE(Enable(client_if_) || Stopped());
  if (Stopped()) return;
  const uint8_t data[10] = {9, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8};
  if (!HasEntry("multi_adv_set_data", 0, CLIENT_HAS(multi_adv_set_data)))
    return;
  size_t from = EventLog::Get().Size();
  if (!Step("multi_adv_set_data",
            client_->multi_adv_set_data(client_if_, false, false, false, 0,
                                        data, sizeof(data)),
            client_if_, from)) {
    return;
  }
  if (!HasEntry("multi_adv_update", 0, CLIENT_HAS(multi_adv_update))) return;
  from = EventLog::Get().Size();
  if (!Step("multi_adv_update",
            client_->multi_adv_update(client_if_, 320, 480, 0, 7, 0, 0),
            client_if_, from)) {
    return;
  }
  if (!HasEntry("multi_adv_disable", 0, CLIENT_HAS(multi_adv_disable))) return;
  from = EventLog::Get().Size();
  if (!Step("multi_adv_disable", client_->multi_adv_disable(client_if_),
            client_if_, from))
    return;
  // Relies on the disable just above: the client is still registered but its instance is gone, so
  // the same call must now be refused.
  EXPECT_EQ(BT_STATUS_PARM_INVALID, client_->multi_adv_disable(client_if_))
      << "multi_adv_disable of a client without an instance (rule 58)";
}

TEST_F(MultiAdvertising, ListenStartsAndStopsWithOneReportEach) {
  for (bool start : {true, false}) {
    // Taken anew in each round, so the report of the start cannot answer for the stop.
    const size_t from = EventLog::Get().Size();
    SURFACE_CALL(listen, client_if_, start);
    GattEvent report;
    ASSERT_TRUE(Await("listen", "listen_cb", Named("listen"), from, &report))
        << start;
    EXPECT_EQ(0, report.status) << report.Text();
    EXPECT_EQ(client_if_, report.client_if) << report.Text();
  }
}

TEST_F(MultiAdvertising, ScanFindsAdvertisersAndEndsWhenStopped) {
  size_t from = EventLog::Get().Size();
  SURFACE_CALL(scan, true);
  GattEvent result;
  ASSERT_TRUE(
      Await("scan", "scan_result_cb", Named("scan_result"), from, &result));
  EXPECT_TRUE(result.has_address && result.rssi >= -127 && result.rssi <= 20)
      << result.Text();
  SURFACE_CALL(scan, false);
  // Scan results come from the radio on their own time and no report
  // answers scan(false), so nothing can fence them: a window it is, short,
  // but many times the interval at which a running scan reports. A result
  // already on its way may still land; after that, none.
  EventLog::Get().WaitFor(EventLog::Get().Size(), Named("never"),
                          ScaledWindowMs(20), nullptr);
  ExpectNone(Named("scan_result"), EventLog::Get().Size(), 30,
             "scan(false) stopped the scan");
}

TEST_P(MultiAdvertising, DataOver31BytesIsRefused) {
  const OverlongRow& row = GetParam();
  if (!Enable(client_if_)) return;
  const size_t from = EventLog::Get().Size();
  const std::vector<uint8_t> data(row.length, 0x11);
  EXPECT_EQ(BT_STATUS_PARM_INVALID,
            client_->multi_adv_set_data(client_if_, false, row.include_name,
                                        row.include_txpower, 0, data.data(),
                                        data.size()))
      << row.what << " (rule 58)";
  ExpectNoAdvReportUpToFence(client_if_, from,
                             "the multi_adv_set_data was refused (rule 12)");
}

// The name (at least 3 bytes with its header) and the TX power (3 bytes)
// take room of the 31 bytes too: with them, a payload that fits alone is
// over.
constexpr OverlongRow kOverlongRows[] = {
    {"DataAlone", "32 bytes of advertising data", BTGATT_MAX_ADV_DATA_LEN + 1,
     false, false},
    {"DataAndTheName", "31 bytes of advertising data and the name",
     BTGATT_MAX_ADV_DATA_LEN, true, false},
    {"DataAndTheTxPower", "29 bytes of advertising data and the TX power",
     BTGATT_MAX_ADV_DATA_LEN - 2, false, true},
};

INSTANTIATE_TEST_SUITE_P(, MultiAdvertising, testing::ValuesIn(kOverlongRows),
                         RowName());

TEST_F(MultiAdvertising, ASecondEnableOfOneClientIsRefusedBusy) {
  if (!Enable(client_if_)) return;
  const size_t from = EventLog::Get().Size();
  EXPECT_EQ(BT_STATUS_BUSY,
            client_->multi_adv_enable(client_if_, 160, 240, 0, 7, 0, 0))
      << "multi_adv_enable of a client that has an instance (rule 58)";
  ExpectNoAdvReportUpToFence(client_if_, from,
                             "the second multi_adv_enable was refused (rule "
                             "12)");
}

TEST_F(MultiAdvertising, TheInstanceLimitHoldsAndAFreedInstanceIsReused) {
  // No controller offers this many instances.
  constexpr int kTries = 24;
  std::vector<int> advertising;
  bt_status_t refused = BT_STATUS_SUCCESS;
  for (int i = 0; i < kTries; ++i) {
    const int client_if =
        i == 0 ? client_if_ : RegisterClient(static_cast<uint8_t>(0x60 + i));
    if (client_if == 0 || Stopped()) return;
    if (!HasEntry("multi_adv_enable", 0, CLIENT_HAS(multi_adv_enable))) return;
    const size_t from = EventLog::Get().Size();
    const bt_status_t status =
        client_->multi_adv_enable(client_if, 160, 240, 0, 7, 0, 0);
    if (status == BT_STATUS_UNSUPPORTED) {
      Answered("multi_adv_enable", status);
      return;
    }
    NoteCall("multi_adv_enable", status);
    if (status != BT_STATUS_SUCCESS) {
      refused = status;
      ExpectNoAdvReportUpToFence(client_if, from,
                                 "multi_adv_enable was refused");
      break;
    }
    ASSERT_TRUE(Await("multi_adv_enable", "multi_adv_enable_cb",
                      NamedStartingWith("multi_adv"), from));
    advertising.push_back(client_if);
  }
  ASSERT_NE(BT_STATUS_SUCCESS, refused)
      << kTries
      << " advertising instances were started; the module has no instance "
         "limit "
         "(rule 58)";
  EXPECT_EQ(BT_STATUS_NOMEM, refused)
      << "enable with every instance taken (rule 58)";
  ASSERT_FALSE(advertising.empty());
  size_t from = EventLog::Get().Size();
  ASSERT_TRUE(Step("multi_adv_disable",
                   client_->multi_adv_disable(advertising.back()),
                   advertising.back(), from));
  ASSERT_TRUE(Enable(advertising.back()))
      << "a freed instance can be taken again";
}

TEST_F(MultiAdvertising, NothingIsLeftAfterPowerOff) {
  if (!Enable(client_if_)) return;
  if (SwitchOffAndOn() == 0) return;
  EXPECT_EQ(BT_STATUS_PARM_INVALID,
            client_->multi_adv_update(client_if_, 160, 240, 0, 7, 0, 0))
      << "the instance must be gone after disable (rule 58)";
  EXPECT_TRUE(Enable(client_if_)) << "and the client may start one again";
}

}  // namespace
}  // namespace bt_surface
