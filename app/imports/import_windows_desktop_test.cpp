// The reader window for real, under Xvfb: a shell application runs the import command with the
// shell's own windows against pages served on 127.0.0.1, and reports what it saw.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/api/api_base.h"
#include "app/api/token_store.h"
#include "app/commands/dispatch.h"
#include "app/context/app_context.h"
#include "app/core/paths.h"
#include "app/db/local_db.h"
#include "app/desktop/hosts.h"
#include "app/imports/import_windows.h"
#include "app/imports/imports_control.h"
#include "app/imports/link_check.h"
#include "app/imports/page_imports.h"
#include "app/imports/web_embed.h"
#include "app/shell/main_thread.h"
#include "app/shell/shell.h"
#include "testing/app/api_fixture.h"
#include "testing/fake_service/fake_service.h"
#include "testing/xvfb/xvfb.h"

namespace orvanta::imports {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The article's text appears only after 1.5 s, as on pages that render it with a script.
const char* kArticlePage = R"HTML(<!doctype html><html><head><title>Doc title</title></head>
<body><p>Loading</p><script>
setTimeout(function () {
  var t = '';
  for (var i = 0; i < 30; i++) t += 'Sentence number ' + i + ' of the article body. ';
  document.body.innerHTML = '<article><h1>Heading</h1><p>' + t + '</p></article>';
}, 1500);
</script></body></html>)HTML";

// The page never moves on by itself, so the import stays open until the test closes the revealed
// window.
const char* kCheckPage = R"HTML(<!doctype html><html><head><title>Just a moment...</title></head>
<body><p>Checking your browser before accessing the site.</p></body></html>)HTML";

// Once loaded, the page moves to another loopback address, which the window refuses.
const char* kLeavingPage = R"HTML(<!doctype html><html><head><title>leaving</title></head>
<body><p>Moving on</p><script>
setTimeout(function () { location.href = 'http://127.0.0.2:38080/elsewhere'; }, 200);
</script></body></html>)HTML";

// A small replacement for the real script, with the same constructor and parse(). It returns null
// without an article, and its title is padded with blanks so that the test can see them trimmed
// from the posted one.
const char* kReadability = R"JS(function Readability(doc) { this.doc = doc; }
Readability.prototype.parse = function () {
  var a = this.doc.querySelector('article');
  return a ? { title: '  Article Title  ', content: a.innerHTML, textContent: a.textContent } : null;
};)JS";

// The embedded page: a link to a new window, a download link, and a title that tells whether
// the page has a bridge to the application.
const char* kEmbedPage = R"HTML(<!doctype html><html><head><title>start</title></head><body>
<a id="nw" href="https://example.com/new" target="_blank">new</a>
<a id="mail" href="mailto:a@b.c" target="_blank">mail</a>
<a id="dl" href="/file.bin" download="file.bin">file</a>
<script>setTimeout(function () { document.title = 'bridge:' + typeof window.__ORVANTA__; }, 300);</script>
</body></html>)HTML";

// The shell's embed host, with a record of the events it sends to the main view.
class RecordedEmbed final : public EmbedHost {
 public:
  // Calls are forwarded unchanged to the wrapped host; emit_to_main alone also keeps a record.
  explicit RecordedEmbed(std::shared_ptr<EmbedHost> inner) : inner_(std::move(inner)) {}
  std::optional<double> main_scale() override { return inner_->main_scale(); }
  bool view_exists() override { return inner_->view_exists(); }
  Status create(const std::string& u, const Placement& at, EmbedHandlers h) override {
    return inner_->create(u, at, std::move(h));
  }
  Status navigate(const std::string& u) override { return inner_->navigate(u); }
  Result<std::string> current_url() override { return inner_->current_url(); }
  Status set_bounds(const Placement& at) override { return inner_->set_bounds(at); }
  Status show() override { return inner_->show(); }
  Status hide() override { return inner_->hide(); }
  Status close() override { return inner_->close(); }
  Status reload() override { return inner_->reload(); }
  Status eval(const std::string& s) override { return inner_->eval(s); }
  void emit_to_main(const std::string& e, const Json& p) override {
    {
      // The lock covers only the record and is released before the event is forwarded, so a slow
      // or re-entrant host does not hold up snapshot().
      std::lock_guard<std::mutex> l(m);
      events.push_back({{"name", e}, {"payload", p}});
    }
    inner_->emit_to_main(e, p);
  }
  // Returns a copy, as events may arrive on another thread while the caller reads it.
  Json snapshot() {
    std::lock_guard<std::mutex> l(m);
    return events;
  }
  std::mutex m;
  Json events = Json::array();

