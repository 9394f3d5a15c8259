#!/usr/bin/env bash
# Runs every benchmark and writes the results, each figure beside the
# baseline measured in the same run, to <build dir>/bench-results/:
#   baseline-disasm.txt  the baseline's dispatch code (must make its call)
#   dispatch.json        Google Benchmark output of bench_dispatch
#   storm.txt            bench_storm: CleanUp during a callback storm, the
#                        worst callback of a real-time HAL thread
#   callgrind.txt        instructions per dispatch (bench/callgrind-dispatch.sh)
#   suite.json           hyperfine: bt_conformance against the empty suite
#   repeat1000.txt       wall time of 1000 repeats of the suite
#   summary.txt          the ratios and goals
#   record.json          Google Benchmark output of bench_record
#   record-suite.json    hyperfine: the suite with recording off and on
#   record-summary.txt   what the HAL boundary and the record cost
#   bluez-devices.json   bench_bluez_devices: devices announced to the bridge
#   bluez-devices-summary.txt  1,000 and 10,000 devices, per-device ratio
#   surface-suite.json   hyperfine: bt_surface against bt_conformance, the
#                        simulated stack's inquiry and ATT timeout shortened
#                        (surface_timers below)
#   surface-default.json hyperfine: bt_surface with the default timers
#   surface.json         bench_surface: the simulated peer's notifications
#                        and read round trips
#   server.json          bench_server: remote reads answered by a local server,
#                        one at a time and with up to 8 awaiting confirmation
#   server-summary.txt   reads answered per second, against the listen round trip
#   surface-summary.txt  surface run / eleven-test run, notifications/s through
#                        the interface layer against the module alone, read
#                        p99 against the listen p99
#   report-memory.txt    peak memory of 1000 repeats with and without the
#                        HTML report, and of a flood of contract warnings
#
#   bench/run-bench.sh [build dir]     (default: build)
# Settings: BENCH_REPETITIONS (5), BENCH_MIN_TIME (0.2 s per benchmark run),
# BENCH_SUITE_RUNS (50), BENCH_JOBS ($(nproc)), BENCH_RESULTS (<build
# dir>/bench-results), BENCH_BUILD (1; 0 uses the build dir as it is).
# BENCH_SMOKE=1 runs every step with the smallest budget that still runs it
# (2 repetitions, 1 ms per benchmark, 2 runs of each command, 10 repeats
# instead of 1000, ...) and installs nothing: its figures mean nothing; it
# shows that the script and every benchmark run to the end (a CTest test
# runs it so).
# Exits non-zero when a dispatch allocated heap memory, when the baseline's
# dispatch makes no indirect call, or when a tool failed; missed goals are
# reported in summary.txt, not fatal.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
results=${BENCH_RESULTS:-$build/bench-results}
smoke=${BENCH_SMOKE:-0}
if [[ $smoke == 1 ]]; then
  repetitions=${BENCH_REPETITIONS:-2}  # medians need two
  min_time=${BENCH_MIN_TIME:-0.001}
  suite_runs=${BENCH_SUITE_RUNS:-2}
  warmup=0 default_runs=2 soak_repeats=10 dispatch_count=200
  flood_warnings=1000
else
  repetitions=${BENCH_REPETITIONS:-5}
  min_time=${BENCH_MIN_TIME:-0.2}
  suite_runs=${BENCH_SUITE_RUNS:-50}
  warmup=5 default_runs=3 soak_repeats=1000 dispatch_count=20000
  flood_warnings=1000000
fi
jobs=${BENCH_JOBS:-$(nproc)}
mkdir -p "$results"

# hyperfine and valgrind come with the hardening set-up; without them the
# benchmarks cannot run, so they are installed first (or the command that
# installs them is printed).
missing=()
for tool in hyperfine valgrind python3; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ] && [[ $smoke == 1 ]]; then
  echo "FAILED: the benchmarks need ${missing[*]}; scripts/setup-deps.sh --tests installs them" >&2
  exit 1
