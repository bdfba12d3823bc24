#!/usr/bin/env bash
# Local commands in the window while the service holds 1,000 calls: the program with the probe
# page as its UI, under Xvfb, sends 1,000 service calls (`exams_list`) that a service on
# 127.0.0.1 holds until every answer is in, then `device_id`, `db_courses` and `db_terms` one
# after another; the page times each from its call to its answer. With a second program given
# (an earlier build's probe program, for before and after), the two take turns, RUNS rounds
# (default 9) each, in one run; medians, and the slowest round of each. The peer of each figure is
# the same program with no held calls. Last, the time from the service's answering every held
# call to the last of the answers reaching the page.
# Usage: [RUNS=N] bench/invoke/slow_window.sh TEST_BUILD_DIR [OTHER_ORVANTA_PROBE]
# (the test build, which has the probe program: build/app/orvanta-probe)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
other=${2:-}
for p in xvfb-run dbus-run-session python3; do
  command -v "$p" >/dev/null || { echo "$p is not installed" >&2; exit 1; }
done
work=$(mktemp -d /tmp/ov-slow-window.XXXXXX)
trap 'rm -rf "$work"' EXIT
# One X server and one session bus for every round; what they and the services they start say
# goes to /dev/null, the figures (or why a round failed) to a file shown at the end.
status=0
dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" \
  /usr/bin/python3 - "$work" "$build/app/orvanta-probe" ${other:+"$other"} >/dev/null 2>&1 <<'PY' ||
import http.server, json, os, selectors, socket, statistics, subprocess, sys, threading, time

work, programs = sys.argv[1], sys.argv[2:]
sys.stdout = open(os.path.join(work, "figures"), "w")


def fail(why):
    print(f"slow_window: {why}; the programs' last words:", flush=True)
    try:
        with open(os.path.join(work, "probe.log"), errors="replace") as log:
            print("".join(log.readlines()[-20:]), flush=True)
    except OSError:
        pass
    raise SystemExit(1)


names = ["this build"] + (["other build"] if len(programs) > 1 else [])
rounds = int(os.environ.get("RUNS", "9"))
held_calls = 1000
commands = ["device_id", "db_courses", "db_terms"]
# And, once the service answers them, until every held call's answer has reached the page.
columns = commands + ["all answers"]



