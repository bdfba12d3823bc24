#!/usr/bin/env bash
# Open to the first page's pixels at 100 dpi, beside `mutool draw -r 100 FILE 1` and
# `pdftoppm -r 100 -f 1 -l 1 FILE` on the same files in one run: the three take turns, RUNS
# rounds (default 9) so that a burst of load on the machine falls on all of them alike; median
# wall time of each and the ratios of ours to each peer, of the medians and of the fastest runs
# (below 1: we are faster). The peers render without writing an image file (pdftoppm's pixels
# go to /dev/null), as ours does. Then the collector thread's share of a core while a session is
# idle, and whether it ends after the close.
# Usage: [RUNS=N] bench/viewer/run.sh BUILD_DIR [PDF ...]
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
shift || true
here=$(cd "$(dirname "$0")" && pwd)
docs=(/usr/share/doc/r-doc-pdf/manual/R-intro.pdf /usr/share/doc/libtasn1-doc/libtasn1.pdf)
source "$here/../render/files.sh"
# The raster session reads only files inside the application data directory.
export XDG_DATA_HOME="$work/data"
mkdir -p "$XDG_DATA_HOME/com.orvanta.desktop"
/usr/bin/python3 - "$build/bench/viewer/viewer_first_page" "$work" "${files[@]}" <<'PY'
import os, shutil, statistics, subprocess, sys, time
ours, work, files = sys.argv[1], sys.argv[2], sys.argv[3:]
data = os.path.join(os.environ["XDG_DATA_HOME"], "com.orvanta.desktop")

rounds = int(os.environ.get("RUNS", "9"))

def timed(cmd):
    start = time.monotonic()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return time.monotonic() - start

print(f"{'file':32} {'ours ms':>8} {'mutool ms':>10} {'pdftoppm ms':>12} {'/mutool':>8} "
      f"{'/pdftoppm':>10} {'fastest /mutool':>16} {'/pdftoppm':>10}")
for f in files:
    local = os.path.join(data, os.path.basename(f))
    shutil.copyfile(f, local)
    cmds = [[ours, local, "100"], ["mutool", "draw", "-r", "100", local, "1"],
            ["pdftoppm", "-r", "100", "-f", "1", "-l", "1", local]]
    times = [[], [], []]
    for _ in range(rounds):
        for k, cmd in enumerate(cmds):
            times[k].append(timed(cmd))
    o, m, p = (statistics.median(t) for t in times)
    fo, fm, fp = (min(t) for t in times)
    print(f"{os.path.basename(f)[:32]:32} {o*1e3:8.1f} {m*1e3:10.1f} {p*1e3:12.1f} {o/m:8.2f} "
          f"{o/p:10.2f} {fo/fm:16.2f} {fo/fp:10.2f}")
local = os.path.join(data, os.path.basename(files[0]))
subprocess.run([ours, local, "100", "--idle"], check=False)
PY
