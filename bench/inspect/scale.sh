#!/usr/bin/env bash
# `ovpdf inspect` at scale beside qpdf and pdfinfo in one interleaved run: a page whose object
# stream holds 10^6 "[", an object stream member of 10^5 nested arrays, and a document of 10^6
# pages (inspect --json). Prints the median time and the peak memory of each command per file.
#   scale.sh [BUILD] [BEFORE_OVPDF]   BEFORE_OVPDF: an older ovpdf timed in the same turns
set -euo pipefail
build=${1:-build-bench}
before=${2:-}
src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 "$src/bench/inspect/scale_fixture.py" brackets "$tmp/brackets.pdf"
python3 "$src/bench/inspect/scale_fixture.py" nested "$tmp/nested.pdf" 100000
python3 "$src/bench/inspect/scale_fixture.py" pages "$tmp/pages.pdf"
python3 - "${SCALE_RUNS:-5}" "$build/tools/ovpdf" "$before" "$tmp" <<'PY'
import statistics, subprocess, sys
runs, ours, before, tmp = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
cases = [("brackets", [], ["qpdf", "--check"]), ("nested", [], ["qpdf", "--check"]),
         ("pages", ["--json"], ["pdfinfo"]), ("pages", ["--json"], ["qpdf", "--check"])]
for name, flags, peer in cases:
    f = f"{tmp}/{name}.pdf"
    cmds = {"after": [ours, "inspect", f] + flags, " ".join(peer): peer + [f]}
    if before:
        cmds["before"] = [before, "inspect", f] + flags
    times = {k: [] for k in cmds}
    peak = {k: 0 for k in cmds}
    for _ in range(runs):
        for k, cmd in cmds.items():
            r = subprocess.run(["/usr/bin/time", "-f", "%e %M"] + cmd, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
            t, m = r.stderr.strip().splitlines()[-1].split()
            times[k].append(float(t))
            peak[k] = max(peak[k], int(m))
    print(f"{name} {' '.join(flags)}: " + ", ".join(
        f"{k} {statistics.median(v):.2f} s {peak[k] // 1024} MB" for k, v in times.items()),
        flush=True)
PY
