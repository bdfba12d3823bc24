#!/usr/bin/python3
"""CPU of `ovpdf text --threads 1` beside `mutool draw -F txt` on whole documents, interleaved
pair by pair (ours, mutool, ours, mutool, ...), user plus system seconds of each finished child;
the median of the per-pair ratios is printed (target: at most 0.8 of mutool). With --before OLD,
a second ovpdf binary runs in the same rotation and its ratio to ours is printed too, so that a
change is measured against the binary it replaces in one run.
Usage: cpu.py OVPDF [--before OLD_OVPDF] [--pairs N] PDF..."""
import os
import statistics
import subprocess
import sys


def cpu(cmd):
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, _, usage = os.wait4(p.pid, 0)
    return usage.ru_utime + usage.ru_stime


def main(argv):
    ovpdf, before, pairs, files = argv[0], None, 7, []
    i = 1
    while i < len(argv):
        if argv[i] == "--before":
            before, i = argv[i + 1], i + 2
        elif argv[i] == "--pairs":
            pairs, i = int(argv[i + 1]), i + 2
        else:
            files.append(argv[i])
            i += 1
    misses = 0
    for path in files:
        ours_cmd = [ovpdf, "text", path, "--threads", "1"]
        peer_cmd = ["mutool", "draw", "-q", "-F", "txt", "-o", "/dev/null", path]
        old_cmd = [before, "text", path, "--threads", "1"] if before else None
        for cmd in filter(None, (ours_cmd, peer_cmd, old_cmd)):
            cpu(cmd)  # warm-up: the file in the page cache
        to_peer, to_old, ours_all = [], [], []
        for _ in range(pairs):
            ours = cpu(ours_cmd)
            peer = cpu(peer_cmd)
            ours_all.append(ours)
            to_peer.append(ours / peer if peer > 0 else float("inf"))
            if old_cmd:
                old = cpu(old_cmd)
                to_old.append(ours / old if old > 0 else float("inf"))
        r = statistics.median(to_peer)
        ok = r <= 0.8
        misses += not ok
        line = (f"text cpu {os.path.basename(path)}: ours {statistics.median(ours_all)*1000:.0f} ms, "
                f"x{r:.2f} of mutool {'ok' if ok else 'MISS'}")
        if to_old:
            line += f", x{statistics.median(to_old):.2f} of before"
        print(line, flush=True)
    print(f"{misses} target(s) missed")


if __name__ == "__main__":
    main(sys.argv[1:])
