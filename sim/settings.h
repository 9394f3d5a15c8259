/*
 * Scenario settings of the simulated stack.
 *
 * Every setting comes from an environment variable whose name starts with
 * BT_SIM_. They are read in one place, LoadSettings, into a Settings record
 * whose fields start at the named defaults below, and validated there: an
 * unknown BT_SIM_ variable or a malformed value is an error that names the
 * variable. The stack re-reads them at every `open` and `init`, so a process
 * may change its environment between two bring-ups.
 *
 * Thread model: LoadSettings reads the environment and may be called from any
 * thread; a Settings record is a plain value, copied by whoever keeps it.
 */
#pragma once

#include <bitset>
#include <string>

namespace bt_sim {

// A bring-up step that fails on purpose (BT_SIM_FAIL).
enum class FailStep {
  kNone,
  kOpen,
  kInit,
  kSetOsCallouts,
  kGattProfile,
  kGattInit
};

// How the stack stresses its caller (BT_SIM_STRESS).
enum class StressMode { kNone, kConcurrent, kDuplicate, kScanRace };

// The kinds of report that BT_SIM_WITHHOLD can suppress.
enum class Report {
  kAdapterState,
  kAdapterProperties,
  kDiscoveryState,
  kBondState,
  kRegisterClient,
  kScanResult,
  kListen,
  kRegisterServer,
  kServiceAdded,
  kCharacteristicAdded,
  kDescriptorAdded,
  kServiceStarted,
  kServiceStopped,
  kServiceDeleted,
  kCount,
};

// The GATT operations whose report BT_SIM_GATT_FAIL turns into a failure.
enum class GattOp {
  kRegisterClient,
  kListen,
  kRegisterServer,
  kAddService,
  kAddCharacteristic,
  kAddDescriptor,
  kStartService,
  kStopService,
  kDeleteService,
  kCount,
};

// A deliberate fault of the GATT client's connections (BT_SIM_FAULT), one
// per capability the surface suite checks.
enum class Fault {
  kCloseBeforeFailure,  // link loss: close_cb before the outstanding requests
                        // fail
  kStaleDatabase,       // Service Changed ignored: the old database is served
  kTruncateLongRead,    // reads stop after the first part, no blob reads
  kNotifyAfterDeregister,  // deregistering leaves the notifications flowing
  kMtuNotMin,  // configure_mtu reports the requested MTU, not the smaller one
  kWrongPinBonds,   // a wrong PIN or passkey still bonds
  kTimeoutNotKept,  // a discovery timeout set is reported but not kept
  kFoundAfterStop,  // cancel_discovery leaves devices being found
  kAdvNoLimit,      // multi-advertising ignores its instance limit
  kUnaskedReport,   // enable also sends le_test_result, which nothing asked for
  kStaleTransId,    // send_response accepts a trans_id that is not outstanding
  kCongestionAfterClose,  // a connection that ends with PDUs waiting on its
                          // link reports congestion_cb after its close report
  kNoCancelAfterFailedPrepare,    // a long write whose part fails leaves the
                                  // remote's queue uncancelled
  kServerForwardsForbiddenWrite,  // the local server passes a write to an
                                  // attribute without write permission on
  kEncryptionIgnored,     // the local server serves encrypted-permission
                          // attributes on an unencrypted link
  kDiscoveryGroupsWrong,  // the local server's service groups end at the last
                          // characteristic's declaration, one short of its
                          // value
  kClientTimeoutNotKept,  // a client request the remote never answers is never
                          // failed
  kCccdAnyLength,  // the local server takes a configuration descriptor write
                   // of any length
  kEncryptionNotRetried,  // a client request refused with 0x0F is not retried
                          // after pairing
  kLongReadErrorDropped,  // a blob read refused in the middle of a long read
                          // ends it with what came, as a success
  kNameCut,            // a 248-byte name is kept and reported cut to 247 bytes
  kScanModeUnchecked,  // an unknown scan mode value is accepted and kept
  kSetReportStale,  // set_adapter_property reports the value before the change
  kOnBeforeProperties,  // enable reports BT_STATE_ON before its properties
  kSspAnyVariant,       // ssp_reply is accepted with any variant
  kCancelBondSuccess,   // cancel_bond's outcome carries BT_STATUS_SUCCESS
  kUuidReversed,        // the registration reports carry the application UUID
                        // byte-reversed
  kOpenUnreachableOk,   // a connect nobody answers reports open_cb status 0
  kLinkLossCloseOk,     // close_cb after a link loss carries status 0
  kCharAddedSwapped,    // characteristic_added_cb swaps the service and
                        // characteristic handles
  kStoppedServiceVisible,  // a stopped service is still seen by the remote
  kConnectOneServer,       // a remote central's connection reaches the first
                           // registered server only
  kAdvLengthIgnoresName,   // multi_adv_set_data counts neither the name nor
                           // the TX power against the 31 bytes
  kAdvEnableTwice,       // a second multi_adv_enable of one client is accepted
  kGattCleanupDelivers,  // the GATT profile's cleanup leaves its queued
                         // reports to be delivered after it returned
  kCallbackOnCaller,     // read_remote_rssi answers on the caller's thread,
                         // inside the call
  kIndicationNotHeld,    // send_indication accepts a second indication while
                         // the first awaits its confirmation
  kCount,
};

// The database the simulated peer serves (BT_SIM_PEER_DB); kept apart from
// peer.h so that the settings stay a plain value.
enum class PeerDb { kTest, kStandard };

// How the simulated peer stores a write shorter than the value it holds
// (BT_SIM_PEER_WRITES): the value ends where the write ended (kReplace), or
// the bytes past the write stay (kInPlace). The Core rules leave this to the
// attribute, so both are a correct server.
enum class PeerWrites { kReplace, kInPlace };

constexpr int kDefaultPeerMtu = 247;
// The local stack's own MTU: the most it offers in an exchange, as client and
// as server (BT_SIM_LOCAL_MTU).
constexpr int kDefaultLocalMtu = 517;
constexpr int kDefaultPrepareLimit = 64;
constexpr int kMaxPrepareLimit = 1024;
constexpr int kDefaultAdvInstances = 4;
constexpr int kMaxAdvInstances = 16;
// The ATT transaction timeout: a real stack's is 30 s (the longest a
// setting may make it); the simulated stack keeps 1 s by default, so that
// the check that waits it out costs a second rather than half a minute.
constexpr long kDefaultAttTimeoutMs = 1000;
constexpr long kMaxAttTimeoutMs = 30000;
constexpr long kMinAttTimeoutMs = 10;
// PDUs waiting on a connection's link that make it congested (congestion.h).
constexpr int kDefaultCongestionLimit = 8;
constexpr int kMaxCongestionLimit = 32;
// The length of a discovery's inquiry, after which it ends by itself: 2 s
// by default, so that a check that reads the state right after
// BT_DISCOVERY_STARTED still finds the inquiry running on a loaded machine;
// a setting shortens it for runs that wait for inquiries to end. A real
// stack's is 10.24 s.
constexpr long kDefaultInquiryMs = 2000;
constexpr long kMinInquiryMs = 10;
constexpr long kMaxInquiryMs = 60000;
// How long the simulated remote central takes to confirm an indication
// after it arrived: 1 ms by default; a longer one keeps an indication
// unconfirmed for as long as a check needs, whatever the machine's load.
constexpr long kDefaultConfirmMs = 1;
constexpr long kMaxConfirmMs = 10000;

// Longest adapter name, in bytes, without a terminator.
constexpr size_t kMaxNameLength = 248;

constexpr char kDefaultAdapterName[] = "bt-sim";
constexpr int kDefaultAdvertisers = 3;
constexpr int kMaxAdvertisers = 32;
constexpr long kDefaultLatencyUs = 0;
// A minute: above the conformance program's default report bound (10 s), so
// that a slow stack can be simulated on both sides of it.
constexpr long kMaxLatencyUs = 60L * 1000 * 1000;

struct Settings {
  FailStep fail = FailStep::kNone;
  std::string adapter_name = kDefaultAdapterName;
  bool start_on = false;
  std::bitset<static_cast<size_t>(Report::kCount)> withheld;
  std::bitset<static_cast<size_t>(GattOp::kCount)> gatt_fail;
  int advertisers = kDefaultAdvertisers;
  long latency_us = kDefaultLatencyUs;
  StressMode stress = StressMode::kNone;
  bool trace = false;
  PeerDb peer_db = PeerDb::kTest;
  int peer_mtu = kDefaultPeerMtu;
  int local_mtu = kDefaultLocalMtu;
  PeerWrites peer_writes = PeerWrites::kReplace;
  int prepare_limit = kDefaultPrepareLimit;
  std::bitset<static_cast<size_t>(Fault::kCount)> faults;
  int adv_instances = kDefaultAdvInstances;
  long att_timeout_ms = kDefaultAttTimeoutMs;
  int congestion_limit = kDefaultCongestionLimit;
  long inquiry_ms = kDefaultInquiryMs;
  long confirm_ms = kDefaultConfirmMs;

  bool Commits(Fault fault) const {
    return faults.test(static_cast<size_t>(fault));
  }

  bool Withholds(Report report) const {
    return withheld.test(static_cast<size_t>(report));
  }
  bool FailsGatt(GattOp op) const {
    return gatt_fail.test(static_cast<size_t>(op));
  }
};

// Fills *settings from `environment` (a null-terminated array of "NAME=value"
// strings, as `environ`), starting from the defaults. Returns true when every
// BT_SIM_ variable is known and well formed. Otherwise returns false and
// stores in *error the message for the log, e.g. "unknown setting BT_SIM_FOO"
// or "invalid value for BT_SIM_ADVERTISERS: \"x\" (expected ...)"; *settings
// then holds the values read before the bad one.
bool LoadSettings(char* const* environment, Settings* settings,
                  std::string* error);

// LoadSettings over the process environment.
bool LoadSettingsFromEnvironment(Settings* settings, std::string* error);

}  // namespace bt_sim
