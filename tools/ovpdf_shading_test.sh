#!/usr/bin/env bash
# ovpdf shading end to end: a page with axial, radial, free-form, Coons and tensor shadings,
# each rasterised to a PNG whose size and pixels are checked; unknown names and pages fail with
# one line.
set -u
ovpdf=$1
source "$(dirname "$0")/script_checks.sh"
python3 - "$dir/shadings.pdf" <<'PY'
import struct, sys
def u8(*v): return bytes(v)
def coons_square(s, colour):
    t, u = s // 3, 2 * s // 3
    pts = [(0,0),(0,t),(0,u),(0,s),(t,s),(u,s),(s,s),(s,u),(s,t),(s,0),(u,0),(t,0)]
    out = u8(0)
    for x, y in pts: out += u8(x, y)
    return out + u8(*colour) * 4
def tensor_square(s, colours):
    k = [0,0,0,0,1,2,3,3,3,3,2,1,1,1,2,2]; l = [0,1,2,3,3,3,3,2,1,0,0,0,1,2,2,1]
    out = u8(0)
    for a, b in zip(k, l): out += u8(a * s // 3, b * s // 3)
    for c in colours: out += u8(*c)
    return out
free = b"".join(u8(0, x, y, *c) for (x, y), c in
                [((0, 0), (255, 0, 0)), ((200, 0), (0, 255, 0)), ((0, 200), (0, 0, 255))])
mesh = b" /ColorSpace /DeviceRGB /BitsPerCoordinate 8 /BitsPerComponent 8 /BitsPerFlag 8"
streams = {
    7: (b"/ShadingType 6" + mesh + b" /Decode [0 255 0 255 0 1 0 1 0 1]",
        coons_square(99, (51, 102, 153))),
    8: (b"/ShadingType 4" + mesh + b" /Decode [0 255 0 255 0 1 0 1 0 1]", free),
    9: (b"/ShadingType 7" + mesh + b" /Decode [0 255 0 255 0 1 0 1 0 1]",
        tensor_square(99, [(255, 0, 0), (255, 0, 0), (0, 0, 255), (0, 0, 255)])),
}
objs = {
    1: b"<< /Type /Catalog /Pages 2 0 R >>",
    2: b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    3: b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources 4 0 R >>",
    4: b"<< /Shading << /Ax 5 0 R /Rad 6 0 R /Coons 7 0 R /Tri 8 0 R /Tensor 9 0 R >> >>",
    5: b"<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 100 0] /Extend [true true] "
       b"/Function 10 0 R >>",
    6: b"<< /ShadingType 3 /ColorSpace /DeviceRGB /Coords [50 50 0 50 50 50] "
       b"/Function 10 0 R >>",
    10: b"<< /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >>",
}
out = bytearray(b"%PDF-1.7\n")
offs = {}
for n in range(1, 11):
    offs[n] = len(out)
    if n in streams:
        d, data = streams[n]
        out += b"%d 0 obj\n<< %s /Length %d >>\nstream\n" % (n, d, len(data)) + data
        out += b"\nendstream\nendobj\n"
    else:
        out += b"%d 0 obj\n" % n + objs[n] + b"\nendobj\n"
x = len(out)
out += b"xref\n0 11\n0000000000 65535 f \n" + b"".join(b"%010d 00000 n \n" % offs[n]
                                                      for n in range(1, 11))
out += b"trailer\n<< /Size 11 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % x
open(sys.argv[1], "wb").write(out)
PY
# Checks a PNG: size W H, then pixels "x,y=r,g,b,a" within 4 per channel.
cat >"$dir/png.py" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
pos, idat, w, h = 8, b"", 0, 0
while pos < len(data):
    n, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if kind == b"IHDR": w, h = struct.unpack(">II", body[:8])
    if kind == b"IDAT": idat += body
    pos += 12 + n
raw = zlib.decompress(idat)
stride = w * 4
rows, prev = [], bytearray(stride)
for y in range(h):
    f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - 4] if i >= 4 else 0
        b = prev[i]
        c = prev[i - 4] if i >= 4 else 0
        if f == 1: line[i] = (line[i] + a) & 255
        elif f == 2: line[i] = (line[i] + b) & 255
        elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    rows.append(line); prev = line
bad = []
if (w, h) != (int(sys.argv[2]), int(sys.argv[3])): bad.append("size %dx%d" % (w, h))
for spec in sys.argv[4:]:
    xy, want = spec.split("=")
    px, py = map(int, xy.split(","))
    got = list(rows[py][px * 4:px * 4 + 4])
    if any(abs(g - int(v)) > 4 for g, v in zip(got, want.split(","))):
        bad.append("%s got %s" % (xy, got))
if bad:
    print("; ".join(bad)); sys.exit(1)
PY
png() {  # png NAME W H PIXELS...
  local name=$1
  shift
  if ! python3 "$dir/png.py" "$dir/$name.png" "$@" >"$dir/why"; then
    echo "FAIL $name: $(cat "$dir/why")"; fails=$((fails + 1))
  fi
}
pdf=$dir/shadings.pdf
# Axial red to blue along 100 units, extended both ways: a square box of side 100 (256 px).
check axial 0 "$ovpdf" shading "$pdf" --page 1 Ax -o "$dir/Ax.png" && png Ax 100 100 \
  "0,50=252,0,3,255" "99,50=3,0,252,255" "50,10=125,0,130,255"
grep -q "axial 2 stops" "$dir/out" || { echo "FAIL axial: $(cat "$dir/out")"; fails=$((fails + 1)); }
# Radial from the centre point out to radius 50, not extended: the corners stay empty.
check radial 0 "$ovpdf" shading "$pdf" --page 1 Rad -o "$dir/Rad.png" && png Rad 100 100 \
  "50,50=255,0,0,255" "0,0=0,0,0,0" "99,50=5,0,250,255"
# The Coons patch with equal corners gives its colour at every pixel it covers.
check coons 0 "$ovpdf" shading "$pdf" --page 1 Coons -o "$dir/Coons.png" && png Coons 99 99 \
  "0,0=51,102,153,255" "98,98=51,102,153,255" "50,20=51,102,153,255"
grep -q "mesh 9801 pixels 99x99$" "$dir/out" || { echo "FAIL coons: $(cat "$dir/out")"; fails=$((fails + 1)); }
# The free-form triangle, y pointing down in the image: red at the right angle (bottom left),
# green at the bottom right, blue at the top left, nothing beyond the hypotenuse.
check triangle 0 "$ovpdf" shading "$pdf" --page 1 Tri -o "$dir/Tri.png" && png Tri 200 200 \
  "0,199=255,0,0,255" "199,199=0,255,0,255" "0,0=0,0,255,255" "199,0=0,0,0,0" "150,100=0,0,0,0"
# Tensor patch: red along u = 0, blue along u = 1 (x, since p30 lies on the x axis).
check tensor 0 "$ovpdf" shading "$pdf" --page 1 Tensor -o "$dir/Tensor.png" && png Tensor 99 99 \
  "0,50=255,0,0,255" "98,50=0,0,255,255"
check "unknown name" 1 "$ovpdf" shading "$pdf" --page 1 Nope -o "$dir/x.png"
check "missing page" 1 "$ovpdf" shading "$pdf" --page 4 Ax -o "$dir/x.png"
check "usage" 2 "$ovpdf" shading "$pdf" Ax
check "not a pdf" 1 "$ovpdf" shading "$dir/png.py" --page 1 Ax -o "$dir/x.png"
finish "ovpdf shading: all checks passed"
