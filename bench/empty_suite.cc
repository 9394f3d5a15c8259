// The floor for the whole-suite timing: a GoogleTest program with the stock
// entry point and eleven tests, as many as the conformance suite has, that
// link the logging layer and reach one trace site each, as the suite's code
// does, so that glog is loaded and initialised as in bt_conformance. Whatever
// bt_conformance takes beyond this binary is the cost of loading the HAL
// module, bringing the stack up and the tests themselves.
#include <gtest/gtest.h>

#include "platform/logging.h"

namespace {

class EmptySuite : public ::testing::Test {
 protected:
  // A trace line that is off, as the layer's callbacks write them.
  void TearDown() override { VLOG(1) << "empty test done"; }
};

TEST_F(EmptySuite, Test01) {}
TEST_F(EmptySuite, Test02) {}
TEST_F(EmptySuite, Test03) {}
TEST_F(EmptySuite, Test04) {}
TEST_F(EmptySuite, Test05) {}
TEST_F(EmptySuite, Test06) {}
TEST_F(EmptySuite, Test07) {}
TEST_F(EmptySuite, Test08) {}
TEST_F(EmptySuite, Test09) {}
TEST_F(EmptySuite, Test10) {}
TEST_F(EmptySuite, Test11) {}

}  // namespace
