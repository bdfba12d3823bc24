#!/usr/bin/python3
"""Whole documents through the page-job pool beside their peers, in one run, ratios printed:
document text (ovpdf text) beside pdftotext and mutool draw -F txt (target: faster than both on
every file), and document render through the pool (4 workers, 100 dpi) beside mutool draw and
pdftoppm (target: at most 0.8 of mutool's time).
Usage: documents.py OVPDF WORKDIR PDF..."""
import os
import subprocess
import sys
import time

ovpdf, work, files = sys.argv[1], sys.argv[2], sys.argv[3:]


def timed(cmd, repeat=3):
    best = None
    for _ in range(repeat):
        start = time.monotonic()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        t = time.monotonic() - start
        best = t if best is None else min(best, t)
    return best


def fresh(d):
    subprocess.run(["rm", "-rf", d])
    os.makedirs(d)
    return d


misses = 0
for path in files:
    name = os.path.basename(path)
    text = {
        "ours": timed([ovpdf, "text", path, "--threads", "4"]),
        "pdftotext": timed(["pdftotext", "-q", path, "-"]),
        "mutool": timed(["mutool", "draw", "-q", "-F", "txt", "-o", "-", path]),
    }
    r1, r2 = text["ours"] / text["pdftotext"], text["ours"] / text["mutool"]
    ok = r1 < 1 and r2 < 1
    misses += not ok
    print(f"text   {name}: ours {text['ours']*1000:.0f} ms, x{r1:.2f} of pdftotext, "
          f"x{r2:.2f} of mutool {'ok' if ok else 'MISS'}")
    d = f"{work}/{name}"
    scale = str(100 / 72)
    render = {
        "ours": timed([ovpdf, "render", path, "--all", "--scale", scale, "--threads", "4", "-o",
                       fresh(d + "-ours")], 1),
        "mutool": timed(["mutool", "draw", "-q", "-T", "4", "-r", "100", "-o",
                         fresh(d + "-mutool") + "/page-%d.png", path], 1),
        "pdftoppm": timed(["pdftoppm", "-r", "100", "-png", path, fresh(d + "-ppm") + "/p"], 1),
    }
    r = render["ours"] / render["mutool"]
    ok = r <= 0.8
    misses += not ok
    print(f"render {name}: ours {render['ours']*1000:.0f} ms, x{r:.2f} of mutool, "
          f"x{render['ours'] / render['pdftoppm']:.2f} of pdftoppm {'ok' if ok else 'MISS'}")
print(f"{misses} target(s) missed")