class Holder:
    """The slow service: reads and counts every request at once, answers none until release()."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=4096)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self.wake_r, self.wake_w = socket.socketpair()
        self.lock = threading.Condition()
        self.received = 0
        self.released = False
        threading.Thread(target=self.loop, daemon=True).start()

    def release(self, yes=True):
        with self.lock:
            self.released = yes
            if not yes:
                self.received = 0
        self.wake_w.send(b"x")

    def wait_received(self, n, limit):
        with self.lock:
            return self.lock.wait_for(lambda: self.received >= n, timeout=limit)

    def loop(self):
        sel = selectors.DefaultSelector()
        sel.register(self.listener, selectors.EVENT_READ, "listen")
        sel.register(self.wake_r, selectors.EVENT_READ, "wake")
        complete = []
        answer = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                  b"Connection: close\r\n\r\n{}")
        while True:
            for key, _ in sel.select(0.05):
                if key.data == "listen":
                    while True:
                        try:
                            c, _ = self.listener.accept()
                        except BlockingIOError:
                            break
                        c.setblocking(False)
                        sel.register(c, selectors.EVENT_READ, bytearray())
                elif key.data == "wake":
                    self.wake_r.recv(64)
                else:
                    c, buf = key.fileobj, key.data
                    try:
                        chunk = c.recv(65536)
                    except OSError:
                        chunk = b""
                    if not chunk:
                        sel.unregister(c)
                        c.close()
                        continue
                    buf += chunk
                    head_end = buf.find(b"\r\n\r\n")
                    if head_end < 0:
                        continue
                    length = 0
                    for line in bytes(buf[:head_end]).split(b"\r\n")[1:]:
                        k, _, v = line.partition(b":")
                        if k.strip().lower() == b"content-length":
                            length = int(v)
                    if len(buf) >= head_end + 4 + length:
                        sel.unregister(c)
                        complete.append(c)
                        with self.lock:
                            self.received += 1
                            self.lock.notify_all()
            with self.lock:
                go = self.released
            if go:
                for c in complete:
                    try:
                        c.sendall(answer)
                    except OSError:
                        pass
                    c.close()
                complete = []


class State:
    lock = threading.Condition()
    results = {}


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with State.lock:
            State.results.setdefault(self.path, []).append(json.loads(body or b"null"))
            State.lock.notify_all()
        self.send_response(200)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
report = f"http://127.0.0.1:{server.server_address[1]}"
holder = Holder()
api = f"http://127.0.0.1:{holder.port}"


def wait_for(path, limit):
    with State.lock:
        return State.lock.wait_for(lambda: State.results.get(path), timeout=limit)


def one_round(program, k, calls):
    home = os.path.join(work, f"home-{k}")
    run = os.path.join(work, f"run-{k}")
    os.makedirs(os.path.join(home, ".local/share"), exist_ok=True)
    os.makedirs(run, mode=0o700, exist_ok=True)
    env = dict(os.environ)
    for v in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "APPIMAGE"):
        env.pop(v, None)
    env.update({"HOME": home, "XDG_RUNTIME_DIR": run, "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1",
                "OV_UPDATE_CHECK": "0", "LIBGL_ALWAYS_SOFTWARE": "1",
                "WEBKIT_DISABLE_COMPOSITING_MODE": "1"})
    with State.lock:
        State.results = {}
    holder.release(False)
    link = f"orvantahq://probe?report={report}&slow={calls}&api={api}"
    log = open(os.path.join(work, "probe.log"), "a")
    app = subprocess.Popen([program, link], env=env, cwd=work, stdout=subprocess.DEVNULL, stderr=log)
    try:
        if not wait_for("/slow", 120):
            fail(f"round {k}: no answer from the page")
        got = State.results["/slow"][0]
        sent = holder.wait_received(calls, 30)
        released = time.monotonic()
        holder.release()
        if not wait_for("/held", 60):
            fail(f"round {k}: the held calls' answers did not reach the page")
        got["all answers"] = {"ms": (time.monotonic() - released) * 1e3}
    finally:
        app.kill()
        app.wait()
    missing = [c for c in commands if "ms" not in got.get(c, {})]
    if missing:
        fail(f"round {k}: {missing[0]} failed: {got.get(missing[0])}")
    return {c: got[c]["ms"] for c in columns}, sent


# Each program alone (no held calls: the peer of the figure), then with the held calls.
cases = [(name, program, calls) for name, program in zip(names, programs)
         for calls in (0, held_calls)]
times = {(n, calls): {c: [] for c in columns} for n, _, calls in cases}
unsent = {key: 0 for key in times}
try:
    for k in range(rounds):
        for i, (name, program, calls) in enumerate(cases):
            got, sent = one_round(program, k * len(cases) + i, calls)
            for c in columns:
                times[(name, calls)][c].append(got[c])
            unsent[(name, calls)] += 0 if sent else 1
    print(f"answer in the page (ms), median of {rounds} rounds (slowest):")
    print(f"{'':30}" + "".join(f"{c:>20}" for c in columns))
    for key, t in times.items():
        name, calls = key
        cells = "".join(f"{statistics.median(t[c]):12.1f} ({max(t[c]):5.0f})" for c in columns)
        what = f"{name}, {calls} held calls" if calls else f"{name}, alone"
        print(f"{what:30}{cells}" + (f"   rounds where not every held call was sent: "
                                     f"{unsent[key]}" if unsent[key] else ""))
finally:
    server.shutdown()
PY
  status=$?
cat "$work/figures" 2>/dev/null
exit "$status"
