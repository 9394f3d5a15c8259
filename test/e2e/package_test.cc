// The Debian package: built by CPack from this build, unpacked into an
// empty root with dpkg-deb, and its programs run there with no module
// setting, so that they test the simulated stack the package installed
// beside them. Its declared dependencies are checked against what the
// packaged programs and modules are linked against. In a cross build the
// unpacked programs run under the emulator like every other program of
// the build.

#include <glob.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "e2e_support.h"
#include "json_report.h"

namespace {

constexpr std::chrono::seconds kTimeLimit{300};

const std::vector<std::string> kDropped = {
    "BT_SIM_", "BT_HAL_MODULE=", "BT_REPORT_", "GTEST_"};

std::string Describe(const e2e::ChildResult& child) {
  return "status " + std::to_string(child.wait_status) + "\nstdout:\n" +
         child.stdout_text + "\nstderr:\n" + child.stderr_text;
}

bool Succeeded(const e2e::ChildResult& child) {
  return !child.timed_out && WIFEXITED(child.wait_status) &&
         WEXITSTATUS(child.wait_status) == 0;
}

e2e::ChildResult RunTool(const std::string& path,
                         const std::vector<std::string>& args) {
  return e2e::RunChild(path, args, kDropped, {}, kTimeLimit);
}

std::string Resolved(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The NEEDED entries of an ELF file's dynamic section.
std::vector<std::string> Needed(const std::string& path) {
  std::vector<std::string> needed;
  for (const std::string& line :
       Lines(RunTool(BT_READELF, {"-d", path}).stdout_text)) {
    const size_t open = line.find("(NEEDED)");
    const size_t from = line.find('[');
    const size_t to = line.rfind(']');
    if (open != std::string::npos && from != std::string::npos && to > from)
      needed.push_back(line.substr(from + 1, to - from - 1));
  }
  return needed;
}

// The package names of a Depends field ("a (>= 1), b" gives a and b).
std::set<std::string> DependedOn(const std::string& field) {
  std::set<std::string> names;
  std::istringstream in(field);
  for (std::string item; std::getline(in, item, ',');) {
    const size_t start = item.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    names.insert(item.substr(start, item.find_first_of(" (", start) - start));
  }
  return names;
}

// The Debian package (without architecture) that owns the library `soname`
// in this machine's library folders, or "".
std::string OwnerOf(const std::string& soname) {
  const e2e::ChildResult search = RunTool(BT_DPKG, {"-S", "*/" + soname});
  for (const std::string& line : Lines(search.stdout_text)) {
    const size_t colon = line.find(": ");
    const std::string file =
        colon == std::string::npos ? "" : line.substr(colon + 2);
    // The machine's own library folders only (a cross compiler's copies
    // of the target's libraries live elsewhere).
    bool in_library_folder = false;
    for (const char* folder : {"/lib/", "/usr/lib/"}) {
      in_library_folder =
          in_library_folder ||
          file == folder + std::string(BT_MULTIARCH "/") + soname;
    }
    if (!in_library_folder) continue;
    // "libfoo1:amd64, libfoo1:i386: /path": the first owner is enough.
    std::string owner = line.substr(0, line.find_first_of(",:"));
    return owner;
  }
  return "";
}

TEST(PackageTest, UnpackedPackageTestsItsOwnSimulatedStack) {
  const std::string dir = e2e::TempDir("bt_package_test");
  ASSERT_FALSE(dir.empty());
  // The package, built into this test's own folder.
  const e2e::ChildResult pack =
      RunTool(BT_CPACK_COMMAND,
              {"-G", "DEB", "--config",
               std::string(BT_BUILD_DIR) + "/CPackConfig.cmake", "-B", dir});
  ASSERT_TRUE(Succeeded(pack)) << Describe(pack);
  glob_t found;
  ASSERT_EQ(0, glob((dir + "/*.deb").c_str(), 0, nullptr, &found))
      << Describe(pack);
  ASSERT_EQ(1u, found.gl_pathc);
  const std::string deb = found.gl_pathv[0];
  globfree(&found);

  const e2e::ChildResult fields =
      RunTool(BT_DPKG_DEB, {"-f", deb, "Package", "Architecture", "Depends"});
  ASSERT_TRUE(Succeeded(fields)) << Describe(fields);
  const std::vector<std::string> field_lines = Lines(fields.stdout_text);
  ASSERT_EQ(3u, field_lines.size()) << fields.stdout_text;
  EXPECT_EQ("Package: bt-conformance", field_lines[0]);
  EXPECT_EQ("Architecture: " BT_DEB_ARCH, field_lines[1]);
  const std::set<std::string> depends =
      DependedOn(field_lines[2].substr(field_lines[2].find(' ') + 1));

  const std::string root = dir + "/root";
  ASSERT_EQ(0, mkdir(root.c_str(), 0700));
  const e2e::ChildResult unpack = RunTool(BT_DPKG_DEB, {"-x", deb, root});
  ASSERT_TRUE(Succeeded(unpack)) << Describe(unpack);

  const std::string lib = root + "/usr/" BT_INSTALL_LIBDIR;
  const std::string sim = lib + "/bt_conformance/bt_sim_hal.so";
  const std::vector<std::string> elf_files = {
      root + "/usr/bin/bt_conformance", root + "/usr/bin/bt_surface",
      root + "/usr/bin/bt_report_merge", sim,
      lib + "/bt_conformance/bt_bluez_hal.so"};
  for (const std::string& file : elf_files)
    EXPECT_EQ(0, access(file.c_str(), R_OK)) << file;
  for (const char* header :
       {"hal.h", "bluetooth.h", "gatt.h", "module.h", "layout.h"}) {
    EXPECT_EQ(0, access((root + "/usr/include/bthal/" + header).c_str(), R_OK))
        << header;
  }
  EXPECT_EQ(0, access((lib + "/pkgconfig/bthal.pc").c_str(), R_OK));

  // Every library the packaged files need comes from a declared
  // dependency. The owners are looked up in this machine's package
  // database, which knows only its own architecture's packages: the names
  // are the same for every architecture, so a cross build checks the list
  // through its native twin and only the unpacked run below here; a
  // sanitizer build, which does not ship, is not held to the list either.
  if (BT_CHECK_DEPENDS) {
    for (const std::string& file : elf_files) {
      for (const std::string& soname : Needed(file)) {
        const std::string owner = OwnerOf(soname);
        EXPECT_EQ(1u, depends.count(owner))
            << file << " needs " << soname << ", from package '" << owner
            << "', which the package does not depend on";
      }
    }
  }

  // The unpacked programs, run from an unrelated folder with no module
  // setting, test the simulated stack unpacked beside them.
  const std::string work = dir + "/work";
  ASSERT_EQ(0, mkdir(work.c_str(), 0700));
  ASSERT_EQ(0, chdir(work.c_str()));
  for (const char* program : {"bt_conformance", "bt_surface"}) {
    SCOPED_TRACE(program);
    const std::string report_path = dir + "/" + program + ".json";
    const e2e::ChildResult run = RunTool(
        root + "/usr/bin/" + program, {"--gtest_output=json:" + report_path});
    EXPECT_TRUE(Succeeded(run)) << Describe(run);
    const e2e::JsonReport report = e2e::ReadJsonReport(report_path);
    ASSERT_TRUE(report.Read()) << report.error << "\n" << Describe(run);
    EXPECT_EQ(Resolved(sim), report.Property("hal_module_path"));
    ASSERT_FALSE(report.tests.empty());
    for (const e2e::ReportedTest& test : report.tests)
      EXPECT_TRUE(test.passed) << test.name;
  }
  ASSERT_EQ(0, chdir("/"));
}

}  // namespace
