#!/usr/bin/env bash
# Runs the syntax benchmarks (peers in the same run) and prints our time over each peer's.
set -euo pipefail
build=${1:-build-bench}
python3 - "$build/bench/syntax/syntax_bench" "$(cd "$(dirname "$0")/.." && pwd)" <<'PY'
import sys
sys.path.insert(0, sys.argv[2])
from peer_ratios import run_times, print_ratio
times = run_times(sys.argv[1])
for group in ("OpenAndListPages", "ResolveAllObjStm"):
    for peer in ("MutoolInfo", "QpdfNpages"):
        print_ratio(times, group, f"BM_{group}_Ours", f"BM_{group}_{peer}", peer)
books = ("12,075 pages, object streams", "12,075 pages, no object streams",
         "60,000 objects, object streams")
for i, label in enumerate(books):
    for peer in ("MutoolInfo", "QpdfNpages"):
        print_ratio(times, f"OpenBook {label}", f"BM_OpenBook_Ours/{i}", f"BM_OpenBook_{peer}/{i}",
                    peer, "target 0.5 or less against qpdf")
for n in ("BM_Flate_FilterChain", "BM_Flate_OwnInflater"):
    a, z = times.get(n), times.get("BM_Flate_ZlibDirect")
    if a and z:
        print(f"{n[3:]}: zlib time / ours = {z / a:.2f}")
PY
