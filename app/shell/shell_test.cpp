// The window shell under Xvfb, driven by pages of its own: the IPC bridge's answers (values,
// ArrayBuffers, rejections), the access check, events both ways, a scheme answered later from
// another thread, the page-load hook, a remote page in an import window, and the native dialogs.
#include "app/shell/shell.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/context/access.h"
#include "app/context/app_context.h"
#include "app/core/expected.h"
#include "app/core/runtime.h"
#include "app/shell/main_thread.h"
#include "app/shell/plugins.h"
#include "app/shell/scripts.h"
#include "app/shell/shell_internal.h"
#include "testing/fake_service/fake_service.h"
#include "testing/xvfb/xvfb.h"

namespace orvanta::shell {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* kMainPage = R"HTML(<!doctype html><html><body><script>
(async function () {
  const o = window.__ORVANTA__;
  const out = {};
  async function t(name, p) {
    try { out[name] = { ok: await p }; } catch (e) { out[name] = { err: String(e) }; }
  }
  await t('echo', o.invoke('echo', { a: 1, s: 'x\u2028y' }));
  // An answer large enough to reach the page as JSON text, with every character that text
  // must carry through a script's quotes.
  await t('echo_large', o.invoke('echo', { s: 'it\'s \\ "q" \u00e9\u2028'.repeat(1000), n: [0.5, 1e300] }));
  await t('bytes', o.invoke('bytes').then(b => b instanceof ArrayBuffer ? Array.from(new Uint8Array(b)) : 'not an ArrayBuffer'));
  await t('upload', o.invoke('echo', new Uint8Array([1, 2, 3])));
  await t('fail', o.invoke('fail', {}));
  await t('unknown', o.invoke('no_such_command', {}));
  await t('refused', o.invoke('plugin:window|set_title', { title: 'x' }));
  await t('granted', o.invoke('plugin:app|version'));
  await t('resolve', o.invoke('plugin:path|resolve', { paths: ['/a/b', '../c', './d/'] }));
  await t('on_top', o.invoke('plugin:window|is_always_on_top', {}));
  await t('minimizable', o.invoke('plugin:window|is_minimizable', {}));
  await t('listen_nameless', o.invoke('plugin:event|listen', {}));
  // Messages the native side cannot read are still answered.
  await t('lone_value', o.invoke('echo', { s: 'a\ud800' }));
  await t('lone_key', o.invoke('echo', { ['\udc00k']: 1 }));
  await t('lone_cmd', o.invoke('echo\ud800', {}));
  // Calls made in one go travel as one message; each is still read, checked and answered alone.
  await t('one_go', Promise.all([
    o.invoke('echo', { a: 4 }),
    o.invoke('no_such_command', {}).catch(String),
    o.invoke('plugin:window|set_title', { title: 'x' }).catch(String),
    o.invoke('echo\ud800', {}).catch(String),
    o.invoke('plugin:app|version'),
    o.invoke('echo', new Uint8Array([7])),
  ]));
  // The main loop's longest block over a second with nothing to do, to compare with.
  await o.invoke('gap_start', {});
  await new Promise(r => setTimeout(r, 1000));
  out.idle_gap = await o.invoke('gap_stop', {});
  await o.invoke('gap_start', {});
  const big = o.invoke('size', { s: 'x'.repeat(20 * 1024 * 1024) });
  await t('during_big', o.invoke('echo', { a: 2 }));
  await t('big', big);
  out.big_gap = await o.invoke('gap_stop', {});
  // Raw texts handed straight to the relay: malformed JSON with a call id and without one.
  window.postMessage({ __orvantaIpc: '{"id":"raw:1","cmd":"echo","args":{' }, '*');
  window.postMessage({ __orvantaIpc: '\u0001\u00ff raw bytes' }, '*');
  await t('open_file_url', o.invoke('plugin:opener|open_url', { url: 'file:///etc/passwd' }));
  // Answers and events reach the page in the order they were sent: an event sent before the
  // answer comes first, and one sent after the answer comes after it.
  const order = [];
  const got = new Promise(r => o.listen('ping', e => { order.push('event'); r(e.payload); }));
  await new Promise(r => setTimeout(r, 0));
  await o.invoke('ping_me', {}).then(() => order.push('answer'));
  out.event = await Promise.race([got, new Promise(r => setTimeout(() => r('no event'), 5000))]);
  const after = new Promise(r => o.listen('pong', () => { order.push('later event'); r(); }));
  await new Promise(r => setTimeout(r, 0));
  const answered = o.invoke('answer_then_pong', {}).then(() => order.push('later answer'));
  await Promise.race([Promise.all([after, answered]), new Promise(r => setTimeout(r, 5000))]);
  out.event_order = order;
  await t('scheme', fetch('ovtest://localhost/later').then(r => r.text().then(b => r.status + ':' + b)));
  // Calls whose bodies wait on the blocking pool (more than it has threads) do not hold up
  // the reading and answering of other messages: a trivial call's answer time, the median of
  // 21 in a row, beside them and with nothing else in flight.
  const callMs = async () => {
    const ms = [];
    for (let i = 0; i < 21; i++) {
      const start = performance.now();
      await o.invoke('echo', { a: 3 });
      ms.push(performance.now() - start);
    }
    return ms.sort((x, y) => x - y)[10];
  };
  out.alone_ms = await callMs();
  const slow = [];
  for (let i = 0; i < 2000; i++) slow.push(o.invoke('slow', {}));
  await o.invoke('slow_started', {});
  await t('during_slow', o.invoke('echo', { a: 3 }));
  out.during_slow_ms = await callMs();
  await t('op_during_slow', o.invoke('plugin:app|version'));
  await o.invoke('release_slow', {});
  await t('slow', Promise.all(slow).then(v => v.length));
  // Menus: one that would contain itself is refused, and a walk over the others ends.
  const menu = (kind, options) => o.invoke('plugin:menu|new', { kind: kind, options: options || {} });
  const root = await menu('Menu', { id: 'root' });
  const a = await menu('Submenu', { id: 'a', text: 'A' });
  const b = await menu('Submenu', { id: 'b', text: 'B' });
  await t('menu_b_in_a', o.invoke('plugin:menu|append', { rid: a.rid, items: [b.rid] }));
  await t('menu_a_in_b', o.invoke('plugin:menu|append', { rid: b.rid, items: [a.rid] }));
  await t('menu_a_in_a', o.invoke('plugin:menu|prepend', { rid: a.rid, items: [a.rid] }));
  await t('menu_shared', o.invoke('plugin:menu|append', { rid: root.rid, items: [a.rid, b.rid, a.rid] }));
  await t('menu_get_missing', o.invoke('plugin:menu|get', { rid: root.rid, id: 'nowhere' }));
  await t('menu_get_b', o.invoke('plugin:menu|get', { rid: root.rid, id: 'b' }).then(i => i.id));
  for (const accel of ['Ctrl+P', 'CommandOrControl+Shift+S', 'Alt+F4', 'Ctrl+Nonsense'])
    await t('accel ' + accel, menu('MenuItem', { text: accel, accelerator: accel }).then(i => i.kind));
  // A frame inside the page must not reach the native side.
  const frameSaid = new Promise(r => {
    window.addEventListener('message', e => { if (e.data && e.data.frame) r(e.data.frame); });
  });
  await new Promise(r => {
    const f = document.createElement('iframe');
    f.src = 'ovtest://localhost/frame';
    f.onload = () => setTimeout(r, 500);
    document.body.appendChild(f);
  });
  out.frame_global = await Promise.race([frameSaid, new Promise(r => setTimeout(() => r('no word'), 3000))]);
  await o.invoke('report', out);
})();
</script></body></html>)HTML";

