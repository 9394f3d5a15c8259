// The GATT conformance tests: client registration, scanning, advertising,
// server registration, and building, starting, stopping and deleting a
// service.

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "gatt/gatt_test.h"

namespace {

// Seed of every application UUID: the same UUID in every run.
constexpr int kAppUuidSeed = 42;
// Seed of the service, characteristic and descriptor UUIDs: the current time.
constexpr int kTimeSeed = -1;

// The handles GattServerBuild asks for in add_service. A GATT service takes one for its
// declaration, a characteristic two (declaration and value) and a descriptor one: 1 + 2 + 1 = 4.
// Adding another attribute to that test needs a larger count.
constexpr int kServiceHandleCount = 4;
// The notify property of the characteristic properties.
constexpr int kCharacteristicProperties = 0x10;
constexpr int kCharacteristicPermissions = 1;
constexpr int kDescriptorPermissions = 1;
// The low-energy transport.
constexpr int kServiceTransport = 2;

// Fills `uuid` with 16 pseudo-random bytes after seeding the process-wide
// generator with `seed`, or with the current time in whole seconds when
// `seed` is negative. Reseeds at every call, so one seed gives one UUID.
void FillRandomUuid(bt_uuid_t* uuid, int seed) {
  if (seed < 0) seed = static_cast<int>(time(nullptr));
  srand(static_cast<unsigned int>(seed));
  // A bt_uuid_t holds 128 bits, hence 16 rounds; the mask keeps the low 8 bits of each rand()
  // value, so 0x1234 gives 0x34.
  for (int i = 0; i < 16; ++i) {
    uuid->uu[i] = static_cast<uint8_t>(rand() & 0xFF);
  }
}

}  // namespace

// Registers a client and checks the outcome in two stages: the call's return value goes to
// NoteOperation, while the status and client id arrive later in a report.
TEST_F(GattTest, GattClientRegister) {
  bt_uuid_t gatt_client_uuid;
  FillRandomUuid(&gatt_client_uuid, kAppUuidSeed);
  NoteOperation("register_client",
                gatt_client_interface()->register_client(&gatt_client_uuid));
  // Must come before status() and client_if() are read. Both are 0 until a report arrives, and 0
  // is also BT_STATUS_SUCCESS, so an earlier status check would pass without any report.
  WaitForReport(register_client_sem_, "register client report");
  EXPECT_TRUE(status() == BT_STATUS_SUCCESS)
      << "Error registering GATT client app callback." << ReportedStatus();

  // Runs even after a bad status, because EXPECT_TRUE does not end the test.
  gatt_client_interface()->unregister_client(client_if());
}

TEST_F(GattTest, GattClientScanRemoteDevice) {
  NoteOperation("scan", gatt_client_interface()->scan(true));
  // A scan result carries no status, so its arrival is the whole check, and one result is enough.
  // Some device has to be advertising within range.
  WaitForReport(scan_result_sem_, "scan result");
  gatt_client_interface()->scan(false);
}

// Advertising needs a registered client, so this repeats the registration, then turns listening on
// and off under the recorded id.
TEST_F(GattTest, GattClientAdvertise) {
  bt_uuid_t gatt_client_uuid;
  FillRandomUuid(&gatt_client_uuid, kAppUuidSeed);
  NoteOperation("register_client",
                gatt_client_interface()->register_client(&gatt_client_uuid));
  WaitForReport(register_client_sem_, "register client report");
  EXPECT_TRUE(status() == BT_STATUS_SUCCESS)
      << "Error registering GATT client app callback." << ReportedStatus();

  // The client id is read afresh each time: a listen report may carry
  // another one.
  NoteOperation("listen", gatt_client_interface()->listen(client_if(), true));
  WaitForReport(listen_sem_, "listen report");
  EXPECT_TRUE(status() == BT_STATUS_SUCCESS)
      << "Error starting BLE advertisement." << ReportedStatus();

  NoteOperation("listen", gatt_client_interface()->listen(client_if(), false));
  // The same semaphore serves both listen calls. The wait after the start call used up that
  // report's post, so this one needs a second report.
  WaitForReport(listen_sem_, "listen report");
  EXPECT_TRUE(status() == BT_STATUS_SUCCESS)
      << "Error stopping BLE advertisement." << ReportedStatus();

  gatt_client_interface()->unregister_client(client_if());
}

