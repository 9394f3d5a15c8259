// GattClientReadWrite: reads and writes of characteristics and descriptors,
// long values, prepared writes, and the ATT error model: each error reaches
// the callback as its own status (rules 11, 13, 15, 17).

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "surface_test.h"

namespace bt_surface {
namespace {

// One request the remote answers with an ATT error, and the status its
// callback must carry (rule 11).
struct AttErrorRow {
  const char* name;  // the row's name in the report
  // Serves twice: as the text given to Need() when the remote is asked for the attribute, and as
  // the start of the failure messages.
  const char* what;
  bt_peer_role_t role;  // 0: a handle the remote does not have
  bool write;
  // Handed on as the last argument of Read() and Write(), so one test body covers both
  // characteristics and descriptors.
  bool descriptor;
  uint8_t error;
  // The remote answers this one read with `error` whatever it asks: an
  // error it chooses rather than one its permissions give.
  bool chosen;
};

void PrintTo(const AttErrorRow& row, std::ostream* out) { *out << row.what; }

class GattClientReadWrite : public SurfaceTest,
                            public testing::WithParamInterface<AttErrorRow> {};

// Resumes one character after each match, so overlapping matches count separately: "aa" is found
// twice in "aaa". The callers pass a request's name with its trailing space, which cannot overlap
// itself.
size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos;
       at = text.find(piece, at + 1))
    ++n;
  return n;
}

// Each row makes one request and expects the remote's ATT error unchanged as the callback's
// status. The error comes either from the permissions of the attribute chosen by role or, for a
// chosen row, from FailNextRequest().
TEST_P(GattClientReadWrite, EachAttErrorReachesTheCallbackAsItsStatus) {
  const AttErrorRow& row = GetParam();
  const int conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  // An error the module's stack folds into another (or acts on itself)
  // cannot be checked: the row is skipped with the module's reason. It is
  // no missing capability, so BT_SURFACE_REQUIRE does not fail it.
  const std::string folded = peer_->FoldedAttError(row.error);
  if (!folded.empty()) {
    const std::string why = std::string("ATT error ") +
                            hal_event::GattStatusText(row.error) + " (" +
                            row.what + ") cannot reach the callback as " +
                            "answered: " + folded;
    GTEST_SKIP() << why;
  }
  // Role 0 has no attribute to look up, so a fixed handle near the top of the range, 0xFFF0,
  // stands for one the remote lacks. The other rows get their handle from Need(), where 0 means
  // the test cannot go on.
  const uint16_t handle = row.role == 0 ? 0xFFF0 : Need(row.role, row.what);
  if (handle == 0) return;
  // Armed right before the request, because it applies to whichever request comes next; any other
  // request in between would use it up.
  if (row.chosen) {
    ASSERT_TRUE(peer_->FailNextRequest(row.error));
  }
  GattEvent report;
  const bool done = row.write
                        ? Write(conn_id, handle, BTGATT_WRITE_TYPE_DEFAULT,
                                {1, 2}, &report, row.descriptor)
                        : Read(conn_id, handle, BTGATT_AUTH_REQ_NONE, &report,
                               row.descriptor);
  if (Stopped()) return;
  ASSERT_TRUE(done) << row.what;
  EXPECT_EQ(row.error, report.status)
      << row.what << ": the remote answered ATT error "
      << hal_event::GattStatusText(row.error) << ", the callback said "
      << report.Text();
  // The value matters only for reads. Bytes delivered along with an error could be mistaken for
  // the attribute's content.
  if (!row.write) {
    EXPECT_TRUE(report.value.empty())
        << row.what << ": a failed read carried a value";
  }
}

