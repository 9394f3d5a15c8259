// Helpers that several end-to-end test binaries share: scratch directories
// removed at the end of a run that passed, whole-file reads, counting, the
// child's exit code, and headless Chromium.
//
// Thread model: TempDir may be called from several threads at once (the
// list of directories is guarded); the rest keep no state.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "child_process.h"

namespace e2e {

// Where the tests expect headless Chromium.
extern const char kChromium[];

// A fresh directory "/tmp/<name>_XXXXXX", or "" when it cannot be made.
// Every directory made is removed when the test program ends, unless a test
// failed, so that a failure leaves its files to look at.
std::string TempDir(const std::string& name);

// The whole file, byte for byte; "" when it cannot be read.
std::string ReadFile(const std::string& path);

// The last `n` bytes of `text` (all of it when shorter).
std::string Tail(const std::string& text, size_t n = 3000);

// How often `what` occurs in `text`, not overlapping.
int Count(const std::string& text, const std::string& what);

// The child's exit status, or -1 when it did not exit normally.
int ExitCode(const ChildResult& r);

// Runs headless Chromium with `args` after the common ones, with `profile`
// as its profile directory and home; killed after 90 s.
ChildResult RunChromium(const std::string& profile,
                        const std::vector<std::string>& args);

// Why a test that needs headless Chromium cannot run, in words the user can
// act on; "" when it is installed.
std::string ChromiumMissing();

}  // namespace e2e
