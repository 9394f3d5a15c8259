#include "advertising.h"

#include <errno.h>

#include "gatt.h"
#include "trace.h"

namespace bt_sim {
namespace {

using AdvCallback = void (*)(int, int);

// With a null callback no report is queued, yet the calling operation still succeeds. The lambda
// copies cb and client_if, so running it later does not depend on this call's frame or on the
// callback table.
void ReportAdv(StackState& s, AdvCallback cb, const char* name, int client_if)
    REQUIRES(s.mutex) {
  if (cb == nullptr) return;
  QueueReport(
      s, Source::kGatt, name,
      Args({Arg("client_if", client_if), Arg("status", BT_STATUS_SUCCESS)}),
      [cb, client_if] { cb(client_if, BT_STATUS_SUCCESS); });
}

// What every step needs: the profile up, a known client.
Outcome NeedClient(const StackState& s, int client_if) REQUIRES(s.mutex) {
  // The profile check comes first, so while it fails the caller gets its error, even for an
  // unknown client.
  Outcome ready = NeedGatt(s);
  if (ready.error != 0) return ready;
  if (s.clients.count(client_if) == 0) return Refuse(-EINVAL, "no such client");
  return Done();
}

Outcome NeedInstance(const StackState& s, int client_if) REQUIRES(s.mutex) {
  Outcome known = NeedClient(s, client_if);
  if (known.error != 0) return known;
  if (s.adv_instances.count(client_if) == 0) {
    return Refuse(-EINVAL, "the client has no advertising instance");
  }
  return Done();
}

std::string ParametersText(int client_if, int min_interval, int max_interval,
                           int adv_type, int channel_map, int tx_power,
                           int timeout_s) {
  return Args({Arg("client_if", client_if), Arg("min_interval", min_interval),
               Arg("max_interval", max_interval), Arg("adv_type", adv_type),
               Arg("channel_map", channel_map), Arg("tx_power", tx_power),
               Arg("timeout_s", timeout_s)});
}

// Equal bounds are a valid range: 160 to 160 passes, 320 to 160 is refused. A negative maximum
// needs no test of its own, since it is below any minimum that passes the first one.
Outcome CheckParameters(int min_interval, int max_interval) {
  if (min_interval < 0 || max_interval < min_interval) {
    return Refuse(-EINVAL, "the advertising interval range is empty");
  }
  return Done();
}

}  // namespace

bt_status_t MultiAdvEnable(int client_if, int min_interval, int max_interval,
                           int adv_type, int channel_map, int tx_power,
                           int timeout_s) {
  TraceCall("multi_adv_enable",
            ParametersText(client_if, min_interval, max_interval, adv_type,
                           channel_map, tx_power, timeout_s));
  return RunOperation(
      "multi_adv_enable", [=](StackState& s) REQUIRES(s.mutex) -> Outcome {
        Outcome known = NeedClient(s, client_if);
        if (known.error != 0) return known;
        Outcome range = CheckParameters(min_interval, max_interval);
        if (range.error != 0) return range;
        if (s.adv_instances.count(client_if) != 0 &&
            !s.settings.Commits(Fault::kAdvEnableTwice)) {
          return Refuse(-EBUSY, "the client's advertising instance is running");
        }
        if (static_cast<int>(s.adv_instances.size()) >=
                s.settings.adv_instances &&
            !s.settings.Commits(Fault::kAdvNoLimit)) {
          return Refuse(-ENOMEM, "every advertising instance is taken");
        }
        s.adv_instances.insert(client_if);
        ReportAdv(s, s.client_callbacks.multi_adv_enable_cb, "multi_adv_enable",
                  client_if);
        return Done();
      });
}

bt_status_t MultiAdvUpdate(int client_if, int min_interval, int max_interval,
                           int adv_type, int channel_map, int tx_power,
                           int timeout_s) {
  TraceCall("multi_adv_update",
            ParametersText(client_if, min_interval, max_interval, adv_type,
                           channel_map, tx_power, timeout_s));
  return RunOperation(
      "multi_adv_update", [=](StackState& s) REQUIRES(s.mutex) -> Outcome {
        Outcome has = NeedInstance(s, client_if);
        if (has.error != 0) return has;
        Outcome range = CheckParameters(min_interval, max_interval);
        if (range.error != 0) return range;
        ReportAdv(s, s.client_callbacks.multi_adv_update_cb, "multi_adv_update",
                  client_if);
        return Done();
      });
}

bt_status_t MultiAdvSetData(int client_if, bool set_scan_rsp, bool include_name,
                            bool include_txpower, int appearance,
                            const uint8_t* data, size_t data_len) {
  TraceCall("multi_adv_set_data",
            Args({Arg("client_if", client_if),
                  Arg("set_scan_rsp", set_scan_rsp ? 1 : 0),
                  Arg("include_name", include_name ? 1 : 0),
                  Arg("include_txpower", include_txpower ? 1 : 0),
                  Arg("appearance", appearance),
                  Arg("data_len", static_cast<long long>(data_len))}));
  return RunOperation(
      "multi_adv_set_data", [=](StackState& s) REQUIRES(s.mutex) -> Outcome {
        Outcome has = NeedInstance(s, client_if);
        if (has.error != 0) return has;
        if (data_len > 0 && data == nullptr)
          return Refuse(-EINVAL, "the data is null");
        // The name and the transmit power take room of the 31 bytes too.
        size_t used = data_len;
        if (!s.settings.Commits(Fault::kAdvLengthIgnoresName)) {
          if (include_name) used += 2 + s.name.size();
          if (include_txpower) used += 3;
        }
        if (used > BTGATT_MAX_ADV_DATA_LEN) {
          return Refuse(-EINVAL,
                        "the advertising data is longer than 31 bytes");
        }
        ReportAdv(s, s.client_callbacks.multi_adv_data_cb, "multi_adv_data",
                  client_if);
        return Done();
      });
}

bt_status_t MultiAdvDisable(int client_if) {
  TraceCall("multi_adv_disable", Arg("client_if", client_if));
  return RunOperation("multi_adv_disable",
                      [=](StackState& s) REQUIRES(s.mutex) -> Outcome {
                        Outcome has = NeedInstance(s, client_if);
                        if (has.error != 0) return has;
                        // Shrinks the set whose size MultiAdvEnable compares with the limit, so
                        // another client can take the place.
                        s.adv_instances.erase(client_if);
                        ReportAdv(s, s.client_callbacks.multi_adv_disable_cb,
                                  "multi_adv_disable", client_if);
                        return Done();
                      });
}

}  // namespace bt_sim
