# Hardening and measurement targets, included by the top-level Makefile.
#   make asan       ASan+UBSan build: ctest, then bt_conformance stress runs
#   make tsan       ThreadSanitizer build: the same
#   make valgrind   memcheck run of bt_conformance (normal build)
#   make fuzz       clang build of the fuzz targets, a bounded run of each
#   make hardening  all of the above: what CI runs after `make test`
#   make bench      benchmarks; results and ratios in $(BUILD_DIR)/bench-results
# Settings of scripts/ci-hardening.sh (HARD_*) pass through the environment.
HARDENING := scripts/ci-hardening.sh

.PHONY: asan tsan valgrind fuzz hardening bench

asan tsan fuzz:
	@JOBS=$(JOBS) $(HARDENING) $@

valgrind: build
	@JOBS=$(JOBS) BUILD_DIR=$(BUILD_DIR) $(HARDENING) valgrind

hardening: build
	@JOBS=$(JOBS) BUILD_DIR=$(BUILD_DIR) $(HARDENING)

bench: build
	@bench/run-bench.sh $(BUILD_DIR)
