// The GATT client's connections over the stack's Device1 links: opening
// and closing, each connection's request queue, and the link and service
// changes the stack signals. The remote database is in gatt_database.cc,
// reads, writes and notifications in gatt_client_values.cc.
#include "gatt_client.h"

#include <string.h>

#include <algorithm>

#include "gatt_client_parts.h"
#include "platform/log.h"
#include "session.h"

namespace bt_bluez {

// The session's map owns the connection through a unique_ptr, so the returned pointer is borrowed
// and dies when the entry is erased. Callbacks that run later capture the id and look it up again,
// and a null result tells them the connection has closed in the meantime.
ClientConnection* FindConnection(Session* s, int conn_id) {
  auto it = s->connections.find(conn_id);
  return it == s->connections.end() ? nullptr : it->second.get();
}

// The pointer refers to the entry inside the session's map. Bus replies keep the device path and
// call this again instead of holding the pointer across an asynchronous call.
RemoteLink* FindLink(Session* s, const std::string& path) {
  auto it = s->links.find(path);
  return it == s->links.end() ? nullptr : &it->second;
}

// A property that is absent reads as false, the same as one whose number is zero. A device that
// has not reported "Connected" therefore counts as not connected.
bool Flag(const PropertyMap& props, const char* name) {
  auto it = props.find(name);
  return it != props.end() && it->second.number != 0;
}

// --- A connection's requests, one at a time (rule 15). ---

namespace {

void RunNext(Session* s, int conn_id) {
  ClientConnection* c = FindConnection(s, conn_id);
  // A busy connection keeps its queue waiting, and the Finish of the current request comes back
  // here. This is what limits a connection to one outstanding request.
  if (c == nullptr || c->busy || c->queue.empty()) return;
  // Both busy and the new serial are set before start runs, because start may call Finish before
  // it returns, and Finish checks both.
  c->busy = true;
  ++c->serial;
  c->queue.front().start(c->serial);
}

}  // namespace

// The request in flight (serial) is answered: the next one goes.
void Finish(Session* s, int conn_id, uint64_t serial) {
  // Ignores any serial but that of the request in flight, so a stale or repeated completion cannot
  // pop a request that has not been answered. The answered request stays at the front of the queue
  // until here, which is how CloseConnection still finds it and can fail it.
  ClientConnection* c = FindConnection(s, conn_id);
  if (c == nullptr || !c->busy || c->serial != serial) return;
  c->busy = false;
  c->queue.pop_front();
  // The next request may complete inside its own start, as get_gatt_db does. It then calls Finish
  // again, so a run of such requests drains through nested calls, and `c` should not be used after
  // this line.
  RunNext(s, conn_id);
}

// Whether the reply of request `serial` still belongs to a live request.
bool Current(Session* s, int conn_id, uint64_t serial) {
  // Reply handlers ask this before they report. Once CloseConnection has taken the connection out
  // of the map the answer is false, so a request that was already failed there is not answered a
  // second time by its late reply.
  ClientConnection* c = FindConnection(s, conn_id);
  return c != nullptr && c->busy && c->serial == serial;
}

void Enqueue(Session* s, int conn_id, ClientRequest request,
             const char* operation) {
  ClientConnection* c = FindConnection(s, conn_id);
  if (c == nullptr || !c->open) {
    // Closed between the call and now: closing answered the requests it
    // had; this one fails the same way.
    LOG_WARN(kLogTag,
             "%s on connection %d: the connection closed before the request "
             "was sent",
             operation, conn_id);
    // The request was not queued, so only its fail function runs; start is not called, and no
    // Finish is due.
    request.fail(kLinkLost);
    return;
  }
  // The request is queued even when the connection is idle, since RunNext starts whatever is at
  // the front and Finish pops from there.
  c->queue.push_back(std::move(request));
  RunNext(s, conn_id);
}

namespace {

// --- Reports. ---

void ReportOpen(Session* s, int conn_id, int status, int client_if,
                const bt_bdaddr_t& address) {
  s->DeliverClient([=](const btgatt_client_callbacks_t& cb) {
    // Captures are const inside a non-mutable lambda, so the callback gets a pointer to a local
    // copy. That copy lives only for the duration of the call.
    bt_bdaddr_t copy = address;
    if (cb.open_cb != nullptr) cb.open_cb(conn_id, status, client_if, &copy);
  });
}

void ReportClose(Session* s, int conn_id, int status, int client_if,
                 const bt_bdaddr_t& address) {
  // Everything is captured by value, because CloseConnection destroys its connection object on
  // return and the delivery must not depend on it.
  s->DeliverClient([=](const btgatt_client_callbacks_t& cb) {
    bt_bdaddr_t copy = address;
    if (cb.close_cb != nullptr) cb.close_cb(conn_id, status, client_if, &copy);
  });
}

// Ends a connection: every request it has fails, its subscriptions go, then
// close_cb. The stack's link is disconnected when `disconnect_link` and no
// other connection uses it.
void CloseConnection(Session* s, int conn_id, int status, bool disconnect_link,
                     bool report) {
  auto it = s->connections.find(conn_id);
  if (it == s->connections.end()) return;
  // The connection leaves the map before anything else happens. From here on FindConnection
  // returns null for the id, so late replies, Finish and Enqueue all treat it as closed, while `c`
  // keeps the object alive until this function returns.
  std::unique_ptr<ClientConnection> c = std::move(it->second);
  s->connections.erase(it);
  s->MirrorConnection(conn_id, 0, c->address, false);
  // The queue still holds the request in flight at its front, so that one fails along with those
  // not yet started. The loop runs before ReportClose, which puts the failures ahead of close_cb.
  for (ClientRequest& request : c->queue) {
    if (report) request.fail(status);
  }
  c->queue.clear();
  RemoteLink* link = FindLink(s, c->device_path);
  if (link != nullptr) {
    // std::remove drops each occurrence of the id, which matters because a connection asked for
    // twice is listed twice.
    link->waiting.erase(
        std::remove(link->waiting.begin(), link->waiting.end(), conn_id),
        link->waiting.end());
    for (uint16_t handle : c->notify) {
      auto subscribed = link->subscribers.find(handle);
      if (subscribed == link->subscribers.end()) continue;
      subscribed->second.erase(conn_id);
      // StopNotify is sent only when the last subscriber leaves and the link is still up. With
      // connections 3 and 5 subscribed to a handle, closing 3 leaves {5} and sends nothing;
      // closing 5 then empties the set and stops the notifications.
      if (!subscribed->second.empty() || !link->connected) continue;
      link->subscribers.erase(subscribed);
      auto attribute = link->attributes.find(handle);
      if (attribute == link->attributes.end()) continue;
      s->Call(attribute->second.path, kCharacteristicIface, "StopNotify",
              "GattCharacteristic1.StopNotify on " + attribute->second.path,
              nullptr, nullptr);
    }
  }
  // A connection that was still opening has had no successful open_cb, so it gets no close_cb
  // either.
  if (report && c->open)
    ReportClose(s, conn_id, status, c->client_if, c->address);
  if (link == nullptr || !disconnect_link || !link->connected) return;
  // Several clients can share one device link. Connections that are still opening are in this map
  // too, so they also keep the link up.
  for (const auto& other : s->connections) {
    if (other.second->device_path == c->device_path) return;
  }
  // Set before the call goes out. ConnectNow sees it and leaves new connections waiting, and
  // LoseLink reads it to tell a disconnect requested here from a link that was lost. A successful
  // reply leaves it set until LoseLink clears it.
  link->disconnecting = true;
  const std::string path = c->device_path;
  s->Call(path, kDeviceIface, "Disconnect", "Device1.Disconnect of " + path,
          nullptr, [s, path](sd_bus_message*, const sd_bus_error* error) {
            RemoteLink* again = FindLink(s, path);
            if (again != nullptr && error != nullptr)
              again->disconnecting = false;
          });
}

// --- Opening. ---

void FailWaiting(Session* s, RemoteLink* link, int status) {
  std::vector<int> waiting;
  // Taking the list out first leaves the link with no waiting entries, so a later open or failure
  // cannot answer these connects again.
  waiting.swap(link->waiting);
  // A connection asked for twice while pending waits twice: each connect
  // gets its open_cb.
  std::map<int, std::pair<int, bt_bdaddr_t>> ended;
  // With waiting {4, 4}, the first pass erases connection 4 and keeps its client and address in
  // `ended`. The second pass no longer finds the connection but finds that record, so open_cb is
  // reported twice, both times with connection id 0.
  for (int conn_id : waiting) {
    auto it = s->connections.find(conn_id);
    if (it != s->connections.end() && !it->second->open) {
      ended[conn_id] = {it->second->client_if, it->second->address};
      s->connections.erase(it);
    }
    auto done = ended.find(conn_id);
    if (done != ended.end())
      ReportOpen(s, 0, status, done->second.first, done->second.second);
  }
}

// The link is up and its services resolved: the waiting connections open.
void OpenWaiting(Session* s, const std::string& device_path) {
  RemoteLink* link = FindLink(s, device_path);
  if (link == nullptr || link->waiting.empty()) return;
  // LoseLink raises the generation. If the link drops while the listing is under way, say from 3
  // to 4, the reply sees the difference and leaves the waiting list to whatever LoseLink decided.
  const uint64_t generation = link->generation;
  ListAttributes(s, device_path, [s, device_path, generation](bool ok) {
    RemoteLink* again = FindLink(s, device_path);
    if (again == nullptr || again->generation != generation) return;
    if (!ok) {
      FailWaiting(s, again, kLinkLost);
      return;
    }
    std::vector<int> waiting;
    // The list is taken when the reply arrives, so connects that joined during the listing open
    // with it. If two listings overlap, the second finds the list empty and reports nothing.
    waiting.swap(again->waiting);
    for (int conn_id : waiting) {
      ClientConnection* c = FindConnection(s, conn_id);
      if (c == nullptr) continue;
      c->open = true;
      // The mirror is updated before open_cb is queued, so the connection is already recorded as
      // open when the client hears of it.
      s->MirrorConnection(conn_id, c->client_if, c->address, true);
      ReportOpen(s, conn_id, 0, c->client_if, c->address);
    }
  });
}

// Whether Device1.Connect failed only because another client of the stack
// is connecting the device already: src/device.c dev_connect answers a
// low-energy attempt while one is under way (device_connect_le: dev->att_io
// set, -EALREADY) with Failed "Operation already in progress", and the
// classic path (connect_profiles) with InProgress.
bool ConnectingElsewhere(const sd_bus_error* error) {
  if (error == nullptr) return false;
  if (sd_bus_error_has_name(error, "org.bluez.Error.InProgress")) return true;
  return sd_bus_error_has_name(error, "org.bluez.Error.Failed") &&
         error->message != nullptr &&
         strcmp(error->message, "Operation already in progress") == 0;
}

void ConnectLink(Session* s, const std::string& device_path) {
  RemoteLink* link = FindLink(s, device_path);
  if (link == nullptr || link->connecting) return;
  link->connecting = true;
  s->Call(
      device_path, kDeviceIface, "Connect", "Device1.Connect of " + device_path,
      nullptr, [s, device_path](sd_bus_message*, const sd_bus_error* error) {
        RemoteLink* again = FindLink(s, device_path);
        if (again == nullptr) return;
        again->connecting = false;
        const bool elsewhere = ConnectingElsewhere(error);
        if (error != nullptr && !elsewhere &&
            !sd_bus_error_has_name(error, "org.bluez.Error.AlreadyConnected")) {
          FailWaiting(s, again, kLinkLost);
          return;
        }
        // Another client's attempt brings the link up: Connected and
        // ServicesResolved open the waiting connections
        // (GattDeviceChanged), as they do after this bridge's own.
        if (!elsewhere) again->connected = true;
        if (again->connected && again->resolved) {
          OpenWaiting(s, device_path);
          return;
        }
        // The services resolve after the link is up; bounded.
        const uint64_t generation = again->generation;
        s->After(s->settings().timeout_ms, [s, device_path, generation] {
          RemoteLink* late = FindLink(s, device_path);
          if (late == nullptr || late->generation != generation ||
              (late->connected && late->resolved) || late->waiting.empty()) {
            return;
          }
          LOG_WARN(kLogTag,
                   "connect to %s failed: the stack did not bring the "
                   "link up with the device's services resolved "
                   "(Connected, ServicesResolved) within %u ms",
                   device_path.c_str(), s->settings().timeout_ms);
          FailWaiting(s, late, kLinkLost);
        });
      });
}

// The link went down: every connection on it closes, failing its requests
// first (rule 14).
void LoseLink(Session* s, const std::string& device_path, int status) {
  RemoteLink* link = FindLink(s, device_path);
  if (link == nullptr) return;
  const bool asked = link->disconnecting;
  link->connected = false;
  link->resolved = false;
  link->disconnecting = false;
  link->subscribers.clear();
  link->reads.clear();
  // The writes that hold or wait for an attribute fail with their
  // connections.
  link->writing.clear();
  link->write_waiters.clear();
  ++link->generation;
  std::vector<int> open;
  for (const auto& entry : s->connections) {
    if (entry.second->device_path == device_path && entry.second->open) {
      open.push_back(entry.first);
    }
  }
  for (int conn_id : open) CloseConnection(s, conn_id, status, false, true);
  link = FindLink(s, device_path);
  if (link == nullptr || link->waiting.empty()) return;
  // Connections asked for while this bridge's disconnect was on its way
  // connect again; others waiting for a link that failed fail.
  if (asked) {
    ConnectLink(s, device_path);
  } else if (!link->connecting) {
    FailWaiting(s, link, status);
  }
}

}  // namespace

// --- Bus thread. ---

void GattDeviceChanged(Session* s, const std::string& path,
                       const PropertyMap& changed) {
  RemoteLink* link = FindLink(s, path);
  if (link == nullptr) return;
  auto connected = changed.find("Connected");
  if (connected != changed.end()) {
    // A lost link ends the handling here. LoseLink has reset `resolved` itself, so a
    // ServicesResolved in the same change needs no separate treatment. A link that was neither up
    // nor awaited has nothing to close.
    if (connected->second.number == 0) {
      if (link->connected || !link->waiting.empty())
        LoseLink(s, path, kLinkLost);
      return;
    }
    // Connected is applied before ServicesResolved, so a single change that carries both can open
    // the waiting connections at once.
    link->connected = true;
  }
  auto resolved = changed.find("ServicesResolved");
  if (resolved != changed.end()) {
    link->resolved = resolved->second.number != 0;
    // During a pending Connect the opening is left to the reply handler in ConnectLink, which
    // checks `resolved`.
    if (link->resolved && link->connected && !link->connecting)
      OpenWaiting(s, path);
  }
}

namespace {

// The link whose device holds the object at `path`, when its connections
// are open (the objects of a connect in progress are listed at open).
RemoteLink* OpenLinkOf(Session* s, const std::string& path) {
  for (auto& entry : s->links) {
    RemoteLink& link = entry.second;
    // The comparison includes the slash after the device path, so a device whose path is only the
    // beginning of another's does not claim the other's objects.
    if (path.compare(0, entry.first.size() + 1, entry.first + "/") != 0)
      continue;
    if (!link.connected || !link.resolved) return nullptr;
    return &link;
  }
  return nullptr;
}

// Returns ids rather than iterators, so callers can work through the list without depending on the
// session's map staying unchanged.
std::vector<int> OpenConnections(Session* s, const std::string& device_path) {
  std::vector<int> ids;
  for (const auto& entry : s->connections) {
    if (entry.second->device_path == device_path && entry.second->open)
      ids.push_back(entry.first);
  }
  return ids;
}

}  // namespace

void GattServiceRemoved(Session* s, const std::string& path) {
  RemoteLink* link = OpenLinkOf(s, path);
  if (link == nullptr) return;
  auto found = link->by_path.find(path);
  // Only paths from the last listing are known. The removal of an object that was not listed is
  // ignored.
  if (found == link->by_path.end()) return;
  // Both ends are copied out because the loop below erases the service's own entry.
  const uint16_t start = found->second;
  const uint16_t end = link->attributes[start].end;
  for (auto it = link->attributes.begin(); it != link->attributes.end();) {
    if (it->second.service == start) {
      link->by_path.erase(it->second.path);
      // The subscription goes without a StopNotify, because the object that would receive the call
      // has been removed.
      link->subscribers.erase(it->first);
      it = link->attributes.erase(it);
    } else {
      ++it;
    }
  }
  for (int conn_id : OpenConnections(s, link->device_path)) {
    ClientConnection* c = FindConnection(s, conn_id);
    c->db.erase(std::remove_if(c->db.begin(), c->db.end(),
                               [start, end](const btgatt_db_element_t& e) {
                                 return e.attribute_handle >= start &&
                                        e.attribute_handle <= end;
                               }),
                c->db.end());
    // The loop stops on equality instead of testing h <= end. With end at 0xFFFF that test would
    // hold for every uint16_t value, and h would wrap to 0 and run on.
    for (uint16_t h = start;; ++h) {
      c->notify.erase(h);
      if (h == end) break;
    }
    s->DeliverClient(
        [conn_id, start, end](const btgatt_client_callbacks_t& cb) {
          if (cb.services_removed_cb != nullptr)
            cb.services_removed_cb(conn_id, start, end);
        });
  }
}

void GattServiceAdded(Session* s, const std::string& path) {
  RemoteLink* link = OpenLinkOf(s, path);
  // A service that is already in the table came with an earlier listing and has been accounted
  // for.
  if (link == nullptr || link->by_path.count(path) != 0) return;
  // The stack exports a service with its characteristics and descriptors
  // at once: a listing now holds all of it.
  const std::string device_path = link->device_path;
  // The handles known before the new listing. ListAttributes replaces the whole table, so the
  // difference can only be taken against a copy made now.
  std::set<uint16_t> known;
  for (const auto& entry : link->attributes) known.insert(entry.first);
  const uint64_t generation = link->generation;
  ListAttributes(s, device_path, [s, device_path, known, generation](bool ok) {
    RemoteLink* again = FindLink(s, device_path);
    if (!ok || again == nullptr || again->generation != generation) return;
    std::vector<btgatt_db_element_t> added;
    for (const btgatt_db_element_t& e : Database(*again, nullptr)) {
      // If handles up to 9 were known and the listing also holds 10, 11 and 12, those three are
      // added, and the loop below renumbers their ids to 1, 2 and 3.
      if (known.count(e.attribute_handle) == 0) added.push_back(e);
    }
    if (added.empty()) return;
    for (size_t i = 0; i < added.size(); ++i)
      added[i].id = static_cast<int>(i) + 1;
    for (int conn_id : OpenConnections(s, device_path)) {
      ClientConnection* c = FindConnection(s, conn_id);
      // A connection that has not searched keeps its empty database. One that has is rebuilt
      // through the filter of its last search, so get_gatt_db goes on showing the same selection.
      if (c->searched)
        c->db = Database(*again, c->filtered ? &c->filter : nullptr);
      s->DeliverClient([conn_id, added](const btgatt_client_callbacks_t& cb) {
        std::vector<btgatt_db_element_t> copy = added;
        if (cb.services_added_cb != nullptr) {
          cb.services_added_cb(conn_id, copy.data(),
                               static_cast<int>(copy.size()));
        }
      });
    }
  });
}

void GattCloseAllConnections(Session* s) {
  std::vector<std::string> paths;
  for (const auto& entry : s->links) paths.push_back(entry.first);
  for (const std::string& path : paths) {
    RemoteLink* link = FindLink(s, path);
    if (link == nullptr) continue;
    // With the flag cleared, LoseLink takes the link as lost and does not send a new Connect for
    // the connections that wait on it.
    link->disconnecting = false;
    LoseLink(s, path, kLinkLost);
    link = FindLink(s, path);
    // LoseLink leaves the waiting list alone while a Connect is pending, so what remains is failed
    // here.
    if (link != nullptr) FailWaiting(s, link, kLinkLost);
  }
}

void GattCloseClientConnections(Session* s, int client_if) {
  std::vector<int> ids;
  for (const auto& entry : s->connections) {
    if (entry.second->client_if == client_if) ids.push_back(entry.first);
  }
  // Works from a list of ids, because both branches erase from the connections map.
  for (int conn_id : ids) {
    ClientConnection* c = FindConnection(s, conn_id);
    if (c == nullptr) continue;
    if (!c->open) {
      RemoteLink* link = FindLink(s, c->device_path);
      if (link != nullptr) {
        // Removed from the waiting list first, so that a later open or failure of the link does
        // not come across an id whose connection is gone.
        link->waiting.erase(
            std::remove(link->waiting.begin(), link->waiting.end(), conn_id),
            link->waiting.end());
      }
      // Copied before the erase, which destroys the connection that `c` points to.
      const bt_bdaddr_t address = c->address;
      s->connections.erase(conn_id);
      ReportOpen(s, 0, kLinkLost, client_if, address);
      continue;
    }
    // Status 0 marks a close that was asked for. The link itself goes down only if no other
    // client's connection uses it.
    CloseConnection(s, conn_id, 0, true, true);
  }
}

void GattClearConnections(Session* s) {
  std::vector<int> ids;
  for (const auto& entry : s->connections) ids.push_back(entry.first);
  // Closes without any report: the requests are dropped and neither their callbacks nor close_cb
  // are called. Device links are disconnected only while there is a bus to send the request on.
  for (int conn_id : ids)
    CloseConnection(s, conn_id, 0, s->bus() != nullptr, false);
  s->connections.clear();
  for (auto& entry : s->links) entry.second.waiting.clear();
}

// --- Operations (caller's thread). ---

namespace {
void ConnectNow(Session* s, int client_if, const bt_bdaddr_t& address,
                bool looked_again);
}  // namespace

bt_status_t GattConnect(Session* s, int client_if, const bt_bdaddr_t& address) {
  // The client is checked on the caller's thread so that a bad id is refused by the return value.
  // Failures found later, in ConnectNow, arrive through open_cb with connection id 0.
  if (!s->KnowsClient(client_if)) {
    LOG_WARN(kLogTag, "connect refused: no client %d", client_if);
    return BT_STATUS_PARM_INVALID;
  }
  return s->Post("connect", [s, client_if, address] {
    ConnectNow(s, client_if, address, false);
  });
}

namespace {

void ConnectNow(Session* s, int client_if, const bt_bdaddr_t& address,
                bool looked_again) {
  {
    std::string path;
    for (const auto& entry : s->devices) {
      if (memcmp(entry.second.address.address, address.address, 6) == 0)
        path = entry.first;
    }
    // The flag limits this to one more look. The second call comes with looked_again set, and if
    // the device is still unknown the connect fails.
    if (path.empty() && !looked_again) {
      // The stack may have announced the device a moment ago: a round trip
      // to it has every signal it sent before in our hands.
      s->GetProperty(
          s->adapter_path, kAdapterIface, "Address",
          [s, client_if, address](sd_bus_message*, const sd_bus_error*) {
            ConnectNow(s, client_if, address, true);
          });
      return;
    }
    if (path.empty()) {
      LOG_WARN(kLogTag,
               "connect of client %d to %s failed: the stack knows no such "
               "device (discover it "
               "first)",
               client_if, AddressText(address).c_str());
      ReportOpen(s, 0, kLinkLost, client_if, address);
      return;
    }
    for (const auto& entry : s->connections) {
      const ClientConnection& c = *entry.second;
      // One connection per client and device. A repeated connect reuses the existing id and
      // creates no second entry.
      if (c.client_if != client_if || c.device_path != path) continue;
      if (c.open) {
        ReportOpen(s, c.id, 0, client_if, address);
      } else {
        // Still opening: this connect is answered with it.
        s->links[path].waiting.push_back(c.id);
      }
      return;
    }
    auto c = std::make_unique<ClientConnection>();
    c->id = s->next_conn_id++;
    c->client_if = client_if;
    c->address = address;
    c->device_path = path;
    const int conn_id = c->id;
    s->connections[conn_id] = std::move(c);
    RemoteLink& link = s->links[path];
    // An empty device_path marks an entry that operator[] has just created. Its state is taken
    // from the device's last known properties, because GattDeviceChanged ignores changes for
    // devices that have no link entry.
    if (link.device_path.empty()) {
      link.device_path = path;
      const PropertyMap& props = s->devices[path].props;
      link.connected = Flag(props, "Connected");
      link.resolved = Flag(props, "ServicesResolved");
    }
    // Queued before the state is examined, as OpenWaiting returns at once when nobody is waiting.
    link.waiting.push_back(conn_id);
    // LoseLink starts a new Connect once the disconnect has completed, and the reply to a pending
    // Connect opens everyone who waits.
    if (link.disconnecting || link.connecting)
      return;  // connects when that ends
    // A link that is connected but not yet resolved matches neither branch; GattDeviceChanged
    // opens the connection when ServicesResolved arrives.
    if (link.connected && link.resolved) {
      OpenWaiting(s, path);
    } else if (!link.connected) {
      ConnectLink(s, path);
    }
  }
}

}  // namespace

bt_status_t GattDisconnect(Session* s, int client_if,
                           const bt_bdaddr_t& address, int conn_id) {
  // The id alone is not enough: it must also be the one this client holds to this address, so a
  // client cannot close another client's connection.
  if (!s->KnowsConnection(conn_id) ||
      s->ConnectionOf(client_if, address) != conn_id) {
    LOG_WARN(kLogTag,
             "disconnect refused: client %d has no connection %d to %s",
             client_if, conn_id, AddressText(address).c_str());
    return BT_STATUS_PARM_INVALID;
  }
  return s->Post("disconnect", [s, conn_id] {
    // The connection may have closed between the check above and the moment this runs.
    if (FindConnection(s, conn_id) == nullptr)
      return;  // closed already, and reported
    CloseConnection(s, conn_id, 0, true, true);
  });
}

}  // namespace bt_bluez
