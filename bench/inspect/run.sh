#!/usr/bin/env bash
# `ovpdf inspect --json` on real files through both readers beside `qpdf --json` in one run; prints
# our time over qpdf's per file and road (below 1 means faster; the target is below 1 on every
# file). Files: the documentation PDFs Debian installs (the R manuals, as the other benches use)
# and files made here (the peers fixture, a 2000-page document with links, notes, fields and
# outlines, and qpdf's object-stream versions of both), or the PDFs given in INSPECT_FILES.
set -euo pipefail
build=${1:-build-bench}
ovpdf="$build/tools/ovpdf"
src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
files=(${INSPECT_FILES:-})
if [ ${#files[@]} -eq 0 ]; then
  for f in /usr/share/R/doc/manual/R-intro.pdf /usr/share/R/doc/manual/R-data.pdf \
           /usr/share/R/doc/manual/fullrefman.pdf /usr/share/doc/libtasn1-doc/libtasn1.pdf \
           /usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf; do
    [ -f "$f" ] && files+=("$f")
  done
  python3 "$src/testing/pdf_peers/inspect_fixture.py" "$tmp/fixture.pdf"
  python3 "$src/testing/pdf_peers/inspect_bulk_fixture.py" "$tmp/bulk-2000.pdf" 2000
  for f in fixture bulk-2000; do
    qpdf --object-streams=generate "$tmp/$f.pdf" "$tmp/$f-objstm.pdf"
    files+=("$tmp/$f.pdf" "$tmp/$f-objstm.pdf")
  done
fi
runs=${INSPECT_RUNS:-3}
# Per file the three commands run in turns (so a busy machine slows them alike), at least $runs
# rounds and until each has had a second, up to 40 rounds; the fastest run of each counts.
python3 - "$runs" "$ovpdf" "${files[@]}" <<'PY'
import subprocess, sys, time
runs, ovpdf, files = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
slower = []
for f in files:
    cmds = {"qpdf": ["qpdf", "--json", f]}
    for road in ("cos", "loader"):
        cmds[road] = [ovpdf, "inspect", f, "--json", "--source", road]
    best = {k: None for k in cmds}
    spent = {k: 0.0 for k in cmds}
    rounds = 0
    while rounds < runs or (min(spent.values()) < 1.0 and rounds < 40):
        for k, cmd in cmds.items():
            t = time.perf_counter()
            subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            t = time.perf_counter() - t
            spent[k] += t
            best[k] = t if best[k] is None or t < best[k] else best[k]
        rounds += 1
    name = f.rsplit("/", 1)[-1]
    for road in ("cos", "loader"):
        o, q = best[road], best["qpdf"]
        mark = "" if o < q else " SLOWER"
        print(f"{name} ({road}): ours {o:.4f} s, qpdf --json {q:.4f} s, ratio {o / q:.2f}{mark}"
              f" (best of {rounds})", flush=True)
        if mark:
            slower.append(f"{name} ({road})")
if slower:
    print("inspect: slower than qpdf --json on: " + ", ".join(slower))
else:
    print("inspect: faster than qpdf --json on every file and road")
PY
