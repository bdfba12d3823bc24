#!/usr/bin/env bash
# Runs the object-layer benchmarks (peers in the same run) and prints our time over each peer's.
set -euo pipefail
build=${1:-build-bench}
python3 - "$build/bench/cos/cos_bench" "$(cd "$(dirname "$0")/.." && pwd)" <<'PY'
import sys
sys.path.insert(0, sys.argv[2])
from peer_ratios import run_times, print_ratio
times = run_times(sys.argv[1])
for group in ("LoadAllObjStm", "LoadAllPages"):
    for peer in ("MutoolShowGrep", "QpdfJson"):
        print_ratio(times, group, f"BM_{group}_Ours", f"BM_{group}_{peer}", peer)
PY
