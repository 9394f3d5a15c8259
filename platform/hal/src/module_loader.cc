#include "bthal/module.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/safe_text.h"

namespace {

constexpr char kTag[] = "bt_hal_loader";

// The largest module record size taken for a real layout: later layouts
// add a few fields at the end, never kilobytes of them.
constexpr size_t kMaxPlausibleRecordSize = 4096;

// Guards everything below.
platform::Mutex g_mutex;

// Modules that were loaded, by resolved path. They stay loaded for the life
// of the process: the program never unloads a module, and a module's threads
// may still be finishing a report after its cleanup returned. Entries are
// never removed, so a key's text lives as long as the process.
struct LoadedModule {
  const bt_hal_module_t* record;
  void* handle;  // of dlopen, for optional symbols
};
std::map<std::string, LoadedModule>& LoadedModules() REQUIRES(g_mutex) {
  static auto* modules = new std::map<std::string, LoadedModule>();
  return *modules;
}

// The key of the latest successful Bluetooth look-up, or null.
const char* g_loaded_path GUARDED_BY(g_mutex) = nullptr;
// The message of the latest failed Bluetooth look-up; empty after a success.
std::string& LastError() REQUIRES(g_mutex) {
  static auto* error = new std::string();
  return *error;
}

// Keeps a failure's message for bt_hal_last_load_error. The caller reports
// it (the interface layer logs it inside its bring-up failure), so the
// loader does not log it as well: one failure, one line. Paths and the
// dynamic loader's text are outside input, so the message is kept escaped
// for the terminal, which also makes it valid text for the reports. Called
// with g_mutex held.
void Fail(const char* format, ...) REQUIRES(g_mutex)
    __attribute__((format(printf, 1, 2)));
void Fail(const char* format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  LastError() = bt_text::ForTerminal(message);
}

// The directory of the running program, or "" when it cannot be found.
std::string ProgramDirectory() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return std::string();
  path[length] = '\0';
  char* slash = strrchr(path, '/');
  if (slash == nullptr) return std::string();
  *slash = '\0';
  return path;
}

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Where the simulated stack lies relative to the program: the install
// layout first, then the build tree's. Both are relative to the program's
// own directory, so an installed copy never reaches into a build tree.
std::vector<std::string> SimulatedStackCandidates() {
  std::vector<std::string> candidates;
  const std::string dir = ProgramDirectory();
  if (dir.empty()) return candidates;
#ifdef BT_SIM_MODULE_INSTALL_RELPATH
  candidates.push_back(dir + "/" BT_SIM_MODULE_INSTALL_RELPATH);
#endif
#ifdef BT_SIM_MODULE_BUILD_RELPATH
  candidates.push_back(dir + "/" BT_SIM_MODULE_BUILD_RELPATH);
#endif
  return candidates;
}

// Chooses the file of the Bluetooth module: BT_HAL_MODULE, or the simulated
// stack next to the program. Returns 0 and the path, or a negative errno
// value after Fail. Called with g_mutex held.
int ChooseBluetoothModule(std::string* path) REQUIRES(g_mutex) {
  const char* chosen = getenv("BT_HAL_MODULE");
  if (chosen != nullptr) {
    if (chosen[0] == '\0') {
      Fail(
          "cannot load HAL module: BT_HAL_MODULE is set but empty; set it to "
          "the module file to test, or unset it to test the simulated stack");
      return -ENOENT;
    }
    *path = chosen;
    return 0;
  }
  const std::vector<std::string> candidates = SimulatedStackCandidates();
  for (const std::string& candidate : candidates) {
    if (IsFile(candidate)) {
      *path = candidate;
      return 0;
    }
  }
  std::string tried;
  for (const std::string& candidate : candidates) {
    tried += (tried.empty() ? "" : ", ") + candidate;
  }
  Fail(
      "cannot load HAL module: the simulated stack was not found next to the "
      "program (tried %s); set BT_HAL_MODULE to the module file to test",
      tried.empty() ? "no location: the program's own path is unknown"
                    : tried.c_str());
  return -ENOENT;
}