elif [ ${#missing[@]} -gt 0 ]; then
  echo "== installing what the benchmarks need: ${missing[*]}"
  if ! scripts/setup-deps.sh --hardening; then
    echo "FAILED: the benchmarks need ${missing[*]}; run scripts/setup-deps.sh --hardening (as root or with sudo) and then make bench again" >&2
    exit 1
  fi
fi

if [[ ${BENCH_BUILD:-1} != 0 ]]; then
  cmake -S . -B "$build" >/dev/null
  cmake --build "$build" -j "$jobs" --target bench_dispatch bench_dispatch_count \
    bench_storm bench_empty_suite bench_record bench_bluez_devices bench_surface \
    bench_server bench_warning_flood bt_conformance bt_surface bt_sim_hal >/dev/null
fi

echo "== the baseline's dispatch makes a real virtual call (objdump)"
# The baseline's walk must call each observer through its vtable; a compiler
# that could see the sink would test for it and inline its body instead.
objdump -d --no-show-raw-insn -C "$build/bench/bench_dispatch" |
  awk '/<bench::\(anonymous namespace\)::BaselineStateChanged\(int\)>:/,/^$/' \
  >"$results/baseline-disasm.txt"
if ! grep -Eq 'call +\*' "$results/baseline-disasm.txt" ||
   grep -q 'SinkBaselineObserver' "$results/baseline-disasm.txt"; then
  cat "$results/baseline-disasm.txt" >&2
  echo "FAILED: the baseline's dispatch makes no indirect call to its observers" >&2
  exit 1
fi
echo "indirect call present: $(grep -Ec 'call +\*' "$results/baseline-disasm.txt") site(s)"

echo "== dispatch, trace and semaphore benchmarks"
# Repetitions in random order, so that a noisy moment hits both sides.
"$build/bench/bench_dispatch" --benchmark_repetitions="$repetitions" \
  --benchmark_enable_random_interleaving=true --benchmark_min_time="$min_time" \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$results/dispatch.json" --benchmark_out_format=json

echo "== CleanUp during a callback storm; real-time HAL thread (bench_storm)"
"$build/bench/bench_storm" | tee "$results/storm.txt"

echo "== instructions per dispatch (callgrind)"
bench/callgrind-dispatch.sh "$build" "$dispatch_count" | tee "$results/callgrind.txt"

echo "== whole suite against an empty GoogleTest binary (hyperfine)"
env -u BT_HAL_MODULE hyperfine -N --warmup "$warmup" --runs "$suite_runs" \
  --export-json "$results/suite.json" \
  -n empty_suite "$build/bench/bench_empty_suite" \
  -n bt_conformance "$build/bt_conformance"

echo "== $soak_repeats repeats of the suite"
time_of() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }'
}
suite_soak=$(env -u BT_HAL_MODULE GTEST_BRIEF=1 bash -c "$(declare -f time_of); time_of '$build/bt_conformance' --gtest_repeat=$soak_repeats")
empty_soak=$(GTEST_BRIEF=1 bash -c "$(declare -f time_of); time_of '$build/bench/bench_empty_suite' --gtest_repeat=$soak_repeats")
printf 'bt_conformance --gtest_repeat=%s: %s s\nbench_empty_suite --gtest_repeat=%s: %s s\n' \
  "$soak_repeats" "$suite_soak" "$soak_repeats" "$empty_soak" | tee "$results/repeat1000.txt"

