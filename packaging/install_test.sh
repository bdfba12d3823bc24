#!/usr/bin/env bash
# `cmake --install` into a staging folder, as a packager runs it: the layout, the desktop entry
# and the AppStream file through their validators, the icons at their sizes, and the installed
# ov-invoke with its desktop module found beside it (and named when it is missing).
#   install_test.sh BUILD_DIR PRIVATE_DIR
set -u
build=$1 private=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fails=0
fail() { echo "FAIL $1"; fails=$((fails + 1)); }
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
DESTDIR=$stage cmake --install "$build" >"$stage/log" 2>&1 || { cat "$stage/log"; fail "cmake --install"; exit 1; }
root=$stage$prefix
for f in "$private/orvanta" "$private/ov-invoke" "$private/ovpdf" "$private/ovpdf-full"; do
  [ -f "$root/$f" ] && [ -x "$root/$f" ] || fail "no program $f"
done
[ -f "$root/$private/libov_desktop_module.so" ] || fail "no desktop module"
ls "$root/$private/web-extensions/"*.so >/dev/null 2>&1 || fail "no web-process extension"
for p in orvanta ov-invoke ovpdf; do
  # Relative links: the staged tree works wherever it is unpacked.
  [ -L "$root/bin/$p" ] && [ "$(readlink -f "$root/bin/$p")" = "$(readlink -f "$root/$private/$p")" ] &&
    [[ "$(readlink "$root/bin/$p")" != /* ]] || fail "bin/$p does not link to $private/$p"
done
entry=$root/share/applications/com.orvanta.desktop.desktop
out=$(desktop-file-validate "$entry" 2>&1) && [ -z "$out" ] || fail "desktop-file-validate: $out"
grep -qx 'MimeType=application/pdf;x-scheme-handler/orvantahq;' "$entry" || fail "MimeType line"
exec_line=$(sed -n 's/^Exec=//p' "$entry")
[ "$exec_line" = "$prefix/bin/orvanta %U" ] || fail "Exec=$exec_line"
metainfo=$root/share/metainfo/com.orvanta.desktop.metainfo.xml
out=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli validate: $out"
for size in 16 22 24 32 48 64 128 256 512; do
  png=$root/share/icons/hicolor/${size}x${size}/apps/com.orvanta.desktop.png
  got=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]) if d[:8]==b"\x89PNG\r\n\x1a\n" else "none")' "$png" 2>/dev/null)
  [ "$got" = "${size}x${size}" ] || fail "icon ${size}: $got"
done
# The installed tool, run through its link in bin, loads the module from beside itself.
export HOME=$stage/home
unset XDG_DATA_HOME
mkdir -p "$HOME"
got=$("$root/bin/ov-invoke" notifications_permission 2>"$stage/err")
[ "$got" = '"granted"' ] && ! grep -q 'desktop module' "$stage/err" ||
  fail "installed ov-invoke with its module: $got $(cat "$stage/err")"
rm "$root/$private/libov_desktop_module.so"
got=$("$root/bin/ov-invoke" notifications_permission 2>"$stage/err")
grep -q "^ov-invoke: the desktop module could not be loaded: .*$private/libov_desktop_module.so" "$stage/err" ||
  fail "a missing module is not named: $got $(cat "$stage/err")"
[ "$fails" = 0 ] && echo "install: all checks passed"
exit "$fails"
