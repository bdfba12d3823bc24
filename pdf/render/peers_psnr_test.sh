#!/usr/bin/env bash
# Documents made here by ghostscript (from PostScript), img2pdf, libtiff's tiffcp, cairo and our
# fixture writer (a 4000 x 4000 image drawn small, a page under a soft mask, fax pages, meshes,
# inline images, annotations under optional content, tiling patterns with negative steps or a
# /BBox past the step, page boxes of fractional size or cropped, a CJK font not embedded, a large
# fax mask drawn small) look as mutool draws them: every page of our 72 dpi render has mutool's
# size and a PSNR against it of at least 30 dB, or no more than 1 dB below what mutool and
# pdftoppm (on the crop box, at the same size) reach against each other (fine bilevel scans
# reduced, tiny images enlarged: the peers sample them differently). The fax images decode to the pixels
# pdfimages extracts, and a fax that breaks off marks its page incomplete. The peers run as black
# boxes.
set -euo pipefail
ovpdf=$1
src=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
/usr/bin/python3 "$src/testing/render/make_render_fixtures.py" "$dir/fx" >/dev/null
fails=0
# One document's pages against the peers.
check_pages() {
  local f=$1 name
  name=$(basename "$f" .pdf)
  mkdir -p "$dir/ours-$name" "$dir/mutool-$name" "$dir/pdftoppm-$name"
  "$ovpdf" render "$f" --all --dpi 72 -o "$dir/ours-$name" >/dev/null || return 1
  mutool draw -q -r 72 -o "$dir/mutool-$name/page-%d.png" "$f" 2>/dev/null || return 1
  if ! /usr/bin/python3 - "$f" "$dir/ours-$name" "$dir/mutool-$name" "$dir/pdftoppm-$name" \
    "$name" <<'PY'
import glob, math, os, subprocess, sys
import numpy as np
from PIL import Image
pdf, ours, theirs, poppler, name = sys.argv[1:]
def load(p):
    a = np.asarray(Image.open(p).convert("RGBA")).astype(np.float64)
    al = a[..., 3:4] / 255
    return a[..., :3] * al + 255 * (1 - al)
def psnr(a, b):
    mse = ((a - b) ** 2).mean()
    return 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)
pages = sorted(glob.glob(f"{ours}/page-*.png"))
assert pages, f"{name}: no pages rendered"
bad = []
for p in pages:
    page = os.path.basename(p)
    a, b = load(p), load(os.path.join(theirs, page))
    if a.shape != b.shape:
        bad.append(f"{page} size {a.shape} against {b.shape}")
        continue
    db = psnr(a, b)
    if db >= 30:
        continue
    n = page[len("page-"):-len(".png")]
    # pdftoppm sizes a page by its media box unless told to take the crop box, as we do.
    subprocess.run(["pdftoppm", "-r", "72", "-cropbox", "-png", "-f", n, "-l", n, "-singlefile",
                    pdf, os.path.join(poppler, "page")], check=True, stderr=subprocess.DEVNULL)
    c = load(os.path.join(poppler, "page.png"))
    if c.shape != b.shape:
        bad.append(f"{page} size {b.shape} against pdftoppm's {c.shape}")
        continue
    peers = psnr(b, c)
    if db >= peers - 1:
        continue
    bad.append(f"{page} {db:.1f} dB (mutool against pdftoppm {peers:.1f} dB)")
if bad:
    print(f"FAIL {name}: " + "; ".join(bad))
    sys.exit(1)
PY
  then
    return 1
  fi
}
# The documents are independent: up to one per processor at once, each failure marked for the
# count.
for f in "$dir"/fx/*.pdf; do
  { check_pages "$f" || { echo "FAIL $(basename "$f" .pdf)"; touch "$dir/failed-$(basename "$f" .pdf)"; }; } &
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
done
wait
fails=$(find "$dir" -maxdepth 1 -name 'failed-*' | wc -l)

# Every fax image decodes whole, to pdfimages' pixels.
for f in "$dir"/fx/fax-*.pdf; do
  name=$(basename "$f" .pdf)
  mkdir -p "$dir/img-$name"
  pdfimages -png "$f" "$dir/img-$name/p" 2>/dev/null
  if ! pdfimages -list "$f" 2>/dev/null | awk 'NR > 2 { print $11, $4, $5 }' | {
    k=0
    bad=0
    while read -r obj w h; do
      out="$dir/img-$name/ours-$obj.png"
      if ! "$ovpdf" images "$f" --object "$obj" -o "$out" >/dev/null; then
        echo "FAIL $name: object $obj does not decode"
        bad=1
      elif ! /usr/bin/python3 - "$out" "$(printf '%s/img-%s/p-%03d.png' "$dir" "$name" "$k")" \
        "$w" "$h" "$name" "$obj" <<'PY'
import sys
import numpy as np
from PIL import Image
ours, theirs, w, h, name, obj = sys.argv[1:]
a = np.asarray(Image.open(ours).convert("L"))
b = np.asarray(Image.open(theirs).convert("L"))
if a.shape != (int(h), int(w)):
    sys.exit(f"FAIL {name}: object {obj} decodes to {a.shape[1]}x{a.shape[0]}, pdfimages {w}x{h}")
# Where the data breaks off, the row it breaks in may be kept in part or left out.
rows = np.nonzero((a != b).any(axis=1))[0] if a.shape == b.shape else []
if len(rows) > 1:
    sys.exit(f"FAIL {name}: object {obj} differs from pdfimages in rows {rows[:5]}...")
PY
      then
        bad=1
      fi
      k=$((k + 1))
    done
    [ "$bad" = 0 ]
  }; then
    fails=$((fails + 1))
  fi
done

# Rows missing from a fax are white (compared above) and make the page incomplete, saying why.
cut_line="warning 2 (a CCITTFaxDecode image's data ends before its last row: the rest was left white)"
if ! "$ovpdf" render "$dir/fx/fax-cut.pdf" --page 1 -o "$dir/cut.png" | grep -qxF "$cut_line"; then
  echo "FAIL fax-cut: the page is not reported incomplete"
  fails=$((fails + 1))
fi
# A CJK font that is not embedded and that no installed font stands in for is named, with the
# fonts that would draw it, once for the document.
named='font MS-Mincho (Adobe-Japan1) is not embedded.*Japanese font'
notices=$(FOLARIA_SYSTEM_FONTS=0 "$ovpdf" render "$dir/fx/cjk-no-font.pdf" --all --dpi 72 \
  -o "$dir/cjk" 2>&1 >/dev/null | grep -c "$named" || true)
if [ "$notices" != 1 ]; then
  echo "FAIL cjk-no-font: $notices notices of the missing Japanese font, not 1"
  fails=$((fails + 1))
fi
[ "$fails" = 0 ] && echo "render peers: every page as mutool draws it, every fax image as pdfimages gives it"
exit "$fails"
