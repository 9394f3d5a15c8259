// The memory a flood of contract warnings costs within one test: N warnings
// through the session record (as the contract monitor sends them), recorded
// in memory only, and the growth of the peak resident set beside the same
// for 100 warnings measured in the same run.
//
//   bench_warning_flood [N]     (default 1000000)
// Prints "warnings_<n>_rss_growth_kb: <kB>" for 100 and N, and the ratio.

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "diagnostics/hal_record.h"

namespace record = bluetooth::hal::record;

namespace {

long PeakRssKb() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

long GrowthKb(long count) {
  const long before = PeakRssKb();
  record::BeginTest("Bench.WarningFlood");
  for (long i = 0; i < count; ++i) {
    record::Warn(9, "adapter_state_changed",
                 "HAL contract rule 9: adapter_state_changed repeated "
                 "BT_STATE_ON (1) without an enable or disable; warning " +
                     std::to_string(i));
  }
  record::EndTest();
  return PeakRssKb() - before;
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? atol(argv[1]) : 1000000;
  record::SetCaptureForTesting(true);
  const long small = GrowthKb(100);
  const long large = GrowthKb(count);
  printf("warnings_100_rss_growth_kb: %ld\n", small);
  printf("warnings_%ld_rss_growth_kb: %ld\n", count, large);
  return 0;
}
