/*
 * Gives end-to-end tests scratch directories, text helpers and a headless Chromium child. TempDir
 * records each directory it makes in one mutex-guarded list; a gtest environment, registered
 * during static initialisation, walks that list at tear-down and deletes what it finds unless the
 * run failed. The remaining helpers work only from their arguments and the file system, and
 * ExitCode decodes the result RunChromium returns.
 */
#include "e2e_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/mutex.h"

namespace e2e {

const char kChromium[] = "/usr/bin/chromium";

namespace {

// The directories made so far. Tests may make them from threads started
// during static initialisation, before this file's globals would be
// constructed, so the list is built on first use (and never destroyed).
struct MadeDirs {
  platform::Mutex mutex;
  std::vector<std::string> dirs GUARDED_BY(mutex);
};

MadeDirs& Made() {
  static MadeDirs* made = new MadeDirs;
  return *made;
}

class TempDirCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    if (::testing::UnitTest::GetInstance()->Failed()) return;
    MadeDirs& made = Made();
    platform::MutexLock lock(made.mutex);
    for (const std::string& dir : made.dirs) {
      // The error_code overload reports failure here instead of throwing, so one stubborn
      // directory does not stop the rest from being removed.
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  }
};

::testing::Environment* const g_cleanup =
    ::testing::AddGlobalTestEnvironment(new TempDirCleanup);

}  // namespace

std::string TempDir(const std::string& name) {
  std::string pattern = "/tmp/" + name + "_XXXXXX";
  // mkdtemp overwrites the six X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const char* dir = mkdtemp(buf.data());
  if (dir == nullptr) return std::string();
  MadeDirs& made = Made();
  platform::MutexLock lock(made.mutex);
  made.dirs.push_back(dir);
  return dir;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Tail(const std::string& text, size_t n) {
  // The size check keeps the unsigned subtraction from wrapping: 5000 bytes with n = 3000 start at
  // 2000, 10 bytes start at 0.
  return text.substr(text.size() > n ? text.size() - n : 0);
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  // Each search resumes past the previous match, so "aa" in "aaa" counts once.
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

int ExitCode(const ChildResult& r) {
  // A child ended by a signal has no exit status and gives -1, which no real status (0 to 255) can
  // equal.
  return WIFEXITED(r.wait_status) ? WEXITSTATUS(r.wait_status) : -1;
}

ChildResult RunChromium(const std::string& profile,
                        const std::vector<std::string>& args) {
  std::vector<std::string> all = {
      "--headless",     "--no-sandbox",
      "--disable-gpu",  "--disable-dev-shm-usage",
      "--no-first-run", "--user-data-dir=" + profile};
  all.insert(all.end(), args.begin(), args.end());
  return RunChild(kChromium, all, {}, {{"HOME", profile}},
                  std::chrono::seconds(90));
}

std::string ChromiumMissing() {
  if (access(kChromium, X_OK) == 0) return "";
  return std::string(
             "headless Chromium is needed for this test and is "
             "missing at ") +
         kChromium + ": install it with scripts/setup-deps.sh --tests";
}

}  // namespace e2e
