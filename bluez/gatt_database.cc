// The GATT client's remote database: the attribute table read from the
// stack's GattService1, GattCharacteristic1 and GattDescriptor1 objects
// under a device, in the order get_gatt_db lists it, and the operations
// that search it and hand it out.
#include "gatt_client.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "gatt_client_parts.h"
#include "platform/log.h"
#include "properties.h"
#include "session.h"

namespace bt_bluez {

namespace {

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
  uint8_t properties = 0;
  for (const std::string& flag : flags) {
    for (int bit = 0; bit < 8; ++bit) {
      if (flag == kCharacteristicPropertyFlags[bit])
        properties |= static_cast<uint8_t>(1 << bit);
    }
  }
  return properties;
}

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

}  // namespace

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

}  // namespace bt_bluez