 private:
  std::shared_ptr<EmbedHost> inner_;
};

// A set three screens long whose cards repeat some lines; one line shows only once the page has
// been scrolled past its first screen, which a hidden window does only when it lays the page out
// at its size.
const char* kSetPage = R"HTML(<!doctype html><html><head><title>Cell Biology | Quizlet</title>
<style>p { height: 40px; margin: 0; }</style></head><body><script>
for (var i = 0; i < 60; i++) {
  var p = document.createElement('p');
  p.textContent = i % 10 == 9 ? 'Repeated line' : 'Term ' + i + ' - definition ' + i;
  document.body.appendChild(p);
}
var late = document.createElement('p');
document.body.appendChild(late);
setInterval(function () {
  if (window.scrollY > 800) late.textContent = 'Seen while scrolling';
}, 50);
</script></body></html>)HTML";

// A short article that is there from the start, settled at once: a little over 400 characters
// of text as the page renders it (433).
const char* kShortPage = R"HTML(<!doctype html><html><head><title>Short</title></head><body>
<article><h1>Cells</h1><p>A cell is the smallest unit of life. Every living thing is made of
cells, from one-celled bacteria to the trillions of cells of a human body. Cells take in food,
turn it into energy, grow and divide. The membrane keeps the inside apart from the outside,
and the nucleus holds the genes. Plant cells also have a wall and chloroplasts, which make
sugar from light. Cells that work together form tissues, and tissues form organs.</p></article>
</body></html>)HTML";

// Loads well but holds only one word, so it ends as unreadable or as a timeout, depending on which
// limit comes first.
const char* kNearEmptyPage = R"HTML(<!doctype html><html><head><title>Nothing</title></head>
<body><p>Hello</p></body></html>)HTML";

// Runs a command as the main view would and waits for its reply. It must be called off the main
// thread, which is needed to build the windows. The reply refers to `done` on this stack, which
// works because get() does not return before the reply has come.
CommandResult call(const std::string& name, const Json& args) {
  std::promise<CommandResult> done;
  auto fut = done.get_future();
  Invoke inv;
  inv.webview_label = "main";
  inv.name = name;
  inv.json = std::make_shared<const Json>(args);
  inv.reply = [&done](CommandResult r) { done.set_value(std::move(r)); };
  if (!invoke_handler(std::move(inv))) return CommandResult::error("no such command");
  return fut.get();
}

// Puts both kinds of result into one comparable text: an error becomes "error: " with its message,
// and a success its JSON, so a command that returns nothing reads "null".
std::string answer(const CommandResult& r) {
  return r.is_error() ? "error: " + r.error_text() : r.json().dump();
}

