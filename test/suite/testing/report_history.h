// Which reports of the module have timed out in this run and not arrived
// since, so that a module that never sends a report is not waited for at
// full length again and again: once a wait for a report has run out, later
// waits for the same report end after kRepeatGraceMs, naming the test where
// it first timed out, until the report arrives (however late), which
// restores the full bound. BT_REPORT_REPEAT_SHORTCUT=0 turns the shortcut
// off (every wait lasts the full bound); 1 or unset leaves it on, and any
// other value is refused (SettingProblem), so that the fixtures fail their
// set-up with it.
//
// The run has one module, so a report is known by its name alone (the
// text the fixture's timeout message uses, such as "adapter state report").
//
// Thread model: any thread; the history is guarded by its own mutex and
// never destroyed (module threads note arrivals until the process ends).
#pragma once

#include <stdint.h>

#include <string>

namespace report_history {

// How long a repeated wait for a report that never came lasts.
constexpr uint32_t kRepeatGraceMs = 250;

// The setting that turns the shortcut off.
constexpr char kShortcutSetting[] = "BT_REPORT_REPEAT_SHORTCUT";

// Why the setting's value is refused, or "".
const std::string& SettingProblem();

// True, with *since_test set to the test in which it first timed out, when
// the shortcut is on and `report` timed out earlier in the run and has not
// arrived since.
bool MissingSince(const std::string& report, std::string* since_test);

// A wait for `report` in `test` ("Suite.Test") ran out; the first such
// test is kept until the report arrives.
void NoteTimedOut(const std::string& report, const std::string& test);

// `report` arrived: the next wait for it lasts the full bound.
void NoteArrived(const std::string& report);

// The running test's full name, or "" outside a test.
std::string CurrentTestName();

// The sentence a shortened wait's failure adds: "the module has not sent
// the <report> since it timed out in <test>, so the wait was cut short
// (BT_REPORT_REPEAT_SHORTCUT=0 waits out the full bound every time)".
std::string ShortenedText(const std::string& report,
                          const std::string& since_test);

}  // namespace report_history
