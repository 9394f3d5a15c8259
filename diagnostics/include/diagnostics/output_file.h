// Files the program writes for the user: the session record and the HTML
// report.
//
// The places they go may be shared (a record folder in /tmp, a CI
// workspace), so a file is opened without following a symbolic link and
// without blocking (a FIFO planted at its name neither hangs the run nor is
// written), and only a regular file is written. Every write is checked; the
// first failure is kept, with the path and the cause, and ends the writing
// of that file. Every failure of an output is also counted for the run's
// exit status (OutputFailures).
//
// Thread model: an OutputFile is used by one thread at a time (its owner
// serialises); the failure count may be read and raised from any thread.
#pragma once

#include <stddef.h>

#include <memory>
#include <string>
#include <string_view>

namespace bt_output {

class OutputFile {
 public:
  enum class Lock {
    kNone,
    // Takes an exclusive advisory lock on the file, so that a second run
    // writing into the same folder does not write into it at the same time:
    // Open then fails with *busy set.
    kExclusive,
  };

  // Opens `path` for writing, creating it (mode 0644 before the umask) or
  // emptying it. Returns null and sets *error to "<path>: <cause>" when the
  // path is a symbolic link, not a regular file, or cannot be opened; with
  // Lock::kExclusive and another process holding the lock, also sets *busy
  // (when not null) and leaves the file as it was.
  static std::unique_ptr<OutputFile> Open(const std::string& path, Lock lock,
                                          std::string* error,
                                          bool* busy = nullptr);

  // Creates the file `path`, which must not exist yet (O_EXCL, never
  // through a link). Null on failure, with *error set as for Open; when a
  // regular file of that name exists already, also sets *taken (when not
  // null), so that the caller can choose another name.
  static std::unique_ptr<OutputFile> CreateNew(const std::string& path,
                                               std::string* error,
                                               bool* taken = nullptr);

  // Creates a new file in `directory` whose name starts with `prefix`
  // (O_EXCL: never an existing file, never through a link). Null on failure,
  // with *error set as for Open.
  static std::unique_ptr<OutputFile> CreateTemporary(
      const std::string& directory, const std::string& prefix,
      std::string* error);

  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes all of `data`. False once any write failed (also for later
  // calls, which write nothing); error() then says why.
  bool Write(std::string_view data);

  // Sets the file's permission bits (counted as a failure when refused).
  void SetMode(unsigned mode);

  // Closes the file, checking the close. False when any write or the close
  // failed.
  bool Close();

  const std::string& path() const { return path_; }
  bool failed() const { return !error_.empty(); }
  // "<path>: <cause>" of the first failure, or "".
  const std::string& error() const { return error_; }

 private:
  OutputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  void Fail(int error_number);

  int fd_;
  std::string path_;
  std::string error_;
};

// What `errno_value` means for an output path, in words a user can act on;
// looks at the path itself to tell a link, a FIFO or a directory apart.
std::string CauseText(const std::string& path, int errno_value);

// Counts an output of this run that could not be written completely.
void NoteOutputFailure();
// How many were counted.
int OutputFailures();

}  // namespace bt_output
