#!/usr/bin/env bash
# Instructions per callback dispatch, counted with callgrind: the layer's
# adapter and GATT dispatch against the bare baseline, one observer each.
# Each kind runs N and 2N dispatches; the difference of the two totals over N
# is the cost of one dispatch, with bring-up and exit cancelled out.
#
#   bench/callgrind-dispatch.sh <build dir> [N] [observers]
# Prints one line per kind and the ratios to the baseline.
set -euo pipefail
build=${1:?usage: $0 <build dir> [N] [observers]}
n=${2:-20000}
observers=${3:-1}
driver="$build/bench/bench_dispatch_count"
[[ -x $driver ]] || { echo "$driver is not built" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

total_instructions() {
  local kind=$1 count=$2 file="$out/callgrind.$1.$2"
  valgrind --tool=callgrind --callgrind-out-file="$file" "$driver" "$kind" "$count" "$observers" \
    >/dev/null 2>"$file.log" || { cat "$file.log" >&2; return 1; }
  # The totals line holds the instruction count of the whole run.
  awk '/^(summary|totals):/ { print $2; exit }' "$file"
}

declare -A per_dispatch
for kind in baseline adapter gatt; do
  one=$(total_instructions "$kind" "$n")
  two=$(total_instructions "$kind" $((2 * n)))
  per_dispatch[$kind]=$(awk -v a="$one" -v b="$two" -v n="$n" 'BEGIN { printf "%.1f", (b - a) / n }')
  printf '%-8s %8s instructions per dispatch (%d observer(s))\n' "$kind" "${per_dispatch[$kind]}" "$observers"
done
for kind in adapter gatt; do
  awk -v k="$kind" -v x="${per_dispatch[$kind]}" -v b="${per_dispatch[baseline]}" \
    'BEGIN { printf "%-8s %.2fx the baseline in instructions\n", k, x / b }'
done