// Opens the shared object at `path` (already resolved) and checks its
// record. Returns 0 and the record, or a negative errno value after Fail,
// whose message names the file as the user gave it (`shown`). Called with
// g_mutex held.
int Load(const std::string& path, const std::string& shown, const char* id,
         const bt_hal_module_t** module, void** loaded) REQUIRES(g_mutex) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    Fail("cannot load HAL module %s: %s", shown.c_str(),
         error != nullptr ? error : "unknown loader error");
    return -ENOEXEC;
  }
  dlerror();
  auto* record = static_cast<const bt_hal_module_t*>(
      dlsym(handle, BT_HAL_MODULE_SYMBOL_NAME));
  std::string problem;
  if (record == nullptr) {
    const char* error = dlerror();
    problem = std::string("no symbol " BT_HAL_MODULE_SYMBOL_NAME ": ") +
              (error != nullptr ? error : "symbol is null");
  } else if (record->size < BT_HAL_MODULE_MIN_SIZE) {
    problem = "module record is smaller than this contract's: its size is " +
              std::to_string(record->size) + " bytes, at least " +
              std::to_string(BT_HAL_MODULE_MIN_SIZE) + " are needed";
  } else if (record->size > kMaxPlausibleRecordSize) {
    problem = "module record declares a size of " +
              std::to_string(record->size) +
              " bytes, more than any layout of this contract (at most " +
              std::to_string(kMaxPlausibleRecordSize) +
              "): the record is corrupt or not a module record";
  } else if (record->abi_version != BT_HAL_ABI_VERSION) {
    problem = "module was built against another contract version (" +
              std::to_string(record->abi_version) + ", this program has " +
              std::to_string(BT_HAL_ABI_VERSION) + ")";
  } else if (record->id == nullptr || strcmp(record->id, id) != 0) {
    problem = "module record carries another module id";
  } else if (record->open == nullptr) {
    problem = "module record has no open operation";
  }
  if (!problem.empty()) {
    Fail("cannot load HAL module %s: %s", shown.c_str(), problem.c_str());
    dlclose(handle);
    return -EINVAL;
  }
  *module = record;
  *loaded = handle;
  return 0;
}

int GetBluetoothModule(const char* id, const bt_hal_module_t** module) {
  platform::MutexLock lock(g_mutex);
  std::string chosen;
  int result = ChooseBluetoothModule(&chosen);
  if (result != 0) return result;

  struct stat st;
  if (stat(chosen.c_str(), &st) != 0) {
    const int error = errno;
    Fail("cannot load HAL module %s: %s", chosen.c_str(), strerror(error));
    return -ENOENT;
  }
  if (S_ISDIR(st.st_mode)) {
    Fail("cannot load HAL module %s: it is a directory, not a module file",
         chosen.c_str());
    return -EISDIR;
  }
  char resolved[PATH_MAX];
  const std::string path =
      realpath(chosen.c_str(), resolved) != nullptr ? resolved : chosen;

  auto& loaded = LoadedModules();
  auto found = loaded.find(path);
  if (found == loaded.end()) {
    LoadedModule entry{nullptr, nullptr};
    result = Load(path, chosen, id, &entry.record, &entry.handle);
    if (result != 0) return result;
    found = loaded.emplace(path, entry).first;
  }
  *module = found->second.record;
  g_loaded_path = found->first.c_str();
  LastError().clear();
  return 0;
}

}  // namespace

extern "C" int hw_get_module(const char* id, const bt_hal_module_t** module) {
  if (id == nullptr || module == nullptr) return -EINVAL;
  *module = nullptr;
  if (strcmp(id, BT_HARDWARE_MODULE_ID) != 0) {
    LOG_ERROR(kTag, "no HAL module is known for id \"%s\"",
              bt_text::ForTerminal(id).c_str());
    return -ENOENT;
  }
  return GetBluetoothModule(id, module);
}

extern "C" const char* bt_hal_loaded_module_path(void) {
  platform::MutexLock lock(g_mutex);
  return g_loaded_path;
}

extern "C" size_t bt_hal_last_load_error(char* buffer, size_t size) {
  platform::MutexLock lock(g_mutex);
  const std::string& error = LastError();
  if (size > 0) {
    const size_t copied = error.size() < size - 1 ? error.size() : size - 1;
    memcpy(buffer, error.data(), copied);
    buffer[copied] = '\0';
  }
  return error.size();
}

extern "C" size_t bt_hal_loaded_module_reason(char* buffer, size_t size) {
  if (size > 0) buffer[0] = '\0';
  const auto query =
      reinterpret_cast<bt_hal_module_reason_fn>(const_cast<void*>(
          bt_hal_loaded_module_symbol(BT_HAL_MODULE_REASON_SYMBOL_NAME)));
  if (query == nullptr) return 0;
  const size_t length = query(buffer, size);
  // Whatever the module did, the text ends within the buffer.
  if (size > 0) buffer[size - 1] = '\0';
  return length;
}

extern "C" const void* bt_hal_loaded_module_symbol(const char* name) {
  if (name == nullptr) return nullptr;
  platform::MutexLock lock(g_mutex);
  if (g_loaded_path == nullptr) return nullptr;
  auto found = LoadedModules().find(g_loaded_path);
  if (found == LoadedModules().end()) return nullptr;
  dlerror();
  return dlsym(found->second.handle, name);
}
