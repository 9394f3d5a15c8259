// The surface program as a child process: against the simulated stack every
// check passes and the coverage line is in the output and the JSON report;
// each capability's deliberate fault (BT_SIM_FAULT) fails exactly the check
// written for it, with a message naming what the module did; a module that
// refuses everything skips every check and answers none; with the record
// and strict mode, only what the module did wrong is flagged.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bt_testing/emulated_exec.h"
#include "child_process.h"
#include "e2e_support.h"

namespace {

// Starts a separate program, then judges it by its exit code, its output and the reports it leaves
// behind. RunSurface builds the environment, runs the child, loads the reports into a SurfaceRun
// and deletes them from disk. Verdicts turns the JSON into a map from full test name to outcome,
// which the tests compare entry by entry. Every run has its own temporary directory, so runs may
// overlap. The limit below applies to one child, not to a whole test.
constexpr std::chrono::milliseconds kChildTimeLimit{120000};

// Under emulation (BT_TEST_EMULATOR, set in cross builds) the simulated
// stack runs several times slower, and more so with the fault runs side by
// side: the windows in which a check watches that nothing arrives are
// lengthened so that a fault's late report still lands in them. Natively
// they keep the program's own length.
constexpr char kEmulatedWindowScale[] = "10";

// A default-built value stands for a run that never started: exit code -1 matches none of the
// expected codes, and the null report yields no verdicts.
struct SurfaceRun {
  e2e::ChildResult child;
  nlohmann::json report;
  std::string html;  // the HTML report, when one was asked for
  int exit_code = -1;
};

SurfaceRun RunSurface(
    const std::vector<std::pair<std::string, std::string>>& extra_env,
    const std::string& filter = "*",
    const std::string& module = BT_SIM_MODULE_PATH, bool html = false) {
  char dir_template[] = "/tmp/bt_surface_e2e_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  SurfaceRun run;
  if (dir == nullptr) {
    ADD_FAILURE() << "cannot make a temporary directory";
    return run;
  }
  const std::string json = std::string(dir) + "/report.json";
  std::vector<std::pair<std::string, std::string>> env = {
      {"BT_HAL_MODULE", module},
      {"BT_REPORT_TIMEOUT_MS", "1000"},
      // The ATT timeout check's wait.
      {"BT_SIM_ATT_TIMEOUT_MS", "200"}};
  if (getenv(bt_testing::kEmulatorSetting) != nullptr)
    env.push_back({"BT_SURFACE_WINDOW_SCALE", kEmulatedWindowScale});
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  const std::string html_path = std::string(dir) + "/report.html";
  if (html) env.push_back({"BT_REPORT_HTML", html_path});
  run.child = e2e::RunChild(
      BT_SURFACE_PATH,
      {"--gtest_output=json:" + json, "--gtest_filter=" + filter},
      {"BT_SIM_", "BT_HAL_MODULE=", "BT_REPORT_", "BT_SURFACE_", "GTEST_"}, env,
      kChildTimeLimit);
  run.exit_code = e2e::ExitCode(run.child);
  const std::string text = e2e::ReadFile(json);
  if (!text.empty()) {
    run.report =
        nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  }
  run.html = e2e::ReadFile(html_path);
  unlink(json.c_str());
  unlink(html_path.c_str());
  rmdir(dir);
  return run;
}

// The tests of the JSON report with their verdicts: "passed", "failed",
// "skipped".
std::map<std::string, std::string> Verdicts(const nlohmann::json& report) {
  std::map<std::string, std::string> verdicts;
  // Indexing a const json with an absent key is undefined, so the key is tested before the loop.
  if (!report.is_object() || !report.contains("testsuites")) return verdicts;
  for (const auto& suite : report["testsuites"]) {
    for (const auto& test : suite["testsuite"]) {
      const std::string name = suite["name"].get<std::string>() + "." +
                               test["name"].get<std::string>();
      std::string verdict = "passed";
      if (test.contains("failures")) verdict = "failed";
      // A skipped test has no failures, so without this step it would count as passed.
      if (test.value("result", "") == "SKIPPED") verdict = "skipped";
      verdicts[name] = verdict;
    }
  }
  return verdicts;
}

std::string Output(const SurfaceRun& run) {
  return run.child.stdout_text + run.child.stderr_text;
}

TEST(SurfaceE2eTest, EveryCheckPassesAgainstTheSimulatedStack) {
  SurfaceRun run = RunSurface({}, "*", BT_SIM_MODULE_PATH, /*html=*/true);
  ASSERT_FALSE(run.child.timed_out);
  EXPECT_EQ(0, run.exit_code) << Output(run);
  const auto verdicts = Verdicts(run.report);
  EXPECT_GE(verdicts.size(), 20u);
  for (const auto& v : verdicts) EXPECT_EQ("passed", v.second) << v.first;
  const std::string line =
      "surface coverage: operations answered 55 of 55; skipped checks: "
      "GattClientConnection 0 of";
  EXPECT_NE(std::string::npos, run.child.stdout_text.find(line))
      << run.child.stdout_text;
  ASSERT_TRUE(run.report.contains("surface_coverage"))
      << run.report.dump().substr(0, 2000);
  EXPECT_EQ(0u, run.report["surface_coverage"].get<std::string>().find(line));
  EXPECT_NE(std::string::npos,
            run.child.stdout_text.find("HAL module under test: "));
  // The report says which program it is, and its coverage in words first.
  EXPECT_NE(std::string::npos, run.html.find("<h1>HAL surface report</h1>"));
  const size_t words = run.html.find(
      "<p class=\"note\">The module answered 55 of the 55 operations of the "
      "HAL&#39;s tables. No check was skipped.</p>");
  EXPECT_NE(std::string::npos, words) << "the report lacks the coverage";
  EXPECT_LT(words, run.html.find("id=\"module\""));
}

// Stacks that differ from the simulated one's defaults where the rules let
// them (a smaller MTU of their own, a remote that keeps the tail of a shorter
// write) are right: every check passes against them.
TEST(SurfaceE2eTest, CorrectStacksUnlikeTheDefaultPassEveryCheck) {
  const std::vector<std::pair<std::string, std::string>> variants[] = {
      {{"BT_SIM_LOCAL_MTU", "158"}},
      {{"BT_SIM_PEER_WRITES", "in_place"}},
  };
  std::vector<std::future<SurfaceRun>> runs;
  for (const auto& env : variants) {
    runs.push_back(
        std::async(std::launch::async, [&env] { return RunSurface(env); }));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const std::string name = variants[i][0].first + "=" + variants[i][0].second;
    SurfaceRun run = runs[i].get();
    ASSERT_FALSE(run.child.timed_out) << name;
    EXPECT_EQ(0, run.exit_code) << name << ":\n" << run.child.stdout_text;
    const auto verdicts = Verdicts(run.report);
    EXPECT_GE(verdicts.size(), 20u) << name;
    for (const auto& v : verdicts)
      EXPECT_EQ("passed", v.second) << name << ": " << v.first;
  }
}

TEST(SurfaceE2eTest, EachCapabilitysFaultFailsItsOwnCheck) {
  struct Case {
    const char* fault;
    const char* check;
    const char* message;  // what the failure must say the module did
    // Other checks the fault rightly fails; one ending in '*' stands for
    // every check whose name begins with what is before it.
    std::vector<std::string> also;
    // Checks the fault may fail or not, by how the module's threads and the
    // test's happen to run: their verdict is not compared (a '*' as above).
    std::vector<std::string> either = {};
    // Settings of the run beside the fault.
    std::vector<std::pair<std::string, std::string>> env = {};
  } cases[] = {
      {"close_before_failure",
       "GattClientConnection.LinkLossFailsTheOutstandingReadBeforeClose",
       "read_characteristic_cb came after close_cb of its connection",
       // A connection the ATT timeout ends closes the same way.
       {"GattClientConnection.AnUnansweredRequestFailsAtTheAttTimeout"}},
      {"stale_db",
       "GattClientDiscovery.ServiceChangedReplacesTheDatabase",
       "the remote's Service Changed indication: no services_removed_cb within "
       "1 s",
       {}},
      {"truncate_long_read",
       "GattClientReadWrite.LongAndEdgeValuesArriveWholeAtMtu23",
       "a 512-byte value read at MTU 23 came as 22 bytes",
       // A read cut after its first part is cut at any MTU, and never
       // reaches a blob read the remote would refuse.
       {"GattClientMtu.ValuesAreWholeRightAfterTheExchange",
        "GattClientReadWrite.AnErrorInTheMiddleOfALongReadFailsTheRead"}},
      {"notify_after_deregister",
       "GattClientNotification.NothingArrivesAfterDeregistering",
       "came, but deregister_for_notification was answered; nothing more may "
       "come",
       {}},
      {"mtu_not_min",
       "GattClientMtu.ExchangeGivesTheSmallerMtuOncePerConnection",
       "the stack offered 517 and the remote 247; the connection's MTU is the "
       "smaller one (rule 17)",
       {}},
      {"wrong_pin_bonds",
       "Bonding.EachWayOfPairingEndsWithItsOwnOutcome/LegacyPinWrong",
       "legacy PIN, wrong: the outcome's status (rule 43) is BT_STATUS_SUCCESS "
       "(0), wanted BT_STATUS_AUTH_FAILURE (9)",
       // A wrong passkey bonds the same way.
       {"Bonding.EachWayOfPairingEndsWithItsOwnOutcome/PasskeyEntryWrong"}},
      {"timeout_not_kept",
       "AdapterProperties.ScanModeAndDiscoveryTimeoutRoundTrip/"
       "DiscoveryTimeout",
       "ADAPTER_DISCOVERY_TIMEOUT set to 300 reads back as 120: the module did "
       "not keep it",
       {}},
      {"found_after_stop",
       "Discovery.NothingIsFoundAfterCancelling",
       "came, but cancel_discovery was answered with BT_DISCOVERY_STOPPED "
       "(rule 42)",
       {}},
      {"adv_no_limit",
       "MultiAdvertising.TheInstanceLimitHoldsAndAFreedInstanceIsReused",
       "advertising instances were started; the module has no instance limit",
       {}},
      {"stale_trans_id",
       "GattServer.StaleAndWrongTransIdsAreRefused",
       "send_response with the answered (stale) trans_id 1 while 2 is "
       "outstanding (rule 53)",
       {}},
      {"congestion_after_close",
       "Congestion.NothingFollowsTheClientsCloseWhileCongested",
       "after that connection's close_cb, and congestion_cb comes only for an "
       "open connection (disconnect after a burst of 40 write commands, rule "
       "59)",
       // The server's connections end the same way.
       {"Congestion.ServerNothingFollowsTheCloseWhileCongested"}},
      {"unasked_report",
       "UnaskedReports.NoneArrivesThroughPowerDiscoveryAndBonding",
       "le_test_result(status=BT_STATUS_SUCCESS (0), num_packets=0) came, but "
       "no operation of the contract causes it",
       {}},
      // Defects that no check held before: each fails the check written for
      // it.
      {"name_cut",
       "AdapterProperties.NamesAreKeptWholeAndEachSetIsAnsweredWithItsOwn",
       "the name reads back as 247 bytes after the last accepted set",
       {}},
      {"set_report_stale",
       "AdapterProperties.NamesAreKeptWholeAndEachSetIsAnsweredWithItsOwn",
       "no report holds the 248-byte name its set asked for, whole",
       {}},
      {"scan_mode_unchecked",
       "AdapterProperties.ReadOnlyUnknownAndMisfitRecordsAreRefused",
       "set_adapter_property(an unknown scan mode) (rule 48)",
       {}},
      {"on_before_properties",
       "AdapterProperties.EnableReportsItsPropertiesBeforeOn",
       "enable sends its properties before BT_STATE_ON (rule 9)",
       {},
       // The properties that come after ON can reach the wait of any check
       // of the properties when the test thread runs ahead of the module's.
       {"AdapterProperties.*"}},
      {"ssp_any_variant",
       "Bonding.EachWayOfPairingEndsWithItsOwnOutcome/ConfirmationAccepted",
       "a reply carries the request's variant (rules 44, 48)",
       // Every pairing the user answers with ssp_reply, the remote's too.
       {"Bonding.EachWayOfPairingEndsWithItsOwnOutcome/ConfirmationRejected",
        "Bonding.EachWayOfPairingEndsWithItsOwnOutcome/PasskeyEntry*",
        "Bonding.EachWayOfPairingEndsWithItsOwnOutcome/Consent*",
        "Bonding.PairingStartedByTheRemoteIsReported"}},
      {"cancel_bond_success",
       "Bonding.RepliesWithNothingPendingAndSecondBondsAreRefused",
       "a cancelled bond ends with BT_STATUS_FAIL (rule 43)",
       {}},
      {"uuid_reversed",
       "GattClientConnection.RegistrationReportsCarryTheApplicationsUuid",
       "register_client_cb carries a UUID neither register_client was given",
       // The server's registration report carries it the same way.
       {"GattServer.ARegistrationReportCarriesTheApplicationsUuid"}},
      {"open_unreachable_ok",
       "GattClientConnection.AConnectNobodyAnswersFailsWithAStatus",
       "a connection attempt nobody answered reports a failure status",
       {}},
      {"link_loss_close_ok",
       "GattClientConnection.LinkLossFailsTheOutstandingReadBeforeClose",
       "a connection the link's loss ended is closed with a failure status "
       "(rule 11)",
       {}},
      {"char_added_swapped",
       "GattServer.ConnectionsAreReportedOnceEachWay",
       "set-up: characteristic_added_cb must carry the service's handle",
       // The server set-up stops every check that uses its service.
       {"GattServer.*", "Congestion.Server*"}},
      {"stopped_service_visible",
       "GattServer.IncludedServiceAndServiceChangedWhileConnected",
       "only started services are seen (rule 50)",
       {}},
      {"connect_one_server",
       "GattServer.ARemoteCentralsConnectionReachesEveryServer",
       "the second registered server got no connection_cb(connected 1)",
       {}},
      {"adv_length_ignores_name",
       "MultiAdvertising.DataOver31BytesIsRefused/DataAndTheName",
       "31 bytes of advertising data and the name (rule 58)",
       // The TX power is left out of the count the same way.
       {"MultiAdvertising.DataOver31BytesIsRefused/DataAndTheTxPower"}},
      {"adv_enable_twice",
       "MultiAdvertising.ASecondEnableOfOneClientIsRefusedBusy",
       "multi_adv_enable of a client that has an instance (rule 58)",
       {}},
      {"gatt_cleanup_delivers",
       "GattClientConnection.NothingArrivesOnceTheProfilesCleanupReturned",
       "the GATT profile's cleanup returned, and still these reports came",
       {}},
      {"callback_on_caller",
       "GattClientConnection.ReadRemoteRssiReportsTheConnectedDevice",
       "came on the check's own thread, inside its call",
       {}},
      {"long_read_error_dropped",
       "GattClientReadWrite.AnErrorInTheMiddleOfALongReadFailsTheRead",
       "a long read whose blob read the remote refused in the middle reports "
       "that error (rules 11, 17)",
       {}},
      {"no_cancel_after_failed_prepare",
       "GattClientReadWrite.AFailedPartOfALongWriteCancelsTheQueue",
       "the long write's second part was refused, but the remote's queue was "
       "not cancelled with Execute Write flags 0x00",
       {}},
      {"encryption_not_retried",
       "GattClientReadWrite.EncryptionRequiredFailsUnlessPairingIsAllowed",
       "with pairing allowed the module encrypts the link and reads again "
       "(rule 21)",
       {}},
      {"client_timeout_not_kept",
       "GattClientConnection.AnUnansweredRequestFailsAtTheAttTimeout",
       "after the ATT timeout (200 ms): the module keeps no ATT timeout of its "
       "own (rule 21)",
       {}},
      {"server_forwards_forbidden_write",
       "GattServer.APreparedWriteWithoutWritePermissionIsRefusedAtPrepare",
       "came, but a prepared write to an attribute without write permission "
       "is the module's to refuse, at prepare time (0x03, rule 52)",
       {}},
      {"encryption_ignored",
       "GattServer.EncryptedAttributesNeedAnEncryptedLink",
       "came, but an attribute whose permission asks for encryption is served "
       "on an encrypted link only (0x0f until then, rule 52)",
       {}},
      {"discovery_groups_wrong",
       "GattServer.DiscoveryFindsEachAttributeInItsServicesGroup",
       "it lies outside (rule 52)",
       {}},
      {"cccd_any_length",
       "GattServer.TheModuleAnswersUnknownMalformedAndWrongLengthPdus",
       "a 1-byte write of the configuration descriptor: Invalid Attribute "
       "Value Length (rule 52): the module answered [13], wanted [01 12",
       {}},
      // The remote confirms only after 400 ms, so the second indication
      // always comes while the first is unconfirmed, however slow the run.
      {"indication_not_held",
       "GattServer.AnIndicationIsSentOnlyOnceTheRemoteConfirmed",
       "a second indication while the first awaits its confirmation (rule 55)",
       {},
       {},
       {{"BT_SIM_CONFIRM_MS", "400"}}},
  };
  // Each fault is a whole run of the program; the runs are independent
  // processes, so they run side by side and are checked in order.
  std::vector<std::future<SurfaceRun>> runs;
  for (const Case& c : cases) {
    runs.push_back(std::async(std::launch::async, [&c] {
      auto env = c.env;
      env.push_back({"BT_SIM_FAULT", c.fault});
      return RunSurface(env);
    }));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    SurfaceRun run = runs[i].get();
    ASSERT_FALSE(run.child.timed_out) << c.fault;
    EXPECT_EQ(1, run.exit_code) << c.fault;
    const auto verdicts = Verdicts(run.report);
    ASSERT_EQ(1u, verdicts.count(c.check)) << c.fault;
    // A name ending in '*' stands for every check whose name begins with
    // what is before it.
    const auto matches = [](const std::string& name,
                            const std::vector<std::string>& names) {
      return std::any_of(names.begin(), names.end(), [&](const auto& other) {
        const bool group = !other.empty() && other.back() == '*';
        return group ? name.compare(0, other.size() - 1, other, 0,
                                    other.size() - 1) == 0
                     : name == other;
      });
    };
    for (const auto& v : verdicts) {
      if (v.first != c.check && matches(v.first, c.either)) continue;
      const bool fails = v.first == c.check || matches(v.first, c.also);
      EXPECT_EQ(fails ? "failed" : "passed", v.second)
          << "BT_SIM_FAULT=" << c.fault << ": " << v.first;
    }
    EXPECT_NE(std::string::npos, run.child.stdout_text.find(c.message))
        << "BT_SIM_FAULT=" << c.fault << ":\n"
        << run.child.stdout_text;
  }
}

// The calls and warnings of a run's record files: how many calls of each
// side ("gatt", "client", "server", "adapter"), and the warnings' messages.
struct RecordSeen {
  std::map<std::string, int> calls;
  std::vector<std::string> warnings;
};

RecordSeen ReadRecords(const std::string& dir) {
  RecordSeen seen;
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    std::istringstream lines(e2e::ReadFile(file.path().string()));
    for (std::string line; std::getline(lines, line);) {
      const nlohmann::json e =
          nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (!e.is_object()) continue;
      const std::string kind = e.value("kind", "");
      const std::string name = e.value("name", "");
      if (kind == "call") {
        const size_t dot = name.find('.');
        ++seen.calls[dot == std::string::npos ? "adapter"
                                              : name.substr(0, dot)];
      } else if (kind == "warning") {
        seen.warnings.push_back(e.value("message", ""));
      }
    }
  }
  return seen;
}

