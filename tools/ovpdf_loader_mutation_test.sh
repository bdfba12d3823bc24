#!/usr/bin/env bash
# Corrupted copies of qpdf-made files (object streams, encryption with an empty user password)
# through `ovpdf load` and `ovpdf load --dump`: every run ends with a result or one error line,
# never a sanitizer report, a signal or a hang. COUNT defaults to a twentieth of
# OV_MUTATION_ITERATIONS (the in-process loader mutation test runs the full number);
# pdf/loader/sanitize.sh runs 10,000 copies here.
set -u
ovpdf=$1
src=$(cd "$(dirname "$0")/.." && pwd)
count=${2:-$(( ${OV_MUTATION_ITERATIONS:-600} / 20 ))}
jobs=${JOBS:-2}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf '%%!PS\n/Helvetica findfont 12 scalefont setfont 72 700 moveto (mutations) show showpage\n' >"$dir/d.ps"
gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile="$dir/gs.pdf" "$dir/d.ps" || exit 1
qpdf --object-streams=generate "$dir/gs.pdf" "$dir/objstm.pdf"
qpdf --allow-weak-crypto --encrypt '' o 128 --use-aes=n -- "$dir/gs.pdf" "$dir/rc4.pdf"
qpdf --object-streams=generate --encrypt '' o 256 -- "$dir/gs.pdf" "$dir/r6.pdf"
mkdir "$dir/m"
python3 "$src/testing/pdf_peers/mutate_pdf.py" "$dir/m" "$count" "$dir/gs.pdf" "$dir/objstm.pdf" \
  "$dir/rc4.pdf" "$dir/r6.pdf" || exit 1
export ASAN_OPTIONS=${ASAN_OPTIONS:-}:exitcode=99
find "$dir/m" -name '*.pdf' -print0 | xargs -0 -P "$jobs" -n 1 sh -c '
  for mode in "" --dump; do
    timeout 60 "$0" load "$1" $mode >/dev/null 2>"$1.err"; rc=$?
    if [ $rc -ne 0 ] && [ $rc -ne 1 ]; then echo "FAIL $1 $mode (status $rc)"; cat "$1.err"; exit 255; fi
    if [ $rc -eq 1 ] && [ "$(wc -l <"$1.err")" != 1 ]; then echo "FAIL $1 $mode: not one line"; cat "$1.err"; exit 255; fi
  done' "$ovpdf" || exit 1
echo "ovpdf load: $count corrupted copies, no crash"
