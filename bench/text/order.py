#!/usr/bin/python3
"""Reading order of `ovpdf text` beside pdftotext and mutool draw -F txt on whole documents.

  order.py OVPDF [--before OLD_OVPDF] PDF...
For each document, page by page: the order agreement 2 LCS / (|a| + |b|) of the word sequences
(ours with each peer, and the peers with each other), and the broken lines: the rows of
pdftotext -layout holding two or more words whose words do not stand together, in order, in an
output's words of that page (a key read apart from its description, a comment moved away from its
code). With --before, a second build is measured in the same run."""
import os
import subprocess
import sys
import unicodedata

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../testing/text"))
from word_order import lcs  # noqa: E402


def pages(cmd):
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    return unicodedata.normalize("NFKC", out.decode("utf-8", "replace")).split("\f")


def main(argv):
    ovpdf, before, files = argv[0], None, []
    i = 1
    while i < len(argv):
        if argv[i] == "--before":
            before, i = argv[i + 1], i + 2
        else:
            files.append(argv[i])
            i += 1
    builds = [("ours", ovpdf)] + ([("before", before)] if before else [])
    for pdf in files:
        rows = pages(["pdftotext", "-q", "-layout", pdf, "-"])
        outs = {"pdftotext": pages(["pdftotext", "-q", pdf, "-"]),
                "mutool": pages(["mutool", "draw", "-q", "-F", "txt", "-o", "-", pdf])}
        for name, binary in builds:
            outs[name] = pages([binary, "text", pdf, "--threads", "4"])
        pairs = [(n, p) for n, _ in builds for p in ("pdftotext", "mutool")] + [("pdftotext", "mutool")]
        common = {pair: [0, 0] for pair in pairs}
        broken = {name: 0 for name in outs if name != "pdftotext"}
        counted = 0
        for p, page in enumerate(rows):
            words = {k: (v[p] if p < len(v) else "").split() for k, v in outs.items()}
            for pair in pairs:
                a, b = words[pair[0]], words[pair[1]]
                common[pair][0] += 2 * lcs(a, b)
                common[pair][1] += len(a) + len(b)
            streams = {k: " " + " ".join(w) + " " for k, w in words.items()}
            for row in page.split("\n"):
                w = row.split()
                if len(w) < 2:
                    continue
                counted += 1
                for k in broken:
                    broken[k] += (" " + " ".join(w) + " ") not in streams[k]
        name = pdf.rsplit("/", 1)[-1]
        print(f"{name}: agreement " + ", ".join(
            f"{a}~{b} {n / max(d, 1):.4f}" for (a, b), (n, d) in common.items()))
        print(f"{name}: broken lines of {counted}: " +
              ", ".join(f"{k} {v}" for k, v in broken.items()))


if __name__ == "__main__":
    main(sys.argv[1:])
