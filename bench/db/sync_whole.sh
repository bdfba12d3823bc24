#!/usr/bin/env bash
# A library sync of 200,000 modules beside a second process on the same data folder, as a user
# with a second instance meets it. Each build (this one, and another when given) takes its turn
# in every round:
#  1. kill matrix: a first sync (empty library) and a full re-sync (200,000 other modules), each
#     `kill -9`ed at fractions of its own uninterrupted time; after each kill the library must be
#     the old one or the new one, whole (modules and cursor), and a pending quiz score and card
#     grade must still be there, pending;
#  2. a reader in another process during an uninterrupted full re-sync: how many of its reads saw
#     neither the old library nor the new one;
#  3. another process holds a write for 40 s, then for 20 s, while a full re-sync runs: the
#     sync's answer and time, whether any text says "database is locked", and the library after;
#  4. during a first sync: `ov-invoke record_quiz_score` one after another and a plain INSERT of
#     another process every 20 ms (python3's sqlite3, up to 30 s of wait), their times beside the
#     same score just before, with nothing else running.
#   bench/db/sync_whole.sh BUILD_DIR [OTHER_BUILD_DIR] [RUNS] [MODULES]
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
other=${2:-}
runs=${3:-1}
modules=${4:-200000}
[ -z "$other" ] || other=$(cd "$other" && pwd)
home=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config" OV_UPDATE_CHECK=0
unset XDG_DATA_HOME XDG_CACHE_HOME DISPLAY WAYLAND_DISPLAY
python3 - "$home" "$modules" <<'EOF'
import json, sys
home, n = sys.argv[1], int(sys.argv[2])
mods = [{"id": "n%d" % i, "courseId": "c%d" % (i % 50), "title": "Module %d" % i, "position": i}
        for i in range(n)]
for name, full in (("first", False), ("full", True)):
    json.dump({"GET /onboarding/sync": {"status": 200, "body": {"courses": []}},
               "GET /sync/delta": {"status": 200,
                                   "body": {"cursor": "c9", "full": full, "modules": mods}}},
              open("%s/%s.json" % (home, name), "w"))
EOF
for name in first full; do
  "$build/testing/fake_service/fake-serve" "$home/$name.json" >"$home/$name.out" &
  pids+=($!)
done
for name in first full; do
  for _ in $(seq 200); do [ -s "$home/$name.out" ] && break; sleep 0.05; done
done
"$build/tools/ov-invoke" db_courses '{}' >/dev/null

python3 - "$home" "$modules" "$runs" "$build" "$other" <<'EOF'
import os, signal, sqlite3, statistics, subprocess, sys, threading, time
home, n, runs, build, other = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
db = home + "/.local/share/com.orvanta.desktop/users/_guest/orvanta.db"
base = {k: open("%s/%s.out" % (home, k)).readline().strip() for k in ("first", "full")}
builds = [("this build", build + "/tools/ov-invoke")]
if other:
    builds.append(("other build", other + "/tools/ov-invoke"))
NEW = (n, 0, "c9")
OLD = {"first": (0, 0, "0"), "full": (0, n, "c1")}
KEPT = "77|1|1"

def reset(kind):
    c = sqlite3.connect(db, timeout=60, isolation_level=None)
    c.execute("BEGIN IMMEDIATE")
    c.execute("DELETE FROM modules")
    if kind == "full":
        c.executemany("INSERT INTO modules (id, course_id, title, position) VALUES (?, ?, ?, ?)",
                      (("o%d" % i, "c1", "Old %d" % i, i) for i in range(n)))
    c.execute("INSERT OR REPLACE INTO kv (key, value) VALUES ('sync.cursor', ?)",
              ("c1" if kind == "full" else "0",))
    c.execute("INSERT OR REPLACE INTO quiz_scores (set_id, module_id, best_pct, taken_at, pending)"
              " VALUES ('qz_pending', 'm1', 77, datetime('now'), 1)")
    c.execute("INSERT OR REPLACE INTO card_progress (card_id, set_id, mastered, pending) VALUES "
              "('card_pending', 's1', 1, 1)")
    c.execute("COMMIT")
    c.close()

def state(c):
    return tuple(c.execute(
        "SELECT (SELECT COUNT(*) FROM modules WHERE id LIKE 'n%'),"
        " (SELECT COUNT(*) FROM modules WHERE id NOT LIKE 'n%'),"
        " (SELECT value FROM kv WHERE key = 'sync.cursor')").fetchone())

def kept(c):
    q = c.execute("SELECT best_pct, pending FROM quiz_scores WHERE set_id = 'qz_pending'").fetchone()
    k = c.execute("SELECT pending FROM card_progress WHERE card_id = 'card_pending'").fetchone()
    return "%s|%s|%s" % (q[0] if q else None, q[1] if q else None, k[0] if k else None)

def read_now():
    c = sqlite3.connect(db, timeout=60)
    s, k = state(c), kept(c)
    c.close()
    return s, k

