// bt_conformance: the framework's main, with the framework's report pointed
// at a private file first (diagnostics/framework_report.h), so that the
// program writes it to the user's path itself.
#include <gtest/gtest.h>

#include "diagnostics/framework_report.h"

int main(int argc, char** argv) {
  bt_report::RedirectedArguments args(argc, argv);
  testing::InitGoogleTest(&args.argc, args.argv);
  return RUN_ALL_TESTS();
}
