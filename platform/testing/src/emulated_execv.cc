// execv for the test programs of a cross build: GoogleTest's threadsafe
// death tests re-execute the test program with execv, which under
// emulation must go through the emulator (bt_testing/emulated_exec.h).
// Linked into the test programs of cross builds only: a definition in the
// program comes before the C library's for every caller in the program.
//
// It runs in a child between clone and exec, so it allocates nothing and
// calls only async-signal-safe functions (getenv reads the environment in
// place).
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "bt_testing/emulated_exec.h"

extern char** environ;

extern "C" int execv(const char* path, char* const argv[]) {
  const char* emulator = std::getenv(bt_testing::kEmulatorSetting);
  if (emulator == nullptr || *emulator == '\0' ||
      !bt_testing::IsProgramOfThisMachine(path)) {
    return execve(path, argv, environ);
  }
  // GoogleTest runs this child on a stack of two pages: the buffers stay
  // small (the emulator's words are a path or two, the death test's
  // arguments a handful).
  char words[1024];
  const char* command[64];
  if (!bt_testing::EmulatedArgv(emulator, path, argv, words, sizeof(words),
                                command, sizeof(command) / sizeof(*command))) {
    errno = E2BIG;
    return -1;
  }
  // execve takes the array as char* const[]; nothing writes through it.
  return execve(command[0], const_cast<char* const*>(command), environ);
}
