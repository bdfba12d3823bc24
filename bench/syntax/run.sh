#!/usr/bin/env bash
# Runs the syntax benchmarks (peers in the same run) and prints our time over each peer's, each
# from the median of its repetitions, with the work both sides did named beside it.
set -euo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# Repetitions run interleaved, so that ours (several threads) and the one-thread peers see the
# same load on a shared machine.
"$build/bench/syntax/syntax_bench" --benchmark_enable_random_interleaving=true \
  --benchmark_format=console --benchmark_out="$out" \
  --benchmark_out_format=json
python3 - "$out" <<'PY'
import json, statistics, sys
# Every repetition of each case, by its name without the iteration and repetition settings.
reps = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") == "aggregate" or b.get("error_occurred"):
        continue
    key = "/".join(p for p in b["run_name"].split("/") if ":" not in p)
    reps.setdefault(key, []).append(b)
def med(name, field="real_time"):
    rows = reps.get(name)
    vals = [r[field] for r in rows or [] if field in r]
    return statistics.median(vals) if vals else None
def line(label, ours, peer, peer_work, note="below 1 means faster"):
    for field, what in (("real_time", "wall"), ("child_cpu_ms", "CPU")):
        a, p = med(ours, field), med(peer, field)
        if a and p:
            print(f"{label}: ours / {peer_work} = {a / p:.2f} {what} ({note})")
peers = (("MutoolInfo", "mutool info"), ("QpdfNpages", "qpdf --show-npages"))
cases = [("BM_OpenAndListPages_{}", "10,000 pages, ovpdf info"),
         ("BM_OpenObjStm_{}", "50 MB of object streams, empty page tree, ovpdf info")]
books = ("12,075 pages, object streams", "12,075 pages, no object streams",
         "60,000 objects, object streams")
cases += [(f"BM_OpenBook_{{}}/{i}", f"book of {label}, ovpdf info") for i, label in enumerate(books)]
for pattern, label in cases:
    for peer, work in peers:
        line(label, pattern.format("OvpdfInfo"), pattern.format(peer), work + " (whole processes)",
             "target 0.5 or less against the faster peer")
    peaks = [(n, med(pattern.format(n), "peak_bytes")) for n in ("OvpdfInfo", "QpdfNpages",
                                                                  "MutoolInfo")]
    if all(v for _, v in peaks):
        print(f"{label}: peak memory " + ", ".join(f"{n} {v / 1e6:.1f} MB" for n, v in peaks) +
              " (target: ours no more than the faster peer)")
for n, peer, what, work in (
        ("BM_Flate_FilterChain", "BM_Flate_ZlibDirect", "decode_flate",
         "zlib raw inflate into a new unfilled buffer of the known size, no Adler-32 (our work)"),
        ("BM_Flate_OwnInflater", "BM_Flate_ZlibSteps", "the page-content reader's inflater",
         "zlib inflate (raw) in the same 64 KiB steps")):
    a, z = med(n), med(peer)
    if a and z:
        print(f"{what} on 16 MiB of page text: {work} time / ours = {z / a:.2f} "
              "(target 1.0 or more)")
PY
# The same open and page list on the real files the other benchmarks read and on books that qpdf
# and ghostscript wrote from the largest.
python3 "$here/real_files.py" "$build/tools/ovpdf" "${OV_SYNTAX_REPETITIONS:-12}"
# A 1 GiB Flate bomb, alone and behind ASCIIHex: peak memory beside qpdf's.
python3 "$here/bomb.py" "$build/tools/ovpdf" "${OV_SYNTAX_BOMB_REPETITIONS:-3}"
# 1 GiB content bombs alone and behind each second filter, and Flate content cut short, through
# render, text, images and the loader beside mutool: time, peak and whether each says incomplete
# (target: ours under 64 MB and incomplete for render, text and images).
python3 "$here/chain_faults.py" "$build/tools/ovpdf" "${OV_SYNTAX_BOMB_REPETITIONS:-3}"
