/*
 * Creates and writes output files while refusing to write through links or into FIFOs, devices and
 * other special files. Open reuses a path, CreateNew insists on a new one and CreateTemporary
 * picks a free name; each returns an OutputFile that owns the descriptor, or null with a message.
 * After that Write, SetMode and Close record the first error in the object, so a caller can write
 * in sequence and check the result of Close. The process-wide failure count is separate and grows
 * only through NoteOutputFailure.
 */
#include "diagnostics/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <utility>
#include <vector>

#include "platform/safe_text.h"

namespace bt_output {
namespace {

std::atomic<int> g_failures{0};

const char* KindText(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

std::string NotRegularText(mode_t mode) {
  if (S_ISLNK(mode)) {
    return "it is a symbolic link, and output files are never written "
           "through one (remove the link or choose another path)";
  }
  return std::string("it is ") + KindText(mode) +
         ", not a regular file (remove it or choose another path)";
}

}  // namespace

// Takes the error number as an argument because lstat may overwrite errno.
std::string CauseText(const std::string& path, int errno_value) {
  struct stat st;
  // These are errors that open can give for a link, FIFO, socket or directory. lstat looks at the
  // link itself, not its target; if it fails or finds a regular file, the plain system text is
  // used.
  if ((errno_value == ELOOP || errno_value == ENXIO || errno_value == EISDIR ||
       errno_value == EMLINK) &&
      lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return NotRegularText(st.st_mode);
  }
  if (errno_value == ENOSPC || errno_value == EDQUOT) {
    return std::string(strerror(errno_value)) +
           " (the file system is full: free space or choose another place)";
  }
  return strerror(errno_value);
}

// On failure error is written without a null check, whereas busy may be null. busy becomes true
// only when another holder has the lock.
std::unique_ptr<OutputFile> OutputFile::Open(const std::string& path, Lock lock,
                                             std::string* error, bool* busy) {
  if (busy != nullptr) *busy = false;
  // No O_TRUNC: the file is emptied only once it is known to be a regular
  // file that no other run holds.
  const int fd =
      open(path.c_str(),
           O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int e = errno;
    *error = bt_text::ForTerminal(path) + ": " + CauseText(path, e);
    return nullptr;
  }
  // Asks about the opened descriptor rather than the path, so the answer holds even if the path is
  // replaced meanwhile.
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = errno;
    *error = bt_text::ForTerminal(path) + ": " +
             (S_ISREG(st.st_mode) ? std::string(strerror(e))
                                  : NotRegularText(st.st_mode));
    close(fd);
    return nullptr;
  }
  // The lock is advisory and lasts until the descriptor is closed. It must come before ftruncate,
  // or a second run would empty the file the first is writing.
  if (lock == Lock::kExclusive && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (e == EWOULDBLOCK) {
      if (busy != nullptr) *busy = true;
      *error = bt_text::ForTerminal(path) + ": another run is writing it";
    } else {
      *error = bt_text::ForTerminal(path) + ": cannot lock it: " + strerror(e);
    }
    close(fd);
    return nullptr;
  }
  // Writes to a regular file block as they always do.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      ftruncate(fd, 0) != 0) {
    const int e = errno;
    *error = bt_text::ForTerminal(path) + ": " + CauseText(path, e);
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<OutputFile>(new OutputFile(fd, path));
}

// O_EXCL makes the check and the creation one step, so two callers cannot both create the file.
// taken is set only if a regular file is in the way, which lets a caller try another name.
std::unique_ptr<OutputFile> OutputFile::CreateNew(const std::string& path,
                                                  std::string* error,
                                                  bool* taken) {
  if (taken != nullptr) *taken = false;
  const int fd = open(
      path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) return std::unique_ptr<OutputFile>(new OutputFile(fd, path));
  const int e = errno;
  struct stat st;
  if (e == EEXIST && lstat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      if (taken != nullptr) *taken = true;
      *error = bt_text::ForTerminal(path) + ": the file exists already";
    } else {
      *error = bt_text::ForTerminal(path) + ": " + NotRegularText(st.st_mode);
    }
    return nullptr;
  }
  *error = bt_text::ForTerminal(path) + ": " + CauseText(path, e);
  return nullptr;
}

// With directory "out" and prefix "r" the template is "out/rXXXXXX"; an empty directory means the
// current one. mkostemp fills in the X characters, hence the writable, NUL-terminated buffer. The
// file starts with mode 0600 and is not removed by the destructor.
std::unique_ptr<OutputFile> OutputFile::CreateTemporary(
    const std::string& directory, const std::string& prefix,
    std::string* error) {
  std::string name = (directory.empty() ? std::string(".") : directory) + "/" +
                     prefix + "XXXXXX";
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  const int fd = mkostemp(buffer.data(), O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    *error = bt_text::ForTerminal(directory.empty() ? "." : directory) + ": " +
             CauseText(directory, e);
    return nullptr;
  }
  return std::unique_ptr<OutputFile>(new OutputFile(fd, buffer.data()));
}

// The result of close is lost here; call Close to learn of an error reported that late.
OutputFile::~OutputFile() {
  if (fd_ >= 0) close(fd_);
}

// Keeps the first error, since later ones are often only its consequences.
void OutputFile::Fail(int error_number) {
  if (error_.empty())
    error_ =
        bt_text::ForTerminal(path_) + ": " + CauseText(path_, error_number);
}

bool OutputFile::Write(std::string_view data) {
  if (fd_ < 0 || failed()) return false;
  // write may take only part: if 4 of 10 bytes go out, the next round offers the other 6. A result
  // of 0 counts as an I/O error, so the loop cannot spin forever.
  while (!data.empty()) {
    const ssize_t n = write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(errno);
      return false;
    }
    if (n == 0) {
      Fail(EIO);
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void OutputFile::SetMode(unsigned mode) {
  if (fd_ >= 0 && !failed() && fchmod(fd_, static_cast<mode_t>(mode)) != 0)
    Fail(errno);
}

bool OutputFile::Close() {
  if (fd_ >= 0) {
    if (close(fd_) != 0) Fail(errno);
    // Cleared even when close fails, so neither the destructor nor a second Close closes a number
    // that may have been reused.
    fd_ = -1;
  }
  return !failed();
}

void NoteOutputFailure() { g_failures.fetch_add(1); }
int OutputFailures() { return g_failures.load(); }

}  // namespace bt_output
