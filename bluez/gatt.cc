// The GATT side's server applications: services exported under an
// ObjectManager and registered with the stack's GattManager1, their
// registration changes one at a time, and the restore of the GATT side after
// a restart. The attribute objects are in gatt_attributes.cc, the client
// applications in gatt_advertising.cc.
#include "gatt.h"

#include <stdio.h>
#include <string.h>

#include <unistd.h>

#include "adapter.h"
#include "gatt_client.h"
#include "gatt_parts.h"
#include "platform/log.h"
#include "server_links.h"
#include "session.h"

namespace bt_bluez {

// Keeps the server applications as records in the Session and carries a change through them in
// stages: alter the record, export or withdraw the bus objects, then have the stack read the
// application again. The Gatt operations post their work, and their results return through
// DeliverServer. Adding a service reserves a handle range, adding members fills it while the
// service is stopped, and starting it exports the objects. Starting and stopping meet in
// SyncApplication, whose per-server queue lets one unregister and register pair finish before the
// next begins. Replies arrive later, so they carry ids and look the records up again.
std::string UuidText(const bt_uuid_t& uuid) {
  // The bytes in order, first byte first, in the usual 8-4-4-4-12 groups.
  char text[37];
  const uint8_t* u = uuid.uu;
  // Sixteen bytes give 32 hex digits; with four hyphens and the terminating null that fills the 37
  // characters exactly.
  snprintf(
      text, sizeof(text),
      "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
      u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11],
      u[12], u[13], u[14], u[15]);
  return text;
}

