#!/usr/bin/env python3
"""Writes the text-layout benchmark pages into DIR as run files ("page W H", then one run per
line: its quad in device space and its text as a JSON string), and the dense page also as a PDF
with the same glyphs at the same places (Courier, one glyph per run, spaces included)."""
import json
import os
import random
import sys

# The helpers the benches share live in bench/.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from pdf_file import write_objects


def quad(x0, x1, baseline, size):
    # Device space, y downward: the bottom edge 0.2 em below the baseline, the top 0.8 em above.
    bottom, top = baseline + 0.2 * size, baseline - 0.8 * size
    return [x0, bottom, x1, bottom, x1, top, x0, top]


def write_runs(path, w, h, runs):
    with open(path, "w", encoding="utf-8") as f:
        f.write(f"page {w:g} {h:g}\n")
        for q, text in runs:
            f.write(" ".join(f"{v:.4f}".rstrip("0").rstrip(".") for v in q) + " "
                    + json.dumps(text, ensure_ascii=False) + "\n")


def text_page(count, w, h, columns, size, leading, margin, gutter, seed):
    """Word text in Courier, column by column; returns the runs and the PDF lines."""
    rnd = random.Random(seed)
    adv = 0.6 * size
    col_w = (w - 2 * margin - gutter * (columns - 1)) / columns
    per_line = int(col_w // adv)
    runs, lines = [], []
    col, baseline = 0, margin + size
    while len(runs) < count:
        x = margin + col * (col_w + gutter)
        chars = []
        while len(chars) < per_line:
            word = "".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9)))
            if len(chars) + len(word) > per_line:
                break
            chars.extend(word)
            if len(chars) < per_line:
                chars.append(" ")
        chars = chars[: count - len(runs)]
        for i, c in enumerate(chars):
            runs.append((quad(x + i * adv, x + (i + 1) * adv, baseline, size), c))
        lines.append((x, h - baseline, "".join(chars)))
        baseline += leading
        if baseline > h - margin:
            col, baseline = col + 1, margin + size
            if col == columns:
                raise SystemExit("the page is full")
    return runs, lines


def write_pdf(path, w, h, size, lines):
    content = [f"BT /F1 {size:g} Tf"]
    for x, y, text in lines:
        esc = text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")
        content.append(f"1 0 0 1 {x:.4f} {y:.4f} Tm ({esc}) Tj")
    content.append("ET")
    data = "\n".join(content).encode("latin-1")
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>",
            b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            (f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {w:g} {h:g}] /Contents 4 0 R "
             f"/Resources << /Font << /F1 5 0 R >> >> >>").encode(),
            b"<< /Length %d >>\nstream\n" % len(data) + data + b"\nendstream",
            b"<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>"]
    write_objects(path, objs)


def merge_worst(n):
    """n fragments on one baseline, alternately tall (one-run "W", 14.5 high) and short ("ab",
    10 high), the tall ones drawn first, each class right to left, so every run is a fragment of
    its own. A short line can take a tall neighbour but not the reverse, and tall runs are too far
    apart to merge with each other: every tall fragment finds no partner until short ones have
    grown, and the short ones merge one after another."""
    pairs = n // 2
    pitch = 30.0
    base = 500.0
    tall = [(quad(20 + i * pitch, 32 + i * pitch, base, 14.5), "W") for i in range(pairs)]
    short = [(quad(33 + i * pitch, 49 + i * pitch, base, 10), "ab") for i in range(pairs)]
    return list(reversed(tall)) + list(reversed(short)), 20 + pairs * pitch + 40


def interleaved_streams(streams, per_stream):
    """One line drawn as `streams` overlapping streams: stream k's runs lie half a unit right of
    stream k-1's, each stream drawn after the previous one."""
    runs = []
    for k in range(streams):
        for j in range(per_stream):
            x = 20 + j * 8 + k * 0.5
            runs.append((quad(x, x + 6, 400, 10), "abcdefghijklmnop"[k]))
    return runs, 20 + per_stream * 8 + 40


def scattered(count, w, h, seed, size_range, width_range):
    """Runs at random places: overlapping words of every height when the runs are large, a cloud
    of separate tiny lines when they are small."""
    rnd = random.Random(seed)
    runs = []
    for i in range(count):
        x, y = rnd.uniform(0, w - 12), rnd.uniform(0, h - 12)
        rw, rh = rnd.uniform(*width_range), rnd.uniform(*size_range)
        runs.append(([x, y + rh, x + rw, y + rh, x + rw, y, x, y], chr(97 + i % 26)))
    return runs


def main():
    out = sys.argv[1]
    runs, _ = text_page(2000, 612, 792, 1, 10, 12, 36, 0, seed=2)
    write_runs(f"{out}/page2k.txt", 612, 792, runs)
    runs, lines = text_page(20000, 612, 792, 2, 5, 5.5, 24, 18, seed=20)
    write_runs(f"{out}/page20k.txt", 612, 792, runs)
    write_pdf(f"{out}/page20k.pdf", 612, 792, 5, lines)
    runs, w = merge_worst(3000)
    write_runs(f"{out}/merge3000.txt", w, 792, runs)
    runs, w = interleaved_streams(16, 125)
    write_runs(f"{out}/streams16.txt", w, 792, runs)
    write_runs(f"{out}/scattered20k.txt", 612, 792, scattered(20000, 612, 792, 3, (6, 12), (2, 8)))
    write_runs(f"{out}/cloud20k.txt", 612, 792, scattered(20000, 612, 792, 4, (2, 2), (1.5, 1.5)))


if __name__ == "__main__":
    main()
