/*
 * Checks the machine test and both command builders against small files and tables of cases. The
 * ELF samples come from the first 64 bytes of the running test program, so the expected results
 * follow the machine the test was built for. The last test drives CommandFor through the
 * environment variable, which the whole process shares.
 */
#include "bt_testing/emulated_exec.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string Bytes(const std::string& path, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(count, '\0');
  in.read(&bytes[0], static_cast<std::streamsize>(count));
  // Cut to what was really read, so a short or unreadable file shows in the size of the result.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// A private folder for the test's files, made once and removed with them
// when the program ends.
class Folder {
 public:
  static const std::string& Path() {
    static const Folder folder;
    return folder.path_;
  }

 private:
  Folder() {
    std::string name = ::testing::TempDir() + "/emulated_exec_XXXXXX";
    // mkdtemp replaces the X's in place, so `name` is the folder's path only after success. After
    // a failure path_ stays empty, which WriteFile and the destructor take as "no folder".
    if (mkdtemp(&name[0]) != nullptr) path_ = name;
  }
  ~Folder() {
    if (path_.empty()) return;
    // rmdir removes only an empty folder, so every name given to WriteFile must also be in this
    // list.
    for (const char* file : {"case", "own", "script"})
      unlink((path_ + "/" + file).c_str());
    rmdir(path_.c_str());
  }
  std::string path_;
};

