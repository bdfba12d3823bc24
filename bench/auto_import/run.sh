#!/usr/bin/env bash
# bench/auto_import/run.sh BUILD_DIR: the folder scan and its peer (find + sha256sum) on the same
# 100,020-entry home folder, five interleaved repetitions each; prints the ratio of the median
# wall times, our peak memory and, where strace is installed, the scan's stat and open calls.
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp --suffix=.json)
tree=$(mktemp -d)/home
export OV_SCAN_BENCH_TREE=$tree
trap 'rm -rf "$out" "$(dirname "$tree")"' EXIT
"$build/bench/auto_import/auto_import_scan_peer_bench" --benchmark_repetitions=${OV_BENCH_REPS:-5} \
  --benchmark_enable_random_interleaving=true --benchmark_counters_tabular=true \
  --benchmark_out="$out" --benchmark_out_format=json
python3 - "$out" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
med = {b["run_name"].split("/")[0]: b for b in runs if b.get("aggregate_name") == "median"}
ours = med.get("BM_scan_home_100020_entries")
peer = med.get("BM_peer_find_sha256sum")
if ours and peer:
    print(f"scan / find+sha256sum (median wall) = {ours['real_time'] / peer['real_time']:.2f} (target <= 1.5)")
    peak = max(b.get("peak_above_rest_MiB", 0) for b in runs
               if b["run_name"] == ours["run_name"] and b.get("run_type") == "iteration")
    print(f"scan peak above rest = {peak:.1f} MiB (target <= 64)")
PY
if command -v strace > /dev/null; then
  strace -f -c -e trace=openat,open,stat,lstat,fstat,newfstatat,statx -o "$out.strace" \
    "$build/bench/auto_import/auto_import_scan_peer_bench" \
    --benchmark_filter=BM_scan_home --benchmark_min_time=0 > /dev/null 2>&1 || true
  cat "$out.strace"
  rm -f "$out.strace"
fi
