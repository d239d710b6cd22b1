#!/usr/bin/env bash
# The `watch` command as a user runs it, against the local stand-in backend on 127.0.0.1:
#   1. idle: its CPU time over S seconds and its resident memory, with N files indexed;
#   2. burst: M new files dropped into the root at once: the time until `status` shows all of
#      them announced, and the number of announce batches it took.
#
#   bench/watch_command.sh <mirevo-runner> <mirevo-devcloud> [N=100000] [M=10000] [S=60]
#
# Everything happens in a temporary home under $TMPDIR (default /tmp), removed at the end.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: bench/watch_command.sh <mirevo-runner> <mirevo-devcloud> [files] [burst] [seconds]" >&2
  exit 2
fi
runner=$(realpath "$1")
devcloud=$(realpath "$2")
files=${3:-100000}
burst=${4:-10000}
idle_secs=${5:-60}

work=$(mktemp -d "${TMPDIR:-/tmp}/watch-command.XXXXXX")
devcloud_pid=""
watch_pid=""
cleanup() {
  if [ -n "$watch_pid" ]; then kill -INT "$watch_pid" 2>/dev/null || true; wait "$watch_pid" 2>/dev/null || true; fi
  if [ -n "$devcloud_pid" ]; then kill "$devcloud_pid" 2>/dev/null || true; wait "$devcloud_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work/home
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME MIREVO_ORIGIN
mkdir -p "$HOME"
root=$HOME/photos
log=$HOME/.local/state/mirevo-runner/logs/runner.log

# N distinct small files, 100 per directory.
make_files() {  # dir count prefix
  python3 - "$1" "$2" "$3" <<'PY'
import os, sys
d, n, prefix = sys.argv[1], int(sys.argv[2]), sys.argv[3]
for i in range(n):
    sub = os.path.join(d, "d%04d" % (i // 100))
    if i % 100 == 0:
        os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, "%s%06d.jpg" % (prefix, i)), "w") as f:
        f.write("%s file %d\n" % (prefix, i))
    os.utime(os.path.join(sub, "%s%06d.jpg" % (prefix, i)), (1.6e9, 1.6e9))
PY
}
control() {  # method path [json]
  python3 - "http://127.0.0.1:$port" "$@" <<'PY'
import sys, urllib.request
base, method, path = sys.argv[1:4]
body = sys.argv[4].encode() if len(sys.argv) > 4 else None
req = urllib.request.Request(base + path, data=body, method=method,
                             headers={"Content-Type": "application/json"})
print(urllib.request.urlopen(req, timeout=30).read().decode())
PY
}
await_status() {  # pattern
  until "$runner" status --offline 2>/dev/null | grep -q -- "$1"; do sleep 0.2; done
}
now() { date +%s.%N; }
cpu_secs() {  # pid: user + system CPU seconds
  awk -v t="$(getconf CLK_TCK)" '{ print ($14 + $15) / t }' "/proc/$1/stat"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$runner" init --name bench >/dev/null
mkdir -p "$root"
echo "making $files files..."
make_files "$root" "$files" base
"$runner" roots add "$root" >/dev/null
t0=$(now)
"$runner" scan >/dev/null 2>&1
echo "scan of $files files: $(echo "$(now) - $t0" | bc) s"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$devcloud" --listen "127.0.0.1:$port" >/dev/null 2>&1 &
devcloud_pid=$!
until control GET /control/state >/dev/null 2>&1; do sleep 0.1; done
token=$(control POST /control/runners '{"name":"bench","role":"both"}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["runnerToken"])')
mkdir -p "$HOME/.config/mirevo-runner"
printf '%s\n' "$token" >"$HOME/.config/mirevo-runner/runner.token"
export MIREVO_SERVER=ws://127.0.0.1:$port MIREVO_PROJECT=bench

"$runner" watch >/dev/null 2>&1 &
watch_pid=$!
t0=$(now)
await_status "pending announce: 0 hashes to add"
echo "first announce of $files hashes: $(echo "$(now) - $t0" | bc) s"

# Idle: nothing changes; the watcher should sleep.
sleep 5
c0=$(cpu_secs "$watch_pid")
sleep "$idle_secs"
c1=$(cpu_secs "$watch_pid")
echo "idle CPU over ${idle_secs} s: $(echo "$c1 - $c0" | bc) s"
grep -E '^(VmRSS|VmHWM)' "/proc/$watch_pid/status"

# Burst: M new files prepared outside the root, then moved in at once.
make_files "$work/staging" "$burst" new
batches_before=$(grep -c 'announce: .* adicionados' "$log" || true)
t0=$(now)
mv "$work/staging" "$root/dropped"
await_status "announced: $((files + burst)) hashes"
echo "burst of $burst files until status shows them announced: $(echo "$(now) - $t0" | bc) s"
batches_after=$(grep -c 'announce: .* adicionados' "$log" || true)
echo "announce batches for the burst: $((batches_after - batches_before))"
grep -E 'watch: (batch|announced)' "$log" | tail -n 4
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
