#!/bin/sh
# Runs the staging and verification benchmarks with their references side by side and prints the
# ratios the release process watches:
#   Verify of a 256 MiB stored executable / `openssl dgst -sha256` of the same file  (goal <= 1.15)
#   stageBundle of 2,000 files, 100 MiB / `unzip -q` + `sync` into the same file system (goal <= 1.2)
# and the peak resident memory of Stage and Verify as the artifact grows to 512 MiB.
# Usage (as root): bench/compare_stage.sh [BUILD_DIR]   (default: build-rel, configured Release)
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$src/build-rel"}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target stage_verify_bench >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/stage_verify_bench" --benchmark_out="$out" --benchmark_out_format=json \
  --benchmark_filter='Stage|Verify|Openssl|Unzip'
python3 - "$out" <<'PY'
import json, sys
runs = {b["name"].split("/real_time")[0].split("/iterations")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def ms(name):
    b = runs[name]
    return b["real_time"] * {"ms": 1, "us": 1e-3, "ns": 1e-6, "s": 1e3}[b["time_unit"]]
print()
v, o = ms("BM_VerifyExecutable/256"), ms("BM_OpensslDgst/256")
print(f"Verify 256 MiB executable: {v:8.1f} ms   openssl dgst: {o:8.1f} ms   ratio {v / o:.2f} (goal <= 1.15)")
s, u = ms("BM_StageBundle2000Files"), ms("BM_UnzipSync2000Files")
print(f"stageBundle 2,000 files:   {s:8.1f} ms   unzip + sync: {u:8.1f} ms   ratio {s / u:.2f} (goal <= 1.2)")
print("peak resident memory (MiB):")
for name, b in runs.items():
    if "peak_rss_MiB" in b:
        print(f"  {name:40s} {b['peak_rss_MiB']:6.1f}")
PY
