#!/bin/bash
# ovpdf text against pdftotext and mutool draw -F txt (black boxes) on pages made
# here: groff through ps2pdf (among them two columns with a narrow gutter and numbers set one per
# cell), the same pages rewritten by cairo (pdftocairo), annotations under optional content
# written here, and a Writer page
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
# Two justified columns of 9-point text with a 10-point gutter, set column by column: each column
# is read whole, the left one first.
cat > "$dir/columns.tr" <<'TEXT'
.nh
.ps 9
.vs 11
.ll 200p
.po 72p
.mk
Alpha begins the left column with a sentence that runs on for several lines,
so that the column holds enough words to be read as a paragraph of its own.
The reader must finish this column before the other one starts, although
the space between the columns is only about one em wide.
.br
.rt
.po 282p
Omega begins the right column with words of its own, set beside the left
ones on the same baselines, so that a reader who goes across the page line by
line mixes the two columns into sentences that make no sense.
.br
TEXT
# Numbers one per cell, every gap of a row as wide as the others: a calendar and rows of digits.
cat > "$dir/cells.tr" <<'TEXT'
.ps 10
.nf
December
1\h'0.5m'2\h'0.5m'3\h'0.5m'4\h'0.5m'5\h'0.5m'6\h'0.5m'7
8\h'0.5m'9\h'0.5m'10\h'0.5m'11\h'0.5m'12\h'0.5m'13\h'0.5m'14
.sp
0\h'0.4m'1\h'0.4m'2\h'0.4m'3\h'0.4m'4\h'0.4m'5\h'0.4m'6\h'0.4m'7\h'0.4m'8\h'0.4m'9
0\h'0.4m'1\h'0.4m'2\h'0.4m'3\h'0.4m'4\h'0.4m'5\h'0.4m'6\h'0.4m'7\h'0.4m'8\h'0.4m'9
0\h'0.4m'1\h'0.4m'2\h'0.4m'3\h'0.4m'4\h'0.4m'5\h'0.4m'6\h'0.4m'7\h'0.4m'8\h'0.4m'9
0\h'0.4m'1\h'0.4m'2\h'0.4m'3\h'0.4m'4\h'0.4m'5\h'0.4m'6\h'0.4m'7\h'0.4m'8\h'0.4m'9
TEXT
for f in columns cells; do
  groff -Tps "$dir/$f.tr" > "$dir/$f.ps"
  ps2pdf "$dir/$f.ps" "$dir/$f.pdf"
done
# Two FreeText annotations with appearances, one in an optional-content group that is off: its
# words are hidden with it, those of the other are read after the page's own.
/usr/bin/python3 - "$dir/annotations.pdf" <<'PY'
import sys
def stream(d, data): return b"<< %s /Length %d >>\nstream\n%s\nendstream" % (d, len(data), data)
font = b"/Resources << /Font << /F1 5 0 R >> >>"
def appearance(text): return stream(b"/Subtype /Form /BBox [0 0 300 20] " + font, b"BT /F1 12 Tf 2 5 Td (" + text + b") Tj ET")
annot = b"<< /Type /Annot /Subtype /FreeText /OC %d 0 R /Rect [72 %d 372 %d] /AP << /N %d 0 R >> >>"
objs = [b"<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [10 0 R 11 0 R] /D << /OFF [10 0 R] >> >> >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R " + font + b" /Annots [6 0 R 7 0 R] >>",
        stream(b"", b"BT /F1 12 Tf 72 720 Td (The page itself says this.) Tj ET"),
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
        annot % (10, 600, 620, 8), annot % (11, 500, 520, 9),
        appearance(b"Hidden words of a layer that is off."), appearance(b"Shown words of a layer that is on."),
        b"<< /Type /OCG /Name (off) >>", b"<< /Type /OCG /Name (on) >>"]
out, offs = bytearray(b"%PDF-1.7\n"), []
for i, o in enumerate(objs):
    offs.append(len(out))
    out += b"%d 0 obj\n" % (i + 1) + o + b"\nendobj\n"
x = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1) + b"".join(b"%010d 00000 n \n" % o for o in offs)
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, x)
open(sys.argv[1], "wb").write(out)
PY
words() { /usr/bin/python3 -c '
import sys, unicodedata
print("\n".join(unicodedata.normalize("NFKC", sys.stdin.read()).split()))'; }
fail=0
for f in groff cairo libreoffice columns cells annotations; do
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
# Ragged-right columns drawn by cairo with gutters of about one em, of several widths and faces.
# Drawn column by column, our words in order must agree with each peer's at least as well as the
# peers agree with each other (2 LCS / (|a| + |b|)); drawn across the page, mutool follows the
# drawing, so our words must be pdftotext's. A paragraph under the columns, a heading over them
# and a caption across them are read in their places.
ragged="$(dirname "$0")/testdata/ragged_columns.py"
export WORD_ORDER_DIR="$(dirname "$0")/../../testing/text"
# agree_within MARGIN OURS PDFTOTEXT MUTOOL [KNOWN [loose]]: our words agree with each peer's at
# least as well as the peers with each other, less MARGIN (and with the known text, see below).
agree_within() { /usr/bin/python3 - "$@" <<'PY'
import os, sys
sys.path.insert(0, os.environ["WORD_ORDER_DIR"])
from word_order import agree
def words(path):
    return open(path, encoding="utf-8").read().split()
margin = float(sys.argv[1])
ours, poppler, mutool = (words(p) for p in sys.argv[2:5])
known = words(sys.argv[5]) if len(sys.argv) > 5 else None
peers = agree(poppler, mutool)
others = [("pdftotext", poppler, peers), ("mutool", mutool, peers)]
if known:  # as near the known text as the nearer peer; with "loose", as the farther one
    pick = min if sys.argv[6:] == ["loose"] else max
    others.append(("the known text", known, pick(agree(poppler, known), agree(mutool, known))))
for name, other, floor in others:
    if agree(ours, other) < floor - margin:
        sys.exit(f"agreement with {name} {agree(ours, other):.4f} below {floor:.4f} - {margin}")
PY
}
while read -r name order cols gutter face size extras; do
  [ "$extras" = - ] && extras=""
  [ "$order" = across ] && extras="rowwise${extras:+,$extras}"
  /usr/bin/python3 "$ragged" "$dir/$name.pdf" "$cols" "$gutter" "${face//_/ }" "$size" "$extras"
  "$ovpdf" text "$dir/$name.pdf" | words > "$dir/$name.ours"
  pdftotext -q "$dir/$name.pdf" - | words > "$dir/$name.poppler"
  if [ "$order" = down ]; then
    mutool draw -q -F txt -o - "$dir/$name.pdf" 2>/dev/null | words > "$dir/$name.mutool"
    agree_within 0 "$dir/$name".{ours,poppler,mutool} || { echo "FAIL $name"; fail=1; }
  elif ! diff -u "$dir/$name.poppler" "$dir/$name.ours" > "$dir/diff"; then
    echo "FAIL $name: words differ from pdftotext"; head -20 "$dir/diff"; fail=1
  fi
done <<'CASES'
two10 down 2 10 DejaVu_Sans 10 -
two14 across 2 14 DejaVu_Sans 10 -
serif9 across 2 9 DejaVu_Serif 9 -
mono12 across 2 12 DejaVu_Sans_Mono 10 -
three10 across 3 10 DejaVu_Serif 10 -
below down 2 10 DejaVu_Sans 10 below
above down 2 10 DejaVu_Sans 10 above,below
caption down 2 10 DejaVu_Serif 10 caption
caption2 across 2 10 DejaVu_Serif 10 caption
number down 2 10 DejaVu_Sans 10 number,mark
CASES
# Pages of known reading order (reading_cases.py): keys and their descriptions, code with comments
# on some lines, a paragraph set solid under two columns of unequal length (gutters of 1.2 to 3.6
# em), tables of wrapped cells, line numbers beside a column and in an 18-point gutter between two,
# footnotes at the foot of each column; then Octave's reference cards (keys and descriptions in
# three and four columns). Our words in order agree with each peer's at least as well as the peers
# agree with each other, less 0.01; on the fixtures also with the known text, as well as the
# nearer peer does (the numbers between columns: as the farther one; they come after both
# columns, as pdftotext reads them).
cases="$(dirname "$0")/testdata/reading_cases.py"
for c in deflist code under:12 under:14 under:20 under:36 table table2 numbers numbers2 footnotes; do
  name=${c/:/} gutter=()
  [ "${c%%:*}" = "$c" ] || gutter=("${c#*:}")
  /usr/bin/python3 "$cases" "$dir/$name.pdf" "${c%%:*}" "${gutter[@]}" > "$dir/$name.known"
  "$ovpdf" text "$dir/$name.pdf" | words > "$dir/$name.ours"
  pdftotext -q "$dir/$name.pdf" - | words > "$dir/$name.poppler"
  mutool draw -q -F txt -o - "$dir/$name.pdf" 2>/dev/null | words > "$dir/$name.mutool"
  loose=()
  case $name in numbers2) loose=(loose) ;; esac
  agree_within 0.01 "$dir/$name".{ours,poppler,mutool,known} "${loose[@]}" || { echo "FAIL $name"; fail=1; }
done
for card in /usr/share/doc/octave/refcard-{a4,legal,letter}.pdf; do
  [ -f "$card" ] || { echo "FAIL $card is missing (octave-doc)"; fail=1; continue; }
  name=$(basename "$card" .pdf)
  "$ovpdf" text "$card" | words > "$dir/$name.ours"
  pdftotext -q "$card" - | words > "$dir/$name.poppler"
  mutool draw -q -F txt -o - "$card" 2>/dev/null | words > "$dir/$name.mutool"
  agree_within 0.01 "$dir/$name".{ours,poppler,mutool} || { echo "FAIL $name"; fail=1; }
done
# R-intro's index of functions (page 108): groups of entries in two columns, starting at other
# heights in each, read one column after the other; its leaders read alike on every line.
intro=/usr/share/R/doc/manual/R-intro.pdf
if [ -f "$intro" ]; then
  "$ovpdf" text "$intro" --pages 108-108 | words > "$dir/index.ours"
  pdftotext -q -f 108 -l 108 "$intro" - | words > "$dir/index.poppler"
  mutool draw -q -F txt -o - "$intro" 108 2>/dev/null | words > "$dir/index.mutool"
  agree_within 0.01 "$dir/index".{ours,poppler,mutool} || { echo "FAIL R-intro index"; fail=1; }
else
  echo "FAIL $intro is missing (r-doc-pdf)"; fail=1
fi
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
