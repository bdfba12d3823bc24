"""`ovpdf load FILE --dump` (and without --dump) beside `mutool show FILE grep` and `qpdf --json`
on real files: the Debian manuals the other benchmarks read and the largest PDFs found on the
machine. Each program runs as its own process, the programs interleaved in every repetition; the
figures are the medians of the program's CPU time (user + system) and of its peak resident
memory, so that other work on a loaded machine counts as little as it can. Each program is started
by GNU time, whose own small process is what the program is exec'd from: started from this Python
process, every peak below Python's own (about 16 MiB) read as that.

  python3 real_files.py OVPDF [REPETITIONS]
"""
import os
import statistics
import subprocess
import sys
import tempfile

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
    """(CPU seconds, peak resident MiB) of one run, output thrown away; None when it failed. The
    time is wait4's for GNU time, which includes the program it waited for, to the microsecond
    (GNU time's own report has hundredths only) and adds about a millisecond of its own; the peak
    is GNU time's report of the program alone."""
    with tempfile.NamedTemporaryFile("r") as report, open(os.devnull, "wb") as null:
        p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", report.name, *argv],
                             stdout=null, stderr=null)
        _, status, ru = os.wait4(p.pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            return None
        kib = int(report.read().split()[-1])
    return ru.ru_utime + ru.ru_stime, kib / 1024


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
        line = [os.path.basename(f), f"mutool {mt:.3f} s {mm:.1f} MiB"]
        for name in ("ours --dump", "ours"):
            t, m = med[name]
            line.append(f"{name} {t:.3f} s {m:.1f} MiB = {t / mt:.2f}x time, {m / mm:.2f}x memory")
            worst[name] = max(worst.get(name, 0), t / mt)
            worst[name + " memory"] = max(worst.get(name + " memory", 0), m / mm)
        if "qpdf" in med:
            qt = med["qpdf"][0]
            t = med["ours --dump"][0]
            line.append(f"ours --dump / qpdf --json = {t / qt:.2f}x time")
            worst["qpdf"] = max(worst.get("qpdf", 0), t / qt)
        print("; ".join(line), flush=True)
    for name, w in worst.items():
        print(f"worst {name}: {w:.2f}x")


if __name__ == "__main__":
    main()
