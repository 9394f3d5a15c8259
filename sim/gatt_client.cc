/*
 * Implements the client half of the GATT interface: client applications, scanning, listening, and
 * the requests a client makes on its connections. A call is traced first, then its handler runs
 * through RunOperation, checks the profile state and the arguments, and either refuses with an
 * errno value or changes the shared StackState. Work on a connection becomes a Request that goes
 * to Enqueue, while registration, listening and scanning queue their reports here. A client must
 * register before it can connect or listen, and a connection must be open before it can be read,
 * written or searched. Scanning needs no client: one scan, told apart from earlier ones by a
 * session number, serves the whole stack.
 */
#include <errno.h>

#include <algorithm>
#include <iterator>

#include "advertising.h"
#include "devices.h"
#include "gatt.h"
#include "trace.h"

namespace bt_sim {
namespace {

// The callback pointer is read now, under the mutex, and travels inside the report. EndGattProfile
// empties the callback table, so reading it at delivery could find nothing there. An application
// that left the callback null gets no report at all.
void ReportRegisterClient(StackState& s, bt_status_t status, int client_if,
                          const bt_uuid_t& app_uuid) REQUIRES(s.mutex) {
  auto cb = s.client_callbacks.register_client_cb;
  if (cb == nullptr) return;
  // The fault hands the application's UUID back byte-reversed.
  bt_uuid_t uuid = app_uuid;
  // The reversal comes before the report's text is built, so the traced app_uuid is the one the
  // callback receives.
  if (s.settings.Commits(Fault::kUuidReversed))
    std::reverse(std::begin(uuid.uu), std::end(uuid.uu));
  QueueReport(s, Source::kGatt, Report::kRegisterClient, "register_client",
              Args({Arg("status", status), Arg("client_if", client_if),
                    Arg("app_uuid", UuidText(&uuid))}),
              [cb, status, client_if, uuid] {
                // The callback takes a pointer to a non-const UUID, but what the lambda captured
                // is const, so it gets a local copy. That copy is gone once the callback returns,
                // and an application that wants to keep the UUID must copy it.
                bt_uuid_t copy = uuid;
                cb(status, client_if, &copy);
              });
}

// The client_if goes back exactly as the caller gave it, also when Listen found no such client, so
// that the failure can be matched to the call.
void ReportListen(StackState& s, bt_status_t status, int client_if)
    REQUIRES(s.mutex) {
  auto cb = s.client_callbacks.listen_cb;
  if (cb == nullptr) return;
  QueueReport(s, Source::kGatt, Report::kListen, "listen",
              Args({Arg("status", status), Arg("client_if", client_if)}),
              [cb, status, client_if] { cb(status, client_if); });
}

// Address and signal strength are fixed when the report is queued, from the advertiser's index and
// the round number. The advertising bytes are built at delivery, which keeps a queued result
// small.
void ReportScanResult(StackState& s, int advertiser, uint64_t round)
    REQUIRES(s.mutex) {
  auto cb = s.client_callbacks.scan_result_cb;
  if (cb == nullptr) return;
  const bt_bdaddr_t address = AdvertiserAddress(advertiser);
  const int rssi = AdvertiserRssi(advertiser, round);
  QueueReport(s, Source::kScan, Report::kScanResult, "scan_result",
              Args({Arg("bda", AddressText(address)), Arg("rssi", rssi),
                    Arg("adv_data_len",
                        static_cast<long long>(kAdvertisingDataLength))}),
              [cb, address, rssi, advertiser] {
                bt_bdaddr_t copy = address;
                // The vector owns the bytes only while the callback runs. The callback is given no
                // length; the length appears in the traced text alone.
                std::vector<uint8_t> data = AdvertisingData(advertiser);
                cb(&copy, rssi, data.data());
              });
}

// One scan round: every advertiser once, then the next round is due.
void ScanRound(StackState& s, uint64_t session) REQUIRES(s.mutex) {
  // A timer left from an earlier scan ends here. Start, stop and start again move the session from
  // 1 to 2 to 3; the timer queued by the first scan still carries 1, so it returns without
  // queueing another. Checking the scanning flag alone would let two chains of rounds run side by
  // side.
  if (!s.scanning || s.scan_session != session) return;
  for (int i = 0; i < s.settings.advertisers; ++i)
    ReportScanResult(s, i, s.scan_round);
  ++s.scan_round;
  // The race setting shortens the gap from 1000 to 20 microseconds, which is fifty rounds in the
  // time of one.
  const long interval = s.settings.stress == StressMode::kScanRace
                            ? kScanRaceIntervalUs
                            : kScanIntervalUs;
  // The round queues its own successor with the same session number, so the chain runs until the
  // check at the top of ScanRound fails. Nothing has to cancel the timer.
  QueueTimer(s, Source::kScan, interval,
             [session](StackState& st)
                 REQUIRES(st.mutex) { ScanRound(st, session); });
}

// Registers an application under the lowest free id, so an id given back by UnregisterClient is
// handed out again: with 1 and 3 in use, the next client becomes 2.
bt_status_t RegisterClient(const bt_uuid_t* uuid) {
  TraceCall("register_client", Arg("uuid", UuidText(uuid)));
  return RunOperation(
      "register_client", [uuid](StackState& s) REQUIRES(s.mutex) -> Outcome {
        Outcome ready = NeedGatt(s);
        if (ready.error != 0) return ready;
        // This check comes before any report, because the reports below read the UUID through the
        // pointer.
        if (uuid == nullptr)
          return Refuse(-EINVAL, "the application UUID is null");
        const int id = FreeApplicationId(s.clients);
        // With all 32 ids taken the caller learns it twice: through a report with BT_STATUS_NOMEM
        // and client id 0, and through the refused call.
        if (id == 0) {
          ReportRegisterClient(s, BT_STATUS_NOMEM, 0, *uuid);
          return Refuse(-ENOMEM, "every client id is taken");
        }
        // The entry is created whatever the report will say. When the settings make the report
        // fail, the client is registered all the same and the call itself succeeds.
        s.clients[id].app_uuid = *uuid;
        ReportRegisterClient(
            s, ReportStatus(s, GattOp::kRegisterClient, BT_STATUS_SUCCESS), id,
            *uuid);
        return Done();
      });
}

// Removes a client together with its connections and its advertising.
bt_status_t UnregisterClient(int client_if) {
  TraceCall("unregister_client", Arg("client_if", client_if));
  return RunOperation("unregister_client",
                      [client_if](StackState& s) REQUIRES(s.mutex) -> Outcome {
                        // NeedGatt is not used here because it also demands a powered adapter; a
                        // client can be removed while the adapter is off.
                        if (!s.initialized || !s.gatt_initialized) {
                          return Refuse(-ENODEV,
                                        "the GATT profile is not initialised");
                        }
                        if (s.clients.count(client_if) == 0)
                          return Refuse(-EINVAL, "no such client");
                        // Its connections close first, each with its report.
                        CloseConnections(s, client_if, BTGATT_SUCCESS);
                        s.clients.erase(client_if);
                        s.adv_instances.erase(
                            client_if);  // its advertising ends, with no report
                        return Done();
                      });
}

// Starts or stops the one scan of the stack. Starting queues the first round at once, inside the
// call.
bt_status_t Scan(bool start) {
  TraceCall("scan", Arg("start", start ? 1 : 0));
  return RunOperation(
      "scan", [start](StackState& s) REQUIRES(s.mutex) -> Outcome {
        Outcome ready = NeedGatt(s);
        if (ready.error != 0) return ready;
        if (start) {
          // A start withdraws an earlier stop request that the race setting left pending.
          s.scan_stop_requested = false;
          // A second start keeps the running session. A new one would queue an extra round at once
          // and restart the interval.
          if (s.scanning) return Done();  // results keep coming
          s.scanning = true;
          // The number is raised before the first round, so that the round and the timers that
          // follow carry the session now in force.
          const uint64_t session = ++s.scan_session;
          ScanRound(s, session);
        } else if (s.settings.stress == StressMode::kScanRace && s.scanning) {
          // The racing controller keeps reporting what it has buffered until
          // the profile is cleaned up or the adapter switched off.
          s.scan_stop_requested = true;
        } else {
          // Clearing the flag is not enough: a new start could set it again before the old timer
          // fires. Raising the session as well makes that timer stale for good. Stopping when no
          // scan runs takes this path too and succeeds.
          s.scanning = false;
          ++s.scan_session;
          // Results not yet delivered are of a scan that is over.
          VoidReports(s, static_cast<unsigned>(Source::kScan));
        }
        return Done();
      });
}

// Sets whether a client listens. An unknown client gets both a failure report and a refused call.
bt_status_t Listen(int client_if, bool start) {
  TraceCall("listen",
            Args({Arg("client_if", client_if), Arg("start", start ? 1 : 0)}));
  return RunOperation(
      "listen", [client_if, start](StackState& s) REQUIRES(s.mutex) -> Outcome {
        Outcome ready = NeedGatt(s);
        if (ready.error != 0) return ready;
        auto client = s.clients.find(client_if);
        if (client == s.clients.end()) {
          ReportListen(s, BT_STATUS_FAIL, client_if);
          return Refuse(-EINVAL, "no such client");
        }
        // The flag changes even when the settings make the report below carry a failure.
        client->second.listening = start;
        ReportListen(s, ReportStatus(s, GattOp::kListen, BT_STATUS_SUCCESS),
                     client_if);
        return Done();
      });
}

// --- Connections -----------------------------------------------------------

// The open connection `conn_id`, or null with *outcome set to the refusal.
Connection* NeedConnection(StackState& s, int conn_id, Outcome* outcome)
    REQUIRES(s.mutex) {
  *outcome = NeedGatt(s);
  // NeedGatt's refusal is already in *outcome, so callers return it unchanged and need no check of
  // their own for the profile or the adapter.
  if (outcome->error != 0) return nullptr;
  auto found = s.connections.by_id.find(conn_id);
  if (found == s.connections.by_id.end()) {
    *outcome = Refuse(-EINVAL, "no such connection");
    return nullptr;
  }
  // This points into the by_id map. Use it only inside the handler, with the mutex held, and not
  // after the connection has been closed.
  return &found->second;
}

// Opens a connection for a registered client. The is_direct flag is traced and has no other
// effect; transport is checked against the known range and then not passed on.
bt_status_t Connect(int client_if, const bt_bdaddr_t* bd_addr, bool is_direct,
                    int transport) {
  TraceCall(
      "connect",
      Args({Arg("client_if", client_if), Arg("addr", AddressText(bd_addr)),
            Arg("is_direct", is_direct ? 1 : 0), Arg("transport", transport)}));
  return RunOperation(
      "connect", [=](StackState& s) REQUIRES(s.mutex) -> Outcome {
        Outcome ready = NeedGatt(s);
        if (ready.error != 0) return ready;
        if (s.clients.count(client_if) == 0)
          return Refuse(-EINVAL, "no such client");
        if (bd_addr == nullptr) return Refuse(-EINVAL, "the address is null");
        if (transport < BT_TRANSPORT_AUTO || transport > BT_TRANSPORT_LE) {
          return Refuse(-EINVAL, "unknown transport");
        }
        // The qualified name means the Connect declared directly in bt_sim, which does the work,
        // and not this table entry of the same name.
        bt_bdaddr_t address = *bd_addr;
        ::bt_sim::Connect(s, client_if, address);
        return Done();
      });
}

// The connection id selects the connection; the client, and the address when one is given, must
// then agree with it. A null address skips that comparison.
bt_status_t Disconnect(int client_if, const bt_bdaddr_t* bd_addr, int conn_id) {
  TraceCall("disconnect",
            Args({Arg("client_if", client_if),
                  Arg("addr", AddressText(bd_addr)), Arg("conn_id", conn_id)}));
  return RunOperation(
      "disconnect", [=](StackState& s) REQUIRES(s.mutex) -> Outcome {
        Outcome outcome;
        Connection* c = NeedConnection(s, conn_id, &outcome);
        if (c == nullptr) return outcome;
        if (c->client_if != client_if)
          return Refuse(-EINVAL, "the connection is another client's");
        if (bd_addr != nullptr && !SameAddress(*bd_addr, c->address)) {
          return Refuse(-EINVAL, "the connection is to another device");
        }
        CloseConnection(s, conn_id, BTGATT_SUCCESS);
        return Done();
      });
}

// Queues a service search. The filter is copied into the request because the caller's pointer need
// not outlive the call; without a filter the request is left unmarked.
bt_status_t SearchService(int conn_id, const bt_uuid_t* filter_uuid) {
  TraceCall("search_service",
            Args({Arg("conn_id", conn_id),
                  Arg("filter_uuid", UuidText(filter_uuid))}));
  return RunOperation("search_service",
                      [=](StackState& s) REQUIRES(s.mutex) -> Outcome {
                        Outcome outcome;
                        Connection* c = NeedConnection(s, conn_id, &outcome);
                        if (c == nullptr) return outcome;
                        Request r(RequestKind::kSearch);
                        if (filter_uuid != nullptr) {
                          r.has_filter = true;
                          r.filter = *filter_uuid;
                        }
                        return Enqueue(s, *c, std::move(r));
                      });
}

bt_status_t GetGattDb(int conn_id) {
  TraceCall("get_gatt_db", Arg("conn_id", conn_id));
  return RunOperation(
      "get_gatt_db", [=](StackState& s) REQUIRES(s.mutex) -> Outcome {
        Outcome outcome;
        Connection* c = NeedConnection(s, conn_id, &outcome);
        if (c == nullptr) return outcome;
        return Enqueue(s, *c, Request(RequestKind::kGetDatabase));
      });
}

// Shared body of both reads. The operation name serves the trace and RunOperation, and the kind
// tells the requests apart. The handle is passed on without being checked here.
bt_status_t Read(const char* operation, RequestKind kind, int conn_id,
                 uint16_t handle, int auth_req) {
  TraceCall(operation, Args({Arg("conn_id", conn_id), Arg("handle", handle),
                             Arg("auth_req", auth_req)}));
  return RunOperation(operation,
                      [=](StackState& s) REQUIRES(s.mutex) -> Outcome {
                        Outcome outcome;
                        Connection* c = NeedConnection(s, conn_id, &outcome);
                        if (c == nullptr) return outcome;
                        Request r(kind);
                        r.handle = handle;
                        r.auth_req = auth_req;
                        return Enqueue(s, *c, std::move(r));
                      });
}

bt_status_t ReadCharacteristic(int conn_id, uint16_t handle, int auth_req) {
  return Read("read_characteristic", RequestKind::kReadCharacteristic, conn_id,
              handle, auth_req);
}

bt_status_t ReadDescriptor(int conn_id, uint16_t handle, int auth_req) {
  return Read("read_descriptor", RequestKind::kReadDescriptor, conn_id, handle,
              auth_req);
}

// Shared body of both writes; as with Read, only the name and the kind differ.
bt_status_t Write(const char* operation, RequestKind kind, int conn_id,
                  uint16_t handle, int write_type, int auth_req,
                  const uint8_t* value, size_t len) {
  TraceCall(operation,
            Args({Arg("conn_id", conn_id), Arg("handle", handle),
                  Arg("write_type", write_type), Arg("auth_req", auth_req),
                  Arg("len", static_cast<long long>(len))}));
  return RunOperation(
      operation, [=](StackState& s) REQUIRES(s.mutex) -> Outcome {
        Outcome outcome;
        Connection* c = NeedConnection(s, conn_id, &outcome);
        if (c == nullptr) return outcome;
        if (write_type < BTGATT_WRITE_TYPE_NO_RSP ||
            write_type > BTGATT_WRITE_TYPE_PREPARE) {
          return Refuse(-EINVAL, "unknown write type");
        }
        // The length is tested before the value is touched, so an oversized length never leads to
        // a copy.
        if (len > BTGATT_MAX_ATTR_LEN) {
          return Refuse(-EINVAL,
                        "the value is longer than BTGATT_MAX_ATTR_LEN");
        }
        // A null value is accepted with length 0, which makes an empty write.
        if (len > 0 && value == nullptr)
          return Refuse(-EINVAL, "the value is null");
        Request r(kind);
        r.handle = handle;
        r.write_type = write_type;
        r.auth_req = auth_req;
        // The bytes are copied during the call, so the caller may reuse its buffer as soon as the
        // write returns.
        if (len > 0) r.value.assign(value, value + len);
        return Enqueue(s, *c, std::move(r));
      });
}

bt_status_t WriteCharacteristic(int conn_id, uint16_t handle, int write_type,
                                int auth_req, const uint8_t* value,
                                size_t len) {
  return Write("write_characteristic", RequestKind::kWriteCharacteristic,
               conn_id, handle, write_type, auth_req, value, len);
}

bt_status_t WriteDescriptor(int conn_id, uint16_t handle, int write_type,
                            int auth_req, const uint8_t* value, size_t len) {
  return Write("write_descriptor", RequestKind::kWriteDescriptor, conn_id,
               handle, write_type, auth_req, value, len);
}

// Passes the execute argument on as it came, in the request's number field, which ConfigureMtu
// uses for the MTU.
bt_status_t ExecuteWrite(int conn_id, int execute) {
  TraceCall("execute_write",
            Args({Arg("conn_id", conn_id), Arg("execute", execute)}));
  return RunOperation("execute_write",
                      [=](StackState& s) REQUIRES(s.mutex) -> Outcome {
                        Outcome outcome;
                        Connection* c = NeedConnection(s, conn_id, &outcome);
                        if (c == nullptr) return outcome;
                        Request r(RequestKind::kExecute);
                        r.number = execute;
                        return Enqueue(s, *c, std::move(r));
                      });
}

// Shared body of registering and deregistering for notifications. These calls name no connection
// id, so the connection is looked up by client and address.
bt_status_t Registration(const char* operation, RequestKind kind, int client_if,
                         const bt_bdaddr_t* bd_addr, uint16_t handle) {
  TraceCall(operation,
            Args({Arg("client_if", client_if),
                  Arg("addr", AddressText(bd_addr)), Arg("handle", handle)}));
  return RunOperation(
      operation, [=](StackState& s) REQUIRES(s.mutex) -> Outcome {
        Outcome ready = NeedGatt(s);
        if (ready.error != 0) return ready;
        if (s.clients.count(client_if) == 0)
          return Refuse(-EINVAL, "no such client");
        // Must stay ahead of FindConnection, which is given the address by dereferencing the
        // pointer.
        if (bd_addr == nullptr) return Refuse(-EINVAL, "the address is null");
        Connection* c = FindConnection(s, client_if, *bd_addr);
        if (c == nullptr)
          return Refuse(-EINVAL, "the client is not connected to the device");
        Request r(kind);
        r.handle = handle;
        return Enqueue(s, *c, std::move(r));
      });
}

bt_status_t RegisterForNotification(int client_if, const bt_bdaddr_t* bd_addr,
                                    uint16_t handle) {
  return Registration("register_for_notification", RequestKind::kRegister,
                      client_if, bd_addr, handle);
}

bt_status_t DeregisterForNotification(int client_if, const bt_bdaddr_t* bd_addr,
                                      uint16_t handle) {
  return Registration("deregister_for_notification", RequestKind::kDeregister,
                      client_if, bd_addr, handle);
}

// Normally queues an RSSI request. Under the fault the handler only picks up the callback, and the
// answer is given below, after RunOperation has returned.
bt_status_t ReadRemoteRssi(int client_if, const bt_bdaddr_t* bd_addr) {
  TraceCall("read_remote_rssi", Args({Arg("client_if", client_if),
                                      Arg("addr", AddressText(bd_addr))}));
  // The fault answers on the caller's thread, before the call returns (the
  // state mutex released, as a careless module's direct call would).
  read_remote_rssi_callback inside = nullptr;
  const bt_status_t status =
      RunOperation("read_remote_rssi",
                   [=, &inside](StackState& s) REQUIRES(s.mutex) -> Outcome {
                     Outcome ready = NeedGatt(s);
                     if (ready.error != 0) return ready;
                     if (s.clients.count(client_if) == 0)
                       return Refuse(-EINVAL, "no such client");
                     if (bd_addr == nullptr)
                       return Refuse(-EINVAL, "the address is null");
                     Connection* c = FindConnection(s, client_if, *bd_addr);
                     if (c == nullptr)
                       return Refuse(-EINVAL, "the device is not connected");
                     if (s.settings.Commits(Fault::kCallbackOnCaller)) {
                       inside = s.client_callbacks.read_remote_rssi_cb;
                       return Done();
                     }
                     return Enqueue(s, *c, Request(RequestKind::kRssi));
                   });
  // A non-null inside means the handler got past its null check, so bd_addr can be read here. If
  // the application set no such callback, inside stays null and nothing is called. The answer is a
  // fixed reading of -52 with status 0.
  if (status == BT_STATUS_SUCCESS && inside != nullptr) {
    bt_bdaddr_t copy = *bd_addr;
    inside(client_if, &copy, -52, 0);
  }
  return status;
}

// Allows one MTU exchange per connection.
bt_status_t ConfigureMtu(int conn_id, int mtu) {
  TraceCall("configure_mtu", Args({Arg("conn_id", conn_id), Arg("mtu", mtu)}));
  return RunOperation(
      "configure_mtu", [=](StackState& s) REQUIRES(s.mutex) -> Outcome {
        Outcome outcome;
        Connection* c = NeedConnection(s, conn_id, &outcome);
        if (c == nullptr) return outcome;
        // Both limits are accepted values. A refusal here leaves the exchange unused: after a
        // request for 22 is refused, one for 517 can still go through, and a third call then gets
        // -EALREADY.
        if (mtu < BTGATT_MIN_MTU || mtu > BTGATT_MAX_MTU) {
          return Refuse(-EINVAL, "the MTU is outside 23 to 517");
        }
        if (c->mtu_exchanged)
          return Refuse(-EALREADY, "the MTU was exchanged already");
        // Marked when the request is made, not when it is answered, so a second call is refused
        // even while the first still waits.
        c->mtu_exchanged = true;
        Request r(RequestKind::kMtu);
        r.number = mtu;
        return Enqueue(s, *c, std::move(r));
      });
}

// The entries are matched to the fields of btgatt_client_interface_t by position alone. Neighbours
// of the same type, such as RegisterForNotification and DeregisterForNotification, could change
// places without a compile error.
const btgatt_client_interface_t kClientInterface = {
    sizeof(btgatt_client_interface_t),
    RegisterClient,
    UnregisterClient,
    Scan,
    Connect,
    Disconnect,
    Listen,
    SearchService,
    ReadCharacteristic,
    WriteCharacteristic,
    ReadDescriptor,
    WriteDescriptor,
    ExecuteWrite,
    RegisterForNotification,
    DeregisterForNotification,
    ReadRemoteRssi,
    ConfigureMtu,
    MultiAdvEnable,
    MultiAdvUpdate,
    MultiAdvSetData,
    MultiAdvDisable,
    GetGattDb,
};

}  // namespace

// The table is a constant that lives as long as the program, so the pointer stays valid across
// cleanup and a later init.
const btgatt_client_interface_t* GattClientInterface() {
  return &kClientInterface;
}

}  // namespace bt_sim
