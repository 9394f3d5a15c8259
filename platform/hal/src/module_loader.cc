#include "bthal/module.h"

#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/log.h"

namespace {

constexpr char kTag[] = "bt_hal_loader";

// Modules that were loaded, by path. They stay loaded for the life of the
// process: the program never unloads a module, and a module's threads may
// still be finishing a report after its cleanup returned.
std::mutex g_mutex;
std::map<std::string, const bt_hal_module_t*>& LoadedModules() {
  static auto* modules = new std::map<std::string, const bt_hal_module_t*>();
  return *modules;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Where the module for the Bluetooth id lives: the user's choice, else the
// simulated stack from the build tree, else from the install location.
std::string BluetoothModulePath() {
  const char* chosen = getenv("BT_HAL_MODULE");
  if (chosen != nullptr && chosen[0] != '\0') return chosen;
#ifdef BT_SIM_MODULE_BUILD_PATH
  if (FileExists(BT_SIM_MODULE_BUILD_PATH)) return BT_SIM_MODULE_BUILD_PATH;
#endif
#ifdef BT_SIM_MODULE_INSTALL_PATH
  return BT_SIM_MODULE_INSTALL_PATH;
#else
  return std::string();
#endif
}

// Opens the shared object at `path` and checks its record. Returns 0 and the
// record, or a negative errno value after logging why.
int Load(const std::string& path, const char* id,
         const bt_hal_module_t** module) {
  if (!FileExists(path)) {
    LOG_ERROR(kTag, "cannot load HAL module %s: %s", path.c_str(),
              strerror(errno));
    return -ENOENT;
  }
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    LOG_ERROR(kTag, "cannot load HAL module %s: %s", path.c_str(),
              error != nullptr ? error : "unknown loader error");
    return -ENOEXEC;
  }
  dlerror();
  auto* record = static_cast<const bt_hal_module_t*>(
      dlsym(handle, BT_HAL_MODULE_SYMBOL_NAME));
  const char* problem = nullptr;
  std::string detail;
  if (record == nullptr) {
    const char* error = dlerror();
    detail = std::string("no symbol " BT_HAL_MODULE_SYMBOL_NAME ": ") +
             (error != nullptr ? error : "symbol is null");
    problem = detail.c_str();
  } else if (record->size < sizeof(bt_hal_module_t)) {
    problem = "module record is smaller than this contract's";
  } else if (record->abi_version != BT_HAL_ABI_VERSION) {
    problem = "module was built against another contract version";
  } else if (record->id == nullptr || strcmp(record->id, id) != 0) {
    problem = "module record carries another module id";
  } else if (record->open == nullptr) {
    problem = "module record has no open operation";
  }
  if (problem != nullptr) {
    LOG_ERROR(kTag, "cannot load HAL module %s: %s", path.c_str(), problem);
    dlclose(handle);
    return -EINVAL;
  }
  *module = record;
  return 0;
}

}  // namespace

extern "C" int hw_get_module(const char* id, const bt_hal_module_t** module) {
  if (id == nullptr || module == nullptr) return -EINVAL;
  *module = nullptr;
  if (strcmp(id, BT_HARDWARE_MODULE_ID) != 0) {
    LOG_ERROR(kTag, "no HAL module is known for id \"%s\"", id);
    return -ENOENT;
  }
  const std::string path = BluetoothModulePath();
  if (path.empty()) {
    LOG_ERROR(kTag, "no HAL module path: set BT_HAL_MODULE");
    return -ENOENT;
  }

  std::lock_guard<std::mutex> lock(g_mutex);
  auto& loaded = LoadedModules();
  auto found = loaded.find(path);
  if (found != loaded.end()) {
    *module = found->second;
    return 0;
  }
  const bt_hal_module_t* record = nullptr;
  int result = Load(path, id, &record);
  if (result == 0) {
    loaded.emplace(path, record);
    *module = record;
  }
  return result;
}
