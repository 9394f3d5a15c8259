#!/usr/bin/env bash
# Runs a command against the mocked Linux Bluetooth stack on a private bus.
#
#   bluez/testing/run-mock.sh [--params JSON] [--limit SECONDS] [--other-discoverer]
#                             -- COMMAND [ARGS...]
#
# Starts a private dbus-daemon on a socket in a fresh temporary directory,
# the mock (python-dbusmock's bluez5 template with bluez_mock.py's
# extensions; JSON is the template's parameters) owning org.bluez on it, then
# COMMAND with DBUS_SYSTEM_BUS_ADDRESS naming the private bus. COMMAND is
# stopped after SECONDS (default 600). The bus and the mock are stopped and
# reaped on every exit; the directory is removed. --other-discoverer also
# starts other_discoverer.py: a second client that runs a discovery session
# of its own whenever the adapter is on. Exit status: COMMAND's, or
# 2 when the bus or the mock did not come up (their output is shown).
# Example, the conformance suite against the bridge:
#   BT_HAL_MODULE=build/lib/bt_bluez_hal.so bluez/testing/run-mock.sh -- build/bt_conformance
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3
params='{}'
limit=600
other=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --params) params=$2; shift 2 ;;
    --limit) limit=$2; shift 2 ;;
    --other-discoverer) other=1; shift ;;
    --) shift; break ;;
    *) echo "run-mock.sh: unknown option $1 (usage: run-mock.sh [--params JSON] [--limit S] [--other-discoverer] -- COMMAND...)" >&2; exit 2 ;;
  esac
done
[[ $# -gt 0 ]] || { echo "run-mock.sh: no command given" >&2; exit 2; }
for tool in dbus-daemon "$python"; do
  command -v "$tool" >/dev/null || { echo "run-mock.sh: $tool not found (run scripts/setup-deps.sh --tests)" >&2; exit 2; }
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/bt-bluez-mock.XXXXXX")
pids=()
stop_all() {
  local pid i
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  # Bounded: what has not ended after 3 s is killed.
  for i in $(seq 30); do
    local alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [[ $alive == 0 ]] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$dir"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

address="unix:path=$dir/bus"
sed "s|@ADDRESS@|$address|" "$here/bus.conf" >"$dir/bus.conf"
dbus-daemon --nofork --nopidfile --config-file="$dir/bus.conf" >"$dir/bus.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  [[ -S $dir/bus ]] && break
  kill -0 "${pids[0]}" 2>/dev/null || break
  sleep 0.05
done
if [[ ! -S $dir/bus ]]; then
  echo "run-mock.sh: the private bus did not start:" >&2
  cat "$dir/bus.log" >&2
  exit 2
fi
export DBUS_SYSTEM_BUS_ADDRESS=$address

"$python" -m dbusmock --system -t "$here/bluez_mock.py" -p "$params" >"$dir/mock.log" 2>&1 &
pids+=($!)
if ! "$python" "$here/wait_for_name.py" org.bluez 10; then
  echo "run-mock.sh: the mock did not take org.bluez within 10 s; its output:" >&2
  cat "$dir/mock.log" >&2
  exit 2
fi

if [[ $other == 1 ]]; then
  "$python" "$here/other_discoverer.py" >"$dir/other.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q '^ready' "$dir/other.log" 2>/dev/null && break
    sleep 0.05
  done
  if ! grep -q '^ready' "$dir/other.log"; then
    echo "run-mock.sh: the second discovering client did not start; its output:" >&2
    cat "$dir/other.log" >&2
    exit 2
  fi
fi

timeout --kill-after=5 "$limit" "$@"
status=$?
if [[ $status == 124 || $status == 137 ]]; then
  echo "run-mock.sh: $1 did not finish within $limit s" >&2
fi
exit $status
