#!/usr/bin/python3
"""Writes the render benchmark's documents into a directory: a PostScript page through
ghostscript, a photo through img2pdf, a 4000 x 4000 image drawn small, a page under one soft
mask, and a text page. Usage: make_fixtures.py DIR"""
import os
import subprocess
import sys
import zlib

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def pdf(path, page_dict, content, objects):
    """A one-page PDF: objects is a list of (number, body bytes) from 5 on."""
    parts = [b"%PDF-1.7\n"]
    offsets = {}

    def obj(n, body):
        offsets[n] = sum(len(p) for p in parts)
        parts.append(b"%d 0 obj\n" % n + body + b"\nendobj\n")

    obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    obj(2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >>")
    obj(3, b"<< /Type /Page /Parent 2 0 R /Contents 4 0 R " + page_dict + b" >>")
    z = zlib.compress(content)
    obj(4, b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(z) + z + b"\nendstream")
    for n, body in objects:
        obj(n, body)
    top = max(offsets)
    xref = sum(len(p) for p in parts)
    rows = b"".join(b"%010d 00000 n \n" % offsets[i] if i in offsets else b"0000000000 65535 f \n"
                    for i in range(1, top + 1))
    parts.append(b"xref\n0 %d\n0000000000 65535 f \n" % (top + 1) + rows)
    parts.append(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (top + 1, xref))
    with open(path, "wb") as f:
        f.write(b"".join(parts))


def stream(dict_extra, data, compress=True):
    if compress:
        data = zlib.compress(data)
        dict_extra += b" /Filter /FlateDecode"
    return b"<< /Length %d " % len(data) + dict_extra + b" >>\nstream\n" + data + b"\nendstream"


# PostScript through ghostscript: shapes, strokes, gradients of grey and text.
ps = os.path.join(out, "shapes.ps")
with open(ps, "w") as f:
    f.write("%!PS\n/Helvetica findfont 24 scalefont setfont\n")
    for i in range(40):
        f.write(f"{i * 0.025:.3f} {1 - i * 0.02:.3f} 0.5 setrgbcolor newpath {50 + i * 12} "
                f"{100 + (i * 37) % 500} 30 0 360 arc fill\n")
    f.write("0 setgray 2 setlinewidth newpath 40 40 moveto 560 740 lineto stroke\n")
    f.write("72 700 moveto (Rendered from PostScript by ghostscript) show\n")
    f.write("/Times-Roman findfont 12 scalefont setfont\n")
    for i in range(30):
        f.write(f"72 {640 - i * 16} moveto (Line {i}: the quick brown fox jumps over the lazy dog) show\n")
    f.write("showpage\n")
subprocess.run(["ps2pdf", ps, os.path.join(out, "ghostscript.pdf")], check=True)

# A photo-like picture through img2pdf, and a 4000 x 4000 one drawn small.
from PIL import Image  # noqa: E402
import numpy as np  # noqa: E402
yy, xx = np.mgrid[0:1200, 0:900]
photo = np.stack([(xx * 255 // 900), (yy * 255 // 1200), ((xx + yy) % 256)], axis=-1).astype(np.uint8)
Image.fromarray(photo).save(os.path.join(out, "photo.jpg"), quality=90)
subprocess.run(["img2pdf", "--pagesize", "A4", "-o", os.path.join(out, "img2pdf.pdf"),
                os.path.join(out, "photo.jpg")], check=True)
yy, xx = np.mgrid[0:4000, 0:4000]
big = np.stack([(xx // 16 % 256), (yy // 16 % 256), ((xx ^ yy) % 256)], axis=-1).astype(np.uint8)
pdf(os.path.join(out, "big-image.pdf"), b"/Resources << /XObject << /Im 5 0 R >> >>",
    b"q 400 0 0 400 106 196 cm /Im Do Q",
    [(5, stream(b"/Type /XObject /Subtype /Image /Width 4000 /Height 4000 /ColorSpace /DeviceRGB "
                b"/BitsPerComponent 8", big.tobytes()))])

# One soft mask (luminosity, a grey ramp) over a page of shapes.
ramp = b"".join(b"%.3f g %d 0 4 792 re f " % (i / 153, i * 4) for i in range(153))
shapes = b"".join(b"%.2f 0 %.2f rg %d %d 80 80 re f " % (i / 30, 1 - i / 30, 20 + i * 18, 40 + i * 22)
                  for i in range(30))
pdf(os.path.join(out, "soft-mask.pdf"), b"/Resources << /ExtGState << /M 5 0 R >> >>",
    b"q /M gs " + shapes + b"Q",
    [(5, b"<< /SMask << /S /Luminosity /G 6 0 R >> >>"),
     (6, stream(b"/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Group << /S /Transparency "
                b"/CS /DeviceGray >>", ramp))])