def start(tool, kind, *args):
    subprocess.run([tool, "init_api", '{"baseUrl":"%s"}' % base[kind]], check=True,
                   capture_output=True)
    return subprocess.Popen([tool] + (list(args) or ["sync_library", "{}"]),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

def whole_sync_time(tool, kind):
    reset(kind)
    t = time.monotonic()
    p = start(tool, kind)
    out, err = p.communicate()
    return time.monotonic() - t, p.returncode, (out.strip() or err.strip())[-80:]

FRACTIONS = (0.15, 0.3, 0.45, 0.6, 0.75, 0.85, 0.95, 0.99)

def kill_round(tool, kind, took):
    bad = []
    for f in FRACTIONS:
        reset(kind)
        p = start(tool, kind)
        time.sleep(took * f)
        p.send_signal(signal.SIGKILL)
        p.communicate()
        s, k = read_now()
        if s not in (OLD[kind], NEW) or k != KEPT:
            bad.append("at %.2f s: library %s, pending %s" % (took * f, s, k))
    return bad

def reader_round(tool):
    reset("full")
    stop, seen = threading.Event(), {}
    def read():
        c = sqlite3.connect(db, timeout=60)
        while not stop.is_set():
            s = state(c)
            seen[s] = seen.get(s, 0) + 1
            time.sleep(0.002)
    th = threading.Thread(target=read)
    th.start()
    p = start(tool, "full")
    p.communicate()
    stop.set()
    th.join()
    torn = sum(v for s, v in seen.items() if s not in (OLD["full"], NEW))
    return torn, sum(seen.values())

def held_round(tool, seconds):
    reset("full")
    c = sqlite3.connect(db, isolation_level=None)
    c.execute("BEGIN IMMEDIATE")
    c.execute("INSERT OR REPLACE INTO kv (key, value) VALUES ('other', 'held')")
    t = time.monotonic()
    p = start(tool, "full")
    while p.poll() is None and time.monotonic() - t < seconds:
        time.sleep(0.01)
    c.execute("COMMIT")
    out, err = p.communicate()
    took = time.monotonic() - t
    s, k = read_now()
    locked = "database is locked" in out + err
    answer = (out.strip() or (err.strip().splitlines()[-1] if err.strip() else ""))[:90]
    return took, p.returncode, answer, locked, s, k

def score_round(tool):
    reset("first")
    idle = []
    for j in range(9):
        t = time.monotonic()
        subprocess.run([tool, "record_quiz_score", '{"setId":"idle%d","moduleId":"m","pct":70}' % j],
                       capture_output=True)
        idle.append(time.monotonic() - t)
    p = start(tool, "first")
    waits, inserts, stop = [], [], threading.Event()
    def insert():
        c = sqlite3.connect(db, timeout=30, isolation_level=None)
        i = 0
        while not stop.is_set():
            i += 1
            t = time.monotonic()
            c.execute("BEGIN IMMEDIATE")
            c.execute("INSERT OR REPLACE INTO kv (key, value) VALUES ('plain', ?)", (str(i),))
            c.execute("COMMIT")
            inserts.append(time.monotonic() - t)
            time.sleep(0.02)
    th = threading.Thread(target=insert)
    th.start()
    i = 0
    while p.poll() is None:
        i += 1
        t = time.monotonic()
        subprocess.run([tool, "record_quiz_score",
                        '{"setId":"during%d","moduleId":"m","pct":70}' % i], capture_output=True)
        waits.append(time.monotonic() - t)
    stop.set()
    th.join()
    p.communicate()
    return waits, inserts, idle

ms = lambda v: "%.0f ms" % (v * 1e3)
for kind in ("first", "full"):
    took = {}
    for r in range(runs):
        for name, tool in builds:
            t, rc, answer = whole_sync_time(tool, kind)
            took.setdefault(name, []).append(t)
            bad = kill_round(tool, kind, t)
            print(f"{kind} sync of {n} modules, {name}: whole sync {ms(t)} (status {rc}); "
                  f"{len(FRACTIONS) - len(bad)} of {len(FRACTIONS)} kills left the old or new "
                  f"library whole with the pending score and grade kept"
                  + ("".join("\n    " + b for b in bad)), flush=True)
for r in range(runs):
    for name, tool in builds:
        torn, reads = reader_round(tool)
        print(f"reader during a full re-sync, {name}: {torn} of {reads} reads saw neither library",
              flush=True)
for seconds in (40, 20):
    for name, tool in builds:
        took, rc, answer, locked, s, k = held_round(tool, seconds)
        verdict = "old" if s == OLD["full"] else "new" if s == NEW else "TORN %s" % (s,)
        print(f"full re-sync beside a {seconds} s write, {name}: status {rc} after {ms(took)}, "
              f"'database is locked' {'SEEN' if locked else 'not seen'}, library {verdict}, "
              f"pending kept {k == KEPT}; answer {answer!r}", flush=True)
for r in range(runs):
    for name, tool in builds:
        waits, inserts, idle = score_round(tool)
        print(f"during a first sync, {name}: record_quiz_score median {ms(statistics.median(waits))}"
              f" max {ms(max(waits))} ({len(waits)} calls; idle median "
              f"{ms(statistics.median(idle))}); another process's plain INSERT median "
              f"{ms(statistics.median(inserts))} max {ms(max(inserts))} ({len(inserts)})",
              flush=True)
EOF
