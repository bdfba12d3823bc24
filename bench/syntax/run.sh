#!/usr/bin/env bash
# Runs the syntax benchmarks (peers in the same run) and prints our time over each peer's.
set -euo pipefail
build=${1:-build-bench}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/syntax/syntax_bench" --benchmark_format=console --benchmark_out="$out" \
  --benchmark_out_format=json
python3 - "$out" <<'PY'
import json, sys
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    parts = b["name"].split("/")
    key = parts[0] + ("/" + parts[1] if len(parts) > 1 and parts[1].isdigit() else "")
    runs[key] = b
def t(n):
    b = runs.get(n)
    return b["real_time"] if b and not b.get("error_occurred") else None
for group in ("OpenAndListPages", "ResolveAllObjStm"):
    ours = t(f"BM_{group}_Ours")
    for peer in ("MutoolInfo", "QpdfNpages"):
        p = t(f"BM_{group}_{peer}")
        if ours and p:
            print(f"{group}: ours / {peer} = {ours / p:.2f} (below 1 means faster)")
books = ("12,075 pages, object streams", "12,075 pages, no object streams",
         "60,000 objects, object streams")
for i, label in enumerate(books):
    ours = t(f"BM_OpenBook_Ours/{i}")
    for peer in ("MutoolInfo", "QpdfNpages"):
        p = t(f"BM_OpenBook_{peer}/{i}")
        if ours and p:
            print(f"OpenBook {label}: ours / {peer} = {ours / p:.2f} (target 0.5 or less against qpdf)")
for n in ("BM_Flate_FilterChain", "BM_Flate_OwnInflater"):
    a, z = t(n), t("BM_Flate_ZlibDirect")
    if a and z:
        print(f"{n[3:]}: zlib time / ours = {z / a:.2f}")
PY
