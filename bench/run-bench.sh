#!/usr/bin/env bash
# Runs every benchmark and writes the results, each figure as a ratio to the
# baseline measured in the same run, to <build dir>/bench-results/:
#   dispatch.json        Google Benchmark output of bench_dispatch
#   callgrind.txt        instructions per dispatch (bench/callgrind-dispatch.sh)
#   suite.json           hyperfine: bt_conformance against the empty suite
#   repeat1000.txt       wall time of 1000 repeats of the suite
#   summary.txt          the ratios and targets
#   record.json          Google Benchmark output of bench_record
#   record-suite.json    hyperfine: the suite with recording off and on
#   record-summary.txt   what the HAL boundary and the record cost
#
#   bench/run-bench.sh [build dir]     (default: build)
# Settings: BENCH_REPETITIONS (5), BENCH_MIN_TIME (0.2 s per benchmark run),
# BENCH_SUITE_RUNS (50), BENCH_JOBS ($(nproc)).
# Exits non-zero when a dispatch allocated heap memory or a tool failed;
# missed speed targets are reported in summary.txt, not fatal.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
results="$build/bench-results"
repetitions=${BENCH_REPETITIONS:-5}
min_time=${BENCH_MIN_TIME:-0.2}
suite_runs=${BENCH_SUITE_RUNS:-50}
jobs=${BENCH_JOBS:-$(nproc)}
mkdir -p "$results"

cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j "$jobs" --target bench_dispatch bench_dispatch_count \
  bench_empty_suite bench_record bt_conformance bt_sim_hal >/dev/null

echo "== dispatch, trace and semaphore benchmarks"
# Repetitions in random order, so that a noisy moment hits both sides.
"$build/bench/bench_dispatch" --benchmark_repetitions="$repetitions" \
  --benchmark_enable_random_interleaving=true --benchmark_min_time="$min_time" \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$results/dispatch.json" --benchmark_out_format=json

echo "== instructions per dispatch (callgrind)"
bench/callgrind-dispatch.sh "$build" | tee "$results/callgrind.txt"

echo "== whole suite against an empty GoogleTest binary (hyperfine)"
env -u BT_HAL_MODULE hyperfine -N --warmup 5 --runs "$suite_runs" \
  --export-json "$results/suite.json" \
  -n empty_suite "$build/bench/bench_empty_suite" \
  -n bt_conformance "$build/bt_conformance"

echo "== 1000 repeats of the suite"
time_of() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }'
}
suite_1000=$(env -u BT_HAL_MODULE GTEST_BRIEF=1 bash -c "$(declare -f time_of); time_of '$build/bt_conformance' --gtest_repeat=1000")
empty_1000=$(GTEST_BRIEF=1 bash -c "$(declare -f time_of); time_of '$build/bench/bench_empty_suite' --gtest_repeat=1000")
printf 'bt_conformance --gtest_repeat=1000: %s s\nbench_empty_suite --gtest_repeat=1000: %s s\n' \
  "$suite_1000" "$empty_1000" | tee "$results/repeat1000.txt"

