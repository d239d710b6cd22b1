#!/usr/bin/env bash
# Streamed upload of one large file (1 GiB by default) to the devcloud's upload endpoint, in one
# run: upload_bench (a blob fetch through the blob request server: index lookup, descriptor
# checks, libcurl PUT with the exact length) against `curl -T` of the same file to the same
# endpoint. Prints each tool's wall time, throughput and peak resident memory (/usr/bin/time).
#
#   bench/upload_compare.sh [BUILD_DIR]   (default build/bench, a Release build with MIREVO_BENCH=ON)
set -euo pipefail
build=${1:-build/bench}
size_mib=${SIZE_MIB:-1024}
runs=${RUNS:-3}
work=$(mktemp -d /var/tmp/upload-compare.XXXXXX)
trap 'kill "$dc_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

"$build/tools/devcloud/mirevo-devcloud" >"$work/devcloud.out" 2>"$work/devcloud.err" &
dc_pid=$!
for _ in $(seq 100); do [ -s "$work/devcloud.out" ] && break; sleep 0.1; done
http=$(head -1 "$work/devcloud.out" | sed 's#^ws#http#')
url=$(curl -sf -X POST -d '{}' "$http/control/uploads" | python3 -c 'import json,sys; print(json.load(sys.stdin)["url"])')

mkdir "$work/root"
head -c "$((size_mib << 20))" /dev/urandom >"$work/root/big.bin"
cat "$work/root/big.bin" >/dev/null  # in the page cache for both tools

measure() {  # name, command...
  local name=$1
  shift
  for i in $(seq "$runs"); do
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null
    read -r secs kib <"$work/time"
    python3 -c "import sys; s=float(sys.argv[1]); print(f'$name run $i: {s:.2f} s, {$size_mib/s:.0f} MiB/s, peak RSS {int(sys.argv[2])//1024} MiB')" "$secs" "$kib"
  done
}
measure ours "$build/bench/upload_bench" "$work/root/big.bin" "${url}ours"
measure 'curl -T' curl -sf -T "$work/root/big.bin" "${url}curl"
curl -sf "$http/control/uploads" | python3 -c '
import json, sys
for u in json.load(sys.stdin)["uploads"]:
    print(u["path"], u["size"], u["status"], u["sha256"][:16], [h[0] for h in u["headers"]])'
