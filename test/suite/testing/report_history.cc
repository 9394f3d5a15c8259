/*
 * Remembers for the whole process which reports have timed out. NoteTimedOut adds a name,
 * NoteArrived removes it, and MissingSince looks it up so that a waiter can pick a shorter bound.
 * One map under one mutex holds the names; the environment setting decides whether MissingSince
 * consults it.
 */
#include "testing/report_history.h"

#include <stdlib.h>
#include <string.h>

#include <map>

#include <gtest/gtest.h>

#include "platform/mutex.h"
#include "platform/safe_text.h"

namespace report_history {
namespace {

struct Setting {
  bool shortcut = true;
  std::string problem;
};

// Read once, at first use.
const Setting& TheSetting() {
  // Initialisation of the static runs once even with several threads, so a later change of the
  // environment has no effect.
  static const Setting* setting = [] {
    auto* s = new Setting;
    const char* value = getenv(kShortcutSetting);
    if (value == nullptr || strcmp(value, "1") == 0) return s;
    if (strcmp(value, "0") == 0) {
      s->shortcut = false;
    } else {
      // The shortcut stays on after a refused value; the problem text is what tells callers of the
      // refusal.
      s->problem = std::string(kShortcutSetting) + " is \"" +
                   bt_text::ForTerminal(value) +
                   "\": set it to 0 (every wait for a report lasts the full "
                   "bound) or 1 (a report that never came is awaited again "
                   "only " +
                   std::to_string(kRepeatGraceMs) + " ms), or unset it";
    }
    return s;
  }();
  return *setting;
}

struct History {
  platform::Mutex mutex;
  // Report name -> the test in which it first timed out.
  std::map<std::string, std::string> missing GUARDED_BY(mutex);
};

History& TheHistory() {
  static History* history = new History;
  return *history;
}

}  // namespace

const std::string& SettingProblem() { return TheSetting().problem; }

bool MissingSince(const std::string& report, std::string* since_test) {
  // Timeouts are still recorded with the shortcut off, but not looked up. A false result leaves
  // *since_test untouched.
  if (!TheSetting().shortcut) return false;
  History& h = TheHistory();
  platform::MutexLock lock(h.mutex);
  const auto found = h.missing.find(report);
  if (found == h.missing.end()) return false;
  *since_test = found->second;
  return true;
}

void NoteTimedOut(const std::string& report, const std::string& test) {
  History& h = TheHistory();
  platform::MutexLock lock(h.mutex);
  // emplace keeps an existing entry: if A.X and then B.Y time out on the same report, A.X stays.
  h.missing.emplace(report, test);
}

void NoteArrived(const std::string& report) {
  History& h = TheHistory();
  platform::MutexLock lock(h.mutex);
  // Erasing an absent name does nothing, so arrivals can be noted without a check first.
  h.missing.erase(report);
}

std::string CurrentTestName() {
  const ::testing::TestInfo* info =
      ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return "";
  return std::string(info->test_suite_name()) + "." + info->name();
}

std::string ShortenedText(const std::string& report,
                          const std::string& since_test) {
  return "the module has not sent the " + report + " since it timed out in " +
         since_test + ", so the wait was cut short (" + kShortcutSetting +
         "=0 waits out the full bound every time)";
}

}  // namespace report_history
