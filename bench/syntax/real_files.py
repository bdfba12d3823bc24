"""Open and page list, whole processes: `ovpdf pages FILE` beside `qpdf --show-pages FILE` and
`mutool pages FILE`, which each walk the page tree and print every page, on the real files the
other benchmarks read and on books that qpdf and ghostscript wrote from the largest of them. The
page count is timed the same way beside them: `ovpdf info` against `qpdf --show-npages` and
`mutool info`. That is not the same work, and it is not held to the target: both peers print the
page-tree root's /Count as written (a two-page file whose root says 7 gives 7 from both, which
the bench shows on a file it writes), while ours counts the pages it walks.
The three of a group run interleaved in every repetition, each repetition in the next of their six
orders, so that each program runs right after each other one as often (a run right after a long
one is slower, and in a turning order one program always came after it); each figure is the
median over the repetitions: wall time, CPU time (user + system) and peak resident memory.
The timed runs are the programs alone. The peak comes from one more run of each through GNU time,
so that it is the program's own and not that of this Python process it would otherwise be copied
from; that run is not timed, since GNU time's own start (a process more, about 20 ms of CPU on a
loaded virtual machine) would count against both sides and bring every ratio near 1.

  python3 real_files.py OVPDF [REPETITIONS]
"""
import itertools
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# The helpers the benches share live in bench/.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from pdf_file import write_objects

MANUALS = [
    "/usr/share/R/doc/manual/R-intro.pdf",
    "/usr/share/R/doc/manual/R-data.pdf",
    "/usr/share/R/doc/manual/R-exts.pdf",
    "/usr/share/R/doc/manual/fullrefman.pdf",
    "/usr/share/doc/libtasn1-doc/libtasn1.pdf",
    "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf",
]
BIG = "/usr/share/R/doc/manual/fullrefman.pdf"


def books(tmp):
    """(label, path) of the books written from the largest manual: qpdf's object streams over five
    copies of it and over one, ghostscript's rewrite of it, and that rewrite in qpdf's object
    streams (this ghostscript writes none of its own)."""
    out = []
    if not os.path.exists(BIG):
        return out
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    if shutil.which("qpdf"):
        five = os.path.join(tmp, "refman-x5-qpdf-objstm.pdf")
        if subprocess.run(["qpdf", "--empty", "--pages"] + [BIG] * 5 +
                          ["--", "--object-streams=generate", five], **quiet).returncode in (0, 3):
            out.append(("5 x refman, qpdf object streams", five))
        one = os.path.join(tmp, "refman-qpdf-objstm.pdf")
        if subprocess.run(["qpdf", BIG, "--object-streams=generate", one],
                          **quiet).returncode in (0, 3):
            out.append(("refman, qpdf object streams", one))
    if shutil.which("gs"):
        gs = os.path.join(tmp, "refman-gs.pdf")
        if subprocess.run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite",
                           "-sOutputFile=" + gs, BIG], **quiet).returncode == 0:
            out.append(("refman written by ghostscript", gs))
            if shutil.which("qpdf"):
                gsq = os.path.join(tmp, "refman-gs-qpdf-objstm.pdf")
                if subprocess.run(["qpdf", gs, "--object-streams=generate", gsq],
                                  **quiet).returncode in (0, 3):
                    out.append(("ghostscript's refman, qpdf object streams", gsq))
    return out


def peak_of(argv, tmp):
    """(wall s, CPU s, peak MiB) of one run through GNU time, output thrown away; None when it
    failed. The CPU time is the program's own as GNU time reports it (to 10 ms)."""
    out = os.path.join(tmp, "peak")
    with open(os.devnull, "wb") as null:
        t0 = time.monotonic()
        status = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", out] + argv,
                                stdout=null, stderr=null).returncode
        wall = time.monotonic() - t0
    if status != 0:
        return None
    with open(out) as f:
        user, system, kib = (float(v) for v in f.read().split()[-3:])
    return wall, user + system, kib / 1024


def timed(argv):
    """(wall s, CPU s) of one run of the program alone, output thrown away; None when it
    failed. posix_spawn starts it without copying this process."""
    null = [(os.POSIX_SPAWN_OPEN, fd, os.devnull, os.O_WRONLY, 0) for fd in (1, 2)]
    t0 = time.monotonic()
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=null)
    _, status, ru = os.wait4(pid, 0)
    wall = time.monotonic() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        return None
    return wall, ru.ru_utime + ru.ru_stime


