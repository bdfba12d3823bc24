// The program built with a probe page as its UI, under Xvfb with a window manager: the page calls
// every window-shell operation the main webview is granted (and some it is not), and posts the
// answers; then the updater, fed from a local feed signed by a key made here, stages a release
// and "update-ready" reaches the page.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "app/context/access.h"
#include "app/core/json.h"
#include "testing/app/holding_server.h"
#include "testing/fake_service/fake_service.h"
#include "testing/minisign/minisign_key.h"
#include "testing/notify_bus/fake_notifications.h"
#include "testing/pdf/test_pdf_writer.h"
#include "testing/xvfb/xvfb.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Child;

int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

void write_png(const fs::path& file, int w, int h) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
  gdk_pixbuf_fill(pb, 0x3366ccff);
  ASSERT_TRUE(gdk_pixbuf_save(pb, file.c_str(), "png", nullptr, nullptr));
  g_object_unref(pb);
}

Json ok(Json v) { return Json{{"ok", std::move(v)}}; }
Json err(const std::string& e) { return Json{{"err", e}}; }

std::vector<std::string> ids_of(const Json& items) {
  std::vector<std::string> out;
  for (const auto& i : items)
    out.push_back(i["kind"] == "Predefined" ? "-" : i["id"].get<std::string>());
  return out;
}

