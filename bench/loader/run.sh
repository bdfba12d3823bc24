#!/usr/bin/env bash
# Runs the loader benchmarks (peers in the same run) and prints our time over each peer's.
set -euo pipefail
build=${1:-build-bench}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/loader/loader_bench" --benchmark_format=console --benchmark_out="$out" \
  --benchmark_out_format=json
python3 - "$out" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def t(n):
    b = runs.get(n)
    return b["real_time"] if b and not b.get("error_occurred") else None
for group in ("ObjStm", "Pages"):
    for threads in ("1", "2"):
        ours = t(f"BM_{group}_Ours{threads}")
        for peer in ("QpdfJson", "MutoolShowGrep"):
            p = t(f"BM_{group}_{peer}")
            if ours and p:
                print(f"{group}, {threads} thread(s): ours / {peer} = {ours / p:.2f} (below 1 means faster)")
PY
