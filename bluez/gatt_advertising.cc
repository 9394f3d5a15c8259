// The GATT client applications: registration, the scan, and the
// advertisement (an LEAdvertisement1 object registered with the stack's
// LEAdvertisingManager1) that listen starts and stops.
#include "gatt.h"

#include <string.h>

#include <string>
#include <vector>

#include "adapter.h"
#include "gatt_client.h"
#include "gatt_parts.h"
#include "platform/log.h"
#include "session.h"

namespace bt_bluez {

namespace {

// Keeps the client records and moves each client's advertisement between two separate states:
// exported on the bus, shown by advertisement_slot, and accepted by the stack, shown by
// `advertising`. A third flag, `wants_advertising`, remembers a successful listen so that
// RestoreGatt can repeat it after a restart. GattListen exports first and registers second, and
// stopping goes the other way. The operations post their work, and replies look the client up by
// id because it may be gone by then.
constexpr char kAdvertisementIface[] = "org.bluez.LEAdvertisement1";

// The answer is the same for all clients, so the vtable can declare the property constant and the
// userdata is not needed.
int GetAdvertisementType(sd_bus*, const char*, const char*, const char*,
                         sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "s", "peripheral");
}

// The stack calls Release when it drops the advertisement on its own.
int ReleaseAdvertisement(sd_bus_message* m, void* userdata, sd_bus_error*) {
  // This is the pointer given when the object was exported. The slot must therefore be released
  // before the client record is freed.
  auto* client = static_cast<GattClient*>(userdata);
  LOG_INFO(kLogTag, "the stack released the advertisement of client %d",
           client->id);
  // The object stays exported and `wants_advertising` is left as it was. A later listen can thus
  // register without exporting again, and RestoreGatt would also pick this client up.
  client->advertising = false;
  return sd_bus_reply_method_return(m, "");
}

// sd-bus keeps a reference to this table while an object uses it, so it needs static lifetime. The
// unprivileged flag lets Release be called without special rights on the bus.
const sd_bus_vtable kAdvertisementVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Type", "s", GetAdvertisementType, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Release", "", "", ReleaseAdvertisement,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

}  // namespace

// Used when the client is about to be removed, so it sends the call without a reply handler and
// does not wait. The client may be freed as soon as this returns.
void StopAdvertisingNow(Session* s, GattClient* client) {
  if (client->advertising && !s->adapter_path.empty()) {
    const std::string path = client->advertisement_path;
    s->Call(
        s->adapter_path, kAdvertisingManagerIface, "UnregisterAdvertisement",
        "LEAdvertisingManager1.UnregisterAdvertisement of " + path,
        [path](sd_bus_message* m) {
          return sd_bus_message_append(m, "o", path.c_str());
        },
        nullptr);
  }
  // The local state is cleared even when no call could be sent. Releasing the slot takes the
  // object off the bus and ends its use of the client pointer.
  client->advertising = false;
  client->advertisement_slot = sd_bus_slot_unref(client->advertisement_slot);
}

// Called by RestoreGatt for a client that was advertising before the loss. No callback goes to the
// caller here; the outcome is just logged.
void RegisterAdvertisementAgain(Session* s, GattClient* client) {
  const int id = client->id;
  const std::string path = client->advertisement_path;
  // The slot is still set if only the stack restarted, and null if the bus connection was lost.
  // Exporting happens in the second case alone.
  if (client->advertisement_slot == nullptr &&
      sd_bus_add_object_vtable(s->bus(), &client->advertisement_slot,
                               path.c_str(), kAdvertisementIface,
                               kAdvertisementVtable, client) < 0) {
    client->advertisement_slot = nullptr;
    // Giving up the wish keeps the next RestoreGatt from trying this client again; a new
    // successful listen sets it once more. The refusal below does the same.
    client->wants_advertising = false;
    LOG_ERROR(kLogTag,
              "the advertisement of client %d is lost: cannot export %s again",
              id, path.c_str());
    return;
  }
  s->Call(
      s->adapter_path, kAdvertisingManagerIface, "RegisterAdvertisement",
      "LEAdvertisingManager1.RegisterAdvertisement of " + path + " (again)",
      [path](sd_bus_message* m) {
        return sd_bus_message_append(m, "oa{sv}", path.c_str(), 0);
      },
      [s, id](sd_bus_message*, const sd_bus_error* error) {
        auto it = s->clients.find(id);
        if (it == s->clients.end()) return;
        if (error == nullptr) {
          it->second->advertising = true;
          LOG_INFO(kLogTag,
                   "the advertisement of client %d is registered again", id);
          return;
        }
        it->second->wants_advertising = false;
        LOG_ERROR(kLogTag,
                  "the advertisement of client %d is lost: the restarted stack "
                  "refused it "
                  "(listen again to advertise)",
                  id);
      });
}

// --- Operations (caller's thread), each queueing its work. ---

