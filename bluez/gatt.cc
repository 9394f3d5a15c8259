// The GATT side: client applications (scan, advertising) and server
// applications (services exported under an ObjectManager, registered with
// the stack's GattManager1).
#include "gatt.h"

#include <stdio.h>
#include <string.h>

#include <unistd.h>
#include <algorithm>

#include "adapter.h"
#include "gatt_client.h"
#include "platform/log.h"
#include "server_links.h"
#include "session.h"

namespace bt_bluez {

std::string UuidText(const bt_uuid_t& uuid) {
  // The bytes in order, first byte first, in the usual 8-4-4-4-12 groups.
  char text[37];
  const uint8_t* u = uuid.uu;
  snprintf(
      text, sizeof(text),
      "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
      u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11],
      u[12], u[13], u[14], u[15]);
  return text;
}

namespace {

constexpr char kAdvertisementIface[] = "org.bluez.LEAdvertisement1";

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
  RemoteRequest request;
  request.call = sd_bus_message_ref(m);
  request.read = true;
  request.handle = attribute->handle;
  request.conn_id = conn_id;
  request.server_if = attribute->server_if;
  s->remote_requests[trans_id] = request;
  s->MirrorRequest(trans_id, conn_id, true);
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
    RemoteRequest request;
    request.call = sd_bus_message_ref(m);
    request.read = false;
    request.handle = attribute->handle;
    request.conn_id = conn_id;
    request.server_if = attribute->server_if;
    s->remote_requests[trans_id] = request;
    s->MirrorRequest(trans_id, conn_id, true);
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

int GetAdvertisementType(sd_bus*, const char*, const char*, const char*,
                         sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "s", "peripheral");
}