namespace {

// Decides whether the application is worth registering. It reads the flags at the moment of the
// call, so a queued job sees starts and stops made after it was queued.
bool AnyStarted(const GattServer& server) {
  for (const auto& entry : server.services) {
    if (entry.second->started) return true;
  }
  return false;
}

void RunNextJob(Session* s, int server_if);

// Brings the stack's view of the application in line with its started
// services: the stack reads an application once, at registration, so a
// change means unregistering and registering again. `done` gets the status.
void SyncApplication(Session* s, int server_if,
                     const std::function<void(bt_status_t)>& done) {
  auto it = s->servers.find(server_if);
  if (it == s->servers.end()) {
    done(BT_STATUS_PARM_INVALID);
    return;
  }
  GattServer* server = it->second.get();
  // The job captures the id and not the record: it may run after other jobs, and the server can be
  // unregistered in between. Ids come from a counter that counts up, so a late lookup finds this
  // server or nothing.
  server->jobs.push_back([s, server_if, done] {
    auto found = s->servers.find(server_if);
    if (found == s->servers.end()) {
      done(BT_STATUS_PARM_INVALID);
      return;
    }
    GattServer* server = found->second.get();
    const std::string path = server->path;
    // Every path through the running job has to end here. Without it job_running would stay true
    // and later changes of this server would wait forever.
    auto finish = [s, server_if, done](bt_status_t status) {
      // The callback runs while job_running is still true, so a change it queues waits its turn
      // instead of starting inside this one. The server is looked up afterwards because the
      // callback may have changed the map.
      done(status);
      auto again = s->servers.find(server_if);
      if (again == s->servers.end()) return;
      again->second->job_running = false;
      RunNextJob(s, server_if);
    };
    auto register_app = [s, server_if, path, finish] {
      auto again = s->servers.find(server_if);
      // Checked after any unregistering is done. When the last started service was stopped, the
      // job ends here with success and the application stays unregistered.
      if (again == s->servers.end() || !AnyStarted(*again->second)) {
        finish(BT_STATUS_SUCCESS);
        return;
      }
      s->Call(
          s->adapter_path, kGattManagerIface, "RegisterApplication",
          "GattManager1.RegisterApplication of " + path,
          [path](sd_bus_message* m) {
            // The 0 is the number of entries in the a{sv} dictionary, so the options are sent
            // empty.
            return sd_bus_message_append(m, "oa{sv}", path.c_str(), 0);
          },
          [s, server_if, finish](sd_bus_message*, const sd_bus_error* error) {
            auto again = s->servers.find(server_if);
            if (again != s->servers.end())
              again->second->registered = error == nullptr;
            finish(error != nullptr ? StatusFromError(error)
                                    : BT_STATUS_SUCCESS);
          });
    };
    // An application the stack does not hold goes straight to registration; the first started
    // service takes this path.
    if (!server->registered) {
      register_app();
      return;
    }
    s->Call(
        s->adapter_path, kGattManagerIface, "UnregisterApplication",
        "GattManager1.UnregisterApplication of " + path,
        [path](sd_bus_message* m) {
          return sd_bus_message_append(m, "o", path.c_str());
        },
        [s, server_if, register_app, finish](sd_bus_message*,
                                             const sd_bus_error* error) {
          auto again = s->servers.find(server_if);
          // Cleared before registering again, so the flag is true again only once the new
          // registration has been accepted.
          if (again != s->servers.end()) again->second->registered = false;
          if (error != nullptr) {
            finish(StatusFromError(error));
            return;
          }
          register_app();
        });
  });
  RunNextJob(s, server_if);
}

// Starts the oldest waiting job unless one is running. It is called when a job is queued and again
// when one finishes, which keeps the queue moving without a loop.
void RunNextJob(Session* s, int server_if) {
  auto it = s->servers.find(server_if);
  if (it == s->servers.end()) return;
  GattServer* server = it->second.get();
  if (server->job_running || server->jobs.empty()) return;
  server->job_running = true;
  // The job is moved out and popped before it runs. It can finish at once, without a bus call, and
  // then re-enters this function, which must find the next job at the front. The local copy keeps
  // the running function alive meanwhile.
  auto job = std::move(server->jobs.front());
  server->jobs.pop_front();
  job();
}

// Returns null for an unknown server as well as an unknown handle. The pointer is good until the
// service is erased, so code that runs after a reply has to call this again.
GattService* FindService(Session* s, int server_if, int handle) {
  auto it = s->servers.find(server_if);
  if (it == s->servers.end()) return nullptr;
  auto found = it->second->services.find(handle);
  return found == it->second->services.end() ? nullptr : found->second.get();
}

// `which` picks the callback: 0 for started, 1 for stopped, anything else for deleted.
// GattStopOrDelete passes 1 or 2, GattStartService 0.
void ReportServiceStatus(Session* s, int which, bt_status_t status,
                         int server_if, int handle) {
  s->DeliverServer(
      [which, status, server_if, handle](const btgatt_server_callbacks_t& cb) {
        service_started_callback entry = which == 0   ? cb.service_started_cb
                                         : which == 1 ? cb.service_stopped_cb
                                                      : cb.service_deleted_cb;
        if (entry != nullptr) entry(status, server_if, handle);
      });
}

// Takes one server down without waiting for the stack. Connections and waiting remote requests are
// dealt with first, while the server's record still exists; an unknown id is ignored.
void UnregisterServerNow(Session* s, int server_if) {
  auto it = s->servers.find(server_if);
  if (it == s->servers.end()) return;
  CloseServerConnections(s, server_if);
  FailRemoteRequests(s, server_if);
  GattServer* server = it->second.get();
  for (auto& entry : server->services) UnexportService(entry.second.get());
  // With no adapter path there is no object to send the call to. The path is copied because the
  // record is erased below, and no reply handler is given because nothing is left to update.
  if (server->registered && !s->adapter_path.empty()) {
    const std::string path = server->path;
    s->Call(
        s->adapter_path, kGattManagerIface, "UnregisterApplication",
        "GattManager1.UnregisterApplication of " + path,
        [path](sd_bus_message* m) {
          return sd_bus_message_append(m, "o", path.c_str());
        },
        nullptr);
  }
  // The record holds a plain pointer, so erasing it would not release the slot.
  sd_bus_slot_unref(server->manager_slot);
  s->servers.erase(it);
}

}  // namespace

// The process id is part of the path. In process 1234, server 3 lives at
// /bt_conformance/p1234/server3.
std::string ObjectRoot() {
  return "/bt_conformance/p" + std::to_string(getpid());
}

// Unlike UnexportGatt this removes the records themselves, so RestoreGatt has nothing to bring
// back afterwards.
void ClearGatt(Session* s) {
  GattClearConnections(s);
  FailRemoteRequests(s);
  for (auto& entry : s->clients) s->MirrorClient(entry.first, false);
  while (!s->servers.empty()) UnregisterServerNow(s, s->servers.begin()->first);
  // This must come before the clear: an exported advertisement has the client's address as its
  // userdata.
  for (auto& entry : s->clients) StopAdvertisingNow(s, entry.second.get());
  s->clients.clear();
  s->scan_wanted = false;
  s->scan_reporting = false;
}

