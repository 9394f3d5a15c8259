/*
 * Sets up a GATT server application for checks in which a remote central, driven through its
 * control table, acts as the client. SetUp registers the server, adds a service with a writable
 * characteristic, its configuration descriptor and a read-only characteristic, and starts it,
 * keeping the reported handles in members. The steps share one pattern: note the size of the event
 * log, make the call, then let ServerStep wait for the report from that mark on. The first step
 * that fails or is skipped ends SetUp, and TearDown unregisters only what was registered.
 */
#include "server_surface_test.h"

#include <stdio.h>
#include <string.h>

#include "service/hal/bluetooth_gatt_interface.h"

namespace bt_surface {
namespace {

// The UUIDs differ only in their last byte: the first fifteen are A0 to AE, so seed 0x21 gives A0
// A1 ... AE 21. Application, service and characteristics therefore each need a seed of their own.
bt_uuid_t TestUuid(uint8_t last) {
  bt_uuid_t uuid;
  for (int i = 0; i < 16; ++i) uuid.uu[i] = static_cast<uint8_t>(0xA0 + i);
  uuid.uu[15] = last;
  return uuid;
}

// The 16-bit number 0x2902 sits in bytes 2 and 3 of the Bluetooth base UUID; a remote client
// recognises the descriptor by it.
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

// Returns 0 when registration was refused, unanswered or reported as failed. A reported id that is
// not positive fails the check but is still returned.
int ServerSurfaceTest::RegisterServer(uint8_t seed) {
  bt_uuid_t uuid = TestUuid(seed);
  // Taken before the call, because the report may arrive on another thread before register_server
  // has even returned.
  const size_t from = EventLog::Get().Size();
  GattEvent report;
  if (!ServerStep("register_server", server_->register_server(&uuid),
                  "register_server_cb", Named("register_server"), from,
                  &report)) {
    return 0;
  }
  EXPECT_GT(report.server_if, 0) << report.Text();
  return report.server_if;
}

// The operation has already been called when this runs, as its status is an argument; from must be
// a log size taken before that call, or an early report would be missed. It returns true only if
// the call was accepted, the report came and its status is success.
bool ServerSurfaceTest::ServerStep(const char* operation, bt_status_t status,
                                   const char* report,
                                   const EventPredicate& match, size_t from,
                                   GattEvent* found) {
  if (!SetUpStep(operation, status)) return false;
  GattEvent e;
  if (!Await(operation, report, match, from, &e)) return false;
  // Copied before the status is looked at, so a caller also has the report of a failed step.
  if (found != nullptr) *found = e;
  if (e.status != BTGATT_SUCCESS) {
    ADD_FAILURE() << operation << ": " << report << " carried status "
                  << hal_event::GattStatusText(e.status)
                  << "; the check's set-up needs it to succeed: " << e.Text();
    return false;
  }
  return true;
}

void ServerSurfaceTest::SetUp() {
  SetUpGuard guard(this);
  AdapterSurfaceTest::SetUp();
  // Leaving here keeps server_ unset, which TearDown tests before it unregisters anything.
  if (Stopped() || !gatt_up_) return;
  server_ =
      bluetooth::hal::BluetoothGattInterface::Get()->GetServerHALInterface();
  if (!NeedEntry("GATT profile table", "server", server_ != nullptr)) return;
  if (!NeedEntry("GATT server table", "register_server",
                 SERVER_HAS(register_server)) ||
      !NeedEntry("GATT server table", "unregister_server",
                 SERVER_HAS(unregister_server)) ||
      !NeedEntry("GATT server table", "add_service", SERVER_HAS(add_service)) ||
      !NeedEntry("GATT server table", "add_characteristic",
                 SERVER_HAS(add_characteristic)) ||
      !NeedEntry("GATT server table", "add_descriptor",
                 SERVER_HAS(add_descriptor)) ||
      !NeedEntry("GATT server table", "start_service",
                 SERVER_HAS(start_service))) {
    return;
  }
  // A missing central is a matter of the surroundings and not of the server, so the check is
  // skipped with the reason instead of failed.
  if (remote_ == nullptr || remote_->central_address == nullptr) {
    SkipCheck("no remote central to act as GATT client: " +
              (why_no_remote_.empty()
                   ? std::string("its control table has no central")
                   : why_no_remote_));
    return;
  }
  const int central = BenchStep("remote_control.central_address",
                                remote_->central_address(&central_address_));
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
  GattEvent report;
  size_t from = EventLog::Get().Size();
  // Eight handles are enough for what follows: one for the service, two for each of the two
  // characteristics (declaration and value) and one for the descriptor make six.
  if (!ServerStep("add_service", server_->add_service(server_if_, &id, 8),
                  "service_added_cb", Named("service_added"), from, &report)) {
    return;
  }
  service_ = report.srvc_handle;
  // The lambda returns nothing and leaves *handle alone on failure, which is why its callers look
  // at Stopped() before they go on.
  auto add_char = [&](uint8_t seed, int properties, int permissions,
                      uint16_t* handle) {
    bt_uuid_t uuid = TestUuid(seed);
    const size_t at = EventLog::Get().Size();
    GattEvent added;
    if (ServerStep("add_characteristic",
                   server_->add_characteristic(server_if_, service_, &uuid,
                                               properties, permissions),
                   "characteristic_added_cb", Named("characteristic_added"), at,
                   &added)) {
      // The report names the service it was added to and a handle of that
      // service's own (rule 50): the checks use it.
      if (added.srvc_handle != service_ || added.char_handle <= service_ ||
          added.char_handle >= service_ + 8) {
        // For a service at handle 40 the values 41 to 47 are accepted; 40 is the service itself
        // and 48 lies outside its eight handles.
        ADD_FAILURE() << "set-up: characteristic_added_cb must carry the "
                         "service's handle "
                      << service_
                      << " and the characteristic's own, one of the service's "
                         "8 handles after it (rule 50): "
                      << added.Text();
        return;
      }
      *handle = static_cast<uint16_t>(added.char_handle);
    }
  };
  add_char(0x21,
           BTGATT_CHAR_PROP_READ | BTGATT_CHAR_PROP_WRITE |
               BTGATT_CHAR_PROP_WRITE_NO_RSP | BTGATT_CHAR_PROP_NOTIFY |
               BTGATT_CHAR_PROP_INDICATE,
           BTGATT_PERM_READ | BTGATT_PERM_WRITE, &value_handle_);
  if (Stopped()) return;
  // add_descriptor is given the service but no characteristic: the descriptor belongs to the one
  // added last. It has to be added before the read-only characteristic, or it would end up there
  // and notifications of the first would have no switch.
  bt_uuid_t cccd = Cccd();
  from = EventLog::Get().Size();
  if (!ServerStep("add_descriptor",
                  server_->add_descriptor(server_if_, service_, &cccd,
                                          BTGATT_PERM_READ | BTGATT_PERM_WRITE),
                  "descriptor_added_cb", Named("descriptor_added"), from,
                  &report)) {
    return;
  }
  cccd_handle_ = static_cast<uint16_t>(report.descr_handle);
  // Neither the properties nor the permissions allow writing, which gives checks a handle whose
  // writes are to be refused.
  add_char(0x22, BTGATT_CHAR_PROP_READ, BTGATT_PERM_READ, &read_only_handle_);
  if (Stopped()) return;
  // Starting comes last, once the attributes are in place. The result needs no test, since
  // ServerStep has reported a failure itself and nothing follows.
  from = EventLog::Get().Size();
  ServerStep("start_service",
             server_->start_service(server_if_, service_, BT_TRANSPORT_LE),
             "service_started_cb", Named("service_started"), from);
}

// The server is unregistered before the base class takes down what SetUp built on. The status is
// only noted, so a refusal here does not fail the check.
void ServerSurfaceTest::TearDown() {
  if (server_ != nullptr && server_if_ > 0) {
    NoteCall("unregister_server", server_->unregister_server(server_if_));
  }
  AdapterSurfaceTest::TearDown();
}

// Returns the connection id, or 0 when the central could not connect or no report came. A wrong
// address or id is recorded as a failure, but the id is returned all the same.
int ServerSurfaceTest::CentralConnects() {
  const size_t from = EventLog::Get().Size();
  if (!Central("central_connect", remote_->central_connect())) return 0;
  GattEvent up;
  if (!Await(
          "the remote central's connection", "connection_cb(connected 1)",
          [this](const GattEvent& e) {
            // Other applications may get connection reports too, and a disconnection has the same
            // name, so both the server and the connected flag are compared.
            return e.name == "connection" && e.server_if == server_if_ &&
                   e.connected == 1;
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

// Needs remote_ to be set. The first call measures, and the 4096 extra bytes leave room for lines
// added before the second call copies the log.
std::string ServerSurfaceTest::CentralLog() {
  std::string text(remote_->central_log(nullptr, 0) + 4096, '\0');
  const size_t length = remote_->central_log(&text[0], text.size());
  text.resize(length < text.size() ? length : text.size() - 1);
  // Module text: kept to printable ASCII and line ends, the rest as \xNN.
  std::string shown;
  for (unsigned char c : text) {
    // Line ends stay, so the log remains readable line by line; a backslash becomes \x5c and a
    // byte 0xE9 becomes \xe9.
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

// Takes the result of a step already made and notes it before judging it, so a failed step is in
// the record too. Zero and positive results count as success.
bool ServerSurfaceTest::Central(const char* what, int result) {
  NoteBenchStep((std::string("remote_control.") + what).c_str(), result);
  EXPECT_GE(result, 0) << "the remote central could not do " << what << " ("
                       << result << ")";
  return result >= 0;
}

// Sends the server's answer to a request and hands the status back unjudged, so that a check can
// also expect a refusal.
bt_status_t ServerSurfaceTest::Respond(int conn_id, int trans_id, int status,
                                       uint16_t handle,
                                       const std::vector<uint8_t>& value,
                                       uint16_t offset) {
  btgatt_response_t response;
  // Clearing the whole structure keeps stray stack bytes out of the part of the value that is not
  // filled.
  memset(&response, 0, sizeof(response));
  response.handle = handle;
  response.offset = offset;
  response.len = static_cast<uint16_t>(value.size());
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!value.empty()) memcpy(response.value, value.data(), value.size());
  const bt_status_t result =
      server_->send_response(conn_id, trans_id, status, &response);
  NoteCall("send_response", result);
  return result;
}

}  // namespace bt_surface