// With the record and strict mode: against the simulated stack every check
// passes with no contract warning and the record holds every side's calls;
// a module whose scan result comes after the GATT profile's cleanup returned
// is still flagged (rule 6), and strict mode fails the checks it came in.
TEST(SurfaceE2eTest, RecordAndStrictModeFlagOnlyWhatTheModuleDidWrong) {
  const std::string late =
      "HAL contract rule 6: client.scan_result arrived while the GATT side "
      "was not started (before init returned or after cleanup returned)";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    const char* module;
    const char* filter;
    int status;
    const char* warning;  // every check's warning, or "" for none
  } cases[] = {
      {"simulated stack", {}, BT_SIM_MODULE_PATH, "*", 0, ""},
      {"scan result after the GATT cleanup",
       {{"BT_NULL_ENTRY_SIM", BT_SIM_MODULE_PATH}, {"BT_NULL_ENTRY_LATE", "1"}},
       BT_NULL_ENTRY_HAL_PATH,
       "MultiAdvertising.*",
       1,
       late.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char dir_template[] = "/tmp/bt_surface_record_XXXXXX";
    const char* dir = mkdtemp(dir_template);
    ASSERT_NE(nullptr, dir);
    auto env = c.env;
    env.push_back({"BT_RECORD_DIR", dir});
    env.push_back({"BT_CONTRACT_STRICT", "1"});
    const SurfaceRun run = RunSurface(env, c.filter, c.module);
    RecordSeen seen = ReadRecords(dir);
    std::filesystem::remove_all(dir);
    ASSERT_FALSE(run.child.timed_out);
    EXPECT_EQ(c.status, run.exit_code) << Output(run);
    const auto verdicts = Verdicts(run.report);
    ASSERT_FALSE(verdicts.empty()) << Output(run);
    if (c.warning[0] == '\0') {
      for (const auto& v : verdicts) EXPECT_EQ("passed", v.second) << v.first;
      EXPECT_NE(std::string::npos,
                run.child.stdout_text.find("HAL contract warnings: 0\n"))
          << run.child.stdout_text;
      EXPECT_TRUE(seen.warnings.empty()) << seen.warnings.front();
      for (const char* side : {"adapter", "gatt", "client", "server"}) {
        EXPECT_GT(seen.calls[side], 0) << "no " << side << " call recorded";
      }
      continue;
    }
    // Each check cleaned up its GATT profile before switching off, so each
    // got the late callback, flagged in its record and failing it.
    EXPECT_EQ(verdicts.size(), seen.warnings.size());
    for (const std::string& w : seen.warnings) EXPECT_EQ(c.warning, w);
    for (const auto& v : verdicts) EXPECT_EQ("failed", v.second) << v.first;
    EXPECT_NE(std::string::npos,
              run.child.stdout_text.find(
                  std::string(c.warning) +
                  " (strict contract mode, BT_CONTRACT_STRICT=1)"))
        << run.child.stdout_text;
  }
}

