#!/usr/bin/env bash
# Times the scanner against reference tools on generated corpora, in one run, warm cache:
#
#   1. first scan of ~1.1 GiB in 5,000 files, 2 workers, against
#      find ROOT -type f -print0 | xargs -0 -P2 -n 64 sha256sum, and against the machine's
#      hashing limit: the corpus's bytes over the SHA-256 throughput of both cores in memory,
#      `openssl speed -evp sha256 -bytes 1048576 -multi 2`, measured in the same run
#   2. rescan of 100,000 unchanged small files (nothing hashed), against
#      find ROOT -type f -printf '%s %T@\n'
#   3. peak resident memory of the first scan of the 100,000 files (/usr/bin/time -v)
#
# Usage: bench/scan_compare.sh [RUNNER]   (default build/scan-release/src/cli/mirevo-runner,
# built with -DCMAKE_BUILD_TYPE=Release -DMIREVO_TESTS=OFF). Needs hyperfine and python3.
# The corpora live in a temporary directory under /tmp, removed at the end.
set -euo pipefail

cd "$(dirname "$0")/.."
runner=$(realpath "${1:-build/scan-release/src/cli/mirevo-runner}")
[ -x "$runner" ] || { echo "no runner at $runner" >&2; exit 2; }
command -v hyperfine >/dev/null || { echo "hyperfine not found" >&2; exit 2; }

work=$(mktemp -d /tmp/mirevo-scan-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
big=$work/big
small=$work/small

echo "date: $(date -u +%Y-%m-%dT%H:%MZ)"
echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | xargs)"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "runner: $runner"

python3 bench/make_corpus.py big "$big"
python3 bench/make_corpus.py small "$small"

# A private configuration and index for each corpus.
setup() {  # setup NAME ROOT
  export HOME=$work/home-$1
  unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME
  mkdir -p "$HOME"
  "$runner" init >/dev/null
  "$runner" roots add "$2" >/dev/null
}
data_dir() { echo "$HOME/.local/share/mirevo-runner"; }

ratio() {  # ratio JSON: mean of the first command over the mean of the second, and the medians'
  python3 - "$1" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
print(f"ours {r[0]['mean']:.3f} s ± {r[0]['stddev']:.3f}, reference {r[1]['mean']:.3f} s ± {r[1]['stddev']:.3f}, ratio {r[0]['mean'] / r[1]['mean']:.2f}"
      f" (medians {r[0]['median']:.3f} s and {r[1]['median']:.3f} s, ratio {r[0]['median'] / r[1]['median']:.2f})")
PY
}

echo
echo "== 1. first scan, 5,000 files, $(du -sh "$big" | cut -f1), 2 workers"
setup big "$big"
find "$big" -type f -print0 | xargs -0 cat >/dev/null  # warm the page cache
# Each timed scan starts from an index that holds the root but no file rows.
prepare_big="rm -f $(data_dir)/index.db $(data_dir)/index.db-wal $(data_dir)/index.db-shm && $runner roots add $big >/dev/null"
hyperfine --warmup 1 --runs 5 --export-json "$work/first.json" \
  --prepare "$prepare_big" --command-name ours "$runner scan --workers 2 --json >/dev/null" \
  --prepare true --command-name reference "find $big -type f -print0 | xargs -0 -P2 -n 64 sha256sum >/dev/null"
echo "first scan: $(ratio "$work/first.json")"
bytes=$(find "$big" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
# "sha256  NNNN.NNk": thousands of bytes per second over both processes.
kbps=$(openssl speed -seconds 3 -evp sha256 -bytes 1048576 -multi 2 2>/dev/null | awk '/^sha256/ {sub(/k$/, "", $2); print $2}')
python3 - "$work/first.json" "$bytes" "$kbps" <<'PY'
import json, sys
mean = json.load(open(sys.argv[1]))["results"][0]["mean"]
nbytes, rate = int(sys.argv[2]), float(sys.argv[3]) * 1000
limit = nbytes / rate
print(f"hashing limit: {nbytes} bytes at {rate / 1e9:.2f} GB/s (openssl, 2 processes) = {limit:.3f} s; "
      f"first scan {mean:.3f} s = {mean / limit:.2f} x the limit")
PY

echo
echo "== 2. rescan, 100,000 unchanged files"
setup small "$small"
"$runner" scan --workers 2 --json >/dev/null  # the first scan, not timed
hyperfine --warmup 2 --runs 10 --export-json "$work/rescan.json" \
  --command-name ours "$runner scan --workers 2 --json >/dev/null" \
  --command-name reference "find $small -type f -printf '%s %T@\n' >/dev/null"
echo "rescan: $(ratio "$work/rescan.json")"

echo
echo "== 3. peak memory of the first scan of 100,000 files"
rm -f "$(data_dir)"/index.db*
"$runner" roots add "$small" >/dev/null
/usr/bin/time -v "$runner" scan --workers 2 --json 2>"$work/time.txt" >/dev/null
rss=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$work/time.txt")
wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time.txt")
echo "first scan of 100,000 files: peak RSS $rss KiB ($((rss / 1024)) MiB), wall $wall"

echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
