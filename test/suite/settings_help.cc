// Adds the program's own settings to the framework's --help text.
//
// The program keeps the framework's stock main, whose --help lists only the
// framework's options; the settings that choose the module, bound the waits
// and turn on the record and the report are environment variables. When the
// command line asks for help, a handler registered during static
// initialisation prints them after the framework's text, as the process
// exits.

#include <stdio.h>
#include <string.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

void PrintSettings() {
  printf(
      "\n"
      "Settings of this program (environment variables):\n"
      "  BT_HAL_MODULE=<file>\n"
      "      The HAL module to test. Unset: the simulated stack beside the\n"
      "      program.\n"
      "  BT_REPORT_TIMEOUT_MS=<milliseconds>\n"
      "      The bound on each wait for a report and each call into the\n"
      "      module (twice it for init and cleanup), 1 to 3600000 (default\n"
      "      10000).\n"
      "  BT_REPORT_REPEAT_SHORTCUT=0|1\n"
      "      1 (default): a report that timed out and never came since is\n"
      "      awaited again only 250 ms; 0: every wait lasts the full bound.\n"
      "  BT_RECORD_DIR=<dir>\n"
      "      Write the record of the HAL boundary, one file per test, into\n"
      "      <dir>.\n"
      "  BT_REPORT_HTML=<file>\n"
      "      Write the HTML report of the run to <file>; under sharding a %%s\n"
      "      in it becomes the shard index (else .shard<N> goes before the\n"
      "      extension).\n"
      "  BT_CONTRACT_STRICT=0|1\n"
      "      1: each HAL contract warning fails its test.\n"
      "  GLOG_v, GLOG_vmodule, GLOG_log_dir\n"
      "      Trace logging of the interface layer (see the README).\n"
      "\n"
      "Exit status: 0 every selected test passed; 1 a test failed; 3 every\n"
      "test passed but a requested record or report could not be written\n"
      "completely; 4 no test was selected; 6 a call into the module did not\n"
      "return; on SIGINT or SIGTERM the signal's.\n");
  fflush(stdout);
}

// Whether the command line holds one of the framework's help flags.
bool AsksForHelp() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)),
                        std::istreambuf_iterator<char>());
  size_t begin = all.find('\0');  // past the program's own name
  while (begin != std::string::npos && begin + 1 < all.size()) {
    const size_t end = all.find('\0', begin + 1);
    const std::string arg = all.substr(begin + 1, end - begin - 1);
    if (arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?" ||
        arg == "--gtest_help" || arg == "-gtest_help") {
      return true;
    }
    begin = end;
  }
  return false;
}

const bool g_help_registered = [] {
  if (AsksForHelp()) atexit(PrintSettings);
  return true;
}();

}  // namespace