// Drops the registered state but keeps `started` and `wants_advertising`, from which RestoreGatt
// learns what to register again. If these flags stayed true, it would skip those entries.
void ForgetGattRegistrations(Session* s) {
  for (auto& entry : s->servers) entry.second->registered = false;
  for (auto& entry : s->clients) entry.second->advertising = false;
}

// Waiting requests are answered before their objects go. The services keep `started`, so
// RestoreGatt can tell which ones to export on the new connection.
void UnexportGatt(Session* s) {
  FailRemoteRequests(s);
  for (auto& entry : s->servers) {
    GattServer* server = entry.second.get();
    for (auto& service : server->services)
      UnexportService(service.second.get());
    // sd_bus_slot_unref returns null, so the assignment also marks the object manager as missing
    // for RestoreGatt.
    server->manager_slot = sd_bus_slot_unref(server->manager_slot);
  }
  for (auto& entry : s->clients) {
    entry.second->advertisement_slot =
        sd_bus_slot_unref(entry.second->advertisement_slot);
  }
}

// Works for both kinds of loss. After a restart of the stack the slots are still set and just the
// registration is repeated; after a lost bus connection the null slots cause the objects to be
// exported first.
void RestoreGatt(Session* s) {
  for (auto& entry : s->clients) {
    GattClient* client = entry.second.get();
    if (client->wants_advertising && !client->advertising)
      RegisterAdvertisementAgain(s, client);
  }
  for (auto& entry : s->servers) {
    GattServer* server = entry.second.get();
    const int id = server->id;
    // The object manager has to be back before the application is registered, since the stack
    // lists the services through it. A failure gives up on this server but lets the loop go on to
    // the others.
    if (server->manager_slot == nullptr &&
        sd_bus_add_object_manager(s->bus(), &server->manager_slot,
                                  server->path.c_str()) < 0) {
      server->manager_slot = nullptr;
      LOG_ERROR(kLogTag,
                "the services of server %d are lost: cannot export %s again",
                id, server->path.c_str());
      continue;
    }
    bool exported = true;
    for (auto& service : server->services) {
      GattService* one = service.second.get();
      // ExportService stands to the left of && so that it still runs after an earlier service has
      // failed; the other way round, one failure would skip the rest.
      if (one->started && one->attribute.slot == nullptr)
        exported = ExportService(s, one) && exported;
    }
    if (!AnyStarted(*server) || server->registered) continue;
    // `exported` travels into the callback because a registration can succeed while one of the
    // services is missing from the bus. That case is logged as lost too.
    SyncApplication(s, id, [id, exported](bt_status_t status) {
      if (status == BT_STATUS_SUCCESS && exported) {
        LOG_INFO(kLogTag, "the services of server %d are registered again", id);
      } else {
        LOG_ERROR(kLogTag,
                  "the services of server %d are lost: the restarted stack did "
                  "not take them "
                  "(start them again)",
                  id);
      }
    });
  }
}

// --- Operations (caller's thread), each queueing its work. ---

bt_status_t GattRegisterServer(Session* s, const bt_uuid_t& uuid) {
  return s->Post("register_server", [s, uuid] {
    auto server = std::make_unique<GattServer>();
    server->id = s->next_server_if++;
    server->uuid = uuid;
    server->path = ObjectRoot() + "/server" + std::to_string(server->id);
    const int r = sd_bus_add_object_manager(s->bus(), &server->manager_slot,
                                            server->path.c_str());
    // Read before the record is moved into the map, because `server` is null after the move and
    // the callback needs the id.
    const int id = server->id;
    bt_status_t status = BT_STATUS_SUCCESS;
    if (r < 0) {
      LOG_ERROR(kLogTag,
                "register_server: cannot export the application at %s: %s",
                server->path.c_str(), strerror(-r));
      // The record was never put in the map, so it is freed when this function ends. Its id is
      // used up all the same and still reported with the failure.
      status = BT_STATUS_FAIL;
    } else {
      s->servers[id] = std::move(server);
    }
    s->DeliverServer([status, id, uuid](const btgatt_server_callbacks_t& cb) {
      // The captured uuid is const inside this lambda, while the callback takes a pointer to a
      // mutable one.
      bt_uuid_t copy = uuid;
      if (cb.register_server_cb != nullptr)
        cb.register_server_cb(status, id, &copy);
    });
  });
}

