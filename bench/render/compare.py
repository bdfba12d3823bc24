#!/usr/bin/python3
"""Times our whole-document render against mutool draw and pdftoppm and compares the pixels.
Each setting runs RENDER_BENCH_RUNS times (3 by default), the programs taking turns; the figures
are medians. Targets, with one thread beside mutool (both writing PNG): a peak of at most twice
mutool's on every file, and on the pages of a large image drawn onto few pixels (the fixtures
big-image.pdf and ccitt-mask.pdf) at most 0.8 of mutool's CPU time at 72 and 150 dpi; the misses
are listed at the end. Usage: compare.py OVPDF WORKDIR PDF..."""
import glob
import math
import os
import resource
import subprocess
import sys
import time

import numpy as np
from PIL import Image

ovpdf, work, files = sys.argv[1], sys.argv[2], sys.argv[3:]


runs = int(os.environ.get("RENDER_BENCH_RUNS", "3"))


def run(cmd, one_cpu):
    """Wall time, peak memory (MiB) of one command (the peak as /usr/bin/time measures it), the
    seconds our render reports writing PNG files (0 for the peers) and the CPU seconds (user and
    system) of the command and its children."""
    if one_cpu:
        cmd = ["taskset", "-c", "0"] + cmd
    mem = f"{work}/peak"
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    out = subprocess.run(["/usr/bin/time", "-o", mem, "-f", "%M"] + cmd, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True).stdout
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    with open(mem) as f:
        peak = int(f.read().split()[-1]) / 1024.0
    png = 0.0
    for line in out.splitlines():
        if line.startswith("total ") and ", png " in line:
            png = float(line.rsplit(", png ", 1)[1].split()[0]) / 1000
    return wall, peak, png, cpu


def median_of(results):
    """Each figure's median over the runs of one command."""
    return tuple(sorted(r[k] for r in results)[len(results) // 2] for k in range(len(results[0])))


def fresh(d):
    subprocess.run(["rm", "-rf", d])
    os.makedirs(d)
    return d


def renders(path, dpi, tag):
    d = {p: f"{work}/{tag}-{p}" for p in ("ours", "mutool", "pdftoppm")}
    return {
        "ours": lambda: [ovpdf, "render", path, "--all", "--dpi", str(dpi), "-o", fresh(d["ours"])],
        "mutool": lambda: ["mutool", "draw", "-q", "-r", str(dpi), "-o",
                           fresh(d["mutool"]) + "/page-%d.png", path],
        "pdftoppm": lambda: ["pdftoppm", "-r", str(dpi), "-cropbox", "-png", path, fresh(d["pdftoppm"]) + "/page"],
    }


def load(p):
    a = np.asarray(Image.open(p).convert("RGBA")).astype(np.float64)
    al = a[..., 3:4] / 255
    return a[..., :3] * al + 255 * (1 - al)


def psnr(a, b):
    h, w = min(a.shape[0], b.shape[0]), min(a.shape[1], b.shape[1])
    mse = ((a[:h, :w] - b[:h, :w]) ** 2).mean()
    return 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)


def page_files(d):
    def num(p):
        return int(os.path.basename(p).rsplit("-", 1)[1].split(".")[0])
    return sorted(glob.glob(f"{d}/*.png"), key=num)


small_draws = {"big-image.pdf", "ccitt-mask.pdf"}
misses = []
for path in files:
    name = os.path.basename(path)
    for dpi in (72, 150):
        for one in (True, False):
            results = {}
            for _ in range(runs):
                for peer, cmd in renders(path, dpi, f"{name}-{dpi}").items():
                    if peer != "ours" and not one and peer == "pdftoppm":
                        continue  # pdftoppm has no threads of its own
                    extra = ["-T", str(os.cpu_count())] if (peer == "mutool" and not one) else []
                    c = cmd()
                    if extra:
                        c = c[:2] + extra + c[2:]
                    results.setdefault(peer, []).append(run(c, one))
            times = {peer: median_of(r) for peer, r in results.items()}
            label = "1 thread" if one else "all threads"
            ours = times["ours"]
            line = (f"{name} {dpi} dpi {label}: ours {ours[0]:.3f} s {ours[3]:.3f} s CPU "
                    f"{ours[1]:.0f} MiB (PNG writing {ours[2]:.3f} s summed over pages)")
            for peer in ("mutool", "pdftoppm"):
                if peer in times:
                    t = times[peer]
                    line += (f"; {peer} {t[0]:.3f} s {t[3]:.3f} s CPU {t[1]:.0f} MiB, ratio "
                             f"{ours[0] / t[0]:.2f}")
                    if one:
                        # On one CPU the PNG share is a part of the wall time: the rest is ours
                        # without PNG encoding, against the peer's whole run. Both write PNG, so
                        # the CPU ratio and the peak ratio compare like with like.
                        line += (f" ({(ours[0] - ours[2]) / t[0]:.2f} without our PNG writing), "
                                 f"CPU ratio {ours[3] / max(t[3], 1e-3):.2f}, peak ratio "
                                 f"{ours[1] / t[1]:.2f}")
            print(line, flush=True)
            if one:
                m = times["mutool"]
                if ours[1] > 2 * m[1]:
                    misses.append(f"{name} {dpi} dpi: peak {ours[1] / m[1]:.2f} of mutool's")
                if name in small_draws and ours[3] > 0.8 * m[3]:
                    misses.append(f"{name} {dpi} dpi: CPU {ours[3] / m[3]:.2f} of mutool's")
    # Pixels at 72 dpi: the last renders of that size are still in place.
    ours = page_files(f"{work}/{name}-72-ours")
    for peer in ("mutool", "pdftoppm"):
        theirs = page_files(f"{work}/{name}-72-{peer}")
        values = [psnr(load(a), load(b)) for a, b in zip(ours, theirs)]
        if not values:
            continue
        worst = min(values)
        print(f"{name} PSNR against {peer}: min {worst:.1f} dB, median "
              f"{sorted(values)[len(values) // 2]:.1f} dB over {len(values)} pages; below 30 dB: "
              + (", ".join(str(i + 1) for i, v in enumerate(values) if v < 30) or "none"),
              flush=True)
print(f"targets missed: {len(misses)}" + "".join(f"\n  {m}" for m in misses), flush=True)
