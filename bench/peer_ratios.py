"""Reading a benchmark run that has its peers beside it: the times of one Google Benchmark JSON
output by name, and the lines that compare ours with each peer.

  from peer_ratios import load_times, print_ratio
"""
import json


def load_times(path):
    """Real time by benchmark name (a numeric argument kept, as in NAME/2); failed runs left out."""
    times = {}
    for b in json.load(open(path))["benchmarks"]:
        parts = b["name"].split("/")
        key = parts[0] + ("/" + parts[1] if len(parts) > 1 and parts[1].isdigit() else "")
        if not b.get("error_occurred"):
            times[key] = b["real_time"]
    return times


def print_ratio(times, label, ours, peer, peer_label):
    """`label: ours / PEER = R (below 1 means faster)` when both ran."""
    a, p = times.get(ours), times.get(peer)
    if a and p:
        print(f"{label}: ours / {peer_label} = {a / p:.2f} (below 1 means faster)")
