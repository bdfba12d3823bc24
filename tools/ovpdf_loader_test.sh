#!/usr/bin/env bash
# `ovpdf filter` and `ovpdf load` end to end: the loader's filter chain on small inputs (decoded
# bytes in hex, or the one-line error), and whole files read, dumped and refused.
set -u
ovpdf=$1
source "$(dirname "$0")/script_checks.sh"
zhex() { python3 -c 'import sys, zlib; print(zlib.compress(bytes.fromhex(sys.argv[1])).hex())' "$1"; }
ahex() { python3 -c 'import sys; print(sys.argv[1].encode().hex())' "$1"; }

# filter NAME FILTERS PARMS LIMIT HEX EXPECTED (the hex output, or "ovpdf: TEXT" with status 1)
filter() {
  local name=$1 filters=$2 parms=$3 limit=$4 data=$5 want=$6
  local args=(filter --filters "$filters")
  [ -n "$parms" ] && args+=(--parms "$parms")
  [ -n "$limit" ] && args+=(--limit "$limit")
  local out status
  out=$("$ovpdf" "${args[@]}" "$data" 2>&1); status=$?
  local want_status=0
  case "$want" in ovpdf:*) want_status=1 ;; esac
  if [ "$out" != "$want" ] || [ "$status" != "$want_status" ]; then
    echo "FAIL filter $name: got '$out' (status $status), wanted '$want'"; fails=$((fails + 1))
  fi
}
png_rows=$(zhex 02010101010201010101)
filter "ascii85" ASCII85Decode "" "" "$(ahex '87cURDZ~>')" 48656c6c6f
filter "ascii85 at its limit" ASCII85Decode "" 5 "$(ahex '87cURDZ~>')" 48656c6c6f
filter "ascii85 one under its limit" ASCII85Decode "" 4 "$(ahex '87cURDZ~>')" "ovpdf: couldn't decompress stream"
filter "ascii85 z inside a group" ASCII85Decode "" "" "$(ahex 'ab z')" "ovpdf: couldn't decompress stream"
filter "asciihex" ASCIIHexDecode "" "" "$(ahex '48656C6C6F> junk')" 48656c6c6f
filter "run length" RunLengthDecode "" "" 02616263FE7880 616263787878
filter "png rows" FlateDecode "<< /Predictor 12 /Columns 4 >>" "" "$png_rows" 0101010102020202
filter "png rows at their limit" FlateDecode "<< /Predictor 12 /Columns 4 >>" 10 "$png_rows" 0101010102020202
filter "png rows under the limit" FlateDecode "<< /Predictor 12 /Columns 4 >>" 9 "$png_rows" "ovpdf: couldn't decompress stream"
filter "png filter type 7" FlateDecode "<< /Predictor 12 /Columns 4 >>" "" "$(zhex 0700000000)" "ovpdf: IO error"
filter "tiff row" FlateDecode "<< /Predictor 2 /Colors 3 /Columns 2 >>" "" "$(zhex 102030010203)" 102030112233
filter "tiff 3-bit" FlateDecode "<< /Predictor 2 /BitsPerComponent 3 >>" "" "$(zhex 102030)" "ovpdf: couldn't decompress stream"
filter "parameters per filter" ASCIIHexDecode,FlateDecode "[null << /Predictor 12 /Columns 4 >>]" "" "$(ahex "$png_rows>")" 0101010102020202
filter "abbreviated name" Fl "" "" 00 "ovpdf: unsupported filter Fl: the filter chain has no decompression algorithm of that name"

python3 - "$dir" <<'PY'
import os, sys
d = sys.argv[1]
def doc(junk=b""):
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R >>"]
    content = b"0 0 1 rg 10 10 50 50 re f"
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n"); offs = []
    for i, o in enumerate(objs, 1):
        offs.append(len(out)); out += b"%d 0 obj\n" % i + o + b"\nendobj\n"
    offs.append(len(out))
    out += b"4 0 obj\n<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream\nendobj\n"
    x = len(out)
    out += b"xref\n0 5\n0000000000 65535 f \n" + b"".join(b"%010d 00000 n \n" % o for o in offs)
    out += b"trailer\n<< /Size 5 /Root 1 0 R /Info << /Title (t) >> >>\nstartxref\n%d\n%%%%EOF\n" % x
    return junk + bytes(out), x
plain, x = doc()
open(os.path.join(d, "plain.pdf"), "wb").write(plain)
open(os.path.join(d, "junk.pdf"), "wb").write(doc(b"j" * 100)[0])
open(os.path.join(d, "xref_start"), "w").write(str(x))
PY
want='{"version":"1.7","binary_mark":"e2e3cfd3","xref_start":'$(cat "$dir/xref_start")',"size":5,"objects":4,"trailer_keys":["Size","Root","Info"],"encrypted":false}'
# Bytes before the header are cut away in strict reading too: offsets count from the header.
for f in "plain" "junk" "junk --strict"; do
  set -- $f
  check "load $f" 0 "$ovpdf" load "$dir/$1.pdf" "${@:2}"
  if [ "$(cat "$dir/out")" != "$want" ]; then echo "FAIL load $f: $(cat "$dir/out")"; fails=$((fails + 1)); fi
done
check "dump" 0 "$ovpdf" load "$dir/plain.pdf" --dump --threads 2
if [ "$(cut -d' ' -f1-2 "$dir/out" | tr '\n' ,)" != "1 0,2 0,3 0,4 0," ] ||
   ! grep -qx '4 0 << /Length 25 >> stream 25 [0-9a-f]\{64\}' "$dir/out"; then
  echo "FAIL dump:"; cat "$dir/out"; fails=$((fails + 1))
fi
check "stream" 0 "$ovpdf" load "$dir/plain.pdf" --stream 4 0
if [ "$(cat "$dir/out")" != "0 0 1 rg 10 10 50 50 re f" ]; then echo "FAIL stream"; fails=$((fails + 1)); fi
check "stream of a dictionary" 1 "$ovpdf" load "$dir/plain.pdf" --stream 1 0
grep -qx 'ovpdf: object has wrong type; expected type Stream but found type Dictionary' "$dir/err" ||
  { echo "FAIL stream of a dictionary: $(cat "$dir/err")"; fails=$((fails + 1)); }
qpdf --encrypt u o 256 -- "$dir/plain.pdf" "$dir/r6.pdf" || { echo "FAIL qpdf"; exit 1; }
check "wrong password" 1 "$ovpdf" load "$dir/r6.pdf" --password nope
grep -qx 'ovpdf: invalid password for encrypted PDF' "$dir/err" ||
  { echo "FAIL wrong password: $(cat "$dir/err")"; fails=$((fails + 1)); }
check "user password" 0 "$ovpdf" load "$dir/r6.pdf" --password u --stream 4 0
if [ "$(cat "$dir/out")" != "0 0 1 rg 10 10 50 50 re f" ]; then echo "FAIL decrypted stream"; fails=$((fails + 1)); fi
head -c 300 /dev/urandom >"$dir/random.pdf"
check "random bytes" 1 "$ovpdf" load "$dir/random.pdf"
finish "ovpdf load and filter: all checks passed"
