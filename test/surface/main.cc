// bt_surface: the surface suite. The framework's main with three additions:
// the framework's report is pointed at a private file first
// (diagnostics/framework_report.h), BT_SURFACE_REQUIRE is checked before any
// test runs, and the coverage line is written at the end of each iteration.
#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter_surface_test.h"
#include "coverage.h"
#include "diagnostics/framework_report.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  std::vector<char*> redirected =
      bt_report::RedirectFrameworkReport(argc, argv, &args);
  int count = static_cast<int>(redirected.size()) - 1;
  testing::InitGoogleTest(&count, redirected.data());
  std::string error;
  if (!bt_surface::ReadRequiredCapabilities(&error)) {
    fprintf(stderr, "bt_surface: %s\n", error.c_str());
    return 2;
  }
  bt_surface::InstallCoverageListener();
  bt_surface::InstallAdapterRecord();
  return RUN_ALL_TESTS();
}
