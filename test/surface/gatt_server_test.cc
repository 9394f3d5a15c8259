// The GATT server's request/response path (rules 50 to 57): connections
// each way, remote reads and writes answered through send_response with
// their trans_ids, what the module answers itself, prepared writes and
// Execute Write, indications with their confirmation, the ATT timeout,
// included services and Service Changed.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <sstream>

#include "server_surface_test.h"

namespace bt_surface {
namespace {

// One request of the remote that ends in an ATT error, and who answers it.
struct ServerErrorRow {
  // Used by the table at the end of the parameterized test; the request field picks the branch
  // taken there, and error is both what the application sends, where it answers, and what the
  // remote must log.
  const char* name;  // the row's name in the report
  const char* what;
  enum Request {
    kApplicationAnswers,  // a read the application answers with `error`
    kWriteReadOnly,       // a write of the read-only characteristic
    kReadUnknown,         // a read of a handle the module does not have
  } request;
  uint8_t error;
};

void PrintTo(const ServerErrorRow& row, std::ostream* out) { *out << row.what; }

// The helpers drive the remote central through remote_ and read its log as text, while the
// module's callbacks are followed through EventLog. Most tests compare the two sides: what the
// application was told and what went over the link.
class GattServer : public ServerSurfaceTest,
                   public testing::WithParamInterface<ServerErrorRow> {
 protected:
  // Gives the form in which the remote's log writes handles, so that log lines can be built for
  // LogHas(): 42 becomes "0x002a". The mask keeps it to four digits, and with the closing zero the
  // text takes 7 of the 8 bytes.
  std::string Handle(int handle) {
    char text[8];
    snprintf(text, sizeof(text), "0x%04x", handle & 0xFFFF);
    return text;
  }
  // A substring search through the whole log, including lines from before the current step. A
  // check that must see only new lines has to cut the log itself, as the discovery tests do.
  bool LogHas(const std::string& line) {
    return CentralLog().find(line) != std::string::npos;
  }
  // Waits for the request named `name` on `conn_id`.
  bool Request(const char* what, const char* name, int conn_id, size_t from,
               GattEvent* e) {
    return Await(what, name, NamedFor(name, conn_id), from, e);
  }
  // The remote central reads the value handle at `offset`; waits for the
  // request_read it causes on `conn_id`.
  bool RemoteReads(int conn_id, uint16_t offset, const char* what,
                   GattEvent* read) {
    const size_t from = EventLog::Get().Size();
    // The request is awaited only when the central could send its read, so a failed call is not
    // followed by a pointless wait. The caller must answer the request, or the central stays
    // blocked on it.
    return Central("central_read",
                   remote_->central_read(value_handle_, offset)) &&
           Request(what, "request_read", conn_id, from, read);
  }
  // Adds and starts a primary service of the 16-bit UUID `uuid16` with one
  // characteristic (read, write) of `permissions`; stores its handles.
  // False when the check must return.
  bool AddSixteenBitService(uint16_t uuid16, int permissions,
                            int* service_handle, uint16_t* value_handle) {
    // The service takes 3 handles: its declaration, the characteristic's declaration and the
    // value. Each step waits for its callback before the next, because the characteristic needs
    // the service handle reported by the first.
    btgatt_srvc_id_t id{};
    id.uuid = Base(uuid16);
    id.is_primary = 1;
    size_t from = EventLog::Get().Size();
    GattEvent added;
    if (!ServerStep("add_service", server_->add_service(server_if_, &id, 3),
                    "service_added_cb", Named("service_added"), from, &added)) {
      return false;
    }
    *service_handle = added.srvc_handle;
    // The characteristic's UUID is the service's plus one, so a service 0x18F4 holds the
    // characteristic 0x18F5. The PDU test relies on this when it spells out the expected
    // declaration bytes.
    bt_uuid_t uuid = Base(static_cast<uint16_t>(uuid16 + 1));
    from = EventLog::Get().Size();
    if (!ServerStep(
            "add_characteristic",
            server_->add_characteristic(
                server_if_, *service_handle, &uuid,
                BTGATT_CHAR_PROP_READ | BTGATT_CHAR_PROP_WRITE, permissions),
            "characteristic_added_cb", Named("characteristic_added"), from,
            &added)) {
      return false;
    }
    *value_handle = static_cast<uint16_t>(added.char_handle);
    from = EventLog::Get().Size();
    return ServerStep(
        "start_service",
        server_->start_service(server_if_, *service_handle, BT_TRANSPORT_LE),
        "service_started_cb", Named("service_started"), from);
  }
  // A 16-bit UUID on the base UUID, in text order.
  static bt_uuid_t Base(uint16_t uuid16) {
    bt_uuid_t uuid = {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                       0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb}};
    // The short UUID fills the third and fourth bytes, high byte first: 0x18F0 gives 0x18 in uu[2]
    // and 0xF0 in uu[3].
    uuid.uu[2] = static_cast<uint8_t>(uuid16 >> 8);
    uuid.uu[3] = static_cast<uint8_t>(uuid16);
    return uuid;
  }
  // Any request passed to the application.
  static EventPredicate AnyRequest() {
    // The 8 is the length of "request_". It lets request_read, request_write and
    // request_exec_write through, but not response_confirmation.
    return [](const GattEvent& e) {
      return e.name.compare(0, 8, "request_") == 0;
    };
  }
  // Fails when a request matching `match` came from `from` on. Instead of a
  // fixed window it fences: the remote reads the value handle, and the
  // module hands the requests of a connection to the application in the
  // order the remote sent them (rule 52), so that read's request_read_cb
  // comes after any request the earlier operations caused. The fence is
  // answered, so nothing is left outstanding.
  void ExpectNoRequestUpToFence(int conn_id, size_t from,
                                const EventPredicate& match,
                                const std::string& why) {
    // Separate from `from`: the fence's own request is looked for after this mark, while unwanted
    // requests are looked for from the earlier one.
    const size_t mark = EventLog::Get().Size();
    // Called without Central(), because -EBUSY is a result to act on here: it means that an
    // earlier request is still waiting for its answer.
    const int fenced = remote_->central_read(value_handle_, 0);
    if (fenced == -EBUSY) {
      // The central's one request is outstanding: an earlier operation's
      // request reached the application and waits for its answer.
      GattEvent early;
      if (EventLog::Get().WaitFor(from, match, timeout_ms_, &early)) {
        ADD_FAILURE() << early.Text() << " came, but " << why;
        // The unexpected request is answered with an error, which ends the central's wait instead
        // of leaving the link to run into the ATT timeout.
        Respond(conn_id, early.trans_id, BTGATT_ERROR_UNLIKELY,
                static_cast<uint16_t>(early.attr_handle), {});
      } else {
        ADD_FAILURE() << "the remote central is still waiting for an answer, "
                         "but "
                      << why;
      }
      return;
    }
    if (!Central("central_read (fence)", fenced)) return;
    GattEvent fence;
    // A lambda cannot capture a member by value without holding the fixture, so the handle is
    // copied into a local first.
    const uint16_t handle = value_handle_;
    if (!Await(
            "the remote's read (fence)", "request_read",
            [conn_id, handle](const GattEvent& e) {
              return e.name == "request_read" && e.conn_id == conn_id &&
                     e.attr_handle == handle;
            },
            mark, &fence)) {
      return;
    }
    for (const GattEvent& e : EventLog::Get().Since(from)) {
      // Stops at the fence by its sequence number. The fence is itself a request_read and would
      // match AnyRequest() or Named("request_read") if the loop went on.
      if (e.sequence == fence.sequence) break;
      if (match(e)) {
        ADD_FAILURE() << e.Text() << " came, but " << why;
        break;
      }
    }
    // ATT allows a client one outstanding request, so the central could send no further one until
    // this is answered. An empty status and one byte are enough, as no test looks at the fence's
    // value.
    EXPECT_EQ(BT_STATUS_SUCCESS,
              Respond(conn_id, fence.trans_id, 0, value_handle_, {1}))
        << "send_response to the fence's read";
  }
};

// A macro and not a function, so that its return leaves the test itself; it fits only functions
// returning void. The do-while makes it a single statement, usable with a semicolon like a call.
#define NEED_SERVER(op)                                      \
  do {                                                       \
    if (!SERVER_HAS(op)) {                                   \
      NoteCall("server." #op, BT_STATUS_UNSUPPORTED);        \
      SkipCheck(#op " is not in the module's server table"); \
      return;                                                \
    }                                                        \
  } while (0)

TEST_F(GattServer, ConnectionsAreReportedOnceEachWay) {
  NEED_SERVER(disconnect);
  const int conn_id = CentralConnects();
  if (conn_id == 0) return;
  size_t from = EventLog::Get().Size();
  if (!Answered("server.disconnect",
                server_->disconnect(server_if_, &central_address_, conn_id)))
    return;
  GattEvent down;
  // Awaited by name only: a report with the wrong conn_id is then caught by the comparison below
  // and shown, instead of ending in a timeout that explains nothing.
  ASSERT_TRUE(Await("disconnect", "connection_cb(connected 0)",
                    Named("connection"), from, &down));
  EXPECT_EQ(conn_id, down.conn_id) << down.Text();
  EXPECT_EQ(0, down.connected) << down.Text();
  // The server connects; the remote ends it.
  NEED_SERVER(connect);
  // The mark for the second half. Any further connection report between here and the new link's
  // would be a second end of the first connection, which the loop below looks for.
  const size_t after_down = EventLog::Get().Size();
  if (!Answered("server.connect",
                server_->connect(server_if_, &central_address_, true,
                                 BT_TRANSPORT_LE))) {
    return;
  }
  GattEvent up;
  // Looks for connected 1 and passes over other connection reports, so that a repeated connected 0
  // does not get taken for the answer to connect.
  ASSERT_TRUE(Await(
      "connect", "connection_cb(connected 1)",
      [](const GattEvent& e) {
        return e.name == "connection" && e.connected == 1;
      },
      after_down, &up));
  // The new link's report fences the old one's: a server's connection
  // reports come in the order its links came up and went down (rule 51).
  for (const GattEvent& e : EventLog::Get().Since(after_down)) {
    if (e.sequence == up.sequence) break;
    EXPECT_NE("connection", e.name)
        << e.Text()
        << " came, but one connection_cb(connected 0) ends a connection "
           "(rule 51)";
  }
  from = EventLog::Get().Size();
  ASSERT_TRUE(Central("central_disconnect", remote_->central_disconnect()));
  ASSERT_TRUE(Await("the remote's disconnection", "connection_cb(connected 0)",
                    Named("connection"), from, &down));
  // Compared with the id the module gave the second link, not with the first one's, as the two
  // need not be equal.
  EXPECT_EQ(up.conn_id, down.conn_id) << down.Text();
  EXPECT_EQ(0, down.connected) << down.Text();
}

TEST_F(GattServer, RemoteReadsGetExactlyTheResponseAndBlobReadsTheirOffset) {
  NEED_SERVER(send_response);
  const int conn_id = CentralConnects();
  if (conn_id == 0) return;
  GattEvent read;
  ASSERT_TRUE(RemoteReads(conn_id, 0, "the remote's read", &read));
  EXPECT_EQ(value_handle_, read.attr_handle) << read.Text();
  EXPECT_EQ(0, read.offset) << read.Text();
  EXPECT_EQ(0, read.is_long) << "a read is not long: " << read.Text();
  // Marked after the request came and before it is answered, so that the confirmation awaited
  // below belongs to this response.
  size_t from = EventLog::Get().Size();
  ASSERT_EQ(BT_STATUS_SUCCESS,
            Respond(conn_id, read.trans_id, 0, value_handle_, {1, 2, 3, 4}));
  GattEvent confirmed;
  ASSERT_TRUE(Await("send_response", "response_confirmation_cb",
                    Named("response_confirmation"), from, &confirmed));
  EXPECT_EQ(0, confirmed.status) << confirmed.Text();
  EXPECT_EQ(value_handle_, confirmed.handle) << confirmed.Text();
  // With the value handle 0x002a the line sought is "read_rsp 0x002a len=4 value=01020304". The
  // length is part of it, so a response with bytes added or cut off would not match.
  EXPECT_TRUE(
      LogHas("read_rsp " + Handle(value_handle_) + " len=4 value=01020304"))
      << "the remote must get exactly the response's bytes; it got:\n"
      << CentralLog();
  // 22 is where a blob read goes on after a first response at MTU 23. The module must pass the
  // offset on rather than cut the value itself, and the answer below gives the same offset back.
  ASSERT_TRUE(RemoteReads(conn_id, 22, "the remote's blob read", &read));
  EXPECT_EQ(22, read.offset) << read.Text();
  EXPECT_EQ(1, read.is_long)
      << "a blob read is long (rule 52): " << read.Text();
  EXPECT_EQ(BT_STATUS_SUCCESS,
            Respond(conn_id, read.trans_id, 0, value_handle_, {9}, 22));
}

TEST_F(GattServer, StaleAndWrongTransIdsAreRefused) {
  NEED_SERVER(send_response);
  const int conn_id = CentralConnects();
  if (conn_id == 0) return;
  GattEvent first;
  ASSERT_TRUE(RemoteReads(conn_id, 0, "the remote's read", &first));
  // Answering the first request turns its trans_id stale and frees the central for the second
  // read.
  ASSERT_EQ(BT_STATUS_SUCCESS,
            Respond(conn_id, first.trans_id, 0, value_handle_, {1}));
  GattEvent second;
  ASSERT_TRUE(RemoteReads(conn_id, 0, "the remote's second read", &second));
  EXPECT_NE(first.trans_id, second.trans_id)
      << "each request has its own trans_id (rule 53)";
  // The three wrong responses below carry the byte 7, while the valid ones carry 1 and 2. A single
  // search for "value=07" in the remote's log then shows whether any of the three got through.
  EXPECT_EQ(BT_STATUS_PARM_INVALID,
            Respond(conn_id, first.trans_id, 0, value_handle_, {7}))
      << "send_response with the answered (stale) trans_id " << first.trans_id
      << " while " << second.trans_id << " is outstanding (rule 53)";
  EXPECT_EQ(BT_STATUS_PARM_INVALID,
            Respond(conn_id, second.trans_id + 1000, 0, value_handle_, {7}))
      << "send_response with a trans_id never issued (rule 53)";
  EXPECT_EQ(BT_STATUS_PARM_INVALID,
            Respond(conn_id + 77, second.trans_id, 0, value_handle_, {7}))
      << "send_response on another connection (rule 56)";
  // The right answer must still be accepted after three refused ones: a refusal must not use up
  // the outstanding request or its trans_id.
  EXPECT_EQ(BT_STATUS_SUCCESS,
            Respond(conn_id, second.trans_id, 0, value_handle_, {2}));
  EXPECT_FALSE(LogHas("value=07")) << "a refused response reached the remote:\n"
                                   << CentralLog();
}

TEST_P(GattServer, ErrorsAndPermissionsReachTheRemoteAsAttErrors) {
  const ServerErrorRow& row = GetParam();
  NEED_SERVER(send_response);
  const int conn_id = CentralConnects();
  if (conn_id == 0) return;
  // The handle is kept in a variable because each branch picks its own and the final log check
  // names it. The unknown-handle row keeps this default.
  int handle = 0x7F00;  // no attribute of the module's database
  if (row.request == ServerErrorRow::kApplicationAnswers) {
    handle = value_handle_;
    GattEvent read;
    ASSERT_TRUE(RemoteReads(conn_id, 0, "the remote's read", &read));
    // Here the application itself chooses the error, with an empty value; the module only has to
    // carry the status to the remote.
    ASSERT_EQ(BT_STATUS_SUCCESS,
              Respond(conn_id, read.trans_id, row.error, value_handle_, {}));
  } else {
    // What the stored database decides, the module answers itself.
    const size_t from = EventLog::Get().Size();
    if (row.request == ServerErrorRow::kWriteReadOnly) {
      handle = read_only_handle_;
      const uint8_t byte = 1;
      ASSERT_TRUE(Central("central_write",
                          remote_->central_write(handle, &byte, 1, 0)));
    } else {
      ASSERT_TRUE(Central("central_read", remote_->central_read(handle, 0)));
    }
    // For the other two rows the remote's log alone would not be enough, since an application
    // could also have answered with the same error. The fence shows that it was not asked.
    ExpectNoRequestUpToFence(
        conn_id, from, AnyRequest(),
        std::string(row.what) + " is the module's to answer (rule 52)");
    if (Stopped()) return;
  }
  // The leading space joins the two parts of the line, so that for the unknown handle the text
  // sought is "error 0x7f00 0x01". With its closing zero this takes 6 of the 8 bytes.
  char error[8];
  snprintf(error, sizeof(error), " 0x%02x", row.error);
  const std::string log = CentralLog();
  EXPECT_NE(std::string::npos, log.find("error " + Handle(handle) + error))
      << row.what << " must reach the remote as ATT error" << error
      << " (rules 52, 53):\n"
      << log;
}

// Row one is answered by the test as the application, rows two and three by the module from its
// database, so only the first goes through a request_read callback.
constexpr ServerErrorRow kServerErrorRows[] = {
    {"TheApplicationsStatus", "the application's error status",
     ServerErrorRow::kApplicationAnswers, 0x80},
    {"WriteWithoutWritePermission", "a write without write permission",
     ServerErrorRow::kWriteReadOnly, BTGATT_ERROR_WRITE_NOT_PERMITTED},
    {"ReadOfAnUnknownHandle", "a read of an unknown handle",
     ServerErrorRow::kReadUnknown, BTGATT_ERROR_INVALID_HANDLE},
};

INSTANTIATE_TEST_SUITE_P(, GattServer, testing::ValuesIn(kServerErrorRows),
                         RowName());

TEST_F(GattServer, WriteRequestsCommandsAndPreparedWritesAreToldApart) {
  NEED_SERVER(send_response);
  // The fixture's characteristic allows writes without response, and each
  // step expects the application to answer.
  if (SkipOnCaveat(BT_CENTRAL_STACK_ANSWERS_UNACKED_WRITES,
                   "the stack answers writes of a characteristic with "
                   "write-without-response itself (need_rsp 0)") ||
      SkipOnCaveat(BT_CENTRAL_STACK_QUEUES_PREPARED_WRITES,
                   "the stack queues and answers prepared writes itself")) {
    return;
  }
  const int conn_id = CentralConnects();
  if (conn_id == 0) return;
  // Each step sends a part of this array from its start; the lambdas take it by reference, which
  // holds because they run within this test.
  const uint8_t bytes[4] = {0xA1, 0xA2, 0xA3, 0xA4};
  // The steps build on each other and must keep their order. The two prepared writes fill the
  // queue, the execute empties it, and only then is a new part queued for the cancel. The remote's
  // call sits in `act`, so it is made when its turn comes and not when the table is built.
  struct Step {
    const char* what;
    std::function<int()> act;
    const char* report;
    int need_rsp;  // or exec_write for Execute Write
    // -1 marks the two Execute Write steps, which have no such flag, offset or handle; those
    // comparisons are then left out.
    int is_prep;
    int offset;
    const char* answer;  // what the remote logs once answered, or ""
  } steps[] = {
      {"write request",
       [&] { return remote_->central_write(value_handle_, bytes, 4, 0); },
       "request_write", 1, 0, 0, "write_rsp"},
      {"write command",
       [&] { return remote_->central_write(value_handle_, bytes, 2, 1); },
       "request_write", 0, 0, 0, ""},
      {"prepared write",
       [&] { return remote_->central_prepare(value_handle_, 0, bytes, 2); },
       "request_write", 1, 1, 0, "prepare_rsp"},
      {"prepared write at 2",
       [&] { return remote_->central_prepare(value_handle_, 2, bytes, 2); },
       "request_write", 1, 1, 2, "prepare_rsp"},
      {"execute", [&] { return remote_->central_execute(1); },
       "request_exec_write", 1, -1, 0, "execute_rsp"},
      {"prepared write to cancel",
       [&] { return remote_->central_prepare(value_handle_, 0, bytes, 1); },
       "request_write", 1, 1, 0, "prepare_rsp"},
      {"cancel", [&] { return remote_->central_execute(0); },
       "request_exec_write", 0, -1, 0, "execute_rsp"},
  };
  for (const Step& step : steps) {
    const size_t from = EventLog::Get().Size();
    ASSERT_TRUE(Central(step.what, step.act()));
    GattEvent request;
    ASSERT_TRUE(Request(step.what, step.report, conn_id, from, &request));
    // One field of the table serves both kinds of report. For an execute it is compared with
    // exec_write, so 1 is the commit and 0 the cancel; for a write it is compared with need_rsp.
    EXPECT_EQ(step.need_rsp, request.name == "request_exec_write"
                                 ? request.exec_write
                                 : request.need_rsp)
        << step.what << ": " << request.Text();
    if (step.is_prep >= 0) {
      EXPECT_EQ(step.is_prep, request.is_prep)
          << step.what << " is_prep: " << request.Text();
      EXPECT_EQ(step.offset, request.offset)
          << step.what << ": " << request.Text();
      EXPECT_EQ(value_handle_, request.attr_handle)
          << step.what << ": " << request.Text();
    }
    // An empty answer stands for the write command alone. Its trans_id must be refused, and since
    // nothing is outstanding the loop can go straight to the next step.
    if (step.answer[0] == '\0') {
      EXPECT_EQ(BT_STATUS_PARM_INVALID,
                Respond(conn_id, request.trans_id, 0, value_handle_, {}))
          << "a write command expects no answer: its trans_id is not "
             "outstanding (rule 53)";
      continue;
    }
    // Must be answered before the next step: the central cannot send another request while this
    // one is open. The cancel needs an answer as well, like the commit.
    ASSERT_EQ(BT_STATUS_SUCCESS,
              Respond(conn_id, request.trans_id, 0, value_handle_, {}))
        << step.what;
    EXPECT_TRUE(LogHas(step.answer)) << step.what << ":\n" << CentralLog();
  }
}

TEST_F(GattServer, AnIndicationIsSentOnlyOnceTheRemoteConfirmed) {
  NEED_SERVER(send_indication);
  const int conn_id = CentralConnects();
  if (conn_id == 0) return;
  // The configuration value 0x0002, low byte first, turns on indications. Without this write the
  // remote would not have asked for the value at all.
  const uint8_t on[2] = {0x02, 0x00};
  size_t from = EventLog::Get().Size();
  ASSERT_TRUE(Central("central_write (configuration)",
                      remote_->central_write(cccd_handle_, on, 2, 0)));
  // Filters on request_write, because the only thing sent was a write of the descriptor; the
  // fence's read is no match in any case.
  ExpectNoRequestUpToFence(
      conn_id, from, Named("request_write"),
      "the configuration descriptor is the module's to serve (rule 50)");
  if (Stopped()) return;
  EXPECT_TRUE(LogHas("write_rsp " + Handle(cccd_handle_))) << CentralLog();
  const uint8_t value[3] = {5, 6, 7};
  from = EventLog::Get().Size();
  if (!Answered("send_indication",
                server_->send_indication(server_if_, value_handle_, conn_id, 3,
                                         1, value))) {
    return;
  }
  // Sent at once, with no wait for the first one's report, since the point is to hit the time in
  // which the confirmation is still missing. The status is only kept here and judged once it is
  // known which came first.
  const bt_status_t second =
      server_->send_indication(server_if_, value_handle_, conn_id, 3, 1, value);
  // The remote logs its confirmation when it sends it, so one missing from
  // its log after the second call returned had not reached the module when
  // the call was made: only then must the module refuse. A confirmation
  // that came first (a slow or loaded device) frees the link rightly.
  const std::vector<GattEvent> before = EventLog::Get().Since(from);
  const bool confirmed_first =
      LogHas("confirm " + Handle(value_handle_)) ||
      std::any_of(before.begin(), before.end(),
                  NamedFor("indication_sent", conn_id));
  if (!confirmed_first) {
    EXPECT_EQ(BT_STATUS_BUSY, second)
        << "a second indication while the first awaits its confirmation "
           "(rule 55)";
  }
  GattEvent sent;
  // Waits for the first indication's report. The log must hold the confirmation by then, as the
  // callback may come only after it.
  ASSERT_TRUE(Await("send_indication", "indication_sent_cb",
                    NamedFor("indication_sent", conn_id), from, &sent));
  EXPECT_EQ(0, sent.status) << sent.Text();
  EXPECT_TRUE(LogHas("confirm " + Handle(value_handle_)))
      << "indication_sent_cb came before the remote confirmed (rule 55):\n"
      << CentralLog();
  EXPECT_TRUE(
      LogHas("indication " + Handle(value_handle_) + " len=3 value=050607"))
      << CentralLog();
  // What follows asks for a notification on a link configured for
  // indications.
  if (SkipOnCaveat(BT_CENTRAL_REMOTE_CHOOSES_INDICATION,
                   "the remote's configuration, not send_indication's "
                   "confirm flag, chooses notification or indication")) {
    return;
  }
  // Now the confirm argument is 0, with the same three bytes. The report must come without a
  // confirmation, and the remote must log a notification.
  from = EventLog::Get().Size();
  ASSERT_TRUE(Answered("send_indication",
                       server_->send_indication(server_if_, value_handle_,
                                                conn_id, 3, 0, value)));
  ASSERT_TRUE(Await("send_indication (notification)", "indication_sent_cb",
                    NamedFor("indication_sent", conn_id), from));
  EXPECT_TRUE(LogHas("notification " + Handle(value_handle_))) << CentralLog();
}

// Reads once and leaves the request unanswered on purpose. ATT then allows no further traffic on
// the bearer, so the connection itself has to end.
TEST_F(GattServer, AnUnansweredRequestMeetsTheAttTimeout) {
  NEED_SERVER(send_response);
  const int conn_id = CentralConnects();
  if (conn_id == 0) return;
  const size_t from = EventLog::Get().Size();
  GattEvent read;
  ASSERT_TRUE(RemoteReads(conn_id, 0, "the remote's read", &read));
  GattEvent down;
  // WaitFor is used directly because the wait must outlast the ATT timeout plus the usual margin.
  // The test therefore takes at least that long on a module that works as it should.
  ASSERT_TRUE(EventLog::Get().WaitFor(
      from,
      [conn_id](const GattEvent& e) {
        return e.name == "connection" && e.conn_id == conn_id &&
               e.connected == 0;
      },
      BTGATT_ATT_TIMEOUT_MS + timeout_ms_, &down))
      << "a request left unanswered must end its connection after the ATT "
         "timeout (rule 54)";
  EXPECT_EQ(BT_STATUS_PARM_INVALID,
            Respond(conn_id, read.trans_id, 0, value_handle_, {1}))
      << "a response after the ATT timeout (rule 54)";
}

TEST_F(GattServer, UnregisterServerClosesItsConnections) {
  const int conn_id = CentralConnects();
  if (conn_id == 0) return;
  const size_t from = EventLog::Get().Size();
  // The id is copied and the member cleared before the call, because the ASSERT below may return
  // early and the tear-down must not see the id again.
  const int server_if = server_if_;
  server_if_ = 0;  // gone for the tear-down
  ASSERT_TRUE(
      Answered("unregister_server", server_->unregister_server(server_if)));
  GattEvent down;
  ASSERT_TRUE(Await("unregister_server", "connection_cb(connected 0)",
                    NamedFor("connection", conn_id), from, &down));
  EXPECT_EQ(0, down.connected) << down.Text();
  // Checked against the saved copy, as server_if_ is 0 by now.
  EXPECT_EQ(server_if, down.server_if) << down.Text();
}

TEST_F(GattServer, TwoServersNeverShareHandles) {
  const int other_if = RegisterServer(0x30);
  if (other_if == 0) return;
  EXPECT_NE(server_if_, other_if) << "two registrations got one server_if";
  btgatt_srvc_id_t id{};
  id.uuid =
      bt_uuid_t{{0xC0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
  id.is_primary = 1;
  const size_t from = EventLog::Get().Size();
  // The status is stored and not asserted at once. An ASSERT here would leave the test before the
  // second server is unregistered.
  const bt_status_t added_status = server_->add_service(other_if, &id, 4);
  GattEvent added;
  const bool added_ok = Answered("add_service", added_status) &&
                        Await("add_service", "service_added_cb",
                              Named("service_added"), from, &added);
  // Done before the result is looked at, so that the second server goes away on success and on
  // failure. The report in `added` is a copy and stays usable.
  NoteCall("server.unregister_server", server_->unregister_server(other_if));
  if (!added_ok) return;
  EXPECT_EQ(0, added.status) << added.Text();
  EXPECT_EQ(other_if, added.server_if) << added.Text();
  // The fixture's service took 8 handles from service_ on; the second
  // server's 4 from added.srvc_handle on. One database: the ranges are apart.
  EXPECT_TRUE(added.srvc_handle + 4 <= service_ ||
              added.srvc_handle >= service_ + 8)
      << "the second server's service (handles " << added.srvc_handle << " to "
      << added.srvc_handle + 3 << ") overlaps the first server's (handles "
      << service_ << " to " << service_ + 7 << ") (rule 50)";
}

TEST_F(GattServer, ARemoteCentralsConnectionReachesEveryServer) {
  const int other_if = RegisterServer(0x31);
  if (other_if == 0) return;
  // Marked after the second registration and before the central connects, so the connection report
  // to the second server lies behind it whichever server is told first.
  const size_t from = EventLog::Get().Size();
  const int conn_id = CentralConnects();
  GattEvent other;
  // When the central could not connect, the && skips the wait. No return is taken yet, because the
  // second server has to be unregistered first.
  const bool reached = conn_id != 0 && EventLog::Get().WaitFor(
                                           from,
                                           [other_if](const GattEvent& e) {
                                             return e.name == "connection" &&
                                                    e.server_if == other_if &&
                                                    e.connected == 1;
                                           },
                                           timeout_ms_, &other);
  NoteCall("server.unregister_server", server_->unregister_server(other_if));
  if (conn_id == 0) return;
  EXPECT_TRUE(reached)
      << "the remote central connected; the second registered server got no "
         "connection_cb(connected 1): each registered server gets one (rule "
         "51)";
}

TEST_F(GattServer, ARegistrationReportCarriesTheApplicationsUuid) {
  bt_uuid_t uuid;
  // Gives sixteen different bytes. The last five pass 255 and wrap around, from 0x01 at index 11
  // to 0x0D at index 15, so a reversed or shifted UUID would not compare equal.
  for (int i = 0; i < 16; ++i) uuid.uu[i] = static_cast<uint8_t>(0xE0 + 3 * i);
  const size_t from = EventLog::Get().Size();
  ASSERT_TRUE(Answered("register_server", server_->register_server(&uuid)));
  GattEvent report;
  ASSERT_TRUE(Await("register_server", "register_server_cb",
                    Named("register_server"), from, &report));
  // The test's own registration is ended before the UUID is judged. The condition leaves out a
  // failed registration, which has no id to give back.
  if (report.status == 0 && report.server_if > 0) {
    NoteCall("server.unregister_server",
             server_->unregister_server(report.server_if));
  }
  // has_uuid is tested first, so the bytes are compared only if the report brought any.
  EXPECT_TRUE(report.has_uuid && memcmp(report.uuid.uu, uuid.uu, 16) == 0)
      << "register_server_cb carries another UUID than register_server was "
         "given (rule 13): "
      << report.Text();
}

TEST_F(GattServer, DisableClosesServerConnectionsBeforeOff) {
  const int conn_id = CentralConnects();
  if (conn_id == 0) return;
  // Marked after the connection came up, so its connected 1 report is out of reach and the first
  // match for conn_id is the end of the link.
  const size_t from = EventLog::Get().Size();
  ADAPTER_CALL(disable);
  GattEvent off;
  ASSERT_TRUE(Await(
      "disable", "adapter_state_changed(BT_STATE_OFF)",
      [](const GattEvent& e) {
        return e.name == "adapter_state_changed" && e.state == BT_STATE_OFF;
      },
      from, &off));
  GattEvent down;
  // The timeout is 0 because BT_STATE_OFF is already in the log: an end that belongs before it
  // must be there too. The sequence numbers then settle the order, and the && fills `down` before
  // its fields are read.
  EXPECT_TRUE(EventLog::Get().WaitFor(from, NamedFor("connection", conn_id), 0,
                                      &down) &&
              down.connected == 0 && down.sequence < off.sequence)
      << "disable must end the server's connection before BT_STATE_OFF (rules "
         "49, 57)";
}

TEST_F(GattServer, IncludedServiceAndServiceChangedWhileConnected) {
  NEED_SERVER(add_included_service);
  const int conn_id = CentralConnects();
  if (conn_id == 0) return;
  btgatt_srvc_id_t id{};
  id.uuid =
      bt_uuid_t{{0xB0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
  id.is_primary = 1;
  size_t from = EventLog::Get().Size();
  ASSERT_TRUE(
      Answered("add_service", server_->add_service(server_if_, &id, 4)));
  GattEvent added;
  ASSERT_TRUE(Await("add_service", "service_added_cb", Named("service_added"),
                    from, &added));
  const int second = added.srvc_handle;
  EXPECT_NE(service_, second) << "two services never share a handle (rule 50)";
  from = EventLog::Get().Size();
  // The new service includes the fixture's one. This is done before start_service, so the
  // reference is in place when the remote first sees the service.
  if (!Answered("add_included_service",
                server_->add_included_service(server_if_, second, service_))) {
    return;
  }
  GattEvent included;
  ASSERT_TRUE(Await("add_included_service", "included_service_added_cb",
                    Named("included_service_added"), from, &included));
  EXPECT_EQ(0, included.status) << included.Text();
  EXPECT_EQ(second, included.srvc_handle) << included.Text();
  // If the service starts at 48, its four handles are 48 to 51. The first is the declaration
  // itself, so the reference must lie in 49 to 51.
  EXPECT_TRUE(included.incl_srvc_handle > second &&
              included.incl_srvc_handle < second + 4)
      << "the reference takes a handle of the including service (rule 50): "
      << included.Text();
  from = EventLog::Get().Size();
  ASSERT_TRUE(
      Answered("start_service", server_->start_service(server_if_, second, 2)));
  ASSERT_TRUE(Await("start_service", "service_started_cb",
                    Named("service_started"), from));
  // The remote connected before this service existed, so an indication is its way to learn that
  // its picture of the database is out of date.
  EXPECT_TRUE(LogHas("service_changed " + Handle(second)))
      << "starting a service while a remote is connected indicates Service "
         "Changed (rule 50):\n"
      << CentralLog();
  // A fresh discovery, now that the service is started, must list the reference under the handle
  // that was reported to the application.
  ASSERT_TRUE(Central("central_discover", remote_->central_discover()));
  EXPECT_TRUE(LogHas("included " + Handle(included.incl_srvc_handle)))
      << CentralLog();
  // Stopped, then deleted: the remote is told, and the handles are gone.
  from = EventLog::Get().Size();
  ASSERT_TRUE(
      Answered("stop_service", server_->stop_service(server_if_, second)));
  GattEvent stopped;
  ASSERT_TRUE(Await("stop_service", "service_stopped_cb",
                    Named("service_stopped"), from, &stopped));
  EXPECT_EQ(0, stopped.status) << stopped.Text();
  // Only started services are seen by the remote (rule 50).
  const std::string before_stop = CentralLog();
  ASSERT_TRUE(Central("central_discover", remote_->central_discover()));
  const std::string after_stop = CentralLog();
  // Only the lines added by the second discovery count, as the first one did list the service. The
  // size test guards substr, which throws when the start lies beyond the end; if the log has
  // become shorter, all of it is searched.
  const std::string discovered = after_stop.size() >= before_stop.size()
                                     ? after_stop.substr(before_stop.size())
                                     : after_stop;
  EXPECT_EQ(std::string::npos, discovered.find("service " + Handle(second)))
      << "the remote still discovers the stopped service " << Handle(second)
      << "; only started services are seen (rule 50):\n"
      << discovered;
  from = EventLog::Get().Size();
  ASSERT_TRUE(
      Answered("delete_service", server_->delete_service(server_if_, second)));
  GattEvent deleted;
  ASSERT_TRUE(Await("delete_service", "service_deleted_cb",
                    Named("service_deleted"), from, &deleted));
  EXPECT_EQ(0, deleted.status) << deleted.Text();
  from = EventLog::Get().Size();
  // The handle of the reference is used as a probe: it was valid while the service existed, and
  // after the deletion it must be treated as unknown.
  ASSERT_TRUE(
      Central("central_read",
              remote_->central_read(
                  static_cast<uint16_t>(included.incl_srvc_handle), 0)));
  // The fence also sends a request_read, but for the fixture's value handle, and the scan stops in
  // front of it. A match would thus be the read of the deleted handle.
  ExpectNoRequestUpToFence(conn_id, from, Named("request_read"),
                           "the service was deleted");
  EXPECT_TRUE(LogHas("error " + Handle(included.incl_srvc_handle) + " 0x01"))
      << "a deleted service's handle is unknown:\n"
      << CentralLog();
}

TEST_F(GattServer, MtuChangedComesBeforeTheNextRequest) {
  const int conn_id = CentralConnects();
  if (conn_id == 0) return;
  const size_t from = EventLog::Get().Size();
  ASSERT_TRUE(
      Central("central_exchange_mtu", remote_->central_exchange_mtu(185)));
  // The read follows without waiting for mtu_changed_cb. Waiting first would force the order that
  // this test wants to observe.
  ASSERT_TRUE(Central("central_read", remote_->central_read(value_handle_, 0)));
  GattEvent mtu, read;
  ASSERT_TRUE(Await("the remote's MTU exchange", "mtu_changed_cb",
                    NamedFor("server_mtu_changed", conn_id), from, &mtu));
  ASSERT_TRUE(
      Request("the remote's read", "request_read", conn_id, from, &read));
  // The connection's MTU is the smaller of the central's 185 and the local
  // stack's own (rule 51); the central's log says what it agreed.
  const std::string log = CentralLog();
  // The last "mtu " is taken, as the latest agreement is the one in force. The next condition
  // accepts it only at the start of a line, so the word inside some other entry is not taken for
  // it.
  const size_t agreed_at = log.rfind("mtu ");
  if (agreed_at != std::string::npos &&
      (agreed_at == 0 || log[agreed_at - 1] == '\n')) {
    // The 4 skips "mtu " itself, and atoi stops at the first character that is no digit: "mtu 185"
    // gives 185.
    const int agreed = atoi(log.c_str() + agreed_at + 4);
    EXPECT_LE(agreed, 185) << log;
    EXPECT_EQ(agreed, mtu.mtu)
        << "the remote agreed MTU " << agreed << " (rule 51): " << mtu.Text();
  } else {
    // Without a usable line in the log only the bounds can be checked: no less than the protocol's
    // minimum and no more than the central asked for.
    EXPECT_TRUE(mtu.mtu >= BTGATT_MIN_MTU && mtu.mtu <= 185)
        << "the remote asked for 185; the MTU is at most that (rule 51): "
        << mtu.Text();
  }
  // Sequence numbers show the order in which the reports were logged, which the order of the two
  // waits above does not.
  EXPECT_LT(mtu.sequence, read.sequence)
      << "mtu_changed_cb must come before the request "
         "that follows the exchange (rule 51)";
  // The read served only to mark the order, but it is a real request and has to be answered like
  // any other.
  EXPECT_EQ(BT_STATUS_SUCCESS,
            Respond(conn_id, read.trans_id, 0, value_handle_, {1}));
}

// Whether the remote control table holds `entry` within its size, set.
#define REMOTE_HAS(entry)                                                   \
  (remote_->size >=                                                         \
       offsetof(bt_hal_remote_control_t, entry) + sizeof(remote_->entry) && \
   remote_->entry != nullptr)

TEST_F(GattServer, APreparedWriteWithoutWritePermissionIsRefusedAtPrepare) {
  const int conn_id = CentralConnects();
  if (conn_id == 0) return;
  const size_t from = EventLog::Get().Size();
  const uint8_t byte = 1;
  // No Execute Write follows. The refusal must come at the prepare, so a module that queued the
  // part and checked permissions later would leave no error in the log here.
  ASSERT_TRUE(Central("central_prepare", remote_->central_prepare(
                                             read_only_handle_, 0, &byte, 1)));
  ExpectNoRequestUpToFence(
      conn_id, from, AnyRequest(),
      "a prepared write to an attribute without write permission is the "
      "module's to refuse, at prepare time (0x03, rule 52)");
  if (Stopped()) return;
  // For a read-only handle 0x002d the line would be "error 0x002d 0x03". The fence above has
  // already shown that the application had no part in it.
  EXPECT_TRUE(LogHas("error " + Handle(read_only_handle_) + " 0x03"))
      << "the remote's Prepare Write to a read-only attribute gets Write Not "
         "Permitted (rule 52):\n"
      << CentralLog();
}

TEST_F(GattServer, EncryptedAttributesNeedAnEncryptedLink) {
  NEED_SERVER(send_response);
  int service = 0;
  uint16_t secret = 0;
  // The service is added and started before the central connects, so it is part of the database
  // from the start of the link.
  if (!AddSixteenBitService(
          0x18F0, BTGATT_PERM_READ_ENCRYPTED | BTGATT_PERM_WRITE_ENCRYPTED,
          &service, &secret)) {
    return;
  }
  const int conn_id = CentralConnects();
  if (conn_id == 0) return;
  size_t from = EventLog::Get().Size();
  const uint8_t byte = 1;
  // The link is not encrypted yet, so both this read and the write further down must be refused by
  // the module alone.
  ASSERT_TRUE(Central("central_read", remote_->central_read(secret, 0)));
  ExpectNoRequestUpToFence(
      conn_id, from, AnyRequest(),
      "an attribute whose permission asks for encryption is served on an "
      "encrypted link only (0x0f until then, rule 52)");
  if (Stopped()) return;
  // Each of the two operations gets its own mark and its own fence, so a request let through is
  // reported with the right reason.
  from = EventLog::Get().Size();
  ASSERT_TRUE(
      Central("central_write", remote_->central_write(secret, &byte, 1, 0)));
  ExpectNoRequestUpToFence(
      conn_id, from, AnyRequest(),
      "an attribute whose permission asks for encryption is written on an "
      "encrypted link only (0x0f until then, rule 52)");
  if (Stopped()) return;
  const std::string log = CentralLog();
  const std::string refused = "error " + Handle(secret) + " 0x0f";
  EXPECT_NE(std::string::npos, log.find(refused)) << log;
  // The first and last positions differ only if the line is there at least twice, once for the
  // read and once for the write. With a single line they are equal, and the check fails.
  EXPECT_NE(log.find(refused), log.rfind(refused))
      << "both the read and the write get Insufficient Encryption:\n"
      << log;
  // A plain return, not a skip: the refusals above have been checked by now and stand as the
  // test's result on a remote that cannot encrypt.
  if (!REMOTE_HAS(central_encrypt)) return;  // the rest needs the link up
  ASSERT_TRUE(Central("central_encrypt", remote_->central_encrypt(0)));
  // Marked after the encryption, so the request_read awaited next can only come from the read on
  // the encrypted link.
  from = EventLog::Get().Size();
  ASSERT_TRUE(Central("central_read", remote_->central_read(secret, 0)));
  GattEvent read;
  ASSERT_TRUE(Request("the remote's read on the encrypted link", "request_read",
                      conn_id, from, &read))
      << "once the link is encrypted the read goes to the application "
         "(rule 52)";
  EXPECT_EQ(secret, read.attr_handle) << read.Text();
  EXPECT_EQ(BT_STATUS_SUCCESS,
            Respond(conn_id, read.trans_id, 0, secret, {0x5e}));
}

TEST_F(GattServer, DiscoveryFindsEachAttributeInItsServicesGroup) {
  const int conn_id = CentralConnects();
  if (conn_id == 0) return;
  // The log's length before the discovery; cutting there keeps lines of earlier traffic out of the
  // parse.
  const size_t before = CentralLog().size();
  ASSERT_TRUE(Central("central_discover", remote_->central_discover()));
  // The discovery's lines: "service 0x0028-0x002d uuid=...", then its
  // "included", "characteristic 0x002a ..." and "descriptor 0x002b ..."
  // lines.
  std::istringstream lines(CentralLog().substr(before));
  // One service with its handle range and the attributes listed after it. The log names no owner
  // for an attribute, so its place in the list decides.
  struct Group {
    int start, end;
    std::vector<int> members;
  };
  std::vector<Group> groups;
  std::string line;
  while (std::getline(lines, line)) {
    unsigned start = 0, end = 0, handle = 0;
    // sscanf returns the number of values it filled, so 2 means that both ends of the range were
    // read. "service 0x0028-0x002d uuid=..." gives 40 and 45; the rest of the line is ignored.
    if (sscanf(line.c_str(), "service 0x%x-0x%x", &start, &end) == 2 ||
        sscanf(line.c_str(), "secondary 0x%x-0x%x", &start, &end) == 2) {
      groups.push_back(
          Group{static_cast<int>(start), static_cast<int>(end), {}});
    } else if ((sscanf(line.c_str(), "characteristic 0x%x", &handle) == 1 ||
                sscanf(line.c_str(), "descriptor 0x%x", &handle) == 1) &&
               !groups.empty()) {
      // Belongs to the service line read last. An attribute line before any service is dropped by
      // the condition above, as back() on an empty vector is undefined. An "included" line matches
      // none of the formats and is passed over.
      groups.back().members.push_back(static_cast<int>(handle));
    }
  }
  const std::string log = CentralLog().substr(before);
  const auto group =
      std::find_if(groups.begin(), groups.end(),
                   [this](const Group& g) { return g.start == service_; });
  // Has to be an ASSERT: the loop below uses the iterator, which must not be the end.
  ASSERT_NE(groups.end(), group)
      << "the remote's discovery did not find the started service "
      << Handle(service_) << " (rule 50):\n"
      << log;
  for (int handle :
       {static_cast<int>(value_handle_), static_cast<int>(cccd_handle_),
        static_cast<int>(read_only_handle_)}) {
    // The declaration of a characteristic is logged by a handle too, so the search is for the
    // three handles the fixture knows, each of which must be somewhere in the list.
    EXPECT_NE(group->members.end(),
              std::find(group->members.begin(), group->members.end(), handle))
        << "the service's attribute " << Handle(handle)
        << " was not found by the remote's discovery within the service's "
           "group "
        << Handle(group->start) << "-" << Handle(group->end)
        << ": the end group handle must cover the service's last attribute "
           "(rule 52):\n"
        << log;
  }
  for (size_t i = 0; i < groups.size(); ++i) {
    for (int member : groups[i].members) {
      // The lower bound is strict because the start handle is the service's own declaration. For
      // 0x0028-0x002d the members may be 0x0029 to 0x002d.
      EXPECT_TRUE(member > groups[i].start && member <= groups[i].end)
          << Handle(member) << " was found in the group "
          << Handle(groups[i].start) << "-" << Handle(groups[i].end)
          << " it lies outside (rule 52)";
    }
    // Compares each group with the next in the order of discovery. The strict comparison also
    // rules out a shared boundary handle: 0x002d and then 0x002d would fail, 0x002e passes.
    if (i + 1 < groups.size()) {
      EXPECT_LT(groups[i].end, groups[i + 1].start)
          << "two service groups overlap (rule 50):\n"
          << log;
    }
  }
}

TEST_F(GattServer, TheModuleAnswersUnknownMalformedAndWrongLengthPdus) {
  // The raw PDUs need an optional entry of the remote's table. Without it nothing here can be
  // checked, so the test is skipped before it adds a service.
  if (!REMOTE_HAS(central_request)) {
    SkipCheck(
        "the remote central cannot send a PDU as it is "
        "(central_request)");
    return;
  }
  int service = 0;
  uint16_t value = 0;
  if (!AddSixteenBitService(0x18F4, BTGATT_PERM_READ | BTGATT_PERM_WRITE,
                            &service, &value)) {
    return;
  }
  const int conn_id = CentralConnects();
  if (conn_id == 0) return;
  // ATT sends handles low byte first: 0x002a becomes 0x2a, 0x00. Both take the value as an int, so
  // they serve for the service handle as well as for the 16-bit ones.
  auto lo = [](int h) { return static_cast<uint8_t>(h); };
  auto hi = [](int h) { return static_cast<uint8_t>(h >> 8); };
  // In GATT a characteristic's declaration comes directly before its value, so its handle is one
  // less.
  const uint16_t declaration = static_cast<uint16_t>(value - 1);
  // The expected bytes are whole ATT PDUs. An error response is 0x01, the opcode it answers, the
  // handle low byte first, and the error code; a read response is 0x0b and then the value.
  struct Case {
    const char* what;  // and the rule
    // Bit 0x40 of an opcode marks a command, which gets no response. It is set in 0x70 and clear
    // in 0x30, so of the two unknown opcodes one must be met with silence and the other with an
    // error.
    std::vector<uint8_t> request;
    std::vector<uint8_t> response;  // empty: none comes back
  } cases[] = {
      {"a request the module does not know: Request Not Supported",
       {0x30, 0x01, 0x02},
       {0x01, 0x30, 0x00, 0x00, BTGATT_ERROR_REQUEST_NOT_SUPPORTED}},
      {"a command the module does not know: dropped", {0x70, 0x01, 0x02}, {}},
      {"a Read Request one byte short: Invalid PDU",
       {0x0a, lo(value)},
       {0x01, 0x0a, 0x00, 0x00, BTGATT_ERROR_INVALID_PDU}},
      {"a 1-byte write of the configuration descriptor: Invalid Attribute "
       "Value Length",
       {0x12, lo(cccd_handle_), hi(cccd_handle_), 0x01},
       {0x01, 0x12, lo(cccd_handle_), hi(cccd_handle_),
        BTGATT_ERROR_INVALID_ATTRIBUTE_LENGTH}},
      {"a 16-bit service's declaration: its UUID in 2 bytes, little-endian",
       {0x0a, lo(service), hi(service)},
       {0x0b, 0xf4, 0x18}},
      {"a characteristic declaration: properties, value handle, 16-bit UUID",
       {0x0a, lo(declaration), hi(declaration)},
       {0x0b, BTGATT_CHAR_PROP_READ | BTGATT_CHAR_PROP_WRITE, lo(value),
        hi(value), 0xf5, 0x18}},
  };
  // One mark for all cases: the fence after the loop then shows for the whole series that no
  // request reached the application.
  const size_t from = EventLog::Get().Size();
  for (const Case& c : cases) {
    // Made new for each case at the full MTU size, so no bytes of an earlier answer can remain in
    // it.
    std::vector<uint8_t> response(BTGATT_MAX_MTU);
    const int n = remote_->central_request(c.request.data(), c.request.size(),
                                           response.data(), response.size());
    ASSERT_GE(n, 0) << c.what << ": central_request failed (" << n << ")";
    // Cut to what was received, so the comparison covers the length too, and 0 leaves it empty, as
    // the dropped command expects. The minimum keeps a larger count from growing the vector with
    // zero bytes.
    response.resize(std::min<size_t>(static_cast<size_t>(n), response.size()));
    EXPECT_EQ(c.response, response)
        << c.what << " (rule 52): the module answered "
        << (response.empty() ? std::string("nothing") : BytesText(response))
        << ", wanted "
        << (c.response.empty() ? std::string("nothing")
                               : BytesText(c.response));
  }
  ExpectNoRequestUpToFence(
      conn_id, from, AnyRequest(),
      "unknown, malformed and wrong-length PDUs and declarations are the "
      "module's to answer (rule 52)");
}

}  // namespace
}  // namespace bt_surface