python3 - "$results" <<'PY' | tee "$results/summary.txt"
import json, sys, os
results = sys.argv[1]
bench = json.load(open(os.path.join(results, "dispatch.json")))
median = {}
counters = {}
for b in bench["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name = b["run_name"]
    median[name] = b["real_time"] if "Threads" in name else b["cpu_time"]
    if "items_per_second" in b:
        counters[name] = b["items_per_second"]

def ratio(a, b):
    return median[a] / median[b]

print("Ratios to the same-run baseline (medians of %d repetitions)" % bench["benchmarks"][0].get("repetitions", 0))
print()
print("Dispatch, single thread, tracing off (time per dispatch):")
for n in (0, 1, 8, 64):
    base = "BM_Dispatch/baseline/%d" % n
    for kind in ("adapter", "gatt"):
        ours = "BM_Dispatch/%s/%d" % (kind, n)
        if ours in median and base in median:
            r = ratio(ours, base)
            target = "  (target <= 1.50x: %s)" % ("met" if r <= 1.5 else "MISSED") if n == 1 else ""
            print("  %-8s %2d observers: %.2fx  (%.1f ns vs %.1f ns)%s" % (kind, n, r, median[ours], median[base], target))
print()
print("Dispatch, 8 threads at once (throughput relative to the baseline's):")
for n in (1, 8):
    base = "BM_DispatchThreads/baseline/%d/real_time/threads:8" % n
    for kind in ("adapter", "gatt"):
        ours = "BM_DispatchThreads/%s/%d/real_time/threads:8" % (kind, n)
        if ours in counters and base in counters:
            r = counters[ours] / counters[base]
            print("  %-8s %2d observers: %.2fx the baseline's throughput (%s)" % (kind, n, r, "not below" if r >= 1.0 else "BELOW"))
print()
allocs = [b for b in bench["benchmarks"] if b.get("aggregate_name") == "median" and "allocs_per_dispatch" in b]
worst = max((b["allocs_per_dispatch"] for b in allocs), default=0.0)
print("Heap allocations per dispatch (tracing off): max %.3f over %d cases (target 0: %s)" % (worst, len(allocs), "met" if worst == 0 else "MISSED"))
print()
r = ratio("BM_TraceDisabled", "BM_TraceVerbosityTest")
print("Disabled trace line VLOG(2) with arguments vs the bare verbosity test: %.2fx (%.2f ns vs %.2f ns)" % (r, median["BM_TraceDisabled"], median["BM_TraceVerbosityTest"]))
r = ratio("BM_SemaphoreHandoff/real_time", "BM_EventfdHandoff/real_time")
print("Semaphore ping-pong vs raw eventfd ping-pong: %.2fx (%.0f ns vs %.0f ns per round trip; target <= 1.20x: %s)" % (r, median["BM_SemaphoreHandoff/real_time"], median["BM_EventfdHandoff/real_time"], "met" if r <= 1.2 else "MISSED"))
print()
print("Instructions per dispatch (callgrind, 1 observer):")
for line in open(os.path.join(results, "callgrind.txt")):
    print("  " + line.rstrip())
print()
suite = json.load(open(os.path.join(results, "suite.json")))
med = {r["command"]: r["median"] for r in suite["results"]}
e, s = med["empty_suite"], med["bt_conformance"]
print("Whole suite (hyperfine medians): bt_conformance %.1f ms, empty suite %.1f ms: %.2fx, +%.1f ms (target <= +10 ms: %s)" % (s * 1e3, e * 1e3, s / e, (s - e) * 1e3, "met" if s - e <= 0.010 else "MISSED"))
rep = {}
for line in open(os.path.join(results, "repeat1000.txt")):
    name, value = line.rsplit(":", 1)
    rep[name.split()[0]] = float(value.split()[0])
t, te = rep["bt_conformance"], rep["bench_empty_suite"]
print("1000 repeats: bt_conformance %.2f s, empty suite %.2f s: %.1fx (target < 15 s: %s)" % (t, te, t / te if te else float("inf"), "met" if t < 15 else "MISSED"))
PY

echo "== the HAL boundary: one callback, recording off and on"
"$build/bench/bench_record" --benchmark_repetitions="$repetitions" \
  --benchmark_enable_random_interleaving=true --benchmark_min_time="$min_time" \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$results/record.json" --benchmark_out_format=json >/dev/null
record_dir="$results/record-run"
rm -rf "$record_dir"
env -u BT_HAL_MODULE hyperfine -N --warmup 5 --runs "$suite_runs" \
  --export-json "$results/record-suite.json" \
  -n recording_off "$build/bt_conformance" \
  -n recording_on "env BT_RECORD_DIR=$record_dir BT_REPORT_HTML=$record_dir/report.html $build/bt_conformance" \
  >/dev/null
python3 - "$results" <<'PY' | tee "$results/record-summary.txt"
import json, os, sys
results = sys.argv[1]
med = {b["run_name"]: b["cpu_time"] for b in json.load(open(os.path.join(results, "record.json")))["benchmarks"]
       if b.get("aggregate_name") == "median"}
print("One callback to one observer, tracing off (medians):")
for kind in ("adapter", "gatt"):
    d, b, r = (med["BM_Callback/%s/%s" % (kind, p)] for p in ("direct", "boundary", "recording"))
    print("  %-7s direct %.2f ns; through the boundary, recording off %.2f ns (+%.2f ns, %.2fx); recording on %.0f ns (%.0fx)"
          % (kind, d, b, b - d, b / d, r, r / d))
suite = {r["command"]: r["median"] for r in json.load(open(os.path.join(results, "record-suite.json")))["results"]}
off, on = suite["recording_off"], suite["recording_on"]
print("Whole suite (hyperfine medians): recording off %.1f ms, on %.1f ms (+%.1f ms)" % (off * 1e3, on * 1e3, (on - off) * 1e3))
PY
