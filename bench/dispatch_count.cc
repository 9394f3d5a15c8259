// Runs a given number of callback dispatches of one kind and nothing else,
// for instruction counting under callgrind (bench/callgrind-dispatch.sh runs
// it with N and 2N dispatches and takes the difference, so bring-up and exit
// cancel out).
//
//   dispatch_count baseline|adapter|gatt <dispatches> [observers]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dispatch_subjects.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr,
            "usage: %s baseline|adapter|gatt <dispatches> [observers]\n",
            argv[0]);
    return 2;
  }
  void (*fire)() = nullptr;
  if (strcmp(argv[1], "baseline") == 0) {
    fire = &bench::FireBaseline;
  } else if (strcmp(argv[1], "adapter") == 0) {
    fire = &bench::FireAdapter;
  } else if (strcmp(argv[1], "gatt") == 0) {
    fire = &bench::FireGatt;
  } else {
    fprintf(stderr, "%s: unknown dispatch kind %s\n", argv[0], argv[1]);
    return 2;
  }
  char* end = nullptr;
  const long long dispatches = strtoll(argv[2], &end, 10);
  if (*end != '\0' || dispatches < 0) {
    fprintf(stderr, "%s: invalid dispatch count %s\n", argv[0], argv[2]);
    return 2;
  }
  long long observers = 1;
  if (argc == 4) {
    observers = strtoll(argv[3], &end, 10);
    if (*end != '\0' || observers < 0) {
      fprintf(stderr, "%s: invalid observer count %s\n", argv[0], argv[3]);
      return 2;
    }
  }
  if (!bench::BringUpLayer()) return 1;
  bench::SetObserverCount(static_cast<size_t>(observers));
  // One dispatch of each kind first, so that lazily made state costs the
  // same in the N and the 2N run.
  bench::FireBaseline();
  bench::FireAdapter();
  bench::FireGatt();
  for (long long i = 0; i < dispatches; ++i) fire();
  bench::TearDownLayer();
  return 0;
}
