#!/usr/bin/env bash
# ovpdf and ovpdf-full: the quick program loads no shared library (unless the build is sanitized),
# every subcommand is reached through it, and without ovpdf-full beside it the subcommands it
# carries still work while the others end with one line of error.
#   ovpdf_quick_test.sh OVPDF SANITIZED(0|1)
set -u
ovpdf=$1 sanitized=${2:-0}
source "$(dirname "$0")/script_checks.sh"
if [ "$sanitized" = 0 ]; then
  needed=$(readelf -d "$ovpdf" | grep NEEDED)
  [ -z "$needed" ] || fail_check "links no shared library" "$needed"
  ! readelf -l "$ovpdf" | grep -q INTERP || fail_check "no program interpreter" "it names one"
fi
# The usage is the whole tool's, run without a subcommand; an unknown one is named.
"$ovpdf" >/dev/null 2>"$dir/usage"
status=$?
[ "$status" = 2 ] || fail_check "usage" "status $status, wanted 2"
for sub in info jbig2 cos render text inspect load; do
  grep -q "^  ovpdf $sub " "$dir/usage" || fail_check "usage lists $sub" "$(cat "$dir/usage")"
done
if check "unknown subcommand" 2 "$ovpdf" no-such-subcommand; then
  grep -q "unknown subcommand no-such-subcommand" "$dir/err" || fail_check "unknown subcommand" "$(cat "$dir/err")"
fi
pdf=$script_checks_src/pdf/text/testdata/libreoffice-note.pdf
# A subcommand the quick program carries, and one it hands over.
if check "info" 0 "$ovpdf" info "$pdf"; then
  grep -qx "pages: 2" "$dir/out" || fail_check "info pages" "$(cat "$dir/out")"
fi
if check "text through ovpdf-full" 0 "$ovpdf" text "$pdf"; then
  grep -q "^Study notes on cell biology" "$dir/out" || fail_check "text" "$(cat "$dir/out")"
fi
# Alone in a folder (a copy, or a link to it from elsewhere: the folder is the program's own).
mkdir "$dir/alone"
cp "$ovpdf" "$dir/alone/ovpdf"
ln -s "$dir/alone/ovpdf" "$dir/link"
check "carried, alone" 0 "$dir/link" pages "$pdf"
if check "handed over, alone" 1 "$dir/link" text "$pdf"; then
  grep -q "^ovpdf: cannot start $dir/alone/ovpdf-full: " "$dir/err" ||
    fail_check "handed over, alone: message" "$(cat "$dir/err")"
fi
finish "ovpdf quick program: all checks passed"
