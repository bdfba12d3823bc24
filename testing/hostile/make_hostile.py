#!/usr/bin/env python3
"""Hostile PDFs for the engine's crash-only runs, every byte made here.

  make_hostile.py DIR    writes DIR/NAME.pdf for every case below (and DIR/NAME.jb2 for the raw
                         JBIG2 cases that `ovpdf jbig2` reads)

Each file attacks one thing: content that draws itself (forms, patterns, soft masks, Type 3
glyphs), decompression bombs alone and behind each other stream filter, streams cut short, images
that claim huge sizes (plain, DCT, JPX, JBIG2, CCITT), a million pages, deep nesting, predictors
with absurd /Columns, object streams that hold themselves, page boxes of gigapixels, and fonts
whose program is cut. Object 4 is the first page's content stream, object 5 the stream under
attack where there is one; the runner reads those numbers.

Each file has its expected flag (EXPECTED below, written to DIR/expected_flags): whether
`ovpdf render` must say the page is incomplete ("warning 2"), find it complete, refuse its raster
or fail in its one line; the runner fails when a file reads otherwise.
"""
import os
import random
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
from pdf_file import write_objects  # noqa: E402

GIB = 1 << 30
CATALOG = b"<< /Type /Catalog /Pages 2 0 R >>"
PAGES = b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>"


def page(resources=b""):
    return (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << %s >> "
            b"/Contents 4 0 R >>" % resources)


def stream(dict_body, data):
    return b"<< %s /Length %d >>\nstream\n%s\nendstream" % (dict_body, len(data), data)


def one_page(content, resources=b"", extra=(), content_dict=b""):
    """Objects 1-4 (catalog, pages, page, content) and the extra objects from 5 on."""
    return [CATALOG, PAGES, page(resources), stream(content_dict, content)] + list(extra)


# ---- encoders of our own for the filters a bomb hides behind ----

def zeros_deflated(size):
    z = zlib.compressobj(9)
    chunk = bytes(1 << 24)
    out = bytearray()
    left = size
    while left:
        n = min(left, len(chunk))
        out += z.compress(chunk[:n])
        left -= n
    return bytes(out + z.flush())


def ascii_hex(data):
    return data.hex().encode() + b">"


def ascii85(data):
    out = bytearray()
    for i in range(0, len(data), 4):
        group = data[i:i + 4]
        n = len(group)
        v = struct.unpack(">I", group.ljust(4, b"\0"))[0]
        if v == 0 and n == 4:
            out += b"z"
            continue
        digits = []
        for _ in range(5):
            digits.append(33 + v % 85)
            v //= 85
        out += bytes(reversed(digits))[:n + 1]
    return bytes(out + b"~>")


def run_length(data):
    out = bytearray()
    for i in range(0, len(data), 128):
        part = data[i:i + 128]
        out += bytes([len(part) - 1]) + part
    return bytes(out + b"\x80")


def lzw(data):
    """LZW with early change, 9 to 12 bits, a clear code when the table fills."""
    out, acc, bits = bytearray(), 0, 0
    width, table, nxt = 9, {bytes([i]): i for i in range(256)}, 258

    def put(code):
        nonlocal acc, bits
        acc = (acc << width) | code
        bits += width
        while bits >= 8:
            bits -= 8
            out.append((acc >> bits) & 0xFF)

    put(256)
    w = b""
    for b in data:
        wc = w + bytes([b])
        if wc in table:
            w = wc
            continue
        put(table[w])
        table[wc] = nxt
        nxt += 1
        w = bytes([b])
        if nxt >= 1 << width:
            if width < 12:
                width += 1
            else:
                put(256)
                width, table, nxt = 9, {bytes([i]): i for i in range(256)}, 258
    if w:
        put(table[w])
    put(257)
    if bits:
        out.append((acc << (8 - bits)) & 0xFF)
    return bytes(out)


FIRST_FILTERS = {"AHx": (b"/ASCIIHexDecode", ascii_hex), "A85": (b"/ASCII85Decode", ascii85),
                 "LZW": (b"/LZWDecode", lzw), "RL": (b"/RunLengthDecode", run_length),
                 "Fl": (b"/FlateDecode", lambda d: zlib.compress(d, 9))}