// The fields after the role are write, descriptor, error and chosen. The two bools side by side
// are easy to swap: true, false is a write of a characteristic, false, true a read of a
// descriptor. The first nine rows get their error from the attribute itself; the last three use a
// readable characteristic and an error set for that one request.
constexpr AttErrorRow kAttErrorRows[] = {
    {"InvalidHandle", "read of a handle the remote lacks",
     static_cast<bt_peer_role_t>(0), false, false, BTGATT_ERROR_INVALID_HANDLE,
     false},
    {"ReadNotPermitted", "read of a write-only characteristic",
     BT_PEER_ROLE_WRITE_ONLY, false, false, BTGATT_ERROR_READ_NOT_PERMITTED,
     false},
    {"WriteNotPermitted", "write of a read-only characteristic",
     BT_PEER_ROLE_READ_ONLY, true, false, BTGATT_ERROR_WRITE_NOT_PERMITTED,
     false},
    {"InsufficientAuthentication", "read needing authentication, none allowed",
     BT_PEER_ROLE_AUTHENTICATION, false, false,
     BTGATT_ERROR_INSUFFICIENT_AUTHENTICATION, false},
    {"InsufficientAuthorization", "write needing authorization",
     BT_PEER_ROLE_AUTHORIZATION, true, false,
     BTGATT_ERROR_INSUFFICIENT_AUTHORIZATION, false},
    {"InsufficientKeySize", "read needing a longer key", BT_PEER_ROLE_KEY_SIZE,
     false, false, BTGATT_ERROR_INSUFFICIENT_KEY_SIZE, false},
    {"DescriptorReadNotPermitted", "read of a write-only descriptor",
     BT_PEER_ROLE_WRITE_ONLY_DESCRIPTOR, false, true,
     BTGATT_ERROR_READ_NOT_PERMITTED, false},
    {"DescriptorWriteNotPermitted", "write of a read-only descriptor",
     BT_PEER_ROLE_READ_ONLY_DESCRIPTOR, true, true,
     BTGATT_ERROR_WRITE_NOT_PERMITTED, false},
    {"DescriptorInsufficientAuthentication",
     "write of a descriptor needing authentication",
     BT_PEER_ROLE_AUTHENTICATION_DESCRIPTOR, true, true,
     BTGATT_ERROR_INSUFFICIENT_AUTHENTICATION, false},
    // Errors the remote chooses for one request reach the caller the same
    // way.
    {"ChosenInvalidOffset", "an Invalid Offset the remote chose for a read",
     BT_PEER_ROLE_SHORT_VALUE, false, false, BTGATT_ERROR_INVALID_OFFSET, true},
    {"ChosenInsufficientResources",
     "an Insufficient Resources the remote chose for a read",
     BT_PEER_ROLE_SHORT_VALUE, false, false, 0x11, true},
    {"ChosenApplicationError",
     "an application error 0x80 the remote chose for a read",
     BT_PEER_ROLE_SHORT_VALUE, false, false, 0x80, true},
};

INSTANTIATE_TEST_SUITE_P(, GattClientReadWrite,
                         testing::ValuesIn(kAttErrorRows), RowName());

// The same kind of attribute fails in the table above when read with BTGATT_AUTH_REQ_NONE. Here
// BTGATT_AUTH_REQ_MITM allows pairing, so the refusal inside the stack must stay hidden and only
// the outcome of the retry is reported.
TEST_F(GattClientReadWrite, AuthenticationRequestedPairsAndSucceedsOnce) {
  const int conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  const uint16_t handle = Need(BT_PEER_ROLE_AUTHENTICATION,
                               "authentication-required characteristic");
  if (handle == 0) return;
  // Taken before the read, so the count at the end also includes a report of the refused first
  // attempt, had one come before the good one.
  const size_t from = EventLog::Get().Size();
  GattEvent report;
  ASSERT_TRUE(Read(conn_id, handle, BTGATT_AUTH_REQ_MITM, &report));
  EXPECT_EQ(0, report.status)
      << "with authentication allowed the stack pairs and retries: "
      << report.Text();
  EXPECT_EQ(peer_->Value(handle), report.value) << report.Text();
  ExpectNoneUpToFence(NamedFor("read_characteristic", conn_id),
                      EventLog::Get().Size(), conn_id,
                      "the read was answered already (rule 13)");
  // Counted after the fence, when a late second report would already be in the log.
  size_t reads = 0;
  for (const GattEvent& e : EventLog::Get().Since(from))
    reads += e.name == "read_characteristic";
  EXPECT_EQ(1u, reads);
}

