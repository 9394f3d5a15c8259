// Congestion (rule 59): a burst of write commands, or of notifications to
// the remote central, may congest its connection; congestion_cb then comes
// for that connection only, in turn (congested, then not), and ends with
// the connection: nothing after its close report. Every command and
// notification still arrives, whole and in call order. Congestion is
// optional: a module that reports none passes what it can be checked on (the
// remote got everything in order) and the rest is skipped, so only wrong
// reports fail; the simulated stack, whose link sends one PDU per
// millisecond, congests on every burst and passes.
#include <stdio.h>

#include <functional>

#include "server_surface_test.h"

namespace bt_surface {
namespace {

// Enough to fill a link queue of up to 32 PDUs (the simulated stack's
// default is 8), and within a request queue of 64 (rule 15).
constexpr int kBurst = 40;

std::string HandleText(int handle) {
  char text[8];
  snprintf(text, sizeof(text), "0x%04x", handle & 0xFFFF);
  return text;
}

// The value of the burst's `index`th command or notification.
std::vector<uint8_t> BurstValue(int index) {
  return {0xC5, static_cast<uint8_t>(index), 0x5C};
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  for (uint8_t b : bytes) {
    char byte[4];
    snprintf(byte, sizeof(byte), "%02x", b);
    text += byte;
  }
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// "congestion_cb(conn_id=3, congested=1)", "server congestion_cb(...)".
std::string CongestionText(const GattEvent& e) {
  return std::string(e.name == "server_congestion" ? "server " : "") +
         "congestion_cb(conn_id=" + std::to_string(e.conn_id) +
         ", congested=" + std::to_string(e.congested) + ")";
}

class Congestion : public ServerSurfaceTest {
 protected:
  // The client's checks need no server of their own: their set-up stops
  // where the adapter checks' does, so that a module without a remote
  // central still runs them.
  void SetUp() override {
    const std::string name =
        ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (name.rfind("Server", 0) == 0) {
      ServerSurfaceTest::SetUp();
    } else {
      // Past the server's set-up on purpose, to the adapter fixture's.
      // NOLINTNEXTLINE(bugprone-parent-virtual-call)
      AdapterSurfaceTest::SetUp();
    }
  }

  // A burst of write commands to `handle`, while the remote holds its
  // answers back where it can, so that they wait as one burst whatever the
  // pace of the calls. Returns how many the module took: a full request
  // queue (BT_STATUS_BUSY, rule 15) ends the burst early.
  int CommandBurst(int conn_id, uint16_t handle) {
    const bool held = peer_->HoldAnswers(true);
    int taken = 0;
    for (; taken < kBurst; ++taken) {
      const std::vector<uint8_t> value = BurstValue(taken);
      const bt_status_t status = client_->write_characteristic(
          conn_id, handle, BTGATT_WRITE_TYPE_NO_RSP, 0, value.data(),
          value.size());
      if (status == BT_STATUS_BUSY && taken > 0) {
        NoteCall("write_characteristic", status);
        break;
      }
      if (!Answered("write_characteristic", status)) break;
    }
    if (held) peer_->HoldAnswers(false);
    return taken;
  }

  // The same with notifications of the server's characteristic.
  int NotificationBurst(int conn_id) {
    int taken = 0;
    for (; taken < kBurst; ++taken) {
      const std::vector<uint8_t> value = BurstValue(taken);
      const bt_status_t status = server_->send_indication(
          server_if_, value_handle_, conn_id, static_cast<int>(value.size()), 0,
          value.data());
      if (status == BT_STATUS_BUSY && taken > 0) {
        NoteCall("send_indication", status);
        break;
      }
      if (!Answered("send_indication", status)) break;
    }
    return taken;
  }

  // Waits for one `report` per call of the burst, each with status 0.
  bool AwaitEach(const char* what, const char* report, int conn_id, int count,
                 size_t from) {
    const EventPredicate match = NamedFor(report, conn_id);
    if (!EventLog::Get().WaitForCount(from, match, static_cast<size_t>(count),
                                      timeout_ms_)) {
      size_t came = 0;
      for (const GattEvent& e : EventLog::Get().Since(from))
        came += match(e) ? 1 : 0;
      ADD_FAILURE() << what << ": " << came << " " << report << "_cb of "
                    << count << " came within " << timeout_ms_
                    << " ms; each call is answered once (rule 13)";
      return false;
    }
    for (const GattEvent& e : EventLog::Get().Since(from)) {
      if (match(e) && e.status != 0) {
        ADD_FAILURE() << what << ": " << e.Text()
                      << " failed; nothing ended the connection";
        return false;
      }
    }
    return true;
  }

  // The congestion reports `name` of `conn_id` among events [from, to)
  // (to 0: up to now), checked to alternate starting with congested;
  // returns their states. Any for another conn_id fails: only `conn_id` is
  // open.
  std::vector<int> Turns(const char* name, int conn_id, size_t from, size_t to,
                         const std::string& what) {
    std::vector<GattEvent> events = EventLog::Get().Since(from);
    if (to > from && to - from < events.size()) events.resize(to - from);
    std::vector<int> states;
    std::string seen;
    for (const GattEvent& e : events) {
      if (e.name != name) continue;
      seen += "\n  " + CongestionText(e);
      if (e.conn_id != conn_id) {
        ADD_FAILURE() << what << ": " << CongestionText(e)
                      << " came, but only conn_id " << conn_id
                      << " is open (rule 59)";
        continue;
      }
      const int state = e.congested != 0 ? 1 : 0;
      if (states.empty() && state == 0) {
        ADD_FAILURE() << what << ": the first congestion_cb of conn_id "
                      << conn_id
                      << " said congested false; the reports start with "
                         "congested true (rule 59)";
      } else if (!states.empty() && states.back() == state) {
        ADD_FAILURE() << what << ": " << CongestionText(e)
                      << " repeated the state before it; the reports "
                         "alternate (rule 59):"
                      << seen;
      }
      states.push_back(state);
    }
    return states;
  }

  // After a burst that left the connection congested: the report that it
  // no longer is must come, now that everything went out.
  void AwaitCleared(const char* name, int conn_id, size_t from,
                    const std::string& what) {
    size_t seen = 0;
    for (const GattEvent& e : EventLog::Get().Since(from))
      seen += e.name == name && e.conn_id == conn_id ? 1 : 0;
    size_t counted = 0;
    GattEvent next;
    if (!Await(
            what.c_str(), "congestion_cb(congested false)",
            [&](const GattEvent& e) {
              return e.name == name && e.conn_id == conn_id && ++counted > seen;
            },
            from, &next)) {
      return;
    }
    EXPECT_EQ(0, next.congested)
        << what << ": " << CongestionText(next)
        << " repeated congested true once all had gone out (rule 59)";
  }

  // The lines of `log` after its first `mark` that start with `prefix`.
  static std::vector<std::string> LinesAfter(const std::string& log,
                                             size_t mark,
                                             const std::string& prefix) {
    std::vector<std::string> found;
    const std::vector<std::string> lines = Lines(log);
    for (size_t i = mark; i < lines.size(); ++i) {
      if (lines[i].rfind(prefix, 0) == 0) found.push_back(lines[i]);
    }
    return found;
  }

  // What the remote received, one line per PDU "<prefix>len=3[ value=..]",
  // is the burst, whole and in call order. A log without values shows the
  // lengths and the count only.
  static void ExpectArrivedInOrder(const std::vector<std::string>& lines,
                                   const std::string& prefix, int count,
                                   const std::string& what,
                                   const std::string& log) {
    EXPECT_EQ(static_cast<size_t>(count), lines.size())
        << what << ": the remote received " << lines.size() << " of " << count
        << ":\n"
        << log;
    for (size_t i = 0; i < lines.size() && i < static_cast<size_t>(count);
         ++i) {
      const std::vector<uint8_t> value = BurstValue(static_cast<int>(i));
      const std::string wanted = prefix + "len=" + std::to_string(value.size());
      const std::string with_value = wanted + " value=" + Hex(value);
      const bool valued = lines[i].find(" value=") != std::string::npos;
      if (lines[i] != (valued ? with_value : wanted)) {
        ADD_FAILURE() << what << ": the remote's " << i + 1 << ". was \""
                      << lines[i] << "\", wanted \""
                      << (valued ? with_value : wanted)
                      << "\": each arrives whole, in call order (rules 13, "
                         "59)";
        return;
      }
    }
  }

  // Index in the event log of `e`, which came at or after `from`.
  static size_t IndexOf(const GattEvent& e, size_t from) {
    const std::vector<GattEvent> events = EventLog::Get().Since(from);
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].sequence == e.sequence) return from + i;
    }
    return from + events.size();
  }

