// Runs a program as a child process with a hard time limit and collects its
// standard output, standard error and exit status.
//
// Thread model: RunChild may be called from several threads at once; each
// call owns its pipes (opened close-on-exec, so a child spawned by another
// thread does not inherit them) and its child.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

struct ChildResult {
  // True when the child ran past its time limit and was killed.
  bool timed_out = false;
  // True when the child could not be started at all.
  bool spawn_failed = false;
  // The waitpid status (inspect with WIFEXITED/WEXITSTATUS/WIFSIGNALED).
  int wait_status = 0;
  std::string stdout_text;
  std::string stderr_text;
  std::chrono::milliseconds elapsed{0};
};

// Runs `path` with `args` (argv[1] onwards). The child's environment is this
// process's environment without any variable whose name starts with one of
// `drop_prefixes`, plus `set_env` (name, value pairs). A child still running
// after `time_limit` is killed with SIGKILL.
ChildResult RunChild(
    const std::string& path, const std::vector<std::string>& args,
    const std::vector<std::string>& drop_prefixes,
    const std::vector<std::pair<std::string, std::string>>& set_env,
    std::chrono::milliseconds time_limit);

}  // namespace e2e
