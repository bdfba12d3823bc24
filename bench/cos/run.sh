#!/usr/bin/env bash
# Runs the object-layer benchmarks (peers in the same run) and prints our time over each peer's.
set -euo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")/.." && pwd)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/cos/cos_bench" --benchmark_format=console --benchmark_out="$out" \
  --benchmark_out_format=json
python3 - "$out" "$here" <<'PY'
import sys
sys.path.insert(0, sys.argv[2])
from peer_ratios import load_times, print_ratio
times = load_times(sys.argv[1])
for group in ("LoadAllObjStm", "LoadAllPages"):
    for peer in ("MutoolShowGrep", "QpdfJson"):
        print_ratio(times, group, f"BM_{group}_Ours", f"BM_{group}_{peer}", peer)
PY