  // Waits until the connection is congested or every one of `count`
  // reports `report` came; true when congested.
  bool AwaitCongestedOrDone(const char* congestion, const char* report,
                            int conn_id, int count, size_t from) {
    int answered = 0;
    GattEvent first;
    const bool came = EventLog::Get().WaitFor(
        from,
        [&](const GattEvent& e) {
          if (e.conn_id != conn_id) return false;
          if (e.name == congestion) return true;
          if (e.name == report) ++answered;
          return answered >= count;
        },
        timeout_ms_, &first);
    return came && first.name == congestion;
  }
};

TEST_F(Congestion, WriteCommandBurstCongestsInTurnAndArrivesInOrder) {
  const int conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  const uint16_t handle = Need(BT_PEER_ROLE_SHORT_VALUE,
                               "characteristic that takes write commands");
  if (handle == 0) return;
  if (!HasEntry("write_characteristic", 0, CLIENT_HAS(write_characteristic)))
    return;
  const size_t mark = Lines(peer_->Received()).size();
  const size_t from = EventLog::Get().Size();
  const int taken = CommandBurst(conn_id, handle);
  if (Stopped()) return;
  // A read called after the burst goes out after it.
  bool read = false;
  if (CLIENT_HAS(read_characteristic)) {
    const bt_status_t status =
        client_->read_characteristic(conn_id, handle, BTGATT_AUTH_REQ_NONE);
    NoteCall("read_characteristic", status);
    read = status == BT_STATUS_SUCCESS;
  }
  const std::string what =
      "a burst of " + std::to_string(taken) + " write commands";
  ASSERT_TRUE(
      AwaitEach(what.c_str(), "write_characteristic", conn_id, taken, from));
  if (read) {
    GattEvent answer;
    const std::string after = "read_characteristic after " + what;
    ASSERT_TRUE(Await(after.c_str(), "read_characteristic_cb",
                      NamedFor("read_characteristic", conn_id), from, &answer));
    uint64_t last_write = 0;
    for (const GattEvent& e : EventLog::Get().Since(from)) {
      if (e.name == "write_characteristic" && e.conn_id == conn_id)
        last_write = e.sequence;
    }
    EXPECT_GT(answer.sequence, last_write)
        << answer.Text() << " came before the burst's last "
        << "write_characteristic_cb, though it was called after " << what
        << ": a connection's reports come in call order (rule 13)";
    const std::vector<std::string> lines = Lines(peer_->Received());
    size_t last_command = 0, read_at = 0;
    for (size_t i = mark; i < lines.size(); ++i) {
      if (lines[i].rfind("write_cmd ", 0) == 0) last_command = i;
      if (lines[i] == "read " + HandleText(handle) && read_at == 0) read_at = i;
    }
    EXPECT_GT(read_at, last_command)
        << "the remote received the read before the last of " << what
        << " called before it (rules 13, 59):\n"
        << peer_->Received();
  }
  // Everything the burst caused is in once the fence's answer has come.
  ExpectNoneUpToFence(
      [conn_id](const GattEvent& e) {
        return e.name == "congestion" && e.conn_id != conn_id;
      },
      from, conn_id,
      "only conn_id " + std::to_string(conn_id) + " is open (rule 59)");
  const std::vector<int> states = Turns("congestion", conn_id, from, 0, what);
  const std::string log = peer_->Received();
  ExpectArrivedInOrder(
      LinesAfter(log, mark, "write_cmd " + HandleText(handle) + " "),
      "write_cmd " + HandleText(handle) + " ", taken, what, log);
  if (Stopped()) return;
  if (states.empty()) {
    SkipCheck("no congestion_cb came for " + what +
              " (congestion is optional, rule 59)");
    return;
  }
  if (states.back() == 1) AwaitCleared("congestion", conn_id, from, what);
}