// The window process. Environment variables choose one of four jobs: the harvester, a list of
// timed loads, the embedded view, or the plain reader run. Each job works on its own thread,
// writes a report to `out` and then ends the application; the test in the parent process checks
// the report.
[[noreturn]] void run_child(const std::string& out, const std::string& site) {
  static const context::AssetTable no_assets{};
  auto ctx = context::build_app_context(no_assets);
  // The main view gets this tiny page whatever it asks for, so the child needs no packed assets.
  ctx.serve_asset = [](std::string_view, std::string_view) {
    shell::AssetAnswer a;
    a.headers = {{"Content-Type", "text/html"}};
    std::string body = "<!doctype html><title>main</title>";
    a.body.assign(body.begin(), body.end());
    return a;
  };
  shell::Builder b;
  const bool embed = std::getenv("OV_IMPORTS_TEST_EMBED") != nullptr;
  // The jobs start threads instead of working here, because this callback has to return before the
  // application runs its loop, and without the loop no import window would be built.
  b.args({"imports-test"}).setup([out, site, embed](shell::App& app) -> Status {
    // The window process's desktop: links a page opens in a new window go to its opener.
    install_desktop(make_shell_desktop(&app));
    set_import_window_host(make_shell_import_host(app));
    control::allow_loopback_pages(true);
    if (std::getenv("OV_IMPORTS_TEST_QUIZLET")) {
      std::thread([&app, out, site] {
        control::set_page_script_pace({700, 40, 150, 90});
        // The harvester's script in a window whose pages may send import events over http.
        ImportWindowSpec spec = quizlet_harvester_spec();
        spec.label = "web-import";
        const std::string token = import_token();
        // The filter accepts every payload whole, so the report shows what the script sent and not
        // what the import command makes of it.
        auto outcome = run_import(spec, site + "/set", "t", quizlet_harvest_script(token), token,
                                  [](const Json& p, bool) -> std::optional<Json> { return p; });
        Json report;
        // Any other outcome leaves "payload" out, and the test then fails on the missing key.
        if (outcome && outcome->kind == OutcomeKind::Delivered) report["payload"] = outcome->record;
        // The report is written under another name and renamed when complete, because the parent
        // waits for `out` to appear and must not read half a file. The temporary stream is closed
        // before the rename.
        std::ofstream(out + ".part") << report.dump();
        fs::rename(out + ".part", out);
        app.exit(0);
      }).detach();
      return {};
    }
    // The variable holds a JSON list of loads, parsed once when the thread's function is made.
    if (const char* loads = std::getenv("OV_IMPORTS_TEST_LOADS")) {
      // Each import with its own script pace and time limit, timed.
      std::thread([&app, out, cases = Json::parse(loads)] {
        Json report = Json::array();
        // One after another: the imports share a window label, and a second one started early
        // would supersede the first.
        for (const auto& c : cases) {
          // Pace and limit are settings of the whole process, so they are set before each call;
          // tick is in milliseconds and max counts ticks.
          control::set_page_script_pace({c["tick"], c["max"], 650, 90});
          control::set_import_wait_limit(std::chrono::milliseconds(c["limit"].get<int>()));
          // A steady clock, so that a change of the system time cannot distort the measured wait.
          const auto start = std::chrono::steady_clock::now();
          std::string got = answer(
              call("import_web_webview",
                   {{"url", c["url"]}, {"moduleId", "m1"}, {"readabilityJs", kReadability}}));
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
          report.push_back({{"answer", got}, {"ms", ms}});
        }
        std::ofstream(out + ".part") << report.dump();
        fs::rename(out + ".part", out);
        app.exit(0);
      }).detach();
      return {};
    }
    if (embed) {
      // Shared between the host setting and the thread below, which reads the recorded events
      // while the view is still sending them.
      auto rec = std::make_shared<RecordedEmbed>(make_shell_embed_host(app));
      set_embed_host(rec);
      std::thread([&app, out, site, rec] {
        Json report;
        Json rect{{"url", site + "/embed"}, {"x", 10}, {"y", 20}, {"width", 400}, {"height", 300}};
        report["first"] = answer(call("web_view_show", rect));
        // Searches the recorded events as text. The quotes in "\"finished\"" make it match a whole
        // value and not part of a longer word.
        auto saw = [&](const std::string& what) {
          return testing::wait_until(
              [&] { return rec->snapshot().dump().find(what) != std::string::npos; }, 20s);
        };
        report["loaded"] = saw("\"finished\"");
        // The page sets this title 300 ms after its script runs, so once it is seen the page is up
        // and its links can be clicked.
        report["titled"] = saw("bridge:");
        // The same address again: the view should only be shown and report "finished" once more,
        // which the test checks by counting requests and events.
        report["second"] = answer(call("web_view_show", rect));
        (void)call("web_view_hide", Json::object());
        (void)call("web_view_back", Json::object());
        auto v = app.child_view("web-embed");
        // Without a view nothing is clicked, and the list of opened addresses then comes out empty
        // and fails the test.
        if (v) {
          v->eval("document.getElementById('mail').click()");
          v->eval("document.getElementById('nw').click()");
          v->eval("document.getElementById('dl').click()");
        }
        // A fixed pause, since two of the three clicks should have no visible effect and there is
        // nothing to wait for. It also gives the recording browser time to start.
        std::this_thread::sleep_for(1500ms);
        report["closed"] = answer(call("web_view_close", Json::object()));
        // Polls for a view that is there, not for one that is gone: false means that none was seen
        // during the whole second after closing.
        report["view_left"] =
            testing::wait_until([&] { return app.child_view("web-embed").has_value(); }, 1s);
        report["events"] = rec->snapshot();
        std::ofstream(out + ".part") << report.dump();
        fs::rename(out + ".part", out);
        app.exit(0);
      }).detach();
      return {};
    }
    std::thread([&app, out, site] {
      Json report;
      report["article"] = answer(
          call("import_web_webview",
               {{"url", site + "/article"}, {"moduleId", "m1"}, {"readabilityJs", kReadability}}));
      // The window is closed on the main thread and may outlive the answer for a moment, so it
      // gets up to five seconds to go away.
      report["window_left"] = !testing::wait_until([&] { return !app.window("web-import"); }, 5s);
      // Runs beside this thread, because the import stays blocked while the loop below watches its
      // window.
      auto pending = std::async(std::launch::async, [&] {
        return answer(call("import_web_webview",
                           {{"url", site + "/check"}, {"moduleId", "m1"}, {"readabilityJs", ""}}));
      });
      report["revealed"] = testing::wait_until(
          [&] {
            // No window yet, or a failed query, counts as not visible, and the polling continues.
            auto w = app.window("web-import");
            auto v = w ? w->is_visible() : Result<bool>(false);
            return v && *v;
          },
          20s);
      // Plays the user who closes the window instead of solving the check; the import should then
      // end as cancelled.
      if (auto w = app.window("web-import")) w->close();
      // Waits for the import to finish, so that the imports below, which use the same label, do
      // not supersede it.
      report["check"] = pending.get();
      // Refusals of the window end the import without waiting for the time limit.
      for (const char* page : {"/leave", "/download"})
        report[page] = answer(
            call("import_web_webview",
                 {{"url", site + page}, {"moduleId", "m1"}, {"readabilityJs", kReadability}}));
      std::ofstream(out + ".part") << report.dump();
      fs::rename(out + ".part", out);
      app.exit(0);
    }).detach();
    return {};
  });
  // No message from a page is handled here; the commands under test are called directly from the
  // threads.
  b.invoke_handler([](shell::IpcInvoke&&) { return false; });
  auto app = b.build(std::move(ctx));
  // Leaves at once with a code of its own, so that a failed build is told apart from a failed
  // check.
  if (!app) std::_Exit(3);
  (*app)->run();
}

