// The installed program: `cmake --install` into a temporary prefix, the
// prefix then moved elsewhere (so nothing may depend on where it was
// installed), the program run from an unrelated directory with no module
// setting, and the example module built out of tree against the installed
// headers through pkg-config and tested by the installed program.

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "json_report.h"

namespace {

constexpr std::chrono::seconds kTimeLimit{120};

// Settings of the caller that must not reach the children.
const std::vector<std::string> kDropped = {
    "BT_SIM_", "BT_HAL_MODULE=", "BT_REPORT_", "GTEST_", "PKG_CONFIG_PATH="};

std::string Resolved(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

std::string Describe(const e2e::ChildResult& child) {
  return "status " + std::to_string(child.wait_status) + "\nstdout:\n" +
         child.stdout_text + "\nstderr:\n" + child.stderr_text;
}

// Runs `path` in `dir` (the test is single-threaded, so changing this
// process's directory around the spawn is safe).
e2e::ChildResult RunIn(
    const std::string& dir, const std::string& path,
    const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env) {
  char previous[PATH_MAX];
  if (getcwd(previous, sizeof(previous)) == nullptr) previous[0] = '\0';
  if (chdir(dir.c_str()) != 0) ADD_FAILURE() << "cannot enter " << dir;
  e2e::ChildResult child = e2e::RunChild(path, args, kDropped, env, kTimeLimit);
  if (previous[0] != '\0' && chdir(previous) != 0)
    ADD_FAILURE() << "cannot return";
  return child;
}

// The passing tests of a report, and every failure text of the others.
int PassedCount(const e2e::JsonReport& report) {
  int passed = 0;
  for (const e2e::ReportedTest& test : report.tests) passed += test.passed;
  return passed;
}
std::vector<std::string> AllFailures(const e2e::JsonReport& report) {
  std::vector<std::string> failures;
  for (const e2e::ReportedTest& test : report.tests) {
    failures.insert(failures.end(), test.failures.begin(), test.failures.end());
  }
  return failures;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/bt_install_test_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir_template));
    root_ = dir_template;
  }
  void TearDown() override {
    if (!root_.empty()) {
      e2e::RunChild("/bin/rm", {"-rf", root_}, {}, {}, kTimeLimit);
    }
  }
  std::string root_;
};

TEST_F(InstallTest, InstalledCopyRunsFromAnywhereAndBuildsTheExampleModule) {
  const std::string staged = root_ + "/staged";
  const std::string prefix = root_ + "/moved";
  e2e::ChildResult install = e2e::RunChild(
      BT_CMAKE_COMMAND, {"--install", BT_BUILD_DIR, "--prefix", staged},
      kDropped, {}, kTimeLimit);
  ASSERT_TRUE(WIFEXITED(install.wait_status) &&
              WEXITSTATUS(install.wait_status) == 0)
      << Describe(install);
  ASSERT_EQ(0, rename(staged.c_str(), prefix.c_str()));

  const std::string program = prefix + "/" BT_INSTALL_BINDIR "/bt_conformance";
  const std::string installed_sim =
      prefix + "/" BT_INSTALL_LIBDIR "/bt_conformance/bt_sim_hal.so";
  for (const char* header :
       {"hal.h", "bluetooth.h", "gatt.h", "module.h", "layout.h"}) {
    EXPECT_EQ(
        0,
        access((prefix + "/" BT_INSTALL_INCLUDEDIR "/bthal/" + header).c_str(),
               R_OK))
        << header;
  }
  // Nothing in the program's dynamic section points back at the build.
  e2e::ChildResult dynamic =
      e2e::RunChild(BT_READELF, {"-d", program}, {}, {}, kTimeLimit);
  EXPECT_EQ(std::string::npos, dynamic.stdout_text.find(BT_BUILD_DIR))
      << dynamic.stdout_text;

  // The installed program, run from an unrelated directory with no module
  // setting, tests the simulated stack installed beside it.
  const std::string work = root_ + "/work";
  ASSERT_EQ(0, mkdir(work.c_str(), 0700));
  const std::string report_path = root_ + "/sim.json";
  e2e::ChildResult run =
      RunIn(work, program, {"--gtest_output=json:" + report_path}, {});
  EXPECT_TRUE(WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0)
      << Describe(run);
  const e2e::JsonReport sim = e2e::ReadJsonReport(report_path);
  ASSERT_TRUE(sim.Read()) << sim.error << "\n" << Describe(run);
  EXPECT_EQ(11, PassedCount(sim)) << Describe(run);
  EXPECT_EQ(Resolved(installed_sim), sim.Property("hal_module_path"));
  EXPECT_NE(std::string::npos, run.stdout_text.find("HAL module under test: " +
                                                    Resolved(installed_sim)))
      << run.stdout_text;

  // The example module, built by its own Makefile against the installed
  // headers with the line its README gives (PKG_CONFIG_PATH on make's
  // command line, not in the environment), passes the six adapter tests;
  // its GATT tests fail at set-up because it offers no GATT profile.
  std::vector<std::string> make_args = {
      "-C", BT_SOURCE_DIR "/examples/minimal_module", "OUT=" + root_,
      "PKG_CONFIG_PATH=" + prefix + "/" BT_INSTALL_LIBDIR "/pkgconfig"};
  // A cross build's compiler, for the machine the program runs on.
  if (std::string(BT_EXAMPLE_CC).size() > 0)
    make_args.push_back("CC=" BT_EXAMPLE_CC);
  e2e::ChildResult build =
      e2e::RunChild(BT_MAKE, make_args, kDropped, {}, kTimeLimit);
  ASSERT_TRUE(WIFEXITED(build.wait_status) &&
              WEXITSTATUS(build.wait_status) == 0)
      << Describe(build);
  EXPECT_NE(std::string::npos,
            build.stdout_text.find("-I" + prefix + "/" BT_INSTALL_LIBDIR))
      << "not built against the installed headers:\n"
      << build.stdout_text;

  const std::string example_report = root_ + "/example.json";
  e2e::ChildResult example =
      RunIn(work, program, {"--gtest_output=json:" + example_report},
            {{"BT_HAL_MODULE", root_ + "/minimal_hal.so"}});
  EXPECT_TRUE(WIFEXITED(example.wait_status) &&
              WEXITSTATUS(example.wait_status) == 1)
      << Describe(example);
  const e2e::JsonReport minimal = e2e::ReadJsonReport(example_report);
  ASSERT_TRUE(minimal.Read()) << minimal.error << "\n" << Describe(example);
  EXPECT_EQ(6, PassedCount(minimal)) << Describe(example);
  const std::vector<std::string> failures = AllFailures(minimal);
  ASSERT_EQ(5u, failures.size()) << Describe(example);
  for (const std::string& failure : failures) {
    EXPECT_NE(std::string::npos,
              failure.find("the module offers no GATT profile"))
        << failure;
  }
  EXPECT_EQ("minimal example stack", minimal.Property("hal_module_name"));
}

}  // namespace
