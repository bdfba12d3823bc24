#!/usr/bin/env bash
# Corrupted copies of qpdf-made files (object streams, encryption with an empty user password)
# through `ovpdf load` and `ovpdf load --dump`: every run ends with a result or one error line,
# never a sanitizer report, a signal or a hang. COUNT defaults to a twentieth of
# OV_MUTATION_ITERATIONS (the in-process loader mutation test runs the full number);
# pdf/loader/sanitize.sh runs 10,000 copies here.
set -u
ovpdf=$1
count=${2:-$(( ${OV_MUTATION_ITERATIONS:-600} / 20 ))}
source "$(dirname "$0")/script_checks.sh"
printf '%%!PS\n/Helvetica findfont 12 scalefont setfont 72 700 moveto (mutations) show showpage\n' >"$dir/d.ps"
gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile="$dir/gs.pdf" "$dir/d.ps" || exit 1
qpdf --object-streams=generate "$dir/gs.pdf" "$dir/objstm.pdf"
qpdf --allow-weak-crypto --encrypt '' o 128 --use-aes=n -- "$dir/gs.pdf" "$dir/rc4.pdf"
qpdf --object-streams=generate --encrypt '' o 256 -- "$dir/gs.pdf" "$dir/r6.pdf"
corrupted_copies_never_crash "$count" "$dir/gs.pdf" "$dir/objstm.pdf" "$dir/rc4.pdf" "$dir/r6.pdf" \
  -- load {} \; load {} --dump
echo "ovpdf load: $count corrupted copies, no crash"
