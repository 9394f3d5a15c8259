# Hardening and measurement targets, included by the top-level Makefile.
#   make asan       ASan+UBSan build: ctest, then bt_conformance stress runs
#   make tsan       ThreadSanitizer build: the same
#   make valgrind   memcheck run of bt_conformance (normal build)
#   make fuzz       clang build of the fuzz targets, a bounded run of each
#   make thread-safety  clang build under -Wthread-safety -Werror
#   make tidy       clang-tidy over the normal build's sources, no findings
#   make format     every source as clang-format writes it
#   make hardening  all of the above: what CI runs after `make test`
#   make bench      benchmarks; results and ratios in $(BUILD_DIR)/bench-results
# Settings of scripts/ci-hardening.sh (HARD_*) pass through the environment.
HARDENING := scripts/ci-hardening.sh

.PHONY: asan tsan valgrind fuzz thread-safety tidy format hardening bench

asan tsan fuzz thread-safety format:
	@JOBS=$(JOBS) $(HARDENING) $@

tidy: configure
	@JOBS=$(JOBS) BUILD_DIR=$(BUILD_DIR) $(HARDENING) tidy

valgrind: build
	@JOBS=$(JOBS) BUILD_DIR=$(BUILD_DIR) $(HARDENING) valgrind

hardening: build
	@JOBS=$(JOBS) BUILD_DIR=$(BUILD_DIR) $(HARDENING)

bench: build
	@bench/run-bench.sh $(BUILD_DIR)
