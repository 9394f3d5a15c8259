#include "bthal/module.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "bthal/peer_control.h"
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

  // The failure the loader hands to its caller.
  static std::string LastError() {
    char error[1024];
    const size_t length = bt_hal_last_load_error(error, sizeof(error));
    EXPECT_EQ(strlen(error), length);
    return error;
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

TEST_F(ModuleLoaderTest, OptionalSymbolsAreLookedUpInTheLoadedModule) {
  const bt_hal_module_t* module = nullptr;
  ASSERT_EQ(0, Load(LOADER_TEST_GOOD_MODULE, &module));
  EXPECT_EQ(static_cast<const void*>(module),
            bt_hal_loaded_module_symbol(BT_HAL_MODULE_SYMBOL_NAME));
  EXPECT_EQ(nullptr,
            bt_hal_loaded_module_symbol(BT_HAL_PEER_CONTROL_SYMBOL_NAME))
      << "the test module has no peer control table";
  EXPECT_EQ(nullptr, bt_hal_loaded_module_symbol(nullptr));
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
      {"record size beyond any layout", LOADER_TEST_HUGE_MODULE, -EINVAL,
       "declares a size of 1073741824 bytes"},
  };
  for (const Case& c : cases) {
    lines_.clear();
    // Any non-null value: a failure must reset it.
    static const bt_hal_module_t stale = {};
    const bt_hal_module_t* module = &stale;
    EXPECT_EQ(c.result, Load(c.path, &module)) << c.name;
    EXPECT_EQ(nullptr, module) << c.name;
    // Handed to the caller, who reports it: not logged a second time here.
    EXPECT_TRUE(lines_.empty()) << c.name << "\n" << AllLines();
    const std::string error = LastError();
    EXPECT_THAT(error, HasSubstr("cannot load HAL module " + c.path + ": "))
        << c.name;
    EXPECT_THAT(error, HasSubstr(c.cause)) << c.name;
  }
}

// A path is outside input: control bytes and invalid UTF-8 in it reach the
// message escaped, valid UTF-8 as it is.
TEST_F(ModuleLoaderTest, EscapesControlBytesOfThePathInItsMessage) {
  const std::string path = "/nonexistent/K\xc3\xb6pf\x1b[2J\x1b]0;t\x07\xff.so";
  const bt_hal_module_t* module = nullptr;
  EXPECT_EQ(-ENOENT, Load(path, &module));
  const std::string error = LastError();
  EXPECT_THAT(
      error,
      HasSubstr("/nonexistent/K\xc3\xb6pf\\x1b[2J\\x1b]0;t\\x07\\xff.so"));
  for (char c : error) {
    EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << error;
  }
}

TEST_F(ModuleLoaderTest, UnknownIdIsNotFound) {
  const bt_hal_module_t* module = nullptr;
  EXPECT_EQ(-ENOENT, hw_get_module("camera", &module));
  EXPECT_EQ(nullptr, module);
  ASSERT_EQ(1u, lines_.size());
  EXPECT_THAT(lines_[0], HasSubstr("\"camera\""));
}

// Neither an empty setting nor a directory ever falls back to another
// module: each is a failure that says what is wrong, and the loaded-module
// query then names nothing new.
TEST_F(ModuleLoaderTest, EmptySettingOrDirectoryIsALoadFailure) {
  char dir_template[] = "/tmp/loader_test_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  ASSERT_NE(nullptr, dir);
  struct Case {
    const char* name;
    std::string value;
    int result;
    const char* cause;
  };
  const std::vector<Case> cases = {
      {"empty", "", -ENOENT, "BT_HAL_MODULE is set but empty"},
      {"directory", dir, -EISDIR, "it is a directory, not a module file"},
  };
  for (const Case& c : cases) {
    lines_.clear();
    const bt_hal_module_t* module = nullptr;
    EXPECT_EQ(c.result, Load(c.value, &module)) << c.name;
    EXPECT_EQ(nullptr, module) << c.name;
    EXPECT_TRUE(lines_.empty()) << c.name << "\n" << AllLines();
    EXPECT_THAT(LastError(), HasSubstr(c.cause)) << c.name;
  }
  rmdir(dir);
}

// The loaded-module query names the resolved file, also when the setting
// reaches it through a relative path and a symbolic link; a success clears
// the last error; an older record without author and version still loads.
TEST_F(ModuleLoaderTest, QueryNamesTheResolvedPathOfTheLoadedModule) {
  char dir_template[] = "/tmp/loader_test_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  ASSERT_NE(nullptr, dir);
  const std::string link = std::string(dir) + "/linked.so";
  ASSERT_EQ(0, symlink(LOADER_TEST_GOOD_MODULE, link.c_str()));

  const bt_hal_module_t* module = nullptr;
  ASSERT_NE(0, Load("/nonexistent/x.so", &module));
  EXPECT_GT(bt_hal_last_load_error(nullptr, 0), 0u);

  ASSERT_EQ(0, Load(std::string(dir) + "/../" + std::string(dir).substr(5) +
                        "/linked.so",
                    &module));
  char resolved[PATH_MAX];
  ASSERT_NE(nullptr, realpath(LOADER_TEST_GOOD_MODULE, resolved));
  ASSERT_NE(nullptr, bt_hal_loaded_module_path());
  EXPECT_STREQ(resolved, bt_hal_loaded_module_path());
  EXPECT_EQ(0u, bt_hal_last_load_error(nullptr, 0));
  ASSERT_TRUE(BTHAL_RECORD_HAS(bt_hal_module_t, module, version));
  EXPECT_STREQ("loader test author", module->author);
  EXPECT_STREQ("0.1", module->version);

  ASSERT_EQ(0, Load(LOADER_TEST_OLDER_MODULE, &module)) << AllLines();
  EXPECT_FALSE(BTHAL_RECORD_HAS(bt_hal_module_t, module, author));
  ASSERT_NE(nullptr, realpath(LOADER_TEST_OLDER_MODULE, resolved));
  EXPECT_STREQ(resolved, bt_hal_loaded_module_path());

  unlink(link.c_str());
  rmdir(dir);
}

// Unset, the setting gives the simulated stack found relative to the
// running program (never an absolute build path); this test binary has none
// beside it, so the failure names where it looked.
TEST_F(ModuleLoaderTest,
       UnsetSettingLooksForTheSimulatedStackBesideTheProgram) {
  unsetenv("BT_HAL_MODULE");
  const bt_hal_module_t* module = nullptr;
  ASSERT_EQ(-ENOENT, hw_get_module(BT_HARDWARE_MODULE_ID, &module));
  EXPECT_TRUE(lines_.empty()) << AllLines();
  const std::string error = LastError();
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/'));
  EXPECT_THAT(error, HasSubstr("simulated stack was not found"));
  EXPECT_THAT(error, HasSubstr(dir + "/lib/bt_sim_hal.so"));
  EXPECT_THAT(error, HasSubstr(dir + "/../lib"));
  EXPECT_THAT(error, HasSubstr("set BT_HAL_MODULE"));
}

}  // namespace
