#!/usr/bin/python3
"""Writes pages of long paths into a directory: long_fill.pdf, one filled path of N `l`
segments (a serpentine band over the page); plot_line.pdf, one stroked plot line of N/5 points;
many_fills.pdf, N/10 separate `re f`. Usage: make_long_paths.py DIR [N] (N = 10,000,000)."""
import math
import os
import sys
import zlib

out = sys.argv[1]
n = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000_000
os.makedirs(out, exist_ok=True)


def write_pdf(path, content):
    z = zlib.compress(content, 6)
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>",
            b"<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >>",
            b"<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>",
            b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(z) + z + b"\nendstream"]
    parts, offsets = [b"%PDF-1.7\n"], []
    for i, body in enumerate(objs):
        offsets.append(sum(len(p) for p in parts))
        parts.append(b"%d 0 obj\n" % (i + 1) + body + b"\nendobj\n")
    xref = sum(len(p) for p in parts)
    parts.append(b"xref\n0 5\n0000000000 65535 f \n" + b"".join(b"%010d 00000 n \n" % o for o in offsets))
    parts.append(b"trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % xref)
    with open(path, "wb") as f:
        f.write(b"".join(parts))


def long_fill(count):
    # 100 rows crossed left and right in wiggling steps; the band closes back to the start.
    rows, per_row = 100, max(2, count // 100)
    lines = ["0.1 0.3 0.8 rg 40 60 m"]
    for j in range(rows):
        y = 60 + j * 6.8
        for i in range(per_row):
            t = i / (per_row - 1)
            x = 40 + 532 * (t if j % 2 == 0 else 1 - t)
            lines.append("%.3f %.3f l" % (x, y + 3.0 * math.sin(t * 180.0)))
    lines.append("f")
    return "\n".join(lines).encode()


def plot_line(count):
    # A dense noisy signal across the page, stroked once with round joins.
    lines = ["0 0 0 RG 0.6 w 1 j 40 400 m"]
    for i in range(1, count):
        t = i / (count - 1)
        y = 400 + 250 * math.sin(t * 31.0) * math.cos(t * 7.0) + 12 * math.sin(i * 0.7)
        lines.append("%.3f %.3f l" % (40 + 532 * t, y))
    lines.append("S")
    return "\n".join(lines).encode()


def many_fills(count):
    side = int(math.sqrt(count))
    lines = ["0.7 0.1 0.1 rg"]
    for j in range(side):
        for i in range(side):
            lines.append("%.2f %.2f 0.3 0.4 re f" % (40 + i * 532 / side, 60 + j * 700 / side))
    return "\n".join(lines).encode()


write_pdf(os.path.join(out, "long_fill.pdf"), long_fill(n))
write_pdf(os.path.join(out, "plot_line.pdf"), plot_line(n // 5))
write_pdf(os.path.join(out, "many_fills.pdf"), many_fills(n // 10))