bt_status_t GattUnregisterServer(Session* s, int server_if) {
  return s->Post("unregister_server",
                 [s, server_if] { UnregisterServerNow(s, server_if); });
}

bt_status_t GattAddService(Session* s, int server_if,
                           const btgatt_srvc_id_t& id, int num_handles) {
  return s->Post("add_service", [s, server_if, id, num_handles] {
    auto it = s->servers.find(server_if);
    bt_status_t status = BT_STATUS_SUCCESS;
    int handle = 0;
    if (it == s->servers.end()) {
      LOG_WARN(kLogTag, "add_service refused: no server %d", server_if);
      status = BT_STATUS_PARM_INVALID;
    } else if (num_handles < 1 || num_handles > 0xFFFF - s->next_handle) {
      LOG_WARN(kLogTag, "add_service refused: %d handles do not fit",
               num_handles);
      status = BT_STATUS_PARM_INVALID;
    } else {
      auto service = std::make_unique<GattService>();
      // The range comes from a counter shared by all servers of the session, so handles do not
      // repeat between them. With next_handle at 40 and four handles, the service gets 40, its
      // members 41 to 43, and the next service starts at 44.
      handle = s->next_handle;
      s->next_handle += num_handles;
      service->id = id;
      service->last_handle = handle + num_handles - 1;
      service->next_free = handle + 1;
      GattAttribute& a = service->attribute;
      a.kind = AttributeKind::kService;
      a.session = s;
      a.server_if = server_if;
      a.handle = handle;
      a.path = it->second->path + "/service" + std::to_string(handle);
      a.uuid = UuidText(id.uuid);
      a.primary = id.is_primary != 0;
      it->second->services[handle] = std::move(service);
    }
    s->DeliverServer(
        [status, server_if, id, handle](const btgatt_server_callbacks_t& cb) {
          btgatt_srvc_id_t copy = id;
          if (cb.service_added_cb != nullptr)
            cb.service_added_cb(status, server_if, &copy, handle);
        });
  });
}

bt_status_t GattAddMember(Session* s, AttributeKind kind, int server_if,
                          int service_handle, const bt_uuid_t& uuid,
                          int properties, int permissions) {
  const char* what = kind == AttributeKind::kCharacteristic
                         ? "add_characteristic"
                         : "add_descriptor";
  return s->Post(what, [s, kind, what, server_if, service_handle, uuid,
                        properties, permissions] {
    // The checks below run from missing service to full range, and the first that fails sets the
    // status. A refused member leaves the service unchanged and is reported with handle 0.
    GattService* service = FindService(s, server_if, service_handle);
    bt_status_t status = BT_STATUS_SUCCESS;
    int handle = 0;
    // A characteristic takes two handles (declaration and value), a
    // descriptor one.
    const int needed = kind == AttributeKind::kCharacteristic ? 2 : 1;
    std::string parent;
    if (service != nullptr) {
      parent = service->attribute.path;
      if (kind == AttributeKind::kDescriptor) {
        parent.clear();
        // A descriptor belongs to the characteristic added last, so the members are searched from
        // the back. If there is none, the parent stays empty and the descriptor is refused.
        for (auto it = service->members.rbegin(); it != service->members.rend();
             ++it) {
          if (it->kind == AttributeKind::kCharacteristic) {
            parent = it->path;
            break;
          }
        }
      }
    }
    if (service == nullptr) {
      LOG_WARN(kLogTag, "%s refused: server %d has no service %d", what,
               server_if, service_handle);
      status = BT_STATUS_PARM_INVALID;
    } else if (parent.empty()) {
      LOG_WARN(kLogTag, "%s refused: service %d has no characteristic yet",
               what, service_handle);
      status = BT_STATUS_PARM_INVALID;
    } else if (service->started) {
      // The stack has already been told of a started service and reads the application once, so a
      // member added now would go unseen.
      LOG_WARN(kLogTag, "%s refused: service %d is started", what,
               service_handle);
      status = BT_STATUS_BUSY;
    } else if (service->next_free + needed - 1 > service->last_handle) {
      LOG_WARN(kLogTag, "%s refused: the handle range of service %d is full",
               what, service_handle);
      status = BT_STATUS_NOMEM;
    } else {
      // The reported handle is the last one taken. In a service with handles 40 to 43, a first
      // characteristic takes 41 and 42 and reports 42; a descriptor then gets 43, and the next
      // member is refused because 44 is past the end.
      handle = service->next_free + needed - 1;
      service->next_free += needed;
      GattAttribute a;
      a.kind = kind;
      a.session = s;
      a.server_if = server_if;
      a.handle = handle;
      a.uuid = UuidText(uuid);
      a.parent = parent;
      if (kind == AttributeKind::kCharacteristic) {
        a.path = service->attribute.path + "/char" + std::to_string(handle);
        a.flags = CharacteristicFlags(properties, permissions);
      } else {
        // Nesting under the parent gives paths such as service40/char42/desc43 below the server's
        // path.
        a.path = parent + "/desc" + std::to_string(handle);
        a.flags = DescriptorFlags(permissions);
      }
      service->members.push_back(a);
    }
    s->DeliverServer([kind, status, server_if, uuid, service_handle,
                      handle](const btgatt_server_callbacks_t& cb) {
      bt_uuid_t copy = uuid;
      if (kind == AttributeKind::kCharacteristic) {
        if (cb.characteristic_added_cb != nullptr) {
          cb.characteristic_added_cb(status, server_if, &copy, service_handle,
                                     handle);
        }
      } else if (cb.descriptor_added_cb != nullptr) {
        cb.descriptor_added_cb(status, server_if, &copy, service_handle,
                               handle);
      }
    });
  });
}