TEST_F(Congestion, NothingFollowsTheClientsCloseWhileCongested) {
  struct End {
    const char* what;
    std::function<bool(int conn_id)> run;
  };
  const End ends[] = {
      {"disconnect",
       [this](int conn_id) {
         const bt_status_t status =
             client_->disconnect(client_if_, &peer_address_, conn_id);
         return Answered("disconnect", status);
       }},
      {"the link's loss",
       [this](int) {
         const int dropped = peer_->DropLink();
         EXPECT_GT(dropped, 0) << peer_->Name() << " dropped no connection";
         return dropped > 0;
       }},
  };
  bool ever_congested = false;
  int conn_id = ConnectToPeer();
  if (conn_id == 0) return;
  const uint16_t handle = Need(BT_PEER_ROLE_SHORT_VALUE,
                               "characteristic that takes write commands");
  if (handle == 0) return;
  if (!HasEntry("write_characteristic", 0, CLIENT_HAS(write_characteristic)))
    return;
  for (const End& end : ends) {
    const size_t from = EventLog::Get().Size();
    const int taken = CommandBurst(conn_id, handle);
    if (Stopped()) return;
    const bool congested = AwaitCongestedOrDone(
        "congestion", "write_characteristic", conn_id, taken, from);
    ever_congested |= congested;
    const std::string what = std::string(end.what) + " after a burst of " +
                             std::to_string(taken) + " write commands";
    if (!end.run(conn_id)) return;
    GattEvent close;
    ASSERT_TRUE(
        Await(end.what, "close_cb", NamedFor("close", conn_id), from, &close));
    const size_t after = IndexOf(close, from) + 1;
    Turns("congestion", conn_id, from, after, what);
    // A new connection's answer is the fence: what the module still had
    // for conn_id would come before it.
    const int next = ConnectToPeer();
    if (next == 0) return;
    ExpectNoneUpToFence(NamedFor("congestion", conn_id), after, next,
                        "it carries conn_id " + std::to_string(conn_id) +
                            " after that connection's close_cb, and "
                            "congestion_cb comes only for an open connection "
                            "(" +
                            what + ", rule 59)");
    if (Stopped()) return;
    conn_id = next;
  }
  if (!ever_congested) {
    SkipCheck(
        "no congestion_cb came for a burst of write commands, so no "
        "connection ended while congested (congestion is optional, "
        "rule 59)");
  }
}

