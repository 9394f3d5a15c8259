// bt_surface: the surface suite. The framework's main with five additions:
// the framework's report is pointed at a private file first
// (diagnostics/framework_report.h), BT_SURFACE_REQUIRE and
// BT_SURFACE_WINDOW_SCALE are checked before any test runs, the HTML report
// gets the surface suite's title and layout, the coverage line is written at
// the end of each iteration, and a run in which no check was executed ends with
// status 5 and the reasons.
#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter_surface_test.h"
#include "coverage.h"
#include "diagnostics/framework_report.h"
#include "diagnostics/html_report.h"

int main(int argc, char** argv) {
  bt_report::RedirectedArguments args(argc, argv);
  testing::InitGoogleTest(&args.argc, args.argv);
  std::string error;
  if (!bt_surface::ReadRequiredCapabilities(&error) ||
      !bt_surface::ReadWindowScale(&error)) {
    fprintf(stderr, "bt_surface: %s\n", error.c_str());
    return 2;
  }
  // Most of its checks skip on a partial module: failures first, skips
  // grouped by reason.
  bt_report::SetProgramLayout({"HAL surface report", /*by_outcome=*/true});
  bt_surface::InstallCoverageListener();
  bt_surface::InstallCallbackSupplement();
  const int status = RUN_ALL_TESTS();
  // A run in which no check was executed passed nothing: it says so and
  // why, with a status of its own. (No test selected at all is status 4,
  // set by the diagnostics' listener before this point.)
  if (testing::UnitTest::GetInstance()->test_to_run_count() > 0 &&
      bt_surface::NothingChecked()) {
    printf("%s\n", bt_surface::NothingCheckedText().c_str());
    fflush(stdout);
    return 5;
  }
  return status;
}
