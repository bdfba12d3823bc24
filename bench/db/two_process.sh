#!/usr/bin/env bash
# Two processes on one data folder, as a user with a second instance has them:
#  1. `ov-invoke sync_library` writes 200,000 documents while another process (python3's
#     sqlite3, waiting up to 5 s as SQLite's default client does) writes a row every 20 ms: the
#     other process's longest wait for its write and how many of its writes failed, this build
#     beside another (when given), taking turns;
#  2. another process holds a write for 8 s while `ov-invoke record_quiz_score` runs: this
#     build's answer and time beside another build's (when given), taking turns.
#   bench/db/two_process.sh BUILD_DIR [OTHER_BUILD_DIR] [RUNS]
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
other=${2:-}
runs=${3:-3}
[ -z "$other" ] || other=$(cd "$other" && pwd)
home=$(mktemp -d)
trap 'kill $serve_pid 2>/dev/null || true; rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config" OV_UPDATE_CHECK=0
unset XDG_DATA_HOME XDG_CACHE_HOME DISPLAY WAYLAND_DISPLAY
python3 - "$home/script.json" <<'EOF'
import json, sys
docs = [{"id": "d%d" % i, "moduleId": "m1", "filename": "a.pdf"} for i in range(200000)]
json.dump({"GET /onboarding/sync": {"status": 200, "body": {"courses": []}},
           "GET /sync/delta": {"status": 200, "body": {"cursor": "c9", "documents": docs}}},
          open(sys.argv[1], "w"))
EOF
"$build/testing/fake_service/fake-serve" "$home/script.json" >"$home/serve.out" &
serve_pid=$!
for _ in $(seq 100); do [ -s "$home/serve.out" ] && break; sleep 0.05; done
base=$(head -1 "$home/serve.out")
"$build/tools/ov-invoke" init_api "{\"baseUrl\":\"$base\"}" >/dev/null
"$build/tools/ov-invoke" db_courses '{}' >/dev/null
db="$home/.local/share/com.orvanta.desktop/users/_guest/orvanta.db"

python3 - "$build/tools/ov-invoke" "$db" "$runs" "$other" <<'EOF'
import os, sqlite3, statistics, subprocess, sys, threading, time
tool, db, runs, other = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]

def writer(stop, waits, failed):
    c = sqlite3.connect(db, timeout=5, isolation_level=None)
    i = 0
    while not stop.is_set():
        i += 1
        t = time.monotonic()
        try:
            c.execute("BEGIN IMMEDIATE")
            c.execute("INSERT OR REPLACE INTO kv (key, value) VALUES ('other', ?)", (str(i),))
            c.execute("COMMIT")
        except sqlite3.OperationalError:
            failed.append(1)
        waits.append(time.monotonic() - t)
        time.sleep(0.02)

def sync_round(binary):
    stop, waits, failed = threading.Event(), [], []
    th = threading.Thread(target=writer, args=(stop, waits, failed))
    th.start()
    t = time.monotonic()
    r = subprocess.run([binary, "sync_library", "{}"], capture_output=True, text=True)
    took = time.monotonic() - t
    stop.set()
    th.join()
    return took, max(waits), len(failed), r.returncode

builds = [("this build", tool)] + ([("other build", other + "/tools/ov-invoke")] if other else [])
rows = {name: [] for name, _ in builds}
for _ in range(runs):
    for name, binary in builds:
        rows[name].append(sync_round(binary))
for name, rs in rows.items():
    print(f"sync of 200,000 documents, {name}: sync {statistics.median(r[0] for r in rs)*1e3:.0f} ms, "
          f"other process's longest write wait {statistics.median(r[1] for r in rs)*1e3:.0f} ms, "
          f"its failed writes {sum(r[2] for r in rs)} (median of {runs}; sync status "
          f"{','.join(str(r[3]) for r in rs)})")

def score_round(binary, n):
    c = sqlite3.connect(db, isolation_level=None)
    c.execute("BEGIN IMMEDIATE")
    c.execute("INSERT OR REPLACE INTO kv (key, value) VALUES ('other', 'held')")
    t = time.monotonic()
    p = subprocess.Popen([binary, "record_quiz_score",
                          '{"setId":"bench%d","moduleId":"m","pct":70}' % n],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    while p.poll() is None and time.monotonic() - t < 8.0:
        time.sleep(0.01)
    c.execute("COMMIT")
    out, err = p.communicate()
    took = time.monotonic() - t
    stored = sqlite3.connect(db).execute(
        "SELECT COUNT(*) FROM quiz_scores WHERE set_id = ?", ("bench%d" % n,)).fetchone()[0]
    answer = (out.strip() or err.strip().splitlines()[-1])[:60]
    return took, answer, stored

n = 0
results = {name: [] for name, _ in builds}
for _ in range(runs):
    for name, binary in builds:
        n += 1
        results[name].append(score_round(binary, n))
for name, rs in results.items():
    print(f"record_quiz_score while another process holds a write for 8 s, {name}: answered after "
          f"{statistics.median(r[0] for r in rs)*1e3:.0f} ms (median of {runs}) with "
          f"{rs[-1][1]!r}; stored {sum(r[2] for r in rs)} of {len(rs)}")
EOF