TEST_F(GattTest, GattServerRegister) {
  bt_uuid_t gatt_server_uuid;
  FillRandomUuid(&gatt_server_uuid, kAppUuidSeed);
  NoteOperation("register_server",
                gatt_server_interface()->register_server(&gatt_server_uuid));
  WaitForReport(register_server_sem_, "register server report");
  EXPECT_TRUE(status() == BT_STATUS_SUCCESS)
      << "Error registering GATT server app callback." << ReportedStatus();

  gatt_server_interface()->unregister_server(server_if());
}

// Takes one service through its whole life. Each step waits for its own report before the next
// request goes out, since all steps share one recorded status and later ones need the ids from
// earlier reports.
TEST_F(GattTest, GattServerBuild) {
  bt_uuid_t gatt_server_uuid;
  FillRandomUuid(&gatt_server_uuid, kAppUuidSeed);
  NoteOperation("register_server",
                gatt_server_interface()->register_server(&gatt_server_uuid));
  WaitForReport(register_server_sem_, "register server report");
  EXPECT_TRUE(status() == BT_STATUS_SUCCESS)
      << "Error registering GATT server app callback." << ReportedStatus();

  btgatt_srvc_id_t srvc_id;
  srvc_id.inst_id = 0;
  srvc_id.is_primary = 1;
  bt_uuid_t char_uuid;
  bt_uuid_t desc_uuid;
  // With the time as seed, the three calls give equal UUIDs when they fall in the same second.
  // Later steps address the service by handle, not by UUID.
  FillRandomUuid(&srvc_id.uuid, kTimeSeed);
  FillRandomUuid(&char_uuid, kTimeSeed);
  FillRandomUuid(&desc_uuid, kTimeSeed);

  // One server id and one service handle serve every later step.
  const int server_if = this->server_if();
  NoteOperation("add_service", gatt_server_interface()->add_service(
                                   server_if, &srvc_id, kServiceHandleCount));
  WaitForReport(service_added_sem_, "service added report");
  EXPECT_TRUE(status() == BT_STATUS_SUCCESS)
      << "Error adding service." << ReportedStatus();

  // Kept in a local because started, stopped and deleted reports overwrite the recorded handle.
  // The `this->` is required: the local hides the method of the same name within its own
  // initializer.
  const int srvc_handle = this->srvc_handle();
  NoteOperation("add_characteristic",
                gatt_server_interface()->add_characteristic(
                    server_if, srvc_handle, &char_uuid,
                    kCharacteristicProperties, kCharacteristicPermissions));
  WaitForReport(characteristic_added_sem_, "characteristic added report");
  EXPECT_TRUE(status() == BT_STATUS_SUCCESS)
      << "Error adding characteristics." << ReportedStatus();

  // The call names the service but no characteristic. In GATT a descriptor belongs to the
  // characteristic declared before it, so this step has to follow add_characteristic.
  NoteOperation("add_descriptor", gatt_server_interface()->add_descriptor(
                                      server_if, srvc_handle, &desc_uuid,
                                      kDescriptorPermissions));
  WaitForReport(descriptor_added_sem_, "descriptor added report");
  EXPECT_TRUE(status() == BT_STATUS_SUCCESS)
      << "Error adding descriptor." << ReportedStatus();

  NoteOperation("start_service",
                gatt_server_interface()->start_service(server_if, srvc_handle,
                                                       kServiceTransport));
  WaitForReport(service_started_sem_, "service started report");
  EXPECT_TRUE(status() == BT_STATUS_SUCCESS)
      << "Error starting server." << ReportedStatus();

  NoteOperation("stop_service",
                gatt_server_interface()->stop_service(server_if, srvc_handle));
  WaitForReport(service_stopped_sem_, "service stopped report");
  EXPECT_TRUE(status() == BT_STATUS_SUCCESS)
      << "Error stopping server." << ReportedStatus();

  NoteOperation("delete_service", gatt_server_interface()->delete_service(
                                      server_if, srvc_handle));
  WaitForReport(service_deleted_sem_, "service deleted report");
  EXPECT_TRUE(status() == BT_STATUS_SUCCESS)
      << "Error deleting service." << ReportedStatus();

  gatt_server_interface()->unregister_server(server_if);
}
