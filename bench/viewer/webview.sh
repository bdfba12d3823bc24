#!/usr/bin/env bash
# Open to the first page's pixels in the window: the program with the probe page as its UI, under
# Xvfb, opens the document, wants page 1 at 108 dpi, fetches its raster through "ovraster" and
# draws it into a canvas; the page times the call to the canvas's pixels. Beside it, in the same
# rounds, `mutool draw -r 108 FILE 1` and `pdftoppm -r 108 -f 1 -l 1 FILE` as whole processes: the
# three take turns, RUNS rounds (default 15); medians of each and the ratios of ours to each peer
# (below 1: we are faster). The page's clock gives whole milliseconds, so the medians of ours are
# whole too; a second table gives each program's spread (first to third quartile) and the mean of
# its middle half, which the clock's rounding does not bias (both ends of a time are rounded down
# at a random phase), with the ratio of those means. Then, in the page, the throughput of 16 MiB bodies of "ovraster" and
# "ovfile" from the request to the body's last byte (the first of each, then the median of five
# more, the rasters rendered before their requests), and a trivial command's round trip.
# With BEFORE=TEST_BUILD_DIR (an earlier build's) its probe program runs beside ours, with a home
# and a session bus of its own, and takes its turn in the same rounds; the table gains its median,
# its ratio to mutool and the ratio of ours to it.
# Usage: [RUNS=N] [BEFORE=DIR] bench/viewer/webview.sh TEST_BUILD_DIR [PDF ...]
# (the test build, which has the probe program: build/app/orvanta-probe)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
shift || true
here=$(cd "$(dirname "$0")" && pwd)
docs=(/usr/share/doc/r-doc-pdf/manual/R-intro.pdf /usr/share/doc/libtasn1-doc/libtasn1.pdf)
source "$here/../render/files.sh"
for p in Xvfb dbus-daemon mutool pdftoppm; do
  command -v "$p" >/dev/null || { echo "$p is not installed" >&2; exit 1; }
done
/usr/bin/python3 - "$build/app/orvanta-probe" "$work" "${files[@]}" <<'PY'
import http.server, json, os, shutil, statistics, subprocess, sys, threading, time, urllib.parse
probe, work, files = sys.argv[1], sys.argv[2], sys.argv[3:]
rounds = int(os.environ.get("RUNS", "15"))
dpi = 108
# Each program's report prefix ("" for ours: "/round", "/speed") and its probe.
programs = [("", probe)]
if os.environ.get("BEFORE"):
    programs.append(("/before", os.path.join(os.environ["BEFORE"], "app", "orvanta-probe")))
def home_of(prefix):
    return os.path.join(work, "home" + prefix.replace("/", "-"))
def data_of(prefix):
    return os.path.join(home_of(prefix), ".local/share/com.orvanta.desktop")
def run_of(prefix):
    return os.path.join(work, "run" + prefix.replace("/", "-"))
for prefix, _ in programs:
    os.makedirs(data_of(prefix), exist_ok=True)
    os.makedirs(run_of(prefix), mode=0o700, exist_ok=True)
data = data_of("")
big_file = os.path.join(data, "big.bin")
with open(big_file, "wb") as f:
    f.write(os.urandom(16 << 20))

xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1600x1200x24", "-nolisten", "tcp"],
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
display = ":" + xvfb.stdout.readline().decode().strip()
buses = {}
for prefix, _ in programs:
    buses[prefix] = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
bus_address = {p: b.stdout.readline().decode().strip() for p, b in buses.items()}

class State:
    lock = threading.Condition()
    go = {}       # (program prefix, round) -> "go" or "stop"
    results = {}  # path -> list of posted bodies

class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def answer(self, text):
        body = text.encode()
        self.send_response(200)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        k = (url.path[:-len("/go")], int(urllib.parse.parse_qs(url.query).get("round", ["0"])[0]))
        with State.lock:
            State.lock.wait_for(lambda: k in State.go, timeout=300)
            self.answer(State.go.get(k, "stop"))
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with State.lock:
            State.results.setdefault(self.path, []).append(json.loads(body or b"null"))
            State.lock.notify_all()
        self.answer("ok")

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
report = f"http://127.0.0.1:{server.server_address[1]}"

def env_of(prefix):
    env = dict(os.environ)
    for k in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "APPIMAGE", "BEFORE"):
        env.pop(k, None)
    env.update({"HOME": home_of(prefix), "XDG_RUNTIME_DIR": run_of(prefix), "DISPLAY": display,
                "DBUS_SESSION_BUS_ADDRESS": bus_address[prefix], "GDK_BACKEND": "x11",
                "NO_AT_BRIDGE": "1", "OV_UPDATE_CHECK": "0", "OV_TEST_LOOPBACK_PAGES": "1",
                "LIBGL_ALWAYS_SOFTWARE": "1", "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
                "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1"})
    return env

def timed(cmd):
    start = time.monotonic()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return time.monotonic() - start

