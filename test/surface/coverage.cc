#include "coverage.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "bthal_view/entries.h"
#include "diagnostics/hal_record.h"

namespace bt_surface {
namespace {

struct Tally {
  std::set<std::string> called;
  std::set<std::string> answered;
  std::set<std::string> required;
  std::map<std::string, std::pair<int, int>>
      checks;  // capability: skipped, run
  // Checks that ran their body to a verdict of their own.
  size_t executed = 0;
  // Why the others did not: reason, how many checks.
  std::map<std::string, int> not_checked;
  // The running check's reason, when it was skipped or failed only because
  // a required capability must not skip.
  std::string current_reason;
  // Failures of the running check that only say a required capability
  // skipped.
  int current_required_failures = 0;
};

Tally& TheTally() {
  static auto* tally = new Tally();
  return *tally;
}

// Every operation of the adapter, GATT profile, client and server tables, in
// table order, named as the entry list names them ("init", "gatt.init",
// "client.connect", "server.connect").
const std::vector<std::string>& Operations() {
  static const auto* names = [] {
    auto* list = new std::vector<std::string>();
    const auto add = [list](auto entry) {
      list->push_back(bthal_view::Entry<decltype(entry)::value>::name);
    };
    bthal_view::Table<bt_interface_t>::ForEach(add);
    bthal_view::Table<btgatt_interface_t>::ForEach(add);
    bthal_view::Table<btgatt_client_interface_t>::ForEach(add);
    bthal_view::Table<btgatt_server_interface_t>::ForEach(add);
    return list;
  }();
  return *names;
}

// The entry `operation` names: a qualified name as it stands, a bare one as
// the adapter's entry of that name, else the client's ("connect" is the
// client's; the server's is "server.connect"). "" for no entry.
std::string Qualified(const std::string& operation) {
  const auto& all = Operations();
  const auto has = [&all](const std::string& name) {
    return std::find(all.begin(), all.end(), name) != all.end();
  };
  if (has(operation)) return operation;
  if (operation.find('.') != std::string::npos) return "";
  for (const char* prefix : {"client.", "server.", "gatt."}) {
    if (has(prefix + operation)) return prefix + operation;
  }
  return "";
}

constexpr size_t kNotCalledNamed = 8;

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

class CoverageListener : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo& /*info*/) override {
    TheTally().current_reason.clear();
    TheTally().current_required_failures = 0;
  }

  void OnTestEnd(const testing::TestInfo& info) override {
    Tally& t = TheTally();
    auto& entry = t.checks[info.test_suite_name()];
    ++entry.second;
    const testing::TestResult* result = info.result();
    if (result->Skipped()) ++entry.first;
    std::string reason = t.current_reason;
    if (reason.empty() && result->Skipped()) {
      for (int i = 0; i < result->total_part_count(); ++i) {
        const testing::TestPartResult& part = result->GetTestPartResult(i);
        if (part.skipped()) reason = part.message();
      }
      if (reason.empty()) reason = "skipped";
    }
    // A failure of its own (a set-up step or a teardown that found the
    // module wrong) means the check did check something.
    int failures = 0;
    for (int i = 0; i < result->total_part_count(); ++i)
      failures += result->GetTestPartResult(i).failed() ? 1 : 0;
    if (failures > t.current_required_failures) reason.clear();
    if (reason.empty()) {
      ++t.executed;
    } else {
      ++t.not_checked[reason];
    }
  }

