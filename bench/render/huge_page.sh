#!/usr/bin/env bash
# Pages whose raster is over the renderer's pixel budget, refused before anything is allocated:
# 400-byte pages with a MediaBox of 65535 pt a side and of [1500 1000 1e29 65535] at 50 dpi, and
# a page of 200 pt at 100000 dpi; beside them a page of 20000 pt a side at 50 dpi (193 million
# pixels, within the budget) that every tool draws. Each is run
# ROUNDS times (default 5) in turn with `mutool draw` and `pdftoppm` on the same file, under a
# ceiling of 6 GiB of address space (without it a run asks for up to 17 GB); the medians of wall
# time and peak memory (/usr/bin/time) per command, and the exit statuses seen.
# Usage: bench/render/huge_page.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
rounds=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$work" "$here/../../testing/hostile" <<'PY'
import os, sys
sys.path.insert(0, sys.argv[2])
import make_hostile as h
from pdf_file import write_objects
for name, objs in h.huge_pages():
    write_objects(os.path.join(sys.argv[1], name + ".pdf"), objs)
for side in (20000, 200):
    write_objects(os.path.join(sys.argv[1], "page_box_%d.pdf" % side),
                  [h.CATALOG, h.PAGES, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] "
                   b"/Contents 4 0 R >>" % (side, side), h.stream(b"", b"0 0 10 10 re f")])
PY
ovpdf=$build/tools/ovpdf
# One run under the ceiling: "seconds peak-KB status".
one() {
  (
    ulimit -v $((6 << 20))
    /usr/bin/time -f '%e %M %x' -o "$work/time" "$@" >/dev/null 2>&1 || true
  )
  tail -1 "$work/time"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf '%-22s %-9s %10s %12s %s\n' case tool seconds peak_MB status
for c in "page_box_huge 50" "page_box_huge_far 50" "page_box_20000 50" "page_box_200 100000"; do
  read -r name dpi <<<"$c"
  f=$work/$name.pdf
  : >"$work/ours" && : >"$work/mutool" && : >"$work/pdftoppm"
  for _ in $(seq "$rounds"); do
    one "$ovpdf" render "$f" --page 1 --dpi "$dpi" -o "$work/o.png" >>"$work/ours"
    one mutool draw -r "$dpi" -o "$work/m.png" "$f" 1 >>"$work/mutool"
    one pdftoppm -r "$dpi" -png -f 1 -l 1 "$f" "$work/p" >>"$work/pdftoppm"
  done
  for tool in ours mutool pdftoppm; do
    printf '%-22s %-9s %10s %12s %s\n' "$name@$dpi" "$tool" \
      "$(cut -d' ' -f1 "$work/$tool" | median)" \
      "$(cut -d' ' -f2 "$work/$tool" | median | awk '{ printf "%.1f", $1 / 1024 }')" \
      "$(cut -d' ' -f3 "$work/$tool" | sort -u | tr '\n' ' ')"
  done
done
