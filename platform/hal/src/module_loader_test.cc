#include "bthal/module.h"

#include <errno.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/log.h"

namespace {

using ::testing::HasSubstr;

std::vector<std::string>* g_lines = nullptr;

void Collect(void*, platform_log_priority_t, const char* tag,
             const char* message) {
  if (g_lines != nullptr) g_lines->push_back(std::string(tag) + ": " + message);
}

class ModuleLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines = &lines_;
    platform_log_set_sink(&Collect, nullptr);
  }
  void TearDown() override {
    platform_log_set_sink(nullptr, nullptr);
    g_lines = nullptr;
    unsetenv("BT_HAL_MODULE");
  }

  int Load(const std::string& path, const bt_hal_module_t** module) {
    setenv("BT_HAL_MODULE", path.c_str(), 1);
    return hw_get_module(BT_HARDWARE_MODULE_ID, module);
  }

  std::string AllLines() const {
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }

  std::vector<std::string> lines_;
};

TEST_F(ModuleLoaderTest, LoadsTheModuleNamedByTheEnvironment) {
  const bt_hal_module_t* module = nullptr;
  ASSERT_EQ(0, Load(LOADER_TEST_GOOD_MODULE, &module));
  ASSERT_NE(nullptr, module);
  EXPECT_STREQ(BT_HARDWARE_MODULE_ID, module->id);
  EXPECT_STREQ("loader test module", module->name);

  // Looking it up again gives the same record: the module stays loaded.
  const bt_hal_module_t* again = nullptr;
  ASSERT_EQ(0, Load(LOADER_TEST_GOOD_MODULE, &again));
  EXPECT_EQ(module, again);
  EXPECT_TRUE(lines_.empty()) << AllLines();
}

TEST_F(ModuleLoaderTest, RefusesBrokenModulesNamingPathAndCause) {
  const std::string not_a_library =
      ::testing::TempDir() + "/module_loader_test_not_a_library.so";
  std::ofstream(not_a_library) << "plain text, not a shared object\n";

  struct Case {
    const char* name;
    std::string path;
    int result;
    const char* cause;
  };
  const Case cases[] = {
      {"missing file", "/nonexistent/dir/bt_module.so", -ENOENT,
       "No such file or directory"},
      {"not a shared object", not_a_library, -ENOEXEC, ""},
      {"no module record", LOADER_TEST_NO_SYMBOL_MODULE, -EINVAL,
       "no symbol " BT_HAL_MODULE_SYMBOL_NAME},
      {"another module id", LOADER_TEST_WRONG_ID_MODULE, -EINVAL,
       "another module id"},
      {"record too small", LOADER_TEST_SMALL_MODULE, -EINVAL, "smaller"},
  };
  for (const Case& c : cases) {
    lines_.clear();
    // Any non-null value: a failure must reset it.
    static const bt_hal_module_t stale = {};
    const bt_hal_module_t* module = &stale;
    EXPECT_EQ(c.result, Load(c.path, &module)) << c.name;
    EXPECT_EQ(nullptr, module) << c.name;
    ASSERT_EQ(1u, lines_.size()) << c.name << "\n" << AllLines();
    EXPECT_THAT(lines_[0], HasSubstr("cannot load HAL module " + c.path + ": "))
        << c.name;
    EXPECT_THAT(lines_[0], HasSubstr(c.cause)) << c.name;
  }
}

TEST_F(ModuleLoaderTest, UnknownIdIsNotFound) {
  const bt_hal_module_t* module = nullptr;
  EXPECT_EQ(-ENOENT, hw_get_module("camera", &module));
  EXPECT_EQ(nullptr, module);
  ASSERT_EQ(1u, lines_.size());
  EXPECT_THAT(lines_[0], HasSubstr("\"camera\""));
}

TEST_F(ModuleLoaderTest, EmptySettingFallsBackToTheDefaultModule) {
  // With BT_HAL_MODULE empty the loader tries the simulated stack's path; it
  // may or may not be built in this tree, but the path it names is that one.
  const bt_hal_module_t* module = nullptr;
  int result = Load("", &module);
  if (result != 0) {
    ASSERT_EQ(1u, lines_.size());
    EXPECT_THAT(lines_[0], HasSubstr("bt_sim_hal.so"));
  } else {
    EXPECT_STREQ(BT_HARDWARE_MODULE_ID, module->id);
  }
}

}  // namespace