TEST(Probe, EveryGrantedOperationAnswersAndTheUpdateReachesThePage) {
  for (const char* p : {"Xvfb", "openbox", "xdotool", "python3"})
    if (!testing::program_exists(p)) GTEST_SKIP() << p << " is not installed";
  testing::TestDesktop desktop;
  std::string why;
  ASSERT_TRUE(desktop.start(why)) << why;
  const testing::TempDir& tmp = desktop.dir();
  testing::FakeNotifications notices;
  ASSERT_TRUE(notices.start(desktop.bus_address(), why)) << why;
  fs::path home = desktop.home();
  write_png(home / "probe.png", 4, 5);

  auto env = desktop.program_env({
      {"LC_ALL", "\x01unset"},
      {"LC_MESSAGES", "\x01unset"},
      {"LANG", "de_DE.UTF-8"},
      {"APPIMAGE", "\x01unset"},
      {"OV_IPC_TRACE", "1"},
  });
  Child wm;
  ASSERT_TRUE(wm.start({"openbox", "--sm-disable"}, env, tmp.path(), "openbox"));
  ASSERT_EQ(testing::run_process({"xdotool", "mousemove", "321", "123"}, env).status, 0);

  // The feed: a release newer than ours, its package signed by a key made here.
  testing::MinisignKey key;
  const int feed_port = free_port();
  const std::string feed = "http://127.0.0.1:" + std::to_string(feed_port);
  fs::path feed_dir = fs::path(tmp.path()) / "feed";
  fs::create_directories(feed_dir / "download");
  const std::string package = "the package of release 9.9.9";
  std::ofstream(feed_dir / "pkg.deb") << package;
  Json manifest = {{"version", "9.9.9"},
                   {"notes", "probe"},
                   {"platforms",
                    {{"linux-x86_64-deb",
                      {{"url", feed + "/pkg.deb"},
                       {"signature", key.signature_b64({package.begin(), package.end()})}}},
                     {"linux-aarch64-deb",
                      {{"url", feed + "/pkg.deb"},
                       {"signature", key.signature_b64({package.begin(), package.end()})}}}}}};
  std::ofstream(feed_dir / "download/latest.json") << manifest.dump();
  env["OV_TEST_UPDATE_FEED"] = feed + "/download/latest.json";
  env["OV_TEST_UPDATE_PUBKEY"] = key.public_file_b64();
  env["OV_TEST_UPDATE_INTERVAL_S"] = "1";

  testing::FakeService reports;
  reports.on("POST", "/ops", testing::Reply::text(200, "ok"));
  reports.on("POST", "/update", testing::Reply::text(200, "ok"));
  const std::string link = "orvantahq://probe?report=" + reports.base_url();
  Child app;
  ASSERT_TRUE(app.start({OV_PROBE_BINARY, link}, env, tmp.path(), "probe"));
  ASSERT_TRUE(reports.wait_for("POST", "/ops", 1, 60s)) << app.stderr_text();
  Json out = Json::parse(reports.last("POST", "/ops").body, nullptr, false);
  ASSERT_TRUE(out.is_object()) << reports.last("POST", "/ops").body;
  ASSERT_FALSE(out.contains("failure")) << out["failure"];

  // Every granted operation was called, and none is missing from the shell.
  auto table = context::build_access_table(context::build_permission_catalogue());
  size_t granted = 0;
  for (const auto& [k, entries] : table.allowed) {
    bool main = false;
    for (const auto& e : entries)
      for (const auto& w : e.webviews) main |= w == "main";
    if (!main) continue;
    ++granted;
    std::string name = k.substr(std::string("plugin:").size());
    ASSERT_TRUE(out.contains(name)) << name << " was not called";
    if (out[name].contains("err")) {
      std::string e = out[name]["err"];
      EXPECT_EQ(e.find("is not available"), std::string::npos) << name << ": " << e;
      EXPECT_EQ(e.find("not allowed by ACL"), std::string::npos) << name << ": " << e;
    }
  }
  EXPECT_EQ(granted, 124u);

  const Json red_rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 9, 9, 128};
  const std::string acl_tail = " not allowed by ACL";
  const std::pair<const char*, Json> exact[] = {
      {"app|version", ok("1.1.33")},
      {"app|name", ok("OrvantaHQ")},
      {"app|identifier", ok("com.orvanta.desktop")},
      {"app|shell_version", ok(OV_PROJECT_VERSION)},
      {"app|bundle_type", ok(nullptr)},
      {"app|supports_multiple_windows", ok(true)},
      {"deep-link|get_current", ok(Json::array({link}))},
      {"event|emit", ok(nullptr)},
      {"events", Json::array({{{"n", 1}}, {{"n", 2}}})},
      {"window|is_visible", ok(true)},
      {"window|is_focused", ok(true)},
      {"window|title", ok("OrvantaHQ")},
      {"window|inner_size", ok({{"width", 1100}, {"height", 720}})},
      {"window|scale_factor", ok(1)},
      {"window|is_fullscreen", ok(false)},
      {"window|is_minimized", ok(false)},
      {"window|is_maximized", ok(false)},
      {"window|is_maximized#after", ok(true)},
      {"window|is_maximized#restored", ok(false)},
      {"window|is_decorated", ok(true)},
      {"window|is_resizable", ok(true)},
      {"window|is_maximizable", ok(true)},
      {"window|is_minimizable", ok(true)},
      {"window|is_closable", ok(true)},
      {"window|is_enabled", ok(true)},
      {"window|is_always_on_top", ok(false)},
      {"window|get_all_windows", ok(Json::array({"main"}))},
      {"window|cursor_position", ok({{"x", 321}, {"y", 123}})},
      {"window|activity_name", ok(nullptr)},
      {"window|scene_identifier", ok(nullptr)},
      {"window|monitor_from_point#outside", ok(nullptr)},
      {"webview|get_all_webviews", ok(Json::array({{{"label", "main"}, {"windowLabel", "main"}}}))},
      {"webview|webview_position", ok({{"x", 0}, {"y", 0}})},
      {"webview|webview_size", ok({{"width", 1100}, {"height", 720}})},
      {"path|basename", ok("b.txt")},
      {"path|dirname", ok("/a")},
      {"path|extname", ok("txt")},
      {"path|is_absolute", ok(true)},
      {"path|join", ok("a/b/c.pdf")},
      {"path|normalize", ok("/a/c")},
      {"path|resolve", ok("/x/z")},
      {"path|resolve_directory", ok((home / ".local/share/com.orvanta.desktop/logs").string())},
      {"path|resolve_directory#home", ok(home.string())},
      {"path|resolve_directory#unknown", err("unknown base directory nowhere")},
      {"path|resolve_directory#escape", err("the path must stay inside the directory")},
      {"os|exe_extension", ok("")},
      {"os|family", ok("unix")},
      {"os|locale", ok("de-DE")},
      {"os|os_type", ok("linux")},
      {"os|platform", ok("linux")},
      {"image|new#short", err("the image's RGBA data does not match its width and height")},
      {"image|size", ok({{"width", 2}, {"height", 2}})},
      {"image|rgba", ok({{"bytes", red_rgba}})},
      {"image|size#bytes", ok({{"width", 3}, {"height", 2}})},
      {"image|size#path", ok({{"width", 4}, {"height", 5}})},
      {"resources|close", ok(nullptr)},
      {"menu|get#missing", ok(nullptr)},
      {"menu|text", ok("Alpha")},
      {"menu|text#after", ok("Alpha 2")},
      {"menu|is_enabled", ok(true)},
      {"menu|is_enabled#after", ok(false)},
      {"menu|set_accelerator", ok(nullptr)},
      {"menu|set_accelerator#bad", err("invalid accelerator Control+Nonsense+")},
      {"menu|is_checked", ok(true)},
      {"menu|is_checked#after", ok(false)},
      {"menu|is_checked#plain", err("the item is not a check item")},
      {"menu|set_icon", ok(nullptr)},
      {"menu|set_as_window_menu", ok(nullptr)},
      {"menu|set_as_app_menu", ok(nullptr)},
      {"menu|set_as_windows_menu_for_nsapp", ok(nullptr)},
      {"menu|set_as_help_menu_for_nsapp", ok(nullptr)},
      {"menu|popup", ok(nullptr)},
      {"tray|new#twice", err("a tray icon with the id probe-tray exists")},
      {"tray|get_by_id#missing", ok(nullptr)},
      {"tray|remove_by_id", ok(nullptr)},
      {"tray|get_by_id#after", ok(nullptr)},
      {"notification|is_permission_granted", ok(true)},
      {"notification|request_permission", ok("granted")},
      {"notification|permission_state", ok("granted")},
      {"notification|check_permissions", ok("granted")},
      {"notification|list_channels",
       ok(Json::array({{{"id", "probe-ch"}, {"name", "Probe"}, {"importance", 4}}}))},
      {"notification|list_channels#after", ok(Json::array())},
      {"notification|get_pending", ok(Json::array())},
      {"notification|notify#scheduled",
       err("scheduled notifications are not supported on this desktop")},
      {"notification|notify#no_channel", err("no notification channel gone")},
      {"opener|open_url", err("Not allowed to open url file:///etc/passwd")},
      {"opener|reveal_item_in_dir", err("an absolute path is required")},
      {"updater|download", err("updates are installed with install_update_and_restart")},
      {"event#bare", err("Command plugin:event" + acl_tail)},
  };
  for (const auto& [k, want] : exact) EXPECT_EQ(out[k], want) << k;
  // Setters answer null.
  for (const char* k : {"app|register_listener",
                        "app|remove_listener",
                        "event|listen",
                        "event|emit_to",
                        "event|unlisten",
                        "window|show",
                        "window|set_focus",
                        "window|internal_toggle_maximize",
                        "menu|append",
                        "menu|prepend",
                        "menu|insert",
                        "menu|remove",
                        "menu|set_text",
                        "menu|set_enabled",
                        "menu|set_checked",
                        "tray|set_icon",
                        "tray|set_menu",
                        "tray|set_tooltip",
                        "tray|set_title",
                        "tray|set_visible",
                        "tray|set_temp_dir_path",
                        "tray|set_icon_as_template",
                        "tray|set_icon_with_as_template",
                        "tray|set_show_menu_on_left_click",
                        "notification|create_channel",
                        "notification|register_action_types",
                        "notification|register_listener",
                        "notification|remove_active",
                        "notification|cancel",
                        "notification|delete_channel"})
    EXPECT_EQ(out[k], ok(nullptr)) << k;
  for (const char* k :
       {"window|set_title", "window|close", "window|hide", "dialog|open", "dialog|message",
        "dialog|save", "os|hostname", "opener|open_path", "webview|print", "app|app_hide"}) {
    std::string tag = std::string(k) + "#refused";
    EXPECT_EQ(out[tag], err("Command plugin:" + std::string(k) + acl_tail)) << k;
  }

  // Monitors of the 1600 x 1200 screen.
  for (const char* k :
       {"window|current_monitor", "window|primary_monitor", "window|monitor_from_point"}) {
    const Json& m = out[k]["ok"];
    EXPECT_EQ(m["size"], (Json{{"width", 1600}, {"height", 1200}})) << k;
    EXPECT_EQ(m["position"], (Json{{"x", 0}, {"y", 0}})) << k;
    EXPECT_EQ(m["scaleFactor"], 1) << k;
  }
  ASSERT_EQ(out["window|available_monitors"]["ok"].size(), 1u);
  EXPECT_EQ(out["window|available_monitors"]["ok"][0], out["window|current_monitor"]["ok"]);
  EXPECT_EQ(out["window|theme"]["ok"].is_string(), true);
  // The window manager's frame lies around the content: above it and at least as wide.
  const Json &inner = out["window|inner_position"]["ok"],
             &outer = out["window|outer_position"]["ok"];
  const Json& outer_size = out["window|outer_size"]["ok"];
  EXPECT_LT(outer["y"].get<int>(), inner["y"].get<int>());
  EXPECT_LE(outer["x"].get<int>(), inner["x"].get<int>());
  EXPECT_GT(outer_size["height"].get<int>(), 720);
  EXPECT_GE(outer_size["width"].get<int>(), 1100);
  // The feed is not up yet when the page asks: the check asks it, and says why it failed.
  EXPECT_EQ(out["updater|check"]["err"].get<std::string>().rfind("check failed: ", 0), 0u)
      << out["updater|check"];
  for (const char* k : {"updater|download_and_install", "updater|install"})
    EXPECT_EQ(out[k], out["updater|download"]) << k;
  for (const char* k : {"os|arch", "os|version"}) EXPECT_TRUE(out[k]["ok"].is_string()) << k;

  // Images and menus by resource number.
  for (const char* k : {"image|new", "image|from_bytes", "image|from_path"})
    EXPECT_TRUE(out[k]["ok"].is_number_unsigned()) << k;
  EXPECT_EQ(out["image|size#closed"],
            err("resource id " + out["image|from_path"]["ok"].dump() + " not found"));
  EXPECT_EQ(out["image|from_bytes#garbage"]["err"].get<std::string>().rfind(
                "the image cannot be read: ", 0),
            0u);
  EXPECT_EQ(out["menu|new"]["ok"]["id"], "probe-menu");
  EXPECT_EQ(out["menu|new"]["ok"]["kind"], "Menu");
  EXPECT_EQ(ids_of(out["menu|items"]["ok"]),
            (std::vector<std::string>{"alpha", "check", "-", "sub"}));
  EXPECT_EQ(out["menu|items"]["ok"][1]["kind"], "Check");
  EXPECT_EQ(out["menu|items"]["ok"][3]["kind"], "Submenu");
  EXPECT_EQ(out["menu|get"]["ok"]["id"], "deep");
  EXPECT_EQ(out["menu|remove_at"]["ok"]["id"], "first");
  EXPECT_EQ(ids_of(out["menu|items#after"]["ok"]),
            (std::vector<std::string>{"second", "alpha", "check", "-", "sub"}));
  EXPECT_EQ(out["menu|create_default"]["ok"]["kind"], "Menu");
  ASSERT_EQ(out["menu|items#default"]["ok"].size(), 5u);
  for (const auto& i : out["menu|items#default"]["ok"]) EXPECT_EQ(i["kind"], "Submenu");
  EXPECT_EQ(out["menu|set_as_window_menu#again"]["ok"]["id"], "probe-menu");
  EXPECT_EQ(out["tray|new"]["ok"]["id"], "probe-tray");
  EXPECT_EQ(out["tray|get_by_id"]["ok"], out["tray|new"]["ok"]["rid"]);
  bool icon_written = false;
  for (const auto& f : fs::directory_iterator(home / "tray-icons"))
    icon_written |= f.path().extension() == ".png";
  EXPECT_TRUE(icon_written);

  // Notifications reached the desktop's service; the one removed is no longer active.
  std::vector<std::string> summaries;
  for (const auto& n : notices.shown()) summaries.push_back(n["summary"]);
  EXPECT_EQ(summaries,
            (std::vector<std::string>{"Probe one", "Probe two", "Probe three", "Probe four"}));
  EXPECT_TRUE(out["notification|notify"]["ok"].is_number_integer());
  EXPECT_EQ(out["notification|batch"]["ok"].size(), 2u);
  EXPECT_EQ(out["notification|get_active"]["ok"].size(), 4u);
  std::vector<std::string> active;
  for (const auto& n : out["notification|get_active#after"]["ok"]) active.push_back(n["title"]);
  EXPECT_EQ(active, (std::vector<std::string>{"Probe two", "Probe three", "Probe four"}));

  // The updater: the feed comes up now; the next check stages the release and tells the page.
  Child feed_server;
  ASSERT_TRUE(feed_server.start({"python3", "-m", "http.server", std::to_string(feed_port),
                                 "--bind", "127.0.0.1", "--directory", feed_dir.string()},
                                env, tmp.path(), "feed"));
  ASSERT_TRUE(reports.wait_for("POST", "/update", 1, 60s)) << app.stderr_text();
  EXPECT_EQ(Json::parse(reports.last("POST", "/update").body, nullptr, false),
            (Json{{"version", "9.9.9"}}));
  EXPECT_NE(app.stderr_text().find("[updater] 9.9.9 staged"), std::string::npos)
      << app.stderr_text();
  app.kill_now();
}

