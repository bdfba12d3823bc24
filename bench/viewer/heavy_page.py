#!/usr/bin/env python3
"""Writes PAGES (default 3) heavy pages: on each a small image stretched over the whole page and
half transparent, drawn DRAWS times (default 400): at three pixels per point about a second of
reading, then two or three of rasterising.
  heavy_page.py OUT.pdf [DRAWS [PAGES]]"""
import sys


def main():
    out = sys.argv[1]
    draws = int(sys.argv[2]) if len(sys.argv) > 2 else 400
    pages = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    content = "\n".join(["/G gs"] + ["q 612 0 0 792 0 0 cm /Im Do Q"] * draws).encode()
    image = bytes((x * 37 + y * 11 + c * 70) % 256 for y in range(8) for x in range(8)
                  for c in range(3))
    kids = b" ".join(b"%d 0 R" % (4 + k) for k in range(pages))
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, pages),
        b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
    ] + [
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /ExtGState << /G "
        b"<< /ca 0.5 >> >> /XObject << /Im %d 0 R >> >> /Contents 3 0 R >>" % (4 + pages)
    ] * pages + [
        b"<< /Type /XObject /Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceRGB "
        b"/BitsPerComponent 8 /Length %d >>\nstream\n" % len(image) + image + b"\nendstream",
    ]
    pdf = b"%PDF-1.4\n"
    offsets = []
    for i, body in enumerate(objects):
        offsets.append(len(pdf))
        pdf += b"%d 0 obj\n" % (i + 1) + body + b"\nendobj\n"
    xref = len(pdf)
    pdf += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for o in offsets:
        pdf += b"%010d 00000 n \n" % o
    pdf += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1,
                                                                              xref)
    with open(out, "wb") as f:
        f.write(pdf)


if __name__ == "__main__":
    main()
