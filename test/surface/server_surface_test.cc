#include "server_surface_test.h"

#include <stdio.h>
#include <string.h>

namespace bt_surface {
namespace {

GattEvent Event(const char* name) {
  GattEvent e;
  e.name = name;
  return e;
}

void Add(GattEvent e) { EventLog::Get().Add(std::move(e)); }

void WithAddress(GattEvent* e, const bt_bdaddr_t* bda) {
  if (bda == nullptr) return;
  e->has_address = true;
  e->bda = *bda;
}

void RegisterServerCb(int status, int server_if, bt_uuid_t*) {
  GattEvent e = Event("register_server");
  e.status = status;
  e.server_if = server_if;
  Add(std::move(e));
}
void ConnectionCb(int conn_id, int server_if, int connected, bt_bdaddr_t* bda) {
  GattEvent e = Event("connection");
  e.conn_id = conn_id;
  e.server_if = server_if;
  e.state = connected;
  WithAddress(&e, bda);
  Add(std::move(e));
}
void ServiceAddedCb(int status, int server_if, btgatt_srvc_id_t*,
                    int srvc_handle) {
  GattEvent e = Event("service_added");
  e.status = status;
  e.server_if = server_if;
  e.handle = srvc_handle;
  Add(std::move(e));
}
void IncludedAddedCb(int status, int server_if, int srvc_handle,
                     int incl_handle) {
  GattEvent e = Event("included_service_added");
  e.status = status;
  e.server_if = server_if;
  e.start = srvc_handle;
  e.handle = incl_handle;
  Add(std::move(e));
}
void AttributeAdded(const char* name, int status, int server_if,
                    int srvc_handle, int handle) {
  GattEvent e = Event(name);
  e.status = status;
  e.server_if = server_if;
  e.start = srvc_handle;
  e.handle = handle;
  Add(std::move(e));
}
void ServiceState(const char* name, int status, int server_if,
                  int srvc_handle) {
  GattEvent e = Event(name);
  e.status = status;
  e.server_if = server_if;
  e.handle = srvc_handle;
  Add(std::move(e));
}
void RequestReadCb(int conn_id, int trans_id, bt_bdaddr_t* bda, int handle,
                   int offset, bool is_long) {
  GattEvent e = Event("request_read");
  e.conn_id = conn_id;
  e.trans_id = trans_id;
  e.handle = handle;
  e.offset = offset;
  e.registered = is_long ? 1 : 0;
  WithAddress(&e, bda);
  Add(std::move(e));
}
void RequestWriteCb(int conn_id, int trans_id, bt_bdaddr_t* bda, int handle,
                    int offset, int length, bool need_rsp, bool is_prep,
                    uint8_t* value) {
  GattEvent e = Event("request_write");
  e.conn_id = conn_id;
  e.trans_id = trans_id;
  e.handle = handle;
  e.offset = offset;
  e.count = length;
  e.registered = need_rsp ? 1 : 0;
  e.is_notify = is_prep ? 1 : 0;
  if (value != nullptr && length > 0 && length <= BTGATT_MAX_ATTR_LEN) {
    e.value.assign(value, value + length);
  }
  WithAddress(&e, bda);
  Add(std::move(e));
}
void RequestExecWriteCb(int conn_id, int trans_id, bt_bdaddr_t* bda,
                        int exec_write) {
  GattEvent e = Event("request_exec_write");
  e.conn_id = conn_id;
  e.trans_id = trans_id;
  e.registered = exec_write;
  WithAddress(&e, bda);
  Add(std::move(e));
}
void ResponseConfirmationCb(int status, int handle) {
  GattEvent e = Event("response_confirmation");
  e.status = status;
  e.handle = handle;
  Add(std::move(e));
}
void IndicationSentCb(int conn_id, int status) {
  GattEvent e = Event("indication_sent");
  e.conn_id = conn_id;
  e.status = status;
  Add(std::move(e));
}
void ServerCongestionCb(int conn_id, bool congested) {
  GattEvent e = Event("server_congestion");
  e.conn_id = conn_id;
  e.status = congested ? 1 : 0;
  Add(std::move(e));
}
void MtuChangedCb(int conn_id, int mtu) {
  GattEvent e = Event("server_mtu_changed");
  e.conn_id = conn_id;
  e.mtu = mtu;
  Add(std::move(e));
}

const btgatt_server_callbacks_t kServerCallbacks = {
    RegisterServerCb,
    ConnectionCb,
    ServiceAddedCb,
    IncludedAddedCb,
    [](int status, int server_if, bt_uuid_t*, int srvc, int handle) {
      AttributeAdded("characteristic_added", status, server_if, srvc, handle);
    },
    [](int status, int server_if, bt_uuid_t*, int srvc, int handle) {
      AttributeAdded("descriptor_added", status, server_if, srvc, handle);
    },
    [](int status, int server_if, int srvc) {
      ServiceState("service_started", status, server_if, srvc);
    },
    [](int status, int server_if, int srvc) {
      ServiceState("service_stopped", status, server_if, srvc);
    },
    [](int status, int server_if, int srvc) {
      ServiceState("service_deleted", status, server_if, srvc);
    },
    RequestReadCb,
    RequestWriteCb,
    RequestExecWriteCb,
    ResponseConfirmationCb,
    IndicationSentCb,
    ServerCongestionCb,
    MtuChangedCb,
};

bt_uuid_t TestUuid(uint8_t last) {
  bt_uuid_t uuid;
  for (int i = 0; i < 16; ++i) uuid.uu[i] = static_cast<uint8_t>(0xA0 + i);
  uuid.uu[15] = last;
  return uuid;
}

bt_uuid_t Cccd() {
  // 00002902-0000-1000-8000-00805f9b34fb, in text order as every UUID here.
  static const uint8_t kBase[16] = {0x00, 0x00, 0x29, 0x02, 0x00, 0x00,
                                    0x10, 0x00, 0x80, 0x00, 0x00, 0x80,
                                    0x5f, 0x9b, 0x34, 0xfb};
  bt_uuid_t uuid;
  memcpy(uuid.uu, kBase, 16);
  return uuid;
}

}  // namespace

const btgatt_server_callbacks_t* ServerCallbacks() { return &kServerCallbacks; }

int ServerSurfaceTest::RegisterServer(uint8_t seed) {
  bt_uuid_t uuid = TestUuid(seed);
  const size_t from = EventLog::Get().Size();
  if (!Answered("register_server", server_->register_server(&uuid))) return 0;
  GattEvent report;
  if (!Await("register_server", "register_server_cb", Named("register_server"),
             from, &report)) {
    return 0;
  }
  EXPECT_EQ(0, report.status) << report.Text();
  return report.status == 0 ? report.server_if : 0;
}

void ServerSurfaceTest::SetUp() {
  AdapterSurfaceTest::SetUp();
  if (Stopped() || gatt_ == nullptr) return;
  server_ = gatt_->server;
  ASSERT_NE(nullptr, server_) << "the GATT profile table has no server table";
  if (remote_ == nullptr || remote_->central_address == nullptr) {
    SkipCheck("no remote central to act as GATT client: " +
              (why_no_remote_.empty()
                   ? std::string("its control table has no central")
                   : why_no_remote_));
    return;
  }
  const int central = remote_->central_address(&central_address_);
  if (central < 0) {
    // The table has a central's entries but no central behind them; its
    // log says why.
    const std::string why = CentralLog();
    SkipCheck("no remote central to act as GATT client (central_address " +
              std::to_string(central) + ")" +
              (why.empty() ? std::string() : ": " + why));
    return;
  }
  server_if_ = RegisterServer(0x10);
  if (server_if_ == 0 || Stopped()) return;
  btgatt_srvc_id_t id;
  memset(&id, 0, sizeof(id));
  id.uuid = TestUuid(0x20);
  id.is_primary = 1;
  size_t from = EventLog::Get().Size();
  if (!Answered("add_service", server_->add_service(server_if_, &id, 8)))
    return;
  GattEvent report;
  if (!Await("add_service", "service_added_cb", Named("service_added"), from,
             &report))
    return;
  service_ = report.handle;
  auto add_char = [&](uint8_t seed, int properties, int permissions,
                      uint16_t* handle) {
    bt_uuid_t uuid = TestUuid(seed);
    const size_t at = EventLog::Get().Size();
    if (!Answered("add_characteristic",
                  server_->add_characteristic(server_if_, service_, &uuid,
                                              properties, permissions))) {
      return;
    }
    GattEvent added;
    if (Await("add_characteristic", "characteristic_added_cb",
              Named("characteristic_added"), at, &added)) {
      *handle = static_cast<uint16_t>(added.handle);
    }
  };
  add_char(0x21,
           BTGATT_CHAR_PROP_READ | BTGATT_CHAR_PROP_WRITE |
               BTGATT_CHAR_PROP_WRITE_NO_RSP | BTGATT_CHAR_PROP_NOTIFY |
               BTGATT_CHAR_PROP_INDICATE,
           BTGATT_PERM_READ | BTGATT_PERM_WRITE, &value_handle_);
  if (Stopped()) return;
  bt_uuid_t cccd = Cccd();
  from = EventLog::Get().Size();
  if (!Answered("add_descriptor", server_->add_descriptor(
                                      server_if_, service_, &cccd,
                                      BTGATT_PERM_READ | BTGATT_PERM_WRITE))) {
    return;
  }
  if (!Await("add_descriptor", "descriptor_added_cb", Named("descriptor_added"),
             from, &report)) {
    return;
  }
  cccd_handle_ = static_cast<uint16_t>(report.handle);
  add_char(0x22, BTGATT_CHAR_PROP_READ, BTGATT_PERM_READ, &read_only_handle_);
  if (Stopped()) return;
  from = EventLog::Get().Size();
  if (!Answered("start_service", server_->start_service(server_if_, service_,
                                                        BT_TRANSPORT_LE))) {
    return;
  }
  Await("start_service", "service_started_cb", Named("service_started"), from);
}

void ServerSurfaceTest::TearDown() {
  if (server_ != nullptr && server_if_ > 0) {
    NoteCall("unregister_server", server_->unregister_server(server_if_));
  }
  AdapterSurfaceTest::TearDown();
}

int ServerSurfaceTest::CentralConnects() {
  const size_t from = EventLog::Get().Size();
  if (!Central("central_connect", remote_->central_connect())) return 0;
  GattEvent up;
  if (!Await(
          "the remote central's connection", "connection_cb(connected 1)",
          [this](const GattEvent& e) {
            return e.name == "connection" && e.server_if == server_if_ &&
                   e.state == 1;
          },
          from, &up)) {
    return 0;
  }
  EXPECT_GT(up.conn_id, 0) << up.Text();
  EXPECT_TRUE(up.has_address &&
              memcmp(up.bda.address, central_address_.address, 6) == 0)
      << "connection_cb must name the central: " << up.Text();
  return up.conn_id;
}

std::string ServerSurfaceTest::CentralLog() {
  std::string text(remote_->central_log(nullptr, 0) + 4096, '\0');
  const size_t length = remote_->central_log(&text[0], text.size());
  text.resize(length < text.size() ? length : text.size() - 1);
  // Module text: kept to printable ASCII and line ends, the rest as \xNN.
  std::string shown;
  for (unsigned char c : text) {
    if (c == '\n' || (c >= 0x20 && c < 0x7F && c != '\\')) {
      shown += static_cast<char>(c);
    } else {
      char escaped[8];
      snprintf(escaped, sizeof(escaped), "\\x%02x", c);
      shown += escaped;
    }
  }
  return shown;
}

bool ServerSurfaceTest::Central(const char* what, int result) {
  EXPECT_GE(result, 0) << "the remote central could not do " << what << " ("
                       << result << ")";
  return result >= 0;
}

bt_status_t ServerSurfaceTest::Respond(int conn_id, int trans_id, int status,
                                       uint16_t handle,
                                       const std::vector<uint8_t>& value,
                                       uint16_t offset) {
  btgatt_response_t response;
  memset(&response, 0, sizeof(response));
  response.handle = handle;
  response.offset = offset;
  response.len = static_cast<uint16_t>(value.size());
  if (!value.empty()) memcpy(response.value, value.data(), value.size());
  const bt_status_t result =
      server_->send_response(conn_id, trans_id, status, &response);
  NoteCall("send_response", result);
  return result;
}

}  // namespace bt_surface
