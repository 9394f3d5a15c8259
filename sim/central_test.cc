// The local server's connections and the remote central, driven through the
// module's tables and its remote device control table: trans_ids issued and
// checked, the ATT timeout, and what the stack answers without asking.
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bthal/remote_control.h"
#include "testing/sim_harness.h"

namespace bt_sim_test {
namespace {

// What the server callbacks saw; the test thread reads after a bounded wait.
struct Counts {
  int server_if = 0, service = 0, value = 0, cccd = 0, started = 0;
  int conn_id = 0, disconnects = 0, trans_id = 0, requests = 0,
      confirmations = 0;
};
struct Seen : Counts {
  std::mutex mutex;
  std::condition_variable changed;
};
// Allocated once and never deleted, so a callback that arrives while the process is already
// exiting still finds a live mutex and live counts.
Seen& S() {
  static auto* seen = new Seen();
  return *seen;
}
// Runs `change` under the mutex and then wakes the waiting test thread, which evaluates its
// predicate again under the same mutex. `change` must not call Note or Wait itself, since the
// mutex is not recursive.
template <typename F>
void Note(F change) {
  std::lock_guard<std::mutex> lock(S().mutex);
  change(S());
  S().changed.notify_all();
}
// Returns false when `done` is still false after five seconds, so a callback that never comes
// fails the test instead of hanging it. A change noted before the call counts too, because the
// predicate is checked before sleeping.
template <typename P>
bool Wait(P done) {
  std::unique_lock<std::mutex> lock(S().mutex);
  return S().changed.wait_for(lock, std::chrono::seconds(5),
                              [&] { return done(S()); });
}

// The table is built once, by a lambda run on the first call. `r{}` leaves the callbacks not set
// here null, and the ones set capture nothing, so they convert to plain function pointers; what
// they learn has to go through S().
btgatt_server_callbacks_t* Server() {
  static btgatt_server_callbacks_t c = [] {
    btgatt_server_callbacks_t r{};
    r.register_server_cb = [](int, int id, bt_uuid_t*) {
      Note([=](Seen& s) { s.server_if = id; });
    };
    r.service_added_cb = [](int, int, btgatt_srvc_id_t*, int h) {
      Note([=](Seen& s) { s.service = h; });
    };
    r.characteristic_added_cb = [](int, int, bt_uuid_t*, int, int h) {
      Note([=](Seen& s) { s.value = h; });
    };
    r.descriptor_added_cb = [](int, int, bt_uuid_t*, int, int h) {
      Note([=](Seen& s) { s.cccd = h; });
    };
    r.service_started_cb = [](int, int, int) {
      Note([](Seen& s) { ++s.started; });
    };
    // A disconnection only raises the counter and leaves conn_id as it was, so Respond can still
    // name the connection that has ended.
    r.connection_cb = [](int conn_id, int, int connected, bt_bdaddr_t*) {
      Note([=](Seen& s) {
        if (connected)
          s.conn_id = conn_id;
        else
          ++s.disconnects;
      });
    };
    // The trans_id and the count change under one lock, so a test that has waited for the count
    // reads the trans_id belonging to that request.
    r.request_read_cb = [](int, int trans_id, bt_bdaddr_t*, int, int, bool) {
      Note([=](Seen& s) {
        s.trans_id = trans_id;
        ++s.requests;
      });
    };
    r.request_write_cb = [](int, int trans_id, bt_bdaddr_t*, int, int, int,
                            bool, bool, uint8_t*) {
      Note([=](Seen& s) {
        s.trans_id = trans_id;
        ++s.requests;
      });
    };
    r.response_confirmation_cb = [](int, int) {
      Note([](Seen& s) { ++s.confirmations; });
    };
    return r;
  }();
  return &c;
}

class CentralTest : public SimTest {
 protected:
  // Builds a service step by step, waiting after each call because the id or handle its callback
  // brings is an argument of the next. A failed ASSERT only leaves this function, hence the
  // ASSERT_NO_FATAL_FAILURE around its calls.
  void Start(const char* att_timeout_ms) {
    // Only the Counts part is assigned, as a mutex cannot be. Without the reset, ids left by an
    // earlier test would satisfy the waits below at once.
    Note([](Seen& s) { static_cast<Counts&>(s) = Counts(); });
    SetSetting("BT_SIM_ATT_TIMEOUT_MS", att_timeout_ms);
    ASSERT_NO_FATAL_FAILURE(InitAndEnable());
    static btgatt_callbacks_t gatt = {sizeof(btgatt_callbacks_t),
                                      ClientCallbacks(), Server()};
    ASSERT_EQ(BT_STATUS_SUCCESS, gatt_->init(&gatt));
    remote_ = static_cast<const bt_hal_remote_control_t*>(
        bt_hal_loaded_module_symbol(BT_HAL_REMOTE_CONTROL_SYMBOL_NAME));
    ASSERT_NE(nullptr, remote_);
    bt_uuid_t uuid{};
    uuid.uu[0] = 0x61;
    ASSERT_EQ(BT_STATUS_SUCCESS, server_->register_server(&uuid));
    ASSERT_TRUE(Wait([](Seen& s) { return s.server_if > 0; }));
    btgatt_srvc_id_t id{};
    id.uuid.uu[0] = 0x62;
    // Four handles: the service declaration, the characteristic declaration, its value and the one
    // descriptor.
    ASSERT_EQ(BT_STATUS_SUCCESS, server_->add_service(S().server_if, &id, 4));
    ASSERT_TRUE(Wait([](Seen& s) { return s.service > 0; }));
    uuid.uu[0] = 0x63;
    // Readable and notifying, but without a write permission: the second test relies on a write to
    // this value being refused.
    ASSERT_EQ(
        BT_STATUS_SUCCESS,
        server_->add_characteristic(
            S().server_if, S().service, &uuid,
            BTGATT_CHAR_PROP_READ | BTGATT_CHAR_PROP_NOTIFY, BTGATT_PERM_READ));
    ASSERT_TRUE(Wait([](Seen& s) { return s.value > 0; }));
    // 00002902-0000-1000-8000-00805f9b34fb, in text order.
    bt_uuid_t cccd = {{0x00, 0x00, 0x29, 0x02, 0x00, 0x00, 0x10, 0x00, 0x80,
                       0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb}};
    ASSERT_EQ(BT_STATUS_SUCCESS,
              server_->add_descriptor(S().server_if, S().service, &cccd,
                                      BTGATT_PERM_READ | BTGATT_PERM_WRITE));
    ASSERT_TRUE(Wait([](Seen& s) { return s.cccd > 0; }));
    ASSERT_EQ(BT_STATUS_SUCCESS,
              server_->start_service(S().server_if, S().service, 2));
    ASSERT_TRUE(Wait([](Seen& s) { return s.started > 0; }));
    ASSERT_EQ(0, remote_->central_connect());
    ASSERT_TRUE(Wait([](Seen& s) { return s.conn_id > 0; }));
  }

