#!/usr/bin/env bash
# JPX decoding beside OpenJPEG, interleaved: bench/jpx/run.sh BUILD_DIR [ROUNDS]
# Each round decodes every image once with `ovpdf stream` (the whole program: open, decode,
# conversion to 8-bit samples, output to /dev/null) and once with opj_decompress (the whole
# program: decode and its raw output file), one thread each; both are timed alike, as the CPU
# time (user and system) of the whole process. Target: ours at most 1.1x OpenJPEG, by the medians.
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
rounds=${2:-9}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
images=${OV_JPX_IMAGES:-$work/images}
python3 "$here/make_images.py" "$images"
cpu_ms() {  # the command's user and system time in ms
  /usr/bin/time -f '%U %S' -o "$work/time" "$@" >/dev/null 2>&1
  awk '{ printf "%d", ($1 + $2) * 1000 }' "$work/time"
}
for round in $(seq "$rounds"); do
  for pdf in "$images"/*.pdf; do
    name=$(basename "$pdf" .pdf)
    jpx="$images/$name.jp2"
    [ -f "$jpx" ] || jpx="$images/$name.j2k"
    ours=$(cpu_ms "$build/tools/ovpdf" stream "$pdf" 5)
    peer=$(cpu_ms opj_decompress -threads 1 -i "$jpx" -o "$work/out.raw")
    echo "$name $ours $peer" >>"$work/times"
  done
done
python3 - "$work/times" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, ours, peer = line.split()
    rows.setdefault(name, []).append((int(ours), int(peer)))
print(f"{'image':10} {'ovpdf CPU ms':>13} {'OpenJPEG CPU ms':>16} {'ratio':>6}  (target <= 1.1)")
for name, r in sorted(rows.items()):
    ours = statistics.median(a for a, _ in r)
    peer = statistics.median(b for _, b in r)
    ratio = statistics.median(a / b for a, b in r if b) if any(b for _, b in r) else float("nan")
    print(f"{name:10} {ours:13.0f} {peer:16.0f} {ratio:6.2f}")
PY
