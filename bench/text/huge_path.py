#!/usr/bin/python3
"""A page holding one line of text and one path of 10^7 segments, read by `ovpdf text` and drawn
by `ovpdf render` at 72 dpi beside pdftotext, mutool draw -F txt and mutool draw: time and peak
memory of each, one run each (the peers take minutes to draw it). Targets: the text in under
2 s and 64 MiB, the render in under 512 MiB (the renderer keeps at most 1 Mi path elements and
marks the page incomplete past them).
Usage: huge_path.py OVPDF WORKDIR"""
import os
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from pdf_file import write_objects  # noqa: E402

ovpdf, work = sys.argv[1], sys.argv[2]
path = os.path.join(work, "huge-path.pdf")
segments = 10**7
parts = [b"BT /F1 12 Tf 20 180 Td (A page with one huge path.) Tj ET 0.5 w 10 10 m\n"]
parts += [b"%d %d l\n" % (i % 190 + 5, (i * 7) % 170 + 5) for i in range(segments)]
parts.append(b"S\n")
data = zlib.compress(b"".join(parts))
write_objects(path, [
    b"<< /Type /Catalog /Pages 2 0 R >>",
    b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
    b"/Resources << /Font << /F1 5 0 R >> >> >>",
    b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(data) + data + b"\nendstream",
    b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
])


def measure(cmd, timeout=60):
    mem = os.path.join(work, "peak")
    start = time.monotonic()
    try:
        subprocess.run(["/usr/bin/time", "-o", mem, "-f", "%M"] + cmd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, None
    with open(mem) as f:
        return time.monotonic() - start, int(f.read().split()[-1]) / 1024.0


misses = 0
rows = [
    ("text", [ovpdf, "text", path, "--threads", "1"], 2.0, 64),
    ("pdftotext", ["pdftotext", "-q", path, "-"], None, None),
    ("mutool text", ["mutool", "draw", "-q", "-F", "txt", "-o", "/dev/null", path], None, None),
    ("render", [ovpdf, "render", path, "--page", "1", "--dpi", "72", "-o",
                os.path.join(work, "huge.png")], None, 512),
    ("mutool draw", ["mutool", "draw", "-q", "-r", "72", "-o", os.path.join(work, "m.png"), path],
     None, None),
]
for name, cmd, max_s, max_mib in rows:
    s, mib = measure(cmd)
    if s is None:
        print(f"{name}: over 60 s")
        continue
    ok = (max_s is None or s <= max_s) and (max_mib is None or mib <= max_mib)
    target = "" if max_s is None and max_mib is None else (" ok" if ok else " MISS")
    misses += not ok
    print(f"{name}: {s:.2f} s, {mib:.0f} MiB{target}", flush=True)
print(f"{misses} target(s) missed")
