#!/usr/bin/env bash
# Several processes sharing the stored state at full count, as in bench/RESULTS.md:
#
#   1. two processes each open and close the index 1,500 times while a third keeps one
#      connection open and writes in a loop: failed opens must be 0
#   2. two processes each change their own setting of config.json 1,500 times (Update) while a
#      third loads it in a loop: failed loads and lost changes must be 0, both settings present
#
# Usage: bench/state_stress.sh [STATE_STRESS] [COUNT]   (default build/test/tests/stress/state_stress,
# built with the tests; COUNT defaults to 1500). Exits non-zero when a run found a failure.
set -euo pipefail

cd "$(dirname "$0")/.."
prog=$(realpath "${1:-build/test/tests/stress/state_stress}")
count=${2:-1500}
[ -x "$prog" ] || { echo "no state_stress at $prog" >&2; exit 2; }

echo "date: $(date -u +%Y-%m-%dT%H:%MZ)"
echo "machine: $(nproc) CPUs, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "program: $prog"
rc=0
"$prog" index "$count" || rc=1
"$prog" config "$count" || rc=1
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $rc
