#!/usr/bin/env bash
# Runs the loader benchmarks (peers in the same run) and prints our time over each peer's, then
# `ovpdf load` beside the same peers on real files (CPU time and peak memory of each process).
set -euo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
python3 - "$build/bench/loader/loader_bench" "$(cd "$here/.." && pwd)" <<'PY'
import sys
sys.path.insert(0, sys.argv[2])
from peer_ratios import run_times, print_ratio
times = run_times(sys.argv[1])
for group in ("ObjStm", "Pages"):
    for threads in ("1", "2"):
        for peer in ("QpdfJson", "MutoolShowGrep"):
            print_ratio(times, f"{group}, {threads} thread(s)", f"BM_{group}_Ours{threads}",
                        f"BM_{group}_{peer}", peer)
PY
python3 "$here/real_files.py" "$build/tools/ovpdf" "${OV_LOADER_REPETITIONS:-5}"
