/*
 * Spawns a program with its standard output and error tied to two pipes, reads both until they
 * close or time runs out, then collects the exit status. One steady-clock deadline, set before the
 * spawn, covers reading and exit together; a child that passes it in either phase is marked
 * timed_out and killed. Failures to create a pipe or to spawn return early with spawn_failed set
 * and no status or output.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "bt_testing/emulated_exec.h"

extern char** environ;

namespace e2e {
namespace {

bool HasPrefix(const char* text, const std::string& prefix) {
  return std::strncmp(text, prefix.c_str(), prefix.size()) == 0;
}

// Reads what is available from `fd` into `out`; false at end of file or on
// an error other than an interruption.
bool Drain(int fd, std::string* out) {
  char buffer[4096];
  // Loops only to retry an interrupted read. After data it returns at once: the pipe blocks, so a
  // second read could hang past the deadline, while the caller's next poll reports whatever
  // remains.
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      out->append(buffer, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

ChildResult RunChild(
    const std::string& path, const std::vector<std::string>& args,
    const std::vector<std::string>& drop_prefixes,
    const std::vector<std::pair<std::string, std::string>>& set_env,
    std::chrono::milliseconds time_limit) {
  using Clock = std::chrono::steady_clock;
  ChildResult result;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + time_limit;

  std::vector<std::string> env_strings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    bool drop = false;
    for (const std::string& prefix : drop_prefixes) {
      // The prefix is matched against the whole NAME=value entry, so BT_SIM_ drops a family of
      // variables and BT_HAL_MODULE= exactly one.
      drop = drop || HasPrefix(*entry, prefix);
    }
    if (!drop) env_strings.emplace_back(*entry);
  }
  for (const auto& [name, value] : set_env)
    env_strings.push_back(name + "=" + value);

  // A program of the build itself starts behind the emulator in a cross
  // build (BT_TEST_EMULATOR).
  std::vector<std::string> command = bt_testing::CommandFor(path, args);
  // argv and envp point into command and env_strings, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.spawn_failed = true;
    return result;
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    result.spawn_failed = true;
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, command[0].c_str(), &actions, nullptr, argv.data(),
                       envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While this process holds a write end, the reads would never reach end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.spawn_failed = true;
    return result;
  }

  // Collect both streams until both are closed or the time is up.
  bool out_open = true;
  bool err_open = true;
  while (out_open || err_open) {
    // The cast rounds down, so 0.4 ms left becomes 0 and counts as time up.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd fds[2];
    nfds_t count = 0;
    // A stream at its end is left out, or its hang-up would make poll return at once every time.
    if (out_open) fds[count++] = {out_pipe[0], POLLIN, 0};
    if (err_open) fds[count++] = {err_pipe[0], POLLIN, 0};
    int ready = poll(fds, count, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const bool is_out = fds[i].fd == out_pipe[0];
      if (!Drain(fds[i].fd,
                 is_out ? &result.stdout_text : &result.stderr_text)) {
        (is_out ? out_open : err_open) = false;
      }
    }
  }

  // The streams are closed (or the time is up). Wait for the child within
  // what is left of the time limit; past it, kill it.
  int status = 0;
  // Closed streams do not prove an exit, so the status is polled every 5 ms; a blocking wait could
  // outlast the deadline.
  for (;;) {
    if (!result.timed_out) {
      pid_t waited = waitpid(pid, &status, WNOHANG);
      if (waited == pid) break;
      if (waited < 0 && errno == EINTR) continue;
      if (waited < 0) break;
      if (Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      result.timed_out = true;
    }
    // The child has not been reaped yet, so pid still names it. SIGKILL cannot be caught, which
    // lets the wait below block.
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    break;
  }
  result.wait_status = status;
  close(out_pipe[0]);
  close(err_pipe[0]);
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      Clock::now() - start);
  return result;
}

}  // namespace e2e
