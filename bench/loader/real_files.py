"""`ovpdf load FILE --dump` (and without --dump) beside `mutool show FILE grep` and `qpdf --json`
on real files: the Debian manuals the other benchmarks read and the largest PDFs found on the
machine. Each program runs as its own process, the programs interleaved in every repetition; the
figures are the medians of the child's CPU time (user + system) and of its peak resident memory,
both from wait4, so that other work on a loaded machine counts as little as it can. The child
starts as a copy of this Python process, so a peak below Python's own (about 16 MiB) reads as
that; only the larger files' memory figures say something.

  python3 real_files.py OVPDF [REPETITIONS]
"""
import os
import statistics
import subprocess
import sys

MANUALS = [
    "/usr/share/R/doc/manual/R-intro.pdf",
    "/usr/share/R/doc/manual/R-data.pdf",
    "/usr/share/R/doc/manual/R-exts.pdf",
    "/usr/share/R/doc/manual/refman.pdf",
    "/usr/share/doc/libtasn1-doc/libtasn1.pdf",
    "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf",
]


def largest_pdfs(count=3, roots=("/usr/share",)):
    """The largest PDF files under the roots, by size, each real file once."""
    found = {}
    for root in roots:
        for d, _, names in os.walk(root):
            for n in names:
                if n.lower().endswith(".pdf"):
                    p = os.path.realpath(os.path.join(d, n))
                    try:
                        found[p] = os.path.getsize(p)
                    except OSError:
                        pass
    return [p for p, _ in sorted(found.items(), key=lambda kv: -kv[1])[:count]]


def measure(argv):
    """(CPU seconds, peak resident MiB) of one run, output thrown away; None when it failed."""
    with open(os.devnull, "wb") as null:
        p = subprocess.Popen(argv, stdout=null, stderr=null)
        _, status, ru = os.wait4(p.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        return None
    return ru.ru_utime + ru.ru_stime, ru.ru_maxrss / 1024


def main():
    ovpdf = sys.argv[1]
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    files = []
    for f in MANUALS + largest_pdfs():
        r = os.path.realpath(f)
        if os.path.exists(r) and r not in files:
            files.append(r)
    programs = {
        "ours --dump": lambda f: [ovpdf, "load", f, "--dump"],
        "ours": lambda f: [ovpdf, "load", f],
        "mutool": lambda f: ["mutool", "show", f, "grep"],
        "qpdf": lambda f: ["qpdf", "--json", f],
    }
    worst = {}
    for f in files:
        runs = {k: [] for k in programs}
        for _ in range(reps):
            for name, argv in programs.items():
                m = measure(argv(f))
                if m:
                    runs[name].append(m)
        if not runs["mutool"] or not runs["ours --dump"]:
            print(f"{f}: skipped (a program failed)")
            continue
        med = {k: (statistics.median(c for c, _ in v), statistics.median(m for _, m in v))
               for k, v in runs.items() if v}
        mt, mm = med["mutool"]
        line = [os.path.basename(f), f"mutool {mt:.3f} s {mm:.0f} MiB"]
        for name in ("ours --dump", "ours"):
            t, m = med[name]
            line.append(f"{name} {t:.3f} s = {t / mt:.2f}x time, {m / mm:.2f}x memory")
            worst[name] = max(worst.get(name, 0), t / mt)
        if "qpdf" in med:
            qt = med["qpdf"][0]
            t = med["ours --dump"][0]
            line.append(f"ours --dump / qpdf --json = {t / qt:.2f}x time")
            worst["qpdf"] = max(worst.get("qpdf", 0), t / qt)
        print("; ".join(line))
    for name, w in worst.items():
        print(f"worst {name}: {w:.2f}x")


if __name__ == "__main__":
    main()
