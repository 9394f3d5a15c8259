/* A test-only Bluetooth HAL module whose own record carries hostile text:
 * its name, author and version are read, byte for byte, from the files
 * "name", "author" and "version" in the folder BT_HOSTILE_DIR when it is
 * loaded. Everything else is the simulated stack's, at BT_HOSTILE_SIM: open
 * is passed on to it, so the eleven tests run as they do against it, and
 * the device it opens is made to name this module's record. */
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bthal/hal.h"

BT_HAL_EXPORT extern bt_hal_module_t BT_HAL_MODULE_SYMBOL;

static int forward_open(const bt_hal_module_t* module, const char* device_id,
                        bt_hal_device_t** device) {
  (void)module;
  const char* sim = getenv("BT_HOSTILE_SIM");
  void* handle = sim != NULL ? dlopen(sim, RTLD_NOW | RTLD_LOCAL) : NULL;
  if (handle == NULL) return -ENOENT;
  const bt_hal_module_t* real =
      (const bt_hal_module_t*)dlsym(handle, BT_HAL_MODULE_SYMBOL_NAME);
  if (real == NULL || real->open == NULL) return -ENOENT;
  const int result = real->open(real, device_id, device);
  /* The device names this module, as a device of its own would. */
  if (result == 0 && *device != NULL) (*device)->module = &BT_HAL_MODULE_SYMBOL;
  return result;
}

BT_HAL_EXPORT bt_hal_module_t BT_HAL_MODULE_SYMBOL = {
    .size = sizeof(bt_hal_module_t),
    .abi_version = BT_HAL_ABI_VERSION,
    .id = BT_HARDWARE_MODULE_ID,
    .name = "hostile text module",
    .open = forward_open,
    .author = "bt_conformance developers",
    .version = "test",
};

/* The whole file, terminated; null when it cannot be read. Kept for the
 * life of the process. */
static const char* read_text(const char* dir, const char* name) {
  char path[4096];
  snprintf(path, sizeof(path), "%s/%s", dir, name);
  FILE* file = fopen(path, "rb");
  if (file == NULL) return NULL;
  size_t size = 0;
  size_t capacity = 4096;
  char* text = malloc(capacity + 1);
  size_t n;
  while (text != NULL &&
         (n = fread(text + size, 1, capacity - size, file)) > 0) {
    size += n;
    if (size == capacity) {
      capacity *= 2;
      char* bigger = realloc(text, capacity + 1);
      if (bigger == NULL) free(text);
      text = bigger;
    }
  }
  fclose(file);
  if (text != NULL) text[size] = '\0';
  return text;
}

__attribute__((constructor)) static void load_hostile_text(void) {
  const char* dir = getenv("BT_HOSTILE_DIR");
  if (dir == NULL) return;
  const char* text;
  if ((text = read_text(dir, "name")) != NULL) BT_HAL_MODULE_SYMBOL.name = text;
  if ((text = read_text(dir, "author")) != NULL)
    BT_HAL_MODULE_SYMBOL.author = text;
  if ((text = read_text(dir, "version")) != NULL)
    BT_HAL_MODULE_SYMBOL.version = text;
}