def lying_count(tmp):
    """A file of two pages whose page-tree root says /Count 7."""
    path = os.path.join(tmp, "two-pages-count-7.pdf")
    write_objects(path, [b"<< /Type /Catalog /Pages 2 0 R >>",
                         b"<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 7 >>",
                         b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>",
                         b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>"])
    return path


def counted(argv):
    """The page count a count program prints: the number on its "pages:" line (ours, mutool) or
    its lone number (qpdf); "failed" when there is none."""
    out = subprocess.run(argv, capture_output=True, text=True).stdout
    m = re.search(r"^(?:pages:\s*)?(\d+)\s*$", out, re.M | re.I)
    return m.group(1) if m else "failed"


def measure(programs, files, reps, tmp, held):
    """Times the group on every file and prints a line per file; the worst ratios of ours (the
    first program) to the faster of the other two."""
    ours_name = programs[0][0]
    peer_names = [n for n, _ in programs[1:]]
    worst = [0.0, 0.0, 0.0]
    for label, f in files:
        runs = {name: [] for name, _ in programs}
        once = set()
        peaks = {}
        for name, argv in programs:
            p = peak_of(argv(f), tmp)
            if not p:
                continue
            peaks[name] = p[2]
            # A program that takes over 10 s on a file (mutool on the five-copy book took 78 s)
            # runs only this once there, so that the whole stays within minutes; beside such a
            # run GNU time's start is nothing.
            if p[0] > 10:
                once.add(name)
                runs[name].append(p)
        orders = list(itertools.permutations(programs))
        for r in range(reps):
            for name, argv in orders[r % len(orders)]:
                if name in once or name not in peaks:
                    continue
                m = timed(argv(f))
                if m:
                    runs[name].append((m[0], m[1], peaks[name]))
        if any(not v for v in runs.values()):
            print(f"{label}: skipped (a program failed)")
            continue
        med = {n: [statistics.median(m[i] for m in v) for i in range(3)] for n, v in runs.items()}
        ours = med[ours_name]
        faster = min(peer_names, key=lambda n: med[n][0])
        peer = med[faster]
        ratios = [ours[i] / peer[i] for i in range(3)]
        worst = [max(w, r) for w, r in zip(worst, ratios)]
        figures = ", ".join(f"{n} {v[0] * 1e3:.1f} ms wall {v[1] * 1e3:.1f} ms CPU "
                            f"{v[2]:.1f} MiB" for n, v in med.items())
        if once:
            figures += " (" + ", ".join(sorted(once)) + ": one run, over 10 s)"
        print(f"{label}: {figures}; ours / {faster} (the faster peer) = {ratios[0]:.2f} wall, "
              f"{ratios[1]:.2f} CPU, {ratios[2]:.2f} peak memory")
    targets = " (target 0.5 or less)" if held else ""
    print(f"worst of the files, {ours_name} / the faster of {' and '.join(peer_names)} (whole "
          f"processes): {worst[0]:.2f} wall, {worst[1]:.2f} CPU{targets}, {worst[2]:.2f} peak "
          f"memory{' (target 1 or less)' if held else ''}; medians of {reps} interleaved runs")


def main():
    ovpdf = sys.argv[1]
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 12
    tmp = tempfile.mkdtemp(prefix="ov-syntax-real-")
    try:
        files = [(os.path.basename(f), os.path.realpath(f)) for f in MANUALS if os.path.exists(f)]
        files += books(tmp)
        print("open and page list: every page walked and printed by each")
        measure([("ovpdf pages", lambda f: [ovpdf, "pages", f]),
                 ("qpdf --show-pages", lambda f: ["qpdf", "--show-pages", f]),
                 ("mutool pages", lambda f: ["mutool", "pages", f])], files, reps, tmp, True)
        counts = [("ovpdf info", lambda f: [ovpdf, "info", f]),
                  ("qpdf --show-npages", lambda f: ["qpdf", "--show-npages", f]),
                  ("mutool info", lambda f: ["mutool", "info", f])]
        lying = lying_count(tmp)
        print("\nopen and page count, not the same work: on two pages under a root that says "
              "/Count 7, " + ", ".join(f"{n} says {counted(argv(lying))}" for n, argv in counts))
        measure(counts, files, reps, tmp, False)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