# ---- the cases ----

def self_drawing():
    yield "form_self", one_page(b"/Fm0 Do", b"/XObject << /Fm0 5 0 R >>", [
        stream(b"/Type /XObject /Subtype /Form /BBox [0 0 200 200] "
               b"/Resources << /XObject << /Fm0 5 0 R >> >>", b"0 0 10 10 re f /Fm0 Do")])
    yield "form_mutual", one_page(b"/Fa Do", b"/XObject << /Fa 5 0 R >>", [
        stream(b"/Type /XObject /Subtype /Form /BBox [0 0 200 200] "
               b"/Resources << /XObject << /Fb 6 0 R >> >>", b"/Fb Do"),
        stream(b"/Type /XObject /Subtype /Form /BBox [0 0 200 200] "
               b"/Resources << /XObject << /Fa 5 0 R >> >>", b"0.5 0 0 0.5 0 0 cm /Fa Do")])
    yield "pattern_self", one_page(b"/Pattern cs /P0 scn 0 0 200 200 re f",
                                   b"/Pattern << /P0 5 0 R >>", [
        stream(b"/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10] /XStep 10 /YStep 10"
               b" /Resources << /Pattern << /P0 5 0 R >> >>",
               b"/Pattern cs /P0 scn 0 0 10 10 re f")])
    yield "pattern_tiny_step", one_page(b"/Pattern cs /P0 scn 0 0 200 200 re f",
                                        b"/Pattern << /P0 5 0 R >>", [
        stream(b"/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 1 1] /XStep 0.00001 "
               b"/YStep 0.00001 /Resources << >>", b"0 0 1 1 re f")])
    yield "smask_self", one_page(b"/G0 gs 0 0 200 200 re f", b"/ExtGState << /G0 5 0 R >>", [
        b"<< /Type /ExtGState /SMask << /Type /Mask /S /Luminosity /G 6 0 R >> >>",
        stream(b"/Type /XObject /Subtype /Form /BBox [0 0 200 200] /Group << /S /Transparency "
               b"/CS /DeviceGray >> /Resources << /ExtGState << /G0 5 0 R >> >>",
               b"/G0 gs 0 0 100 100 re f")])
    yield "type3_self", one_page(b"BT /T3 12 Tf 10 10 Td (a) Tj ET", b"/Font << /T3 5 0 R >>", [
        b"<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1 1] /FontMatrix [0.1 0 0 0.1 0 0] "
        b"/CharProcs << /a 6 0 R >> /Encoding << /Type /Encoding /Differences [97 /a] >> "
        b"/FirstChar 97 /LastChar 97 /Widths [10] /Resources << /Font << /T3 5 0 R >> >> >>",
        stream(b"", b"10 0 d0 BT /T3 1 Tf (a) Tj ET 0 0 1 1 re f")])


def bombs():
    deflated = zeros_deflated(GIB)
    yield "bomb_flate", one_page(deflated, content_dict=b"/Filter /FlateDecode")
    for name, (filt, encode) in FIRST_FILTERS.items():
        yield f"bomb_{name.lower()}_flate", one_page(
            encode(deflated), content_dict=b"/Filter [%s /FlateDecode]" % filt)
    # An image whose samples are a bomb, and a font program that is one.
    yield "bomb_image", one_page(b"q 200 0 0 200 0 0 cm /Im Do Q", b"/XObject << /Im 5 0 R >>", [
        stream(b"/Type /XObject /Subtype /Image /Width 32768 /Height 32768 /ColorSpace /DeviceRGB "
               b"/BitsPerComponent 8 /Filter /FlateDecode", deflated)])
    yield "bomb_font", one_page(b"BT /F0 12 Tf 10 10 Td (abc) Tj ET", b"/Font << /F0 6 0 R >>", [
        stream(b"/Filter /FlateDecode /Length1 1000", deflated),
        b"<< /Type /Font /Subtype /TrueType /BaseFont /Bomb /FirstChar 97 /LastChar 99 "
        b"/Widths [500 500 500] /FontDescriptor 7 0 R >>",
        b"<< /Type /FontDescriptor /FontName /Bomb /Flags 32 /FontBBox [0 0 1000 1000] "
        b"/ItalicAngle 0 /Ascent 800 /Descent -200 /CapHeight 700 /StemV 80 /FontFile2 5 0 R >>"])