TEST(SurfaceE2eTest, RefusingModuleChecksNothingAndEndsWithStatus5) {
  SurfaceRun run = RunSurface({}, "*", BT_REFUSE_ALL_HAL_PATH);
  ASSERT_FALSE(run.child.timed_out);
  EXPECT_EQ(5, run.exit_code) << Output(run);
  const auto verdicts = Verdicts(run.report);
  ASSERT_FALSE(verdicts.empty());
  for (const auto& v : verdicts) EXPECT_EQ("skipped", v.second) << v.first;
  EXPECT_NE(std::string::npos,
            run.child.stdout_text.find(
                "surface coverage: operations answered 3 of 55 (unsupported: "
                "enable, disable; not called: 50 operations)"))
      << run.child.stdout_text;
  EXPECT_NE(std::string::npos,
            run.child.stdout_text.find(
                "bt_surface: nothing was checked: none of the " +
                std::to_string(verdicts.size()) +
                " checks ran (exit status 5); why:\n  " +
                std::to_string(verdicts.size()) +
                " checks: enable answered BT_STATUS_UNSUPPORTED"))
      << run.child.stdout_text;

  // A vendor who claims a capability turns its skips into failures; still
  // nothing was checked.
  run = RunSurface({{"BT_SURFACE_REQUIRE", "GattClientMtu"}}, "*",
                   BT_REFUSE_ALL_HAL_PATH);
  EXPECT_EQ(5, run.exit_code);
  for (const auto& v : Verdicts(run.report)) {
    EXPECT_EQ(v.first.rfind("GattClientMtu.", 0) == 0 ? "failed" : "skipped",
              v.second)
        << v.first;
  }
  EXPECT_NE(std::string::npos,
            run.child.stdout_text.find(
                "BT_SURFACE_REQUIRE names GattClientMtu, so this check "
                "must not be skipped"));
  EXPECT_NE(std::string::npos,
            run.child.stdout_text.find("nothing was checked"));

  run = RunSurface({{"BT_SURFACE_REQUIRE", "GattClientEverything"}});
  EXPECT_EQ(2, run.exit_code);
  EXPECT_NE(std::string::npos,
            run.child.stderr_text.find("invalid value for BT_SURFACE_REQUIRE: "
                                       "\"GattClientEverything\""))
      << run.child.stderr_text;
  // The window scale is checked as early, before any check runs.
  for (const char* bad : {"0", "1001", "2x", "-3", ""}) {
    run = RunSurface({{"BT_SURFACE_WINDOW_SCALE", bad}});
    EXPECT_EQ(2, run.exit_code) << bad;
    EXPECT_NE(std::string::npos,
              run.child.stderr_text.find(
                  std::string("invalid value for BT_SURFACE_WINDOW_SCALE: \"") +
                  bad + "\""))
        << run.child.stderr_text;
  }
}

