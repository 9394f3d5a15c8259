// Test helpers that watch another thread of this process from the outside:
// its kernel thread id, and whether it has gone to sleep (blocked on a lock
// or a condition variable) rather than still running.
#pragma once

#include <stdio.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace bluetooth {
namespace hal {
namespace testing {

inline pid_t ThisThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Waits (bounded, 10 s) until thread `tid` of this process is asleep, seen so
// twice a millisecond apart. The threads these tests watch have nothing to
// sleep on but the lock under test.
inline bool WaitUntilAsleep(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool asleep = false;
  bool asleep_before = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (FILE* file = fopen(path.c_str(), "r")) {
      char state = '?';
      // pid (comm) state ...; comm is a thread name without ") ".
      const int matched = fscanf(file, "%*d (%*[^)]) %c", &state);
      fclose(file);
      asleep_before = asleep;
      asleep = matched == 1 && state == 'S';
      if (asleep && asleep_before) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace testing
}  // namespace hal
}  // namespace bluetooth
