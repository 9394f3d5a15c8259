#!/usr/bin/env bash
# Hardening runs for CI, after `make test`:
#   thread-safety  clang build with -Wthread-safety -Werror: every lock
#             annotation (GUARDED_BY, REQUIRES, ...) holds
#   tidy      clang-tidy with the tree's .clang-tidy over every source of
#             the normal build (its compile_commands.json)
#   asan      ASan+UBSan build: the project's tests, then bt_conformance
#             against the simulated stack under its stress settings
#   tsan      the same under ThreadSanitizer
#   valgrind  one memcheck run of bt_conformance (normal build)
#   fuzz      clang build of the libFuzzer targets, a bounded run of each
#   format    clang-format --dry-run -Werror over every source
#             (scripts/check-format.sh)
# With no argument every default part runs, in that order; name parts to run
# only those (scripts/ci-hardening.sh tsan fuzz). Any sanitizer report,
# memcheck error, definite leak, fuzzer crash, lock analysis warning,
# clang-tidy finding or unformatted file fails the run.
#
# Settings (environment), with their defaults:
#   JOBS=$(nproc)                 build and ctest parallelism
#   BUILD_DIR=build               the normal build (valgrind part)
#   HARD_ASAN_DIR=build-asan      HARD_TSAN_DIR=build-tsan
#   HARD_FUZZ_DIR=build-fuzz      HARD_TSA_DIR=build-thread-safety
#   HARD_ASAN_REPEAT=1200         --gtest_repeat of each ASan stress run
#   HARD_TSAN_REPEAT=650          --gtest_repeat of each TSan stress run
#   HARD_VALGRIND_REPEAT=20       --gtest_repeat of the memcheck run
#   HARD_FUZZ_SECONDS=60          -max_total_time of each fuzz target
#   HARD_LOG_DIR=build-hardening-logs   where every run leaves its log
#   HARD_SKIP_SETUP=1             do not check the Debian packages
#   HARD_KEEP_GOING=1             note failures and go on; fail at the end
# The repeat counts are sized so that the three stress runs of one sanitizer
# build take about a minute together on a 2-core machine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

JOBS=${JOBS:-$(nproc)}
BUILD_DIR=${BUILD_DIR:-build}
HARD_ASAN_DIR=${HARD_ASAN_DIR:-build-asan}
HARD_TSAN_DIR=${HARD_TSAN_DIR:-build-tsan}
HARD_FUZZ_DIR=${HARD_FUZZ_DIR:-build-fuzz}
HARD_TSA_DIR=${HARD_TSA_DIR:-build-thread-safety}
HARD_ASAN_REPEAT=${HARD_ASAN_REPEAT:-1200}
HARD_TSAN_REPEAT=${HARD_TSAN_REPEAT:-650}
HARD_VALGRIND_REPEAT=${HARD_VALGRIND_REPEAT:-20}
HARD_FUZZ_SECONDS=${HARD_FUZZ_SECONDS:-60}

# Distinct exit codes, so that a sanitizer's stop is told apart from a test
# failure (1) in the runs where test failures are allowed.
export ASAN_OPTIONS="halt_on_error=1:exitcode=86:detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=87"
export LSAN_OPTIONS="exitcode=86"
# The lines a sanitizer report begins with.
report_pattern='ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: ThreadSanitizer|ThreadSanitizer: |runtime error: |SUMMARY: (Address|Undefined|Thread|Leak)Sanitizer'