python3 - "$results" "$soak_repeats" <<'PY' | tee "$results/summary.txt"
import json, sys, os
results, soak = sys.argv[1], int(sys.argv[2])
bench = json.load(open(os.path.join(results, "dispatch.json")))
median = {}
rate = {}
for b in bench["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name = b["run_name"]
    median[name] = b["real_time"] if "Threads" in name else b["cpu_time"]
    if "items_per_second" in b:
        rate[name] = b["items_per_second"]

def met(ok):
    return "met" if ok else "MISSED"

print("Figures beside their same-run baselines (medians of %d repetitions)" % bench["benchmarks"][0].get("repetitions", 0))
print()
print("Dispatch, one thread, tracing off (time per dispatch; baseline: shared_mutex, vector walk, real virtual calls):")
for n in (1, 8, 64):
    base = "BM_Dispatch/baseline/%d" % n
    for kind in ("adapter", "gatt"):
        ours = "BM_Dispatch/%s/%d" % (kind, n)
        if ours in median and base in median:
            goal = "  (goal <= 1000 ns: %s)" % met(median[ours] <= 1000) if n == 64 else ""
            print("  %-8s %2d observers: %.2fx  (%.1f ns vs %.1f ns)%s" % (kind, n, median[ours] / median[base], median[ours], median[base], goal))
print()
print("Aggregate callbacks per second, 8 HAL threads dispatching at once:")
for n in (1, 8):
    base = "BM_DispatchThreads/baseline/%d/real_time/threads:8" % n
    for kind in ("adapter", "gatt"):
        ours = "BM_DispatchThreads/%s/%d/real_time/threads:8" % (kind, n)
        if ours in rate and base in rate:
            print("  %-8s %d observer(s): %.2f M/s, %.2fx the baseline's %.2f M/s  (goal >= 1 M/s: %s)" % (kind, n, rate[ours] / 1e6, rate[ours] / rate[base], rate[base] / 1e6, met(rate[ours] >= 1e6)))
print()
allocs = [b for b in bench["benchmarks"] if b.get("aggregate_name") == "median" and "allocs_per_dispatch" in b]
worst = max((b["allocs_per_dispatch"] for b in allocs), default=0.0)
print("Heap allocations per dispatch (tracing off): max %.3f over %d cases (goal 0: %s)" % (worst, len(allocs), met(worst == 0)))
print()
storm = {}
for line in open(os.path.join(results, "storm.txt")):
    key, _, value = line.partition(":")
    storm[key.strip()] = value.strip()
if "cleanup_storm_p99_us" in storm:
    p99 = float(storm["cleanup_storm_p99_us"])
    print("CleanUp during an 8-thread callback storm: p50 %s us, p99 %.0f us, worst %s us; p99 %sx a quiet CleanUp's (%s us)  (goal p99 <= 10 ms: %s)" % (storm["cleanup_storm_p50_us"], p99, storm["cleanup_storm_max_us"], storm["cleanup_storm_p99_ratio"], storm["cleanup_quiet_p99_us"], met(p99 <= 10000)))
if "realtime_changing_worst_us" in storm:
    w = float(storm["realtime_changing_worst_us"])
    print("SCHED_FIFO HAL thread, test thread changing observers on its CPU: worst callback %.0f us (p99 %s us), %sx its worst with the test thread idle (%s us)  (goal <= 1 ms: %s)" % (w, storm["realtime_changing_p99_us"], storm["realtime_worst_ratio"], storm["realtime_idle_worst_us"], met(w <= 1000)))
elif "realtime" in storm:
    print("SCHED_FIFO HAL thread: " + storm["realtime"])
print()
r = median["BM_TraceDisabled"] / median["BM_TraceVerbosityTest"]
print("Disabled trace line VLOG(2) with arguments vs the bare verbosity test: %.2fx (%.2f ns vs %.2f ns)" % (r, median["BM_TraceDisabled"], median["BM_TraceVerbosityTest"]))
r = median["BM_SemaphoreHandoff/real_time"] / median["BM_EventfdHandoff/real_time"]
print("Semaphore ping-pong vs raw eventfd ping-pong: %.2fx (%.0f ns vs %.0f ns per round trip; goal <= 1.20x: %s)" % (r, median["BM_SemaphoreHandoff/real_time"], median["BM_EventfdHandoff/real_time"], met(r <= 1.2)))
t0 = median["BM_ObserverToggle/parked:0/prior:0"]
t1 = median["BM_ObserverToggle/parked:1/prior:0"]
t2 = median["BM_ObserverToggle/parked:1/prior:40000"]
print("Observer remove+add with a walk held open: %.2fx the first toggle's cost after 40,000 toggles (%.0f ns vs %.0f ns; goal <= 1.5x: %s); %.2fx a toggle with no walk running (%.0f ns)" % (t2 / t1, t2, t1, met(t2 / t1 <= 1.5), t1 / t0, t0))
print()
print("Instructions per dispatch (callgrind, 1 observer; no goal):")
for line in open(os.path.join(results, "callgrind.txt")):
    print("  " + line.rstrip())
print()
suite = json.load(open(os.path.join(results, "suite.json")))
med = {r["command"]: r["median"] for r in suite["results"]}
e, s = med["empty_suite"], med["bt_conformance"]
print("Whole suite (hyperfine medians): bt_conformance %.1f ms, empty suite with glog %.1f ms: %.2fx, +%.1f ms (goal <= +10 ms: %s)" % (s * 1e3, e * 1e3, s / e, (s - e) * 1e3, met(s - e <= 0.010)))
rep = {}
for line in open(os.path.join(results, "repeat1000.txt")):
    name, value = line.rsplit(":", 1)
    rep[name.split()[0]] = float(value.split()[0])
t, te = rep["bt_conformance"], rep["bench_empty_suite"]
print("%d repeats: bt_conformance %.2f s, empty suite %.2f s: %.1fx (goal for 1000 < 15 s: %s)" % (soak, t, te, t / te if te else float("inf"), met(t * 1000 / soak < 15)))
PY

echo "== the HAL boundary: one callback, recording off and on"
"$build/bench/bench_record" --benchmark_repetitions="$repetitions" \
  --benchmark_enable_random_interleaving=true --benchmark_min_time="$min_time" \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$results/record.json" --benchmark_out_format=json >/dev/null
record_dir="$results/record-run"
rm -rf "$record_dir"
env -u BT_HAL_MODULE hyperfine -N --warmup "$warmup" --runs "$suite_runs" \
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
    d, b, r = (med["BM_Callback/%s_%s" % (kind, p)] for p in ("direct", "boundary", "recording"))
    print("  %-7s direct %.2f ns; through the boundary, recording off %.2f ns (+%.2f ns, %.2fx); recording on %.0f ns (%.0fx)"
          % (kind, d, b, b - d, b / d, r, r / d))
suite = {r["command"]: r["median"] for r in json.load(open(os.path.join(results, "record-suite.json")))["results"]}
off, on = suite["recording_off"], suite["recording_on"]
print("Whole suite (hyperfine medians): recording off %.1f ms, on %.1f ms (+%.1f ms)" % (off * 1e3, on * 1e3, (on - off) * 1e3))
PY

echo "== the bridge to the Linux stack: a flood of devices"
"$build/bench/bench_bluez_devices" --benchmark_repetitions="$repetitions" \
  --benchmark_min_time="$min_time" --benchmark_report_aggregates_only=true \
  --benchmark_out="$results/bluez-devices.json" --benchmark_out_format=json >/dev/null
python3 - "$results" <<'PY' | tee "$results/bluez-devices-summary.txt"
import json, os, sys
results = sys.argv[1]
med = {b["run_name"]: b for b in json.load(open(os.path.join(results, "bluez-devices.json")))["benchmarks"]
       if b.get("aggregate_name") == "median"}
small, large = med["BM_DevicesAdded/1000"], med["BM_DevicesAdded/10000"]
to_us = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
per_small = small["cpu_time"] * to_us[small["time_unit"]] / 1000
per_large = large["cpu_time"] * to_us[large["time_unit"]] / 10000
ratio = per_large / per_small
print("Devices announced to the bridge (medians): 10,000 in %.1f ms, %.2f us each; 1,000: %.2f us each; "
      "per-device ratio %.2f (linear: about 1; goal <= 2: %s)"
      % (per_large * 10000 / 1e3, per_large, per_small, ratio, "met" if ratio <= 2 else "MISSED"))
PY

echo "== the surface suite against the eleven tests; the simulated peer"
# Two surface checks wait out a timer of the simulated radio by design: the
# inquiry that ends by itself (2 s by default) and the ATT timeout of an
# unanswered request (1 s). The goal's run shortens both through the
# simulated stack's settings; the eleven tests run with the defaults. The
# surface run with the default timers is measured too (a few runs: seconds
# each) and quoted beside it.
surface_timers="BT_SIM_INQUIRY_MS=20 BT_SIM_ATT_TIMEOUT_MS=50"
env -u BT_HAL_MODULE hyperfine -N --warmup "$((warmup > 3 ? 3 : warmup))" --runs "$suite_runs" \
  --export-json "$results/surface-suite.json" \
  -n bt_conformance "$build/bt_conformance" \
  -n bt_surface "env $surface_timers $build/bt_surface"
env -u BT_HAL_MODULE hyperfine -N --warmup "$((warmup > 1 ? 1 : warmup))" --runs "$default_runs" \
  --export-json "$results/surface-default.json" \
  -n bt_surface_default "$build/bt_surface" >/dev/null
BT_HAL_MODULE="$build/lib/bt_sim_hal.so" "$build/bench/bench_surface" \
  --benchmark_repetitions="$repetitions" --benchmark_min_time="$min_time" \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$results/surface.json" --benchmark_out_format=json >/dev/null
python3 - "$results" "$surface_timers" "$default_runs" <<'PY' | tee "$results/surface-summary.txt"
import json, os, sys
results, timers, default_runs = sys.argv[1], sys.argv[2], sys.argv[3]
runs = {r["command"]: r for r in json.load(open(os.path.join(results, "surface-suite.json")))["results"]}
eleven, surface = runs["bt_conformance"]["median"], runs["bt_surface"]["median"]
ratio = surface / eleven
print("Surface run (%s) against the eleven-test run (default settings), hyperfine medians: %.1f ms vs %.1f ms, %.2fx (goal <= 3x: %s)"
      % (timers, surface * 1e3, eleven * 1e3, ratio, "met" if ratio <= 3 else "MISSED"))
default = json.load(open(os.path.join(results, "surface-default.json")))["results"][0]["median"]
print("Surface run with the default timers (2 s inquiry, 1 s ATT timeout), median of %s: %.0f ms, %.0fx the eleven-test run"
      % (default_runs, default * 1e3, default / eleven))
med = {b["run_name"]: b for b in json.load(open(os.path.join(results, "surface.json")))["benchmarks"]
       if b.get("aggregate_name") == "median"}
rate = med["BM_PeerNotifications/layer/real_time"]["items_per_second"]
alone = med["BM_PeerNotifications/module/real_time"]["items_per_second"]
print("Notifications from the simulated peer's thread through the boundary and the interface layer to an observer (median): "
      "%.0f/s (goal >= 100,000/s: %s); for reading, the same notifications to the module's own C notify_cb: %.0f/s (%.2fx; "
      "not a bound: a receiver that returns sooner lets the module's delivery thread sleep between notifications)"
      % (rate, "met" if rate >= 100000 else "MISSED", alone, rate / alone))
read, listen = med["BM_ReadRoundTrip/real_time"], med["BM_ListenRoundTrip/real_time"]
print("Read round trip p99 %.1f us (p50 %.1f us), %.2fx the listen round trip's p99 %.1f us (same scheduler, no ATT)"
      % (read["p99_us"], read["p50_us"], read["p99_us"] / listen["p99_us"], listen["p99_us"]))
PY

echo "== memory: $soak_repeats repeats with and without the HTML report; a flood of contract warnings"
"$build/bench/bench_warning_flood" "$flood_warnings" >"$results/warning-flood.txt" 2>/dev/null
python3 - "$build" "$results" "$soak_repeats" <<'PY' | tee "$results/report-memory.txt"
import os, subprocess, sys, tempfile
build, results, soak = sys.argv[1], sys.argv[2], sys.argv[3]

def peak_kb(extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("BT_", "GTEST_", "GLOG_"))}
    env.update(extra)
    env["GTEST_BRIEF"] = "1"
    with open(os.devnull, "wb") as null:
        child = subprocess.Popen([os.path.join(build, "bt_conformance"), "--gtest_repeat=" + soak],
                                 env=env, stdout=null, stderr=null)
        _, status, usage = os.wait4(child.pid, 0)
    if status != 0:
        sys.exit("bt_conformance --gtest_repeat=%s failed (wait status %d) with %s" % (soak, status, extra))
    return usage.ru_maxrss

