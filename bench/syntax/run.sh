#!/usr/bin/env bash
# Runs the syntax benchmarks (peers in the same run) and prints our time over each peer's.
set -euo pipefail
build=${1:-build-bench}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# Repetitions run interleaved, so that ours (several threads) and the one-thread peers see the
# same load on a shared machine.
"$build/bench/syntax/syntax_bench" --benchmark_enable_random_interleaving=true \
  --benchmark_format=console --benchmark_out="$out" \
  --benchmark_out_format=json
python3 - "$out" <<'PY'
import json, sys
runs = {}
# The fastest repetition of each (the slower ones measure the neighbours on a shared machine).
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") == "aggregate":
        continue
    parts = b["name"].split("/")
    key = parts[0] + ("/" + parts[1] if len(parts) > 1 and parts[1].isdigit() else "")
    old = runs.get(key)
    if old is None or (not b.get("error_occurred") and b["real_time"] < old["real_time"]):
        if old is not None and "peak_bytes" in old:
            b["peak_bytes"] = max(b.get("peak_bytes", 0), old["peak_bytes"])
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
def mb(n):
    b = runs.get(n)
    return b["peak_bytes"] / 1e6 if b and b.get("peak_bytes") else None
for i, label in enumerate(books):
    ours = t(f"BM_OpenBook_OvpdfInfo/{i}")
    for peer in ("MutoolInfo", "QpdfNpages"):
        p = t(f"BM_OpenBook_{peer}/{i}")
        if ours and p:
            print(f"OpenBook {label}: ovpdf info / {peer} = {ours / p:.2f} (target 0.5 or less against qpdf)")
    peaks = [(n, mb(f"BM_OpenBook_{n}/{i}")) for n in ("OvpdfInfo", "QpdfNpages", "MutoolInfo")]
    if all(v for _, v in peaks):
        print(f"OpenBook {label}: peak memory " +
              ", ".join(f"{n} {v:.1f} MB" for n, v in peaks) + " (target: ours no more than qpdf)")
for n in ("BM_Flate_FilterChain", "BM_Flate_OwnInflater"):
    a, z = t(n), t("BM_Flate_ZlibDirect")
    if a and z:
        print(f"{n[3:]}: zlib time / ours = {z / a:.2f}")
PY
