#!/usr/bin/env bash
# Open to the first page's pixels at 108 dpi (DPI=N for another), beside `mutool draw -r 108
# FILE 1` and `pdftoppm -r 108 -f 1 -l 1 FILE` on the same files in one run: the three take turns, RUNS
# rounds (default 9) so that a burst of load on the machine falls on all of them alike; median
# wall time of each and the ratios of ours to each peer, of the medians and of the fastest runs
# (below 1: we are faster). The peers render without writing an image file (pdftoppm's pixels
# go to /dev/null), as ours does. Then the collector thread's share of a core while a session is
# idle, and whether it ends after the close.
# The files: the render fixtures, large installed manuals (R's introduction and its 2,415-page
# reference manual, octave's manual where octave-doc is installed), a dense two-column reference
# card in a dozen embedded fonts made by refcard.py, and any given.
# With BEFORE=PROGRAM (the viewer_first_page of an earlier build) that program takes its turn in
# the same rounds, and the table gains its median, its ratio to mutool and the ratio of ours to it.
# Usage: [RUNS=N] [DPI=N] [BEFORE=PROGRAM] bench/viewer/run.sh BUILD_DIR [PDF ...]
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
shift || true
here=$(cd "$(dirname "$0")" && pwd)
docs=(/usr/share/doc/r-doc-pdf/manual/R-intro.pdf /usr/share/doc/libtasn1-doc/libtasn1.pdf
  /usr/share/R/doc/manual/refman.pdf /usr/share/doc/octave/octave.pdf
  /usr/share/doc/octave-doc/octave.pdf)
source "$here/../render/files.sh"
/usr/bin/python3 "$here/refcard.py" "$work/refcard.pdf"
files+=("$work/refcard.pdf")
# The raster session reads only files inside the application data directory.
export XDG_DATA_HOME="$work/data"
mkdir -p "$XDG_DATA_HOME/com.orvanta.desktop"
/usr/bin/python3 - "$build/bench/viewer/viewer_first_page" "$work" "${files[@]}" <<'PY'
import os, shutil, statistics, subprocess, sys, time
ours, work, files = sys.argv[1], sys.argv[2], sys.argv[3:]
data = os.path.join(os.environ["XDG_DATA_HOME"], "com.orvanta.desktop")

rounds = int(os.environ.get("RUNS", "9"))
dpi = os.environ.get("DPI", "108")

def timed(cmd):
    start = time.monotonic()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return time.monotonic() - start

before = os.environ.get("BEFORE")

print(f"{'file':32} {'ours ms':>8} {'mutool ms':>10} {'pdftoppm ms':>12} {'/mutool':>8} "
      f"{'/pdftoppm':>10} {'fastest /mutool':>16} {'/pdftoppm':>10}" +
      (f" {'before ms':>10} {'/mutool':>8} {'ours /before':>13}" if before else ""))
for f in files:
    local = os.path.join(data, os.path.basename(f))
    shutil.copyfile(f, local)
    cmds = [[ours, local, dpi], ["mutool", "draw", "-r", dpi, local, "1"],
            ["pdftoppm", "-r", dpi, "-f", "1", "-l", "1", local]]
    if before:
        cmds.append([before, local, dpi])
    times = [[] for _ in cmds]
    for _ in range(rounds):
        for k, cmd in enumerate(cmds):
            times[k].append(timed(cmd))
    o, m, p = (statistics.median(t) for t in times[:3])
    fo, fm, fp = (min(t) for t in times[:3])
    line = (f"{os.path.basename(f)[:32]:32} {o*1e3:8.1f} {m*1e3:10.1f} {p*1e3:12.1f} {o/m:8.2f} "
            f"{o/p:10.2f} {fo/fm:16.2f} {fo/fp:10.2f}")
    if before:
        b = statistics.median(times[3])
        line += f" {b*1e3:10.1f} {b/m:8.2f} {o/b:13.2f}"
    print(line)
local = os.path.join(data, os.path.basename(files[0]))
subprocess.run([ours, local, dpi, "--idle"], check=False)
PY
