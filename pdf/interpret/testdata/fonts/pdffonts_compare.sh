#!/bin/bash
# ovpdf fonts against pdffonts: for every file, the same fonts (object number, name), embedded or
# not, with or without ToUnicode. PDFs are made here with ghostscript from the PostScript sources
# beside this script; Debian documentation PDFs are added when they are installed.
# usage: pdffonts_compare.sh OVPDF
set -u
OVPDF="$1"
HERE="$(cd "$(dirname "$0")" && pwd)"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
for tool in gs pdffonts; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 1; }
done
GS="gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite"
FONTPATH=/usr/share/fonts/truetype/dejavu:/usr/share/fonts/type1/urw-base35
$GS -sOutputFile="$WORK/standard14.pdf" "$HERE/standard14.ps"
$GS -dPDFSETTINGS=/prepress -sOutputFile="$WORK/standard14_embedded.pdf" "$HERE/standard14.ps"
$GS -sFONTPATH=$FONTPATH -sOutputFile="$WORK/truetype.pdf" "$HERE/truetype.ps"
$GS -sOutputFile="$WORK/type3.pdf" "$HERE/type3.ps"
files=("$WORK"/*.pdf)
for doc in /usr/share/doc/libtasn1-doc/libtasn1.pdf /usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf; do
  [ -f "$doc" ] && files+=("$doc")
done
pass=0 fail=0
for f in "${files[@]}"; do
  # pdffonts: name type... emb sub uni num gen; the name is the first column.
  pdffonts "$f" | tail -n +3 | awk '{n=NF; print $(n-1), $n, $1, $(n-4), $(n-2)}' | sort > "$WORK/want"
  "$OVPDF" fonts "$f" | awk '{print $1, $2, $3, $(NF-1), $NF}' | sort > "$WORK/got"
  if diff -u "$WORK/want" "$WORK/got"; then
    pass=$((pass + 1))
  else
    echo "differs: $f"
    fail=$((fail + 1))
  fi
done
# Malformed input: one line on standard error and a non-zero status, never a crash.
head -c 4000 /dev/urandom >"$WORK/junk.pdf"
for sub in "fonts" "glyphs --page 1"; do
  "$OVPDF" $sub "$WORK/junk.pdf" >/dev/null 2>"$WORK/err"
  status=$?
  if [ "$status" -ne 1 ] || [ "$(wc -l <"$WORK/err")" -ne 1 ]; then
    echo "ovpdf $sub on junk: status $status, $(wc -l <"$WORK/err") lines"
    fail=$((fail + 1))
  else
    pass=$((pass + 1))
  fi
done
echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
