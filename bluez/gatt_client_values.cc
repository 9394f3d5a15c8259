// The GATT client's values: reads, writes (one at a time per attribute at
// the stack) and notifications (StartNotify / StopNotify and the Value
// signal).
#include "gatt_client.h"

#include <string.h>

#include <algorithm>

#include "gatt_client_parts.h"
#include "platform/log.h"
#include "session.h"

namespace bt_bluez {

namespace {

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

}  // namespace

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
