// bt_surface: the surface suite. The framework's main with two additions:
// BT_SURFACE_REQUIRE is checked before any test runs, and the coverage line
// is written at the end of each iteration.
#include <stdio.h>

#include <string>

#include <gtest/gtest.h>

#include "adapter_surface_test.h"
#include "coverage.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::string error;
  if (!bt_surface::ReadRequiredCapabilities(&error)) {
    fprintf(stderr, "bt_surface: %s\n", error.c_str());
    return 2;
  }
  bt_surface::InstallCoverageListener();
  bt_surface::InstallCallbackSupplement();
  return RUN_ALL_TESTS();
}
