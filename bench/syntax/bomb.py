"""A Flate stream that inflates to 1 GiB, alone and behind ASCIIHex, written out by `ovpdf stream`
(which stops at its decode limit of 256 MiB) and by `qpdf --show-object --filtered-stream-data`
(which decodes all of it): wall time, CPU time and peak resident memory of each process, the
medians of interleaved runs. Only the peaks compare like with like; the times are given with the
bytes each side wrote.

  python3 bomb.py OVPDF [REPETITIONS]
"""
import binascii
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

# The helpers the benches share live in bench/.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from pdf_file import write_objects


def write_pdf(path, filters, data):
    write_objects(path, [b"<< /Type /Catalog /Pages 2 0 R >>",
                         b"<< /Type /Pages /Kids [] /Count 0 >>",
                         b"<< /Length %d /Filter %s >>\nstream\n" % (len(data), filters) + data +
                         b"\nendstream"])


def measure(argv, tmp):
    """(wall s, CPU s, peak MiB, bytes written) of one run through GNU time (so that the peak is
    the program's own, not this Python's)."""
    peak = os.path.join(tmp, "peak")
    t0 = time.monotonic()
    p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak] + argv,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    n = 0
    while chunk := p.stdout.read(1 << 20):
        n += len(chunk)
    _, _, ru = os.wait4(p.pid, 0)
    wall = time.monotonic() - t0
    with open(peak) as f:
        kib = float(f.read().split()[-1])
    return wall, ru.ru_utime + ru.ru_stime, kib / 1024, n


def main():
    ovpdf = sys.argv[1]
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    tmp = tempfile.mkdtemp(prefix="ov-syntax-bomb-")
    try:
        c = zlib.compressobj(9)
        raw = b"".join(c.compress(b"\0" * (1 << 24)) for _ in range(64)) + c.flush()
        cases = [("alone", b"/FlateDecode", raw),
                 ("behind ASCIIHex", b"[/ASCIIHexDecode /FlateDecode]",
                  binascii.hexlify(raw) + b">")]
        for label, filters, data in cases:
            path = os.path.join(tmp, "bomb.pdf")
            write_pdf(path, filters, data)
            programs = [("ovpdf stream", [ovpdf, "stream", path, "3"])]
            if shutil.which("qpdf"):
                programs.append(("qpdf --filtered-stream-data",
                                 ["qpdf", "--show-object=3", "--filtered-stream-data", path]))
            runs = {n: [] for n, _ in programs}
            for _ in range(reps):
                for n, argv in programs:
                    runs[n].append(measure(argv, tmp))
            figures = []
            for n, v in runs.items():
                w, cpu, mib, out = (statistics.median(m[i] for m in v) for i in range(4))
                figures.append(f"{n} {w:.2f} s wall {cpu:.2f} s CPU peak {mib:.1f} MiB, "
                               f"{out / 2**20:.0f} MiB written")
            print(f"1 GiB Flate bomb {label}: " + "; ".join(figures) +
                  f" (target: ours under 64 MB; medians of {reps} interleaved runs)")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
