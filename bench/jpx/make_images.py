#!/usr/bin/env python3
"""The JPX bench's images: JPEG 2000 files made with opj_compress from samples of our own, each
also wrapped as the one stream of a PDF (object 5), so both decoders read the same codestream.

  make_images.py DIR   writes DIR/NAME.jp2 (or .j2k) and DIR/NAME.pdf for every case below
"""
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from pdf_file import write_objects  # noqa: E402


def samples(w, h, comps, maxval, seed):
    """Photo-like samples: smooth ramps per component with a little noise, big-endian when wide."""
    rnd = random.Random(seed)
    noise = [rnd.randrange(max(maxval // 32, 1)) for _ in range(w * comps + h)]
    wide = maxval > 255
    out = bytearray()
    for y in range(h):
        row = [((x * (c + 3) + y * (5 - c) + noise[(x * comps + c + y) % len(noise)]) * maxval //
                (w + h + maxval // 32)) % (maxval + 1) for x in range(w) for c in range(comps)]
        if wide:
            out += b"".join(v.to_bytes(2, "big") for v in row)
        else:
            out += bytes(row)
    return bytes(out)


def pnm(path, w, h, comps, maxval, seed):
    if comps == 4:
        head = b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL %d\nTUPLTYPE RGB_ALPHA\nENDHDR\n" % (
            w, h, maxval)
    else:
        head = b"%s\n%d %d\n%d\n" % (b"P5" if comps == 1 else b"P6", w, h, maxval)
    with open(path, "wb") as f:
        f.write(head + samples(w, h, comps, maxval, seed))


# name, output extension, width, height, components, max value, raw format (-F) or none, options
CASES = [
    ("rgb8", "jp2", 2400, 1800, 3, 255, None, ["-r", "20"]),
    ("gray8", "j2k", 2000, 2000, 1, 255, None, []),
    ("gray16", "jp2", 1200, 1200, 1, 65535, None, []),
    ("gray12", "jp2", 1200, 1200, 1, 4095, None, ["-r", "10"]),
    ("rgba8", "jp2", 1000, 800, 4, 255, None, []),
    ("yuv420", "j2k", 1600, 1200, 3, 255, "1600,1200,3,8,u@1x1:2x2:2x2", ["-r", "15"]),
    ("signed8", "j2k", 1000, 1000, 1, 255, "1000,1000,1,8,s", []),
]


def raw_planes(w, h, fmt, seed):
    """Planar samples for opj_compress's raw reader, each plane at its own subsampling."""
    subs = fmt.split("@")[1].split(":") if "@" in fmt else ["1x1"] * int(fmt.split(",")[2])
    out = b""
    for i, s in enumerate(subs):
        dx, dy = (int(v) for v in s.split("x"))
        out += samples((w + dx - 1) // dx, (h + dy - 1) // dy, 1, 255, seed + i)
    return out


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for i, (name, ext, w, h, comps, maxval, raw, opts) in enumerate(CASES):
        image = os.path.join(out, f"{name}.{ext}")
        if not os.path.exists(image):
            src = os.path.join(out, f"{name}.{'raw' if raw else 'pam' if comps == 4 else 'pnm'}")
            if raw:
                with open(src, "wb") as f:
                    f.write(raw_planes(w, h, raw, i))
                opts = opts + ["-F", raw]
            else:
                pnm(src, w, h, comps, maxval, i)
            subprocess.run(["opj_compress", "-i", src, "-o", image] + opts, check=True,
                           stdout=subprocess.DEVNULL)
            os.remove(src)
        data = open(image, "rb").read()
        space = {1: b"/DeviceGray", 3: b"/DeviceRGB", 4: b"/DeviceRGB"}[comps]
        write_objects(os.path.join(out, f"{name}.pdf"), [
            b"<< /Type /Catalog /Pages 2 0 R >>",
            b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Resources << /XObject << /Im 5 0 R"
            b" >> >> /Contents 4 0 R >>" % (w, h),
            b"<< /Length 0 >>\nstream\n\nendstream",
            b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace %s "
            b"/BitsPerComponent 8 /Filter /JPXDecode /Length %d >>\nstream\n" %
            (w, h, space, len(data)) + data + b"\nendstream",
        ])


if __name__ == "__main__":
    main()