  void OnTestIterationEnd(const testing::UnitTest& /*unit*/,
                          int /*iteration*/) override {
    const Tally& t = TheTally();
    std::vector<std::string> unsupported, not_called;
    size_t answered = 0;
    for (const auto& op : Operations()) {
      if (t.answered.count(op) != 0) {
        ++answered;
      } else if (t.called.count(op) != 0) {
        unsupported.push_back(op);
      } else {
        not_called.push_back(op);
      }
    }
    std::string line = "surface coverage: operations answered " +
                       std::to_string(answered) + " of " +
                       std::to_string(Operations().size());
    std::string unanswered;
    if (!unsupported.empty())
      unanswered = "unsupported: " + Joined(unsupported);
    // Named while few enough to read on one line; a module that stopped
    // the run early gets the count.
    if (!not_called.empty()) {
      unanswered += std::string(unanswered.empty() ? "" : "; ") +
                    "not called: " +
                    (not_called.size() <= kNotCalledNamed
                         ? Joined(not_called)
                         : std::to_string(not_called.size()) + " operations");
    }
    if (!unanswered.empty()) line += " (" + unanswered + ")";
    // The same in words, for the top of the HTML report.
    std::string words = "The module answered " + std::to_string(answered) +
                        " of the " + std::to_string(Operations().size()) +
                        " operations of the HAL's tables";
    if (!unsupported.empty()) {
      words += "; it answered " + std::to_string(unsupported.size()) +
               " as unsupported (" + Joined(unsupported) + ")";
    }
    if (!not_called.empty()) {
      words += not_called.size() <= kNotCalledNamed
                   ? "; no check called " + Joined(not_called)
                   : "; no check called the other " +
                         std::to_string(not_called.size());
    }
    words += ".";
    line += "; skipped checks:";
    std::string skipped_words;
    bool first = true;
    for (const auto& capability : Capabilities()) {
      auto found = t.checks.find(capability);
      if (found == t.checks.end()) continue;
      line += std::string(first ? " " : ", ") + capability + " " +
              std::to_string(found->second.first) + " of " +
              std::to_string(found->second.second);
      first = false;
      if (found->second.first == 0) continue;
      skipped_words += std::string(skipped_words.empty() ? "" : ", ") +
                       std::to_string(found->second.first) + " of " +
                       std::to_string(found->second.second) + " " + capability;
    }
    if (first) line += " none run";
    words += skipped_words.empty()
                 ? " No check was skipped."
                 : " Skipped, by capability: " + skipped_words + ".";
    printf("%s\n", line.c_str());
    fflush(stdout);
    // Before the framework's own end-of-iteration listeners write the JSON
    // and XML reports: this listener was added after them, and end events
    // run in reverse order.
    testing::Test::RecordProperty("surface_coverage", line);
    if (!noted_) bluetooth::hal::record::AddRunNote(words);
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
  const std::string name = Qualified(operation);
  // A name outside the tables is a slip in this program, not the module's.
  if (name.empty()) {
    ADD_FAILURE() << "the surface program noted a call of \"" << operation
                  << "\", which is no operation of the HAL's tables";
    return;
  }
  TheTally().called.insert(name);
  if (status != BT_STATUS_UNSUPPORTED) TheTally().answered.insert(name);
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

void NoteNotChecked(const std::string& why, bool failed) {
  if (TheTally().current_reason.empty()) TheTally().current_reason = why;
  if (failed) ++TheTally().current_required_failures;
}

void NoteSetUpStopped(int failures_before) {
  Tally& t = TheTally();
  if (failures_before <= t.current_required_failures)
    ++t.current_required_failures;
}

bool NothingChecked() { return TheTally().executed == 0; }

std::string NothingCheckedText() {
  const Tally& t = TheTally();
  std::vector<std::pair<int, std::string>> reasons;
  int checks = 0;
  for (const auto& r : t.not_checked) {
    reasons.emplace_back(r.second, r.first);
    checks += r.second;
  }
  std::sort(reasons.begin(), reasons.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string text = "bt_surface: nothing was checked: none of the " +
                     std::to_string(checks) +
                     " checks ran (exit status 5); why:";
  constexpr size_t kReasonsShown = 10;
  for (size_t i = 0; i < reasons.size() && i < kReasonsShown; ++i) {
    text += "\n  " + std::to_string(reasons[i].first) +
            (reasons[i].first == 1 ? " check: " : " checks: ") +
            reasons[i].second;
  }
  if (reasons.size() > kReasonsShown) {
    text += "\n  ... and " + std::to_string(reasons.size() - kReasonsShown) +
            " other reasons";
  }
  return text;
}

bool CapabilityRequired(const std::string& capability) {
  return TheTally().required.count(capability) != 0;
}

void InstallCoverageListener() {
  testing::UnitTest::GetInstance()->listeners().Append(new CoverageListener());
}

}  // namespace bt_surface
