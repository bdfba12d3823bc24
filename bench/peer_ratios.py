"""Reading a benchmark run that has its peers beside it: the times of one Google Benchmark run by
name, and the lines that compare ours with each peer.

  from peer_ratios import run_times, print_ratio
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile


def load_times(path):
    """Real time by benchmark name (a numeric argument kept, as in NAME/2), the median of its
    repetitions when it has several; failed runs and aggregate rows left out."""
    runs = {}
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type") == "aggregate" or b.get("error_occurred"):
            continue
        parts = b["name"].split("/")
        key = parts[0] + ("/" + parts[1] if len(parts) > 1 and parts[1].isdigit() else "")
        runs.setdefault(key, []).append(b["real_time"])
    return {k: statistics.median(v) for k, v in runs.items()}


def run_times(binary, *args):
    """Runs a benchmark program, its console table on standard output, and answers load_times of
    the run. A program that fails ends the script with its status."""
    fd, out = tempfile.mkstemp(suffix=".json")
    os.close(fd)
    try:
        status = subprocess.run([binary, "--benchmark_format=console", f"--benchmark_out={out}",
                                 "--benchmark_enable_random_interleaving=true",
                                 "--benchmark_out_format=json", *args]).returncode
        if status != 0:
            sys.exit(status)
        return load_times(out)
    finally:
        os.unlink(out)


def print_ratio(times, label, ours, peer, peer_label, note="below 1 means faster"):
    """`label: ours / PEER = R (note)` when both ran."""
    a, p = times.get(ours), times.get(peer)
    if a and p:
        print(f"{label}: ours / {peer_label} = {a / p:.2f} ({note})")