bt_status_t GattStartService(Session* s, int server_if, int handle) {
  return s->Post("start_service", [s, server_if, handle] {
    GattService* service = FindService(s, server_if, handle);
    if (service == nullptr) {
      LOG_WARN(kLogTag, "start_service refused: server %d has no service %d",
               server_if, handle);
      ReportServiceStatus(s, 0, BT_STATUS_PARM_INVALID, server_if, handle);
      return;
    }
    if (service->started) {
      ReportServiceStatus(s, 0, BT_STATUS_SUCCESS, server_if, handle);
      return;
    }
    if (!ExportService(s, service)) {
      ReportServiceStatus(s, 0, BT_STATUS_FAIL, server_if, handle);
      return;
    }
    // Set before the sync, because the job asks AnyStarted whether to register at all. The objects
    // are already exported by then, ready for the stack to read.
    service->started = true;
    SyncApplication(s, server_if, [s, server_if, handle](bt_status_t status) {
      // The start is undone so that a later attempt exports the service afresh. The service is
      // looked up again since it may have been deleted while the stack was answering.
      if (status != BT_STATUS_SUCCESS) {
        GattService* failed = FindService(s, server_if, handle);
        if (failed != nullptr) {
          failed->started = false;
          UnexportService(failed);
        }
      }
      ReportServiceStatus(s, 0, status, server_if, handle);
    });
  });
}

bt_status_t GattStopOrDelete(Session* s, int server_if, int handle,
                             bool remove) {
  const int which = remove ? 2 : 1;
  return s->Post(remove ? "delete_service" : "stop_service", [s, server_if,
                                                              handle, remove,
                                                              which] {
    GattService* service = FindService(s, server_if, handle);
    if (service == nullptr) {
      LOG_WARN(kLogTag, "%s refused: server %d has no service %d",
               remove ? "delete_service" : "stop_service", server_if, handle);
      ReportServiceStatus(s, which, BT_STATUS_PARM_INVALID, server_if, handle);
      return;
    }
    // Deleting erases the record here, after the stack has answered, whatever the status. The
    // handles are not returned to the session's counter.
    auto finish = [s, server_if, handle, remove, which](bt_status_t status) {
      if (remove) {
        auto it = s->servers.find(server_if);
        if (it != s->servers.end()) it->second->services.erase(handle);
      }
      ReportServiceStatus(s, which, status, server_if, handle);
    };
    // A stopped service is not exported, so the stack need not be asked.
    if (!service->started) {
      finish(BT_STATUS_SUCCESS);
      return;
    }
    // Cleared before the sync so that the job leaves this service out. If others are still
    // started, the application is registered again with them; otherwise it is just unregistered.
    service->started = false;
    UnexportService(service);
    SyncApplication(s, server_if, finish);
  });
}

}  // namespace bt_bluez