bt_status_t GattRegisterClient(Session* s, const bt_uuid_t& uuid) {
  return s->Post("register_client", [s, uuid] {
    auto client = std::make_unique<GattClient>();
    client->id = s->next_client_if++;
    client->uuid = uuid;
    client->session = s;
    client->advertisement_path =
        ObjectRoot() + "/advertisement" + std::to_string(client->id);
    // Taken before the move, which leaves `client` null.
    const int id = client->id;
    s->clients[id] = std::move(client);
    // Done before the callback is queued, so the id is already mirrored when the caller first
    // learns it.
    s->MirrorClient(id, true);
    s->DeliverClient([id, uuid](const btgatt_client_callbacks_t& cb) {
      bt_uuid_t copy = uuid;
      if (cb.register_client_cb != nullptr)
        cb.register_client_cb(BT_STATUS_SUCCESS, id, &copy);
    });
  });
}

bt_status_t GattUnregisterClient(Session* s, int client_if) {
  // From now on the client's id is refused.
  s->MirrorClient(client_if, false);
  // An unknown client is just logged, since this operation has no result callback.
  return s->Post("unregister_client", [s, client_if] {
    auto it = s->clients.find(client_if);
    if (it == s->clients.end()) {
      LOG_WARN(kLogTag, "unregister_client: no client %d", client_if);
      return;
    }
    // Connections and advertisement are ended while the record still exists; erasing it comes last
    // because the exported object points to it.
    GattCloseClientConnections(s, client_if);
    StopAdvertisingNow(s, it->second.get());
    s->clients.erase(it);
  });
}

bt_status_t GattScan(Session* s, bool start) {
  return s->Post("scan", [s, start] {
    // Both flags hold the new state before either discovery function runs. The result is not
    // reported through a callback here.
    s->scan_wanted = start;
    s->scan_reporting = start;
    if (start) {
      StartDiscoverySession(s, true);
    } else {
      StopDiscoverySessionIfUnused(s);
    }
  });
}

bt_status_t GattListen(Session* s, int client_if, bool start) {
  return s->Post("listen", [s, client_if, start] {
    // Shared by all outcomes below, so that each listen request gives one report. It holds the id
    // and not the client, which lets it run after the client is gone.
    auto report = [s, client_if](bt_status_t status) {
      s->DeliverClient(
          [status, client_if](const btgatt_client_callbacks_t& cb) {
            if (cb.listen_cb != nullptr) cb.listen_cb(status, client_if);
          });
    };
    auto it = s->clients.find(client_if);
    if (it == s->clients.end()) {
      LOG_WARN(kLogTag, "listen refused: no client %d", client_if);
      report(BT_STATUS_PARM_INVALID);
      return;
    }
    GattClient* client = it->second.get();
    const std::string path = client->advertisement_path;
    if (start) {
      // Repeating a listen that is already in effect succeeds without a second registration, which
      // would use the same path.
      if (client->advertising) {
        report(BT_STATUS_SUCCESS);
        return;
      }
      // The slot can still be set from an earlier attempt that the stack refused or from an
      // advertisement it released, and is then used again.
      if (client->advertisement_slot == nullptr) {
        const int r = sd_bus_add_object_vtable(
            s->bus(), &client->advertisement_slot, path.c_str(),
            kAdvertisementIface, kAdvertisementVtable, client);
        if (r < 0) {
          LOG_ERROR(kLogTag,
                    "listen: cannot export the advertisement at %s: %s",
                    path.c_str(), strerror(-r));
          client->advertisement_slot = nullptr;
          report(BT_STATUS_FAIL);
          return;
        }
      }
      s->Call(
          s->adapter_path, kAdvertisingManagerIface, "RegisterAdvertisement",
          "LEAdvertisingManager1.RegisterAdvertisement of " + path,
          [path](sd_bus_message* m) {
            return sd_bus_message_append(m, "oa{sv}", path.c_str(), 0);
          },
          [s, client_if, report](sd_bus_message*, const sd_bus_error* error) {
            auto again = s->clients.find(client_if);
            // The flags change only once the stack has accepted. On a refusal the object stays
            // exported for the next attempt, and a listen with start false removes it.
            if (again != s->clients.end() && error == nullptr) {
              again->second->advertising = true;
              again->second->wants_advertising = true;
            }
            report(error != nullptr ? StatusFromError(error)
                                    : BT_STATUS_SUCCESS);
          });
    } else {
      // Cleared before the stack is asked, so that a restart during the call does not bring the
      // advertisement back.
      client->wants_advertising = false;
      // Nothing is registered, but a refused or released advertisement may have left its object
      // exported. Releasing a null slot does nothing.
      if (!client->advertising) {
        client->advertisement_slot =
            sd_bus_slot_unref(client->advertisement_slot);
        report(BT_STATUS_SUCCESS);
        return;
      }
      s->Call(
          s->adapter_path, kAdvertisingManagerIface, "UnregisterAdvertisement",
          "LEAdvertisingManager1.UnregisterAdvertisement of " + path,
          [path](sd_bus_message* m) {
            return sd_bus_message_append(m, "o", path.c_str());
          },
          [s, client_if, report](sd_bus_message*, const sd_bus_error* error) {
            auto again = s->clients.find(client_if);
            if (again != s->clients.end()) {
              // The client counts as stopped even if the stack returned an error; the error still
              // reaches the caller through the report.
              again->second->advertising = false;
              again->second->wants_advertising = false;
              again->second->advertisement_slot =
                  sd_bus_slot_unref(again->second->advertisement_slot);
            }
            report(error != nullptr ? StatusFromError(error)
                                    : BT_STATUS_SUCCESS);
          });
    }
  });
}

}  // namespace bt_bluez