// Tries three routes to the native side: the parent's relay, the top window's relay and the WebKit
// message handler. Each sits in its own try, so a throw does not keep the last line from running,
// which tells the parent whether the bridge object exists here. The main page waits for that word
// and reports it as frame_global.
const char* kFramePage = R"HTML(<!doctype html><html><body><script>
  var msg = JSON.stringify({ id: 'frame:1', cmd: 'from_frame', args: {} });
  try { window.parent.postMessage({ __orvantaIpc: msg }, '*'); } catch (e) {}
  try { window.top.postMessage({ __orvantaIpc: msg }, '*'); } catch (e) {}
  try { window.webkit.messageHandlers.orvantaIpc.postMessage(msg); } catch (e) {}
  window.parent.postMessage({ frame: typeof window.__ORVANTA__ }, '*');
</script></body></html>)HTML";

// Runs in the web-import window from an HTTP origin. Each refusal is kept as text in out, and the
// closing web-page-extract event carries them to the native listener, which writes the report and
// ends the child. If that one event were refused too, the parent would wait out its time limit.
const char* kRemotePage = R"HTML(<!doctype html><html><body><script>
(async function () {
  const o = window.__ORVANTA__;
  const out = { origin: location.origin };
  try { await o.invoke('echo', {}); out.command = 'admitted'; } catch (e) { out.command = String(e); }
  try { await o.invoke('plugin:event|listen', { event: 'x' }); out.listen = 'admitted'; } catch (e) { out.listen = String(e); }
  try { await o.emit('file-opened', null); out.other_event = 'admitted'; } catch (e) { out.other_event = String(e); }
  await o.emit('web-page-extract', out);
})();
</script></body></html>)HTML";

// What the child has found so far. m guards both report and loads; loads is copied into report
// just before the file is written.
struct Recorder {
  std::mutex m;
  Json report;
  std::vector<std::string> loads;
  // Takes m itself, and std::mutex is not recursive, so a caller must have let go of it first.
  void write(const std::string& path) {
    std::lock_guard<std::mutex> l(m);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the rename below. The parent waits for the final name, so it finds either no
    // file or a complete one.
    std::ofstream(path + ".part") << report.dump();
    fs::rename(path + ".part", path);
  }
};