// In the child a test starts: the window process, signed in against the fake service.
void run_signed_in_child_when_asked() {
  // The test program starts itself again with the same test's name, and this variable tells the
  // child from the parent. A test must call this first, or the child would start a desktop and a
  // child of its own.
  const char* out = std::getenv("OV_IMPORTS_TEST_OUT");
  if (!out) return;
  // The data root comes before db_open, which needs to know where the database lies.
  set_data_root(std::getenv("OV_IMPORTS_TEST_ROOT"));
  (void)db_open("_guest");
  auto keyring = std::make_shared<testutil::MemoryKeyring>();
  (void)keyring->write(kAccessTokenEntry, "tok-1");
  // The token is written before the keyring is put in place, so the first request already finds
  // it; the test expects "Bearer tok-1" at the service.
  set_keyring_backend(keyring);
  set_api_base(std::getenv("OV_IMPORTS_TEST_API"));
  // Does not come back, so the child never reaches the parent's part of the test.
  run_child(out, std::getenv("OV_IMPORTS_TEST_SITE"));
}

// Covers four endings of the reader: an article read and posted, a bot check closed by the user, a
// page that moves to a refused address, and a download in place of a page.
TEST(ImportWindowsDesktop, ReaderWindowReadsTheRenderedPageAndRevealsBotChecks) {
  run_signed_in_child_when_asked();
  if (!testing::program_exists("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  testing::TestDesktop desktop;
  std::string err;
  ASSERT_TRUE(desktop.start(err)) << err;
  const testing::TempDir& tmp = desktop.dir();
  // One fake service plays both the web site and the application's API, so a single object records
  // the page loads and the posted document.
  testing::FakeService site;
  site.on("GET", "/article", testing::Reply::text(200, kArticlePage, "text/html"));
  site.on("GET", "/check", testing::Reply::text(200, kCheckPage, "text/html"));
  site.on("GET", "/leave", testing::Reply::text(200, kLeavingPage, "text/html"));
  site.on("GET", "/download",
          testing::Reply::text(200, std::string(4096, 'z'), "application/octet-stream"));
  site.on("POST", "/documents/import/web", testing::Reply::json(200, {{"id", "w1"}}));
  fs::create_directories(tmp.path() + "/root");
  std::string out = tmp.path() + "/report.json";
  auto env = desktop.child_env({
      {"OV_IMPORTS_TEST_OUT", out},
      {"OV_IMPORTS_TEST_ROOT", tmp.path() + "/root"},
      {"OV_IMPORTS_TEST_API", site.base_url()},
      {"OV_IMPORTS_TEST_SITE", site.base_url()},
  });
  testing::Child child;
  ASSERT_TRUE(testing::run_self_until_report(
      child, "ImportWindowsDesktop.ReaderWindowReadsTheRenderedPageAndRevealsBotChecks", env,
      tmp.path(), out, 90s))
      << child.stderr_text() << child.stdout_text();
  // The report exists at this point; the child must still leave its loop and exit cleanly by
  // itself.
  EXPECT_EQ(child.wait(10s), 0);
  // Exceptions are off, so a damaged report becomes a discarded value and fails the next line with
  // a plain message.
  Json r = Json::parse(std::ifstream(out), nullptr, false);
  ASSERT_FALSE(r.is_discarded());
  EXPECT_EQ(r["article"], R"({"id":"w1"})") << child.stderr_text();
  EXPECT_EQ(r["window_left"], false);
  // The window starts hidden, so seeing it visible shows that the check page's event reached the
  // host.
  EXPECT_EQ(r["revealed"], true);
  EXPECT_EQ(r["check"], "error: [web_cancelled] the page window was closed");
  EXPECT_EQ(r["/leave"], "error: [web_blocked] the page's address is not allowed");
  EXPECT_EQ(r["/download"],
            "error: [web_download] the page started a download instead of showing a page");
  auto posted = site.last("POST", "/documents/import/web");
  Json body = posted.json();
  // Looks at the raw text, because parsing would hide the order of the keys: the body has to begin
  // with "html".
  EXPECT_EQ(posted.body.substr(0, 8), R"({"html":)");
  EXPECT_EQ(body["title"], "Article Title");
  EXPECT_EQ(body["url"], site.base_url() + "/article");
  EXPECT_NE(body["html"].get<std::string>().find("<h1>Heading</h1>"), std::string::npos);
  // Number 29 is the last sentence the page's script writes, so the reader waited for the late
  // text and took all of it.
  EXPECT_NE(body["pageText"].get<std::string>().find("Sentence number 29 of the article body."),
            std::string::npos);
  EXPECT_EQ(posted.header("authorization"), "Bearer tok-1");
}

// A settled page ends the wait as soon as it is stable, a page that never settles at the
// script's limit (with the page's timers at their pace in the hidden window), and a page that
// cannot be loaded at once with the reason. A slow site, whose head or whose page comes later
// than the script's own wait for a settled page, has the whole wait to answer; one that never
// answers ends at the time limit. With OV_IMPORTS_REAL_PACE set, the imports run at the
// program's own pace and limits and their times are printed.
TEST(ImportWindowsDesktop, ReaderWindowEndsWhenThePageSettlesOrCannotLoad) {
  run_signed_in_child_when_asked();
  if (!testing::program_exists("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  // In this mode the times are printed for a person to read, and the answers are not compared.
  const bool real = std::getenv("OV_IMPORTS_REAL_PACE") != nullptr;
  testing::TestDesktop desktop;
  std::string err;
  ASSERT_TRUE(desktop.start(err)) << err;
  const testing::TempDir& tmp = desktop.dir();
  testing::FakeService site;
  site.on("GET", "/short", testing::Reply::text(200, kShortPage, "text/html"));
  site.on("GET", "/empty", testing::Reply::text(200, kNearEmptyPage, "text/html"));
  // The connection is accepted but nothing is ever sent, not even a status line.
  site.on("GET", "/silent", testing::Reply::hang_forever());
  // The body is a readable article on purpose: the failure has to come from the status 404 and not
  // from a lack of text.
  site.on("GET", "/missing", testing::Reply::text(404, kShortPage, "text/html"));
  // Slower than the script's wait (2 s at this pace, 28 s at the program's) and quicker than the
  // time limit (8 s, 150 s).
  const int kSlowMs = real ? 35000 : 4000;
  site.on("GET", "/late-head",
          testing::Reply::text(200, kShortPage, "text/html").after_ms(kSlowMs));
  // Here the server counts as having answered long before there is a page, unlike /late-head,
  // where even the status line is late. Both must outlast the script's own wait.
  testing::Reply late_page;
  late_page.content_type = "text/html";
  late_page.streamed = true;  // the head at once, the page after the pause
  late_page.pieces = {{"", kSlowMs}, {kShortPage, 0}};
  site.on("GET", "/late-page", late_page);
  site.on("POST", "/documents/import/web", testing::Reply::json(200, {{"id", "w1"}}));
  const std::string loaded_failed = "error: [web_load_failed] the page could not be loaded: ";
  // Nothing listens on this port, so the connection is refused at once.
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/";
  struct Case {
    std::string url;
    // tick times max is the script's own wait, and limit_ms the import's. For /empty, 200 ticks of
    // 100 ms make 20 s, so the 8 s limit ends it as a timeout; 20 ticks make 2 s, so the script
    // gives up first and reports no readable text.
    int tick, max, limit_ms;
    std::string want;
    // Set for the slow pages and the silent one, to show that they were really waited for and did
    // not fail early.
    int at_least_ms = 0;  // the import may not end before this
  };
  // Ticks of 100 ms: twenty of them end in 2 s, which a hidden page's slowed timers (one a
  // second) would stretch past the 10 s limit.
  const Case cases[] = {
      {"/short", 100, 200, 8000, R"({"id":"w1"})"},
      {"/empty", 100, 200, 8000, "error: [web_timeout] the page took too long to load"},
      {"/empty", 100, 20, 10000, "error: [web_unreadable] no readable text on the page"},
      {refused, 100, 20, 10000, loaded_failed + "the site could not be reached"},
      {"/silent", 100, 20, 6000, loaded_failed + "the site did not answer", 6000},
      {"/late-head", 100, 20, 8000, R"({"id":"w1"})", kSlowMs},
      {"/late-page", 100, 20, 8000, R"({"id":"w1"})", kSlowMs},
      {"/missing", 100, 20, 10000, loaded_failed + "the site answered with the error HTTP 404"},
      {"https:" + site.base_url().substr(5) + "/short", 100, 20, 10000,
       loaded_failed + "the site could not be reached"},
  };
  Json list = Json::array();
  for (const auto& c : cases) {
    // A path is put after the site's address, and a full address is used as it is. The https case
    // swaps the five characters "http:" for "https:", so a TLS handshake meets a server that
    // speaks plain HTTP.
    std::string url = c.url[0] == '/' ? site.base_url() + c.url : c.url;
    // The program's own values: 40 ticks of 700 ms make 28 s, within a limit of 150 s.
    if (real)
      list.push_back({{"url", url}, {"tick", 700}, {"max", 40}, {"limit", 150000}});
    else
      list.push_back({{"url", url}, {"tick", c.tick}, {"max", c.max}, {"limit", c.limit_ms}});
  }
  std::string out = tmp.path() + "/report.json";
  auto env = desktop.child_env({
      {"OV_IMPORTS_TEST_OUT", out},
      {"OV_IMPORTS_TEST_LOADS", list.dump()},
      {"OV_IMPORTS_TEST_ROOT", tmp.path() + "/root"},
      {"OV_IMPORTS_TEST_API", site.base_url()},
      {"OV_IMPORTS_TEST_SITE", site.base_url()},
  });
  fs::create_directories(tmp.path() + "/root");
  testing::Child child;
  // The child runs all cases in a row, so the time allowed here has to cover their sum; at the
  // real pace that is many minutes.
  ASSERT_TRUE(testing::run_self_until_report(
      child, "ImportWindowsDesktop.ReaderWindowEndsWhenThePageSettlesOrCannotLoad", env, tmp.path(),
      out, real ? 1200s : 90s))
      << child.stderr_text() << child.stdout_text();
  EXPECT_EQ(child.wait(10s), 0);
  Json r = Json::parse(std::ifstream(out), nullptr, false);
  ASSERT_TRUE(r.is_array()) << child.stderr_text();
  // Results are matched to cases by position, so a missing one has to stop the test here.
  ASSERT_EQ(r.size(), std::size(cases));
  for (size_t i = 0; i < r.size(); ++i) {
    if (real) {
      std::printf("%-60s %8.1f s  %s\n", cases[i].url.c_str(), r[i]["ms"].get<double>() / 1000,
                  r[i]["answer"].get<std::string>().c_str());
      continue;
    }
    EXPECT_EQ(r[i]["answer"], cases[i].want) << cases[i].url << "\n" << child.stderr_text();
    // A short /late-head or /late-page time would mean that the text did not come from the delayed
    // answer.
    EXPECT_GE(r[i]["ms"].get<int>(), cases[i].at_least_ms) << cases[i].url;
    // The extra five seconds allow for opening and closing the window on a busy machine.
    EXPECT_LT(r[i]["ms"].get<int>(), cases[i].limit_ms + 5000) << cases[i].url;
  }
}

// The embedded view is shown twice and its three links are clicked. The test checks that one page
// load was enough, that only the https link reached the browser, and that the download left no
// file.
TEST(ImportWindowsDesktop, EmbeddedViewReloadsNothingKeepsNoDownloadAndHandsNewWindowsOn) {
  // The child needs no token or API address here: the view loads its page straight from the site.
  if (const char* out = std::getenv("OV_IMPORTS_TEST_OUT")) {
    set_data_root(std::getenv("OV_IMPORTS_TEST_ROOT"));
    (void)db_open("_guest");
    run_child(out, std::getenv("OV_IMPORTS_TEST_SITE"));
  }
  if (!testing::program_exists("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  testing::TestDesktop desktop;
  std::string err;
  ASSERT_TRUE(desktop.start(err)) << err;
  const testing::TempDir& tmp = desktop.dir();
  testing::FakeService site;
  site.on("GET", "/embed", testing::Reply::text(200, kEmbedPage, "text/html"));
  site.on("GET", "/file.bin",
          testing::Reply::text(200, std::string(5000, 'z'), "application/octet-stream"));
  // A home of its own, so that a kept download would land in a folder the test can look into.
  const fs::path home = tmp.path() + "/home";
  fs::create_directories(home / "Downloads");
  fs::create_directories(tmp.path() + "/root");
  fs::create_directories(tmp.path() + "/data/applications");
  fs::create_directories(tmp.path() + "/config");
  // A browser that only writes down what it was given.
  const std::string opened = tmp.path() + "/opened.txt";
  {
    std::ofstream s(tmp.path() + "/browser.sh");
    // Each start appends its first argument, so several openings would show as several lines.
    s << "#!/bin/sh\necho \"$1\" >> " << opened << "\n";
  }
  // Made executable after the stream above has closed; it could not be started otherwise.
  fs::permissions(tmp.path() + "/browser.sh", fs::perms::owner_all);
  // The %u in the Exec line is replaced by the address to open, which the script receives as $1.
  std::ofstream(tmp.path() + "/data/applications/ov-recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << tmp.path()
      << "/browser.sh "
         "%u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n";
  // Makes the recorder the default for mailto too, so a mail link that was handed on would show up
  // in the file instead of vanishing.
  std::ofstream(tmp.path() + "/config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=ov-recorder.desktop\n"
         "x-scheme-handler/https=ov-recorder.desktop\nx-scheme-handler/"
         "mailto=ov-recorder.desktop\n";
  std::string out = tmp.path() + "/report.json";
  // The temporary folders come first, so that the recorder is found before any installed browser;
  // the system folders stay for what the desktop itself needs.
  auto env = desktop.child_env({
      {"HOME", home.string()},
      {"XDG_DATA_HOME", tmp.path() + "/data"},
      {"XDG_CONFIG_HOME", tmp.path() + "/config"},
      {"XDG_DATA_DIRS", tmp.path() + "/data:/usr/local/share:/usr/share"},
      {"OV_IMPORTS_TEST_OUT", out},
      {"OV_IMPORTS_TEST_EMBED", "1"},
      {"OV_IMPORTS_TEST_ROOT", tmp.path() + "/root"},
      {"OV_IMPORTS_TEST_SITE", site.base_url()},
  });
  testing::Child child;
  ASSERT_TRUE(testing::run_self_until_report(
      child, "ImportWindowsDesktop.EmbeddedViewReloadsNothingKeepsNoDownloadAndHandsNewWindowsOn",
      env, tmp.path(), out, 90s))
      << child.stderr_text() << child.stdout_text();
  EXPECT_EQ(child.wait(10s), 0);
  Json r = Json::parse(std::ifstream(out), nullptr, false);
  ASSERT_FALSE(r.is_discarded());
  // "null" is the text of a command that succeeded without a value.
  EXPECT_EQ(r["first"], "null") << child.stderr_text();
  EXPECT_EQ(r["second"], "null");
  EXPECT_EQ(r["loaded"], true);
  EXPECT_EQ(r["closed"], "null");
  EXPECT_EQ(r["view_left"], false);
  // One page load only: the second show with the same address reloaded nothing and said
  // "finished" once more.
  EXPECT_EQ(site.count("GET", "/embed"), 1u) << child.stderr_text();
  size_t finished = 0;
  std::string title;
  for (const auto& e : r["events"]) {
    if (e["name"] == "web-embed-load" && e["payload"]["event"] == "finished") ++finished;
    // The last title wins: the page begins as "start" and is renamed by its script.
    if (e["name"] == "web-embed-title") title = e["payload"]["title"];
  }
  // One comes from the page load and one from the second show.
  EXPECT_EQ(finished, 2u) << r["events"].dump();
  // typeof gives "undefined" for a name that does not exist, so the embedded page has no bridge to
  // the application.
  EXPECT_EQ(title, "bridge:undefined");
  std::ifstream got(opened);
  std::string line, all;
  while (std::getline(got, line)) all += line + "\n";
  // An exact match, so it also proves that the mail link and the download were not passed to the
  // browser.
  EXPECT_EQ(all, "https://example.com/new\n");
  // The folder was created above because is_empty fails on a path that does not exist.
  EXPECT_TRUE(fs::is_empty(home / "Downloads"));
}

// Runs the harvester's script on a set of 60 lines, six of them equal, and compares what it sends
// with the lines in page order.
TEST(ImportWindowsDesktop, HarvesterScrollsTheSetAndSendsEachLineOnce) {
  if (const char* out = std::getenv("OV_IMPORTS_TEST_OUT")) {
    set_data_root(std::getenv("OV_IMPORTS_TEST_ROOT"));
    (void)db_open("_guest");
    run_child(out, std::getenv("OV_IMPORTS_TEST_SITE"));
  }
  if (!testing::program_exists("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  testing::TestDesktop desktop;
  std::string err;
  ASSERT_TRUE(desktop.start(err)) << err;
  const testing::TempDir& tmp = desktop.dir();
  testing::FakeService site;
  site.on("GET", "/set", testing::Reply::text(200, kSetPage, "text/html"));
  fs::create_directories(tmp.path() + "/root");
  std::string out = tmp.path() + "/report.json";
  auto env = desktop.child_env({
      {"OV_IMPORTS_TEST_OUT", out},
      {"OV_IMPORTS_TEST_QUIZLET", "1"},
      {"OV_IMPORTS_TEST_ROOT", tmp.path() + "/root"},
      {"OV_IMPORTS_TEST_SITE", site.base_url()},
  });
  testing::Child child;
  ASSERT_TRUE(testing::run_self_until_report(
      child, "ImportWindowsDesktop.HarvesterScrollsTheSetAndSendsEachLineOnce", env, tmp.path(),
      out, 90s))
      << child.stderr_text() << child.stdout_text();
  EXPECT_EQ(child.wait(10s), 0);
  Json r = Json::parse(std::ifstream(out), nullptr, false);
  // The key is there only when the import delivered; a timeout or a failed load leaves it out.
  ASSERT_TRUE(r.contains("payload")) << child.stderr_text();
  EXPECT_EQ(clean_quizlet_title(r["payload"]["title"]), "Cell Biology");
  std::string text = r["payload"]["text"];
  std::vector<std::string> lines;
  // Split by hand so that empty lines count: "a\n" gives "a" and an empty last line, which would
  // break the comparison below.
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::vector<std::string> want;
  for (int i = 0; i < 60; ++i)
    if (i % 10 != 9)
      want.push_back("Term " + std::to_string(i) + " - definition " + std::to_string(i));
  // The repeated line is at 9, 19 and so on up to 59, but should be sent once, at its first place
  // after terms 0 to 8. With 54 terms and the late line, 56 lines are expected.
  want.insert(want.begin() + 9, "Repeated line");
  // This paragraph is the last on the page and stays empty until the window has scrolled past 800
  // pixels, so its text shows that the hidden window really scrolled.
  want.push_back("Seen while scrolling");
  EXPECT_EQ(lines, want) << text;
}

}  // namespace
}  // namespace orvanta::imports