// Writes `bytes` to a new file `name` in the test's folder (never through a
// planted link); "" when that fails.
std::string WriteFile(const std::string& name, const std::string& bytes) {
  if (Folder::Path().empty()) return "";
  std::string path = Folder::Path() + "/" + name;
  // O_EXCL below refuses a name that exists, and "case" is written again for each row of a table.
  unlink(path.c_str());
  const int fd = open(
      path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return "";
  const bool written = write(fd, bytes.data(), bytes.size()) ==
                       static_cast<ssize_t>(bytes.size());
  // close comes first in the condition so that the descriptor is released after a short write too.
  return close(fd) == 0 && written ? path : "";
}

// This program's ELF header with its machine field changed; the byte order
// field says which of the two bytes is the low one.
std::string WithMachine(std::string header, int machine) {
  const bool little = header[5] == 1;
  // Machine 62 is written as 62, 0 in a little-endian header and as 0, 62 in a big-endian one.
  header[18] = static_cast<char>(little ? machine & 0xff : machine >> 8);
  header[19] = static_cast<char>(little ? machine >> 8 : machine & 0xff);
  return header;
}

TEST(EmulatedExecTest, OnlyProgramsOfThisMachineNeedTheEmulator) {
  const std::string own = Bytes("/proc/self/exe", 64);
  ASSERT_EQ(64u, own.size());
  // Joined low byte first whatever the file's order. The casts matter where char is signed: a byte
  // such as 0xb7 would otherwise turn negative and spoil the result.
  const int machine = static_cast<unsigned char>(own[18]) |
                      static_cast<unsigned char>(own[19]) << 8;
  std::string swapped_order = own;
  // Only the order field changes, so the same two bytes are read the other way round: 0x003e
  // becomes 0x3e00. The result still matches only if both bytes are equal, which the expected
  // value in the table allows for.
  swapped_order[5] = own[5] == 1 ? 2 : 1;
  struct Case {
    const char* name;
    std::string bytes;
    bool expected;
  };
  // The cut header has 19 bytes, one fewer than the 20 that the reader needs to reach the end of
  // the machine field.
  const Case cases[] = {
      {"this machine's header", own, true},
      {"another machine", WithMachine(own, machine ^ 1), false},
      {"the machine's bytes read in the other order", swapped_order,
       (machine & 0xff) == machine >> 8},
      {"a script", "#!/bin/sh\nexit 0\n", false},
      {"a header cut short", own.substr(0, 19), false},
      {"an empty file", "", false},
  };
  for (const Case& c : cases) {
    const std::string path = WriteFile("case", c.bytes);
    ASSERT_FALSE(path.empty()) << c.name;
    EXPECT_EQ(c.expected, bt_testing::IsProgramOfThisMachine(path.c_str()))
        << c.name;
  }
  // The open fails, so there is no machine number to compare.
  EXPECT_FALSE(bt_testing::IsProgramOfThisMachine("/nonexistent/program"));
}

TEST(EmulatedExecTest, TheEmulatorsWordsComeBeforeTheProgramAndItsArguments) {
  // This text must not turn up in a result: the builder puts the path in the place of argv[0].
  char name[] = "name-not-passed";
  char first[] = "--first";
  char second[] = "second";
  char* const argv[] = {name, first, second, nullptr};
  char* const no_args[] = {name, nullptr};
  struct Case {
    const char* emulator;
    char* const* argv;
    std::size_t words_size;
    std::size_t capacity;
    bool fits;
    std::vector<std::string> expected;
  };
  // "a b c d e" makes eight words with the path and two arguments, so the closing null would need
  // a ninth place. "emulator" has 8 letters and a null: it fails with 8 bytes and fits in 9.
  const Case cases[] = {
      {nullptr, argv, 64, 8, true, {"/p", "--first", "second"}},
      {"", argv, 64, 8, true, {"/p", "--first", "second"}},
      {"  /usr/bin/emu\t-L  /sys root ",
       argv,
       64,
       8,
       true,
       {"/usr/bin/emu", "-L", "/sys", "root", "/p", "--first", "second"}},
      {"emu", no_args, 64, 8, true, {"emu", "/p"}},
      // Seven words and the closing null need eight places.
      {"a b c d",
       argv,
       64,
       8,
       true,
       {"a", "b", "c", "d", "/p", "--first", "second"}},
      {"a b c d e", argv, 64, 8, false, {}},
      {"emulator", argv, 8, 8, false, {}},
      {"emulator", argv, 9, 8, true, {"emulator", "/p", "--first", "second"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.emulator == nullptr ? "(none)" : c.emulator);
    char words[64];
    const char* command[8];
    // A row may state less room than the arrays have, to reach the limits, but not more, or the
    // builder could write past their ends.
    ASSERT_LE(c.words_size, sizeof(words));
    ASSERT_LE(c.capacity, std::size(command));
    ASSERT_EQ(c.fits,
              bt_testing::EmulatedArgv(c.emulator, "/p", c.argv, words,
                                       c.words_size, command, c.capacity));
    // After a false result `command` may be unset or lack its closing null, so it must not be
    // walked.
    if (!c.fits) continue;
    std::vector<std::string> got;
    for (std::size_t i = 0; command[i] != nullptr; ++i)
      got.push_back(command[i]);
    EXPECT_EQ(c.expected, got);
  }
}

TEST(EmulatedExecTest, CommandForPrefixesOnlyThisMachinesPrograms) {
  const char* saved = getenv(bt_testing::kEmulatorSetting);
  // Copied because setenv and unsetenv may invalidate the text that getenv returned; afterwards
  // `saved` only tells whether the setting was present.
  const std::string previous = saved != nullptr ? saved : "";
  // The header alone is enough, since CommandFor reads the file's machine and starts nothing.
  const std::string own = WriteFile("own", Bytes("/proc/self/exe", 64));
  const std::string script = WriteFile("script", "#!/bin/sh\n");
  ASSERT_FALSE(own.empty());
  ASSERT_FALSE(script.empty());

  ASSERT_EQ(0, setenv(bt_testing::kEmulatorSetting, "/emu -L /root", 1));
  EXPECT_EQ((std::vector<std::string>{"/emu", "-L", "/root", own, "-x"}),
            bt_testing::CommandFor(own, {"-x"}));
  // The script has 10 bytes, too few for an ELF header, so it gets no emulator although the
  // setting is present.
  EXPECT_EQ((std::vector<std::string>{script, "-x"}),
            bt_testing::CommandFor(script, {"-x"}));
  ASSERT_EQ(0, unsetenv(bt_testing::kEmulatorSetting));
  EXPECT_EQ((std::vector<std::string>{own, "-x"}),
            bt_testing::CommandFor(own, {"-x"}));
  // The setting is unset at this point, so it needs putting back only if it was there before.
  if (saved != nullptr)
    setenv(bt_testing::kEmulatorSetting, previous.c_str(), 1);
}

}  // namespace