with tempfile.TemporaryDirectory() as tmp:
    report = os.path.join(tmp, "report.html")
    without = peak_kb({})
    with_report = peak_kb({"BT_REPORT_HTML": report})
    size = os.path.getsize(report)
ratio = with_report / without
print("%s repeats, peak RSS: with the HTML report %.1f MB, without %.1f MB: %.2fx (goal <= 2x: %s); report file %.1f MB"
      % (soak, with_report / 1024, without / 1024, ratio, "met" if ratio <= 2 else "MISSED", size / 1e6))
flood = {}
for line in open(os.path.join(results, "warning-flood.txt")):
    key, _, value = line.partition(":")
    flood[key.strip()] = int(value)
small = flood.pop("warnings_100_rss_growth_kb")
(key, large), = flood.items()
n = key.split("_")[1]
print("Contract warnings in one test, growth of peak RSS: %s warnings %.1f MB, 100 warnings %.1f MB (kept in memory: at most 100 per test, the rest counted)"
      % (n, large / 1024, small / 1024))
PY

echo "== a local GATT server answering the simulated remote central's reads"
BT_HAL_MODULE="$build/lib/bt_sim_hal.so" "$build/bench/bench_server" \
  --benchmark_repetitions="$repetitions" --benchmark_min_time="$min_time" \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$results/server.json" --benchmark_out_format=json >/dev/null
python3 - "$results" <<'PY' | tee "$results/server-summary.txt"
import json, os, sys
med = {b["run_name"]: b for b in json.load(open(os.path.join(sys.argv[1], "server.json")))["benchmarks"]
       if b.get("aggregate_name") == "median"}
listen = med["BM_ListenBaseline/real_time"]["items_per_second"]
for n, what in ((1, "one at a time, each awaited to its confirmation"),
                (8, "up to 8 awaiting their confirmation")):
    reads = med["BM_ServerReadsAnswered/in_flight:%d/real_time" % n]["items_per_second"]
    print("Remote reads answered through request_read/send_response, %s (median): %.0f/s (goal >= 20,000/s: %s), "
          "%.2fx the listen round trips of the same run (%.0f/s)"
          % (what, reads, "met" if reads >= 20000 else "MISSED", reads / listen, listen))
PY
