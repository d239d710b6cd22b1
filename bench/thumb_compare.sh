#!/usr/bin/env bash
# Thumbnails of the runner's derivation (thumb_bench) against vipsthumbnail on the same files
# and the same bound (800), in one run: wall time (hyperfine) and peak resident memory
# (/usr/bin/time -v, the largest of three runs), with the ratios ours / vipsthumbnail.
# Inputs are generated photograph-like images: a 24-megapixel JPEG (6000x4000), a
# 24-megapixel PNG and a 12-megapixel HEIC (4032x3024, the size phones write).
#
# Usage: bench/thumb_compare.sh [BUILD_DIR]   (default build/release, configured with
#        -DCMAKE_BUILD_TYPE=Release -DMIREVO_TESTS=OFF -DMIREVO_BENCH=ON, target thumb_bench)
# Needs: hyperfine, /usr/bin/time, vipsthumbnail (libvips-tools; scripts/install-deps).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
tb=$(pwd)/$build/bench/thumb_bench
[ -x "$tb" ] || { echo "thumb_compare: $tb missing; build the thumb_bench target" >&2; exit 1; }
command -v vipsthumbnail >/dev/null || { echo "thumb_compare: vipsthumbnail missing" >&2; exit 1; }
work=$(mktemp -d /tmp/mirevo-thumb-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

"$tb" make jpeg 6000 4000 p24.jpg
"$tb" make png 6000 4000 p24.png
"$tb" make heic 4032 3024 p12.heic
ls -l p24.jpg p24.png p12.heic

peak_kib() {  # largest "Maximum resident set size" of three runs of the command
  local max=0 kib
  for _ in 1 2 3; do
    kib=$(/usr/bin/time -v "$@" 2>&1 >/dev/null | awk '/Maximum resident/ {print $6}')
    [ "$kib" -gt "$max" ] && max=$kib
  done
  echo "$max"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for input in p24.jpg p24.png p12.heic; do
  runs=15
  [ "$input" = p12.heic ] && runs=5
  ours="$tb derive $input ours.jpg 800"
  vips="vipsthumbnail $input -s 800 -o vips.jpg[Q=82,strip]"
  hyperfine -N --warmup 2 --runs "$runs" --export-json "$input.json" "$ours" "$vips" >/dev/null
  read -r t_ours t_vips < <(python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))["results"]
print(r[0]["mean"], r[1]["mean"])' "$input.json")
  m_ours=$(peak_kib $ours)
  m_vips=$(peak_kib $vips)
  python3 -c '
import sys
name, to, tv, mo, mv = sys.argv[1], *map(float, sys.argv[2:])
print(f"{name}: time {to*1000:.0f} ms vs {tv*1000:.0f} ms = {to/tv:.2f}x; "
      f"peak RSS {mo:.0f} KiB vs {mv:.0f} KiB = {mo/mv:.2f}x")' "$input" "$t_ours" "$t_vips" "$m_ours" "$m_vips"
done
"$tb" derive p24.jpg scaled.jpg 800
"$tb" derive p24.jpg full.jpg 800 --full-decode
echo "p24.jpg: PSNR of the reduced-DCT-scale thumbnail against the full decode: $("$tb" psnr scaled.jpg full.jpg) dB"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
