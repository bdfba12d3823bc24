#!/bin/bash
# ovpdf text against pdftotext and mutool draw -F txt (black boxes) on single-column pages made
# here: groff through ps2pdf, the same pages rewritten by cairo (pdftocairo), and a Writer page
# kept in testdata (made once with `soffice --headless --convert-to pdf libreoffice-note.fodt`,
# since LibreOffice is too large to install for every test run). The words, in order, must agree
# (compatibility forms such as ligatures are folded on both sides).
set -euo pipefail
ovpdf="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cat > "$dir/note.tr" <<'TEXT'
The quick brown fox jumps over the lazy dog. Pack my box with five dozen liquor jugs.
How vexingly quick daft zebras jump! Waltz, bad nymph, for quick jigs vex.
.sp
Sphinx of black quartz, judge my vow. 1234 5678 90. The office staff fled the affluent fjord.
.bp
A second page follows with its own lines of text, set in the default roman face.
.sp
It ends here.
TEXT
groff -Tps "$dir/note.tr" > "$dir/note.ps"
ps2pdf "$dir/note.ps" "$dir/groff.pdf"
pdftocairo -pdf "$dir/groff.pdf" "$dir/cairo.pdf"
cp "$(dirname "$0")/testdata/libreoffice-note.pdf" "$dir/libreoffice.pdf"
words() { /usr/bin/python3 -c '
import sys, unicodedata
print("\n".join(unicodedata.normalize("NFKC", sys.stdin.read()).split()))'; }
fail=0
for f in groff cairo libreoffice; do
  pdf="$dir/$f.pdf"
  "$ovpdf" text "$pdf" --threads 2 | words > "$dir/$f.ours"
  pdftotext -q "$pdf" - | words > "$dir/$f.poppler"
  mutool draw -q -F txt -o - "$pdf" 2>/dev/null | words > "$dir/$f.mutool"
  for peer in poppler mutool; do
    if ! diff -u "$dir/$f.$peer" "$dir/$f.ours" > "$dir/diff"; then
      echo "FAIL $f: words differ from $peer"; head -20 "$dir/diff"; fail=1
    fi
  done
  [ -s "$dir/$f.ours" ] || { echo "FAIL $f: no words"; fail=1; }
done
# Pages come back from the pool's threads in any order and are printed in page order, each
# ended by a form feed, only those of --pages.
for n in 1 2 3 4 5 6 7 8; do printf 'Sheet%s of the run.\n.bp\n' "$n"; done > "$dir/pages.tr"
groff -Tps "$dir/pages.tr" > "$dir/pages.ps"
ps2pdf "$dir/pages.ps" "$dir/pages.pdf"
for range in 2-7 1-8 5-5; do
  "$ovpdf" text "$dir/pages.pdf" --threads 3 --pages "$range" > "$dir/pages.ours"
  want=$(seq "${range%-*}" "${range#*-}" | sed 's/.*/Sheet& of the run.\f/' | tr -d '\n')
  got=$(tr -d '\n' < "$dir/pages.ours")
  [ "$got" = "$want" ] || { echo "FAIL --pages $range: $got"; fail=1; }
done
exit $fail