// The stack calls Release when it drops the advertisement on its own.
int ReleaseAdvertisement(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* client = static_cast<GattClient*>(userdata);
  LOG_INFO(kLogTag, "the stack released the advertisement of client %d",
           client->id);
  client->advertising = false;
  return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kAdvertisementVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Type", "s", GetAdvertisementType, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Release", "", "", ReleaseAdvertisement,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// Flags of a characteristic from its HAL properties and permissions.
std::vector<std::string> CharacteristicFlags(int properties, int permissions) {
  static const char* const kProperty[] = {"broadcast",
                                          "read",
                                          "write-without-response",
                                          "write",
                                          "notify",
                                          "indicate",
                                          "authenticated-signed-writes",
                                          "extended-properties"};
  std::vector<std::string> flags;
  for (int bit = 0; bit < 8; ++bit) {
    if (properties & (1 << bit)) flags.push_back(kProperty[bit]);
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
  server->jobs.push_back([s, server_if, done] {
    auto found = s->servers.find(server_if);
    if (found == s->servers.end()) {
      done(BT_STATUS_PARM_INVALID);
      return;
    }
    GattServer* server = found->second.get();
    const std::string path = server->path;
    auto finish = [s, server_if, done](bt_status_t status) {
      done(status);
      auto again = s->servers.find(server_if);
      if (again == s->servers.end()) return;
      again->second->job_running = false;
      RunNextJob(s, server_if);
    };
    auto register_app = [s, server_if, path, finish] {
      auto again = s->servers.find(server_if);
      if (again == s->servers.end() || !AnyStarted(*again->second)) {
        finish(BT_STATUS_SUCCESS);
        return;
      }
      s->Call(
          s->adapter_path, kGattManagerIface, "RegisterApplication",
          "GattManager1.RegisterApplication of " + path,
          [path](sd_bus_message* m) {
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

void RunNextJob(Session* s, int server_if) {
  auto it = s->servers.find(server_if);
  if (it == s->servers.end()) return;
  GattServer* server = it->second.get();
  if (server->job_running || server->jobs.empty()) return;
  server->job_running = true;
  auto job = std::move(server->jobs.front());
  server->jobs.pop_front();
  job();
}

GattService* FindService(Session* s, int server_if, int handle) {
  auto it = s->servers.find(server_if);
  if (it == s->servers.end()) return nullptr;
  auto found = it->second->services.find(handle);
  return found == it->second->services.end() ? nullptr : found->second.get();
}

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

void UnregisterServerNow(Session* s, int server_if) {
  auto it = s->servers.find(server_if);
  if (it == s->servers.end()) return;
  CloseServerConnections(s, server_if);
  FailRemoteRequests(s, server_if);
  GattServer* server = it->second.get();
  for (auto& entry : server->services) UnexportService(entry.second.get());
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
  sd_bus_slot_unref(server->manager_slot);
  s->servers.erase(it);
}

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
  client->advertising = false;
  client->advertisement_slot = sd_bus_slot_unref(client->advertisement_slot);
}

}  // namespace

std::string ObjectRoot() {
  return "/bt_conformance/p" + std::to_string(getpid());
}

void ClearGatt(Session* s) {
  GattClearConnections(s);
  FailRemoteRequests(s);
  for (auto& entry : s->clients) s->MirrorClient(entry.first, false);
  while (!s->servers.empty()) UnregisterServerNow(s, s->servers.begin()->first);
  for (auto& entry : s->clients) StopAdvertisingNow(s, entry.second.get());
  s->clients.clear();
  s->scan_wanted = false;
  s->scan_reporting = false;
}

void ForgetGattRegistrations(Session* s) {
  for (auto& entry : s->servers) entry.second->registered = false;
  for (auto& entry : s->clients) entry.second->advertising = false;
}

void UnexportGatt(Session* s) {
  FailRemoteRequests(s);
  for (auto& entry : s->servers) {
    GattServer* server = entry.second.get();
    for (auto& service : server->services)
      UnexportService(service.second.get());
    server->manager_slot = sd_bus_slot_unref(server->manager_slot);
  }
  for (auto& entry : s->clients) {
    entry.second->advertisement_slot =
        sd_bus_slot_unref(entry.second->advertisement_slot);
  }
}

namespace {

void RegisterAdvertisementAgain(Session* s, GattClient* client) {
  const int id = client->id;
  const std::string path = client->advertisement_path;
  if (client->advertisement_slot == nullptr &&
      sd_bus_add_object_vtable(s->bus(), &client->advertisement_slot,
                               path.c_str(), kAdvertisementIface,
                               kAdvertisementVtable, client) < 0) {
    client->advertisement_slot = nullptr;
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

}  // namespace

void RestoreGatt(Session* s) {
  for (auto& entry : s->clients) {
    GattClient* client = entry.second.get();
    if (client->wants_advertising && !client->advertising)
      RegisterAdvertisementAgain(s, client);
  }
  for (auto& entry : s->servers) {
    GattServer* server = entry.second.get();
    const int id = server->id;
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
      if (one->started && one->attribute.slot == nullptr)
        exported = ExportService(s, one) && exported;
    }
    if (!AnyStarted(*server) || server->registered) continue;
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

// --- Operations (caller's thread), each queueing its work. ---

bt_status_t GattRegisterClient(Session* s, const bt_uuid_t& uuid) {
  return s->Post("register_client", [s, uuid] {
    auto client = std::make_unique<GattClient>();
    client->id = s->next_client_if++;
    client->uuid = uuid;
    client->session = s;
    client->advertisement_path =
        ObjectRoot() + "/advertisement" + std::to_string(client->id);
    const int id = client->id;
    s->clients[id] = std::move(client);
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
  return s->Post("unregister_client", [s, client_if] {
    auto it = s->clients.find(client_if);
    if (it == s->clients.end()) {
      LOG_WARN(kLogTag, "unregister_client: no client %d", client_if);
      return;
    }
    GattCloseClientConnections(s, client_if);
    StopAdvertisingNow(s, it->second.get());
    s->clients.erase(it);
  });
}

bt_status_t GattScan(Session* s, bool start) {
  return s->Post("scan", [s, start] {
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
      if (client->advertising) {
        report(BT_STATUS_SUCCESS);
        return;
      }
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
            if (again != s->clients.end() && error == nullptr) {
              again->second->advertising = true;
              again->second->wants_advertising = true;
            }
            report(error != nullptr ? StatusFromError(error)
                                    : BT_STATUS_SUCCESS);
          });
    } else {
      client->wants_advertising = false;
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

bt_status_t GattRegisterServer(Session* s, const bt_uuid_t& uuid) {
  return s->Post("register_server", [s, uuid] {
    auto server = std::make_unique<GattServer>();
    server->id = s->next_server_if++;
    server->uuid = uuid;
    server->path = ObjectRoot() + "/server" + std::to_string(server->id);
    const int r = sd_bus_add_object_manager(s->bus(), &server->manager_slot,
                                            server->path.c_str());
    const int id = server->id;
    bt_status_t status = BT_STATUS_SUCCESS;
    if (r < 0) {
      LOG_ERROR(kLogTag,
                "register_server: cannot export the application at %s: %s",
                server->path.c_str(), strerror(-r));
      status = BT_STATUS_FAIL;
    } else {
      s->servers[id] = std::move(server);
    }
    s->DeliverServer([status, id, uuid](const btgatt_server_callbacks_t& cb) {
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
      LOG_WARN(kLogTag, "%s refused: service %d is started", what,
               service_handle);
      status = BT_STATUS_BUSY;
    } else if (service->next_free + needed - 1 > service->last_handle) {
      LOG_WARN(kLogTag, "%s refused: the handle range of service %d is full",
               what, service_handle);
      status = BT_STATUS_NOMEM;
    } else {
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
    service->started = true;
    SyncApplication(s, server_if, [s, server_if, handle](bt_status_t status) {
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
    auto finish = [s, server_if, handle, remove, which](bt_status_t status) {
      if (remove) {
        auto it = s->servers.find(server_if);
        if (it != s->servers.end()) it->second->services.erase(handle);
      }
      ReportServiceStatus(s, which, status, server_if, handle);
    };
    if (!service->started) {
      finish(BT_STATUS_SUCCESS);
      return;
    }
    service->started = false;
    UnexportService(service);
    SyncApplication(s, server_if, finish);
  });
}

}  // namespace bt_bluez
