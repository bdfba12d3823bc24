"""One-page PDFs whose content stream, image and plain stream go through each stream filter and
chain of two, with predictors, damaged and cut data, content bombs behind each second filter and
with a predictor, and an object stream that lists itself: the fixtures of the filter benches and
of before/after comparisons of decoded streams.

  python3 filter_chains.py DIR [--bombs] [--self-listed]

Every file is DIR/NAME.pdf; object 4 is the page's content, 5 an image, 6 a plain stream.
"""
import binascii
import base64
import os
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from pdf_file import write_objects

PAGE_TEXT = (b"BT /F1 18 Tf 40 700 Td (Filters and chains) Tj ET\n"
             b"0.2 0.4 0.8 rg 40 400 200 200 re f\n"
             b"q 120 0 0 80 300 450 cm /Im1 Do Q\n")


def lzw_encode(data, early=1):
    """LZW as PDF writes it: 9 to 12 bit codes, most significant bit first, a clear code first
    and the end code last. Each code has the width the decoder's table gives when it reads it."""
    out, acc, nbits = bytearray(), 0, 0
    sent = 0  # codes since the last clear: the decoder adds an entry for each but the first

    def put(code):
        nonlocal acc, nbits, sent
        size = 258 + max(0, sent - 1)
        width = 9 if size + early < 512 else 10 if size + early < 1024 else \
            11 if size + early < 2048 else 12
        acc = (acc << width) | code
        nbits += width
        while nbits >= 8:
            nbits -= 8
            out.append((acc >> nbits) & 0xFF)
            acc &= (1 << nbits) - 1
        sent += 1

    def fresh():
        nonlocal sent
        put(256)
        sent = 0
        return {bytes([i]): i for i in range(256)}, 258

    table, nxt = fresh()
    w = b""
    for c in data:
        wc = w + bytes([c])
        if wc in table:
            w = wc
            continue
        put(table[w])
        table[wc] = nxt
        nxt += 1
        if nxt + early >= 4095:
            table, nxt = fresh()
        w = bytes([c])
    if w:
        put(table[w])
    put(257)
    if nbits:
        out.append((acc << (8 - nbits)) & 0xFF)
    return bytes(out)


def run_length(data):
    out, i = bytearray(), 0
    while i < len(data):
        j = i
        while j < len(data) and j - i < 128 and data[j] == data[i]:
            j += 1
        if j - i >= 3:
            out += bytes([257 - (j - i), data[i]])
            i = j
            continue
        j = i
        while j < len(data) and j - i < 128 and not (
                j + 2 < len(data) and data[j] == data[j + 1] == data[j + 2]):
            j += 1
        out += bytes([j - i - 1]) + data[i:j]
        i = j
    return bytes(out + b"\x80")


def ascii85(data):
    return base64.a85encode(data) + b"~>"


ENCODE = {
    "AHx": (b"/ASCIIHexDecode", lambda d: binascii.hexlify(d) + b">"),
    "A85": (b"/ASCII85Decode", ascii85),
    "LZW": (b"/LZWDecode", lzw_encode),
    "Fl": (b"/FlateDecode", lambda d: zlib.compress(d, 6)),
    "RL": (b"/RunLengthDecode", run_length),
}


def png_rows(data, row, tag):
    """Rows of `row` bytes with one PNG predictor tag (0-4), one byte per pixel."""
    out, prev = bytearray(), bytes(row)
    for y in range(0, len(data), row):
        r = data[y:y + row]
        enc = bytearray([tag])
        for i, b in enumerate(r):
            a = r[i - 1] if i else 0
            u = prev[i]
            c = prev[i - 1] if i else 0
            if tag == 0:
                p = 0
            elif tag == 1:
                p = a
            elif tag == 2:
                p = u
            elif tag == 3:
                p = (a + u) // 2
            else:
                pp = a + u - c
                pa, pb, pc = abs(pp - a), abs(pp - u), abs(pp - c)
                p = a if pa <= pb and pa <= pc else u if pb <= pc else c
            enc.append((b - p) & 0xFF)
        out += enc
        prev = r
    return bytes(out)


def tiff_rows(data, row):
    out = bytearray()
    for y in range(0, len(data), row):
        r = data[y:y + row]
        out += bytes([r[0]] + [(r[i] - r[i - 1]) & 0xFF for i in range(1, len(r))])
    return bytes(out)


def encode(names, data):
    """The filter array and the encoded data for the chain `names` (first decoded first)."""
    for n in reversed(names):
        data = ENCODE[n][1](data)
    arr = b"[" + b" ".join(ENCODE[n][0] for n in names) + b"]"
    return arr, data


def image_pixels(w, h):
    return bytes(((x * 7 + y * 3) ^ (x * y)) & 0xFF for y in range(h) for x in range(w))


