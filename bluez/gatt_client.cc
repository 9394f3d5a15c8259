// The GATT client: connections over the stack's Device1 links, the remote
// database from its objects, reads, writes and notifications.
#include "gatt_client.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "platform/log.h"
#include "properties.h"
#include "session.h"

namespace bt_bluez {
namespace {

// A link lost under a connection, or a request the stack could not place:
// nothing better fits (rule 11).
constexpr int kLinkLost = BTGATT_ERROR_UNLIKELY;

ClientConnection* FindConnection(Session* s, int conn_id) {
  auto it = s->connections.find(conn_id);
  return it == s->connections.end() ? nullptr : it->second.get();
}

RemoteLink* FindLink(Session* s, const std::string& path) {
  auto it = s->links.find(path);
  return it == s->links.end() ? nullptr : &it->second;
}

bool Flag(const PropertyMap& props, const char* name) {
  auto it = props.find(name);
  return it != props.end() && it->second.number != 0;
}

// The handle in the last element of a stack object path ("char001e").
bool HandleOfPath(const std::string& path, const char* prefix,
                  uint16_t* handle) {
  const size_t slash = path.rfind('/');
  const std::string last =
      path.substr(slash == std::string::npos ? 0 : slash + 1);
  const size_t n = strlen(prefix);
  if (last.compare(0, n, prefix) != 0 || last.size() != n + 4) return false;
  char* end = nullptr;
  const unsigned long value = strtoul(last.c_str() + n, &end, 16);
  if (end == nullptr || *end != '\0' || value == 0 || value > 0xFFFF)
    return false;
  *handle = static_cast<uint16_t>(value);
  return true;
}

uint8_t PropertiesOfFlags(const std::vector<std::string>& flags) {
  static const char* const kBits[] = {"broadcast",
                                      "read",
                                      "write-without-response",
                                      "write",
                                      "notify",
                                      "indicate",
                                      "authenticated-signed-writes",
                                      "extended-properties"};
  uint8_t properties = 0;
  for (const std::string& flag : flags) {
    for (int bit = 0; bit < 8; ++bit) {
      if (flag == kBits[bit]) properties |= static_cast<uint8_t>(1 << bit);
    }
  }
  return properties;
}

// --- Reports. ---

void ReportOpen(Session* s, int conn_id, int status, int client_if,
                const bt_bdaddr_t& address) {
  s->DeliverClient([=](const btgatt_client_callbacks_t& cb) {
    bt_bdaddr_t copy = address;
    if (cb.open_cb != nullptr) cb.open_cb(conn_id, status, client_if, &copy);
  });
}

void ReportClose(Session* s, int conn_id, int status, int client_if,
                 const bt_bdaddr_t& address) {
  s->DeliverClient([=](const btgatt_client_callbacks_t& cb) {
    bt_bdaddr_t copy = address;
    if (cb.close_cb != nullptr) cb.close_cb(conn_id, status, client_if, &copy);
  });
}

void ReportRead(Session* s, int conn_id, bool descriptor, int status,
                uint16_t handle, const std::vector<uint8_t>& value) {
  s->DeliverClient([=](const btgatt_client_callbacks_t& cb) {
    btgatt_read_params_t params{};
    params.handle = handle;
    params.status = static_cast<uint8_t>(status);
    const size_t n = std::min<size_t>(value.size(), BTGATT_MAX_ATTR_LEN);
    params.value_len = static_cast<uint16_t>(n);
    if (n > 0) memcpy(params.value, value.data(), n);
    auto entry = descriptor ? cb.read_descriptor_cb : cb.read_characteristic_cb;
    if (entry != nullptr) entry(conn_id, status, &params);
  });
}

void ReportWrite(Session* s, int conn_id, bool descriptor, int status,
                 uint16_t handle) {
  s->DeliverClient([=](const btgatt_client_callbacks_t& cb) {
    auto entry =
        descriptor ? cb.write_descriptor_cb : cb.write_characteristic_cb;
    if (entry != nullptr) entry(conn_id, status, handle);
  });
}

void ReportRegistration(Session* s, int conn_id, bool on, int status,
                        uint16_t handle) {
  s->DeliverClient([=](const btgatt_client_callbacks_t& cb) {
    if (cb.register_for_notification_cb != nullptr) {
      cb.register_for_notification_cb(conn_id, on ? 1 : 0, status, handle);
    }
  });
}

// --- A connection's requests, one at a time (rule 15). ---

void RunNext(Session* s, int conn_id);

// The request in flight (serial) is answered: the next one goes.
void Finish(Session* s, int conn_id, uint64_t serial) {
  ClientConnection* c = FindConnection(s, conn_id);
  if (c == nullptr || !c->busy || c->serial != serial) return;
  c->busy = false;
  c->queue.pop_front();
  RunNext(s, conn_id);
}

// Whether the reply of request `serial` still belongs to a live request.
bool Current(Session* s, int conn_id, uint64_t serial) {
  ClientConnection* c = FindConnection(s, conn_id);
  return c != nullptr && c->busy && c->serial == serial;
}

void RunNext(Session* s, int conn_id) {
  ClientConnection* c = FindConnection(s, conn_id);
  if (c == nullptr || c->busy || c->queue.empty()) return;
  c->busy = true;
  ++c->serial;
  c->queue.front().start(c->serial);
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
    request.fail(kLinkLost);
    return;
  }
  c->queue.push_back(std::move(request));
  RunNext(s, conn_id);
}

// Ends a connection: every request it has fails, its subscriptions go, then
// close_cb. The stack's link is disconnected when `disconnect_link` and no
// other connection uses it.
void CloseConnection(Session* s, int conn_id, int status, bool disconnect_link,
                     bool report) {
  auto it = s->connections.find(conn_id);
  if (it == s->connections.end()) return;
  std::unique_ptr<ClientConnection> c = std::move(it->second);
  s->connections.erase(it);
  s->MirrorConnection(conn_id, 0, c->address, false);
  for (ClientRequest& request : c->queue) {
    if (report) request.fail(status);
  }
  c->queue.clear();
  RemoteLink* link = FindLink(s, c->device_path);
  if (link != nullptr) {
    link->waiting.erase(
        std::remove(link->waiting.begin(), link->waiting.end(), conn_id),
        link->waiting.end());
    for (uint16_t handle : c->notify) {
      auto subscribed = link->subscribers.find(handle);
      if (subscribed == link->subscribers.end()) continue;
      subscribed->second.erase(conn_id);
      if (!subscribed->second.empty() || !link->connected) continue;
      link->subscribers.erase(subscribed);
      auto attribute = link->attributes.find(handle);
      if (attribute == link->attributes.end()) continue;
      s->Call(attribute->second.path, kCharacteristicIface, "StopNotify",
              "GattCharacteristic1.StopNotify on " + attribute->second.path,
              nullptr, nullptr);
    }
  }
  if (report && c->open)
    ReportClose(s, conn_id, status, c->client_if, c->address);
  if (link == nullptr || !disconnect_link || !link->connected) return;
  for (const auto& other : s->connections) {
    if (other.second->device_path == c->device_path) return;
  }
  link->disconnecting = true;
  const std::string path = c->device_path;
  s->Call(path, kDeviceIface, "Disconnect", "Device1.Disconnect of " + path,
          nullptr, [s, path](sd_bus_message*, const sd_bus_error* error) {
            RemoteLink* again = FindLink(s, path);
            if (again != nullptr && error != nullptr)
              again->disconnecting = false;
          });
}

// --- The remote database. ---

// The attribute table of a device as read from the stack's objects.
struct AttributeTable {
  std::map<uint16_t, RemoteAttribute> attributes;
  std::map<std::string, uint16_t> by_path;
  // Characteristics and descriptors name their parent by path.
  std::map<std::string, std::string> parent;
};

// Adds the stack's object at `path` with interface `iface` to `table` if it
// is a service, characteristic or descriptor with a handle and a UUID.
void AddAttribute(AttributeTable* table, const char* path, const char* iface,
                  const PropertyMap& props) {
  RemoteAttribute a;
  a.path = path;
  const char* kind_prefix = nullptr;
  const char* parent_key = nullptr;
  if (strcmp(iface, kGattServiceIface) == 0) {
    kind_prefix = "service";
    a.type = Flag(props, "Primary") ? BTGATT_DB_PRIMARY_SERVICE
                                    : BTGATT_DB_SECONDARY_SERVICE;
  } else if (strcmp(iface, kCharacteristicIface) == 0) {
    kind_prefix = "char";
    parent_key = "Service";
    a.type = BTGATT_DB_CHARACTERISTIC;
    auto flags = props.find("Flags");
    if (flags != props.end())
      a.properties = PropertiesOfFlags(flags->second.list);
  } else if (strcmp(iface, kDescriptorIface) == 0) {
    kind_prefix = "desc";
    parent_key = "Characteristic";
    a.type = BTGATT_DB_DESCRIPTOR;
  } else {
    return;
  }
  auto uuid = props.find("UUID");
  if (!HandleOfPath(a.path, kind_prefix, &a.handle) || uuid == props.end() ||
      !ParseUuid(uuid->second.text, &a.uuid)) {
    LOG_WARN(kLogTag, "skipping the stack's GATT object %s: no handle or UUID",
             a.path.c_str());
    return;
  }
  // The value follows the characteristic's declaration.
  if (a.type == BTGATT_DB_CHARACTERISTIC) {
    if (a.handle == 0xFFFF) return;
    ++a.handle;
  }
  if (parent_key != nullptr) {
    auto p = props.find(parent_key);
    table->parent[a.path] = p != props.end() ? p->second.text : std::string();
  }
  table->by_path[a.path] = a.handle;
  table->attributes[a.handle] = a;
}

// Reads a GetManagedObjects reply into `table`, keeping the objects under
// `device_path`. Returns a negative errno when the reply cannot be read.
int ReadAttributeTable(sd_bus_message* m, const std::string& device_path,
                       AttributeTable* table) {
  const std::string prefix = device_path + "/";
  int r = sd_bus_message_enter_container(m, 'a', "{oa{sa{sv}}}");
  while (r > 0 &&
         (r = sd_bus_message_enter_container(m, 'e', "oa{sa{sv}}")) > 0) {
    const char* path = nullptr;
    if ((r = sd_bus_message_read(m, "o", &path)) < 0) break;
    const bool ours = strncmp(path, prefix.c_str(), prefix.size()) == 0;
    if ((r = sd_bus_message_enter_container(m, 'a', "{sa{sv}}")) < 0) break;
    while ((r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
      const char* iface = nullptr;
      if ((r = sd_bus_message_read(m, "s", &iface)) < 0) break;
      PropertyMap props;
      if ((r = ReadProperties(m, &props)) < 0) break;
      if ((r = sd_bus_message_exit_container(m)) < 0) break;
      if (ours) AddAttribute(table, path, iface, props);
    }
    if (r < 0) break;
    sd_bus_message_exit_container(m);
    r = sd_bus_message_exit_container(m);
  }
  return r;
}

// Each attribute's service: a characteristic's parent, or its
// characteristic's parent; then each service's last handle.
void LinkServices(AttributeTable* table) {
  for (auto& entry : table->attributes) {
    RemoteAttribute& a = entry.second;
    if (a.type == BTGATT_DB_PRIMARY_SERVICE ||
        a.type == BTGATT_DB_SECONDARY_SERVICE) {
      a.service = a.end = a.handle;
      continue;
    }
    std::string owner = table->parent[a.path];
    if (a.type == BTGATT_DB_DESCRIPTOR) owner = table->parent[owner];
    auto service = table->by_path.find(owner);
    a.service = service != table->by_path.end() ? service->second : 0;
  }
  for (auto& entry : table->attributes) {
    RemoteAttribute& a = entry.second;
    auto service = table->attributes.find(a.service);
    if (a.service == 0 || service == table->attributes.end()) continue;
    service->second.end = std::max(service->second.end, a.handle);
  }
}

// Lists the stack's GATT objects under the link's device into its
// attribute table; `done` gets whether that worked.
void ListAttributes(Session* s, const std::string& device_path,
                    const std::function<void(bool)>& done) {
  s->Call("/", kObjectManagerIface, "GetManagedObjects",
          "ObjectManager.GetManagedObjects (the GATT objects of " +
              device_path + ")",
          nullptr,
          [s, device_path, done](sd_bus_message* m, const sd_bus_error* error) {
            RemoteLink* link = FindLink(s, device_path);
            if (link == nullptr) return;
            if (error != nullptr) {
              done(false);
              return;
            }
            AttributeTable table;
            const int r = ReadAttributeTable(m, device_path, &table);
            if (r < 0) {
              LOG_WARN(kLogTag, "cannot read the GATT objects of %s: %s",
                       device_path.c_str(), strerror(-r));
              done(false);
              return;
            }
            LinkServices(&table);
            link->attributes = std::move(table.attributes);
            link->by_path = std::move(table.by_path);
            done(true);
          });
}

// The database in the order get_gatt_db lists it: each service, then its
// characteristics, each followed by its descriptors, by handle.
std::vector<btgatt_db_element_t> Database(const RemoteLink& link,
                                          const bt_uuid_t* filter) {
  std::vector<btgatt_db_element_t> db;
  for (const auto& entry : link.attributes) {
    const RemoteAttribute& service = entry.second;
    if (service.type != BTGATT_DB_PRIMARY_SERVICE &&
        service.type != BTGATT_DB_SECONDARY_SERVICE) {
      continue;
    }
    if (filter != nullptr && memcmp(filter->uu, service.uuid.uu, 16) != 0)
      continue;
    for (const auto& member : link.attributes) {
      const RemoteAttribute& a = member.second;
      if (a.service != service.handle) continue;
      btgatt_db_element_t e{};
      e.id = static_cast<int>(db.size()) + 1;
      e.uuid = a.uuid;
      e.type = a.type;
      e.attribute_handle = a.handle;
      e.start_handle = a.handle;
      e.end_handle =
          a.type == BTGATT_DB_CHARACTERISTIC || a.type == BTGATT_DB_DESCRIPTOR
              ? a.handle
              : a.end;
      e.properties = a.properties;
      db.push_back(e);
    }
  }
  return db;
}

// --- Opening. ---

void FailWaiting(Session* s, RemoteLink* link, int status) {
  std::vector<int> waiting;
  waiting.swap(link->waiting);
  // A connection asked for twice while pending waits twice: each connect
  // gets its open_cb.
  std::map<int, std::pair<int, bt_bdaddr_t>> ended;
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
  const uint64_t generation = link->generation;
  ListAttributes(s, device_path, [s, device_path, generation](bool ok) {
    RemoteLink* again = FindLink(s, device_path);
    if (again == nullptr || again->generation != generation) return;
    if (!ok) {
      FailWaiting(s, again, kLinkLost);
      return;
    }
    std::vector<int> waiting;
    waiting.swap(again->waiting);
    for (int conn_id : waiting) {
      ClientConnection* c = FindConnection(s, conn_id);
      if (c == nullptr) continue;
      c->open = true;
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
    if (connected->second.number == 0) {
      if (link->connected || !link->waiting.empty())
        LoseLink(s, path, kLinkLost);
      return;
    }
    link->connected = true;
  }
  auto resolved = changed.find("ServicesResolved");
  if (resolved != changed.end()) {
    link->resolved = resolved->second.number != 0;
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
    if (path.compare(0, entry.first.size() + 1, entry.first + "/") != 0)
      continue;
    if (!link.connected || !link.resolved) return nullptr;
    return &link;
  }
  return nullptr;
}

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
  if (found == link->by_path.end()) return;
  const uint16_t start = found->second;
  const uint16_t end = link->attributes[start].end;
  for (auto it = link->attributes.begin(); it != link->attributes.end();) {
    if (it->second.service == start) {
      link->by_path.erase(it->second.path);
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
  if (link == nullptr || link->by_path.count(path) != 0) return;
  // The stack exports a service with its characteristics and descriptors
  // at once: a listing now holds all of it.
  const std::string device_path = link->device_path;
  std::set<uint16_t> known;
  for (const auto& entry : link->attributes) known.insert(entry.first);
  const uint64_t generation = link->generation;
  ListAttributes(s, device_path, [s, device_path, known, generation](bool ok) {
    RemoteLink* again = FindLink(s, device_path);
    if (!ok || again == nullptr || again->generation != generation) return;
    std::vector<btgatt_db_element_t> added;
    for (const btgatt_db_element_t& e : Database(*again, nullptr)) {
      if (known.count(e.attribute_handle) == 0) added.push_back(e);
    }
    if (added.empty()) return;
    for (size_t i = 0; i < added.size(); ++i)
      added[i].id = static_cast<int>(i) + 1;
    for (int conn_id : OpenConnections(s, device_path)) {
      ClientConnection* c = FindConnection(s, conn_id);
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

void GattCharacteristicChanged(Session* s, const std::string& path,
                               const PropertyMap& changed) {
  auto value = changed.find("Value");
  if (value == changed.end() || value->second.type != 'B') return;
  for (auto& entry : s->links) {
    RemoteLink& link = entry.second;
    auto handle = link.by_path.find(path);
    if (handle == link.by_path.end()) continue;
    // The stack also changes Value with the answer to a read: that is the
    // read's, not a notification.
    auto read = link.reads.find(handle->second);
    if (read != link.reads.end() && read->second > 0) return;
    auto subscribed = link.subscribers.find(handle->second);
    if (subscribed == link.subscribers.end()) return;
    auto attribute = link.attributes.find(handle->second);
    // The API does not say which of the two came: a characteristic that
    // notifies is taken to have notified.
    const bool is_notify = attribute == link.attributes.end() ||
                           (attribute->second.properties & 0x10) != 0;
    const std::vector<uint8_t> bytes = value->second.bytes;
    const uint16_t value_handle = handle->second;
    for (int conn_id : std::set<int>(subscribed->second)) {
      ClientConnection* c = FindConnection(s, conn_id);
      if (c == nullptr || c->notify.count(value_handle) == 0) continue;
      const bt_bdaddr_t address = c->address;
      s->DeliverClient([conn_id, address, value_handle, is_notify,
                        bytes](const btgatt_client_callbacks_t& cb) {
        if (cb.notify_cb == nullptr) return;
        btgatt_notify_params_t params{};
        params.bda = address;
        params.handle = value_handle;
        params.is_notify = is_notify ? 1 : 0;
        const size_t n = std::min<size_t>(bytes.size(), BTGATT_MAX_ATTR_LEN);
        params.len = static_cast<uint16_t>(n);
        if (n > 0) memcpy(params.value, bytes.data(), n);
        cb.notify_cb(conn_id, &params);
      });
    }
    return;
  }
}

void GattCloseAllConnections(Session* s) {
  std::vector<std::string> paths;
  for (const auto& entry : s->links) paths.push_back(entry.first);
  for (const std::string& path : paths) {
    RemoteLink* link = FindLink(s, path);
    if (link == nullptr) continue;
    link->disconnecting = false;
    LoseLink(s, path, kLinkLost);
    link = FindLink(s, path);
    if (link != nullptr) FailWaiting(s, link, kLinkLost);
  }
}

void GattCloseClientConnections(Session* s, int client_if) {
  std::vector<int> ids;
  for (const auto& entry : s->connections) {
    if (entry.second->client_if == client_if) ids.push_back(entry.first);
  }
  for (int conn_id : ids) {
    ClientConnection* c = FindConnection(s, conn_id);
    if (c == nullptr) continue;
    if (!c->open) {
      RemoteLink* link = FindLink(s, c->device_path);
      if (link != nullptr) {
        link->waiting.erase(
            std::remove(link->waiting.begin(), link->waiting.end(), conn_id),
            link->waiting.end());
      }
      const bt_bdaddr_t address = c->address;
      s->connections.erase(conn_id);
      ReportOpen(s, 0, kLinkLost, client_if, address);
      continue;
    }
    CloseConnection(s, conn_id, 0, true, true);
  }
}

void GattClearConnections(Session* s) {
  std::vector<int> ids;
  for (const auto& entry : s->connections) ids.push_back(entry.first);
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
    if (link.device_path.empty()) {
      link.device_path = path;
      const PropertyMap& props = s->devices[path].props;
      link.connected = Flag(props, "Connected");
      link.resolved = Flag(props, "ServicesResolved");
    }
    link.waiting.push_back(conn_id);
    if (link.disconnecting || link.connecting)
      return;  // connects when that ends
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
  if (!s->KnowsConnection(conn_id) ||
      s->ConnectionOf(client_if, address) != conn_id) {
    LOG_WARN(kLogTag,
             "disconnect refused: client %d has no connection %d to %s",
             client_if, conn_id, AddressText(address).c_str());
    return BT_STATUS_PARM_INVALID;
  }
  return s->Post("disconnect", [s, conn_id] {
    if (FindConnection(s, conn_id) == nullptr)
      return;  // closed already, and reported
    CloseConnection(s, conn_id, 0, true, true);
  });
}

bt_status_t GattSearch(Session* s, int conn_id, const bt_uuid_t* filter) {
  if (!s->KnowsConnection(conn_id)) {
    LOG_WARN(kLogTag, "search_service refused: no connection %d", conn_id);
    return BT_STATUS_PARM_INVALID;
  }
  const bool filtered = filter != nullptr;
  const bt_uuid_t uuid = filtered ? *filter : bt_uuid_t{};
  return s->Post("search_service", [s, conn_id, filtered, uuid] {
    auto report = [s, conn_id](int status) {
      s->DeliverClient([conn_id, status](const btgatt_client_callbacks_t& cb) {
        if (cb.search_complete_cb != nullptr)
          cb.search_complete_cb(conn_id, status);
      });
    };
    ClientRequest request;
    request.fail = report;
    request.start = [s, conn_id, filtered, uuid, report](uint64_t serial) {
      ClientConnection* c = FindConnection(s, conn_id);
      const std::string path = c->device_path;
      // The stack discovered the services when it connected; the search
      // lists what it exported.
      ListAttributes(
          s, path, [s, conn_id, serial, filtered, uuid, path, report](bool ok) {
            if (!Current(s, conn_id, serial)) return;
            ClientConnection* again = FindConnection(s, conn_id);
            RemoteLink* link = FindLink(s, path);
            if (ok && link != nullptr) {
              again->db = Database(*link, filtered ? &uuid : nullptr);
              again->searched = true;
              again->filtered = filtered;
              again->filter = uuid;
            }
            report(ok ? 0 : kLinkLost);
            Finish(s, conn_id, serial);
          });
    };
    Enqueue(s, conn_id, std::move(request), "search_service");
  });
}

bt_status_t GattGetDb(Session* s, int conn_id) {
  if (!s->KnowsConnection(conn_id)) {
    LOG_WARN(kLogTag, "get_gatt_db refused: no connection %d", conn_id);
    return BT_STATUS_PARM_INVALID;
  }
  return s->Post("get_gatt_db", [s, conn_id] {
    auto report = [s, conn_id](const std::vector<btgatt_db_element_t>& db) {
      s->DeliverClient([conn_id, db](const btgatt_client_callbacks_t& cb) {
        std::vector<btgatt_db_element_t> copy = db;
        if (cb.get_gatt_db_cb != nullptr) {
          cb.get_gatt_db_cb(conn_id, copy.empty() ? nullptr : copy.data(),
                            static_cast<int>(copy.size()));
        }
      });
    };
    ClientRequest request;
    request.fail = [report](int) { report({}); };
    request.start = [s, conn_id, report](uint64_t serial) {
      report(FindConnection(s, conn_id)->db);
      Finish(s, conn_id, serial);
    };
    Enqueue(s, conn_id, std::move(request), "get_gatt_db");
  });
}

bt_status_t GattRead(Session* s, int conn_id, uint16_t handle,
                     bool descriptor) {
  const char* operation =
      descriptor ? "read_descriptor" : "read_characteristic";
  if (!s->KnowsConnection(conn_id)) {
    LOG_WARN(kLogTag, "%s refused: no connection %d", operation, conn_id);
    return BT_STATUS_PARM_INVALID;
  }
  return s->Post(operation, [s, conn_id, handle, descriptor, operation] {
    ClientRequest request;
    request.fail = [s, conn_id, descriptor, handle](int status) {
      ReportRead(s, conn_id, descriptor, status, handle, {});
    };
    request.start = [s, conn_id, handle, descriptor](uint64_t serial) {
      ClientConnection* c = FindConnection(s, conn_id);
      RemoteLink* link = FindLink(s, c->device_path);
      auto attribute = link != nullptr
                           ? link->attributes.find(handle)
                           : std::map<uint16_t, RemoteAttribute>::iterator();
      const btgatt_db_attribute_type_t wanted =
          descriptor ? BTGATT_DB_DESCRIPTOR : BTGATT_DB_CHARACTERISTIC;
      if (link == nullptr || attribute == link->attributes.end() ||
          attribute->second.type != wanted) {
        // The stack has no object for the handle: it has no such attribute.
        ReportRead(s, conn_id, descriptor, BTGATT_ERROR_INVALID_HANDLE, handle,
                   {});
        Finish(s, conn_id, serial);
        return;
      }
      const std::string path = attribute->second.path;
      const std::string device_path = c->device_path;
      const uint64_t generation = link->generation;
      if (!descriptor) ++link->reads[handle];
      s->Call(
          path, descriptor ? kDescriptorIface : kCharacteristicIface,
          "ReadValue",
          std::string(descriptor ? "GattDescriptor1" : "GattCharacteristic1") +
              ".ReadValue on " + path,
          [](sd_bus_message* m) {
            return sd_bus_message_append(m, "a{sv}", 0);
          },
          [s, conn_id, serial, handle, descriptor, device_path, generation](
              sd_bus_message* m, const sd_bus_error* error) {
            RemoteLink* again = FindLink(s, device_path);
            if (!descriptor && again != nullptr &&
                again->generation == generation && again->reads[handle] > 0) {
              --again->reads[handle];
            }
            if (!Current(s, conn_id, serial)) return;
            std::vector<uint8_t> value;
            int status = 0;
            if (error != nullptr) {
              status = AttStatusFromError(error);
            } else {
              const void* data = nullptr;
              size_t size = 0;
              if (sd_bus_message_read_array(m, 'y', &data, &size) < 0) {
                status = BTGATT_ERROR_UNLIKELY;
              } else if (size > 0) {
                const uint8_t* bytes = static_cast<const uint8_t*>(data);
                value.assign(bytes, bytes + size);
              }
            }
            ReportRead(s, conn_id, descriptor, status, handle, value);
            Finish(s, conn_id, serial);
          });
    };
    Enqueue(s, conn_id, std::move(request), operation);
  });
}

namespace {

// Stands in the link's subscribers for a configuration descriptor written
// on by a connection (no connection has id 0): it keeps the stack
// subscribed without registering anyone for notify_cb.
constexpr int kWrittenOn = 0;

// The stack allows one write at a time per characteristic or descriptor,
// shared by all its clients, and answers a second InProgress
// (src/gatt-client.c characteristic_write_value, descriptor_write_value:
// write_op). The bridge's connections are one client of the stack, so a
// write waits here until the attribute's previous write is answered. `go`
// runs holding the attribute; ReleaseAttribute passes it on.
void HoldAttribute(RemoteLink* link, uint16_t handle,
                   std::function<void()> go) {
  if (link->writing.insert(handle).second) {
    go();
    return;
  }
  link->write_waiters[handle].push_back(std::move(go));
}

void ReleaseAttribute(Session* s, const std::string& device_path,
                      uint64_t generation, uint16_t handle) {
  RemoteLink* link = FindLink(s, device_path);
  if (link == nullptr || link->generation != generation) return;
  auto waiters = link->write_waiters.find(handle);
  if (waiters == link->write_waiters.end() || waiters->second.empty()) {
    link->writing.erase(handle);
    if (waiters != link->write_waiters.end())
      link->write_waiters.erase(waiters);
    return;
  }
  std::function<void()> next = std::move(waiters->second.front());
  waiters->second.pop_front();
  next();
}

bool IsConfigurationDescriptor(const RemoteAttribute& a) {
  static const bt_uuid_t kCccd = {{0x00, 0x00, 0x29, 0x02, 0x00, 0x00, 0x10,
                                   0x00, 0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b,
                                   0x34, 0xfb}};
  return a.type == BTGATT_DB_DESCRIPTOR &&
         memcmp(a.uuid.uu, kCccd.uu, sizeof(kCccd.uu)) == 0;
}

// A write of a configuration descriptor (0x2902). The stack refuses it
// (src/gatt-client.c descriptor_write_value: NotPermitted "Write not
// permitted"; subscriptions go through StartNotify and StopNotify), so the
// bridge makes it one: a value that enables keeps the stack subscribed to
// the characteristic (StartNotify unless it is already), 0 lets go of that
// (StopNotify once nothing else of this bridge wants it). Registrations
// for notify_cb are register_for_notification's alone.
void WriteConfiguration(Session* s, int conn_id, uint64_t serial,
                        RemoteLink* link, const RemoteAttribute& descriptor,
                        const std::vector<uint8_t>& bytes) {
  auto done = [s, conn_id, serial, handle = descriptor.handle](int status) {
    if (!Current(s, conn_id, serial)) return;
    ReportWrite(s, conn_id, true, status, handle);
    Finish(s, conn_id, serial);
  };
  const std::string parent =
      descriptor.path.substr(0, descriptor.path.rfind('/'));
  auto chrc = link->by_path.find(parent);
  if (chrc == link->by_path.end()) {
    done(BTGATT_ERROR_INVALID_HANDLE);
    return;
  }
  if (bytes.size() != 2) {
    done(BTGATT_ERROR_INVALID_ATTRIBUTE_LENGTH);
    return;
  }
  const uint16_t value_handle = chrc->second;
  const bool on = (bytes[0] | bytes[1] << 8) != 0;
  std::set<int>& subscribers = link->subscribers[value_handle];
  const bool subscribed = !subscribers.empty();
  if (on) {
    if (subscribed) {
      subscribers.insert(kWrittenOn);
      done(0);
      return;
    }
  } else {
    subscribers.erase(kWrittenOn);
    if (!subscribers.empty() || !subscribed) {
      if (subscribers.empty()) link->subscribers.erase(value_handle);
      done(0);
      return;
    }
    link->subscribers.erase(value_handle);
  }
  const std::string device_path = link->device_path;
  const uint64_t generation = link->generation;
  s->Call(parent, kCharacteristicIface, on ? "StartNotify" : "StopNotify",
          std::string("GattCharacteristic1.") +
              (on ? "StartNotify" : "StopNotify") + " on " + parent +
              " (a write of its configuration descriptor)",
          nullptr,
          [s, on, device_path, generation, value_handle, done](
              sd_bus_message*, const sd_bus_error* error) {
            RemoteLink* again = FindLink(s, device_path);
            if (on && error == nullptr && again != nullptr &&
                again->generation == generation) {
              again->subscribers[value_handle].insert(kWrittenOn);
            }
            done(error != nullptr ? AttStatusFromError(error) : 0);
          });
}

// Sends the write of request `serial` on `conn_id`, holding the attribute.
void SendWrite(Session* s, int conn_id, uint64_t serial, RemoteLink* link,
               const RemoteAttribute& attribute, bool descriptor,
               int write_type, const std::vector<uint8_t>& bytes) {
  const std::string path = attribute.path;
  const uint16_t handle = attribute.handle;
  const std::string device_path = link->device_path;
  const uint64_t generation = link->generation;
  HoldAttribute(link, handle, [=] {
    if (!Current(s, conn_id, serial)) {
      // Failed while it waited (its connection closed).
      ReleaseAttribute(s, device_path, generation, handle);
      return;
    }
    // A characteristic's write request or command by the "type" option:
    // src/gatt-client.c characteristic_write_value makes exactly the named
    // procedure, whatever the properties (a long request as prepared
    // writes and an execute), so the remote answers with its own code; a
    // descriptor's write is always a request.
    const char* type =
        write_type == BTGATT_WRITE_TYPE_NO_RSP ? "command" : "request";
    s->Call(
        path, descriptor ? kDescriptorIface : kCharacteristicIface,
        "WriteValue",
        std::string(descriptor ? "GattDescriptor1" : "GattCharacteristic1") +
            ".WriteValue on " + path,
        [bytes, descriptor, type](sd_bus_message* m) {
          int r =
              sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
          if (r < 0) return r;
          if (descriptor) return sd_bus_message_append(m, "a{sv}", 0);
          return sd_bus_message_append(m, "a{sv}", 1, "type", "s", type);
        },
        [=](sd_bus_message*, const sd_bus_error* error) {
          ReleaseAttribute(s, device_path, generation, handle);
          if (!Current(s, conn_id, serial)) return;
          ReportWrite(s, conn_id, descriptor,
                      error != nullptr ? AttStatusFromError(error) : 0, handle);
          Finish(s, conn_id, serial);
        });
  });
}

}  // namespace

bt_status_t GattWrite(Session* s, int conn_id, uint16_t handle, bool descriptor,
                      int write_type, const uint8_t* value, size_t len) {
  const char* operation =
      descriptor ? "write_descriptor" : "write_characteristic";
  if (!s->KnowsConnection(conn_id)) {
    LOG_WARN(kLogTag, "%s refused: no connection %d", operation, conn_id);
    return BT_STATUS_PARM_INVALID;
  }
  std::vector<uint8_t> bytes(value, value + len);
  return s->Post(operation, [s, conn_id, handle, descriptor, write_type, bytes,
                             operation] {
    ClientRequest request;
    request.fail = [s, conn_id, descriptor, handle](int status) {
      ReportWrite(s, conn_id, descriptor, status, handle);
    };
    request.start = [s, conn_id, handle, descriptor, write_type,
                     bytes](uint64_t serial) {
      ClientConnection* c = FindConnection(s, conn_id);
      RemoteLink* link = FindLink(s, c->device_path);
      auto attribute = link != nullptr
                           ? link->attributes.find(handle)
                           : std::map<uint16_t, RemoteAttribute>::iterator();
      const btgatt_db_attribute_type_t wanted =
          descriptor ? BTGATT_DB_DESCRIPTOR : BTGATT_DB_CHARACTERISTIC;
      if (link == nullptr || attribute == link->attributes.end() ||
          attribute->second.type != wanted) {
        ReportWrite(s, conn_id, descriptor, BTGATT_ERROR_INVALID_HANDLE,
                    handle);
        Finish(s, conn_id, serial);
        return;
      }
      if (IsConfigurationDescriptor(attribute->second)) {
        WriteConfiguration(s, conn_id, serial, link, attribute->second, bytes);
        return;
      }
      SendWrite(s, conn_id, serial, link, attribute->second, descriptor,
                write_type, bytes);
    };
    Enqueue(s, conn_id, std::move(request), operation);
  });
}

bt_status_t GattNotification(Session* s, int client_if,
                             const bt_bdaddr_t& address, uint16_t handle,
                             bool on) {
  const char* operation =
      on ? "register_for_notification" : "deregister_for_notification";
  if (!s->KnowsClient(client_if)) {
    LOG_WARN(kLogTag, "%s refused: no client %d", operation, client_if);
    return BT_STATUS_PARM_INVALID;
  }
  const int conn_id = s->ConnectionOf(client_if, address);
  if (conn_id == 0) {
    LOG_WARN(kLogTag, "%s refused: client %d is not connected to %s", operation,
             client_if, AddressText(address).c_str());
    return BT_STATUS_PARM_INVALID;
  }
  return s->Post(operation, [s, conn_id, handle, on, operation] {
    ClientRequest request;
    request.fail = [s, conn_id, handle, on](int status) {
      ReportRegistration(s, conn_id, on, status, handle);
    };
    request.start = [s, conn_id, handle, on](uint64_t serial) {
      ClientConnection* c = FindConnection(s, conn_id);
      RemoteLink* link = FindLink(s, c->device_path);
      auto attribute = link != nullptr
                           ? link->attributes.find(handle)
                           : std::map<uint16_t, RemoteAttribute>::iterator();
      if (link == nullptr || attribute == link->attributes.end() ||
          attribute->second.type != BTGATT_DB_CHARACTERISTIC) {
        ReportRegistration(s, conn_id, on, BTGATT_ERROR_INVALID_HANDLE, handle);
        Finish(s, conn_id, serial);
        return;
      }
      std::set<int>& subscribers = link->subscribers[handle];
      const bool first = subscribers.empty();
      if (on) {
        if (!first || c->notify.count(handle) != 0) {
          // The stack notifies this bridge already: nothing to ask.
          c->notify.insert(handle);
          subscribers.insert(conn_id);
          ReportRegistration(s, conn_id, true, 0, handle);
          Finish(s, conn_id, serial);
          return;
        }
      } else {
        // From now on nothing more is delivered for the handle, even what
        // crosses the stack's StopNotify (rule 16).
        c->notify.erase(handle);
        subscribers.erase(conn_id);
        if (!subscribers.empty() || first) {
          if (subscribers.empty()) link->subscribers.erase(handle);
          ReportRegistration(s, conn_id, false, 0, handle);
          Finish(s, conn_id, serial);
          return;
        }
        link->subscribers.erase(handle);
      }
      const std::string path = attribute->second.path;
      s->Call(path, kCharacteristicIface, on ? "StartNotify" : "StopNotify",
              std::string("GattCharacteristic1.") +
                  (on ? "StartNotify" : "StopNotify") + " on " + path,
              nullptr,
              [s, conn_id, serial, handle, on](sd_bus_message*,
                                               const sd_bus_error* error) {
                if (!Current(s, conn_id, serial)) return;
                ClientConnection* again = FindConnection(s, conn_id);
                RemoteLink* link = FindLink(s, again->device_path);
                if (on && error == nullptr && link != nullptr) {
                  again->notify.insert(handle);
                  link->subscribers[handle].insert(conn_id);
                }
                ReportRegistration(
                    s, conn_id, on,
                    error != nullptr ? AttStatusFromError(error) : 0, handle);
                Finish(s, conn_id, serial);
              });
    };
    Enqueue(s, conn_id, std::move(request), operation);
  });
}

}  // namespace bt_bluez