// At MTU 23 a read response carries at most 22 bytes. The 512-byte value needs 24 of them, 23 full
// ones and one of 6 bytes. The 22-byte value fills exactly one, so its length alone does not tell
// the reader whether more follows.
TEST_F(GattClientReadWrite, LongAndEdgeValuesArriveWholeAtMtu23) {
  const int conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  for (bt_peer_role_t role :
       {BT_PEER_ROLE_LONG_VALUE, BT_PEER_ROLE_EDGE_VALUE}) {
    const uint16_t handle =
        Need(role, role == BT_PEER_ROLE_LONG_VALUE ? "512-byte characteristic"
                                                   : "22-byte characteristic");
    if (handle == 0) return;
    // The expected bytes come from the remote itself, so the test holds no copy of them that could
    // drift from the remote's table.
    const std::vector<uint8_t> expected = peer_->Value(handle);
    GattEvent report;
    ASSERT_TRUE(Read(conn_id, handle, BTGATT_AUTH_REQ_NONE, &report));
    EXPECT_EQ(0, report.status) << report.Text();
    EXPECT_EQ(static_cast<int>(expected.size()), report.len)
        << "a " << expected.size() << "-byte value read at MTU 23 came as "
        << report.len << " bytes: " << report.Text();
    EXPECT_EQ(expected, report.value) << report.Text();
  }
}

TEST_F(GattClientReadWrite, WriteRequestAndWriteCommandAreToldApart) {
  const int conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  const uint16_t handle =
      Need(BT_PEER_ROLE_SHORT_VALUE, "short characteristic");
  if (handle == 0) return;
  // The remote's log only grows, so its present length is kept and everything up to it is cut off
  // later. Requests made while connecting are then not counted.
  const std::string before = peer_->Received();
  GattEvent report;
  ASSERT_TRUE(
      Write(conn_id, handle, BTGATT_WRITE_TYPE_DEFAULT, {0xA1, 0xA2}, &report));
  EXPECT_EQ(0, report.status) << report.Text();
  ASSERT_TRUE(Write(conn_id, handle, BTGATT_WRITE_TYPE_NO_RSP,
                    {0xB1, 0xB2, 0xB3}, &report));
  EXPECT_EQ(0, report.status) << report.Text();
  const std::string received = peer_->Received().substr(before.size());
  // Both calls report success, so only the remote's log tells them apart. Were the command sent as
  // a request, the counts would be 2 and 0 instead of 1 and 1.
  EXPECT_EQ(1u, Count(received, "write_req ")) << "the remote received:\n"
                                               << received;
  EXPECT_EQ(1u, Count(received, "write_cmd ")) << "the remote received:\n"
                                               << received;
  // The command came second and its bytes differ from the request's, so finding them shows that it
  // was carried out and not just reported as sent.
  EXPECT_EQ((std::vector<uint8_t>{0xB1, 0xB2, 0xB3}),
            WrittenPart(peer_->Value(handle), 3))
      << "the write command's bytes are what the remote holds";
}