TEST_F(Congestion, ServerNotificationBurstCongestsInTurnAndArrivesInOrder) {
  if (!SERVER_HAS(send_indication)) {
    NoteCall("send_indication", BT_STATUS_UNSUPPORTED);
    SkipCheck("send_indication is not in the module's server table");
    return;
  }
  const int conn_id = CentralConnects();
  if (conn_id == 0) return;
  const uint8_t on[2] = {0x01, 0x00};
  ASSERT_TRUE(Central("central_write (configuration)",
                      remote_->central_write(cccd_handle_, on, 2, 0)));
  const size_t mark = Lines(CentralLog()).size();
  const size_t from = EventLog::Get().Size();
  const int taken = NotificationBurst(conn_id);
  if (Stopped()) return;
  const std::string what =
      "a burst of " + std::to_string(taken) + " notifications";
  ASSERT_TRUE(AwaitEach(what.c_str(), "indication_sent", conn_id, taken, from));
  // The fence: a read of the remote after the burst, whose request comes
  // after what the connection had due.
  size_t at = EventLog::Get().Size();
  ASSERT_TRUE(Central("central_read", remote_->central_read(value_handle_, 0)));
  GattEvent request;
  ASSERT_TRUE(Await("the remote central's read", "request_read_cb",
                    NamedFor("request_read", conn_id), at, &request));
  at = EventLog::Get().Size();
  ASSERT_EQ(BT_STATUS_SUCCESS,
            Respond(conn_id, request.trans_id, 0, value_handle_, {1}));
  Await("send_response", "response_confirmation_cb",
        Named("response_confirmation"), at);
  const std::vector<int> states =
      Turns("server_congestion", conn_id, from, 0, what);
  const std::string prefix = "notification " + HandleText(value_handle_) + " ";
  const std::string log = CentralLog();
  ExpectArrivedInOrder(LinesAfter(log, mark, prefix), prefix, taken, what, log);
  if (Stopped()) return;
  if (states.empty()) {
    SkipCheck("no server congestion_cb came for " + what +
              " (congestion is optional, rule 59)");
    return;
  }
  if (states.back() == 1)
    AwaitCleared("server_congestion", conn_id, from, what);
}