// A stack that never reports: the first wait for a report runs out at the
// bound, every later wait for the same report only after a short grace that
// names the check where it first timed out, so the whole suite's verdict
// comes in about a minute at the default bound instead of twenty.
TEST(SurfaceE2eTest, ReportThatNeverCameIsAwaitedAgainOnlyAGrace) {
  const SurfaceRun run = RunSurface({{"BT_SIM_WITHHOLD", "adapter_state"}},
                                    "GattClientConnection.*");
  ASSERT_FALSE(run.child.timed_out);
  EXPECT_EQ(1, run.exit_code) << Output(run);
  const std::string& out = run.child.stdout_text;
  EXPECT_EQ(1, e2e::Count(out,
                          "enable: no adapter_state_changed(BT_STATE_ON) "
                          "within 1 s; came instead"))
      << out;
  const auto verdicts = Verdicts(run.report);
  ASSERT_GT(verdicts.size(), 1u);
  EXPECT_EQ(static_cast<int>(verdicts.size()) - 1,
            e2e::Count(out,
                       "enable: no adapter_state_changed(BT_STATE_ON) within "
                       "250 ms; the module has not sent the "
                       "adapter_state_changed(BT_STATE_ON) since it timed out "
                       "in GattClientConnection."
                       "ConnectAndDisconnectReportOnceWithOneConnId, so the "
                       "wait was cut short"))
      << out;
}

