#include <errno.h>
#include <string.h>

#include "gatt.h"
#include "platform/mutex.h"
#include "trace.h"

namespace bt_sim {
namespace {

// How long after cleanup returned the gatt_cleanup_delivers fault delivers
// the reports it left queued: within the surface check's 100 ms window, and
// long after the caller's own teardown that follows the module's cleanup.
constexpr long kLateDeliveryUs = 50000;

bt_status_t GattInit(const btgatt_callbacks_t* callbacks) {
  TraceCall("gatt_init",
            Args({Arg("callbacks", PointerText(callbacks)),
                  Arg("size", callbacks != nullptr
                                  ? static_cast<long long>(callbacks->size)
                                  : 0)}));
  return RunOperation(
      "gatt_init", [callbacks](StackState& s) REQUIRES(s.mutex) -> Outcome {
        if (!s.initialized)
          return Refuse(-ENODEV, "the stack is not initialised");
        if (s.gatt_initialized)
          return Refuse(-EBUSY, "the GATT profile is already initialised");
        if (callbacks == nullptr)
          return Refuse(-EINVAL, "the GATT callbacks record is null");
        if (callbacks->size < sizeof(btgatt_callbacks_t)) {
          return Refuse(
              -EINVAL,
              "the GATT callbacks record is smaller than btgatt_callbacks_t");
        }
        if (s.settings.fail == FailStep::kGattInit) {
          return Refuse(-EIO,
                        "the GATT profile fails to start on purpose "
                        "(BT_SIM_FAIL=gatt_init)");
        }
        s.client_callbacks = callbacks->client != nullptr
                                 ? *callbacks->client
                                 : btgatt_client_callbacks_t{};
        s.server_callbacks = callbacks->server != nullptr
                                 ? *callbacks->server
                                 : btgatt_server_callbacks_t{};
        s.gatt_initialized = true;
        ++s.gatt_generation;
        s.peer.Reset(s.settings.peer_db,
                     static_cast<size_t>(s.settings.prepare_limit),
                     static_cast<uint16_t>(s.settings.peer_mtu),
                     s.settings.peer_writes == PeerWrites::kInPlace
                         ? att::WriteMode::kInPlace
                         : att::WriteMode::kReplace);
        return Done();
      });
}

void GattCleanup() {
  TraceCall("gatt_cleanup", "");
  StackState& s = State();
  platform::MutexLock lock(s.mutex);
  if (!s.gatt_initialized) return;
  // The fault ends the connections with their reports, as a disconnect
  // does, and leaves those reports to be delivered after cleanup returned.
  if (s.settings.Commits(Fault::kGattCleanupDelivers))
    CloseConnections(s, 0, kLocalFailure);
  EndGattProfile(s);
  if (s.settings.Commits(Fault::kGattCleanupDelivers)) return;
  // A report already past its last look may still be on its way to its
  // callback: it must arrive before this returns. One that has reached the
  // interface layer and waits there for the lock our caller holds is not
  // waited for beyond the bound (it is dropped there once cleanup returns).
  WaitForDeliveries(s,
                    static_cast<unsigned>(Source::kGatt) |
                        static_cast<unsigned>(Source::kScan) |
                        static_cast<unsigned>(Source::kConnection),
                    std::chrono::milliseconds(10));
}

}  // namespace

void EndGattProfile(StackState& s) REQUIRES(s.mutex) {
  s.gatt_initialized = false;
  ++s.gatt_generation;
  s.client_callbacks = btgatt_client_callbacks_t{};
  s.server_callbacks = btgatt_server_callbacks_t{};
  ForgetConnections(s);
  ForgetServerSide(s);
  s.clients.clear();
  s.servers.clear();
  s.services.clear();
  s.adv_instances.clear();
  s.scanning = false;
  s.scan_stop_requested = false;
  ++s.scan_session;
  // Reports already queued would reach callbacks the caller is about to
  // release; one that is running may finish. The fault leaves them queued,
  // and delivers them well after cleanup returned, so that they land after
  // the caller's own teardown however slowly it runs.
  if (s.settings.Commits(Fault::kGattCleanupDelivers)) {
    FlushReports(s, kLateDeliveryUs);
    return;
  }
  VoidReports(s, static_cast<unsigned>(Source::kGatt) |
                     static_cast<unsigned>(Source::kScan) |
                     static_cast<unsigned>(Source::kConnection));
}

// The order picks the error: with the profile up but the adapter off, the answer is -ENETDOWN.
Outcome NeedGatt(const StackState& s) REQUIRES(s.mutex) {
  if (!s.initialized) return Refuse(-ENODEV, "the stack is not initialised");
  if (!s.gatt_initialized)
    return Refuse(-ENODEV, "the GATT profile is not initialised");
  if (!s.powered) return Refuse(-ENETDOWN, "the adapter is off");
  return Done();
}

// Alters only the status put into a report, not the operation's effect or return value.
bt_status_t ReportStatus(const StackState& s, GattOp op, bt_status_t status)
    REQUIRES(s.mutex) {
  return s.settings.FailsGatt(op) ? BT_STATUS_FAIL : status;
}

// Accepts null, so AddService can trace the id before checking it.
std::string SrvcIdText(const btgatt_srvc_id_t* id) {
  if (id == nullptr) return "null";
  return "{uuid=" + UuidText(&id->uuid) +
         ", inst_id=" + std::to_string(id->inst_id) +
         ", is_primary=" + std::to_string(id->is_primary) + "}";
}

// The table is built on the first call and shared by later ones.
const btgatt_interface_t* GattInterface() {
  static const btgatt_interface_t table = {
      sizeof(btgatt_interface_t), GattInit, GattCleanup, GattClientInterface(),
      GattServerInterface(),
  };
  return &table;
}

}  // namespace bt_sim
