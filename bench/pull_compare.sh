#!/usr/bin/env bash
# Pulls against the plain tools, in one run: 200 files of 5 MiB served by the devcloud on
# loopback and fetched 3 at a time by
#   - `mirevo-runner pull`: the whole command from a fresh index (lock, hello, announce, the
#     wanted list in pages of 100, destination search, free-space check, verified downloads,
#     recording and the announce after each page);
#   - pull_fetch: the verified downloads alone (Download: part file, streamed SHA-256, size
#     check, fsync, no-replace rename);
#   - `xargs -P3 curl` followed by `sha256sum` of the results.
# Prints hyperfine's figures and the ratios.
#
#   bench/pull_compare.sh [BUILD_DIR]   (default build/bench, a Release build with MIREVO_BENCH=ON)
set -euo pipefail
build=${1:-build/bench}
count=${COUNT:-200}
size=${SIZE:-$((5 << 20))}
work=$(mktemp -d /var/tmp/pull-compare.XXXXXX)
trap 'kill "$dc_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

"$build/tools/devcloud/mirevo-devcloud" >"$work/devcloud.out" 2>"$work/devcloud.err" &
dc_pid=$!
for _ in $(seq 100); do [ -s "$work/devcloud.out" ] && break; sleep 0.1; done
http=$(head -1 "$work/devcloud.out" | sed 's#^ws#http#')

python3 - "$count" "$size" >"$work/request.json" <<'PY'
import json, sys
n, size = int(sys.argv[1]), int(sys.argv[2])
print(json.dumps({"items": [{"name": f"f{i:04}.bin", "randomSize": size, "seed": i + 1}
                            for i in range(n)]}))
PY
curl -sf -X POST --data-binary @"$work/request.json" "$http/control/wanted" >"$work/items.json"
python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
items = json.load(open(f"{work}/items.json"))["items"]
with open(f"{work}/manifest", "w") as m, open(f"{work}/urls", "w") as u, \
     open(f"{work}/sums", "w") as s:
    for it in items:
        m.write(f"{it['url']} {it['sha256']} {it['size']} {it['name']}\n")
        u.write(f"{it['url']} {it['name']}\n")
        s.write(f"{it['sha256']}  {it['name']}\n")
PY

# A paired runner whose inbox is a root, set up in $work/home and kept as home.template: each
# run starts again from a copy of it at the same place, so every run downloads everything.
runner="$PWD/$build/src/cli/mirevo-runner"
token=$(curl -sf -X POST --data '{"name":"bench","platform":"linux/amd64","role":"both"}' \
  "$http/control/runners" | python3 -c 'import json,sys; print(json.load(sys.stdin)["runnerToken"])')
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_DATA_HOME="$work/home/.local/share" XDG_STATE_HOME="$work/home/.local/state" \
  MIREVO_SERVER=$(head -1 "$work/devcloud.out") MIREVO_PROJECT=bench
mkdir -p "$HOME"
"$runner" init --name bench >/dev/null
"$runner" config inbox "$HOME/inbox" >/dev/null
printf '%s\n' "$token" >"$XDG_CONFIG_HOME/mirevo-runner/runner.token"
cp -a "$work/home" "$work/home.template"

cd "$work"
hyperfine --runs "${RUNS:-5}" --export-json "$work/result.json" \
  --prepare 'rm -rf ours theirs home; mkdir ours theirs; cp -a home.template home' \
  -n pull "$runner pull" \
  -n ours "$OLDPWD/$build/bench/pull_fetch manifest ours" \
  -n 'xargs -P3 curl + sha256sum' \
  "xargs -P3 -L1 sh -c 'curl -sf -o theirs/\$1 \$0' <urls && cd theirs && sha256sum -c --quiet ../sums"
python3 - "$work/result.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
theirs = r["xargs -P3 curl + sha256sum"]["mean"]
print(f"ratio pull / reference: {r['pull']['mean'] / theirs:.2f}")
print(f"ratio pull_fetch / reference: {r['ours']['mean'] / theirs:.2f}")
PY
