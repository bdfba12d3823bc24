#!/usr/bin/env bash
# Whole-document peak memory and CPU with one thread at 150 dpi beside `mutool draw`, on the R
# manuals and slices of their first pages (flat with the page count is the aim: at most 1.5 times
# mutool's peak at every length). OVPDF_BEFORE=PATH adds an older ovpdf to the same rounds.
# Usage: bench/render/whole_documents.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
runs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
manuals=/usr/share/R/doc/manual
[ -d "$manuals" ] || manuals=/usr/share/doc/r-doc-pdf/manual
export PYTHONPATH="$here/.."
for doc in R-intro R-FAQ R-data refman; do
  f="$manuals/$doc.pdf"
  [ -f "$f" ] || continue
  pages=$(qpdf --show-npages "$f")
  for n in 10 40 200 "$pages"; do
    [ "$n" -le "$pages" ] || continue
    [ "$n" -le 200 ] || continue
    [ "$n" != 200 ] || [ "$pages" -gt 200 ] || continue
    slice="$work/$doc-$n.pdf"
    qpdf --empty --pages "$f" "1-$n" -- "$slice"
    /usr/bin/python3 - "$build/tools/ovpdf" "$slice" "$work" "$runs" "$doc, first $n pages" <<'PY'
import os, sys
from interleaved import interleaved, print_rows
ovpdf, pdf, work, runs, title = sys.argv[1:6]
def ours(binary, tag):
    return [binary, "render", pdf, "--all", "--dpi", "150", "--threads", "1", "-o",
            os.path.join(work, tag)]
for tag in ("now", "before", "peer"):
    os.makedirs(os.path.join(work, tag), exist_ok=True)
cmds = [("ovpdf render (this build)", ours(ovpdf, "now"))]
if os.environ.get("OVPDF_BEFORE"):
    cmds.append(("ovpdf render (before)", ours(os.environ["OVPDF_BEFORE"], "before")))
cmds.append(("mutool draw", ["mutool", "draw", "-r", "150", "-o",
                             os.path.join(work, "peer", "p%d.png"), pdf]))
print_rows(title + " (150 dpi, one thread)", interleaved(cmds, int(runs)))
PY
  done
done
