#!/usr/bin/env bash
# bench/text/run.sh BUILD_DIR: layout times of the synthetic pages and worst cases (targets: the
# 20,000-run page under 20 ms, no worst case above 200 ms) and the ratio of the dense page's
# layout to pdftotext of the same page (target under 0.25).
set -euo pipefail
build=${1:?build dir}
"$build/bench/text/bench_text" --benchmark_min_time=0.2
# Whole-document text CPU with one thread beside mutool draw -F txt (target: at most 0.8).
manuals=()
for f in /usr/share/R/doc/manual/R-intro.pdf /usr/share/R/doc/manual/R-exts.pdf \
         /usr/share/R/doc/manual/refman.pdf; do
  [ -f "$f" ] && manuals+=("$f")
done
if [ ${#manuals[@]} -gt 0 ] && command -v mutool >/dev/null; then
  /usr/bin/python3 "$(dirname "$0")/cpu.py" "$build/tools/ovpdf" "${manuals[@]}"
fi
# Reading order on the manuals and Octave's reference cards beside the peers: word agreement and
# broken lines (target: agreement with each peer at least the peers' own less 0.01, broken lines
# at most twice mutool's).
cards=()
for f in /usr/share/doc/octave/refcard-a4.pdf /usr/share/doc/octave/refcard-legal.pdf \
         /usr/share/doc/octave/refcard-letter.pdf; do
  [ -f "$f" ] && cards+=("$f")
done
if [ $((${#manuals[@]} + ${#cards[@]})) -gt 0 ] && command -v mutool >/dev/null; then
  /usr/bin/python3 "$(dirname "$0")/order.py" "$build/tools/ovpdf" "${manuals[@]}" "${cards[@]}"
fi
# A page with one path of 10^7 segments: text and render time and peak memory beside the peers.
huge=$(mktemp -d)
/usr/bin/python3 "$(dirname "$0")/huge_path.py" "$build/tools/ovpdf" "$huge"
rm -rf "$huge"
