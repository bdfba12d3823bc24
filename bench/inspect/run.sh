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
best() {  # the fastest of $runs runs of the command, in seconds
  python3 - "$runs" "$@" <<'PY'
import subprocess, sys, time
n, cmd = int(sys.argv[1]), sys.argv[2:]
best = None
for _ in range(n):
    t = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t = time.perf_counter() - t
    best = t if best is None or t < best else best
print(f"{best:.4f}")
PY
}
slower=()
for f in "${files[@]}"; do
  q=$(best qpdf --json "$f")
  for road in cos loader; do
    o=$(best "$ovpdf" inspect "$f" --json --source "$road")
    line=$(python3 -c "import sys; o, q = map(float, sys.argv[1:3]); print(f'{sys.argv[3]} ({sys.argv[4]}): ours {o:.4f} s, qpdf --json {q:.4f} s, ratio {o / q:.2f}' + ('' if o < q else ' SLOWER'))" \
      "$o" "$q" "$(basename "$f")" "$road")
    echo "$line"
    case "$line" in *SLOWER) slower+=("$(basename "$f") ($road)") ;; esac
  done
done
if [ ${#slower[@]} -eq 0 ]; then
  echo "inspect: faster than qpdf --json on every file and road"
else
  echo "inspect: slower than qpdf --json on: ${slower[*]}"
fi
