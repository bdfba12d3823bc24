#!/usr/bin/env bash
# JPX decoding beside OpenJPEG alone, interleaved: bench/jpx/run.sh BUILD_DIR [ROUNDS]
# Each round decodes every image once with `ovpdf stream` (the whole program: open, decode,
# conversion to 8-bit samples, output to /dev/null) and once with opj_decompress, whose own
# "decode time" line is OpenJPEG's decoding alone (its file output excluded). Target: ours at most
# 1.1x OpenJPEG alone, by the medians.
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
rounds=${2:-9}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
images=${OV_JPX_IMAGES:-$work/images}
python3 "$here/make_images.py" "$images"
for round in $(seq "$rounds"); do
  for pdf in "$images"/*.pdf; do
    name=$(basename "$pdf" .pdf)
    jpx="$images/$name.jp2"
    [ -f "$jpx" ] || jpx="$images/$name.j2k"
    t0=$(date +%s%N)
    "$build/tools/ovpdf" stream "$pdf" 5 >/dev/null
    t1=$(date +%s%N)
    peer=$(opj_decompress -threads 1 -i "$jpx" -o "$work/out.raw" 2>&1 | sed -n 's/^decode time: \([0-9]*\) ms$/\1/p')
    echo "$name $(( (t1 - t0) / 1000000 )) $peer" >>"$work/times"
  done
done
python3 - "$work/times" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, ours, peer = line.split()
    rows.setdefault(name, []).append((int(ours), int(peer)))
print(f"{'image':10} {'ovpdf ms':>9} {'OpenJPEG ms':>12} {'ratio':>6}  (target <= 1.1)")
for name, r in sorted(rows.items()):
    ours = statistics.median(a for a, _ in r)
    peer = statistics.median(b for _, b in r)
    print(f"{name:10} {ours:9.0f} {peer:12.0f} {ours / peer:6.2f}")
PY
