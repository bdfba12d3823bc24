// The core groups' operations (app, event, window, webview and path) answer each case as the row
// says, in a shell with no window yet: the app's details, the event checks, the windows not
// found, and the paths and base directories under XDG folders of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "app/context/app_context.h"
#include "app/shell/app_impl.h"
#include "testing/xvfb/xvfb.h"

namespace orvanta::shell {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One call and its expected answer. The answer is parsed after its placeholders are filled in and
// compared as JSON, so spacing and key order do not matter.
struct CoreCase {
  const char* op;
  const char* args;     // JSON
  const char* answer;   // {"ok": value} or {"err": text}; @S@ is the scratch folder, @ID@ the
                        // app's identifier, @NAME@ its name, @VERSION@ its version
  bool remote = false;  // from an outside page
};

// The rows run in this order against one App, and answers are matched to rows by index. Path rows
// show how parts combine: resolving "/a/b", "../c" and "./d/" goes through /a/b and /a/c to
// /a/c/d, while joining "a", "b", "/c" and 3 expects the absolute part to start over and the
// number to be passed over, giving "/c".
constexpr CoreCase kCoreCases[] = {
    {"plugin:app|name", "{}", R"({"ok":"@NAME@"})"},
    {"plugin:app|version", "{}", R"({"ok":"@VERSION@"})"},
    {"plugin:app|identifier", "{}", R"({"ok":"@ID@"})"},
    {"plugin:app|supports_multiple_windows", "{}", R"({"ok":true})"},
    {"plugin:app|bundle_type", "{}", R"({"ok":null})"},
    {"plugin:app|register_listener", R"({"event":"x"})", R"({"ok":null})"},
    {"plugin:app|remove_listener", R"({"event":"x"})", R"({"ok":null})"},
    // events
    {"plugin:event|listen", "{}", R"({"err":"an event name is required"})"},
    {"plugin:event|listen", R"({"event":"x"})", R"({"err":"webview not found"})"},
    {"plugin:event|unlisten", "{}", R"({"err":"an event name is required"})"},
    {"plugin:event|unlisten", R"({"event":"x"})", R"({"err":"webview not found"})"},
    {"plugin:event|emit", "{}", R"({"err":"an event name is required"})"},
    {"plugin:event|emit", R"({"event":"x","payload":1})", R"({"ok":null})"},
    {"plugin:event|emit", R"({"event":"file-opened"})",
     R"({"err":"event file-opened is not allowed"})", true},
    {"plugin:event|emit", R"({"event":"web-page-extract","payload":{}})", R"({"ok":null})", true},
    {"plugin:event|emit_to", R"({"event":"x"})",
     R"({"err":"an event name and a target are required"})"},
    {"plugin:event|emit_to", R"({"event":"x","target":"main"})", R"({"ok":null})"},
    // windows and webviews, none made yet
    {"plugin:window|get_all_windows", "{}", R"({"ok":[]})"},
    {"plugin:window|title", R"({"label":"nowhere"})", R"({"err":"window not found"})"},
    {"plugin:webview|get_all_webviews", "{}", R"({"ok":[]})"},
    {"plugin:webview|internal_toggle_devtools", "{}", R"({"err":"webview not found"})"},
    // paths
    {"plugin:path|basename", R"({"path":"/a/b.txt"})", R"({"ok":"b.txt"})"},
    {"plugin:path|dirname", R"({"path":"/a/b.txt"})", R"({"ok":"/a"})"},
    {"plugin:path|extname", R"({"path":"/a/b.tar.gz"})", R"({"ok":"gz"})"},
    {"plugin:path|extname", R"({"path":"/a/b"})", R"({"ok":""})"},
    {"plugin:path|is_absolute", R"({"path":"a/b"})", R"({"ok":false})"},
    {"plugin:path|is_absolute", R"({"path":"/a"})", R"({"ok":true})"},
    {"plugin:path|normalize", R"({"path":"/a/./b/../c"})", R"({"ok":"/a/c"})"},
    {"plugin:path|resolve", R"({"paths":["/a/b","../c","./d/"]})", R"({"ok":"/a/c/d"})"},
    {"plugin:path|resolve", R"({"paths":["x",""]})", R"({"ok":"@S@/x"})"},
    {"plugin:path|join", R"({"paths":["a","b"]})", R"({"ok":"a/b"})"},
    {"plugin:path|join", R"({"paths":["a","b","/c",3]})", R"({"ok":"/c"})"},
    {"plugin:path|resolve_directory", R"({"directory":"cache"})", R"({"ok":"@S@/cache"})"},
    {"plugin:path|resolve_directory", R"({"directory":"config"})", R"({"ok":"@S@/cfg"})"},
    {"plugin:path|resolve_directory", R"({"directory":"data"})", R"({"ok":"@S@/data"})"},
    {"plugin:path|resolve_directory", R"({"directory":"localData"})", R"({"ok":"@S@/data"})"},
    {"plugin:path|resolve_directory", R"({"directory":"font"})", R"({"ok":"@S@/data/fonts"})"},
    {"plugin:path|resolve_directory", R"({"directory":"home"})", R"({"ok":"@S@/home"})"},
    {"plugin:path|resolve_directory", R"({"directory":"executable"})",
     R"({"ok":"@S@/home/.local/bin"})"},
    {"plugin:path|resolve_directory", R"({"directory":"temp"})", R"({"ok":"@S@/tmp"})"},
    {"plugin:path|resolve_directory", R"({"directory":"runtime"})", R"({"ok":"@S@/run"})"},
    {"plugin:path|resolve_directory", R"({"directory":"desktop"})", R"({"ok":"@S@/home/Desktop"})"},
    {"plugin:path|resolve_directory", R"({"directory":"document"})",
     R"({"err":"the base directory document is not available"})"},
    {"plugin:path|resolve_directory", R"({"directory":"appConfig"})", R"({"ok":"@S@/cfg/@ID@"})"},
    {"plugin:path|resolve_directory", R"({"directory":"appData"})", R"({"ok":"@S@/data/@ID@"})"},
    {"plugin:path|resolve_directory", R"({"directory":"appLocalData"})",
     R"({"ok":"@S@/data/@ID@"})"},
    {"plugin:path|resolve_directory", R"({"directory":"appCache"})", R"({"ok":"@S@/cache/@ID@"})"},
    {"plugin:path|resolve_directory", R"({"directory":"appLog"})",
     R"({"ok":"@S@/data/@ID@/logs"})"},
    {"plugin:path|resolve_directory", R"({"directory":"appData","path":"x/./y"})",
     R"({"ok":"@S@/data/@ID@/x/y"})"},
    {"plugin:path|resolve_directory", R"({"directory":"appData","path":"/x"})",
     R"({"err":"the path must be relative to the directory"})"},
    {"plugin:path|resolve_directory", R"({"directory":"appData","path":"a/../../b"})",
     R"({"err":"the path must stay inside the directory"})"},
    {"plugin:path|resolve_directory", R"({"directory":"nowhere"})",
     R"({"err":"unknown base directory nowhere"})"},
};

// Every window query, asked before any window exists.
constexpr const char* kWindowQueries[] = {"show",           "set_focus",
                                          "is_visible",     "is_fullscreen",
                                          "is_minimized",   "is_maximized",
                                          "is_focused",     "is_decorated",
                                          "is_resizable",   "is_closable",
                                          "is_maximizable", "is_minimizable",
                                          "is_enabled",     "is_always_on_top",
                                          "title",          "scale_factor",
                                          "inner_size",     "outer_size",
                                          "inner_position", "outer_position",
                                          "theme",          "internal_toggle_maximize"};

// Replaces each occurrence, going on after the inserted text, so a replacement that contains the
// pattern is not replaced again. "@S@/x" with "/t" for "@S@" gives "/t/x". The pattern must not be
// empty, since that matches at every position and the loop would not end.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Runs one operation as the application would, straight from the operations map, and turns its
// result into the {"ok"} or {"err"} form of the rows.
Json core_answer(App& app, const std::string& op, const std::string& args, bool remote) {
  const Json a = Json::parse(args);
  CallerOrigin origin;
  // The origin's first field is local, so false makes the caller an outside page.
  if (remote) origin = CallerOrigin{false, "https://example.com/"};
  auto& ops = app.impl().operations;
  auto it = ops.find(op);
  // This plain string, like "unanswered" below, equals no row's object, so an operation that is
  // missing or does not reply fails its comparison with a readable text.
  if (it == ops.end()) return "no such operation";
  Json answer = "unanswered";
  // The caller is named "main" for both window and webview, and neither exists. That is why
  // listening answers "webview not found" and a window query without a label answers "window not
  // found". The callback writes to a local by reference, so the operation has to reply before this
  // function returns.
  it->second(OpCall{app, "main", "main", origin, a}, [&answer](CommandResult r) {
    answer = r.is_error() ? Json{{"err", r.error_text()}} : Json{{"ok", r.json()}};
  });
  return answer;
}

// The child: every case in order, then the window queries and the shell's version.
[[noreturn]] void run_core_cases(const std::string& out) {
  // An empty table is enough, as no case loads a page.
  static const context::AssetTable no_assets{};
  Builder b;
  b.args({"core-operations-test"});
  auto built = b.build(context::build_app_context(no_assets));
  // A status of its own for a failed build; the parent expects 0. _Exit ends the process at once,
  // without running destructors or returning to the test framework.
  if (!built) std::_Exit(3);
  App& app = **built;
  // The row resolving "x" and "" has no absolute part and is expected under the working directory,
  // so that directory must be the scratch folder.
  fs::current_path(fs::path(out).parent_path());  // the scratch folder, for relative paths
  Json report{{"answers", Json::array()}, {"windows", Json::object()}, {"ops", Json::array()}};
  // The registered names go into the report so that the parent can check that none lacks a case.
  for (const auto& [name, op] : app.impl().operations) report["ops"].push_back(name);
  for (const auto& c : kCoreCases)
    report["answers"].push_back(core_answer(app, c.op, c.args, c.remote));
  // These run with empty arguments, so each falls back to the caller's window, "main".
  for (const char* q : kWindowQueries)
    report["windows"][q] = core_answer(app, std::string("plugin:window|") + q, "{}", false);
  // Kept out of the table because the version is not part of the configuration the placeholders
  // come from; the parent checks only that it is a non-empty string.
  report["shell_version"] = core_answer(app, "plugin:app|shell_version", "{}", false);
  // The report is written under another name and then renamed, so the parent, which waits for the
  // final name, cannot read half a file. The temporary stream closes at the end of this statement,
  // which puts the whole text in the file before the rename and before _Exit, which would not
  // flush it.
  std::ofstream(out + ".part") << report.dump();
  fs::rename(out + ".part", out);
  std::_Exit(0);
}

// Runs in two processes. The parent starts a virtual display and this same test again with
// OV_CORE_OPS_TEST_OUT set; the child sees the variable, writes its answers to that file and
// exits, and the parent compares them.
TEST(ShellCoreOperations, EachCaseAnswersAsItsRowSays) {
  // Has to come first: the child does not return from this call, so it neither starts a display
  // nor launches a further child.
  if (const char* out = std::getenv("OV_CORE_OPS_TEST_OUT")) run_core_cases(out);
  if (!testing::program_exists("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  testing::TestDesktop desktop;
  std::string err;
  ASSERT_TRUE(desktop.start(err)) << err;
  const std::string s = desktop.dir().path();
  // The runtime folder "run" is not made here, nor are the Desktop and fonts folders; their rows
  // expect a path all the same, so resolving a directory must not depend on its existence.
  for (const char* d : {"home", "cfg", "data", "cache", "tmp"}) fs::create_directories(s + "/" + d);
  const std::string out = s + "/answers.json";
  testing::Child child;
  // The child's environment points HOME, the XDG folders and TMPDIR into the scratch folder, so
  // the answers do not depend on the user's own set-up. APPIMAGE is emptied so that bundle_type
  // answers null even when the tests are started from an AppImage.
  ASSERT_TRUE(testing::run_self_until_report(child,
                                             "ShellCoreOperations.EachCaseAnswersAsItsRowSays",
                                             desktop.child_env({{"OV_CORE_OPS_TEST_OUT", out},
                                                                {"HOME", s + "/home"},
                                                                {"XDG_CONFIG_HOME", s + "/cfg"},
                                                                {"XDG_DATA_HOME", s + "/data"},
                                                                {"XDG_CACHE_HOME", s + "/cache"},
                                                                {"XDG_RUNTIME_DIR", s + "/run"},
                                                                {"TMPDIR", s + "/tmp"},
                                                                {"APPIMAGE", ""}}),
                                             s, out, 40s))
      << child.stderr_text();
  EXPECT_EQ(child.wait(10s), 0);
  // Parsing with exceptions off turns a damaged report into a discarded value, which the next line
  // reports as a test failure.
  const Json r = Json::parse(std::ifstream(out), nullptr, false);
  ASSERT_FALSE(r.is_discarded());
  static const context::AssetTable no_assets{};
  // The expected name, version and identifier come from the same configuration the child builds,
  // so changing them there needs no change to the rows.
  const auto config = context::build_app_context(no_assets).config;
  // Symbolic links are resolved because the child's working directory, seen in the row with a
  // relative path, is reported in that form.
  const std::string scratch = fs::canonical(s).string();
  const Json& answers = r["answers"];
  // Must hold before the loop, which uses an index into the answers to read kCoreCases.
  ASSERT_EQ(answers.size(), std::size(kCoreCases));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto& c = kCoreCases[i];
    // The placeholders are filled in on a copy of the text, before it is parsed.
    std::string want = replaced(c.answer, "@S@", scratch);
    want = replaced(want, "@ID@", config.identifier);
    want = replaced(want, "@NAME@", config.product_name);
    want = replaced(want, "@VERSION@", config.version);
    EXPECT_EQ(answers[i], Json::parse(want)) << "row " << i << ": " << c.op << " " << c.args;
  }
  for (const char* q : kWindowQueries)
    EXPECT_EQ(r["windows"][q], (Json{{"err", "window not found"}})) << q;
  ASSERT_TRUE(r["shell_version"]["ok"].is_string()) << r["shell_version"];
  EXPECT_FALSE(r["shell_version"]["ok"].get<std::string>().empty());
  // Every operation of the core groups is among the rows or the window queries.
  std::set<std::string> covered = {"plugin:app|shell_version"};
  // The screen queries are a group of their own (screen.cpp).
  for (const char* q :
       {"window|activity_name", "window|available_monitors", "window|current_monitor",
        "window|cursor_position", "window|monitor_from_point", "window|primary_monitor",
        "window|scene_identifier", "webview|webview_position", "webview|webview_size"})
    covered.insert(std::string("plugin:") + q);
  // Several rows may name the same operation, such as the many for resolve_directory; the set
  // keeps it once.
  for (const auto& c : kCoreCases) covered.insert(c.op);
  for (const char* q : kWindowQueries) covered.insert(std::string("plugin:window|") + q);
  // Keeps the names that begin with one of the five group prefixes; operations of other groups,
  // which the same map also holds, are left out of the comparison.
  std::set<std::string> core;
  for (const std::string name : r["ops"])
    for (const char* g :
         {"plugin:app|", "plugin:event|", "plugin:window|", "plugin:webview|", "plugin:path|"})
      if (name.rfind(g, 0) == 0) core.insert(name);
  // Equality checks both ways: a newly registered operation without a case fails here, and so does
  // a case or listed screen query whose operation is no longer registered.
  EXPECT_EQ(core, covered);
}

}  // namespace
}  // namespace orvanta::shell
