#!/usr/bin/python3
"""Writes the render benchmark's documents into a directory: a PostScript page through
ghostscript, a photo through img2pdf, a 4000 x 4000 image drawn small, a page under one soft
mask, a text page, fax pages, meshes, inline images in bands and annotations under optional
content. Usage: make_fixtures.py DIR"""
import os
import subprocess
import sys
import zlib

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def write_pdf(path, objects):
    """A PDF of the numbered objects (number, body), object 1 the catalog, with its xref table."""
    parts = [b"%PDF-1.7\n"]
    offsets = {}
    for n, body in objects:
        offsets[n] = sum(len(p) for p in parts)
        parts.append(b"%d 0 obj\n" % n + body + b"\nendobj\n")
    top = max(offsets)
    xref = sum(len(p) for p in parts)
    rows = b"".join(b"%010d 00000 n \n" % offsets[i] if i in offsets else b"0000000000 65535 f \n"
                    for i in range(1, top + 1))
    parts.append(b"xref\n0 %d\n0000000000 65535 f \n" % (top + 1) + rows)
    parts.append(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (top + 1, xref))
    with open(path, "wb") as f:
        f.write(b"".join(parts))


def pdf(path, page_dict, content, objects):
    """A one-page PDF: objects is a list of (number, body bytes) from 5 on."""
    z = zlib.compress(content)
    write_pdf(path, [
        (1, b"<< /Type /Catalog /Pages 2 0 R >>"),
        (2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >>"),
        (3, b"<< /Type /Page /Parent 2 0 R /Contents 4 0 R " + page_dict + b" >>"),
        (4, b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(z) + z + b"\nendstream"),
    ] + list(objects))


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


def pdf_doc(path, pages, objects=(), catalog_extra=b""):
    """A PDF of several pages: pages is a list of (page dict entries, content bytes, media box);
    objects a list of (number, body) numbered from 100 on, which the pages may refer to."""
    kids = b" ".join(b"%d 0 R" % (3 + 2 * i) for i in range(len(pages)))
    objs = [(1, b"<< /Type /Catalog /Pages 2 0 R " + catalog_extra + b" >>"),
            (2, b"<< /Type /Pages /Kids [" + kids + b"] /Count %d >>" % len(pages))]
    for i, (entries, content, box) in enumerate(pages):
        objs.append((3 + 2 * i, b"<< /Type /Page /Parent 2 0 R /MediaBox " + box +
                     b" /Contents %d 0 R " % (4 + 2 * i) + entries + b" >>"))
        objs.append((4 + 2 * i, stream(b"", content)))
    write_pdf(path, objs + list(objects))


# Fax pages: a scan-like bilevel page compressed by libtiff's tiffcp, then wrapped by img2pdf
# (Group 4), and pages that carry tiffcp's strips themselves, of several heights and codings.
def bilevel(w, h, seed):
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:h, 0:w]
    ink = ((yy // 9) % 4 == 0) & ((xx // 7 + yy // 31) % 5 != 0)  # lines of "words"
    ink |= (xx - w // 2) ** 2 + (yy - h // 2) ** 2 < (min(w, h) // 4) ** 2
    ink ^= rng.random((h, w)) < 0.01
    return ink


def fax_strip(ink, compression):
    """tiffcp's one strip of the picture (True = black: libtiff codes set bits as black runs)."""
    h, w = ink.shape
    src, dst = os.path.join(out, "fax-src.tif"), os.path.join(out, "fax-dst.tif")
    Image.fromarray(ink).convert("1").save(src)
    subprocess.run(["tiffcp", "-c", compression, "-r", str(h), src, dst], check=True)
    with Image.open(dst) as t:
        offset, count = t.tag_v2[273][0], t.tag_v2[279][0]
    with open(dst, "rb") as f:
        f.seek(offset)
        data = f.read(count)
    os.remove(src)
    os.remove(dst)
    return data


scan = bilevel(1728, 2339, 1)
Image.fromarray(~scan).convert("1").save(os.path.join(out, "scan.tif"))
subprocess.run(["tiffcp", "-c", "g4", os.path.join(out, "scan.tif"), os.path.join(out, "scan-g4.tif")],
               check=True)
subprocess.run(["img2pdf", "-o", os.path.join(out, "fax-scan.pdf"), os.path.join(out, "scan-g4.tif")],
               check=True)
for f in ("scan.tif", "scan-g4.tif"):
    os.remove(os.path.join(out, f))

# (width, height, tiffcp coding, K, extra decode parameters)
fax_cases = [
    (16, 16, "g4", -1, b""),
    (1728, 100, "g4", -1, b"/EndOfBlock false"),
    (1728, 1000, "g4", -1, b"/EndOfBlock true"),
    (200, 333, "g3", 0, b"/EndOfLine true"),
    (200, 333, "g3:fill", 0, b"/EndOfLine true /EncodedByteAlign true"),
    (640, 480, "g3:2d", 4, b"/EndOfLine true"),
]
fax_pages, fax_objects = [], []
for i, (w, h, coding, k, extra) in enumerate(fax_cases):
    data = fax_strip(bilevel(w, h, 10 + i), coding)
    fax_objects.append((100 + i, b"<< /Type /XObject /Subtype /Image /Width %d /Height %d "
                        b"/ColorSpace /DeviceGray /BitsPerComponent 1 /Length %d /Filter "
                        b"/CCITTFaxDecode /DecodeParms << /K %d /Columns %d /Rows %d /BlackIs1 false "
                        % (w, h, len(data), k, w, h) + extra + b" >> >>\nstream\n" + data +
                        b"\nendstream"))
    fax_pages.append((b"/Resources << /XObject << /Im %d 0 R >> >>" % (100 + i),
                      b"q %d 0 0 %d 0 0 cm /Im Do Q" % (w, h), b"[0 0 %d %d]" % (w, h)))
pdf_doc(os.path.join(out, "fax-codings.pdf"), fax_pages, fax_objects)

# Meshes: cairo's mesh pattern (tensor-product patches as a pattern fill) and hand-written
# free-form triangles and a Coons patch through sh and a lattice as a pattern fill, each smaller
# than the area it is painted over.
import cairo  # noqa: E402
surface = cairo.PDFSurface(os.path.join(out, "mesh-cairo.pdf"), 612, 792)
cr = cairo.Context(surface)
mesh = cairo.MeshPattern()
mesh.begin_patch()
mesh.move_to(100, 100)
mesh.curve_to(200, 50, 300, 150, 400, 100)
mesh.curve_to(450, 200, 350, 300, 400, 400)
mesh.curve_to(300, 450, 200, 350, 100, 400)
mesh.curve_to(50, 300, 150, 200, 100, 100)
for corner, rgb in enumerate([(1, 0, 0), (0, 1, 0), (0, 0, 1), (1, 1, 0)]):
    mesh.set_corner_color_rgb(corner, *rgb)
mesh.end_patch()
cr.set_source(mesh)
cr.paint()
surface.finish()

tri = b"".join(bytes([0]) + x.to_bytes(2, "big") + y.to_bytes(2, "big") + bytes(c) for x, y, c in [
    (10000, 10000, (255, 0, 0)), (30000, 12000, (0, 255, 0)), (20000, 30000, (0, 0, 255))])
lattice = b"".join(x.to_bytes(2, "big") + y.to_bytes(2, "big") + bytes(c) for x, y, c in [
    (5000, 40000, (255, 255, 0)), (25000, 40000, (0, 255, 255)),
    (5000, 60000, (255, 0, 255)), (25000, 60000, (40, 40, 40))])
# One Coons patch: its boundary from the lower-left corner up, across, down and back.
coons_points = [(8000, 8000), (9000, 16000), (7000, 24000), (8000, 30000), (14000, 31000),
                (20000, 29000), (26000, 30000), (25000, 22000), (27000, 14000), (26000, 8000),
                (20000, 9000), (14000, 7000)]
coons = bytes([0]) + b"".join(x.to_bytes(2, "big") + y.to_bytes(2, "big") for x, y in coons_points)
coons += bytes([255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0])
mesh_decode = b"/Decode [0 612 0 792 0 1 0 1 0 1]"
pdf_doc(os.path.join(out, "mesh-hand.pdf"), [
    (b"/Resources << /Shading << /T 100 0 R >> >>", b"0 0 612 792 re W n /T sh",
     b"[0 0 612 792]"),
    (b"/Resources << /Pattern << /P 102 0 R >> >>",
     b"/Pattern cs /P scn 0 0 612 792 re f", b"[0 0 612 792]"),
    (b"/Resources << /Shading << /C 103 0 R >> >>", b"/C sh", b"[0 0 612 792]"),
], [
    (100, stream(b"/ShadingType 4 /ColorSpace /DeviceRGB /BitsPerCoordinate 16 "
                 b"/BitsPerComponent 8 /BitsPerFlag 8 " + mesh_decode, tri, False)),
    (101, stream(b"/ShadingType 5 /ColorSpace /DeviceRGB /BitsPerCoordinate 16 "
                 b"/BitsPerComponent 8 /VerticesPerRow 2 " + mesh_decode, lattice, False)),
    (102, b"<< /Type /Pattern /PatternType 2 /Shading 101 0 R >>"),
    (103, stream(b"/ShadingType 6 /ColorSpace /DeviceRGB /BitsPerCoordinate 16 "
                 b"/BitsPerComponent 8 /BitsPerFlag 8 " + mesh_decode, coons, False)),
])

# Ten Flate inline images in bands, the last of them near the end of the content stream.
bands = b""
for i in range(10):
    px = bytes((i * 25 + x * 3) % 256 for x in range(8 * 8 * 3))
    z = zlib.compress(px)
    bands += (b"q 500 0 0 60 56 %d cm BI /W 8 /H 8 /CS /RGB /BPC 8 /F /Fl ID\n" % (40 + i * 70) + z +
              b"\nEI Q\n")
pdf_doc(os.path.join(out, "inline-bands.pdf"), [(b"", bands, b"[0 0 612 792]")])

# Annotations under optional content: the one whose group is off is not drawn.
def square(rgb):
    return stream(b"/Type /XObject /Subtype /Form /BBox [0 0 100 100]", rgb + b" rg 0 0 100 100 re f")



pdf_doc(os.path.join(out, "annot-oc.pdf"), [
    (b"/Annots [104 0 R 105 0 R]", b"0 0 1 rg 50 650 100 100 re f", b"[0 0 612 792]")], [
    (100, b"<< /Type /OCG /Name (on) >>"),
    (101, b"<< /Type /OCG /Name (off) >>"),
    (102, square(b"1 0 0")),
    (103, square(b"0 0.6 0")),
    (104, b"<< /Type /Annot /Subtype /Square /Rect [100 300 300 500] /AP << /N 102 0 R >> "
          b"/OC 101 0 R >>"),
    (105, b"<< /Type /Annot /Subtype /Square /Rect [350 300 550 500] /AP << /N 103 0 R >> "
          b"/OC 100 0 R >>"),
], b"/OCProperties << /OCGs [100 0 R 101 0 R] /D << /ON [100 0 R] /OFF [101 0 R] >> >>")

# A fax page whose data breaks off after about a third of its rows: the rest is white.
cut = fax_strip(bilevel(1728, 900, 30), "g4")
cut = cut[:len(cut) // 3]
pdf_doc(os.path.join(out, "fax-cut.pdf"), [
    (b"/Resources << /XObject << /Im 100 0 R >> >>", b"q 612 0 0 319 0 0 cm /Im Do Q",
     b"[0 0 612 319]")], [
    (100, b"<< /Type /XObject /Subtype /Image /Width 1728 /Height 900 /ColorSpace /DeviceGray "
          b"/BitsPerComponent 1 /Length %d /Filter /CCITTFaxDecode /DecodeParms << /K -1 "
          b"/Columns 1728 /Rows 900 >> >>\nstream\n" % len(cut) + cut + b"\nendstream")])

# Tiling patterns on whole pixels: negative steps (the copies lie on the lattice of the steps'
# magnitudes) and a /BBox past the step, whose copies overlap their neighbours.
def tiling(step_x, step_y, bbox, cell, matrix=b"[1 0 0 1 0 0]"):
    return stream(b"/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox " + bbox +
                  b" /XStep %d /YStep %d /Matrix " % (step_x, step_y) + matrix +
                  b" /Resources << >>", cell)


arrow = b"1 0 0 rg 0 0 12 6 re f 0 0 1 rg 0 0 m 20 20 l 0 20 l f 0 0.6 0 rg 14 2 4 4 re f"
spill = (b"0.9 0.5 0.1 rg 0 0 18 30 re f 0 0 1 rg 4 4 8 8 re f 1 0 0 rg 18 18 12 12 re f "
         b"0 0 0 RG 1 w 2 2 m 28 4 l 26 28 l h S")
fill = b"/Pattern cs /P scn 12 16 560 740 re f"
pdf_doc(os.path.join(out, "pattern-steps.pdf"), [
    (b"/Resources << /Pattern << /P %d 0 R >> >>" % n, fill, b"[0 0 612 792]")
    for n in (100, 101, 102, 103)], [
    (100, tiling(-20, 20, b"[0 0 20 20]", arrow)),
    (101, tiling(-20, -30, b"[0 0 20 20]", arrow, b"[2 0 0 2 10 4]")),
    (102, tiling(20, 20, b"[0 0 30 30]", spill)),
    (103, tiling(-20, -20, b"[0 0 30 30]", spill, b"[2 0 0 2 6 8]")),
])

# Page boxes: a side of 72.01 points keeps its partly covered pixel; a crop box inside the media
# box is the page that is drawn.
marks = b"0 0 1 rg 0 0 72 72 re f 1 0 0 rg 30 30 12 12 re f"
crop = b"".join(b"%.2f 0.3 %.2f rg %d %d 40 40 re f " % (i / 14, 1 - i / 14, i * 40, i * 52)
                for i in range(15))
pdf_doc(os.path.join(out, "page-boxes.pdf"), [
    (b"", marks, b"[0 0 72.01 72.99]"),
    (b"/CropBox [36 72 400 500]", crop, b"[0 0 612 792]"),
    (b"/CropBox [100.5 50.25 500.75 650.5]", crop, b"[0 0 612 792]"),
])

# A CJK font the document does not embed: drawn with an installed font when there is one.
pdf_doc(os.path.join(out, "cjk-no-font.pdf"), [
    (b"/Resources << /Font << /F1 100 0 R /F2 103 0 R >> >>",
     b"BT /F1 24 Tf 72 700 Td <3042304430463048304A> Tj ET "
     b"BT /F2 18 Tf 72 650 Td (Latin text beside it) Tj ET", b"[0 0 612 792]")], [
    (100, b"<< /Type /Font /Subtype /Type0 /BaseFont /MS-Mincho /Encoding /UniJIS-UCS2-H "
          b"/DescendantFonts [101 0 R] >>"),
    (101, b"<< /Type /Font /Subtype /CIDFontType0 /BaseFont /MS-Mincho /CIDSystemInfo << "
          b"/Registry (Adobe) /Ordering (Japan1) /Supplement 2 >> /FontDescriptor 102 0 R "
          b"/DW 1000 >>"),
    (102, b"<< /Type /FontDescriptor /FontName /MS-Mincho /Flags 6 /FontBBox [0 -141 1000 859] "
          b"/ItalicAngle 0 /Ascent 859 /Descent -141 /CapHeight 700 /StemV 80 >>"),
    (103, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"),
])

# A large fax-coded stencil mask (3442 x 1524, Group 4 by tiffcp) drawn onto few pixels, and the
# same data as a grey image.
mask = fax_strip(bilevel(3442, 1524, 40), "g4")
fax_dict = (b"/Type /XObject /Subtype /Image /Width 3442 /Height 1524 /BitsPerComponent 1 "
            b"/Length %d /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 3442 "
            b"/Rows 1524 >>" % len(mask))
pdf_doc(os.path.join(out, "ccitt-mask.pdf"), [
    (b"/Resources << /XObject << /M 100 0 R >> >>",
     b"q 0.1 0.2 0.6 rg 540 0 0 239 36 300 cm /M Do Q", b"[0 0 612 792]"),
    (b"/Resources << /XObject << /M 100 0 R /I 101 0 R >> >>",
     b"q 0.6 0 0 rg 200 0 0 88.5 36 600 cm /M Do Q q 300 0 0 133 200 100 cm /I Do Q",
     b"[0 0 612 792]")], [
    (100, b"<< " + fax_dict + b" /ImageMask true >>\nstream\n" + mask + b"\nendstream"),
    (101, b"<< " + fax_dict + b" /ColorSpace /DeviceGray >>\nstream\n" + mask + b"\nendstream"),
])

# Fax-form pages: the same mask drawn into a box of 210 x 93 points beside two DeviceRGB JPEGs
# (530 x 530 and 600 x 600), with a stream of a filter no reader knows elsewhere in the file (the
# catalog's metadata). Two variants: the pictures below the mask, and above it and scaled.
def jpeg(w, h, seed):
    yy, xx = np.mgrid[0:h, 0:w]
    rng = np.random.default_rng(seed)
    pic = np.stack([(xx * 255 // w), (yy * 255 // h), ((xx * yy) // 97 % 256)], axis=-1)
    pic = (pic + rng.integers(0, 24, pic.shape)).clip(0, 255).astype(np.uint8)
    path = os.path.join(out, "pic.jpg")
    Image.fromarray(pic).save(path, quality=85)
    with open(path, "rb") as f:
        data = f.read()
    os.remove(path)
    return (b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
            b"/BitsPerComponent 8 /Filter /DCTDecode /Length %d >>\nstream\n" % (w, h, len(data)) +
            data + b"\nendstream")


xobjects = b"/Resources << /XObject << /M 100 0 R /A 101 0 R /B 102 0 R >> >>"
pdf_doc(os.path.join(out, "ccitt-mask-form.pdf"), [
    (xobjects, b"q 250 0 0 250 40 60 cm /A Do Q q 260 0 0 260 310 60 cm /B Do Q "
     b"q 0 0 0 rg 210 0 0 93 300 650 cm /M Do Q", b"[0 0 612 792]"),
    (xobjects, b"q 0 0 0 rg 210.5 0 0 92.8 60 80 cm /M Do Q q 180 0 0 180 60 420 cm /A Do Q "
     b"q 300 0 0 300 270 360 cm /B Do Q", b"[0 0 612 792]")], [
    (100, b"<< " + fax_dict + b" /ImageMask true >>\nstream\n" + mask + b"\nendstream"),
    (101, jpeg(530, 530, 5)),
    (102, jpeg(600, 600, 6)),
    (103, b"<< /Type /Metadata /Subtype /XML /Filter /NoSuchDecode /Length 8 >>\nstream\n"
          b"\x00\x01\x02\x03\x04\x05\x06\x07\nendstream"),
], b"/Metadata 103 0 R")