TEST_F(GattClientReadWrite, LongWritePreparesThenExecutes) {
  const int conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  const uint16_t handle =
      Need(BT_PEER_ROLE_LONG_VALUE, "512-byte characteristic");
  if (handle == 0) return;
  std::vector<uint8_t> value(300);
  // The multiplier 3 is odd, so the pattern runs through all 256 byte values before it repeats. A
  // part stored at a wrong offset therefore shows up in the comparison, unless it is off by
  // exactly 256.
  for (size_t i = 0; i < value.size(); ++i)
    value[i] = static_cast<uint8_t>(i * 3 + 1);
  const std::string before = peer_->Received();
  GattEvent report;
  ASSERT_TRUE(
      Write(conn_id, handle, BTGATT_WRITE_TYPE_DEFAULT, value, &report));
  EXPECT_EQ(0, report.status) << report.Text();
  const std::vector<uint8_t> stored = peer_->Value(handle);
  EXPECT_EQ(value, WrittenPart(stored, value.size()))
      << "the remote holds other bytes than the long write's";
  const std::string received = peer_->Received().substr(before.size());
  // At MTU 23 a prepared part holds 18 bytes, so 300 bytes take 17 parts. The check asks only for
  // two or more, which leaves room for a larger MTU, but for exactly one commit.
  EXPECT_GE(Count(received, "prepare "), 2u) << received;
  EXPECT_EQ(1u, Count(received, "execute 1")) << received;

  // A failed part cancels the remote's queue; nothing of it is committed.
  ASSERT_TRUE(peer_->FailNextRequest(BTGATT_ERROR_PREPARE_QUEUE_FULL));
  // At MTU 23 a plain write request holds 20 bytes, so 100 bytes are long enough to need prepared
  // parts. The fill 0xEE is uniform and would be easy to spot if it were committed.
  std::vector<uint8_t> other(100, 0xEE);
  ASSERT_TRUE(
      Write(conn_id, handle, BTGATT_WRITE_TYPE_DEFAULT, other, &report));
  EXPECT_EQ(BTGATT_ERROR_PREPARE_QUEUE_FULL, report.status) << report.Text();
  // Compared with the whole value as it stood after the first write, so a change beyond the first
  // 100 bytes would fail as well.
  EXPECT_EQ(stored, peer_->Value(handle))
      << "a failed long write changed the value";
}

TEST_F(GattClientReadWrite, PreparedWritesCommitOnExecuteAndVanishOnCancel) {
  const int conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  const uint16_t handle =
      Need(BT_PEER_ROLE_SHORT_VALUE, "short characteristic");
  if (handle == 0) return;
  // Kept from before the first prepare: the value must still equal it after the prepare and again
  // after the cancel.
  const std::vector<uint8_t> original = peer_->Value(handle);
  GattEvent report;
  // A module without prepared writes answers BT_STATUS_UNSUPPORTED: the
  // check is skipped then, not failed.
  const bool prepared =
      Write(conn_id, handle, BTGATT_WRITE_TYPE_PREPARE, {1, 2, 3}, &report);
  if (IsSkipped()) return;
  ASSERT_TRUE(prepared);
  EXPECT_EQ(0, report.status) << report.Text();
  EXPECT_EQ(original, peer_->Value(handle))
      << "a prepared write landed before execute_write";
  // The flag 0 drops the queued parts and 1 commits them. The cancel comes first, so {1, 2, 3}
  // would turn up in the later comparison if it had stayed queued.
  size_t from = EventLog::Get().Size();
  SURFACE_CALL(execute_write, conn_id, 0);
  GattEvent done;
  ASSERT_TRUE(Await("execute_write(0)", "execute_write_cb",
                    NamedFor("execute_write", conn_id), from, &done));
  EXPECT_EQ(0, done.status) << done.Text();
  EXPECT_EQ(original, peer_->Value(handle))
      << "a cancelled prepared write was committed";

  ASSERT_TRUE(
      Write(conn_id, handle, BTGATT_WRITE_TYPE_PREPARE, {7, 8}, &report));
  // The call takes no offset, so the module itself must place this part behind the two bytes
  // queued before it. {7, 8} and then {9} must end up as {7, 8, 9}; a part queued at offset 0
  // again would overwrite the 7.
  ASSERT_TRUE(Write(conn_id, handle, BTGATT_WRITE_TYPE_PREPARE, {9}, &report));
  from = EventLog::Get().Size();
  SURFACE_CALL(execute_write, conn_id, 1);
  ASSERT_TRUE(Await("execute_write(1)", "execute_write_cb",
                    NamedFor("execute_write", conn_id), from, &done));
  EXPECT_EQ(0, done.status) << done.Text();
  EXPECT_EQ((std::vector<uint8_t>{7, 8, 9}),
            WrittenPart(peer_->Value(handle), 3))
      << "the prepared parts committed are what the remote holds";
}