def write_page(path, content_dict, content, image_dict, image, plain_dict, plain):
    def stream(d, data):
        return b"<< %s /Length %d >>\nstream\n" % (d, len(data)) + data + b"\nendstream"

    write_objects(path, [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R"
        b" /Resources << /Font << /F1 7 0 R >> /XObject << /Im1 5 0 R >> >> >>",
        stream(content_dict, content),
        stream(b"/Type /XObject /Subtype /Image /Width 32 /Height 24 /ColorSpace /DeviceGray"
               b" /BitsPerComponent 8 " + image_dict, image),
        stream(plain_dict, plain),
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ])


def chains():
    names = list(ENCODE)
    yield from ([n] for n in names)
    yield from ([a, b] for a in names for b in names if a != b)


def write_chains(d):
    pixels = image_pixels(32, 24)
    plain = bytes(range(256)) * 40 + b"the end"
    for ch in chains():
        fa, content = encode(ch, PAGE_TEXT)
        ia, image = encode(ch, pixels)
        pa, pdata = encode(ch, plain)
        write_page(os.path.join(d, "chain-" + "-".join(ch) + ".pdf"), b"/Filter " + fa, content,
                   b"/Filter " + ia, image, b"/Filter " + pa, pdata)
    # Predictors: PNG with each tag and TIFF, behind Flate and LZW, alone and behind ASCII85.
    for f in ("Fl", "LZW"):
        for pred in ("png0", "png1", "png2", "png3", "png4", "tiff"):
            rows = tiff_rows(pixels, 32) if pred == "tiff" else png_rows(pixels, 32, int(pred[3]))
            num = 2 if pred == "tiff" else 10 + int(pred[3])
            parms = b"<< /Predictor %d /Columns 32 /Colors 1 /BitsPerComponent 8 >>" % num
            for front in ([], ["A85"]):
                ch = front + [f]
                fa, data = encode(ch, rows)
                dp = b"[" + b"null " * len(front) + parms + b"]"
                extra = b"/Filter " + fa + b" /DecodeParms " + dp
                write_page(os.path.join(d, "pred-%s-%s.pdf" % ("-".join(ch), pred)),
                           b"/Filter /FlateDecode", zlib.compress(PAGE_TEXT), extra, data, extra,
                           data)
    # Damaged and cut data, alone and behind a second filter.
    fl = zlib.compress(PAGE_TEXT, 6)
    damaged = {
        "cut-Fl-10": (b"/FlateDecode", fl[:10]),
        "cut-Fl-half": (b"/FlateDecode", fl[:len(fl) // 2]),
        "cut-A85-Fl-10": (b"[/ASCII85Decode /FlateDecode]", ascii85(fl[:10])),
        "cut-AHx-Fl-10": (b"[/ASCIIHexDecode /FlateDecode]", binascii.hexlify(fl[:10]) + b">"),
        "bad-Fl-body": (b"/FlateDecode", fl[:20] + b"\xff" * 8 + fl[28:]),
        "bad-AHx-char": (b"/ASCIIHexDecode", binascii.hexlify(PAGE_TEXT[:40]) + b"zz>"),
        "bad-A85-char": (b"/ASCII85Decode", base64.a85encode(PAGE_TEXT[:40]) + b"\x01~>"),
        "cut-LZW": (b"/LZWDecode", lzw_encode(PAGE_TEXT)[:30]),
        "cut-RL": (b"/RunLengthDecode", run_length(PAGE_TEXT)[:-1]),
        "no-eod-AHx": (b"/ASCIIHexDecode", binascii.hexlify(PAGE_TEXT)),
        "no-eod-A85": (b"/ASCII85Decode", base64.a85encode(PAGE_TEXT)),
        "lzw-early0": (b"/LZWDecode /DecodeParms << /EarlyChange 0 >>", lzw_encode(PAGE_TEXT, 0)),
        "odd-AHx": (b"/ASCIIHexDecode", binascii.hexlify(PAGE_TEXT) + b"4>"),
        "unknown-filter": (b"/FooDecode", PAGE_TEXT),
    }
    for name, (filt, data) in damaged.items():
        write_page(os.path.join(d, name + ".pdf"), b"/Filter " + filt, data,
                   b"/Filter /FlateDecode", zlib.compress(pixels), b"/Filter " + filt, data)
    write_objstm_self(os.path.join(d, "objstm-self.pdf"))


def write_objstm_self(path):
    """An object stream (object 8) that lists itself among its members, and the page's font and
    resources inside it."""
    members = [(7, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"),
               (8, b"<< /Bogus true >>"), (9, b"<< /Font << /F1 7 0 R >> >>")]
    bodies, header, off = b"", b"", 0
    for num, body in members:
        header += b"%d %d " % (num, off)
        bodies += body + b"\n"
        off += len(body) + 1
    data = header + bodies
    first = len(header)
    content = zlib.compress(PAGE_TEXT.replace(b"q 120 0 0 80 300 450 cm /Im1 Do Q\n", b""))
    objs = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R"
        b" /Resources 9 0 R >>",
        b"<< /Filter /FlateDecode /Length %d >>\nstream\n" % len(content) + content +
        b"\nendstream",
        b"null", b"null", b"null",
        b"<< /Type /ObjStm /N 3 /First %d /Length %d >>\nstream\n" % (first, len(data)) + data +
        b"\nendstream",
    ]
    # Objects 7 and 9 live in the object stream: a cross-reference stream says so.
    out, offsets = bytearray(b"%PDF-1.7\n"), []
    for i, o in enumerate(objs):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (i + 1, o)
    xref_at = len(out)
    rows = [(0, 0, 255)] + [(1, o, 0) for o in offsets[:6]]
    rows += [(2, 8, 0), (2, 8, 1), (2, 8, 2), (1, xref_at, 0)]
    xref_data = b"".join(bytes([t]) + o.to_bytes(4, "big") + bytes([g]) for t, o, g in rows)
    out += b"%d 0 obj\n<< /Type /XRef /Size %d /W [1 4 1] /Root 1 0 R /Length %d >>\nstream\n" % (
        len(rows) - 1, len(rows), len(xref_data)) + xref_data + b"\nendstream\nendobj\n"
    out += b"startxref\n%d\n%%%%EOF\n" % xref_at
    with open(path, "wb") as f:
        f.write(out)


def write_self_listed(src, stm, path):
    """`src` (a PDF whose last cross-reference section is a stream) with an update that lists its
    object stream `stm` as a member of itself: every object inside it is then lost."""
    import re
    d = open(src, "rb").read()
    sx = int(re.findall(rb"startxref\s+(\d+)", d)[-1])
    size = int(re.findall(rb"/Size (\d+)", d[sx:])[0])
    root = re.findall(rb"/Root (\d+ \d+ R)", d[sx:])[0]
    off = len(d) + 1
    rows = bytes([2]) + stm.to_bytes(4, "big") + bytes([0]) + bytes([1]) + off.to_bytes(4, "big") \
        + bytes([0])
    upd = b"\n%d 0 obj\n<< /Type /XRef /Size %d /W [1 4 1] /Index [%d 1 %d 1] /Prev %d /Root %s" \
        b" /Length %d >>\nstream\n" % (size, size + 1, stm, size, sx, root, len(rows))
    with open(path, "wb") as f:
        f.write(d + upd + rows + b"\nendstream\nendobj\nstartxref\n%d\n%%%%EOF\n" % off)


def bomb_content(size):
    c = zlib.compressobj(9)
    piece = bytes(1 << 24)  # a run of NUL, white space to the content lexer
    whole, left = bytearray(), size
    while left > 0:
        n = min(left, len(piece))
        whole += c.compress(piece[:n])
        left -= n
    return bytes(whole + c.flush())


def write_bombs(d, size=1 << 30):
    """A content stream that inflates to `size` bytes, alone and behind each second filter, and
    with a PNG predictor."""
    raw = bomb_content(size)
    fronts = {"Fl": [], "AHx-Fl": ["AHx"], "A85-Fl": ["A85"], "Fl-Fl": ["Fl"],
              "RL-Fl": ["RL"], "LZW-Fl": ["LZW"]}
    for label, front in fronts.items():
        data = raw
        for n in reversed(front):
            data = ENCODE[n][1](data)
        arr = b"[" + b" ".join(ENCODE[n][0] for n in front + ["Fl"]) + b"]"
        write_page(os.path.join(d, "bomb-%s.pdf" % label), b"/Filter " + arr, data,
                   b"/Filter /FlateDecode", zlib.compress(image_pixels(32, 24)), b"", b"")
    # The same run read as PNG rows (tag 0, a NUL, then white space), alone and behind ASCII85.
    parms = b"<< /Predictor 12 /Columns 1023 >>"
    for label, front in {"Fl-png": [], "A85-Fl-png": ["A85"]}.items():
        data = raw
        for n in reversed(front):
            data = ENCODE[n][1](data)
        arr = b"[" + b" ".join(ENCODE[n][0] for n in front + ["Fl"]) + b"]"
        dp = b"[" + b"null " * len(front) + parms + b"]"
        write_page(os.path.join(d, "bomb-%s.pdf" % label),
                   b"/Filter " + arr + b" /DecodeParms " + dp, data,
                   b"/Filter /FlateDecode", zlib.compress(image_pixels(32, 24)), b"", b"")


def main():
    d = sys.argv[1]
    os.makedirs(d, exist_ok=True)
    write_chains(d)
    if "--bombs" in sys.argv:
        write_bombs(d)
    # R-intro's object stream 1462 holds fonts: listed as its own member, they are lost.
    intro = "/usr/share/R/doc/manual/R-intro.pdf"
    if "--self-listed" in sys.argv and os.path.exists(intro):
        write_self_listed(intro, 1462, os.path.join(d, "R-intro-objstm-self.pdf"))


if __name__ == "__main__":
    main()
