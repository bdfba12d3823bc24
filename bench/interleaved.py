#!/usr/bin/python3
"""Runs commands in turn (A B C A B C ...) and prints every command's median CPU seconds (user and
system) and peak resident MiB, with the median of the per-round ratios to the last command (the
peer). Pinned to one CPU with taskset when PIN is set.
Usage as a module: rows = interleaved([(label, argv), ...], runs); print_rows(title, rows)."""
import os
import subprocess
import sys


def one(argv):
    """CPU seconds and peak MiB of one run, as the system accounts the finished child (with the
    children it waited for), in microseconds: pages render in tens of milliseconds."""
    pin = os.environ.get("PIN")
    cmd = (["taskset", "-c", pin] if pin else []) + argv
    child = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, _, use = os.wait4(child.pid, 0)
    child.returncode = 0
    return use.ru_utime + use.ru_stime, use.ru_maxrss / 1024.0


def median(xs):
    xs = sorted(xs)
    n = len(xs)
    return xs[n // 2] if n % 2 else (xs[n // 2 - 1] + xs[n // 2]) / 2


def interleaved(commands, runs):
    """[(label, cpu median, peak median, cpu ratio median, peak ratio median)], the ratios to the
    last command taken round by round."""
    rounds = []
    for _ in range(runs):
        rounds.append([one(argv) for _, argv in commands])
    rows = []
    for i, (label, _) in enumerate(commands):
        cpu = [r[i][0] for r in rounds]
        peak = [r[i][1] for r in rounds]
        rc = [r[i][0] / r[-1][0] for r in rounds if r[-1][0] > 0]
        rp = [r[i][1] / r[-1][1] for r in rounds if r[-1][1] > 0]
        rows.append((label, median(cpu), median(peak), median(rc) if rc else 0,
                     median(rp) if rp else 0))
    return rows


def print_rows(title, rows):
    print(title)
    for label, cpu, peak, rc, rp in rows:
        print(f"  {label:<34} cpu {cpu:8.4f} s  peak {peak:8.1f} MiB  "
              f"cpu/peer {rc:6.3f}  peak/peer {rp:6.3f}")
    sys.stdout.flush()