// Each set-up failure of the simulated stack, and each operation entry a
// set-up needs left null, in both programs: no crash, the JSON report
// written, the failure named.
TEST(SurfaceE2eTest, SetUpFailuresAndNullEntriesFailByNameWithoutACrash) {
  struct Case {
    const char* setting;  // NAME=value
    bool null_entry;      // through the module with BT_NULL_ENTRY
    const char* filter;
    int surface_status;
    const char* surface_text;  // what the surface's output names
  } cases[] = {
      {"BT_SIM_FAIL=init", false, "GattClientMtu.*", 1,
       "Bluetooth bring-up failed: "},
      {"BT_SIM_FAIL=gatt_profile", false, "*", 0,
       "get_profile_interface(\"gatt\") returned null: the module offers no "
       "GATT profile"},
      {"BT_SIM_FAIL=gatt_init", false, "*", 1, "GATT bring-up failed: "},
      {"BT_SIM_GATT_FAIL=register_client", false, "GattServer.*", 1,
       "register_client_cb: register_client(status="},
      {"BT_SIM_GATT_FAIL=register_server", false, "GattServer.*", 1,
       "register_server: register_server_cb carried status"},
      {"BT_SIM_GATT_FAIL=add_service", false, "GattServer.*", 1,
       "add_service: service_added_cb carried status"},
      {"BT_SIM_GATT_FAIL=add_characteristic", false, "GattServer.*", 1,
       "add_characteristic: characteristic_added_cb carried status"},
      {"BT_SIM_GATT_FAIL=add_descriptor", false, "GattServer.*", 1,
       "add_descriptor: descriptor_added_cb carried status"},
      {"BT_SIM_GATT_FAIL=start_service", false, "GattServer.*", 1,
       "start_service: service_started_cb carried status"},
      {"BT_SIM_GATT_FAIL=stop_service", false, "GattServer.*", 1,
       "service_stopped(status="},
      {"BT_SIM_GATT_FAIL=delete_service", false, "GattServer.*", 1,
       "service_deleted(status="},
      {"BT_NULL_ENTRY=enable", true, "GattClientMtu.*:Bonding.*", 1,
       "the module's adapter table has no `enable`"},
      {"BT_NULL_ENTRY=disable", true, "GattClientMtu.*", 1,
       "the module's adapter table has no `disable`"},
      {"BT_NULL_ENTRY=get_profile_interface", true, "GattClientMtu.*", 1,
       "the adapter operation table has no get_profile_interface"},
      {"BT_NULL_ENTRY=gatt.init", true, "GattClientMtu.*", 1,
       "the GATT profile table has no init"},
      {"BT_NULL_ENTRY=client.register_client", true, "GattClientMtu.*", 1,
       "the module's GATT client table has no `register_client`"},
  };
  struct Runs {
    SurfaceRun surface;
    e2e::ChildResult conformance;
    std::string conformance_json;
  };
  std::vector<std::future<Runs>> runs;
  for (const Case& c : cases) {
    runs.push_back(std::async(std::launch::async, [c] {
      const std::string setting = c.setting;
      const size_t eq = setting.find('=');
      std::vector<std::pair<std::string, std::string>> env = {
          {setting.substr(0, eq), setting.substr(eq + 1)},
          {"BT_REPORT_TIMEOUT_MS", "500"}};
      const std::string module =
          c.null_entry ? BT_NULL_ENTRY_HAL_PATH : BT_SIM_MODULE_PATH;
      if (c.null_entry)
        env.push_back({"BT_NULL_ENTRY_SIM", BT_SIM_MODULE_PATH});
      Runs r;
      r.surface = RunSurface(env, c.filter, module);
      char dir_template[] = "/tmp/bt_conformance_setup_XXXXXX";
      const char* dir = mkdtemp(dir_template);
      if (dir == nullptr) return r;
      const std::string json = std::string(dir) + "/report.json";
      env.push_back({"BT_HAL_MODULE", module});
      r.conformance = e2e::RunChild(
          BT_CONFORMANCE_PATH, {"--gtest_output=json:" + json},
          {"BT_SIM_", "BT_HAL_MODULE=", "BT_REPORT_", "BT_NULL_", "GTEST_"},
          env, kChildTimeLimit);
      r.conformance_json = e2e::ReadFile(json);
      unlink(json.c_str());
      rmdir(dir);
      return r;
    }));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    Runs r = runs[i].get();
    ASSERT_FALSE(r.surface.child.timed_out) << c.setting;
    EXPECT_EQ(c.surface_status, r.surface.exit_code) << c.setting << ":\n"
                                                     << Output(r.surface);
    EXPECT_TRUE(r.surface.report.is_object())
        << c.setting << ": bt_surface wrote no JSON report";
    EXPECT_NE(std::string::npos,
              r.surface.child.stdout_text.find(c.surface_text))
        << c.setting << ":\n"
        << r.surface.child.stdout_text;
    ASSERT_FALSE(r.conformance.timed_out) << c.setting;
    EXPECT_EQ(1, e2e::ExitCode(r.conformance))
        << c.setting << ": bt_conformance\n"
        << r.conformance.stdout_text << r.conformance.stderr_text;
    EXPECT_NE(std::string::npos, r.conformance_json.find("\"testsuites\""))
        << c.setting << ": bt_conformance wrote no JSON report";
  }
}

}  // namespace
