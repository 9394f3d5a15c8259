#include "coverage.h"

#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "diagnostics/hal_record.h"

namespace bt_surface {
namespace {

struct Tally {
  std::set<std::string> called;
  std::set<std::string> answered;
  std::set<std::string> required;
  std::map<std::string, std::pair<int, int>>
      checks;  // capability: skipped, run
};

Tally& TheTally() {
  static auto* tally = new Tally();
  return *tally;
}

class CoverageListener : public testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const testing::TestInfo& info) override {
    auto& entry = TheTally().checks[info.test_suite_name()];
    ++entry.second;
    if (info.result()->Skipped()) ++entry.first;
  }

  void OnTestIterationEnd(const testing::UnitTest& /*unit*/,
                          int /*iteration*/) override {
    const Tally& t = TheTally();
    std::string line = "surface coverage: operations answered " +
                       std::to_string(t.answered.size()) + " of " +
                       std::to_string(t.called.size()) + " called";
    std::string unanswered;
    for (const auto& op : t.called) {
      if (t.answered.count(op) == 0)
        unanswered += (unanswered.empty() ? "" : ", ") + op;
    }
    if (!unanswered.empty()) line += " (unsupported: " + unanswered + ")";
    line += "; skipped checks:";
    bool first = true;
    for (const auto& capability : Capabilities()) {
      auto found = t.checks.find(capability);
      if (found == t.checks.end()) continue;
      line += std::string(first ? " " : ", ") + capability + " " +
              std::to_string(found->second.first) + " of " +
              std::to_string(found->second.second);
      first = false;
    }
    if (first) line += " none run";
    printf("%s\n", line.c_str());
    fflush(stdout);
    // Before the framework's own end-of-iteration listeners write the JSON
    // and XML reports: this listener was added after them, and end events
    // run in reverse order.
    testing::Test::RecordProperty("surface_coverage", line);
    if (!noted_) bluetooth::hal::record::AddRunNote(line);
    noted_ = true;
  }

 private:
  bool noted_ = false;
};

}  // namespace

const std::vector<std::string>& Capabilities() {
  static const std::vector<std::string> names = {
      "GattClientConnection",   "GattClientDiscovery", "GattClientReadWrite",
      "GattClientNotification", "GattClientMtu",       "Bonding",
      "AdapterProperties",      "Discovery",           "MultiAdvertising",
      "UnaskedReports",         "GattServer",          "Congestion"};
  return names;
}

void NoteCall(const char* operation, bt_status_t status) {
  TheTally().called.insert(operation);
  if (status != BT_STATUS_UNSUPPORTED) TheTally().answered.insert(operation);
}

bool ReadRequiredCapabilities(std::string* error) {
  const char* text = getenv("BT_SURFACE_REQUIRE");
  if (text == nullptr || text[0] == '\0') return true;
  const std::string value = text;
  std::string choices;
  for (const auto& c : Capabilities())
    choices += (choices.empty() ? "" : ", ") + c;
  size_t start = 0;
  while (start <= value.size()) {
    const size_t comma = value.find(',', start);
    const std::string item = value.substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    bool known = item == "all";
    for (const auto& c : Capabilities()) known |= item == c;
    if (!known) {
      *error =
          "invalid value for BT_SURFACE_REQUIRE: \"" + value.substr(0, 200) +
          "\" (expected \"all\" or a comma-separated list of " + choices + ")";
      return false;
    }
    if (item == "all") {
      for (const auto& c : Capabilities()) TheTally().required.insert(c);
    } else {
      TheTally().required.insert(item);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

bool CapabilityRequired(const std::string& capability) {
  return TheTally().required.count(capability) != 0;
}

void InstallCoverageListener() {
  testing::UnitTest::GetInstance()->listeners().Append(new CoverageListener());
}

}  // namespace bt_surface