TEST_F(Congestion, ServerNothingFollowsTheCloseWhileCongested) {
  if (!SERVER_HAS(send_indication) || !SERVER_HAS(disconnect)) {
    NoteCall(SERVER_HAS(disconnect) ? "send_indication" : "server.disconnect",
             BT_STATUS_UNSUPPORTED);
    SkipCheck(
        "send_indication or disconnect is not in the module's server "
        "table");
    return;
  }
  struct End {
    const char* what;
    std::function<bool(int conn_id)> run;
  };
  const End ends[] = {
      {"server disconnect",
       [this](int conn_id) {
         return Answered(
             "server.disconnect",
             server_->disconnect(server_if_, &central_address_, conn_id));
       }},
      {"the remote central's disconnect",
       [this](int) {
         return Central("central_disconnect", remote_->central_disconnect());
       }},
  };
  bool ever_congested = false;
  int conn_id = CentralConnects();
  if (conn_id == 0) return;
  for (const End& end : ends) {
    const size_t from = EventLog::Get().Size();
    const int taken = NotificationBurst(conn_id);
    if (Stopped()) return;
    const bool congested = AwaitCongestedOrDone(
        "server_congestion", "indication_sent", conn_id, taken, from);
    ever_congested |= congested;
    const std::string what = std::string(end.what) + " after a burst of " +
                             std::to_string(taken) + " notifications";
    if (!end.run(conn_id)) return;
    GattEvent down;
    ASSERT_TRUE(Await(
        end.what, "connection_cb(connected 0)",
        [conn_id](const GattEvent& e) {
          return e.name == "connection" && e.conn_id == conn_id &&
                 e.connected == 0;
        },
        from, &down));
    const size_t after = IndexOf(down, from) + 1;
    Turns("server_congestion", conn_id, from, after, what);
    // The next connection's report is the fence: what the module still
    // had for conn_id would come before it.
    const int next = CentralConnects();
    if (next == 0) return;
    for (const GattEvent& e : EventLog::Get().Since(after)) {
      if (e.name == "server_congestion" && e.conn_id == conn_id) {
        ADD_FAILURE() << CongestionText(e) << " came after connection_cb("
                      << conn_id
                      << ", connected 0), and congestion_cb comes only for an "
                         "open connection ("
                      << what << ", rule 59)";
      }
    }
    if (Stopped()) return;
    conn_id = next;
  }
  if (!ever_congested) {
    SkipCheck(
        "no server congestion_cb came for a burst of notifications, so "
        "no connection ended while congested (congestion is optional, "
        "rule 59)");
  }
}

}  // namespace
}  // namespace bt_surface
