// bt_conformance: the framework's main, with the framework's report pointed
// at a private file first (diagnostics/framework_report.h), so that the
// program writes it to the user's path itself.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/framework_report.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  std::vector<char*> redirected =
      bt_report::RedirectFrameworkReport(argc, argv, &args);
  int count = static_cast<int>(redirected.size()) - 1;
  testing::InitGoogleTest(&count, redirected.data());
  return RUN_ALL_TESTS();
}