log_dir=${HARD_LOG_DIR:-build-hardening-logs}
[[ "$log_dir" == /* ]] || log_dir=$root/$log_dir
mkdir -p "$log_dir"

# ThreadSanitizer suppressions, one justified entry each:
#  - tzset_internal: glibc's time zone state (malloc and free of the TZ
#    string) is serialised by glibc's internal tzset lock, which
#    ThreadSanitizer does not see; glog reaches it through localtime_r from
#    every thread that writes a line, so two threads logging at once look
#    like a race inside libc.
tsan_suppressions="$log_dir/tsan.supp"
printf '%s\n' 'race:tzset_internal' >"$tsan_suppressions"
export TSAN_OPTIONS="halt_on_error=1:exitcode=88:second_deadlock_stack=1:suppressions=$tsan_suppressions"

step() { printf '\n=== hardening: %s (%s)\n' "$*" "$(date +%T)"; }
# A failure ends the run, or with HARD_KEEP_GOING=1 is noted and the run goes
# on with the next step (the exit status is still non-zero at the end).
failures=()
fail() {
  printf 'hardening: FAILED: %s\n' "$*" >&2
  [[ ${HARD_KEEP_GOING:-0} == 1 ]] || exit 1
  failures+=("$*")
}

# Fails when a log holds a sanitizer report; shows the report's start.
check_no_reports() {
  local log=$1 what=$2
  if grep -Eq "$report_pattern" "$log"; then
    grep -En -m 20 -A 12 "$report_pattern" "$log" >&2 || true
    fail "$what: sanitizer report in $log"
    return 1
  fi
}

configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DBT_BUILD_BENCHMARKS=OFF "$@" >"$log_dir/$(basename "$dir")-configure.log" 2>&1 ||
    { tail -40 "$log_dir/$(basename "$dir")-configure.log" >&2; fail "configure $dir"; }
  cmake --build "$dir" -j "$JOBS" >"$log_dir/$(basename "$dir")-build.log" 2>&1 ||
    { grep -E -m 40 'error|Error' "$log_dir/$(basename "$dir")-build.log" >&2 || true; fail "build $dir"; }
}

# A program (bt_conformance unless named) against the simulated stack under
# one stress setting.
#   stress_run <build dir> <mode> <repeat> <allow test failures: 0|1> [program]
#              [test filter]
stress_run() {
  local dir=$1 mode=$2 repeat=$3 allow_failures=$4 program=${5:-bt_conformance}
  local filter=${6:-*}
  local log="$log_dir/$(basename "$dir")-$program-stress-$mode${6:+-filtered}.log"
  local status=0
  step "$(basename "$dir"): $program${6:+ ($filter)}, BT_SIM_STRESS=$mode, $repeat repeats"
  # A hard bound well above the expected time, so that a hang fails the run
  # instead of eating the CI budget.
  # The surface suite's ATT timeout check waits for the module's timeout, and
  # its Discovery checks for the inquiry to end: both shortened. The eleven
  # tests keep the default inquiry, which their discovery tests cancel.
  local inquiry=()
  [[ $program == bt_surface ]] && inquiry=(BT_SIM_INQUIRY_MS=500)
  env -u BT_HAL_MODULE BT_SIM_STRESS="$mode" BT_SIM_ATT_TIMEOUT_MS=200 "${inquiry[@]}" GTEST_BRIEF=1 \
    timeout --kill-after=10 900 "$dir/$program" --gtest_repeat="$repeat" \
    --gtest_filter="$filter" \
    >"$log" 2>&1 || status=$?
  check_no_reports "$log" "BT_SIM_STRESS=$mode in $dir" || return 0
  case $status in
    0) ;;
    1) if [[ $allow_failures != 1 ]]; then
         grep -E -m 30 'FAILED|Failure|error' "$log" >&2 || true
         fail "BT_SIM_STRESS=$mode: tests failed in $dir (see $log)"
         return 0
       fi
       echo "BT_SIM_STRESS=$mode: test failures (allowed in this mode): $(grep -c '^\[  FAILED  \]' "$log" || true) failed test runs"
       ;;
    124|137) fail "BT_SIM_STRESS=$mode in $dir: timed out (see $log)"; return 0 ;;
    *) tail -30 "$log" >&2; fail "BT_SIM_STRESS=$mode in $dir: exit status $status (see $log)"; return 0 ;;
  esac
  echo "BT_SIM_STRESS=$mode: $(grep -c '^\[  PASSED  \]' "$log" || true) passing iterations, no sanitizer report"
}

sanitizer_part() {
  local name=$1 dir=$2 flag=$3 repeat=$4
  step "$name: configure and build ($dir)"
  configure_and_build "$dir" "$flag"
  step "$name: ctest"
  local status=0
  (cd "$dir" && ctest --output-on-failure -j "$JOBS" --timeout 900) \
    >"$log_dir/$(basename "$dir")-ctest.log" 2>&1 || status=$?
  tail -5 "$log_dir/$(basename "$dir")-ctest.log"
  # Every test's output, passing or not, is in CTest's own log.
  check_no_reports "$dir/Testing/Temporary/LastTest.log" "$name ctest" || true
  if [[ $status -ne 0 ]]; then
    grep -E -A 30 'The following tests FAILED|\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception' \
      "$log_dir/$(basename "$dir")-ctest.log" >&2 | head -80 || true
    fail "$name: ctest failed"
  fi
  [[ -x "$dir/bt_conformance" ]] || { fail "$name: $dir/bt_conformance was not built"; return 0; }
  stress_run "$dir" concurrent "$repeat" 0
  stress_run "$dir" scan_race "$repeat" 0
  stress_run "$dir" duplicate "$repeat" 1
  # The surface suite's connections keep their order on a thread of their
  # own even when a pool delivers the other reports: the connection checks
  # as often as the eleven tests; the whole suite, whose pairing, discovery
  # and advertising checks wait out the simulated radio's timings (seconds
  # a run), a hundredth as often. The two connection checks that wait out a
  # timer (the client's ATT timeout, the window after the profile's
  # cleanup) would take nine tenths of the filtered run's time for no more
  # interleavings: they run in the whole-suite pass and in CTest.
  stress_run "$dir" concurrent "$repeat" 0 bt_surface \
    'GattClient*:-GattClientConnection.AnUnansweredRequestFailsAtTheAttTimeout:GattClientConnection.NothingArrivesOnceTheProfilesCleanupReturned'
  stress_run "$dir" concurrent "$((repeat / 100))" 0 bt_surface
}

valgrind_part() {
  step "valgrind: memcheck of bt_conformance ($BUILD_DIR)"
  if [[ ! -x "$BUILD_DIR/bt_conformance" ]]; then
    cmake -S . -B "$BUILD_DIR" >/dev/null
    cmake --build "$BUILD_DIR" -j "$JOBS" --target bt_conformance bt_sim_hal >/dev/null
  fi
  local log="$log_dir/valgrind.log" status=0
  local suppressions=()
  if [[ -s scripts/valgrind.supp ]]; then
    suppressions=(--suppressions="$root/scripts/valgrind.supp")
  fi
  env -u BT_HAL_MODULE GTEST_BRIEF=1 timeout --kill-after=10 1200 \
    valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
      --show-leak-kinds=definite --errors-for-leak-kinds=definite \
      --track-origins=yes --num-callers=30 "${suppressions[@]}" \
      "$BUILD_DIR/bt_conformance" --gtest_repeat="$HARD_VALGRIND_REPEAT" \
      >"$log" 2>&1 || status=$?
  grep -E 'ERROR SUMMARY|definitely lost|FAILED|PASSED' "$log" | tail -6 || true
  case $status in
    0) ;;
    99) grep -E -m 60 -B 2 -A 25 '^==[0-9]+== (Invalid|Conditional|Use of|Mismatched|Syscall|Source and|.*definitely lost)' "$log" >&2 || true
        fail "valgrind: memcheck errors or definite leaks (see $log)" ;;
    *) tail -30 "$log" >&2; fail "valgrind: bt_conformance exit status $status (see $log)" ;;
  esac
}

fuzz_part() {
  step "fuzz: clang build ($HARD_FUZZ_DIR)"
  local cc=${FUZZ_CC:-clang} cxx=${FUZZ_CXX:-clang++}
  command -v "$cxx" >/dev/null || fail "fuzz: $cxx not found"
  CC=$cc CXX=$cxx cmake -S . -B "$HARD_FUZZ_DIR" -DBT_BUILD_FUZZERS=ON -DBT_SANITIZE=ON \
    -DBT_BUILD_BENCHMARKS=OFF \
    -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
    >"$log_dir/fuzz-configure.log" 2>&1 || { tail -40 "$log_dir/fuzz-configure.log" >&2; fail "fuzz: configure"; }
  cmake --build "$HARD_FUZZ_DIR" -j "$JOBS" --target interface_fuzzer property_fuzzer \
    >"$log_dir/fuzz-build.log" 2>&1 ||
    { grep -E -m 40 'error' "$log_dir/fuzz-build.log" >&2 || true; fail "fuzz: build"; }
  local target
  for target in property_fuzzer interface_fuzzer; do
    step "fuzz: $target for ${HARD_FUZZ_SECONDS}s"
    local work artifacts log="$log_dir/fuzz-$target.log" status=0
    work=$(mktemp -d)
    artifacts="$log_dir/fuzz-$target-artifacts"
    rm -rf "$artifacts"
    mkdir -p "$artifacts"
    # New inputs go to the scratch directory; the seeds and regression inputs
    # are read only.
    "$HARD_FUZZ_DIR/fuzz/$target" -max_total_time="$HARD_FUZZ_SECONDS" -timeout=20 \
      -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$artifacts/" \
      "$work" "fuzz/corpus/$target" "fuzz/regressions/$target" >"$log" 2>&1 || status=$?
    grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb)|cov:' "$log" | tail -3 || true
    rm -rf "$work"
    if [[ $status -ne 0 ]] || compgen -G "$artifacts/*" >/dev/null; then
      grep -E -m 5 -A 40 'ERROR: (AddressSanitizer|libFuzzer)|runtime error|interface_fuzzer:|property_fuzzer:|deadly signal' "$log" >&2 || true
      local input
      for input in "$artifacts"/*; do
        [[ -e $input ]] || continue
        echo "crash input $input:" >&2
        od -An -tx1 -v "$input" | head -20 >&2
      done
      fail "fuzz: $target found a fault (log $log; keep the input under fuzz/regressions/$target/)"
    fi
  done
}

# clang's lock analysis: a clang build of everything, with -Werror.
thread_safety_part() {
  step "thread-safety: clang build with -Wthread-safety -Werror ($HARD_TSA_DIR)"
  local cc=${TSA_CC:-clang} cxx=${TSA_CXX:-clang++}
  command -v "$cxx" >/dev/null || { fail "thread-safety: $cxx not found"; return 0; }
  CC=$cc CXX=$cxx configure_and_build "$HARD_TSA_DIR" -DBT_THREAD_SAFETY=ON
}

# clang-tidy over every translation unit of the normal build; any finding
# (the tree's .clang-tidy makes each one an error) fails the part.
tidy_part() {
  step "tidy: clang-tidy over $BUILD_DIR/compile_commands.json"
  local tidy=${RUN_CLANG_TIDY:-run-clang-tidy}
  command -v "$tidy" >/dev/null || { fail "tidy: $tidy not found (install clang-tidy)"; return 0; }
  if [[ ! -f "$BUILD_DIR/compile_commands.json" ]]; then
    cmake -S . -B "$BUILD_DIR" >"$log_dir/tidy-configure.log" 2>&1 ||
      { tail -40 "$log_dir/tidy-configure.log" >&2; fail "tidy: configure $BUILD_DIR"; return 0; }
  fi
  local log="$log_dir/tidy.log" status=0
  # Colour codes, which clang-tidy may write even to a file, are taken out
  # so that the findings can be counted.
  "$tidy" -p "$BUILD_DIR" -j "$JOBS" -quiet 2>&1 | sed 's/\x1b\[[0-9;]*m//g' >"$log" ||
    status=$?
  local findings
  findings=$(grep -Ec '^[^ ]+:[0-9]+:[0-9]+: (warning|error): ' "$log" || true)
  if [[ $status -ne 0 || $findings -ne 0 ]]; then
    grep -E -A 3 '^[^ ]+:[0-9]+:[0-9]+: (warning|error): ' "$log" | head -80 >&2 || true
    fail "tidy: $findings findings (exit status $status; see $log)"
    return 0
  fi
  echo "tidy: no findings in $(grep -c '"file"' "$BUILD_DIR/compile_commands.json") translation units"
}

format_part() {
  step "format: clang-format --dry-run -Werror"
  scripts/check-format.sh || fail "format: unformatted files (scripts/check-format.sh --fix)"
}

parts=("$@")
[[ ${#parts[@]} -gt 0 ]] || parts=(format thread-safety tidy asan tsan valgrind fuzz)

if [[ ${HARD_SKIP_SETUP:-0} != 1 ]]; then
  scripts/setup-deps.sh --hardening
fi

started=$(date +%s)
for part in "${parts[@]}"; do
  case $part in
    asan) sanitizer_part asan "$HARD_ASAN_DIR" -DBT_SANITIZE=ON "$HARD_ASAN_REPEAT" ;;
    tsan) sanitizer_part tsan "$HARD_TSAN_DIR" -DBT_TSAN=ON "$HARD_TSAN_REPEAT" ;;
    valgrind) valgrind_part ;;
    fuzz) fuzz_part ;;
    thread-safety) thread_safety_part ;;
    tidy) tidy_part ;;
    format) format_part ;;
    *) fail "unknown part $part (thread-safety, tidy, asan, tsan, valgrind, fuzz, format)" ;;
  esac
done
echo
if [[ ${#failures[@]} -gt 0 ]]; then
  printf 'hardening: FAILED after %ss:\n' "$(( $(date +%s) - started ))" >&2
  printf '  %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "hardening: passed: ${parts[*]} in $(( $(date +%s) - started ))s (logs in $log_dir)"
