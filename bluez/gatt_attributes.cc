// The GATT server's exported attributes: the GattService1,
// GattCharacteristic1 and GattDescriptor1 objects and their handlers, which
// take the stack's remote reads, writes and subscriptions, and the
// operations that answer them (send_response, send_indication).
#include "gatt.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gatt_parts.h"
#include "platform/log.h"
#include "server_links.h"
#include "session.h"

namespace bt_bluez {

namespace {

// --- Exported objects. Their handlers run on the bus thread, inside
// sd_bus_process. ---

int GetUuid(sd_bus*, const char*, const char*, const char*,
            sd_bus_message* reply, void* userdata, sd_bus_error*) {
  return sd_bus_message_append(
      reply, "s", static_cast<GattAttribute*>(userdata)->uuid.c_str());
}

int GetPrimary(sd_bus*, const char*, const char*, const char*,
               sd_bus_message* reply, void* userdata, sd_bus_error*) {
  return sd_bus_message_append(
      reply, "b", static_cast<GattAttribute*>(userdata)->primary ? 1 : 0);
}

int GetParent(sd_bus*, const char*, const char*, const char*,
              sd_bus_message* reply, void* userdata, sd_bus_error*) {
  return sd_bus_message_append(
      reply, "o", static_cast<GattAttribute*>(userdata)->parent.c_str());
}

int GetFlags(sd_bus*, const char*, const char*, const char*,
             sd_bus_message* reply, void* userdata, sd_bus_error*) {
  const auto& flags = static_cast<GattAttribute*>(userdata)->flags;
  int r = sd_bus_message_open_container(reply, 'a', "s");
  for (const std::string& flag : flags) {
    if (r >= 0) r = sd_bus_message_append(reply, "s", flag.c_str());
  }
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

// Options of a remote request (src/gatt-database.c append_options:
// "device", "offset" only when not 0, "link", "prepare-authorize" only when
// set, "mtu"). The stack passes no "type": a write does not say whether the
// remote sent a request or a command.
struct RequestOptions {
  uint16_t offset = 0;
  uint16_t mtu = 0;
  std::string device;
  bool prepare = false;
};

int ReadOptions(sd_bus_message* m, RequestOptions* out) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    if (strcmp(key, "offset") == 0) {
      r = sd_bus_message_read(m, "v", "q", &out->offset);
    } else if (strcmp(key, "mtu") == 0) {
      r = sd_bus_message_read(m, "v", "q", &out->mtu);
    } else if (strcmp(key, "device") == 0) {
      const char* path = nullptr;
      r = sd_bus_message_read(m, "v", "o", &path);
      if (r >= 0 && path != nullptr) out->device = path;
    } else if (strcmp(key, "prepare-authorize") == 0) {
      int flag = 0;
      r = sd_bus_message_read(m, "v", "b", &flag);
      out->prepare = flag != 0;
    } else {
      r = sd_bus_message_skip(m, "v");
    }
    if (r < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// Keeps the stack's call `m` until the application's send_response answers
// request `trans_id`.
void HoldRemoteRequest(Session* s, int trans_id, sd_bus_message* m, bool read,
                       const GattAttribute& attribute, int conn_id) {
  RemoteRequest request;
  request.call = sd_bus_message_ref(m);
  request.read = read;
  request.handle = attribute.handle;
  request.conn_id = conn_id;
  request.server_if = attribute.server_if;
  s->remote_requests[trans_id] = request;
  s->MirrorRequest(trans_id, conn_id, true);
}

// The server connection id of the remote device at `path` (one per device,
// handed out at its first request) and its address.
int ServerConnection(Session* s, const std::string& path,
                     bt_bdaddr_t* address) {
  *address = bt_bdaddr_t{};
  auto device = s->devices.find(path);
  if (device != s->devices.end()) *address = device->second.address;
  auto it = s->server_connections.find(path);
  if (it != s->server_connections.end()) return it->second;
  const int conn_id = s->next_conn_id++;
  s->server_connections[path] = conn_id;
  return conn_id;
}

// A remote read: request_read_cb, answered by send_response.
int ReadValue(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* attribute = static_cast<GattAttribute*>(userdata);
  Session* s = attribute->session;
  RequestOptions options;
  if (ReadOptions(m, &options) < 0) {
    return sd_bus_error_set(error, "org.bluez.Error.InvalidArguments",
                            "Invalid arguments");
  }
  bt_bdaddr_t address;
  const int conn_id = ServerConnection(s, options.device, &address);
  NoteServerMtu(s, conn_id, options.mtu);
  const int trans_id = s->next_trans_id++;
  HoldRemoteRequest(s, trans_id, m, /*read=*/true, *attribute, conn_id);
  const int handle = attribute->handle;
  const uint16_t offset = options.offset;
  s->DeliverServer([=](const btgatt_server_callbacks_t& cb) {
    bt_bdaddr_t copy = address;
    if (cb.request_read_cb != nullptr) {
      cb.request_read_cb(conn_id, trans_id, &copy, handle, offset, offset > 0);
    }
  });
  return 1;
}

// Whether the stack waits for the application's answer to a remote write
// of `attribute`. src/gatt-database.c chrc_write_cb sends the write of a
// characteristic with write-without-response with no reply handler (its
// queue is NULL, and write_setup_cb answers the remote at once), request
// and command alike; every other characteristic's writes and every
// descriptor's (desc_write_cb) wait for the reply.
bool StackAwaitsAnswer(const GattAttribute& attribute) {
  return attribute.kind != AttributeKind::kCharacteristic ||
         std::find(attribute.flags.begin(), attribute.flags.end(),
                   "write-without-response") == attribute.flags.end();
}

// A remote write: request_write_cb. What the stack has answered already is
// delivered with need_rsp false and replied to at once; the rest waits for
// send_response.
int WriteValue(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* attribute = static_cast<GattAttribute*>(userdata);
  Session* s = attribute->session;
  const void* data = nullptr;
  size_t size = 0;
  RequestOptions options;
  if (sd_bus_message_read_array(m, 'y', &data, &size) < 0 ||
      ReadOptions(m, &options) < 0) {
    return sd_bus_error_set(error, "org.bluez.Error.InvalidArguments",
                            "Invalid arguments");
  }
  std::vector<uint8_t> value(static_cast<const uint8_t*>(data),
                             static_cast<const uint8_t*>(data) + size);
  if (value.size() > BTGATT_MAX_ATTR_LEN) value.resize(BTGATT_MAX_ATTR_LEN);
  bt_bdaddr_t address;
  const int conn_id = ServerConnection(s, options.device, &address);
  NoteServerMtu(s, conn_id, options.mtu);
  const int trans_id = s->next_trans_id++;
  const bool need_rsp = StackAwaitsAnswer(*attribute);
  const bool is_prep = options.prepare;
  if (need_rsp) {
    HoldRemoteRequest(s, trans_id, m, /*read=*/false, *attribute, conn_id);
  }
  const int handle = attribute->handle;
  const uint16_t offset = options.offset;
  s->DeliverServer([=](const btgatt_server_callbacks_t& cb) {
    bt_bdaddr_t copy = address;
    std::vector<uint8_t> bytes = value;
    if (cb.request_write_cb != nullptr) {
      cb.request_write_cb(conn_id, trans_id, &copy, handle, offset,
                          static_cast<int>(bytes.size()), need_rsp, is_prep,
                          bytes.empty() ? nullptr : bytes.data());
    }
  });
  if (!need_rsp) return sd_bus_reply_method_return(m, "");
  return 1;
}

const sd_bus_vtable kServiceVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("UUID", "s", GetUuid, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Primary", "b", GetPrimary, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

int GetValue(sd_bus*, const char*, const char*, const char*,
             sd_bus_message* reply, void* userdata, sd_bus_error*) {
  const auto& value = static_cast<GattAttribute*>(userdata)->value;
  return sd_bus_message_append_array(reply, 'y', value.data(), value.size());
}

int GetNotifying(sd_bus*, const char*, const char*, const char*,
                 sd_bus_message* reply, void* userdata, sd_bus_error*) {
  return sd_bus_message_append(
      reply, "b", static_cast<GattAttribute*>(userdata)->notifying ? 1 : 0);
}

void ReportIndication(Session* s, int conn_id, int status) {
  s->DeliverServer([conn_id, status](const btgatt_server_callbacks_t& cb) {
    if (cb.indication_sent_cb != nullptr)
      cb.indication_sent_cb(conn_id, status);
  });
}

// The stack subscribes when the first remote enables the configuration
// descriptor and unsubscribes after the last (src/gatt-database.c
// chrc_ccc_cb / ccc_write_cb calling StartNotify and StopNotify).
int StartNotify(sd_bus_message* m, void* userdata, sd_bus_error*) {
  static_cast<GattAttribute*>(userdata)->notifying = true;
  return sd_bus_reply_method_return(m, "");
}

int StopNotify(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* attribute = static_cast<GattAttribute*>(userdata);
  attribute->notifying = false;
  // Nobody is left to confirm what waits.
  std::deque<int> waiting;
  waiting.swap(attribute->confirms);
  for (int conn_id : waiting) {
    attribute->session->MirrorIndication(conn_id, false);
    ReportIndication(attribute->session, conn_id, BTGATT_ERROR_UNLIKELY);
  }
  return sd_bus_reply_method_return(m, "");
}

// A remote confirmed an indication (src/gatt-database.c conf_cb).
int Confirm(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* attribute = static_cast<GattAttribute*>(userdata);
  if (!attribute->confirms.empty()) {
    const int conn_id = attribute->confirms.front();
    attribute->confirms.pop_front();
    attribute->session->MirrorIndication(conn_id, false);
    ReportIndication(attribute->session, conn_id, 0);
  }
  return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kCharacteristicVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("UUID", "s", GetUuid, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Service", "o", GetParent, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Flags", "as", GetFlags, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("ReadValue", "a{sv}", "ay", ReadValue,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("WriteValue", "aya{sv}", "", WriteValue,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("Value", "ay", GetValue, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Notifying", "b", GetNotifying, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_METHOD("StartNotify", "", "", StartNotify,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StopNotify", "", "", StopNotify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Confirm", "", "", Confirm, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

const sd_bus_vtable kDescriptorVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("UUID", "s", GetUuid, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Characteristic", "o", GetParent, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Flags", "as", GetFlags, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("ReadValue", "a{sv}", "ay", ReadValue,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("WriteValue", "aya{sv}", "", WriteValue,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

}  // namespace

// Flags of a characteristic from its HAL properties and permissions.
std::vector<std::string> CharacteristicFlags(int properties, int permissions) {
  std::vector<std::string> flags;
  for (int bit = 0; bit < 8; ++bit) {
    if (properties & (1 << bit))
      flags.push_back(kCharacteristicPropertyFlags[bit]);
  }
  if (permissions & 0x02) flags.push_back("encrypt-read");
  if (permissions & 0x04) flags.push_back("encrypt-authenticated-read");
  if (permissions & 0x20) flags.push_back("encrypt-write");
  if (permissions & 0x40) flags.push_back("encrypt-authenticated-write");
  return flags;
}

// Flags of a descriptor from its HAL permissions.
std::vector<std::string> DescriptorFlags(int permissions) {
  std::vector<std::string> flags;
  if (permissions & 0x01) flags.push_back("read");
  if (permissions & 0x02) flags.push_back("encrypt-read");
  if (permissions & 0x04) flags.push_back("encrypt-authenticated-read");
  if (permissions & 0x10) flags.push_back("write");
  if (permissions & 0x20) flags.push_back("encrypt-write");
  if (permissions & 0x40) flags.push_back("encrypt-authenticated-write");
  return flags;
}

bool Export(Session* s, GattAttribute* attribute) {
  const sd_bus_vtable* vtable = kServiceVtable;
  const char* iface = kGattServiceIface;
  if (attribute->kind == AttributeKind::kCharacteristic) {
    vtable = kCharacteristicVtable;
    iface = kCharacteristicIface;
  } else if (attribute->kind == AttributeKind::kDescriptor) {
    vtable = kDescriptorVtable;
    iface = kDescriptorIface;
  }
  const int r = sd_bus_add_object_vtable(s->bus(), &attribute->slot,
                                         attribute->path.c_str(), iface, vtable,
                                         attribute);
  if (r < 0) {
    LOG_ERROR(kLogTag, "cannot export %s at %s: %s", iface,
              attribute->path.c_str(), strerror(-r));
    attribute->slot = nullptr;
    return false;
  }
  return true;
}

void Unexport(GattAttribute* attribute) {
  attribute->slot = sd_bus_slot_unref(attribute->slot);
}

void UnexportService(GattService* service) {
  for (auto& member : service->members) Unexport(&member);
  Unexport(&service->attribute);
}

bool ExportService(Session* s, GattService* service) {
  bool ok = Export(s, &service->attribute);
  for (auto& member : service->members) ok = ok && Export(s, &member);
  if (!ok) UnexportService(service);
  return ok;
}

namespace {

// The stack's reading of an application's error (src/gatt-database.c
// dbus_error_to_att_ecode), run backwards: the error that makes the
// remote receive ATT error `status`. Failed carries an application error
// (0x80 to 0x9f) only as a message that is the bare number (strtol with
// base 0, nothing after it): AttErrorMessage. What has no error of its own
// reaches the remote as 0x80 (Failed with any other text).
const char* ErrorForAttStatus(int status, bool read) {
  switch (status) {
    case BTGATT_ERROR_REQUEST_NOT_SUPPORTED:
      return "org.bluez.Error.NotSupported";
    case BTGATT_ERROR_INSUFFICIENT_AUTHORIZATION:
      return "org.bluez.Error.NotAuthorized";
    case BTGATT_ERROR_INVALID_ATTRIBUTE_LENGTH:
      return "org.bluez.Error.InvalidValueLength";
    case BTGATT_ERROR_INVALID_OFFSET:
      return "org.bluez.Error.InvalidOffset";
    case 0xFE:
      return "org.bluez.Error.InProgress";
    case BTGATT_ERROR_READ_NOT_PERMITTED:
      return read ? "org.bluez.Error.NotPermitted" : "org.bluez.Error.Failed";
    case BTGATT_ERROR_WRITE_NOT_PERMITTED:
      return read ? "org.bluez.Error.Failed" : "org.bluez.Error.NotPermitted";
    default:
      return "org.bluez.Error.Failed";
  }
}

// The message of the error for `status`: the bare code where Failed must
// carry it, else a description.
std::string AttErrorMessage(int status) {
  char text[32];
  if (status >= 0x80 && status <= 0x9f) {
    snprintf(text, sizeof(text), "0x%02x", status);
  } else {
    snprintf(text, sizeof(text), "ATT error 0x%02x", status & 0xFF);
  }
  return text;
}

}  // namespace

void FailRemoteRequests(Session* s, int server_if) {
  for (auto it = s->remote_requests.begin(); it != s->remote_requests.end();) {
    if (server_if != 0 && it->second.server_if != server_if) {
      ++it;
      continue;
    }
    sd_bus_reply_method_errorf(it->second.call, "org.bluez.Error.Failed",
                               "the application's server is gone");
    sd_bus_message_unref(it->second.call);
    s->MirrorRequest(it->first, 0, false);
    it = s->remote_requests.erase(it);
  }
}

bt_status_t GattSendIndication(Session* s, int server_if, int handle,
                               int conn_id, bool confirm,
                               const std::vector<uint8_t>& value) {
  // One indication per connection awaits its confirmation (rule 55).
  if (confirm && !s->MirrorIndication(conn_id, true)) {
    LOG_WARN(kLogTag,
             "send_indication refused: an indication on connection %d awaits "
             "its confirmation",
             conn_id);
    return BT_STATUS_BUSY;
  }
  const bt_status_t posted = s->Post("send_indication", [s, server_if, handle,
                                                         conn_id, confirm,
                                                         value] {
    // An indication's end frees its connection for the next one.
    auto report = [s, conn_id, confirm](int status) {
      if (confirm) s->MirrorIndication(conn_id, false);
      ReportIndication(s, conn_id, status);
    };
    GattAttribute* found = nullptr;
    auto server = s->servers.find(server_if);
    if (server != s->servers.end()) {
      for (auto& service : server->second->services) {
        for (auto& member : service.second->members) {
          if (member.kind == AttributeKind::kCharacteristic &&
              member.handle == handle && member.slot != nullptr) {
            found = &member;
          }
        }
      }
    }
    if (found == nullptr) {
      LOG_WARN(kLogTag,
               "send_indication: server %d has no started characteristic %d",
               server_if, handle);
      report(BTGATT_ERROR_INVALID_HANDLE);
      return;
    }
    if (!found->notifying) {
      LOG_WARN(kLogTag,
               "send_indication of characteristic %d: no remote is subscribed "
               "(the stack has "
               "not called StartNotify)",
               handle);
      report(BTGATT_ERROR_UNLIKELY);
      return;
    }
    // The stack sends a Value change to every subscribed remote, as an
    // indication when the characteristic indicates; it calls Confirm when
    // the remote confirmed.
    found->value = value;
    const int r = sd_bus_emit_properties_changed(
        s->bus(), found->path.c_str(), kCharacteristicIface, "Value", nullptr);
    if (r < 0) {
      LOG_WARN(kLogTag, "send_indication: cannot signal the value of %s: %s",
               found->path.c_str(), strerror(-r));
      report(BTGATT_ERROR_UNLIKELY);
      return;
    }
    const bool indicates = std::find(found->flags.begin(), found->flags.end(),
                                     "indicate") != found->flags.end();
    if (confirm && indicates) {
      found->confirms.push_back(conn_id);
    } else {
      report(0);
    }
  });
  if (posted != BT_STATUS_SUCCESS && confirm)
    s->MirrorIndication(conn_id, false);
  return posted;
}

bt_status_t GattSendResponse(Session* s, int conn_id, int trans_id, int status,
                             const btgatt_response_t* response) {
  btgatt_response_t copy{};
  if (response != nullptr) copy = *response;
  const bool has_value = response != nullptr;
  if (!s->TakeRequest(trans_id, conn_id)) {
    LOG_WARN(kLogTag,
             "send_response refused: no remote request %d on connection %d "
             "waits for an answer",
             trans_id, conn_id);
    return BT_STATUS_PARM_INVALID;
  }
  return s->Post("send_response", [s, conn_id, trans_id, status, copy,
                                   has_value] {
    auto it = s->remote_requests.find(trans_id);
    const int handle =
        it != s->remote_requests.end() ? it->second.handle : copy.handle;
    bt_status_t outcome = BT_STATUS_SUCCESS;
    if (it == s->remote_requests.end() || it->second.conn_id != conn_id) {
      LOG_WARN(kLogTag,
               "send_response: no remote request %d on connection %d waits for "
               "an answer",
               trans_id, conn_id);
      outcome = BT_STATUS_PARM_INVALID;
    } else {
      RemoteRequest request = it->second;
      s->remote_requests.erase(it);
      int r;
      if (status != 0) {
        const char* name = ErrorForAttStatus(status, request.read);
        r = sd_bus_reply_method_errorf(request.call, name, "%s",
                                       AttErrorMessage(status).c_str());
      } else if (request.read) {
        sd_bus_message* reply = nullptr;
        r = sd_bus_message_new_method_return(request.call, &reply);
        const size_t len =
            has_value ? std::min<size_t>(copy.len, BTGATT_MAX_ATTR_LEN) : 0;
        if (r >= 0)
          r = sd_bus_message_append_array(reply, 'y', copy.value, len);
        if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
      } else {
        r = sd_bus_reply_method_return(request.call, "");
      }
      sd_bus_message_unref(request.call);
      if (r < 0) {
        LOG_WARN(kLogTag, "send_response %d: cannot answer the stack: %s",
                 trans_id, strerror(-r));
        outcome = BT_STATUS_FAIL;
      }
    }
    s->DeliverServer([outcome, handle](const btgatt_server_callbacks_t& cb) {
      if (cb.response_confirmation_cb != nullptr)
        cb.response_confirmation_cb(outcome, handle);
    });
  });
}

}  // namespace bt_bluez