// The states ("R", "S", ...) of this process's threads named `comm`, one per thread.
std::vector<char> thread_states(pid_t pid, const std::string& comm) {
  std::vector<char> out;
  std::error_code ec;
  for (const auto& t :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::string name, stat;
    std::getline(std::ifstream(t.path() / "comm"), name);
    std::getline(std::ifstream(t.path() / "stat"), stat);
    auto close = stat.rfind(')');
    if (name == comm && close != std::string::npos && close + 2 < stat.size())
      out.push_back(stat[close + 2]);
  }
  return out;
}

// The processor time of this process's one thread named `comm` so far, from the scheduler's
// own account; none without such a thread.
std::optional<std::chrono::nanoseconds> thread_cpu(pid_t pid, const std::string& comm) {
  std::error_code ec;
  for (const auto& t :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::string name;
    std::getline(std::ifstream(t.path() / "comm"), name);
    if (name != comm) continue;
    long long ns = -1;
    std::ifstream(t.path() / "schedstat") >> ns;
    if (ns >= 0) return std::chrono::nanoseconds(ns);
    // Without scheduler statistics: user and system time in clock ticks.
    std::string stat;
    std::getline(std::ifstream(t.path() / "stat"), stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stoll(field);
      if (i == 15) stime = std::stoll(field);
    }
    return std::chrono::nanoseconds((utime + stime) * (1'000'000'000LL / ::sysconf(_SC_CLK_TCK)));
  }
  return std::nullopt;
}

// How many mappings of body blocks (shared memory the shell writes) the processes that this
// one started hold: the web process's share of bodies that bypassed the engine's loader.
std::size_t child_body_mappings(pid_t parent) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& p : fs::directory_iterator("/proc", ec)) {
    std::string stat;
    std::getline(std::ifstream(p.path() / "stat"), stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    if (!(in >> state >> ppid) || ppid != parent) continue;
    std::ifstream maps(p.path() / "maps");
    for (std::string line; std::getline(maps, line);)
      n += line.find("/memfd:orvanta-body") != std::string::npos;
  }
  return n;
}

// In the window: the page sends 1,000 calls that the service holds, then local commands, which
// answer while every held call has reached the service; each held call is answered once the
// service answers.
TEST(Probe, LocalCommandsAnswerWhileTheServiceHoldsAThousandCalls) {
  if (!testing::program_exists("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  testing::TestDesktop desktop;
  std::string why;
  ASSERT_TRUE(desktop.start(why)) << why;
  testing::FakeService site;
  for (const char* route : {"/slow", "/held"})
    site.on("POST", route, testing::Reply::text(200, "ok"));
  testutil::HoldingServer held(60s);
  // Started as a desktop session starts programs: with a soft limit of 1,024 open files.
  Child app;
  ASSERT_TRUE(app.start(
      {"/bin/sh", "-c", "ulimit -Sn 1024 && exec \"$0\" \"$1\"", OV_PROBE_BINARY,
       "orvantahq://probe?report=" + site.base_url() + "&slow=1000&api=" + held.base_url()},
      desktop.program_env({{"OV_UPDATE_CHECK", "0"}}), desktop.dir().path(), "probe"));
  ASSERT_TRUE(site.wait_for("POST", "/slow", 1, 60s)) << app.stderr_text();
  const Json local = Json::parse(site.last("POST", "/slow").body, nullptr, false);
  std::printf("local commands with 1,000 held calls in flight: %s\n", local.dump().c_str());
  for (const char* name : {"device_id", "db_courses", "db_terms"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(local.contains(name) && local[name].contains("ms")) << local.dump();
    // Far below the service's hold (before, these waited for the held calls' time-out); the
    // figure itself is bench/invoke's.
    EXPECT_LT(local[name]["ms"].get<double>(), 5000.0);
  }
  EXPECT_TRUE(held.wait_received(1000, 20s)) << held.received() << " of 1000 calls were sent";
  held.release();
  ASSERT_TRUE(site.wait_for("POST", "/held", 1, 30s)) << app.stderr_text();
  // Each held call got the service's answer once it came.
  const Json answers = Json::parse(site.last("POST", "/held").body, nullptr, false);
  EXPECT_EQ(answers.value("answered", 0), 1000) << answers.dump();
  EXPECT_EQ(answers.value("failed", -1), 0) << answers.dump();
}

// The program's main page fetches page 1 of a document through "ovraster" and reads its size
// and length, then 16 MiB bodies of both schemes (a page raster and a whole file), checked byte
// for byte, the raster again once the file has come while the page still holds it; a page window
// fetching the same raster is refused. The collector thread of the session takes next to no
// processor time while the session is idle and is gone once the page closes the session.
TEST(Probe, PageRastersReachOnlyTheMainWebview) {
  if (!testing::program_exists("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  testing::TempDir tmp;
  testing::XvfbServer xvfb;
  testing::SessionBus bus;
  std::string why;
  ASSERT_TRUE(xvfb.start(why)) << why;
  ASSERT_TRUE(bus.start(why)) << why;
  fs::path home = fs::path(tmp.path()) / "home";
  fs::path data = home / ".local/share/com.orvanta.desktop";
  fs::create_directories(data);
  fs::create_directories(fs::path(tmp.path()) / "run");
  fs::permissions(fs::path(tmp.path()) / "run", fs::perms::owner_all);
  {
    folaria::syntax::testing::PdfWriter w;
    w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.object(2, "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>");
    w.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>");
    w.stream(4, "", "0 0 1 rg 0 0 306 792 re f");
    w.object(5, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1024 1024] /Contents 6 0 R >>");
    w.stream(6, "", "0 0 1 rg 0 0 512 1024 re f");
    w.xref_table(" /Root 1 0 R");
    std::ofstream(data / "doc.pdf", std::ios::binary) << w.bytes();
  }
  {
    // 16 MiB whose bytes tell their offsets apart.
    std::vector<char> bytes(16u << 20);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + (i >> 12));
    std::ofstream(data / "big.bin", std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Out of the page cache: a file that is not all in memory is read whole before its reply.
    const int fd = ::open((data / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
  testing::FakeService site;
  for (const char* route : {"/raster", "/import", "/closed"})
    site.on("POST", route, testing::Reply::text(200, "ok"));
  std::atomic<bool> close_now{false};
  const testing::Reply
      wait = testing::Reply::text(200, "wait").with_header("Access-Control-Allow-Origin", "*"),
      close = testing::Reply::text(200, "close").with_header("Access-Control-Allow-Origin", "*");
  site.on("GET", "/go", [&](const testing::RecordedRequest&) { return close_now ? close : wait; });
  site.on("GET", "/import-page",
          testing::Reply::text(200, R"HTML(<!doctype html><title>p</title>
<script>
const id = new URLSearchParams(location.search).get('id');
fetch('ovraster://localhost/' + id + '/1/65536')
  .then((r) => r.arrayBuffer().then((b) => ({ status: r.status, length: b.byteLength })),
        (e) => ({ error: String(e) }))
  .then((v) => fetch('/import', { method: 'POST', body: JSON.stringify(v) }));
</script>)HTML",
                               "text/html"));
  std::map<std::string, std::string> env = {
      {"HOME", home.string()},
      {"XDG_DATA_HOME", "\x01unset"},
      {"XDG_CONFIG_HOME", "\x01unset"},
      {"XDG_CACHE_HOME", "\x01unset"},
      {"XDG_RUNTIME_DIR", tmp.path() + "/run"},
      {"DISPLAY", xvfb.display()},
      {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
      {"GDK_BACKEND", "x11"},
      {"NO_AT_BRIDGE", "1"},
      {"OV_UPDATE_CHECK", "0"},
      {"OV_RASTER_MACHINE", "16x8"},
      {"OV_TEST_LOOPBACK_PAGES", "1"},
      {"LIBGL_ALWAYS_SOFTWARE", "1"},
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
      {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
  };
  const std::string link = "orvantahq://probe?report=" + site.base_url() +
                           "&pdf=" + (data / "doc.pdf").string() +
                           "&file=" + (data / "big.bin").string();
  // What the page sees of each answer, the same through fetch() (served in shared memory) and
  // through XMLHttpRequest (served by the scheme): refusals are refused alike, and an answer
  // that does not allow the page's origin fails the same way.
  const Json failed = {{"failed", "TypeError"}};
  auto seen = [](int status, Json headers, int length, const std::string& text) {
    return Json{{"status", status}, {"headers", headers}, {"length", length}, {"text", text}};
  };
  const Json refused_raster = {
      {"content-type", "application/octet-stream"}, {"x-w", "0"}, {"x-h", "0"}};
  Json cases;
  for (const auto& [name, want] : std::vector<std::pair<std::string, Json>>{
           {"raster_page_0", seen(400, refused_raster, 0, "")},
           {"raster_no_document", seen(500, refused_raster, 16, "no such document")},
           {"raster_small",
            seen(200, {{"content-type", "application/octet-stream"}, {"x-w", "30"}, {"x-h", "40"}},
                 4800, "????????????????????????????????????????")},
           {"file_range", seen(206,
                               {{"content-type", "application/octet-stream"},
                                {"content-range", "bytes 4096-4105/16777216"}},
                               10, "?????$+29@")},
           {"file_range_unsatisfiable", failed},
           {"file_outside", failed},
           {"file_dot_dot", failed},
           {"file_missing", failed},
           {"file_bad_encoding", failed},
       })
    cases[name] = {{"fetch", want}, {"scheme", want}};
  Child app;
  ASSERT_TRUE(app.start({OV_PROBE_BINARY, link}, env, tmp.path(), "probe"));
  ASSERT_TRUE(site.wait_for("POST", "/raster", 1, 60s)) << app.stderr_text();
  EXPECT_EQ(Json::parse(site.last("POST", "/raster").body, nullptr, false),
            (Json{{"main",
                   {{"status", 200},
                    {"w", "612"},
                    {"h", "792"},
                    {"length", 1938816},
                    // The pixels themselves reach the page: blue at the left, white at the right.
                    {"first", {0, 0, 255, 255}},
                    {"last", {255, 255, 255, 255}}}},
                  {"big_raster",
                   {{"status", 200},
                    {"w", "2048"},
                    {"h", "2048"},
                    {"length", 16 << 20},
                    {"wrong_pixels", 0},
                    {"wrong_pixels_later", 0}}},
                  {"file_whole", {{"status", 200}, {"length", 16 << 20}, {"wrong_bytes", 0}}},
                  {"cases", cases}}));
  // The 16 MiB bodies came to the page in blocks of shared memory, not through the loader.
  EXPECT_GT(child_body_mappings(app.pid()), 0u);
  ASSERT_TRUE(site.wait_for("POST", "/import", 1, 60s)) << app.stderr_text();
  EXPECT_EQ(Json::parse(site.last("POST", "/import").body, nullptr, false),
            (Json{{"status", 403}, {"length", 0}}));

  // The page closes the session when told; until then the session stays idle, and its
  // collector takes (next to) no processor time: it sleeps until there is work. Processor time
  // does not depend on how loaded the machine is; a polling collector spends several percent
  // of a core.
  ASSERT_EQ(thread_states(app.pid(), "pdf-raster-coll").size(), 1u);
  const auto cpu_before = thread_cpu(app.pid(), "pdf-raster-coll");
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  const auto cpu_after = thread_cpu(app.pid(), "pdf-raster-coll");
  const auto wall = std::chrono::steady_clock::now() - wall_before;
  ASSERT_TRUE(cpu_before && cpu_after);
  std::printf("idle collector: %.3f %% of a core\n",
              100.0 * double((*cpu_after - *cpu_before).count()) / double(wall.count()));
  EXPECT_LT(double((*cpu_after - *cpu_before).count()), 0.02 * double(wall.count()))
      << "an idle collector takes under 2% of a core";
  close_now = true;
  ASSERT_TRUE(site.wait_for("POST", "/closed", 1, 30s)) << app.stderr_text();
  EXPECT_TRUE(
      testing::wait_until([&] { return thread_states(app.pid(), "pdf-raster-coll").empty(); }, 10s))
      << "the collector ends after the close";
}

}  // namespace
}  // namespace orvanta