def cut_streams():
    content = b"0 0 1 rg " + b"10 10 50 50 re f " * 12
    full = zlib.compress(content, 9)
    yield "cut_flate", one_page(full[:10], content_dict=b"/Filter /FlateDecode")
    yield "cut_a85_flate", one_page(ascii85(full[:10])[:-2],
                                    content_dict=b"/Filter [/ASCII85Decode /FlateDecode]")
    yield "cut_lzw", one_page(lzw(content)[:12], content_dict=b"/Filter /LZWDecode")
    yield "cut_image", one_page(b"q 200 0 0 200 0 0 cm /Im Do Q", b"/XObject << /Im 5 0 R >>", [
        stream(b"/Type /XObject /Subtype /Image /Width 100 /Height 100 /ColorSpace /DeviceRGB "
               b"/BitsPerComponent 8 /Filter /FlateDecode",
               zlib.compress(bytes(range(256)) * 117, 9)[:40])])
    # A stream whose /Length runs past the end of the file.
    objs = one_page(b"0 0 10 10 re f")
    objs[3] = b"<< /Length 99999999 >>\nstream\n0 0 10 10 re f"
    yield "cut_length_past_end", objs
    # A Flate image cut at 60%: its lower rows are missing.
    whole = zlib.compress(random.Random(1).randbytes(30000), 9)
    yield "cut_image_60", one_page(b"q 200 0 0 200 0 0 cm /Im Do Q", b"/XObject << /Im 5 0 R >>", [
        stream(b"/Type /XObject /Subtype /Image /Width 100 /Height 100 /ColorSpace /DeviceRGB "
               b"/BitsPerComponent 8 /Filter /FlateDecode", whole[:len(whole) * 6 // 10])])
    # A TrueType font whose program (bytes of its own, not a real font) is cut to half.
    program = zlib.compress(bytes(range(256)) * 64, 9)
    yield "cut_font", one_page(b"BT /F0 12 Tf 10 10 Td (abc) Tj ET", b"/Font << /F0 6 0 R >>", [
        stream(b"/Filter /FlateDecode /Length1 16384", program[:len(program) // 2]),
        b"<< /Type /Font /Subtype /TrueType /BaseFont /Cut /FirstChar 97 /LastChar 99 "
        b"/Widths [500 500 500] /FontDescriptor 7 0 R >>",
        b"<< /Type /FontDescriptor /FontName /Cut /Flags 32 /FontBBox [0 0 1000 1000] "
        b"/ItalicAngle 0 /Ascent 800 /Descent -200 /CapHeight 700 /StemV 80 /FontFile2 5 0 R >>"])


def image(width, height, dict_extra, data, bpc=8, space=b"/DeviceGray"):
    return one_page(b"q 200 0 0 200 0 0 cm /Im Do Q", b"/XObject << /Im 5 0 R >>", [
        stream(b"/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace %s "
               b"/BitsPerComponent %d %s" % (width, height, space, bpc, dict_extra), data)])


def jbig2_segment(number, kind, data, page=1):
    return struct.pack(">IBBBI", number, kind, 0, page, len(data)) + data


def jbig2_page_info(width, height):
    return jbig2_segment(0, 48, struct.pack(">IIIIBH", width, height, 0, 0, 0, 0))


def jbig2_generic(width, height):
    region = struct.pack(">IIIIB", width, height, 0, 0, 0)
    # Template 0 with its four adaptive pixels, then arithmetic data of zeros.
    return jbig2_segment(1, 38, region + b"\x00" + bytes([3, 0xFF, 0xFD, 0xFF, 2, 0xFE, 0xFE, 0xFE])
                         + bytes(64))


def jpx_claiming(side):
    """A real codestream of a 64 x 64 gray picture whose size fields claim side x side."""
    with tempfile.TemporaryDirectory() as tmp:
        src, out = os.path.join(tmp, "g.pgm"), os.path.join(tmp, "g.j2k")
        with open(src, "wb") as f:
            f.write(b"P5\n64 64\n255\n" + bytes(64 * 64))
        subprocess.run(["opj_compress", "-i", src, "-o", out], check=True,
                       stdout=subprocess.DEVNULL)
        data = bytearray(open(out, "rb").read())
    for offset in (8, 12, 24, 28):  # Xsiz, Ysiz, XTsiz, YTsiz of the SIZ segment
        struct.pack_into(">I", data, offset, side)
    return bytes(data)


def jpeg_claiming(width, height):
    """A baseline JPEG header for one 8-bit component claiming width x height, a quantisation
    table, the standard tables left to the decoder, and a scan of zero bytes."""
    dqt = b"\xff\xdb" + struct.pack(">H", 67) + b"\x00" + bytes([1] * 64)
    sof = b"\xff\xc0" + struct.pack(">HBHHB", 11, 8, height, width, 1) + b"\x01\x11\x00"
    sos = b"\xff\xda" + struct.pack(">HB", 8, 1) + b"\x01\x00\x00\x3f\x00"
    return b"\xff\xd8" + dqt + sof + sos + bytes(256) + b"\xff\xd9"


def huge_images():
    big = 0x7FFFFFFF
    yield "image_huge_raw", image(big, big, b"", bytes(64))
    yield "image_huge_flate", image(big, big, b"/Filter /FlateDecode", zlib.compress(bytes(4096)))
    yield "image_huge_rgb16", image(65536, 65536, b"/Filter /FlateDecode",
                                    zlib.compress(bytes(4096)), 16, b"/DeviceRGB")
    jpx = jpx_claiming(big)
    yield "jpx_huge", image(64, 64, b"/Filter /JPXDecode", jpx)
    yield "jpx_huge_dict_huge", image(big, big, b"/Filter /JPXDecode", jpx)
    jpeg = jpeg_claiming(65535, 65535)
    yield "dct_huge", image(65535, 65535, b"/Filter /DCTDecode", jpeg)
    yield "dct_huge_dict_small", image(100, 100, b"/Filter /DCTDecode", jpeg)
    page_only = jbig2_page_info(65535, 65535) + jbig2_segment(2, 49, b"")
    yield "jbig2_huge_page", image(65535, 65535, b"/Filter /JBIG2Decode", page_only, 1)
    unknown = jbig2_page_info(1000, 0xFFFFFFFF) + jbig2_generic(1000, big) + \
        jbig2_segment(3, 50, struct.pack(">I", 0xFFFFFFFE))
    yield "jbig2_huge_region", image(1000, 1000, b"/Filter /JBIG2Decode", unknown, 1)
    yield "ccitt_huge_columns", image(
        1048576, 256, b"/Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 1048576 >>",
        bytes([0x00, 0x10, 0x01]) * 64, 1)
    yield "ccitt_huge_rows", image(
        1728, big, b"/Filter /CCITTFaxDecode /DecodeParms << /K 0 /Columns 1728 /Rows %d >>" % big,
        bytes([0x00, 0x01]) * 512, 1)


def many_pages():
    # Ten kids of each node are the same node: 10^6 leaves from 8 objects.
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>"]
    levels = 6
    for level in range(levels):
        kid = level + 3
        objs.append(b"<< /Type /Pages %s /Kids [%s] /Count %d >>" % (
            b"" if level == 0 else b"/Parent %d 0 R" % (level + 1),
            b" ".join([b"%d 0 R" % kid] * 10), 10 ** (levels - level)))
    objs.append(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 200 200] /Contents %d 0 R >>" %
                (levels + 1, levels + 3))
    objs.append(stream(b"", b"0 0 10 10 re f"))
    yield "pages_million_shared", objs
    # A root that claims 10^6 pages and holds one.
    yield "pages_million_claimed", [CATALOG, b"<< /Type /Pages /Kids [3 0 R] /Count 1000000 >>",
                                    page(), stream(b"", b"0 0 10 10 re f")]


def deep_nesting():
    n = 100000
    yield "nest_arrays", one_page(b"0 0 10 10 re f", extra=[b"[" * n + b"]" * n])
    yield "nest_dicts", one_page(b"0 0 10 10 re f", extra=[b"<< /A " * n + b">>" * n])
    yield "nest_content_arrays", one_page(b"[" * n + b"]" * n + b" 0 d 0 0 10 10 re f")
    yield "nest_q", one_page(b"q " * n + b"0 0 10 10 re f" + b" Q" * n)
    yield "nest_bt", one_page(b"BT " * 10000 + b"ET " * 10000)
    # A chain of 5000 forms, each drawing the next.
    chain = 5000
    forms = [stream(b"/Type /XObject /Subtype /Form /BBox [0 0 200 200] "
                    b"/Resources << /XObject << /F %d 0 R >> >>" % (6 + i), b"/F Do")
             for i in range(chain)]
    forms.append(stream(b"/Type /XObject /Subtype /Form /BBox [0 0 200 200]", b"0 0 9 9 re f"))
    yield "nest_forms", one_page(b"/F Do", b"/XObject << /F 5 0 R >>", forms)
    # Thirty forms, each drawing the next twice: the last one, an image, is drawn 2^30 times.
    dag = [stream(b"/Type /XObject /Subtype /Form /BBox [0 0 200 200] "
                  b"/Resources << /XObject << /F %d 0 R >> >>" % (6 + i), b"/F Do /F Do")
           for i in range(30)]
    dag.append(stream(b"/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
                      b"/BitsPerComponent 8", b"\x80"))
    yield "forms_dag", one_page(b"/F Do", b"/XObject << /F 5 0 R >>", dag)
    # A page tree 20000 nodes deep, and a chain of references 20000 long.
    depth = 20000
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>"]
    for i in range(depth):
        objs.append(b"<< /Type /Pages /Kids [%d 0 R] /Count 1 >>" % (i + 3))
    objs.append(b"<< /Type /Page /MediaBox [0 0 200 200] >>")
    yield "nest_page_tree", objs
    refs = one_page(b"0 0 10 10 re f", b"/ExtGState << /G 5 0 R >>")
    refs += [b"%d 0 R" % (i + 6) for i in range(depth)] + [b"<< /Type /ExtGState /LW 2 >>"]
    refs[3] = stream(b"", b"/G gs 0 0 10 10 re f")
    yield "nest_references", refs


def absurd_predictors():
    rows = zlib.compress(bytes(4096), 9)
    cases = {
        "png_columns_2g": b"/Predictor 12 /Columns 2147483647",
        "png_columns_huge": b"/Predictor 15 /Columns 9223372036854775807 /Colors 255 "
                            b"/BitsPerComponent 16",
        "tiff_columns_huge": b"/Predictor 2 /Columns 1000000000000 /Colors 4 /BitsPerComponent 16",
        "tiff_columns_zero": b"/Predictor 2 /Columns 0",
        "png_columns_negative": b"/Predictor 11 /Columns -5 /Colors -3",
    }
    for name, parms in cases.items():
        yield f"predictor_{name}", one_page(b"0 0 10 10 re f", extra=[
            stream(b"/Filter /FlateDecode /DecodeParms << %s >>" % parms, rows)])
        yield f"predictor_{name}_lzw_image", image(
            100, 100, b"/Filter /LZWDecode /DecodeParms << %s >>" % parms, lzw(bytes(2000)))


def xref_stream_file(bodies, entries):
    """A file of bodies (object numbers from 1) whose cross-reference stream, the last object,
    holds entries: per object number, (1, None) for the body written here or (2, (stream, index))
    for a member of an object stream."""
    out, offsets = bytearray(b"%PDF-1.7\n"), {}
    for i, body in enumerate(bodies):
        offsets[i + 1] = len(out)
        out += b"%d 0 obj\n%s\nendobj\n" % (i + 1, body)
    xref_num = len(bodies) + 1
    offsets[xref_num] = len(out)
    rows = b"\x00" + struct.pack(">IH", 0, 0xFFFF)
    for num in range(1, xref_num + 1):
        kind, where = entries.get(num, (1, None))
        if kind == 1:
            rows += b"\x01" + struct.pack(">IH", offsets[num], 0)
        else:
            rows += b"\x02" + struct.pack(">IH", where[0], where[1])
    out += b"%d 0 obj\n%s\nendobj\nstartxref\n%d\n%%%%EOF\n" % (
        xref_num, stream(b"/Type /XRef /Size %d /W [1 4 2] /Root 1 0 R" % (xref_num + 1), rows),
        offsets[xref_num])
    return bytes(out)


def object_streams():
    # Object 5 is an object stream that the cross-reference stream lists as its own member, and
    # the page's resources sit in it.
    members = b"5 0 6 15 "
    data = members + b"<< /G 6 0 R >> << /Type /ExtGState /LW 3 >>"
    bodies = [CATALOG, PAGES,
              b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources "
              b"<< /ExtGState << /G 6 0 R >> /XObject 5 0 R >> /Contents 4 0 R >>",
              stream(b"", b"/G gs 0 0 10 10 re f"),
              stream(b"/Type /ObjStm /N 2 /First %d" % len(members), data)]
    yield "objstm_own_member", xref_stream_file(bodies, {5: (2, (5, 0)), 6: (2, (5, 1))})
    # Two object streams, each holding the other's number.
    bodies = bodies[:4] + [stream(b"/Type /ObjStm /N 1 /First 4", b"6 0 << /A 1 >>"),
                           stream(b"/Type /ObjStm /N 1 /First 4", b"5 0 << /B 2 >>")]
    yield "objstm_each_other", xref_stream_file(bodies, {5: (2, (6, 0)), 6: (2, (5, 0))})


def huge_pages():
    # 400 bytes that ask for gigapixel rasters: at 72 dpi 65535 x 65535 pixels each.
    for name, box in (("page_box_huge", b"[0 0 65535 65535]"),
                      ("page_box_huge_far", b"[1500 1000 100000000000000000000000000000 65535]")):
        yield name, [CATALOG, PAGES, b"<< /Type /Page /Parent 2 0 R /MediaBox %s /Contents 4 0 R >>"
                     % box, stream(b"", b"0 0 10 10 re f")]


CASES = [self_drawing, bombs, cut_streams, huge_images, many_pages, deep_nesting,
         absurd_predictors, object_streams, huge_pages]

# What `ovpdf render` must make of each file's first page: "incomplete" (content cut, a budget or a
# limit met: "warning 2"), "refused" (a raster over the pixel budget, refused in one line),
# "failed" (another one-line failure) or "complete" (every other file, images refused for the size they claim included: their line is
# another warning's).
EXPECTED = dict.fromkeys(
    ["form_self", "form_mutual", "pattern_self", "smask_self", "type3_self",
     "bomb_flate", "bomb_ahx_flate", "bomb_a85_flate", "bomb_lzw_flate", "bomb_rl_flate",
     "bomb_fl_flate", "cut_flate", "cut_a85_flate", "cut_lzw", "cut_image", "cut_image_60",
     "ccitt_huge_columns", "nest_q", "nest_forms", "forms_dag",
     "predictor_png_columns_2g_lzw_image", "predictor_png_columns_huge_lzw_image",
     "predictor_tiff_columns_huge_lzw_image", "predictor_png_columns_negative_lzw_image"],
    "incomplete")
EXPECTED.update(dict.fromkeys(["page_box_huge", "page_box_huge_far"], "refused"))
EXPECTED["nest_page_tree"] = "failed"  # a tree too deep to hold a page: no page 1 to render


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    flags = []
    for group in CASES:
        for name, objs in group():
            flags.append("%s %s\n" % (name, EXPECTED.get(name, "complete")))
            path = os.path.join(out, name + ".pdf")
            if isinstance(objs, bytes):  # a whole file, written by the case itself
                with open(path, "wb") as f:
                    f.write(objs)
            else:
                write_objects(path, objs)
    with open(os.path.join(out, "expected_flags"), "w") as f:
        f.writelines(flags)
    # The raw JBIG2 streams for `ovpdf jbig2`, as embedded streams.
    for name, data in (("jbig2_huge_page", jbig2_page_info(65535, 65535)),
                       ("jbig2_huge_region", jbig2_page_info(1000, 0xFFFFFFFF) +
                        jbig2_generic(1000, 0x7FFFFFFF))):
        with open(os.path.join(out, name + ".jb2"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
