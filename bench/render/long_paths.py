#!/usr/bin/python3
"""Long paths beside mutool draw, interleaved: a filled path of 10^7 `l` segments, a stroked
plot line of 2*10^6 points and 10^6 separate `re f` (pages from testing/render/make_long_paths.py),
at 150 dpi, one thread: median wall time and peak memory (/usr/bin/time -v) of each, their
ratios to mutool, and the PSNR of our picture against mutool's.
Usage: long_paths.py OVPDF [OTHER_OVPDF] [--runs N] [--n SEGMENTS] [--pages long_fill,...]"""
import argparse
import math
import os
import shutil
import statistics
import subprocess
import tempfile

import numpy as np
from PIL import Image

ap = argparse.ArgumentParser()
ap.add_argument("ovpdf")
ap.add_argument("other", nargs="?", help="a second build of ours, e.g. before a change")
ap.add_argument("--runs", type=int, default=3)
ap.add_argument("--n", type=int, default=10_000_000)
ap.add_argument("--pages", default="long_fill,plot_line,many_fills")
a = ap.parse_args()
work = tempfile.mkdtemp(prefix="long_paths.")
here = os.path.dirname(os.path.abspath(__file__))
subprocess.run(["/usr/bin/python3", os.path.join(here, "../../testing/render/make_long_paths.py"), work,
                str(a.n)], check=True)


def timed(cmd):
    r = subprocess.run(["/usr/bin/time", "-v"] + cmd, capture_output=True, text=True)
    wall = mem = None
    for line in r.stderr.splitlines():
        line = line.strip()
        if line.startswith("Elapsed (wall clock)"):
            parts = line.rsplit(" ", 1)[1].split(":")
            wall = sum(float(p) * 60 ** i for i, p in enumerate(reversed(parts)))
        elif line.startswith("Maximum resident set size"):
            mem = int(line.rsplit(" ", 1)[1]) / 1024
    return wall, mem, r.stderr.splitlines()[0] if r.stderr else ""


def load(p):
    x = np.asarray(Image.open(p).convert("RGBA")).astype(np.float64)
    al = x[..., 3:4] / 255
    return x[..., :3] * al + 255 * (1 - al)


def psnr(x, y):
    h, w = min(x.shape[0], y.shape[0]), min(x.shape[1], y.shape[1])
    mse = ((x[:h, :w] - y[:h, :w]) ** 2).mean()
    return 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)


tools = {"ours": a.ovpdf}
if a.other:
    tools["other"] = a.other
print(f"{'page':12} {'tool':7} {'time s':>7} {'peak MB':>8} {'t/mutool':>8} {'m/mutool':>8} "
      f"{'PSNR dB':>8}  first line")
for page in a.pages.split(","):
    pdf = os.path.join(work, page + ".pdf")
    res = {k: [] for k in list(tools) + ["mutool"]}
    notes = {}
    for _ in range(a.runs):
        for k, exe in tools.items():
            w, m, note = timed([exe, "render", pdf, "--page", "1", "--dpi", "150", "-o",
                                f"{work}/{page}.{k}.png"])
            res[k].append((w, m))
            notes[k] = note
        w, m, _ = timed(["mutool", "draw", "-q", "-r", "150", "-o", f"{work}/{page}.mutool.png",
                         pdf, "1"])
        res["mutool"].append((w, m))
    mt = statistics.median(x[0] for x in res["mutool"])
    mm = statistics.median(x[1] for x in res["mutool"])
    ref = load(f"{work}/{page}.mutool.png")
    for k in res:
        t = statistics.median(x[0] for x in res[k])
        m = statistics.median(x[1] for x in res[k])
        q = "" if k == "mutool" else f"{psnr(load(f'{work}/{page}.{k}.png'), ref):8.2f}"
        print(f"{page:12} {k:7} {t:7.2f} {m:8.0f} {t / mt:8.2f} {m / mm:8.2f} {q:>8}  "
              f"{notes.get(k, '')}")
shutil.rmtree(work)