// Shared by the "slow", "slow_started" and "release_slow" commands. calls counts arrivals at the
// command table, released is a gate that opens once and stays open, and both are read and written
// under m. Two kinds of waiter share cv, one for the count and one for the gate, so a change has
// to wake all of them.
struct SlowCalls {
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  bool released = false;
};
SlowCalls slow;

// The calling thread's processor time so far.
std::int64_t thread_cpu_us() {
  // The clock belongs to the thread that asks, so two readings can be compared only when both come
  // from the same thread. Microseconds, rounded down: 2 s and 500000 ns give 2000500.
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The child: a shell application with test commands; writes its findings and exits.
[[noreturn]] void run_child(const std::string& out_path, const std::string& remote_url) {
  // Static, so the lambdas below can use these without capturing them, and detached threads or
  // late callbacks still find them alive.
  static Recorder rec;
  static std::string remote = remote_url;
  static std::string out = out_path;
  static const context::AssetTable no_assets{};
  auto ctx = context::build_app_context(no_assets);
  // The path is ignored: whatever asset is asked for, the answer is the main page, which is why
  // the asset table above can be empty. The requesting origin is echoed into the CORS header.
  ctx.serve_asset = [](std::string_view, std::string_view origin) {
    AssetAnswer a;
    a.headers = {{"Content-Type", "text/html"},
                 {"Access-Control-Allow-Origin", std::string(origin)}};
    // strlen stops before the terminating zero, so the body holds the page's text alone.
    a.body.assign(kMainPage, kMainPage + std::strlen(kMainPage));
    return a;
  };
  // Once, before the first page: the page loads seen so far, a call.
  ctx.setup_assets = [] {
    std::lock_guard<std::mutex> l(rec.m);
    // push_back turns the null entry into an array on first use. A second call would add a second
    // number, so the expected [0] proves both one call and no page load before it.
    rec.report["asset_setups"].push_back(rec.loads.size());
  };
  ctx.config.windows[0].visible = true;
  Builder b;
  b.args({"shell-test"})
      .register_asynchronous_uri_scheme(
          "ovtest",
          [](SchemeRequest req, Responder responder) {
            // The thread keeps its own copies of the request and the responder, as the handler
            // returns long before the answer. The copied responder shares its state with the
            // original, so the request stays open when the original goes.
            std::thread([req, responder] {
              std::this_thread::sleep_for(100ms);
              SchemeResponse r;
              // The page reports status and text together, so "200:from another thread" also shows
              // that the request carried the right webview label; another label would give
              // "403:...".
              r.status = req.webview_label == "main" ? 200 : 403;
              r.headers = {{"Content-Type", "text/plain"},
                           {"Access-Control-Allow-Origin", "ovapp://localhost"}};
              std::string body = "from another thread";
              if (req.uri.find("/frame") != std::string::npos) {
                // Replaces both headers. A frame's document needs no CORS header, unlike the
                // page's fetch from ovapp to ovtest, which is cross-origin and could not read the
                // text without it.
                r.headers = {{"Content-Type", "text/html"}};
                body = kFramePage;
              }
              r.body.assign(body.begin(), body.end());
              responder.respond(std::move(r));
            }).detach();
          })
      .on_page_load([](App&, const std::string& label, const std::string&, PageLoadKind k) {
        std::lock_guard<std::mutex> l(rec.m);
        // Gives entries such as "main:started"; the test checks the first three by position.
        rec.loads.push_back(label + (k == PageLoadKind::Started ? ":started" : ":finished"));
      })
      .plugin(opener_plugin())
      .setup([](App& app) -> Status {
        // The end of the child's run: the import window's page speaks last, after the main page's
        // report has been stored. Capturing app by reference holds because run() does not return.
        app.listen_native("web-import", "web-page-extract", [&app](const Json& payload) {
          {
            // The inner block frees the mutex before rec.write locks it again; without the block
            // the child would deadlock here.
            std::lock_guard<std::mutex> l(rec.m);
            rec.report["remote"] = payload;
            // Holds the loads seen up to this moment. The import page sends its event from its own
            // script, so its ":finished" entry may not be there yet.
            rec.report["loads"] = rec.loads;
          }
          rec.write(out);
          // Comes after the write, since the parent expects both a complete file and exit status
          // 0.
          app.exit(0);
        });
        return {};
      })
      .invoke_handler([](IpcInvoke&& inv) {
        // A copy, because several branches answer from another thread after this handler has
        // returned and inv is gone.
        auto reply = inv.reply;
        if (inv.name == "slow") {
          // A body that holds a thread of the blocking pool until the page lets it go.
          {
            std::lock_guard<std::mutex> l(slow.m);
            // Counted on arrival, not inside the pooled body. The page makes more calls than the
            // pool has threads, so a count kept in the bodies would stall below 2000,
            // "slow_started" would not answer, and the page would not get to release them.
            ++slow.calls;
          }
          slow.cv.notify_all();
          TaskRuntime::global().spawn_blocking_detached(kOutsideTasks, [reply](const TaskContext&) {
            std::unique_lock<std::mutex> l(slow.m);
            slow.cv.wait(l, [] { return slow.released; });
            // The lock is dropped before replying, so the other bodies can pass the gate while
            // this answer is being sent.
            l.unlock();
            reply(CommandResult());
          });
        } else if (inv.name == "slow_started") {
          // Answered once every slow call has reached the command table.
          std::thread([reply] {
            // Waits on a thread of its own. In the blocking pool it would queue behind the slow
            // bodies, which are let go by a call the page makes after this answer.
            std::unique_lock<std::mutex> l(slow.m);
            // Must match the number of slow calls the page makes in its loop: with fewer calls
            // than this the page would wait for good.
            slow.cv.wait(l, [] { return slow.calls >= 2000; });
            l.unlock();
            reply(CommandResult());
          }).detach();
        } else if (inv.name == "gap_start" || inv.name == "gap_stop") {
          // The longest the main loop went without running a 1 ms timer, between the two: in
          // wall time, and in the main thread's own processor time, which a loaded machine
          // does not stretch (the loop's own work, without the waits for a processor).
          const bool start = inv.name == "gap_start";
          // Posted to the main thread because the timer runs there, the processor clock is per
          // thread, and the static variables have no lock of their own.
          post_main([start, reply] {
            static gint64 last = 0, longest = 0;
            static std::int64_t last_cpu = 0, longest_cpu = 0;
            static guint source = 0;
            if (start) {
              // Both starting points are set here, so the stretch before the first tick counts as
              // a gap too.
              last = g_get_monotonic_time();
              last_cpu = thread_cpu_us();
              longest = longest_cpu = 0;
              source = g_timeout_add(
                  1,
                  +[](gpointer) -> gboolean {
                    gint64 now = g_get_monotonic_time();
                    std::int64_t now_cpu = thread_cpu_us();
                    // The gap is the time between two ticks: ticks at 0, 1, 41 and 42 ms leave
                    // longest at 40 ms. The processor time is kept apart, so the two maxima may
                    // come from different gaps.
                    longest = std::max(longest, now - last);
                    longest_cpu = std::max(longest_cpu, now_cpu - last_cpu);
                    last = now;
                    last_cpu = now_cpu;
                    return G_SOURCE_CONTINUE;
                  },
                  nullptr);
              reply(CommandResult());
            } else {
              // Needs a gap_start before it, whose timer id this is. The page runs its two
              // measurements one after the other, so a single set of variables is enough.
              g_source_remove(source);
              reply(CommandResult(Json{{"ms", double(longest) / 1000.0},
                                       {"cpu_ms", double(longest_cpu) / 1000.0}}));
            }
          });
        } else if (inv.name == "release_slow") {
          {
            std::lock_guard<std::mutex> l(slow.m);
            // Set under the mutex, so a body that has just tested the gate and is about to sleep
            // cannot miss the wake-up. Bodies that the pool starts later find it open and do not
            // wait.
            slow.released = true;
          }
          slow.cv.notify_all();
          reply(CommandResult());
        } else if (inv.name == "echo") {
          // A null json means the payload came as raw bytes, and the answer is their count: a
          // Uint8Array of three gives {"bytes": 3}.
          if (!inv.json)
            reply(CommandResult(Json{{"bytes", inv.bytes.size()}}));
          else
            reply(CommandResult(*inv.json));
        } else if (inv.name == "size") {
          // Answers with the length alone, so the 20 MiB travel one way and the measured gap is
          // not mixed with the cost of an equally large answer.
          reply(CommandResult(Json((*inv.json)["s"].get<std::string>().size())));
        } else if (inv.name == "bytes") {
          reply(CommandResult::bytes({1, 2, 255}));
        } else if (inv.name == "fail") {
          std::thread([reply] { reply(CommandResult::error("boom")); }).detach();
        } else if (inv.name == "ping_me") {
          auto app = inv.app;
          std::thread([app, reply] {
            // The event goes out before the reply on the same thread; this order is what
            // event_order checks. "answer_then_pong" below does the reverse.
            app->emit("ping", Json{{"n", 1}});
            reply(CommandResult());
          }).detach();
        } else if (inv.name == "answer_then_pong") {
          auto app = inv.app;
          std::thread([app, reply] {
            reply(CommandResult());
            app->emit("pong", Json::object());
          }).detach();
        } else if (inv.name == "from_frame") {
          // Reached only if the frame's message gets through. The test asks that this key be
          // absent, so its mere presence is the failure.
          std::lock_guard<std::mutex> l(rec.m);
          rec.report["frame_reached_native"] = true;
          reply(CommandResult());
        } else if (inv.name == "report") {
          {
            std::lock_guard<std::mutex> l(rec.m);
            // Stored before the import window is made, so the report already holds the main page's
            // results when the remote page's event causes the file to be written.
            rec.report["main"] = *inv.json;
          }
          reply(CommandResult());
          // An unchecked downcast: it relies on the shell having passed its own ShellHandle as the
          // AppHandle.
          auto handle = std::static_pointer_cast<ShellHandle>(inv.app);
          WindowSettings w;
          w.label = "web-import";
          w.page = remote;
          w.visible = false;
          // create_window belongs on the main thread. The lambda holds the handle and a copy of
          // the settings, as both locals are gone when it runs. The status is dropped: a failed
          // window shows up as a report that does not come.
          post_main([handle, w] { (void)handle->app().create_window(w); });
        } else {
          // Tells the shell that the command is unknown; the page then sees "Command
          // no_such_command not found".
          return false;
        }
        return true;
      });
  auto app = b.build(std::move(ctx));
  // Leaves at once with status 3 and no report, without running exit handlers or static
  // destructors.
  if (!app) std::_Exit(3);
  (*app)->run();
}

TEST(Shell, DesktopEntryWordsQuoteOnlyWhatTheRulesReserve) {
  // The path, its Exec word (quoting, then the value's own escapes), read back the same.
  const struct {
    // Two layers of escaping meet here. In a$b, quoting puts one backslash before the dollar sign
    // and the value's own escape doubles it, so the word holds two. A backslash in the path
    // becomes two by quoting and then four. A percent sign is doubled without quotes, while a
    // space or an apostrophe needs the quotes and nothing more.
    std::string path, word;
  } cases[] = {
      {"/usr/bin/orvanta", "/usr/bin/orvanta"},
      {"/opt/my apps/orvanta", "\"/opt/my apps/orvanta\""},
      {"/opt/a$b/orvanta", "\"/opt/a\\\\$b/orvanta\""},
      {"/opt/back\\slash/orvanta", "\"/opt/back\\\\\\\\slash/orvanta\""},
      {"/opt/100%/orvanta", "/opt/100%%/orvanta"},
      {"/opt/it's/orvanta", "\"/opt/it's/orvanta\""},
      {"/opt/q\"uote/orvanta", "\"/opt/q\\\\\"uote/orvanta\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop_exec_word(c.path), c.word) << c.path;
    // Reads the word back with a field code behind it, so the reader must stop at the end of the
    // first word, undo both layers and leave " %U" out.
    EXPECT_EQ(desktop_exec_program(desktop_exec_word(c.path) + " %U"), c.path) << c.path;
  }
}

// Runs in two processes. The parent sets up the display and the web site, then starts this same
// test again with the variables set, and that child becomes the application.
TEST(Shell, BridgeAccessEventsSchemesAndImportWindows) {
  // Has to come first: the child must not start a desktop and a child of its own. Both variables
  // are set together below, so the second exists whenever the first does.
  if (const char* out = std::getenv("OV_SHELL_TEST_OUT"))
    run_child(out, std::getenv("OV_SHELL_TEST_REMOTE"));
  if (!testing::program_exists("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  testing::TestDesktop desktop;
  std::string err;
  ASSERT_TRUE(desktop.start(err)) << err;
  const testing::TempDir& tmp = desktop.dir();
  // Serves the remote page, so it must stay alive until the child has finished.
  testing::FakeService site;
  site.on("GET", "/page", testing::Reply::text(200, kRemotePage, "text/html"));
  std::string out = tmp.path() + "/report.json";
  auto env = desktop.child_env({
      {"OV_SHELL_TEST_OUT", out},
      {"OV_IPC_TRACE", "1"},
      {"OV_SHELL_TEST_REMOTE", site.base_url() + "/page"},
  });
  testing::Child child;
  // The name must stay equal to this test's own, or the child would not reach the branch above
  // that runs the application.
  ASSERT_TRUE(testing::run_self_until_report(
      child, "Shell.BridgeAccessEventsSchemesAndImportWindows", env, tmp.path(), out, 40s))
      << child.stderr_text() << child.stdout_text();
  EXPECT_EQ(child.wait(10s), 0);
  // With exceptions off, a bad file yields a discarded value, which the next line turns into a
  // test failure.
  Json r = Json::parse(std::ifstream(out), nullptr, false);
  ASSERT_FALSE(r.is_discarded());
  // Const, so indexing does not add a missing key: each name read from m has to be one that the
  // page reports.
  const Json& m = r["main"];
  EXPECT_EQ(r["asset_setups"], Json::array({0}));
  EXPECT_EQ(m["echo"]["ok"], (Json{{"a", 1}, {"s", "x\u2028y"}}));
  std::string large;
  // The same text that the page builds with repeat(1000), here with C++ escapes; the two must be
  // changed together.
  for (int i = 0; i < 1000; ++i) large += "it's \\ \"q\" \u00e9\u2028";
  EXPECT_EQ(m["echo_large"]["ok"], (Json{{"s", large}, {"n", {0.5, 1e300}}}));
  EXPECT_EQ(m["bytes"]["ok"], (Json::array({1, 2, 255})));
  EXPECT_EQ(m["upload"]["ok"], (Json{{"bytes", 3}}));
  EXPECT_EQ(m["fail"]["err"], "boom");
  EXPECT_EQ(m["unknown"]["err"], "Command no_such_command not found");
  EXPECT_EQ(m["refused"]["err"], "Command plugin:window|set_title not allowed by ACL");
  EXPECT_EQ(m["granted"]["ok"], "1.1.33");
  // "/a/b" with "../c" gives "/a/c", then "./d/" gives "/a/c/d": the dot and the trailing slash
  // are gone.
  EXPECT_EQ(m["resolve"]["ok"], "/a/c/d");
  EXPECT_EQ(m["on_top"]["ok"], false);
  EXPECT_EQ(m["minimizable"]["ok"], true);
  EXPECT_EQ(m["listen_nameless"]["err"], "an event name is required");
  // JavaScript strings may hold half of a surrogate pair, which has no valid UTF-8 form. It is
  // placed in a value, a key and the command name in turn, and each call must be rejected with
  // this text instead of being left pending.
  for (const char* k : {"lone_value", "lone_key", "lone_cmd"})
    EXPECT_EQ(m[k]["err"], "the IPC message cannot be read: it holds a lone UTF-16 surrogate") << k;
  EXPECT_EQ(m["during_big"]["ok"], (Json{{"a", 2}}));
  EXPECT_EQ(m["big"]["ok"], 20 * 1024 * 1024);
  // Unreadable messages are logged, and the one with a call id is answered.
  const std::string err_text = child.stderr_text();
  // Counts the places where the text occurs in the child's error output; moving on by one
  // character would count overlapping matches too.
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = err_text.find(needle); at != std::string::npos;
         at = err_text.find(needle, at + 1))
      ++n;
    return n;
  };
  // Two, because both raw texts that the page posts are refused. Just one of them holds a readable
  // call id, "raw:1", so the answer counted below appears once.
  EXPECT_EQ(count("[ipc] a message from main was refused: the IPC message cannot be read: it is "
                  "not valid JSON"),
            2u)
      << err_text;
  EXPECT_EQ(
      count("[ipc] <unreadable> -> error: the IPC message cannot be read: it is not valid JSON"),
      1u)
      << err_text;
  EXPECT_EQ(m["open_file_url"]["err"], "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(m["event"], (Json{{"n", 1}}));
  // Four plain strings make a JSON array. An order mixed up by the bridge, such as the answer
  // overtaking the event sent before it, would swap two entries.
  EXPECT_EQ(m["event_order"], (Json{"event", "answer", "later answer", "later event"}));
  // Promise.all keeps the order of the calls whatever order the answers arrive in, so each entry
  // is matched to its call. Refusals in the middle must not spoil their neighbours.
  EXPECT_EQ(m["one_go"]["ok"],
            (Json{{{"a", 4}},
                  "Command no_such_command not found",
                  "Command plugin:window|set_title not allowed by ACL",
                  "the IPC message cannot be read: it holds a lone UTF-16 surrogate",
                  "1.1.33",
                  {{"bytes", 1}}}));
  EXPECT_EQ(m["scheme"]["ok"], "200:from another thread");
  EXPECT_EQ(m["during_slow"]["ok"], (Json{{"a", 3}}));
  // Figures, not limits: a loaded machine stretches both.
  RecordProperty("during_slow_ms", m["during_slow_ms"].dump());
  RecordProperty("alone_ms", m["alone_ms"].dump());
  RecordProperty("main_loop_longest_block_ms", m["big_gap"]["ms"].dump());
  RecordProperty("main_loop_longest_block_cpu_ms", m["big_gap"]["cpu_ms"].dump());
  std::printf(
      "a call beside 2000 waiting ones: %s ms (alone: %s ms); main loop's longest block during "
      "a 20 MiB argument: %s ms, %s ms of its processor time (over an idle second: %s ms, %s "
      "ms)\n",
      m["during_slow_ms"].dump().c_str(), m["alone_ms"].dump().c_str(),
      m["big_gap"]["ms"].dump().c_str(), m["big_gap"]["cpu_ms"].dump().c_str(),
      m["idle_gap"]["ms"].dump().c_str(), m["idle_gap"]["cpu_ms"].dump().c_str());
  EXPECT_EQ(m["op_during_slow"]["ok"], "1.1.33");
  EXPECT_EQ(m["slow"]["ok"], 2000);
  EXPECT_EQ(m["menu_b_in_a"], (Json{{"ok", nullptr}}));
  // With b already inside a, putting a into b would close the loop a, b, a; a inside itself is the
  // shortest such loop.
  for (const char* k : {"menu_a_in_b", "menu_a_in_a"})
    EXPECT_EQ(m[k], (Json{{"err", "a menu cannot contain itself"}})) << k;
  // Holds a twice, and b both directly and through a. Repeats without a loop are accepted, and the
  // lookups below must still end.
  EXPECT_EQ(m["menu_shared"], (Json{{"ok", nullptr}}));
  EXPECT_EQ(m["menu_get_missing"], (Json{{"ok", nullptr}}));
  EXPECT_EQ(m["menu_get_b"], (Json{{"ok", "b"}}));
  for (const char* k : {"Ctrl+P", "CommandOrControl+Shift+S", "Alt+F4"})
    EXPECT_EQ(m[std::string("accel ") + k], (Json{{"ok", "MenuItem"}})) << k;
  EXPECT_EQ(m["accel Ctrl+Nonsense"], (Json{{"err", "invalid accelerator Ctrl+Nonsense"}}));
  // The typeof of the bridge object as the frame saw it. "no word" here would mean that the frame
  // did not speak within three seconds.
  EXPECT_EQ(m["frame_global"], "undefined");
  EXPECT_FALSE(r.contains("frame_reached_native"));
  const Json& remote = r["remote"];
  EXPECT_EQ(remote["command"], "Command echo not allowed by ACL");
  EXPECT_EQ(remote["listen"], "Command plugin:event|listen not allowed by ACL");
  // The page may emit web-page-extract, which is how these results arrived at all, but not another
  // event.
  EXPECT_EQ(remote["other_event"], "event file-opened is not allowed");
  std::vector<std::string> loads = r["loads"];
  ASSERT_GE(loads.size(), 3u);
  EXPECT_EQ(loads[0], "main:started");
  EXPECT_EQ(loads[1], "main:finished");
  // Third, because the import window is created after the main page has reported, when both of its
  // load entries are already in.
  EXPECT_EQ(loads[2], "web-import:started");
}

TEST(Shell, MenuAcceleratorsInTheMenusFormMapOntoGtks) {
  // Letters come out in lower case, and Super and Meta both become Super. A trailing plus is the
  // key itself when another plus separates it: "Ctrl++" is the plus key, while "Ctrl+" names no
  // key. An unknown modifier spoils the whole text, as in "Control+Nonsense+".
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Ctrl+P", "<Control>p"},
      {"CommandOrControl+Shift+S", "<Control><Shift>s"},
      {"CmdOrCtrl+Q", "<Control>q"},
      {"Control+Alt+Delete", "<Control><Alt>Delete"},
      {"Option+Shift+F12", "<Alt><Shift>F12"},
      {"Super+Space", "<Super>space"},
      {"Meta+Up", "<Super>Up"},
      {"Ctrl+Plus", "<Control>plus"},
      {"Ctrl++", "<Control>plus"},
      {"Ctrl+,", "<Control>comma"},
      {"Shift+PageDown", "<Shift>Page_Down"},
      {"Escape", "Escape"},
      {"F5", "F5"},
      {"ctrl+shift+z", "<Control><Shift>z"},
      {"<Control><Shift>a", "<Control><Shift>a"},
      {"Ctrl+", std::nullopt},
      {"Ctrl", std::nullopt},
      {"Hyper+P", std::nullopt},
      {"Ctrl+Nonsense", std::nullopt},
      {"Control+Nonsense+", std::nullopt},
      {"Ctrl++P", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [accel, want] : cases) EXPECT_EQ(gtk_accelerator(accel), want) << accel;
}

// Native dialogs: no page of the app is granted them, so this shell admits every call.
const char* kDialogPage = R"HTML(<!doctype html><html><body><script>
(async function () {
  const o = window.__ORVANTA__;
  const dir = '@DIR@';
  const out = {};
  async function t(name, cmd, args) {
    try { out[name] = { ok: await o.invoke(cmd, args) }; } catch (e) { out[name] = { err: String(e) }; }
  }
  await t('bad_buttons', 'plugin:dialog|message', { message: 'x', buttons: 'Maybe' });
  await t('confirmed', 'plugin:dialog|message', { message: 'Go on?', title: 'Dialog one', buttons: 'OkCancel' });
  await t('declined', 'plugin:dialog|message', { message: 'Again?', title: 'Dialog two', buttons: 'YesNo' });
  await t('save', 'plugin:dialog|save', { title: 'Dialog three', defaultPath: dir + '/new.pdf',
                                          filters: [{ name: 'PDF', extensions: ['pdf'] }] });
  await t('open', 'plugin:dialog|open', { title: 'Dialog four', defaultPath: dir + '/a.pdf' });
  await o.invoke('report', out);
})();
</script></body></html>)HTML";

// Admits any operation from any page, so the dialog page can reach the dialog commands; URLs for
// the opener are still refused.
struct AdmitAll final : AccessAuthority {
  bool admit(std::string_view, std::string_view, std::string_view,
             const CallerOrigin&) const override {
    return true;
  }
  bool opener_url_allowed(std::string_view) const override { return false; }
};

[[noreturn]] void run_dialog_child(const std::string& out, const std::string& dir) {
  static std::string page = [&] {
    std::string p = kDialogPage;
    // Five is the length of the marker, which occurs once in the page. The directory lands in a
    // single-quoted script string as it stands, so it must hold no quote or backslash.
    p.replace(p.find("@DIR@"), 5, dir);
    return p;
  }();
  static const context::AssetTable no_assets{};
  auto ctx = context::build_app_context(no_assets);
  // Has to be replaced before build() takes the context over.
  ctx.access = std::make_shared<AdmitAll>();
  ctx.serve_asset = [](std::string_view, std::string_view origin) {
    AssetAnswer a;
    a.headers = {{"Content-Type", "text/html"},
                 {"Access-Control-Allow-Origin", std::string(origin)}};
    a.body.assign(page.begin(), page.end());
    return a;
  };
  ctx.config.windows[0].visible = true;
  Builder b;
  b.args({"shell-test"}).plugin(dialog_plugin()).invoke_handler([out](IpcInvoke&& inv) {
    // The dialog commands belong to the plugin's operations; the page's final report is the one
    // command answered here.
    if (inv.name != "report") return false;
    std::ofstream(out + ".part") << inv.json->dump();
    fs::rename(out + ".part", out);
    inv.reply(CommandResult());
    std::static_pointer_cast<ShellHandle>(inv.app)->app().exit(0);
    return true;
  });
  auto app = b.build(std::move(ctx));
  if (!app) std::_Exit(3);
  (*app)->run();
}

TEST(Shell, NativeDialogsAnswerWhatTheUserChose) {
  // The same two-process scheme as in the bridge test: with the variable set, this process is the
  // application and does not return.
  if (const char* out = std::getenv("OV_DIALOG_TEST_OUT"))
    run_dialog_child(out, std::getenv("OV_DIALOG_TEST_DIR"));
  for (const char* tool : {"Xvfb", "xdotool"})
    if (!testing::program_exists(tool)) GTEST_SKIP() << tool << " is not installed";
  testing::TestDesktop desktop;
  std::string err;
  ASSERT_TRUE(desktop.start(err)) << err;
  const testing::TempDir& tmp = desktop.dir();
  const std::string dir = tmp.path() + "/docs";
  fs::create_directories(dir);
  // The file that "Dialog four" opens. new.pdf is not created, so the save dialog meets no
  // existing file.
  std::ofstream(dir + "/a.pdf") << "%PDF-1.4\n";
  const std::string out = tmp.path() + "/report.json";
  // GTK_USE_PORTAL=0 keeps the file choosers as GTK's own windows in the child, where they can be
  // found by title and given a key.
  auto env = desktop.child_env({
      {"GTK_USE_PORTAL", "0"},
      {"OV_DIALOG_TEST_OUT", out},
      {"OV_DIALOG_TEST_DIR", dir},
  });
  testing::Child child;
  // The path of the running test binary, so the child is the same program, narrowed to this one
  // test by the filter.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  ASSERT_TRUE(child.start({self, "--gtest_filter=Shell.NativeDialogsAnswerWhatTheUserChose"}, env,
                          tmp.path(), "child"));
  const std::string& display = desktop.display();
  // Each dialog comes up under its title; a key press answers it.
  for (auto [title, key] : {std::pair{"Dialog one", "Return"},
                            {"Dialog two", "Escape"},
                            {"Dialog three", "Return"},
                            {"Dialog four", "Return"}}) {
    // The order must follow the page's, which opens a dialog only once the one before it is
    // answered. The call with bad buttons is rejected without a dialog, so it has no entry here.
    std::string window = testing::wait_for_window_titled(display, title, 30s);
    ASSERT_FALSE(window.empty()) << title << "\n" << child.stderr_text();
    // The key press goes to whichever window has the focus, so the dialog must have it first.
    ASSERT_TRUE(testing::run_xdotool(display, {"windowfocus", "--sync", window})) << title;
    std::this_thread::sleep_for(300ms);  // the chooser fills its entry and list once shown
    ASSERT_TRUE(testing::run_xdotool(display, {"key", key})) << title;
  }
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(out); }, 30s)) << child.stderr_text();
  EXPECT_EQ(child.wait(10s), 0);
  Json r = Json::parse(std::ifstream(out), nullptr, false);
  EXPECT_EQ(r["bad_buttons"], (Json{{"err", "unknown buttons Maybe"}}));
  EXPECT_EQ(r["confirmed"], (Json{{"ok", true}}));
  // Escape on a Yes/No question counts as a plain "no": the call resolves to false and is not
  // rejected.
  EXPECT_EQ(r["declined"], (Json{{"ok", false}}));
  // Return alone was pressed, so the path comes from defaultPath: its directory and its file name
  // both have to reach the chooser.
  EXPECT_EQ(r["save"], (Json{{"ok", dir + "/new.pdf"}}));
  EXPECT_EQ(r["open"], (Json{{"ok", dir + "/a.pdf"}}));
}

}  // namespace
}  // namespace orvanta::shell
