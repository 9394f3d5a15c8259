/*
 * Implements the server half of the GATT interface: server applications and the services,
 * characteristics and descriptors they publish. A call is traced, then its handler runs through
 * RunOperation, checks the state and the arguments, updates the shared StackState and queues a
 * report with the result. Services live in s.services under their first handle, while their
 * attributes live apart in s.central.attributes and point back through that handle, so both must
 * be kept in step. The expected order is to register a server, add a service with its full handle
 * count, fill it with attributes, and then start it. Connections, indications and responses are
 * checked briefly here and passed on.
 */
#include <errno.h>

#include <algorithm>
#include <iterator>

#include "gatt.h"
#include "trace.h"

namespace bt_sim {
namespace {

// Server counterpart of the client registration report. The callback is taken from the table while
// the mutex is held, so delivery does not depend on the table still being filled.
void ReportRegisterServer(StackState& s, bt_status_t status, int server_if,
                          const bt_uuid_t& app_uuid) REQUIRES(s.mutex) {
  auto cb = s.server_callbacks.register_server_cb;
  if (cb == nullptr) return;
  // The fault hands the application's UUID back byte-reversed.
  bt_uuid_t uuid = app_uuid;
  if (s.settings.Commits(Fault::kUuidReversed))
    std::reverse(std::begin(uuid.uu), std::end(uuid.uu));
  QueueReport(s, Source::kGatt, Report::kRegisterServer, "register_server",
              Args({Arg("status", status), Arg("server_if", server_if),
                    Arg("app_uuid", UuidText(&uuid))}),
              [cb, status, server_if, uuid] {
                // The captured UUID is const inside the lambda and the callback wants a non-const
                // pointer, hence the copy, which is valid only during the callback.
                bt_uuid_t copy = uuid;
                cb(status, server_if, &copy);
              });
}

// The lambda captures the service id by value. The reference leads to the caller's own record,
// which may be gone when the report is delivered. Failed additions pass handle 0, which is not a
// valid attribute handle.
void ReportServiceAdded(StackState& s, bt_status_t status, int server_if,
                        const btgatt_srvc_id_t& id, int srvc_handle)
    REQUIRES(s.mutex) {
  auto cb = s.server_callbacks.service_added_cb;
  if (cb == nullptr) return;
  QueueReport(
      s, Source::kGatt, Report::kServiceAdded, "service_added",
      Args({Arg("status", status), Arg("server_if", server_if),
            Arg("srvc_id", SrvcIdText(&id)), Arg("srvc_handle", srvc_handle)}),
      [cb, status, server_if, id, srvc_handle] {
        btgatt_srvc_id_t copy = id;
        cb(status, server_if, &copy, srvc_handle);
      });
}

// The characteristic and descriptor reports share their shape.
using AttributeAddedCallback = void (*)(int, int, bt_uuid_t*, int, int);

// The name and handle_name arguments affect only how the report is labelled, char_handle for a
// characteristic and descr_handle for a descriptor. The callback gets the same five arguments
// either way.
void ReportAttributeAdded(StackState& s, AttributeAddedCallback cb, Report kind,
                          const char* name, const char* handle_name,
                          bt_status_t status, int server_if,
                          const bt_uuid_t& uuid, int srvc_handle, int handle)
    REQUIRES(s.mutex) {
  if (cb == nullptr) return;
  QueueReport(s, Source::kGatt, kind, name,
              Args({Arg("status", status), Arg("server_if", server_if),
                    Arg("uuid", UuidText(&uuid)),
                    Arg("srvc_handle", srvc_handle), Arg(handle_name, handle)}),
              [cb, status, server_if, uuid, srvc_handle, handle] {
                bt_uuid_t copy = uuid;
                cb(status, server_if, &copy, srvc_handle, handle);
              });
}

// The started, stopped and deleted reports share their shape.
using ServiceStateCallback = void (*)(int, int, int);

// Carries no handle other than the service's. Failure reports repeat the handle the caller asked
// for, even if no such service exists.
void ReportServiceState(StackState& s, ServiceStateCallback cb, Report kind,
                        const char* name, bt_status_t status, int server_if,
                        int srvc_handle) REQUIRES(s.mutex) {
  if (cb == nullptr) return;
  QueueReport(s, Source::kGatt, kind, name,
              Args({Arg("status", status), Arg("server_if", server_if),
                    Arg("srvc_handle", srvc_handle)}),
              [cb, status, server_if, srvc_handle] {
                cb(status, server_if, srvc_handle);
              });
}

// Forgets the stored attributes of the service `srvc_handle`.
void ForgetAttributes(StackState& s, int srvc_handle) REQUIRES(s.mutex) {
  // Erasing invalidates the iterator, so the loop goes on from the one erase returns. Attributes
  // are matched by their owning service and not by handle range, so this also works after the
  // service entry itself is gone.
  for (auto it = s.central.attributes.begin();
       it != s.central.attributes.end();) {
    it = it->second.service == srvc_handle ? s.central.attributes.erase(it)
                                           : std::next(it);
  }
}

// First handle of the lowest free range of `count` handles, or 0.
int AllocateRange(const StackState& s, int count) REQUIRES(s.mutex) {
  // First fit: candidate is the lowest handle not yet ruled out. With services on 10 to 13 and 20
  // to 24, a request for 6 handles moves candidate to 14, finds the gap 14 to 19 just large enough
  // and returns 14. A request for 7 passes over that gap and returns 25.
  int candidate = kFirstServiceHandle;
  for (const auto& entry : s.services) {  // ordered by first handle
    const GattService& service = entry.second;
    // The first service usually starts at candidate itself, which gives a gap of 0 and moves the
    // search past it.
    if (service.start_handle - candidate >= count) break;
    candidate = service.start_handle + service.num_handles;
  }
  // The space after the last service counts kLastHandle too, hence the + 1. With no services the
  // largest range is 65535 - 10 + 1 = 65526 handles. A database filled to the end gives candidate
  // 65536 and room for 0, so 0 is returned.
  return kLastHandle - candidate + 1 >= count ? candidate : 0;
}

// The service `srvc_handle` of server `server_if`, or null.
GattService* FindService(StackState& s, int server_if, int srvc_handle)
    REQUIRES(s.mutex) {
  // A service of another server is treated like one that does not exist, so servers cannot change
  // each other's services through the calls that look them up here.
  auto found = s.services.find(srvc_handle);
  if (found == s.services.end() || found->second.server_if != server_if)
    return nullptr;
  return &found->second;
}

// Registers a server application. Server ids are counted apart from client ids, so a client and a
// server may both hold id 1.
bt_status_t RegisterServer(const bt_uuid_t* uuid) {
  TraceCall("register_server", Arg("uuid", UuidText(uuid)));
  return RunOperation(
      "register_server", [uuid](StackState& s) REQUIRES(s.mutex) -> Outcome {
        Outcome ready = NeedGatt(s);
        if (ready.error != 0) return ready;
        // Refused without a report, because the report would have to carry the UUID.
        if (uuid == nullptr)
          return Refuse(-EINVAL, "the application UUID is null");
        const int id = FreeApplicationId(s.servers);
        // As with clients, running out of ids gives both a report, with BT_STATUS_NOMEM and id 0,
        // and a refused call.
        if (id == 0) {
          ReportRegisterServer(s, BT_STATUS_NOMEM, 0, *uuid);
          return Refuse(-ENOMEM, "every server id is taken");
        }
        // The server is stored before the report's status is chosen; a failure forced by the
        // settings changes the report and not the registration.
        s.servers[id].app_uuid = *uuid;
        ReportRegisterServer(
            s, ReportStatus(s, GattOp::kRegisterServer, BT_STATUS_SUCCESS), id,
            *uuid);
        return Done();
      });
}

// Removes a server with its connections, services and attributes. The services go without
// service_deleted reports.
bt_status_t UnregisterServer(int server_if) {
  TraceCall("unregister_server", Arg("server_if", server_if));
  return RunOperation(
      "unregister_server",
      [server_if](StackState& s) REQUIRES(s.mutex) -> Outcome {
        // Leaves out the adapter check that NeedGatt would make, so a server can be removed while
        // the adapter is off.
        if (!s.initialized || !s.gatt_initialized) {
          return Refuse(-ENODEV, "the GATT profile is not initialised");
        }
        if (s.servers.count(server_if) == 0)
          return Refuse(-EINVAL, "no such server");
        // Its connections close first, each with its report (rule 57).
        CloseServerConnections(s, server_if);
        s.servers.erase(server_if);
        for (auto it = s.services.begin(); it != s.services.end();) {
          if (it->second.server_if == server_if) {
            // The attributes go first because the key they are matched by is read from the service
            // entry, which the next step erases.
            ForgetAttributes(s, it->first);
            it = s.services.erase(it);
          } else {
            ++it;
          }
        }
        return Done();
      });
}

// Reserves a handle range for a new service. The range cannot grow later, so num_handles must
// cover everything the service will hold: with one characteristic and one descriptor that is 1 + 2
// + 1 = 4.
bt_status_t AddService(int server_if, const btgatt_srvc_id_t* srvc_id,
                       int num_handles) {
  TraceCall("add_service", Args({Arg("server_if", server_if),
                                 Arg("srvc_id", SrvcIdText(srvc_id)),
                                 Arg("num_handles", num_handles)}));
  return RunOperation(
      "add_service", [=](StackState& s) REQUIRES(s.mutex) -> Outcome {
        Outcome ready = NeedGatt(s);
        if (ready.error != 0) return ready;
        // Must come before the other checks, since their failure reports read the service id
        // through the pointer.
        if (srvc_id == nullptr)
          return Refuse(-EINVAL, "the service id is null");
        if (s.servers.find(server_if) == s.servers.end()) {
          ReportServiceAdded(s, BT_STATUS_FAIL, server_if, *srvc_id, 0);
          return Refuse(-EINVAL, "no such server");
        }
        // This bounds the argument only. A count of 65535 passes here and is then turned down by
        // AllocateRange, because handles 1 to 9 are not available to added services. The upper
        // limit also keeps the handle sums far from overflow.
        if (num_handles < 1 || num_handles > kLastHandle) {
          ReportServiceAdded(s, BT_STATUS_FAIL, server_if, *srvc_id, 0);
          return Refuse(-EINVAL, "a service needs 1 to 65535 handles");
        }
        const int start = AllocateRange(s, num_handles);
        if (start == 0) {
          ReportServiceAdded(s, BT_STATUS_NOMEM, server_if, *srvc_id, 0);
          return Refuse(-ENOMEM, "no free handle range of that size");
        }
        // The key is the first handle, the same number the application later passes as
        // srvc_handle. AllocateRange depends on this key for walking the services in handle order.
        GattService& service = s.services[start];
        service.server_if = server_if;
        service.id = *srvc_id;
        service.start_handle = start;
        service.num_handles = num_handles;
        service.next_handle =
            start + 1;  // the service declaration takes the first
        ReportServiceAdded(
            s, ReportStatus(s, GattOp::kAddService, BT_STATUS_SUCCESS),
            server_if, *srvc_id, start);
        return Done();
      });
}

// Checks a request to add an attribute of `count` handles to a service, and
// on success stores the first handle of the attribute in *handle.
Outcome ReserveAttribute(StackState& s, int server_if, int srvc_handle,
                         int count, bt_status_t* failure, int* handle)
    REQUIRES(s.mutex) {
  // Fills in *failure before the first check, so a caller can report it after any refusal. A
  // refused request leaves the service unchanged.
  GattService* service = FindService(s, server_if, srvc_handle);
  *failure = BT_STATUS_FAIL;
  if (service == nullptr)
    return Refuse(-EINVAL, "no such service for this server");
  // Attributes can be added only while the service is not started. StopService clears the flag,
  // after which any handles left in the range can be used.
  if (service->started) return Refuse(-EBUSY, "the service is started");
  // Both sides are one past the last handle used. For a service at 10 with 4 handles the end is
  // 14: a characteristic takes 11 and 12, a descriptor takes 13, and next_handle is then 14. One
  // more descriptor would need 15 and is refused with BT_STATUS_NOMEM.
  if (service->next_handle + count >
      service->start_handle + service->num_handles) {
    *failure = BT_STATUS_NOMEM;
    return Refuse(-ENOMEM, "the service's handle range is used up");
  }
  *handle = service->next_handle;
  // Handles are given out in rising order and do not come back one by one; only deleting the whole
  // service frees them.
  service->next_handle += count;
  return Done();
}

// Adds a characteristic at the next free handles of a service that is not started.
bt_status_t AddCharacteristic(int server_if, int srvc_handle,
                              const bt_uuid_t* uuid, int properties,
                              int permissions) {
  TraceCall("add_characteristic",
            Args({Arg("server_if", server_if), Arg("srvc_handle", srvc_handle),
                  Arg("uuid", UuidText(uuid)), Arg("properties", properties),
                  Arg("permissions", permissions)}));
  return RunOperation(
      "add_characteristic", [=](StackState& s) REQUIRES(s.mutex) -> Outcome {
        Outcome ready = NeedGatt(s);
        if (ready.error != 0) return ready;
        if (uuid == nullptr)
          return Refuse(-EINVAL, "the characteristic UUID is null");
        auto cb = s.server_callbacks.characteristic_added_cb;
        // Has no starting value because ReserveAttribute always sets it, and it is read only after
        // a refusal.
        bt_status_t failure;
        int declaration = 0;
        Outcome reserved =
            ReserveAttribute(s, server_if, srvc_handle, kCharacteristicHandles,
                             &failure, &declaration);
        if (reserved.error != 0) {
          ReportAttributeAdded(s, cb, Report::kCharacteristicAdded,
                               "characteristic_added", "char_handle", failure,
                               server_if, *uuid, srvc_handle, 0);
          return reserved;
        }
        // The reserved pair is declaration then value: if 11 and 12 were reserved, the application
        // is told 12. Only the value handle gets an entry in the attribute map.
        const int value_handle = declaration + 1;
        // The lookup cannot fail here: ReserveAttribute has just found the same service, and the
        // mutex has been held since. The stored handle is what lets AddDescriptor see that the
        // service has a characteristic.
        FindService(s, server_if, srvc_handle)->last_char_handle = value_handle;
        LocalAttribute& stored = s.central.attributes[value_handle];
        stored.kind = AttributeKind::kCharacteristic;
        stored.service = srvc_handle;
        stored.uuid = *uuid;
        stored.properties = properties;
        stored.permissions = permissions;
        // The fault exchanges the two handles in the report only. For service 10 and value 12 the
        // callback hears service 12 and characteristic 10, while the database keeps the right
        // numbers.
        const bool swapped = s.settings.Commits(Fault::kCharAddedSwapped);
        ReportAttributeAdded(
            s, cb, Report::kCharacteristicAdded, "characteristic_added",
            "char_handle",
            ReportStatus(s, GattOp::kAddCharacteristic, BT_STATUS_SUCCESS),
            server_if, *uuid, swapped ? value_handle : srvc_handle,
            swapped ? srvc_handle : value_handle);
        return Done();
      });
}

// Adds a descriptor. No characteristic is named; the descriptor simply takes the next handle,
// which places it after the characteristic added last.
bt_status_t AddDescriptor(int server_if, int srvc_handle, const bt_uuid_t* uuid,
                          int permissions) {
  TraceCall(
      "add_descriptor",
      Args({Arg("server_if", server_if), Arg("srvc_handle", srvc_handle),
            Arg("uuid", UuidText(uuid)), Arg("permissions", permissions)}));
  return RunOperation(
      "add_descriptor", [=](StackState& s) REQUIRES(s.mutex) -> Outcome {
        Outcome ready = NeedGatt(s);
        if (ready.error != 0) return ready;
        if (uuid == nullptr)
          return Refuse(-EINVAL, "the descriptor UUID is null");
        auto cb = s.server_callbacks.descriptor_added_cb;
        GattService* service = FindService(s, server_if, srvc_handle);
        // Zero means no characteristic so far, as a real value handle is at least 12. A missing
        // service is let through on purpose: ReserveAttribute below refuses it with the fitting
        // message.
        if (service != nullptr && service->last_char_handle == 0) {
          ReportAttributeAdded(
              s, cb, Report::kDescriptorAdded, "descriptor_added",
              "descr_handle", BT_STATUS_FAIL, server_if, *uuid, srvc_handle, 0);
          return Refuse(
              -EINVAL,
              "a descriptor belongs to a characteristic; the service has none");
        }
        bt_status_t failure;
        int handle = 0;
        // A descriptor takes a single handle, so the reserved handle is the one stored and
        // reported, with no step from declaration to value.
        Outcome reserved =
            ReserveAttribute(s, server_if, srvc_handle, 1, &failure, &handle);
        if (reserved.error != 0) {
          ReportAttributeAdded(s, cb, Report::kDescriptorAdded,
                               "descriptor_added", "descr_handle", failure,
                               server_if, *uuid, srvc_handle, 0);
          return reserved;
        }
        LocalAttribute& stored = s.central.attributes[handle];
        stored.kind = AttributeKind::kDescriptor;
        stored.service = srvc_handle;
        stored.uuid = *uuid;
        stored.permissions = permissions;
        ReportAttributeAdded(
            s, cb, Report::kDescriptorAdded, "descriptor_added", "descr_handle",
            ReportStatus(s, GattOp::kAddDescriptor, BT_STATUS_SUCCESS),
            server_if, *uuid, srvc_handle, handle);
        return Done();
      });
}

// Marks a service as started. The transport is checked against the known range but not stored.
bt_status_t StartService(int server_if, int srvc_handle, int transport) {
  TraceCall("start_service",
            Args({Arg("server_if", server_if), Arg("srvc_handle", srvc_handle),
                  Arg("transport", transport)}));
  return RunOperation(
      "start_service", [=](StackState& s) REQUIRES(s.mutex) -> Outcome {
        Outcome ready = NeedGatt(s);
        if (ready.error != 0) return ready;
        auto cb = s.server_callbacks.service_started_cb;
        GattService* service = FindService(s, server_if, srvc_handle);
        // An unknown service and a bad transport share one failure report; only the text of the
        // refusal tells them apart.
        if (service == nullptr || transport < BT_TRANSPORT_AUTO ||
            transport > BT_TRANSPORT_LE) {
          ReportServiceState(s, cb, Report::kServiceStarted, "service_started",
                             BT_STATUS_FAIL, server_if, srvc_handle);
          return Refuse(-EINVAL, service == nullptr
                                     ? "no such service for this server"
                                     : "unknown transport");
        }
        service->started = true;
        // Unlike started, this mark is not cleared by StopService, so it records that the service
        // has been started at least once.
        service->was_started = true;
        // Called after the flags are set, so it works on the new state of the service. StopService
        // keeps the same order.
        ServiceChanged(s, srvc_handle);
        ReportServiceState(
            s, cb, Report::kServiceStarted, "service_started",
            ReportStatus(s, GattOp::kStartService, BT_STATUS_SUCCESS),
            server_if, srvc_handle);
        return Done();
      });
}

// Stops a service but keeps its handles and attributes, so it can be started again or, while
// stopped, extended. Stopping a service that is not running also succeeds and is reported.
bt_status_t StopService(int server_if, int srvc_handle) {
  TraceCall("stop_service", Args({Arg("server_if", server_if),
                                  Arg("srvc_handle", srvc_handle)}));
  return RunOperation(
      "stop_service", [=](StackState& s) REQUIRES(s.mutex) -> Outcome {
        Outcome ready = NeedGatt(s);
        if (ready.error != 0) return ready;
        auto cb = s.server_callbacks.service_stopped_cb;
        GattService* service = FindService(s, server_if, srvc_handle);
        if (service == nullptr) {
          ReportServiceState(s, cb, Report::kServiceStopped, "service_stopped",
                             BT_STATUS_FAIL, server_if, srvc_handle);
          return Refuse(-EINVAL, "no such service for this server");
        }
        service->started = false;
        ServiceChanged(s, srvc_handle);
        ReportServiceState(
            s, cb, Report::kServiceStopped, "service_stopped",
            ReportStatus(s, GattOp::kStopService, BT_STATUS_SUCCESS), server_if,
            srvc_handle);
        return Done();
      });
}

// Deletes a service, started or not, and frees its whole handle range for AllocateRange to hand
// out again.
bt_status_t DeleteService(int server_if, int srvc_handle) {
  TraceCall("delete_service", Args({Arg("server_if", server_if),
                                    Arg("srvc_handle", srvc_handle)}));
  return RunOperation(
      "delete_service", [=](StackState& s) REQUIRES(s.mutex) -> Outcome {
        Outcome ready = NeedGatt(s);
        if (ready.error != 0) return ready;
        auto cb = s.server_callbacks.service_deleted_cb;
        // The lookup is made for the owner check: erasing by handle alone would let one server
        // delete another's service.
        if (FindService(s, server_if, srvc_handle) == nullptr) {
          ReportServiceState(s, cb, Report::kServiceDeleted, "service_deleted",
                             BT_STATUS_FAIL, server_if, srvc_handle);
          return Refuse(-EINVAL, "no such service for this server");
        }
        s.services.erase(srvc_handle);
        // Needed because handles are reused. Attributes left behind under this service handle
        // would seem to belong to a later service that gets the same range.
        ForgetAttributes(s, srvc_handle);
        ReportServiceState(
            s, cb, Report::kServiceDeleted, "service_deleted",
            ReportStatus(s, GattOp::kDeleteService, BT_STATUS_SUCCESS),
            server_if, srvc_handle);
        return Done();
      });
}

// Checks a server's connect request and leaves the rest to ServerConnect, whose outcome becomes
// the result of the call. The is_direct flag is only traced, and the transport goes no further
// than the range check.
bt_status_t ServerConnectOp(int server_if, const bt_bdaddr_t* bd_addr,
                            bool is_direct, int transport) {
  TraceCall(
      "connect",
      Args({Arg("server_if", server_if), Arg("addr", AddressText(bd_addr)),
            Arg("is_direct", is_direct ? 1 : 0), Arg("transport", transport)}));
  return RunOperation(
      "connect", [=](StackState& s) REQUIRES(s.mutex) -> Outcome {
        Outcome ready = NeedGatt(s);
        if (ready.error != 0) return ready;
        if (s.servers.count(server_if) == 0)
          return Refuse(-EINVAL, "no such server");
        if (bd_addr == nullptr) return Refuse(-EINVAL, "the address is null");
        if (transport < BT_TRANSPORT_AUTO || transport > BT_TRANSPORT_LE) {
          return Refuse(-EINVAL, "unknown transport");
        }
        return ServerConnect(s, server_if, *bd_addr);
      });
}

// The address is required here, unlike in the client's Disconnect, where null skips the
// comparison. The connection id is handed to ServerDisconnect as it came.
bt_status_t ServerDisconnectOp(int server_if, const bt_bdaddr_t* bd_addr,
                               int conn_id) {
  TraceCall("disconnect",
            Args({Arg("server_if", server_if),
                  Arg("addr", AddressText(bd_addr)), Arg("conn_id", conn_id)}));
  return RunOperation(
      "disconnect", [=](StackState& s) REQUIRES(s.mutex) -> Outcome {
        Outcome ready = NeedGatt(s);
        if (ready.error != 0) return ready;
        if (s.servers.count(server_if) == 0)
          return Refuse(-EINVAL, "no such server");
        if (bd_addr == nullptr) return Refuse(-EINVAL, "the address is null");
        return ServerDisconnect(s, server_if, *bd_addr, conn_id);
      });
}

// Adds an included-service entry, which takes one handle from the including service's range.
bt_status_t AddIncludedService(int server_if, int srvc_handle,
                               int included_handle) {
  TraceCall("add_included_service",
            Args({Arg("server_if", server_if), Arg("srvc_handle", srvc_handle),
                  Arg("included_handle", included_handle)}));
  return RunOperation(
      "add_included_service", [=](StackState& s) REQUIRES(s.mutex) -> Outcome {
        Outcome ready = NeedGatt(s);
        if (ready.error != 0) return ready;
        auto cb = s.server_callbacks.included_service_added_cb;
        // The outer lambda is used only within this handler, so it may capture by reference. The
        // inner one runs later, at delivery, and therefore captures its values.
        auto report = [&](bt_status_t status, int handle) REQUIRES(s.mutex) {
          if (cb == nullptr) return;
          QueueReport(s, Source::kGatt, "included_service_added",
                      Args({Arg("status", status), Arg("server_if", server_if),
                            Arg("srvc_handle", srvc_handle),
                            Arg("incl_srvc_handle", handle)}),
                      [cb, status, server_if, srvc_handle, handle] {
                        cb(status, server_if, srvc_handle, handle);
                      });
        };
        // The included service is looked up without regard to its owner, so it may belong to
        // another server. A service cannot include itself.
        if (s.services.count(included_handle) == 0 ||
            included_handle == srvc_handle) {
          report(BT_STATUS_FAIL, 0);
          return Refuse(-EINVAL, "no such service to include");
        }
        bt_status_t failure;
        int handle = 0;
        Outcome reserved =
            ReserveAttribute(s, server_if, srvc_handle, 1, &failure, &handle);
        if (reserved.error != 0) {
          report(failure, 0);
          return reserved;
        }
        LocalAttribute& stored = s.central.attributes[handle];
        stored.kind = AttributeKind::kIncluded;
        stored.service = srvc_handle;
        // The check above proved that this service exists, so the index reads the entry and does
        // not create an empty one.
        stored.uuid = s.services[included_handle].id.uuid;
        stored.included = included_handle;
        // Sent with plain success: this report does not pass through ReportStatus, so the settings
        // for failing operations do not affect it.
        report(BT_STATUS_SUCCESS, handle);
        return Done();
      });
}

// Checks the profile and the server, then passes the arguments on to SendIndication. The trace
// shows the length of the value but not its bytes.
bt_status_t SendIndicationOp(int server_if, int attribute_handle, int conn_id,
                             int len, int confirm, const uint8_t* value) {
  TraceCall("send_indication", Args({Arg("server_if", server_if),
                                     Arg("attribute_handle", attribute_handle),
                                     Arg("conn_id", conn_id), Arg("len", len),
                                     Arg("confirm", confirm)}));
  return RunOperation("send_indication",
                      [=](StackState& s) REQUIRES(s.mutex) -> Outcome {
                        Outcome ready = NeedGatt(s);
                        if (ready.error != 0) return ready;
                        if (s.servers.count(server_if) == 0)
                          return Refuse(-EINVAL, "no such server");
                        return SendIndication(s, server_if, attribute_handle,
                                              conn_id, len, confirm, value);
                      });
}

// Answers a request of a remote device. The call names no server, so there is no server check
// here; the connection and transaction ids are what identify the request.
bt_status_t SendResponseOp(int conn_id, int trans_id, int status,
                           const btgatt_response_t* response) {
  TraceCall("send_response",
            Args({Arg("conn_id", conn_id), Arg("trans_id", trans_id),
                  Arg("status", status)}));
  return RunOperation(
      "send_response", [=](StackState& s) REQUIRES(s.mutex) -> Outcome {
        Outcome ready = NeedGatt(s);
        if (ready.error != 0) return ready;
        return SendResponse(s, conn_id, trans_id, status, response);
      });
}

// Filled by position, so the order must follow btgatt_server_interface_t. StopService and
// DeleteService have the same type, and exchanging them would still compile.
const btgatt_server_interface_t kServerInterface = {
    sizeof(btgatt_server_interface_t),
    RegisterServer,
    UnregisterServer,
    ServerConnectOp,
    ServerDisconnectOp,
    AddService,
    AddIncludedService,
    AddCharacteristic,
    AddDescriptor,
    StartService,
    StopService,
    DeleteService,
    SendIndicationOp,
    SendResponseOp,
};

}  // namespace

// Hands out a constant table with the lifetime of the program; the caller does not own it.
const btgatt_server_interface_t* GattServerInterface() {
  return &kServerInterface;
}

}  // namespace bt_sim
