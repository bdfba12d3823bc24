#!/usr/bin/env bash
# Documents made here by ghostscript (from PostScript), img2pdf and our fixture writer (a
# 4000 x 4000 image drawn small, a page under a soft mask) look as mutool draws them: the PSNR of
# our 72 dpi render against mutool's is at least 30 dB on every page. mutool runs as a black box.
set -euo pipefail
ovpdf=$1
src=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
/usr/bin/python3 "$src/testing/render/make_render_fixtures.py" "$dir/fx"
fails=0
for f in "$dir"/fx/*.pdf; do
  name=$(basename "$f" .pdf)
  mkdir -p "$dir/ours-$name" "$dir/mutool-$name"
  "$ovpdf" render "$f" --all --dpi 72 -o "$dir/ours-$name" >/dev/null
  mutool draw -q -r 72 -o "$dir/mutool-$name/page-%d.png" "$f" 2>/dev/null
  if ! /usr/bin/python3 - "$dir/ours-$name" "$dir/mutool-$name" "$name" <<'PY'
import glob, math, os, sys
import numpy as np
from PIL import Image
ours, theirs, name = sys.argv[1:]
def load(p):
    a = np.asarray(Image.open(p).convert("RGBA")).astype(np.float64)
    al = a[..., 3:4] / 255
    return a[..., :3] * al + 255 * (1 - al)
pages = sorted(glob.glob(f"{ours}/page-*.png"))
assert pages, f"{name}: no pages rendered"
bad = []
for p in pages:
    a, b = load(p), load(os.path.join(theirs, os.path.basename(p)))
    # Our pixel size floors the page size, mutool's rounds up: compare the common part.
    h, w = min(a.shape[0], b.shape[0]), min(a.shape[1], b.shape[1])
    if max(a.shape[0], b.shape[0]) - h > 1 or max(a.shape[1], b.shape[1]) - w > 1:
        bad.append(f"{os.path.basename(p)} size {a.shape} against {b.shape}")
        continue
    mse = ((a[:h, :w] - b[:h, :w]) ** 2).mean()
    db = 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)
    if db < 30:
        bad.append(f"{os.path.basename(p)} {db:.1f} dB")
if bad:
    print(f"FAIL {name}: " + "; ".join(bad))
    sys.exit(1)
PY
  then
    fails=$((fails + 1))
  fi
done
[ "$fails" = 0 ] && echo "render peers: every page at 30 dB or more against mutool draw"
exit "$fails"
