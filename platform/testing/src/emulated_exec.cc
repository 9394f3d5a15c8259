/*
 * Decides whether a program needs the emulator in front of it and builds the command that starts
 * it. Both builders give the same order: the emulator's words, the program's path, its arguments.
 * EmulatedArgv works in the caller's buffers and leaves the machine check to the caller;
 * CommandFor reads the setting and makes that check itself.
 */
#include "bt_testing/emulated_exec.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace bt_testing {
namespace {

// An ELF file's identification and machine: the first 20 bytes of its
// header (e_ident, e_type, e_machine), laid out alike in both classes.
constexpr std::size_t kHeaderBytes = 20;
constexpr std::size_t kDataOffset = 5;  // EI_DATA: 1 little-, 2 big-endian
constexpr std::size_t kMachineOffset = 18;

// The machine number of the ELF file at `path`, or -1.
int ElfMachine(const char* path) {
  int fd;
  do {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
    fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  unsigned char header[kHeaderBytes];
  std::size_t have = 0;
  // A read may return fewer bytes than asked for, so reading goes on until the header is full, the
  // file ends or a real error comes.
  while (have < sizeof(header)) {
    const ssize_t n = read(fd, header + have, sizeof(header) - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  close(fd);
  // The magic is split in two literals because \x7f would otherwise take the E as a further hex
  // digit.
  if (have < sizeof(header) || std::memcmp(header,
                                           "\x7f"
                                           "ELF",
                                           4) != 0)
    return -1;
  const unsigned lo = header[kMachineOffset];
  const unsigned hi = header[kMachineOffset + 1];
  // Machine 62 is stored as 0x3e 0x00 in little-endian order and as 0x00 0x3e in big-endian order;
  // both give 62.
  switch (header[kDataOffset]) {
    case 1:
      return static_cast<int>(lo | hi << 8);
    case 2:
      return static_cast<int>(hi | lo << 8);
    default:
      return -1;
  }
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool IsProgramOfThisMachine(const char* path) {
  const int machine = ElfMachine(path);
  // Two failed reads would both give -1 and compare equal, hence the check of the sign first.
  return machine >= 0 && machine == ElfMachine("/proc/self/exe");
}

bool EmulatedArgv(const char* emulator, const char* path, char* const argv_in[],
                  char* words, std::size_t words_size, const char** argv_out,
                  std::size_t capacity) {
  std::size_t count = 0;
  if (emulator != nullptr) {
    const std::size_t length = std::strlen(emulator);
    // The closing null is copied too: an emulator of 8 characters needs 9 bytes.
    if (length >= words_size) return false;
    std::memcpy(words, emulator, length + 1);
    char* cursor = words;
    // Separators are overwritten with nulls, which ends each word in place; argv_out points into
    // `words`, so that buffer must live as long as the command.
    for (;;) {
      while (IsSpace(*cursor)) *cursor++ = '\0';
      if (*cursor == '\0') break;
      // One place stays free for the closing null, so a capacity of 8 holds 7 words.
      if (count + 1 >= capacity) return false;
      argv_out[count++] = cursor;
      while (*cursor != '\0' && !IsSpace(*cursor)) ++cursor;
    }
  }
  if (count + 1 >= capacity) return false;
  argv_out[count++] = path;
  for (std::size_t i = 1; argv_in[0] != nullptr && argv_in[i] != nullptr; ++i) {
    if (count + 1 >= capacity) return false;
    argv_out[count++] = argv_in[i];
  }
  argv_out[count] = nullptr;
  return true;
}

std::vector<std::string> CommandFor(const std::string& path,
                                    const std::vector<std::string>& args) {
  std::vector<std::string> command;
  const char* emulator = std::getenv(kEmulatorSetting);
  if (emulator != nullptr && IsProgramOfThisMachine(path.c_str())) {
    std::string words = emulator;
    std::size_t at = 0;
    while (at < words.size()) {
      const std::size_t start = words.find_first_not_of(" \t", at);
      if (start == std::string::npos) break;
      const std::size_t end = words.find_first_of(" \t", start);
      // For the last word `end` is npos; the length is then too large and substr stops at the
      // string's end.
      command.push_back(words.substr(start, end - start));
      at = end == std::string::npos ? words.size() : end;
    }
  }
  command.push_back(path);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

}  // namespace bt_testing
