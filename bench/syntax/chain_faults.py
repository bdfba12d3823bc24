"""Content streams behind filter chains, through `ovpdf render`, `text`, `images` and the loader
beside mutool on the same files: wall time, peak resident memory and whether each says the page
(or stream) is incomplete, the medians of interleaved runs. The files are filter_chains.py's: 1 GiB
content bombs alone, behind each second filter and read as PNG rows, and Flate content cut short,
alone and behind ASCII85 and ASCIIHex.

  python3 chain_faults.py OVPDF [REPETITIONS] [--before OLD_OVPDF]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import filter_chains

TIMEOUT = int(os.environ.get("CHAIN_FAULTS_TIMEOUT", "120"))


def measure(argv, tmp):
    """(wall s, peak MiB, status, stdout + stderr) of one run through GNU time."""
    peak = os.path.join(tmp, "peak")
    t0 = time.monotonic()
    try:
        p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak] + argv, capture_output=True,
                           timeout=TIMEOUT)
        status, text = p.returncode, (p.stdout[-4096:] + p.stderr[-4096:]).decode("latin-1")
    except subprocess.TimeoutExpired:
        return TIMEOUT, float("nan"), "timeout", ""
    wall = time.monotonic() - t0
    with open(peak) as f:
        kib = float(f.read().split()[-1])
    return wall, kib / 1024, status, text


def incomplete(status, text):
    """Whether the program said the page or stream stopped early (or refused it)."""
    t = text.lower()
    return status != 0 or any(w in t for w in ("warning 2", "incomplete", "premature", "exceeds",
                                                "truncated", "error", "couldn't"))


def programs(ovpdf, path, tmp):
    png = os.path.join(tmp, "out.png")
    rows = [("render", [ovpdf, "render", path, "--page", "1", "--dpi", "36", "-o", png]),
            ("text", [ovpdf, "text", path]),
            ("images", [ovpdf, "images", path, "--page", "1", "--list"]),
            ("loader", [ovpdf, "load", path, "--stream", "4", "0"])]
    return rows


def peers(path, tmp):
    if not shutil.which("mutool"):
        return []
    return [("mutool draw", ["mutool", "draw", "-r", "36", "-o", os.path.join(tmp, "m.png"),
                             path, "1"]),
            ("mutool text", ["mutool", "draw", "-F", "txt", "-o", os.path.join(tmp, "m.txt"),
                             path, "1"])]


def main():
    ovpdf = sys.argv[1]
    reps = int(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2].isdigit() else 3
    before = sys.argv[sys.argv.index("--before") + 1] if "--before" in sys.argv else None
    tmp = tempfile.mkdtemp(prefix="ov-chain-faults-")
    try:
        filter_chains.write_bombs(tmp)
        filter_chains.write_chains(tmp)
        files = sorted(f for f in os.listdir(tmp) if f.startswith("bomb-")) + [
            "cut-Fl-10.pdf", "cut-A85-Fl-10.pdf", "cut-AHx-Fl-10.pdf"]
        for f in files:
            path = os.path.join(tmp, f)
            rows = [("ours " + n, a) for n, a in programs(ovpdf, path, tmp)]
            if before:
                rows += [("before " + n, a) for n, a in programs(before, path, tmp)]
            rows += peers(path, tmp)
            runs = {n: [] for n, _ in rows}
            for _ in range(reps):
                for n, argv in rows:
                    runs[n].append(measure(argv, tmp))
            for n, v in runs.items():
                wall = statistics.median(m[0] for m in v)
                mib = statistics.median(m[1] for m in v)
                flag = "incomplete" if incomplete(v[-1][2], v[-1][3]) else "complete"
                print(f"{f} {n}: {wall:.2f} s, peak {mib:.0f} MiB, status {v[-1][2]}, {flag}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
