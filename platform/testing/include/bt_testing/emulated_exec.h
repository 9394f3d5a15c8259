// Starting this build's own programs from a test when the build runs under
// user-mode emulation.
//
// A cross build's tests run on the build machine through an emulator (CTest
// puts it in front of every test command). A test that starts a program of
// the build itself (the death tests' re-executed child, the end-to-end
// tests' program under test) must put the same emulator in front, since
// the kernel cannot start a program of another machine by itself and none
// is registered with it. The build names that command in one setting for
// every test:
//
//   BT_TEST_EMULATOR   the emulator's words, separated by spaces (e.g.
//                      "/usr/bin/qemu-arm -L /path/to/sysroot"); unset or
//                      empty on a native build
//
// Only programs for this program's own machine go through it: a host tool
// (python3, dbus-daemon, a browser, a shell script) starts as it is.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bt_testing {

// The setting's name.
inline constexpr char kEmulatorSetting[] = "BT_TEST_EMULATOR";

// True when `path` is an ELF file for the same machine as this running
// program (read from /proc/self/exe, which an emulator answers with the
// emulated program). A file that cannot be read, or is not ELF, is not.
// Async-signal-safe: open, read and close only.
bool IsProgramOfThisMachine(const char* path);

// Writes into `argv_out` (room for `capacity` pointers, the last one null)
// the command that starts `path` with arguments `argv_in` (argv_in[0] the
// program's name, null-terminated): the words of `emulator` (split on
// spaces and tabs into `words`, a buffer of `words_size` bytes), then
// `path`, then argv_in[1] onwards. An empty or null `emulator` gives
// `path` and argv_in[1] onwards, as the program would be started by
// itself. False when the command does not fit. Async-signal-safe: no
// allocation, so a child between fork and exec may call it.
bool EmulatedArgv(const char* emulator, const char* path, char* const argv_in[],
                  char* words, std::size_t words_size, const char** argv_out,
                  std::size_t capacity);

// The command that starts `path` with `args` (argv[1] onwards) from a
// test: behind BT_TEST_EMULATOR's words when the setting is present and
// `path` is a program of this machine, by itself otherwise. The first
// element is the file to execute.
std::vector<std::string> CommandFor(const std::string& path,
                                    const std::vector<std::string>& args);

}  // namespace bt_testing
