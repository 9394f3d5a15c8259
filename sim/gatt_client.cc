#include <errno.h>

#include "devices.h"
#include "gatt.h"
#include "trace.h"

namespace bt_sim {
namespace {

void ReportRegisterClient(StackState& s, bt_status_t status, int client_if,
                          const bt_uuid_t& uuid) REQUIRES(s.mutex) {
  auto cb = s.client_callbacks.register_client_cb;
  if (cb == nullptr) return;
  QueueReport(s, Source::kGatt, Report::kRegisterClient, "register_client",
              Args({Arg("status", status), Arg("client_if", client_if),
                    Arg("app_uuid", UuidText(&uuid))}),
              [cb, status, client_if, uuid] {
                bt_uuid_t copy = uuid;
                cb(status, client_if, &copy);
              });
}

void ReportListen(StackState& s, bt_status_t status, int client_if) REQUIRES(s.mutex) {
  auto cb = s.client_callbacks.listen_cb;
  if (cb == nullptr) return;
  QueueReport(s, Source::kGatt, Report::kListen, "listen",
              Args({Arg("status", status), Arg("client_if", client_if)}),
              [cb, status, client_if] { cb(status, client_if); });
}

void ReportScanResult(StackState& s, int advertiser, uint64_t round) REQUIRES(s.mutex) {
  auto cb = s.client_callbacks.scan_result_cb;
  if (cb == nullptr) return;
  const bt_bdaddr_t address = AdvertiserAddress(advertiser);
  const int rssi = AdvertiserRssi(advertiser, round);
  QueueReport(s, Source::kScan, Report::kScanResult, "scan_result",
              Args({Arg("bda", AddressText(address)), Arg("rssi", rssi),
                    Arg("adv_data_len", static_cast<long long>(kAdvertisingDataLength))}),
              [cb, address, rssi, advertiser] {
                bt_bdaddr_t copy = address;
                std::vector<uint8_t> data = AdvertisingData(advertiser);
                cb(&copy, rssi, data.data());
              });
}

// One scan round: every advertiser once, then the next round is due.
void ScanRound(StackState& s, uint64_t session) REQUIRES(s.mutex) {
  if (!s.scanning || s.scan_session != session) return;
  for (int i = 0; i < s.settings.advertisers; ++i) ReportScanResult(s, i, s.scan_round);
  ++s.scan_round;
  const long interval = s.settings.stress == StressMode::kScanRace ? kScanRaceIntervalUs
                                                                   : kScanIntervalUs;
  QueueTimer(s, Source::kScan, interval,
             [session](StackState& st) REQUIRES(st.mutex) { ScanRound(st, session); });
}

bt_status_t RegisterClient(const bt_uuid_t* uuid) {
  TraceCall("register_client", Arg("uuid", UuidText(uuid)));
  return RunOperation("register_client", [uuid](StackState& s) REQUIRES(s.mutex) -> Outcome {
    Outcome ready = NeedGatt(s);
    if (ready.error != 0) return ready;
    if (uuid == nullptr) return Refuse(-EINVAL, "the application UUID is null");
    const int id = FreeApplicationId(s.clients);
    if (id == 0) {
      ReportRegisterClient(s, BT_STATUS_NOMEM, 0, *uuid);
      return Refuse(-ENOMEM, "every client id is taken");
    }
    s.clients[id].app_uuid = *uuid;
    ReportRegisterClient(s, ReportStatus(s, GattOp::kRegisterClient, BT_STATUS_SUCCESS), id,
                         *uuid);
    return Done();
  });
}

bt_status_t UnregisterClient(int client_if) {
  TraceCall("unregister_client", Arg("client_if", client_if));
  return RunOperation("unregister_client", [client_if](StackState& s) REQUIRES(s.mutex) -> Outcome {
    if (!s.initialized || !s.gatt_initialized) {
      return Refuse(-ENODEV, "the GATT profile is not initialised");
    }
    if (s.clients.erase(client_if) == 0) return Refuse(-EINVAL, "no such client");
    return Done();
  });
}

bt_status_t Scan(bool start) {
  TraceCall("scan", Arg("start", start ? 1 : 0));
  return RunOperation("scan", [start](StackState& s) REQUIRES(s.mutex) -> Outcome {
    Outcome ready = NeedGatt(s);
    if (ready.error != 0) return ready;
    if (start) {
      s.scan_stop_requested = false;
      if (s.scanning) return Done();  // results keep coming
      s.scanning = true;
      const uint64_t session = ++s.scan_session;
      ScanRound(s, session);
    } else if (s.settings.stress == StressMode::kScanRace && s.scanning) {
      // The racing controller keeps reporting what it has buffered until
      // the profile is cleaned up or the adapter switched off.
      s.scan_stop_requested = true;
    } else {
      s.scanning = false;
      ++s.scan_session;
      // Results not yet delivered are of a scan that is over.
      VoidReports(s, static_cast<unsigned>(Source::kScan));
    }
    return Done();
  });
}

bt_status_t Listen(int client_if, bool start) {
  TraceCall("listen", Args({Arg("client_if", client_if), Arg("start", start ? 1 : 0)}));
  return RunOperation("listen", [client_if, start](StackState& s) REQUIRES(s.mutex) -> Outcome {
    Outcome ready = NeedGatt(s);
    if (ready.error != 0) return ready;
    auto client = s.clients.find(client_if);
    if (client == s.clients.end()) {
      ReportListen(s, BT_STATUS_FAIL, client_if);
      return Refuse(-EINVAL, "no such client");
    }
    client->second.listening = start;
    ReportListen(s, ReportStatus(s, GattOp::kListen, BT_STATUS_SUCCESS), client_if);
    return Done();
  });
}

const btgatt_client_interface_t kClientInterface = {
    sizeof(btgatt_client_interface_t),
    RegisterClient,
    UnregisterClient,
    Scan,
    [](int client_if, const bt_bdaddr_t* bd_addr, bool is_direct, int transport) {
      return UnsupportedRequest("connect", Args({Arg("client_if", client_if),
                                          Arg("addr", AddressText(bd_addr)),
                                          Arg("is_direct", is_direct ? 1 : 0),
                                          Arg("transport", transport)}));
    },
    [](int client_if, const bt_bdaddr_t* bd_addr, int conn_id) {
      return UnsupportedRequest("disconnect", Args({Arg("client_if", client_if),
                                             Arg("addr", AddressText(bd_addr)),
                                             Arg("conn_id", conn_id)}));
    },
    Listen,
    [](int conn_id, const bt_uuid_t* filter_uuid) {
      return UnsupportedRequest("search_service",
                         Args({Arg("conn_id", conn_id), Arg("filter_uuid", UuidText(filter_uuid))}));
    },
    [](int conn_id, uint16_t handle, int auth_req) {
      return UnsupportedRequest("read_characteristic", Args({Arg("conn_id", conn_id),
                                                      Arg("handle", handle),
                                                      Arg("auth_req", auth_req)}));
    },
    [](int conn_id, uint16_t handle, int write_type, int auth_req, const uint8_t*,
       size_t len) {
      return UnsupportedRequest("write_characteristic",
                         Args({Arg("conn_id", conn_id), Arg("handle", handle),
                               Arg("write_type", write_type), Arg("auth_req", auth_req),
                               Arg("len", static_cast<long long>(len))}));
    },
    [](int conn_id, uint16_t handle, int auth_req) {
      return UnsupportedRequest("read_descriptor", Args({Arg("conn_id", conn_id),
                                                  Arg("handle", handle),
                                                  Arg("auth_req", auth_req)}));
    },
    [](int conn_id, uint16_t handle, int write_type, int auth_req, const uint8_t*,
       size_t len) {
      return UnsupportedRequest("write_descriptor",
                         Args({Arg("conn_id", conn_id), Arg("handle", handle),
                               Arg("write_type", write_type), Arg("auth_req", auth_req),
                               Arg("len", static_cast<long long>(len))}));
    },
    [](int conn_id, int execute) {
      return UnsupportedRequest("execute_write",
                         Args({Arg("conn_id", conn_id), Arg("execute", execute)}));
    },
    [](int client_if, const bt_bdaddr_t* bd_addr, uint16_t handle) {
      return UnsupportedRequest("register_for_notification",
                         Args({Arg("client_if", client_if), Arg("addr", AddressText(bd_addr)),
                               Arg("handle", handle)}));
    },
    [](int client_if, const bt_bdaddr_t* bd_addr, uint16_t handle) {
      return UnsupportedRequest("deregister_for_notification",
                         Args({Arg("client_if", client_if), Arg("addr", AddressText(bd_addr)),
                               Arg("handle", handle)}));
    },
    [](int client_if, const bt_bdaddr_t* bd_addr) {
      return UnsupportedRequest("read_remote_rssi",
                         Args({Arg("client_if", client_if), Arg("addr", AddressText(bd_addr))}));
    },
    [](int conn_id, int mtu) {
      return UnsupportedRequest("configure_mtu", Args({Arg("conn_id", conn_id), Arg("mtu", mtu)}));
    },
    [](int client_if, int min_interval, int max_interval, int adv_type, int channel_map,
       int tx_power, int timeout_s) {
      return UnsupportedRequest("multi_adv_enable",
                         Args({Arg("client_if", client_if), Arg("min_interval", min_interval),
                               Arg("max_interval", max_interval), Arg("adv_type", adv_type),
                               Arg("channel_map", channel_map), Arg("tx_power", tx_power),
                               Arg("timeout_s", timeout_s)}));
    },
    [](int client_if, int min_interval, int max_interval, int adv_type, int channel_map,
       int tx_power, int timeout_s) {
      return UnsupportedRequest("multi_adv_update",
                         Args({Arg("client_if", client_if), Arg("min_interval", min_interval),
                               Arg("max_interval", max_interval), Arg("adv_type", adv_type),
                               Arg("channel_map", channel_map), Arg("tx_power", tx_power),
                               Arg("timeout_s", timeout_s)}));
    },
    [](int client_if, bool set_scan_rsp, bool include_name, bool include_txpower,
       int appearance, const uint8_t*, size_t data_len) {
      return UnsupportedRequest("multi_adv_set_data",
                         Args({Arg("client_if", client_if),
                               Arg("set_scan_rsp", set_scan_rsp ? 1 : 0),
                               Arg("include_name", include_name ? 1 : 0),
                               Arg("include_txpower", include_txpower ? 1 : 0),
                               Arg("appearance", appearance),
                               Arg("data_len", static_cast<long long>(data_len))}));
    },
    [](int client_if) {
      return UnsupportedRequest("multi_adv_disable", Arg("client_if", client_if));
    },
    [](int conn_id) { return UnsupportedRequest("get_gatt_db", Arg("conn_id", conn_id)); },
};

}  // namespace

const btgatt_client_interface_t* GattClientInterface() { return &kClientInterface; }

}  // namespace bt_sim