  // The first call only asks for the length. The extra byte leaves room for a terminator, and the
  // second call's result trims the string to the text.
  std::string Log() {
    std::string text(remote_->central_log(nullptr, 0) + 1, '\0');
    text.resize(remote_->central_log(&text[0], text.size()));
    return text;
  }

  // Answers with status 0 and the single byte 0x5A, which the central's log then shows as "len=1
  // value=5a".
  bt_status_t Respond(int trans_id) {
    btgatt_response_t response{};
    response.handle = static_cast<uint16_t>(S().value);
    response.len = 1;
    response.value[0] = 0x5A;
    return server_->send_response(S().conn_id, trans_id, 0, &response);
  }

  const bt_hal_remote_control_t* remote_ = nullptr;
};

TEST_F(CentralTest, TransIdsAreAnsweredOnceAndTheAttTimeoutEndsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(Start("50"));
  const uint16_t value = static_cast<uint16_t>(S().value);
  ASSERT_EQ(0, remote_->central_read(value, 0));
  ASSERT_TRUE(Wait([](Seen& s) { return s.requests == 1; }));
  EXPECT_EQ(-EBUSY, remote_->central_read(value, 0)) << "one request at a time";
  const int first = S().trans_id;
  // Tried while the real request is still open, so the refusal is about the id and not about a
  // lack of pending requests.
  EXPECT_EQ(BT_STATUS_PARM_INVALID, Respond(first + 1)) << "never issued";
  EXPECT_EQ(BT_STATUS_SUCCESS, Respond(first));
  EXPECT_EQ(BT_STATUS_PARM_INVALID, Respond(first)) << "answered already";
  ASSERT_TRUE(Wait([](Seen& s) { return s.confirmations == 1; }));
  EXPECT_NE(std::string::npos, Log().find("len=1 value=5a")) << Log();
  // Left unanswered: the connection ends after 50 ms, the late answer is
  // refused.
  ASSERT_EQ(0, remote_->central_read(value, 0));
  ASSERT_TRUE(Wait([](Seen& s) { return s.disconnects == 1; }));
  EXPECT_EQ(BT_STATUS_PARM_INVALID, Respond(S().trans_id));
  EXPECT_NE(std::string::npos, Log().find("disconnected (ATT timeout)"))
      << Log();
  EXPECT_EQ(-ENOTCONN, remote_->central_read(value, 0));
}

TEST_F(CentralTest,
       PermissionsAndConfigurationDescriptorsAreTheStacksToAnswer) {
  // Long enough to keep the ATT timeout out of this test.
  ASSERT_NO_FATAL_FAILURE(Start("30000"));
  const uint8_t on[2] = {0x01, 0x00};
  // The call returns 0 although the write is refused: the refusal shows only in the central's log.
  // The requests follow each other without a wait, and none returns -EBUSY as a second request did
  // in the first test, since each is answered without the application.
  ASSERT_EQ(0,
            remote_->central_write(static_cast<uint16_t>(S().value), on, 2, 0));
  ASSERT_EQ(0,
            remote_->central_write(static_cast<uint16_t>(S().cccd), on, 2, 0));
  ASSERT_EQ(0, remote_->central_read(static_cast<uint16_t>(S().cccd), 0));
  // A handle outside the database, answered with ATT error 0x01, invalid handle.
  ASSERT_EQ(0, remote_->central_read(0x7000, 0));
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find(" 0x03\n")) << "no write permission:\n"
                                                    << log;
  EXPECT_NE(std::string::npos, log.find("value=0100"))
      << "the descriptor keeps its value:\n"
      << log;
  EXPECT_NE(std::string::npos, log.find("error 0x7000 0x01")) << log;
  EXPECT_EQ(0, S().requests) << "none of these reaches the application";
}

}  // namespace
}  // namespace bt_sim_test
