#!/usr/bin/env python3
"""Writes a PDF whose object 4 is one Flate stream of N MiB decoded: text-like bytes that compress
about 2:1, as a large content stream does, or with "zeros" N MiB of zero bytes (a bomb of a
thousand to one). Usage: make_big_stream.py OUT.pdf N [zeros]"""
import random
import sys
import zlib

out, mib = sys.argv[1], int(sys.argv[2])
rng = random.Random(89)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
         for _ in range(4096)]
chunk = b" ".join(rng.choice(words) for _ in range(200000))[: 1 << 20]
z = zlib.compressobj(6)
if sys.argv[3:] == ["zeros"]:
    chunk = bytes(1 << 20)
data = b"".join(z.compress(chunk[i:] + chunk[:i]) for i in range(0, mib * 4099, 4099)[:mib])
data += z.flush()
objs = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>",
        b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(data) + data + b"\nendstream"]
pdf = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
offsets = []
for i, o in enumerate(objs, 1):
    offsets.append(len(pdf))
    pdf += b"%d 0 obj\n" % i + o + b"\nendobj\n"
xref = len(pdf)
pdf += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
pdf += b"".join(b"%010d 00000 n \n" % off for off in offsets)
pdf += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
open(out, "wb").write(pdf)
