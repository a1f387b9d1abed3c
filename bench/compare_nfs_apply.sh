#!/bin/sh
# nfs_apply of 256 folders end to end beside the same rendered scripts run alone through /bin/sh,
# in one run inside the simulated macOS host, and the ratio the release process watches
# (goal <= 1.1: the helper's own share at most a tenth of what the scripts take).
# Usage (as root): bench/compare_nfs_apply.sh [BUILD_DIR] [benchmark flags...]
#   (default BUILD_DIR: build-rel, configured Release)
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$src/build-rel"}
[ $# -gt 0 ] && shift
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target nfs_apply_bench qm-sim >/dev/null
build=$(cd "$build" && pwd)
out="$build/bench/nfs_apply_bench.json"
QM_BUILD_DIR=$build "$src/sim/qm-sim" run --bind "$src" --bind "$build" -- \
  /bin/sh -c '"$0" --benchmark_out=/tmp/nfs.json --benchmark_out_format=json \
    --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true "$@" && cat /tmp/nfs.json' \
  "$build/bench/nfs_apply_bench" "$@" >"$out.all"
# The benchmark's console table comes first; the JSON document is the rest.
python3 - "$out.all" <<'PY'
import json, sys
text = open(sys.argv[1]).read()
table, doc = text[:text.index("\n{") + 1], text[text.index("\n{") + 1:]
print(table, end="")
runs = {b["name"]: b for b in json.loads(doc)["benchmarks"]}
def ms(name):
    b = runs[name + "_median"]
    return b["real_time"] * {"ms": 1, "us": 1e-3, "ns": 1e-6, "s": 1e3}[b["time_unit"]]
a, s = ms("BM_NfsApply256/min_time:3.000/real_time"), ms("BM_RenderedScripts256/min_time:3.000/real_time")
print()
print(f"nfs_apply, 256 folders: {a:8.1f} ms   the same scripts through /bin/sh: {s:8.1f} ms   "
      f"ratio {a / s:.3f} (goal <= 1.1)")
PY
rm -f "$out.all"
