#!/usr/bin/env bash
# bench/auto_import/run.sh BUILD_DIR [BASELINE_BUILD_DIR]: the folder scan and its peers on the
# same 100,020-entry home folder, interleaved repetitions (five, or $OV_BENCH_REPS): find +
# sha256sum, and the fair peer that also reads the text it would classify (pdftotext -l 2 of
# each PDF, the text part of each Word and PowerPoint file). Prints the median wall times, the
# ratios of ours to each peer and our peak memory; with a baseline build (its scan bench), its
# scan runs in the same rounds, for a before/after. Where strace is installed, the scan's stat
# and open calls follow.
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
baseline=${2:+$(cd "$2" && pwd)}
work=$(mktemp -d)
tree=$work/tree/home
export OV_SCAN_BENCH_TREE=${OV_SCAN_BENCH_TREE:-$tree}
trap 'rm -rf "$work"' EXIT
bench=bench/auto_import/auto_import_scan_peer_bench
# name binary filter
runs=("after $build/$bench BM_scan_home_100020_entries"
      "find+sha256sum $build/$bench BM_peer_find_sha256sum/"
      "fair-peer $build/$bench BM_peer_find_sha256sum_pdftotext")
[ -n "$baseline" ] && runs+=("before $baseline/$bench BM_scan_home_100020_entries")
# The tree is made once, before any timing.
"$build/$bench" --benchmark_filter=BM_peer_find_sha256sum/ --benchmark_min_time=0 > /dev/null
reps=${OV_BENCH_REPS:-5}
for ((r = 0; r < reps; ++r)); do
  for ((k = 0; k < ${#runs[@]}; ++k)); do
    read -r name bin filter <<< "${runs[(k + r) % ${#runs[@]}]}"
    "$bin" --benchmark_filter="$filter" --benchmark_min_time=0 \
      --benchmark_out="$work/$name.$r.json" --benchmark_out_format=json > /dev/null
  done
done
python3 - "$work" <<'PY'
import glob, json, os, statistics, sys
times, peaks = {}, {}
for path in glob.glob(os.path.join(sys.argv[1], "*.json")):
    name = os.path.basename(path).rsplit(".", 2)[0]
    for b in json.load(open(path))["benchmarks"]:
        times.setdefault(name, []).append(b["real_time"])
        if "peak_above_rest_MiB" in b:
            peaks[name] = max(peaks.get(name, 0), b["peak_above_rest_MiB"])
med = {n: statistics.median(t) for n, t in times.items()}
for n in ("before", "after", "find+sha256sum", "fair-peer"):
    if n in med:
        extra = f"   peak above rest {peaks[n]:.1f} MiB" if n in peaks else ""
        print(f"{n:>15}: median {med[n]:8.0f} ms over {len(times[n])} runs{extra}")
for ours in ("before", "after"):
    if ours in med:
        print(f"{ours} / find+sha256sum = {med[ours] / med['find+sha256sum']:.2f}   "
              f"{ours} / fair peer = {med[ours] / med['fair-peer']:.2f} (target <= 1.5, "
              f"peak <= 64 MiB)")
PY
if command -v strace > /dev/null; then
  strace -f -c -e trace=openat,open,stat,lstat,fstat,newfstatat,statx -o "$work/strace" \
    "$build/$bench" --benchmark_filter=BM_scan_home --benchmark_min_time=0 > /dev/null 2>&1 || true
  cat "$work/strace"
fi
