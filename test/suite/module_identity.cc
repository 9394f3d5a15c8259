// Names the HAL module under test before the first test runs, so that a
// report can never pass for a module that was not the one tested.
//
// A global test environment, registered by static initialisation (the
// program keeps the framework's stock main), looks the Bluetooth module up
// before the tests run and writes one line to standard output (once per
// process, also under --gtest_repeat), e.g.
//
//   HAL module under test: /opt/bt/lib/bt_conformance/bt_sim_hal.so (id
//   "bluetooth", name "simulated Bluetooth stack", author "...", version
//   "1.0.0")
//
// and records the same as top-level properties of the framework's JSON and
// XML reports: hal_module_path, hal_module_id, hal_module_name,
// hal_module_author, hal_module_version, or hal_module_error when no module
// could be loaded (every test then fails at set-up with the same cause).
//
// The module's texts are outside input: the line on standard output carries
// them escaped for the terminal, the reports escaped for documents
// (platform/safe_text.h), so a crafted name can neither drive the terminal
// nor break the reports.
//
// Thread model: runs on the test thread before the first test.

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "bthal/hal.h"
#include "platform/safe_text.h"

namespace {

// A text field of the record, or "unknown" when the record is too short to
// hold it (an older module) or leaves it null.
std::string Field(const bt_hal_module_t* module, size_t end, const char* text) {
  if (module->size < end || text == nullptr) return "unknown";
  return text;
}

class ModuleIdentity : public ::testing::Environment {
 public:
  void SetUp() override {
    const bool first = !written_;
    written_ = true;
    const bt_hal_module_t* module = nullptr;
    if (hw_get_module(BT_HARDWARE_MODULE_ID, &module) != 0) {
      char error[1024];
      bt_hal_last_load_error(error, sizeof(error));
      if (first) {
        // The loader keeps its message escaped already.
        printf("HAL module under test: none could be loaded: %s\n", error);
        fflush(stdout);
      }
      ::testing::Test::RecordProperty("hal_module_error",
                                      bt_text::ForDocument(error));
      return;
    }
    const char* path = bt_hal_loaded_module_path();
    const std::string shown_path = path != nullptr ? path : "unknown";
    const std::string id = module->id;
    const std::string name =
        Field(module, offsetof(bt_hal_module_t, name) + sizeof(module->name),
              module->name);
    const std::string author = BTHAL_RECORD_HAS(bt_hal_module_t, module, author)
                                   ? Field(module, 0, module->author)
                                   : "unknown";
    const std::string version =
        BTHAL_RECORD_HAS(bt_hal_module_t, module, version)
            ? Field(module, 0, module->version)
            : "unknown";
    if (first) {
      printf(
          "HAL module under test: %s (id \"%s\", name \"%s\", author "
          "\"%s\", version \"%s\")\n",
          bt_text::ForTerminal(shown_path).c_str(),
          bt_text::ForTerminal(id).c_str(), bt_text::ForTerminal(name).c_str(),
          bt_text::ForTerminal(author).c_str(),
          bt_text::ForTerminal(version).c_str());
      fflush(stdout);
    }
    ::testing::Test::RecordProperty("hal_module_path",
                                    bt_text::ForDocument(shown_path));
    ::testing::Test::RecordProperty("hal_module_id", bt_text::ForDocument(id));
    ::testing::Test::RecordProperty("hal_module_name",
                                    bt_text::ForDocument(name));
    ::testing::Test::RecordProperty("hal_module_author",
                                    bt_text::ForDocument(author));
    ::testing::Test::RecordProperty("hal_module_version",
                                    bt_text::ForDocument(version));
  }

 private:
  bool written_ = false;  // test thread only
};

::testing::Environment* const kModuleIdentity =
    ::testing::AddGlobalTestEnvironment(new ModuleIdentity);

}  // namespace