// Leaves a prepared part unexecuted, drops the link, connects again and executes. A queue belongs
// to its connection, so the part must be gone, whether the module or the remote held it.
TEST_F(GattClientReadWrite, NothingStaleIsCommittedAfterAReconnect) {
  int conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  const uint16_t handle =
      Need(BT_PEER_ROLE_SHORT_VALUE, "short characteristic");
  if (handle == 0) return;
  const std::vector<uint8_t> original = peer_->Value(handle);
  GattEvent report;
  const bool prepared =
      Write(conn_id, handle, BTGATT_WRITE_TYPE_PREPARE, {0xDE, 0xAD}, &report);
  if (IsSkipped()) return;  // no prepared writes (BT_STATUS_UNSUPPORTED)
  ASSERT_TRUE(prepared);
  size_t from = EventLog::Get().Size();
  SURFACE_CALL(disconnect, client_if_, &peer_address_, conn_id);
  ASSERT_TRUE(
      Await("disconnect", "close_cb", NamedFor("close", conn_id), from));
  conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  // Marked after the reconnect, so only a report of this execute_write can match.
  from = EventLog::Get().Size();
  SURFACE_CALL(execute_write, conn_id, 1);
  GattEvent done;
  ASSERT_TRUE(Await("execute_write(1) after a reconnect", "execute_write_cb",
                    NamedFor("execute_write", conn_id), from, &done));
  // The status of the execute is not checked, since committing an empty queue may be answered
  // either way. Only the remote's value decides.
  EXPECT_EQ(original, peer_->Value(handle))
      << "a write prepared on the earlier connection was committed by "
         "execute_write on this one";
}

TEST_F(GattClientReadWrite, TwoReadsInFlightAreNotCrossWired) {
  const int conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  const uint16_t a = Need(BT_PEER_ROLE_SHORT_VALUE, "short characteristic");
  const uint16_t b = Need(BT_PEER_ROLE_READ_ONLY, "read-only characteristic");
  if (a == 0 || b == 0) return;
  const size_t from = EventLog::Get().Size();
  // Both calls are made before any answer is awaited, so the module has to queue the second or
  // keep the two apart. The characteristics differ, so a swapped handle or value is visible.
  SURFACE_CALL(read_characteristic, conn_id, a, BTGATT_AUTH_REQ_NONE);
  SURFACE_CALL(read_characteristic, conn_id, b, BTGATT_AUTH_REQ_NONE);
  ASSERT_TRUE(EventLog::Get().WaitForCount(
      from, NamedFor("read_characteristic", conn_id), 2, timeout_ms_))
      << "two reads, fewer than two read_characteristic_cb";
  std::vector<GattEvent> reads;
  for (const GattEvent& e : EventLog::Get().Since(from)) {
    if (e.name == "read_characteristic") reads.push_back(e);
  }
  // More than two reports fail here too, and the size must be settled before reads[0] and reads[1]
  // are used.
  ASSERT_EQ(2u, reads.size());
  EXPECT_EQ(a, reads[0].handle)
      << "answers out of call order (rule 13): " << reads[0].Text();
  EXPECT_EQ(b, reads[1].handle) << reads[1].Text();
  EXPECT_EQ(peer_->Value(a), reads[0].value) << reads[0].Text();
  EXPECT_EQ(peer_->Value(b), reads[1].value) << reads[1].Text();
}

