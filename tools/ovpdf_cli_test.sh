#!/usr/bin/env bash
# The engine's command line end to end: every syntax subcommand opens an encrypted file with
# --password, refuses it without, and answers malformed input with one line and a non-zero status;
# raster renders scene paints and a scene of filter layers, and names the line of a bad one;
# render draws a page, a tile and every page of a document; both tools keep the command-line
# conventions of their peers (one table of cases), and ovpdf writes its outputs as the user's files.
#   ovpdf_cli_test.sh OVPDF [OV_INVOKE [FAKE_SERVE]]
set -u
ovpdf=$1
invoke=${2:-}
serve=${3:-}
source "$(dirname "$0")/script_checks.sh"
python3 - "$dir/plain.pdf" <<'PY'
import sys
objs = [b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R >>"]
content = b"0 0 1 rg 10 10 50 50 re f"
out = bytearray(b"%PDF-1.7\n")
offs = []
for i, o in enumerate(objs, 1):
    offs.append(len(out)); out += b"%d 0 obj\n" % i + o + b"\nendobj\n"
offs.append(len(out))
out += b"4 0 obj\n<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream\nendobj\n"
x = len(out)
out += b"xref\n0 5\n0000000000 65535 f \n" + b"".join(b"%010d 00000 n \n" % o for o in offs)
out += b"trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % x
open(sys.argv[1], "wb").write(out)
PY
qpdf --encrypt secret owner 256 -- "$dir/plain.pdf" "$dir/r6.pdf" || { echo "FAIL qpdf"; exit 1; }
for sub in "info" "pages" "object:1" "stream:4" "ops:1"; do
  name=${sub%%:*}; arg=${sub#*:}; [ "$arg" = "$sub" ] && arg=""
  check "$name with password" 0 "$ovpdf" $name "$dir/r6.pdf" $arg --password secret
  check "$name without password" 1 "$ovpdf" $name "$dir/r6.pdf" $arg
  check "$name plain" 0 "$ovpdf" $name "$dir/plain.pdf" $arg
done
"$ovpdf" stream "$dir/r6.pdf" 4 --password secret >"$dir/content"
if [ "$(cat "$dir/content")" != "0 0 1 rg 10 10 50 50 re f" ]; then
  echo "FAIL decrypted content: $(cat "$dir/content")"; fails=$((fails + 1))
fi
check "password without value" 2 "$ovpdf" info "$dir/r6.pdf" --password
head -c 300 /dev/urandom >"$dir/junk.pdf"
check "junk" 1 "$ovpdf" info "$dir/junk.pdf"
if [ "$(wc -l <"$dir/err")" != 1 ]; then echo "FAIL junk: not one line"; fails=$((fails + 1)); fi
check "missing file" 1 "$ovpdf" pages "$dir/none.pdf"
# raster: filter layers from a scene file, nested ones inner first, with the root around them.
cat >"$dir/filters.scene" <<'SCENE'
size 300 8
paint 1 0 0
rect 260 0 300 8
filter offset 8 0 expand=0,0,16,0
filter flood #0000ff
paint 0 1 0
rect 10 0 14 4
pop_layer
pop_layer
filter turbulence
rect 0 4 4 8
pop_layer
SCENE
check "raster filters" 0 "$ovpdf" raster "$dir/filters.scene" -o "$dir/f.png" --probe 7,1 --probe 8,1 --probe 280,5 --probe 1,5
want=$'7,1: 0 0 0 0\n8,1: 0 0 255 255\n280,5: 255 0 0 255\n1,5: 0 255 0 255'
if [ "$(cat "$dir/out")" != "$want" ]; then echo "FAIL raster probes: $(cat "$dir/out")"; fails=$((fails + 1)); fi
grep -q "warning: unsupported filter primitive" "$dir/err" || { echo "FAIL raster warning"; fails=$((fails + 1)); }
[ -s "$dir/f.png" ] || { echo "FAIL raster png"; fails=$((fails + 1)); }
printf 'size 4 4\nfilter sparkle\n' >"$dir/bad.scene"
check "raster bad filter" 1 "$ovpdf" raster "$dir/bad.scene" -o "$dir/b.png"
grep -q "line 2: unknown filter: sparkle" "$dir/err" || { echo "FAIL raster error text"; fails=$((fails + 1)); }
# raster: images by id with tints and a blurred rounded rectangle, probed in the picture.
printf 'P3\n2 1\n255\n255 0 0  0 255 0\n' >"$dir/two.ppm"
cat >"$dir/paints.scene" <<'SCENE'
size 60 20
image_id 3 two.ppm
paint_transform 4 0 0 4 0 0
image id=3 quality=nearest tint=#ff8000 tint_mode=modulate
rect 0 0 8 4
image id=3 quality=nearest tint=#0000ff
rect 0 4 8 8
blurred_rect 12 2 36 18 3 2 #204080
SCENE
"$ovpdf" raster "$dir/paints.scene" -o "$dir/paints.png" --probe 1,1 --probe 5,1 --probe 5,5 \
  --probe 24,10 --probe 55,10 >"$dir/probes" 2>"$dir/err"
want=$'1,1: 255 0 0 255\n5,1: 0 128 0 255\n5,5: 0 0 255 255\n24,10: 32 64 128 255\n55,10: 0 0 0 0'
if [ "$(cat "$dir/probes")" != "$want" ] || [ ! -s "$dir/paints.png" ]; then
  echo "FAIL raster paints: $(cat "$dir/probes" "$dir/err")"; fails=$((fails + 1))
fi
sed 's/image id=3 quality=nearest tint=#0000ff/image id=4/' "$dir/paints.scene" >"$dir/unknown.scene"
check "raster unknown image id" 1 "$ovpdf" raster "$dir/unknown.scene" -o "$dir/unknown.png"
if ! grep -q "Image 4 is not registered" "$dir/err"; then
  echo "FAIL raster unknown image id: $(cat "$dir/err")"; fails=$((fails + 1))
fi
# function and colour: a type 4 function, a stitching function, and colours in named spaces.
python3 - "$dir/colour.pdf" <<'PY'
import sys
objs = [b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Resources << /ColorSpace "
        b"<< /Cal [/CalRGB << /WhitePoint [1 1 1] >>] /Ix [/Indexed /DeviceRGB 1 <FF0000 0000FF>] "
        b"/Spot [/Separation /Spot /DeviceGray 5 0 R] >> >> >>",
        None,
        b"<< /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] /N 1 >>",
        b"<< /FunctionType 3 /Domain [0 1] /Bounds [0.5] /Encode [0 1 0 1] /Functions [5 0 R 5 0 R] >>"]
prog = b"{ 1 1 atan exch 2 mul }"
out = bytearray(b"%PDF-1.7\n")
offs = []
for i, o in enumerate(objs, 1):
    offs.append(len(out))
    if o is None:
        out += b"4 0 obj\n<< /FunctionType 4 /Domain [0 1] /Range [0 360 0 10] /Length %d >>\nstream\n" % len(prog) + prog + b"\nendstream\nendobj\n"
    else:
        out += b"%d 0 obj\n" % i + o + b"\nendobj\n"
x = len(out)
out += b"xref\n0 7\n0000000000 65535 f \n" + b"".join(b"%010d 00000 n \n" % o for o in offs)
out += b"trailer\n<< /Size 7 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % x
open(sys.argv[1], "wb").write(out)
PY
expect() {  # expect NAME OUTPUT COMMAND...
  local name=$1 want=$2
  shift 2
  local got
  got=$("$@" 2>"$dir/err")
  if [ "$?" != 0 ] || [ "$got" != "$want" ]; then
    echo "FAIL $name: got '$got', wanted '$want'"; cat "$dir/err"; fails=$((fails + 1))
  fi
}
expect "function type 4" "45 1" "$ovpdf" function "$dir/colour.pdf" 4 --in 0.5
expect "function stitching" "0.499900043" "$ovpdf" function "$dir/colour.pdf" 6 --in 0.25
expect "function none" "none" "$ovpdf" function "$dir/colour.pdf" 3 --in 0.5
expect "colour device" "255 128 0 255" "$ovpdf" colour "$dir/colour.pdf" --page 1 --space DeviceRGB --in 1,0.5,0
expect "colour CalRGB" "255 250 255 255" "$ovpdf" colour "$dir/colour.pdf" --page 1 --space Cal --in 1,1,1
expect "colour Indexed" "0 0 255 255" "$ovpdf" colour "$dir/colour.pdf" --page 1 --space Ix --in 1
expect "colour Separation" "191 191 191 255" "$ovpdf" colour "$dir/colour.pdf" --page 1 --space Spot --in 0.25
check "colour unknown space" 1 "$ovpdf" colour "$dir/colour.pdf" --page 1 --space Nope --in 1
check "colour bad page" 1 "$ovpdf" colour "$dir/colour.pdf" --page 9 --space DeviceRGB --in 1
check "function bad input" 2 "$ovpdf" function "$dir/colour.pdf" 4 --in x
# layout: synthetic runs through grouping, layout and assembly; a bad line is named.
cat >"$dir/runs.txt" <<'RUNS'
page 612 792
160 110 210 110 210 100 160 100 "world"
100 110 150 110 150 100 100 100 "Hello"
100 138 140 138 140 128 100 128 "next \"line\" \u00e9"
RUNS
"$ovpdf" layout "$dir/runs.txt" >"$dir/layout" 2>"$dir/err"
# The one-em gap between the first two words is a space, as any gap over a share of the em is.
want=$'0 0 100,100,150,110 "Hello"\n0 1 160,100,210,110 "world"\n1 0 100,128,140,138 "next \\"line\\" \xc3\xa9"'
if [ "$(cat "$dir/layout")" != "$want" ]; then
  echo "FAIL layout: $(cat "$dir/layout" "$dir/err")"; fails=$((fails + 1))
fi
printf 'page 612 792\n1 2 3 4 5 6 7 8 "ok"\n1 2 3 4 5 6 7 "short"\n' >"$dir/bad.txt"
check "layout bad line" 1 "$ovpdf" layout "$dir/bad.txt"
if [ "$(cat "$dir/err")" != "ovpdf: line 3: expected 8 coordinates and a JSON string" ]; then
  echo "FAIL layout error text: $(cat "$dir/err")"; fails=$((fails + 1))
fi
printf 'page 612 792\n1 2 3 4 5 6 7 8 "open\n' >"$dir/bad2.txt"
check "layout bad string" 1 "$ovpdf" layout "$dir/bad2.txt"
grep -qx "ovpdf: line 2: bad JSON string" "$dir/err" || { echo "FAIL layout string error"; fails=$((fails + 1)); }
printf '1 2 3 4 5 6 7 8 "no page"\n' >"$dir/bad3.txt"
check "layout without page line" 1 "$ovpdf" layout "$dir/bad3.txt"
grep -qx 'ovpdf: line 1: expected "page W H"' "$dir/err" || { echo "FAIL layout page error"; fails=$((fails + 1)); }
# cos: the object layer's summary, in-use numbers and decoded streams; a failed open is one line.
"$ovpdf" cos "$dir/plain.pdf" >"$dir/out" 2>"$dir/err"
want=$'version: 1.7\nindex: sections\nobjects: 4\nprev link missing: no'
if [ "$(cat "$dir/out")" != "$want" ]; then echo "FAIL cos summary: $(cat "$dir/out" "$dir/err")"; fails=$((fails + 1)); fi
"$ovpdf" cos "$dir/plain.pdf" --numbers >"$dir/out" 2>"$dir/err"
if [ "$(cat "$dir/out")" != $'1\n2\n3\n4' ]; then echo "FAIL cos numbers: $(cat "$dir/out")"; fails=$((fails + 1)); fi
"$ovpdf" cos "$dir/r6.pdf" --password secret --stream 4 >"$dir/content" 2>"$dir/err"
if [ "$(cat "$dir/content")" != "0 0 1 rg 10 10 50 50 re f" ]; then
  echo "FAIL cos stream: $(cat "$dir/content" "$dir/err")"; fails=$((fails + 1))
fi
check "cos without password" 1 "$ovpdf" cos "$dir/r6.pdf"
grep -qx "ovpdf: the document is protected by a password" "$dir/err" || { echo "FAIL cos password text"; fails=$((fails + 1)); }
: >"$dir/empty.pdf"
check "cos empty file" 1 "$ovpdf" cos "$dir/empty.pdf"
grep -qx "ovpdf: not a PDF file (no %PDF- header)" "$dir/err" || { echo "FAIL cos empty text"; fails=$((fails + 1)); }
# stream: a Flate stream larger than the decode limit, alone and behind ASCIIHex, is written up to
# the limit as it decodes (peak memory far below the 256 MiB it writes, with room for a sanitizer's
# own memory; a chain that held its output whole peaked at over 500 MiB), then reported.
for filter in "/FlateDecode" "[/ASCIIHexDecode /FlateDecode]"; do
python3 - "$dir/huge.pdf" "$filter" <<'PY'
import binascii, sys, zlib
c = zlib.compressobj(9)
data = b"".join(c.compress(b"\0" * (1 << 24)) for _ in range(20)) + c.flush()  # 320 MiB inflated
if sys.argv[2].startswith("[/ASCIIHex"):
    data = binascii.hexlify(data) + b">"
out = bytearray(b"%PDF-1.7\n")
offs = [len(out)]
out += b"1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
offs.append(len(out))
out += b"2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n"
offs.append(len(out))
out += b"3 0 obj\n<< /Length %d /Filter %s >>\nstream\n" % (len(data), sys.argv[2].encode()) + data
out += b"\nendstream\nendobj\n"
x = len(out)
out += b"xref\n0 4\n0000000000 65535 f \n" + b"".join(b"%010d 00000 n \n" % o for o in offs)
out += b"trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % x
open(sys.argv[1], "wb").write(out)
PY
# Status, bytes written and the peak resident size in KiB.
read -r status got peak < <(python3 - "$ovpdf" "$dir/huge.pdf" "$dir/err" <<'PY'
import resource, subprocess, sys
p = subprocess.Popen([sys.argv[1], "stream", sys.argv[2], "3"], stdout=subprocess.PIPE,
                     stderr=open(sys.argv[3], "wb"))
n = 0
while chunk := p.stdout.read(1 << 20):
    n += len(chunk)
p.wait()
print(p.returncode, n, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
PY
)
if [ "$got" != 268435456 ] || [ "$status" != 1 ] || [ "$peak" -ge 163840 ] ||
   ! grep -qx 'ovpdf: stream 3: the decoded data reached the limit of 268435456 bytes and was cut there' "$dir/err"; then
  echo "FAIL stream over the limit, $filter: $got bytes, status $status, peak $peak KiB"; cat "$dir/err"
  fails=$((fails + 1))
fi
done
# gs: parameter dictionaries of a page as gs applies them to a fresh state.
python3 - "$dir/gs.pdf" <<'PY'
import sys
form = b"0 0 10 10 re f"
objs = [b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Resources << /ExtGState "
        b"<< /G1 4 0 R /G2 5 0 R /G3 6 0 R >> >> >>",
        b"<< /LW 2.5 /LC 1 /LJ 2 /D [[3 0 2] 1] /CA 0.5 /BM [/Foo /Screen] /TR /Identity >>",
        b"<< /SMask << /S /Luminosity /G 7 0 R /BC [0 0 0 1] >> /ca 1.5 /LC 1.9 >>",
        b"<< /D [[0 0] 4] /BM /Compatible /LW -2 /Font [8 0 R 12] >>",
        b"<< /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Group << /S /Transparency "
        b"/CS /DeviceCMYK >> /Length %d >>\nstream\n" % len(form) + form + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
out = bytearray(b"%PDF-1.7\n")
offs = []
for i, o in enumerate(objs, 1):
    offs.append(len(out)); out += b"%d 0 obj\n" % i + o + b"\nendobj\n"
x = len(out)
n = len(objs) + 1
out += b"xref\n0 %d\n0000000000 65535 f \n" % n + b"".join(b"%010d 00000 n \n" % o for o in offs)
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (n, x)
open(sys.argv[1], "wb").write(out)
PY
expect "gs line style" "$(printf 'LW 2.5\nLC round\nLJ bevel\nML 10\nD [3 0.00999999978 2] 1\nCA 0.5\nca 1\nBM Screen\nTR none\nSMask none')" \
  "$ovpdf" gs "$dir/gs.pdf" --page 1 G1
expect "gs font and solid dash" "$(printf 'LW 0\nLC butt\nLJ miter\nML 10\nD [] 4\nCA 1\nca 1\nBM Normal\nTR none\nFont Type1 Helvetica 12\nSMask none')" \
  "$ovpdf" gs "$dir/gs.pdf" --page 1 G3
"$ovpdf" gs "$dir/gs.pdf" --page 1 G2 >"$dir/gs2" 2>"$dir/err"
if ! grep -qx 'ca 1.5' "$dir/gs2" || ! grep -qx 'LC round' "$dir/gs2" ||
   ! grep -q '^SMask Luminosity backdrop DeviceGray \[0\] transfer no cmyk-as-gray yes id [0-9a-f]\{32\}$' "$dir/gs2"; then
  echo "FAIL gs soft mask: $(cat "$dir/gs2" "$dir/err")"; fails=$((fails + 1))
fi
check "gs unknown name" 1 "$ovpdf" gs "$dir/gs.pdf" --page 1 Nope
check "gs no page" 1 "$ovpdf" gs "$dir/gs.pdf" --page 2 G1
check "gs usage" 2 "$ovpdf" gs "$dir/gs.pdf" G1
# render: one page (its size line and picture), a tile, an encrypted page, every page.
check "render page" 0 "$ovpdf" render "$dir/plain.pdf" --page 1 --scale 2 -o "$dir/page.png"
grep -qx "size 400x200" "$dir/out" || { echo "FAIL render size: $(cat "$dir/out")"; fails=$((fails + 1)); }
[ -s "$dir/page.png" ] || { echo "FAIL render png"; fails=$((fails + 1)); }
check "render tile" 0 "$ovpdf" render "$dir/plain.pdf" --page 1 --dpi 144 --size 64x32 --offset 10,20 --bg 0,0,0,1 -o "$dir/tile.png"
grep -qx "size 64x32" "$dir/out" || { echo "FAIL render tile size: $(cat "$dir/out")"; fails=$((fails + 1)); }
check "render encrypted" 0 "$ovpdf" render "$dir/r6.pdf" --page 1 -o "$dir/r6.png" --password secret
check "render no such page" 1 "$ovpdf" render "$dir/plain.pdf" --page 2 -o "$dir/x.png"
check "render scale and dpi" 2 "$ovpdf" render "$dir/plain.pdf" --page 1 --scale 1 --dpi 72 -o "$dir/x.png"
check "render all" 0 "$ovpdf" render "$dir/plain.pdf" --all --dpi 72 -o "$dir/pages"
[ -s "$dir/pages/page-1.png" ] && grep -q "^page 1 size 200x100 " "$dir/out" ||
  { echo "FAIL render all: $(cat "$dir/out")"; fails=$((fails + 1)); }
# jbig2: a 1 x 1 page to a file, and to an output that is no regular file (a pipe here, as
# /dev/null would be), which is written in place, never replaced by a file.
python3 - "$dir/tiny.jb2" <<'PY'
import struct, sys
info = struct.pack(">IIII", 1, 1, 0, 0) + b"\0" + struct.pack(">H", 0)
seg = lambda num, kind, page, data: struct.pack(">IBBBI", num, kind, 0, page, len(data)) + data
out = b"\x97JB2\r\n\x1a\n\x01" + struct.pack(">I", 1)
out += seg(0, 48, 1, info) + seg(1, 49, 1, b"") + seg(2, 51, 0, b"")
open(sys.argv[1], "wb").write(out)
PY
check "jbig2 to a file" 0 "$ovpdf" jbig2 "$dir/tiny.jb2" -o "$dir/tiny.pbm"
mkfifo "$dir/pipe"
cat "$dir/pipe" >"$dir/piped" &
reader=$!
check "jbig2 to a pipe" 0 "$ovpdf" jbig2 "$dir/tiny.jb2" -o "$dir/pipe"
# A pipe replaced by a file leaves the reader waiting for a writer that never comes.
if [ -p "$dir/pipe" ]; then wait "$reader"; else kill "$reader"; fi
if [ ! -p "$dir/pipe" ] || ! cmp -s "$dir/piped" "$dir/tiny.pbm" || [ ! -s "$dir/tiny.pbm" ]; then
  echo "FAIL jbig2 to a pipe: $(ls -l "$dir/pipe")"; fails=$((fails + 1))
fi
# The command-line conventions, one row a case: NAME STATUS STREAM PATTERN COMMAND... The command
# ends with STATUS (0 answered, 1 failed, 2 not understood, alike for every usage error) and its
# STREAM (out or err) has a line matching PATTERN (when one is given); --help and --version write nothing on standard
# error, and an error is one line. Rows of ov-invoke are left out where it is not built (the
# sanitized build makes the engine's programs only).
convention() {
  local name=$1 want=$2 stream=$3 pattern=$4
  shift 4
  local program=$1
  case $1 in to_full|through_pipe|as_user) program=$2 ;; esac
  [ "$program" = "$invoke" ] && [ ! -x "$invoke" ] && return 0
  [ "$program" = "$serve" ] && [ ! -x "$serve" ] && return 0
  check "$name" "$want" "$@" || return 0
  [ -z "$pattern" ] || grep -Eq -- "$pattern" "$dir/$stream" || fail_check "$name" "no line '$pattern' in: $(cat "$dir/$stream")"
  if [ "$want" = 0 ] && [ -s "$dir/err" ]; then fail_check "$name" "wrote on stderr: $(cat "$dir/err")"; fi
}
# Rows run their command with standard output on a full disk, onto a pipe (what came through in
# $dir/out), or as a user who is not root (whom folder modes do not bind).
to_full() { "$@" >/dev/full; }
through_pipe() { "$@" | cat; return "${PIPESTATUS[0]}"; }
as_user() {
  if [ "$(id -u)" = 0 ]; then setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"; else "$@"; fi
}
# A file the user may write in a folder they may not.
mkdir -p "$dir/locked"
: >"$dir/locked/kept.pbm"
chmod 666 "$dir/locked/kept.pbm"
chmod 555 "$dir/locked"
chmod 755 "$dir"
chmod 644 "$dir/plain.pdf" "$dir/tiny.jb2"
mkdir -p "$dir/a-folder"
subcommands=$("$ovpdf" --help | sed -n 's/^  ovpdf \([a-z0-9]*\) .*/\1/p')
[ "$(echo "$subcommands" | wc -w)" -ge 20 ] || fail_check "subcommand list" "$subcommands"
{
  echo "ovpdf --help|0|out|^usage: ovpdf SUBCOMMAND|$ovpdf|--help"
  echo "ovpdf -h|0|out|^usage: ovpdf SUBCOMMAND|$ovpdf|-h"
  echo "ovpdf --version|0|out|^ovpdf [0-9]+\.[0-9]+|$ovpdf|--version"
  echo "ovpdf unknown subcommand|2|err|unknown subcommand frobnicate|$ovpdf|frobnicate"
  echo "ovpdf unknown top option|2|err|unknown option --frob|$ovpdf|--frob"
  for sub in $subcommands; do
    echo "ovpdf $sub --help|0|out|^usage: ovpdf $sub |$ovpdf|$sub|--help"
  done
  echo "ovpdf info -h after a file|0|out|^usage: ovpdf info FILE|$ovpdf|info|$dir/plain.pdf|-h"
  echo "ovpdf render, every form|0|out|^       ovpdf render FILE --all|$ovpdf|render|--help"
  echo "info unknown option|2|err|unknown option --bogus for info|$ovpdf|info|$dir/plain.pdf|--bogus"
  echo "render unknown option|2|err|unknown option -x for render|$ovpdf|render|$dir/plain.pdf|-x"
  echo "text unknown option|2|err|unknown option --itemz|$ovpdf|text|$dir/plain.pdf|--itemz"
  echo "option without its value|2|err|--page needs a value|$ovpdf|render|$dir/plain.pdf|-o|x.png|--page"
  echo "info without a file|2|err|usage: ovpdf info|$ovpdf|info"
  echo "render scale with dpi|2|err|exclude each other|$ovpdf|render|$dir/plain.pdf|--page|1|--scale|1|--dpi|9|-o|x.png"
  echo "render bad scale|2|err|--scale needs a positive number|$ovpdf|render|$dir/plain.pdf|--page|1|--scale|-1|-o|x.png"
  echo "ops page not a number|2|err|PAGE must be|$ovpdf|ops|$dir/plain.pdf|one"
  echo "object generation not a number|2|err|must be numbers|$ovpdf|object|$dir/plain.pdf|1|x"
  echo "render --all to standard output|2|err|--all writes a folder|$ovpdf|render|$dir/plain.pdf|--all|--dpi|9|-o|-"
  echo "a file that is missing fails|1|err|$dir/none.pdf|$ovpdf|info|$dir/none.pdf"
  echo "ov-invoke --help|0|out|^usage: ov-invoke|$invoke|--help"
  echo "ov-invoke -h|0|out|^usage: ov-invoke|$invoke|-h"
  echo "ov-invoke --version|0|out|^ov-invoke [0-9]+\.[0-9]+|$invoke|--version"
  echo "ov-invoke without a command|2|err|^usage: ov-invoke|$invoke"
  echo "ov-invoke unknown option|2|err|unknown option -x|$invoke|-x|device_id"
  echo "ov-invoke unknown long option|2|err|unknown option --frob|$invoke|--frob|device_id"
  echo "ov-invoke --then without its JSON|2|err|--then needs|$invoke|--then|device_id"
  echo "ov-invoke arguments not JSON|1|err|^ov-invoke: the arguments of device_id cannot be read: it is not valid JSON$|$invoke|device_id|{"
  echo "ov-invoke number too large for a double|1|err|^ov-invoke: the arguments of db_courses cannot be read: it holds a number too large to represent$|$invoke|db_courses|{\"x\":1e400}"
  echo "ov-invoke number too large, negative and nested|1|err|cannot be read: it holds a number too large|$invoke|db_course_modules|{\"courseId\":\"c\",\"p\":[{\"q\":-2e308}]}"
  echo "ov-invoke a lone surrogate|1|err|cannot be read: it holds a lone UTF-16 surrogate$|$invoke|device_id|{\"x\":\"\\ud800\"}"
  for sub in "info|$dir/plain.pdf" "text|$dir/plain.pdf" "inspect|$dir/plain.pdf" \
             "stream|$dir/plain.pdf|4" "pages|$dir/plain.pdf" "object|$dir/plain.pdf|1" \
             "ops|$dir/plain.pdf|1" "cos|$dir/plain.pdf" "cos|$dir/plain.pdf|--numbers" \
             "load|$dir/plain.pdf|--dump" "--help" \
             "filter|--filters|ASCIIHexDecode|616263"; do
    echo "${sub%%|*} into a full disk|1|err|^ovpdf: cannot write standard output: No space left on device$|to_full|$ovpdf|$sub"
  done
  echo "ov-invoke into a full disk|1|err|^ov-invoke: cannot write standard output: No space left|to_full|$invoke|device_id"
  echo "ov-invoke calls into a full disk|1|err|^ov-invoke: cannot write standard output: No space left|to_full|$invoke|device_id|--|device_id"
  echo "-o /dev/stdout onto a pipe|0|out|^P4|through_pipe|$ovpdf|jbig2|$dir/tiny.jb2|-o|/dev/stdout"
  echo "a picture on standard output into a full disk|1|err|^ovpdf: cannot write -: No space left on device$|to_full|$ovpdf|jbig2|$dir/tiny.jb2|-o|-"
  echo "a picture on /dev/stdout into a full disk|1|err|^ovpdf: cannot write /dev/stdout: No space left on device$|to_full|$ovpdf|jbig2|$dir/tiny.jb2|-o|/dev/stdout"
  echo "a bitmap into /dev/full|1|err|^ovpdf: cannot write /dev/full: No space left on device$|$ovpdf|jbig2|$dir/tiny.jb2|-o|/dev/full"
  echo "a PNG into /dev/full|1|err|^ovpdf: cannot write /dev/full: No space left on device$|$ovpdf|render|$dir/plain.pdf|--page|1|-o|/dev/full"
  echo "a writable file in a locked folder|0|out||as_user|$ovpdf|jbig2|$dir/tiny.jb2|-o|$dir/locked/kept.pbm"
  echo "a new file in a locked folder|1|err|^ovpdf: cannot write $dir/locked/new.pbm: Permission denied$|as_user|$ovpdf|jbig2|$dir/tiny.jb2|-o|$dir/locked/new.pbm"
  echo "cos names why it cannot read|1|err|^ovpdf: cannot read $dir/none.pdf: No such file or directory$|$ovpdf|cos|$dir/none.pdf"
  echo "load names why it cannot read|1|err|^ovpdf: cannot read $dir/a-folder: Is a directory$|$ovpdf|load|$dir/a-folder"
  echo "filter names the filter it lacks|1|err|^ovpdf: unsupported filter bogus: |$ovpdf|filter|--filters|ASCIIHexDecode,bogus|00"
  echo "ov-invoke option after the name|2|err|^ov-invoke: the option --trace-requests comes after the command device_id|$invoke|device_id|--trace-requests"
  echo "ov-invoke @ a folder|2|err|^ov-invoke: cannot read $dir/a-folder: Is a directory$|$invoke|device_id|@$dir/a-folder"
  echo "ov-invoke @ a missing file|2|err|^ov-invoke: cannot read $dir/none.json: No such file or directory$|$invoke|device_id|@$dir/none.json"
  printf 'ov-invoke arguments not UTF-8|1|err|^ov-invoke: the arguments of device_id cannot be read: byte 6 \\(0xe9\\) is not UTF-8 text$|%s|device_id|{"a":"\xe9"}\n' "$invoke"
  echo "fake-serve a missing script|2|err|^fake-serve: cannot read $dir/none.json: No such file or directory$|$serve|$dir/none.json"
} >"$dir/conventions"
while IFS='|' read -r -a row; do
  HOME=$dir/home convention "${row[@]}"
done <"$dir/conventions"
cmp -s "$dir/locked/kept.pbm" "$dir/tiny.pbm" || fail_check "a writable file in a locked folder" "not written"
chmod 755 "$dir/locked"
# Standard input as the file ("-"), given as a file or through a pipe; messages name it so.
check "info from standard input" 0 "$ovpdf" info - <"$dir/plain.pdf" && grep -qx "pages: 1" "$dir/out" ||
  fail_check "info from standard input" "$(cat "$dir/out")"
cat "$dir/plain.pdf" | "$ovpdf" render - --all --dpi 72 -o "$dir/piped-pages" >"$dir/out" 2>"$dir/err" &&
  [ -s "$dir/piped-pages/page-1.png" ] || fail_check "render --all from a pipe" "$(cat "$dir/err")"
head -c 300 /dev/urandom | "$ovpdf" pages - >"$dir/out" 2>"$dir/err"
[ $? = 1 ] && grep -q "^ovpdf: standard input: " "$dir/err" || fail_check "junk on standard input" "$(cat "$dir/err")"
# "-o -" writes the picture on standard output, and the report goes to standard error.
"$ovpdf" render "$dir/plain.pdf" --page 1 --scale 2 -o - >"$dir/stdout.png" 2>"$dir/err"
cmp -s "$dir/stdout.png" "$dir/page.png" && grep -qx "size 400x200" "$dir/err" ||
  fail_check "render -o -" "$(cat "$dir/err")"
"$ovpdf" render "$dir/plain.pdf" --page 1 --scale 2 -o /dev/stdout 2>"$dir/err" | cat >"$dir/stdout.png"
cmp -s "$dir/stdout.png" "$dir/page.png" && grep -qx "size 400x200" "$dir/err" ||
  fail_check "render -o /dev/stdout onto a pipe" "$(cat "$dir/err")"
# "-o /dev/stdout" under ">>" appends, as the shell asked.
echo before >"$dir/appended"
"$ovpdf" render "$dir/plain.pdf" --page 1 --scale 2 -o /dev/stdout >>"$dir/appended" 2>"$dir/err"
{ echo before; cat "$dir/page.png"; } | cmp -s - "$dir/appended" ||
  fail_check "render -o /dev/stdout appended" "$(cat "$dir/err")"
"$ovpdf" jbig2 "$dir/tiny.jb2" -o - >"$dir/out" 2>"$dir/err" && cmp -s "$dir/out" "$dir/tiny.pbm" ||
  fail_check "jbig2 -o -" "$(cat "$dir/err")"
# Outputs are the user's files: the umask gives a new one its mode, an existing one keeps its
# own, a link given as -o is written through, and a failure names the user's file, not a ".part".
(umask 027 && "$ovpdf" render "$dir/plain.pdf" --page 1 -o "$dir/masked.png" >/dev/null 2>&1)
[ "$(stat -c %a "$dir/masked.png")" = 640 ] || fail_check "umask" "mode $(stat -c %a "$dir/masked.png")"
chmod 604 "$dir/masked.png"
"$ovpdf" render "$dir/plain.pdf" --page 1 -o "$dir/masked.png" >/dev/null 2>&1
[ "$(stat -c %a "$dir/masked.png")" = 604 ] || fail_check "existing mode" "mode $(stat -c %a "$dir/masked.png")"
mkdir "$dir/kept"
: >"$dir/kept/target.png"
ln -s kept/target.png "$dir/link.png"
"$ovpdf" render "$dir/plain.pdf" --page 1 -o "$dir/link.png" >/dev/null 2>&1
[ -L "$dir/link.png" ] && [ -s "$dir/kept/target.png" ] || fail_check "written through a link" "$(ls -l "$dir/link.png")"
for out in "$dir/no-such-folder/x.png" "$dir/kept"; do
  if check "unwritable output $out" 1 "$ovpdf" render "$dir/plain.pdf" --page 1 -o "$out"; then
    grep -q "^ovpdf: cannot write $out: [A-Z]" "$dir/err" && ! grep -q '\.part' "$dir/err" ||
      fail_check "unwritable output $out" "$(cat "$dir/err")"
  fi
done
# render --all: an output that cannot take the pages is refused before any page is rendered.
: >"$dir/a-file"
if check "render --all into a file" 1 "$ovpdf" render "$dir/plain.pdf" --all --dpi 72 -o "$dir/a-file"; then
  grep -qx "ovpdf: cannot write $dir/a-file: Not a directory" "$dir/err" && [ ! -s "$dir/out" ] ||
    fail_check "render --all into a file" "$(cat "$dir/out" "$dir/err")"
fi
# Progress "page N of M" on a terminal, none when standard error is not one.
script -qec "'$ovpdf' render '$dir/plain.pdf' --all --dpi 72 -o '$dir/tty-pages' >/dev/null" /dev/null >"$dir/tty" 2>&1
grep -q "page 1 of 1" "$dir/tty" || fail_check "progress on a terminal" "$(cat -v "$dir/tty")"
check "no progress off a terminal" 0 "$ovpdf" render "$dir/plain.pdf" --all --dpi 72 -o "$dir/quiet-pages"
[ -s "$dir/err" ] && fail_check "no progress off a terminal" "$(cat "$dir/err")"
# Ctrl-C in the middle of render --all leaves no ".part" and says how many pages were written.
pages=()
for _ in $(seq 40); do pages+=("$dir/plain.pdf"); done
qpdf --empty --pages "${pages[@]}" -- "$dir/forty.pdf" || fail_check "qpdf forty pages" "failed"
"$ovpdf" render "$dir/forty.pdf" --all --scale 20 --threads 1 -o "$dir/interrupted" >/dev/null 2>"$dir/err" &
renderer=$!
for _ in $(seq 500); do [ -e "$dir/interrupted/page-1.png" ] && break; sleep 0.01; done
kill -INT "$renderer"
wait "$renderer"
status=$?
parts=$(find "$dir/interrupted" -name '*.part' | wc -l)
if [ "$status" != 130 ] || [ "$parts" != 0 ] ||
   ! grep -Eq "^ovpdf: interrupted: [0-9]+ of 40 pages written$" "$dir/err"; then
  fail_check "interrupted render --all" "status $status, $parts .part files, $(cat "$dir/err")"
fi
# A page whose content a filter stops early says which filter and why on render's, text's and
# images' incomplete line, whatever stands before it; a JPX image whose header claims more than
# the budget says the size it claims and the budget it exceeds.
printf 'P5\n64 64\n255\n' >"$dir/g.pgm"
head -c 4096 /dev/zero >>"$dir/g.pgm"
opj_compress -i "$dir/g.pgm" -o "$dir/g.j2k" >/dev/null || fail_check "opj_compress" "failed"
python3 - "$dir" <<'PY'
import base64, binascii, os, struct, sys, zlib
d = sys.argv[1]
ops = b"0 0 1 rg 10 10 50 50 re f\n" * 40
z = zlib.compress(ops)
def page(name, entries, data, image=b""):
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>",
            b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R"
            b" /Resources << /XObject << /Im 5 0 R >> >> >>",
            b"<< /Length %d %s >>\nstream\n" % (len(data), entries) + data + b"\nendstream",
            b"<< /Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace /DeviceGray"
            b" /BitsPerComponent 8 /Filter /JPXDecode /Length %d >>\nstream\n" % len(image) +
            image + b"\nendstream"]
    out, offs = bytearray(b"%PDF-1.7\n"), []
    for i, o in enumerate(objs, 1):
        offs.append(len(out))
        out += b"%d 0 obj\n" % i + o + b"\nendobj\n"
    x = len(out)
    out += b"xref\n0 6\n0000000000 65535 f \n" + b"".join(b"%010d 00000 n \n" % o for o in offs)
    out += b"trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % x
    open(os.path.join(d, name + ".pdf"), "wb").write(out)
page("stop-fl", b"/Filter /FlateDecode", z[:10])
page("stop-a85-fl", b"/Filter [/ASCII85Decode /FlateDecode]", base64.a85encode(z[:10]) + b"~>")
page("stop-ahx-fl-png", b"/Filter [/ASCIIHexDecode /FlateDecode] /DecodeParms [null"
     b" << /Predictor 12 /Columns 8 >>]", binascii.hexlify(z[:12]) + b">")
page("stop-rl", b"/Filter /RunLengthDecode", bytes([99]) + ops[:100])
page("stop-bomb", b"/Filter [/FlateDecode /FlateDecode]",
     zlib.compress(zlib.compress(b" " * (300 << 20), 9)))
jpx = bytearray(open(os.path.join(d, "g.j2k"), "rb").read())
for offset in (8, 12, 24, 28):  # the SIZ segment's Xsiz, Ysiz, XTsiz, YTsiz
    struct.pack_into(">I", jpx, offset, 2**31 - 1)
page("jpx-huge", b"", b"/Im Do", bytes(jpx))
PY
damaged="the data is damaged or ends early"
while IFS='|' read -r file why; do
  "$ovpdf" text "$dir/$file.pdf" >/dev/null 2>"$dir/err"
  grep -qxF "page 1: incomplete ($why)" "$dir/err" || fail_check "text says why, $file" "$(cat "$dir/err")"
  "$ovpdf" images "$dir/$file.pdf" --page 1 --list >/dev/null 2>"$dir/err"
  grep -qxF "page 1: incomplete ($why)" "$dir/err" || fail_check "images says why, $file" "$(cat "$dir/err")"
  check "render $file" 0 "$ovpdf" render "$dir/$file.pdf" --page 1 --dpi 36 -o "$dir/stop.png"
  grep -qxF "warning 2 ($why)" "$dir/out" || fail_check "render says why, $file" "$(cat "$dir/out")"
  # Every page, rendered at a dpi by worker threads and at a scale by the page-job pool (whose
  # code for an incomplete page is 0).
  check "render --all --dpi $file" 0 "$ovpdf" render "$dir/$file.pdf" --all --dpi 36 -o "$dir/stop-dpi"
  grep -qF " warning 2 ($why)" "$dir/out" || fail_check "render --all --dpi says why, $file" "$(cat "$dir/out")"
  check "render --all --scale $file" 0 "$ovpdf" render "$dir/$file.pdf" --all --scale 0.5 -o "$dir/stop-pool"
  grep -qF "warnings [0 ($why)]" "$dir/out" || fail_check "render --all --scale says why, $file" "$(cat "$dir/out")"
done <<CASES
stop-fl|FlateDecode: $damaged
stop-a85-fl|FlateDecode: $damaged
stop-ahx-fl-png|FlateDecode: $damaged
stop-rl|RunLengthDecode: $damaged
stop-bomb|FlateDecode: the decoded data reached the limit of 268435456 bytes
CASES
refused="the JPXDecode image claims 2147483647 x 2147483647 pixels of 1 component, over the budget of 268435456 samples"
check "images refuses a huge JPX" 1 "$ovpdf" images "$dir/jpx-huge.pdf" --object 5 -o "$dir/jpx.png"
grep -qxF "ovpdf: object 5: $refused" "$dir/err" || fail_check "images JPX refusal" "$(cat "$dir/err")"
check "render with a huge JPX" 0 "$ovpdf" render "$dir/jpx-huge.pdf" --page 1 --dpi 36 -o "$dir/jpx.png"
grep -qxF "ovpdf: warning: $refused" "$dir/err" || fail_check "render JPX refusal" "$(cat "$dir/err")"
# glyphs: each string under the font name of its Tf, the name following q and Q even where two
# names stand for one font dictionary; a string shown before any Tf has no font.
python3 - "$dir/glyphs.pdf" <<'PY'
import sys
content = b"BT (Z) Tj /F1 12 Tf q /F2 10 Tf (B) Tj Q [(A) 5 (C)] TJ ET"
objs = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R"
        b" /Resources << /Font << /F1 5 0 R /F2 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
out, offs = bytearray(b"%PDF-1.7\n"), []
for i, o in enumerate(objs, 1):
    offs.append(len(out)); out += b"%d 0 obj\n" % i + o + b"\nendobj\n"
x = len(out)
out += b"xref\n0 6\n0000000000 65535 f \n" + b"".join(b"%010d 00000 n \n" % o for o in offs)
out += b"trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % x
open(sys.argv[1], "wb").write(out)
PY
if check "glyphs" 0 "$ovpdf" glyphs "$dir/glyphs.pdf" --page 1; then
  got=$(grep -v '^  [0-9A-F]' "$dir/out" | tr '\n' '|')
  [ "$got" = "Tj |  (no font)|Tj F2|TJ F1|TJ F1|" ] && grep -q '^  42 gid .* "B"$' "$dir/out" ||
    fail_check "glyphs" "$(cat "$dir/out")"
fi
finish "ovpdf command line: all checks passed"
