#!/usr/bin/env bash
# Leaving heavy pages: three pages of seconds each (heavy_page.py) are wanted on screen at three
# pixels per point and left after 1.5 s by a close, an empty wish list or their requests' time-out;
# the process's processor use and resident memory are sampled every 100 ms for 3 s after
# (viewer_leave_heavy). Per way of leaving, medians over RUNS rounds (default 3): when the process
# went idle for good (first sample from which it stays under a tenth of a core), its memory at
# the first sample, at 0.5 s and at 3 s. With BEFORE=PROGRAM (the viewer_leave_heavy of an
# earlier build) that program takes its turn in the same rounds.
# Usage: [RUNS=N] [BEFORE=PROGRAM] bench/viewer/leave.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data" OV_RASTER_MACHINE=16x8
mkdir -p "$XDG_DATA_HOME/com.orvanta.desktop"
file="$XDG_DATA_HOME/com.orvanta.desktop/heavy.pdf"
/usr/bin/python3 "$here/heavy_page.py" "$file"
/usr/bin/python3 - "$build/bench/viewer/viewer_leave_heavy" "$file" <<'PY'
import os, statistics, subprocess, sys
ours, file = sys.argv[1], sys.argv[2]
programs = [("ours", ours)] + ([("before", os.environ["BEFORE"])] if os.environ.get("BEFORE") else [])
rounds = int(os.environ.get("RUNS", "3"))

def run(program, how):
    out = subprocess.run([program, file, "3", how], capture_output=True, text=True).stdout
    rows = [tuple(float(v) for v in l.split()) for l in out.splitlines() if l[:1].isdigit()]
    idle = next((ms for ms, _, _ in rows
                 if all(c < 0.1 for t, c, _ in rows if t >= ms)), float("inf"))
    mib = {ms: m for ms, _, m in rows}
    return idle, rows[0][2], mib.get(500.0, 0), rows[-1][2], max(c for _, c, _ in rows[:5])

print(f"{'left by':10} {'program':8} {'idle after ms':>14} {'MiB at 0.1 s':>13} {'at 0.5 s':>9} "
      f"{'at 3 s':>7} {'cores 0-0.5 s':>14}")
for how in ("close", "unwanted", "timeout"):
    results = {name: [] for name, _ in programs}
    for _ in range(rounds):
        for name, program in programs:
            results[name].append(run(program, how))
    for name, _ in programs:
        cols = [statistics.median(r[k] for r in results[name]) for k in range(5)]
        print(f"{how:10} {name:8} {cols[0]:14.0f} {cols[1]:13.0f} {cols[2]:9.0f} {cols[3]:7.0f} "
              f"{cols[4]:14.2f}")
PY