TEST_F(GattClientReadWrite, ReadIssuedFromInsideACallbackWorks) {
  const int conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  const uint16_t a = Need(BT_PEER_ROLE_SHORT_VALUE, "short characteristic");
  const uint16_t b = Need(BT_PEER_ROLE_READ_ONLY, "read-only characteristic");
  if (a == 0 || b == 0) return;
  // Shared with the hook, which a late callback may still be running.
  auto inner = std::make_shared<std::atomic<int>>(-1);
  const btgatt_client_interface_t* client = client_;
  // Everything is captured by value, with no reference to the test's locals, because a callback
  // may still be inside the hook after the test body has returned.
  EventLog::Get().SetHook([inner, client, conn_id, a, b](const GattEvent& e) {
    // Set anew for each event: a failed compare_exchange writes the current value into it. The
    // exchange from -1 to -2 lets just one event start the inner read, even if the report for a
    // came twice.
    int unset = -1;
    if (e.name == "read_characteristic" && e.handle == a &&
        inner->compare_exchange_strong(unset, -2)) {
      inner->store(
          client->read_characteristic(conn_id, b, BTGATT_AUTH_REQ_NONE));
    }
  });
  // The hook is in place before this outer read; its callback then triggers the read of b, which
  // is the one awaited below.
  const size_t from = EventLog::Get().Size();
  SURFACE_CALL(read_characteristic, conn_id, a, BTGATT_AUTH_REQ_NONE);
  GattEvent second;
  const bool got = Await(
      "read_characteristic from inside read_characteristic_cb",
      "read_characteristic_cb",
      [b](const GattEvent& e) {
        return e.name == "read_characteristic" && e.handle == b;
      },
      from, &second);
  // Cleared before the ASSERT, which returns from the test on failure and would otherwise leave
  // the hook installed for whatever is logged next.
  EventLog::Get().SetHook(nullptr);
  ASSERT_TRUE(got);
  // A module may deliver the inner read's report on another thread before
  // the call inside the callback has returned: give that call its time.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
  while (inner->load() == -2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int returned = inner->load();
  // If the hook never ran, the value is still -1, but then no report for b would have come and the
  // ASSERT above would have ended the test. Here it is -2 or the call's own result.
  EXPECT_EQ(BT_STATUS_SUCCESS, returned)
      << (returned == -2
              ? "the read called from the callback had not returned within " +
                    std::to_string(timeout_ms_) + " ms"
              : std::string("the read called from the callback returned ") +
                    bluetooth::hal::StatusName(
                        static_cast<bt_status_t>(returned)));
  EXPECT_EQ(0, second.status) << second.Text();
}

TEST_F(GattClientReadWrite, AFailedPartOfALongWriteCancelsTheQueue) {
  const int conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  const uint16_t handle =
      Need(BT_PEER_ROLE_LONG_VALUE, "512-byte characteristic");
  if (handle == 0) return;
  const std::vector<uint8_t> original = peer_->Value(handle);
  std::vector<uint8_t> value(512);
  // As in the shorter long write, an odd multiplier makes neighbouring parts differ, so any
  // committed part would change the remote's value in a recognizable way.
  for (size_t i = 0; i < value.size(); ++i)
    value[i] = static_cast<uint8_t>(i * 5 + 2);
  const std::string before = peer_->Received();
  // The first part is queued; the second is refused, as a server whose
  // queue has room for one part would.
  if (!peer_->FailLaterRequest(1, BTGATT_ERROR_PREPARE_QUEUE_FULL)) {
    SkipCheck(peer_->Name() + " cannot fail a later request of the server");
    return;
  }
  GattEvent report;
  ASSERT_TRUE(
      Write(conn_id, handle, BTGATT_WRITE_TYPE_DEFAULT, value, &report));
  const std::string received = peer_->Received().substr(before.size());
  const size_t first = received.find("prepare ");
  // The position of the second part is needed twice: to tell whether there was one at all, and as
  // the place from which the cancel is looked for.
  const size_t second =
      first == std::string::npos ? first : received.find("prepare ", first + 1);
  if (second == std::string::npos) {
    SkipCheck(
        "the module wrote the 512-byte value without two prepared "
        "parts (its MTU holds it), so no second part could fail");
    return;
  }
  EXPECT_EQ(BTGATT_ERROR_PREPARE_QUEUE_FULL, report.status)
      << "the refused part's error reaches the callback (rules 11, 17): "
      << report.Text();
  // The search starts at the refused part, so only a cancel sent after the refusal counts, not one
  // from earlier.
  EXPECT_NE(std::string::npos, received.find("execute 0", second))
      << "the long write's second part was refused, but the remote's queue "
         "was not cancelled with Execute Write flags 0x00: the first part "
         "stays queued for the next execute (rule 17); the remote "
         "received:\n"
      << received;
  EXPECT_EQ(std::string::npos, received.find("execute 1"))
      << "a long write whose part failed was executed (rule 17):\n"
      << received;
  EXPECT_EQ(original, peer_->Value(handle))
      << "a failed long write changed the value";
}

// The order of the two reads matters. The one without pairing must come first, since the second
// encrypts the link, after which the remote would have no reason to refuse.
TEST_F(GattClientReadWrite, EncryptionRequiredFailsUnlessPairingIsAllowed) {
  const int conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  const uint16_t handle = Need(BT_PEER_ROLE_ENCRYPTION,
                               "characteristic that needs an encrypted link");
  if (handle == 0) return;
  const std::string why =
      peer_->FoldedAttError(BTGATT_ERROR_INSUFFICIENT_ENCRYPTION);
  if (!why.empty()) {
    SkipCheck("ATT error 0x0f cannot reach the callback as answered: " + why);
    return;
  }
  GattEvent report;
  ASSERT_TRUE(Read(conn_id, handle, BTGATT_AUTH_REQ_NONE, &report));
  EXPECT_EQ(BTGATT_ERROR_INSUFFICIENT_ENCRYPTION, report.status)
      << "a read the remote refuses for want of encryption, with no pairing "
         "allowed, reports 0x0f (rules 11, 21): "
      << report.Text();
  // Marked after the refused read, so its report is left out and the count below covers the second
  // read alone.
  const size_t from = EventLog::Get().Size();
  ASSERT_TRUE(Read(conn_id, handle, BTGATT_AUTH_REQ_NO_MITM, &report));
  EXPECT_EQ(0, report.status)
      << "with pairing allowed the module encrypts the link and reads again "
         "(rule 21): "
      << report.Text();
  EXPECT_EQ(peer_->Value(handle), report.value) << report.Text();
  size_t reads = 0;
  for (const GattEvent& e : EventLog::Get().Since(from))
    reads += e.name == "read_characteristic" && e.conn_id == conn_id;
  EXPECT_EQ(1u, reads) << "only the retry's outcome is reported (rules 13, "
                          "21)";
}

TEST_F(GattClientReadWrite, AnErrorInTheMiddleOfALongReadFailsTheRead) {
  const int conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  const uint16_t handle =
      Need(BT_PEER_ROLE_LONG_VALUE, "512-byte characteristic");
  if (handle == 0) return;
  const std::string before = peer_->Received();
  // The read and the first blob read are answered; the second blob read is
  // refused, as by a server short of resources.
  constexpr uint8_t kInsufficientResources = 0x11;
  // Two requests pass before the refusal. At MTU 23 the module then holds 44 of the 512 bytes, a
  // partial value that must not be handed out.
  if (!peer_->FailLaterRequest(2, kInsufficientResources)) {
    SkipCheck(peer_->Name() + " cannot fail a later request of the server");
    return;
  }
  GattEvent report;
  ASSERT_TRUE(Read(conn_id, handle, BTGATT_AUTH_REQ_NONE, &report));
  const std::string received = peer_->Received().substr(before.size());
  // Skipped only when the read succeeded with the whole value in fewer than two blob reads. A
  // short value with status 0 does not qualify and goes on to fail the checks below.
  if (Count(received, "read_blob ") < 2 && report.status == 0 &&
      report.value.size() == peer_->Value(handle).size()) {
    SkipCheck(
        "the module read the 512-byte value in fewer than three "
        "requests (its MTU holds it), so none in the middle could fail");
    return;
  }
  EXPECT_EQ(kInsufficientResources, report.status)
      << "a long read whose blob read the remote refused in the middle "
         "reports that error (rules 11, 17), not what came before it: "
      << report.Text();
  // The bytes gathered before the refusal must be dropped. With a value attached, a caller looking
  // only at the length would take the fragment for the whole.
  EXPECT_TRUE(report.value.empty())
      << "a failed long read carried part of the value: " << report.Text();
}

}  // namespace
}  // namespace bt_surface
