// The call trace (BT_SIM_TRACE=1) and the module's exported record.
#include <dlfcn.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/sim_harness.h"

namespace bt_sim_test {
namespace {

Recorder& R() { return Recorder::Get(); }

// Keeps, in order, the lines that begin with the trace prefix, since other output may share
// standard error. rfind with position 0 matches at the start of the line only.
std::vector<std::string> TraceLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("bt_sim trace ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// The empty check is needed because find_first_not_of also returns npos for an empty string, which
// would let a bare "tid=" pass.
bool AllDigits(const std::string& text) {
  return !text.empty() &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

// "bt_sim trace <seconds>.<6 digits> tid=<digits> call|report <name>(<args>)"
bool WellFormed(const std::string& line) {
  std::istringstream in(line);
  std::string bt_sim, trace, time, tid, kind, rest;
  in >> bt_sim >> trace >> time >> tid >> kind;
  // Unlike >>, getline keeps the space before the name, so rest is " enable(guest_mode=0)" and
  // rest[0] can be checked below.
  std::getline(in, rest);
  const size_t dot = time.find('.');
  if (bt_sim != "bt_sim" || trace != "trace" || dot == std::string::npos)
    return false;
  // For "12.00034" the dot is at 2 and the size is 8, so 8 - 2 - 1 = 5 digits follow it and the
  // line is refused.
  if (!AllDigits(time.substr(0, dot)) || time.size() - dot - 1 != 6 ||
      !AllDigits(time.substr(dot + 1))) {
    return false;
  }
  if (tid.rfind("tid=", 0) != 0 || !AllDigits(tid.substr(4))) return false;
  if (kind != "call" && kind != "report") return false;
  // The shortest valid rest is " a()", four characters; an open parenthesis before index 2 would
  // mean an empty name.
  if (rest.size() < 4 || rest[0] != ' ' || rest.back() != ')') return false;
  const size_t open = rest.find('(');
  if (open == std::string::npos || open < 2) return false;
  return rest.substr(1, open - 1)
             .find_first_not_of("abcdefghijklmnopqrstuvwxyz_") ==
         std::string::npos;
}

// Checks the checker that the trace test below relies on. Each refused row breaks one rule: five
// fraction digits, a tid that is no number, an unknown kind, no closing parenthesis, a capital in
// the name.
TEST(TraceShapeTest, WellFormedAcceptsOnlyTheTraceShape) {
  struct Case {
    const char* line;
    bool ok;
  };
  const Case cases[] = {
      {"bt_sim trace 12.000345 tid=77 call enable(guest_mode=0)", true},
      {"bt_sim trace 12.000345 tid=77 report adapter_state_changed(state=1)",
       true},
      {"bt_sim trace 12.00034 tid=77 call enable(guest_mode=0)", false},
      {"bt_sim trace 12.000345 tid=x call enable(guest_mode=0)", false},
      {"bt_sim trace 12.000345 tid=77 sent enable(guest_mode=0)", false},
      {"bt_sim trace 12.000345 tid=77 call enable(guest_mode=0", false},
      {"bt_sim trace 12.000345 tid=77 call Enable()", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ok, WellFormed(c.line)) << c.line;
}

class TraceTest : public SimTest {};

TEST_F(TraceTest, EveryCallAndReportIsOneLineWithThreadAndTime) {
  SetSetting("BT_SIM_TRACE", "1");
  std::vector<std::string> lines;
  {
    StderrCapture capture;
    // Called for its trace lines, which the first two rows of the table expect; the result is
    // dropped and the calls below go through the fixture's bt_.
    OpenAdapter();
    ASSERT_EQ(BT_STATUS_SUCCESS, Init());
    ASSERT_EQ(BT_STATUS_SUCCESS, bt_->enable(false));
    ASSERT_TRUE(R().WaitForCount("adapter_state_changed", 1));
    bt_property_t name = {BT_PROPERTY_BDNAME, 18,
                          const_cast<char*>("BluetoothTestName2")};
    ASSERT_EQ(BT_STATUS_SUCCESS, bt_->set_adapter_property(&name));
    // Waits for two because enabling already reported the adapter's properties once; a wait for
    // one would return before the report of the new name.
    ASSERT_TRUE(R().WaitForCount("adapter_properties", 2));
    bt_bdaddr_t address = {{0x22, 0x22, 0x22, 0x22, 0x22, 0x22}};
    ASSERT_EQ(BT_STATUS_SUCCESS, bt_->create_bond(&address, 1));
    ASSERT_TRUE(R().WaitForCount("bond_state_changed", 1));
    ASSERT_EQ(BT_STATUS_SUCCESS, gatt_->init(GattCallbacks()));
    gatt_->cleanup();
    Cleanup();
    // Read after Cleanup so that the cleanup call is in the captured text.
    lines = TraceLines(capture.Text());
  }
  const std::string me = std::to_string(CurrentTid());
  struct Case {
    std::string body;  // after "tid=<tid> "
    bool on_caller;    // calls come on the caller's thread, reports never
  };
  // Rows are prefixes in the expected order. Those ending in "callbacks=" stop before the pointer,
  // which differs between runs.
  const Case cases[] = {
      {"call open(device_id=\"bluetooth\")", true},
      {"call get_bluetooth_interface()", true},
      {"call init(callbacks=", true},
      {"call enable(guest_mode=0)", true},
      {"report adapter_properties(status=0, num_properties=8, properties=[",
       false},
      {"report adapter_state_changed(state=1)", false},
      {"call set_adapter_property(type=1, len=18, name=\"BluetoothTestName2\")",
       true},
      {"report adapter_properties(status=0, num_properties=1, "
       "properties=[{type=1, len=18, "
       "name=\"BluetoothTestName2\"}])",
       false},
      {"call create_bond(addr=22:22:22:22:22:22, transport=1)", true},
      {"report bond_state_changed(status=0, addr=22:22:22:22:22:22, state=1)",
       false},
      {"call gatt_init(callbacks=", true},
      {"call gatt_cleanup()", true},
      {"call cleanup()", true},
  };
  // Shared by all rows and never reset, so each row is searched for after the previous match.
  // Lines in between are skipped but must still be well formed. A row that isn't found uses up the
  // remaining lines, so later rows fail with it: read the first failure.
  size_t next = 0;
  for (const auto& c : cases) {
    bool found = false;
    for (; next < lines.size() && !found; ++next) {
      ASSERT_TRUE(WellFormed(lines[next])) << lines[next];
      // From "tid=77 call enable(guest_mode=0)" this leaves tid "77" and body "call
      // enable(guest_mode=0)".
      const std::string rest = lines[next].substr(lines[next].find("tid=") + 4);
      const std::string tid = rest.substr(0, rest.find(' '));
      const std::string body = rest.substr(rest.find(' ') + 1);
      if (body.rfind(c.body, 0) == 0) {
        found = true;
        EXPECT_EQ(c.on_caller, tid == me) << lines[next];
      }
    }
    EXPECT_TRUE(found) << "no line (in order) starting with: " << c.body;
  }
}

TEST_F(TraceTest, NoTraceUnlessAskedFor) {
  StderrCapture capture;
  // A fatal failure inside a helper only returns from that helper; this macro ends the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(InitAndEnable());
  Cleanup();
  EXPECT_TRUE(TraceLines(capture.Text()).empty());
}

TEST_F(TraceTest, NamesAreQuotedSoThatALineStaysOneLine) {
  SetSetting("BT_SIM_TRACE", "1");
  std::string text;
  {
    StderrCapture capture;
    ASSERT_NO_FATAL_FAILURE(InitAndEnable());
    bt_property_t name = {BT_PROPERTY_BDNAME, 6,
                          const_cast<char*>("a\"b\nc\\")};
    ASSERT_EQ(BT_STATUS_SUCCESS, bt_->set_adapter_property(&name));
    // No wait for a report is needed: the expected line is the call's, written on this thread.
    text = capture.Text();
  }
  // The newline becomes \x0a, always two hex digits, so the c after it is the next character of
  // the name. The final newline in the pattern shows that the line ends right after the
  // parenthesis.
  EXPECT_NE(std::string::npos, text.find("call set_adapter_property(type=1, "
                                         "len=6, name=\"a\\\"b\\x0ac\\\\\")\n"))
      << text;
}

TEST_F(TraceTest, ModuleRecordIsTheOneExportedSymbol) {
  const bt_hal_module_t* module = Module();
  ASSERT_NE(nullptr, module);
  EXPECT_EQ(sizeof(bt_hal_module_t), module->size);
  EXPECT_EQ(BT_HAL_ABI_VERSION, module->abi_version);
  EXPECT_STREQ("bluetooth", module->id);
  EXPECT_STREQ("simulated Bluetooth stack", module->name);
  EXPECT_STREQ("bt_conformance developers", module->author);
  ASSERT_NE(nullptr, module->version);
  EXPECT_STRNE("", module->version);
  // RTLD_NOLOAD gives a handle only if the module is already loaded, so dlsym looks at the same
  // copy that Module() returned. It also takes a reference, which dlclose gives back; the module
  // stays loaded for the open calls below.
  void* handle = dlopen(getenv("BT_HAL_MODULE"), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(nullptr, handle);
  EXPECT_EQ(module, dlsym(handle, BT_HAL_MODULE_SYMBOL_NAME));
  // Internal functions stay hidden.
  EXPECT_EQ(nullptr, dlsym(handle, "platform_log"));
  // dlsym needs the mangled C++ name. It returns null for unknown names too, so keep both names in
  // step with the module's functions.
  EXPECT_EQ(nullptr, dlsym(handle, "_ZN6bt_sim5StateEv"));
  dlclose(handle);
  bt_hal_device_t* device = nullptr;
  EXPECT_EQ(-ENODEV, module->open(module, "camera", &device));
  EXPECT_EQ(nullptr, device);
  EXPECT_EQ(-EINVAL, module->open(module, "bluetooth", nullptr));
}

}  // namespace
}  // namespace bt_sim_test
