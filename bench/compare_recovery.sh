#!/bin/sh
# Runs the bundle check and the recovery copy beside their references and prints the ratios:
#   verifyBundleAt of 2,000 files, 100 MiB / sha256sum of the same files     (goal <= 1.0)
#   copyRecovery of the same bundle / cp -a + sync into the same file system  (goal <= 1.5)
# Usage (as root): bench/compare_recovery.sh [BUILD_DIR]   (default: build-rel, configured Release)
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$src/build-rel"}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target recovery_verify_bench >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/recovery_verify_bench" --benchmark_out="$out" --benchmark_out_format=json
python3 - "$out" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def ms(name):
    b = runs[name]
    return b["real_time"] * {"ms": 1, "us": 1e-3, "ns": 1e-6, "s": 1e3}[b["time_unit"]]
print()
v, s = ms("BM_VerifyBundleAt2000Files"), ms("BM_Sha256sum2000Files")
print(f"verifyBundleAt 2,000 files: {v:8.1f} ms   sha256sum: {s:8.1f} ms   ratio {v / s:.2f} (goal <= 1.0)")
c, r = ms("BM_CopyRecovery2000Files"), ms("BM_CpASync2000Files")
print(f"copyRecovery 2,000 files:   {c:8.1f} ms   cp -a + sync: {r:8.1f} ms   ratio {c / r:.2f} (goal <= 1.5)")
PY