def quartiles(t):
    q = statistics.quantiles(t, n=4, method="inclusive")
    return q[0], q[2]

def mid_mean(t):
    # The middle half of the sorted times (at least one).
    s = sorted(t)
    k = len(s) // 4
    return statistics.fmean(s[k:len(s) - k])

def wait_for(path, n, limit=120):
    with State.lock:
        return State.lock.wait_for(lambda: len(State.results.get(path, [])) >= n, timeout=limit)

before = len(programs) > 1
print(f"{'file':32} {'ours ms':>8} {'mutool ms':>10} {'pdftoppm ms':>12} {'/mutool':>8} "
      f"{'/pdftoppm':>10} {'fastest /mutool':>16} {'/pdftoppm':>10}" +
      (f" {'before ms':>10} {'/mutool':>8} {'ours /before':>13}" if before else ""))
speeds = None
spreads = []
try:
    for f in files:
        with State.lock:
            State.go, State.results = {}, {}
        scale = round(dpi / 72 * 65536)
        apps = []
        for prefix, program in programs:
            local = os.path.join(data_of(prefix), os.path.basename(f))
            shutil.copyfile(f, local)
            link = (f"orvantahq://probe?report={report}{prefix}&bench={urllib.parse.quote(local)}"
                    f"&scale={scale}&big_scale={3 * 65536}&big_file={urllib.parse.quote(big_file)}")
            apps.append(subprocess.Popen([program, link], env=env_of(prefix), cwd=work,
                                         stdout=subprocess.DEVNULL,
                                         stderr=open(os.path.join(work, "probe.log"), "a")))
        peers_file = os.path.join(data, os.path.basename(f))
        try:
            times = {prefix: [] for prefix, _ in programs}
            mutool, pdftoppm = [], []
            for k in range(rounds):
                mutool.append(timed(["mutool", "draw", "-r", str(dpi), peers_file, "1"]))
                pdftoppm.append(timed(["pdftoppm", "-r", str(dpi), "-f", "1", "-l", "1",
                                       peers_file]))
                for prefix, _ in programs:
                    with State.lock:
                        State.go[(prefix, k)] = "go"
                        State.lock.notify_all()
                    if not wait_for(prefix + "/round", k + 1):
                        raise SystemExit(f"{f}: round {k} gave no answer; see {work}/probe.log")
                    times[prefix].append(State.results[prefix + "/round"][k]["ms"] / 1e3)
            # The earlier build leaves before ours measures its throughput.
            for app in apps[1:]:
                app.kill()
            with State.lock:
                State.go[("", rounds)] = "stop"
                State.lock.notify_all()
            if wait_for("/speed", 1):
                speeds = State.results["/speed"][0]
        finally:
            for app in apps:
                app.kill()
                app.wait()
        ours = times[""]
        o, m, p = (statistics.median(t) for t in (ours, mutool, pdftoppm))
        fo, fm, fp = (min(t) for t in (ours, mutool, pdftoppm))
        line = (f"{os.path.basename(f)[:32]:32} {o*1e3:8.1f} {m*1e3:10.1f} {p*1e3:12.1f} {o/m:8.2f} "
                f"{o/p:10.2f} {fo/fm:16.2f} {fo/fp:10.2f}")
        if before:
            b = statistics.median(times["/before"])
            line += f" {b*1e3:10.1f} {b/m:8.2f} {o/b:13.2f}"
        print(line, flush=True)
        spreads.append((os.path.basename(f)[:32],
                        [("ours", ours), ("mutool", mutool)] +
                        ([("before", times["/before"])] if before else [])))
    print(f"\n{'file':32} {'program':8} {'q1 ms':>8} {'q3 ms':>8} {'mid-mean ms':>12} "
          f"{'/mutool':>8}")
    for name, runs in spreads:
        m = mid_mean(runs[1][1])
        for who, t in runs:
            q1, q3 = quartiles(t)
            print(f"{name:32} {who:8} {q1*1e3:8.1f} {q3*1e3:8.1f} {mid_mean(t)*1e3:12.2f} "
                  f"{mid_mean(t)/m:8.2f}")
    if speeds:
        for key, what in (("ovraster", "ovraster body, rendered in the request"),
                          ("ovraster_ready", "ovraster body, rendered before (median of 5)"),
                          ("ovfile", "ovfile body"),
                          ("ovfile_again", "ovfile body again (median of 5)")):
            s = speeds.get(key, {})
            print(f"{what}: {s.get('bytes', 0)} bytes in {s.get('ms', 0):.1f} ms, "
                  f"{s.get('mb_per_s', 0):.1f} MB/s (status {s.get('status')})")
        if "round_trip_ms" in speeds:
            print(f"trivial command round trip: {speeds['round_trip_ms']:.3f} ms "
                  "(median of 100 blocks of 10 calls)")
        if "failure" in speeds:
            print("throughput: " + speeds["failure"])
finally:
    server.shutdown()
    for bus in buses.values():
        bus.kill()
    xvfb.kill()
PY
