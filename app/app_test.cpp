// The real program under Xvfb: the packed UI loads, its script invokes commands through the IPC
// bridge, and the main window keeps its size rules and hides on close.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "testing/fake_service/fake_service.h"
#include "testing/xvfb/xvfb.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using testing::Child;
namespace fs = std::filesystem;

// A file that is missing or cannot be opened gives an empty string instead of an error, so a
// comparison against expected content fails with both texts shown.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// GoogleTest builds a new fixture object for each test, so each gets its own TestDesktop with its
// own home and temporary directory, and no state carries over between tests. A skip or a failed
// assertion in SetUp keeps the test body from running.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::program_exists("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    std::string err;
    ASSERT_TRUE(desktop_.start(err)) << err;
    home_ = desktop_.home();
  }

  // OV_UPDATE_CHECK set to 0 keeps app_setup from starting the update thread, so no test depends
  // on an update feed. The map is returned by value, so a test can add or erase variables without
  // touching later launches.
  std::map<std::string, std::string> env() const {
    return desktop_.program_env({{"OV_IPC_TRACE", "1"}, {"OV_UPDATE_CHECK", "0"}});
  }

  testing::TestDesktop desktop_;
  // Bound to a directory that desktop_ owns. Members are initialised in the order they are
  // declared, so this must stay below desktop_.
  const testing::TempDir& tmp_ = desktop_.dir();
  fs::path home_;
};

TEST_F(Desktop, PackedUiInvokesCommandsAndTheMainWindowFollowsItsRules) {
  Child app;
  // Taken before the process starts, so the reveal's 4 s wait, which begins later inside
  // app_setup, cannot end earlier than 4 s after this moment.
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(app.start({OV_APP_BINARY}, env(), tmp_.path(), "orvanta"));
  testing::XProbe x(desktop_.display());
  ASSERT_TRUE(x.ok());

  // The page's own script calls init_api, device_id and the shell's name and version.
  bool answered = testing::wait_until(
      [&] {
        // The captured stderr is read afresh on each poll, and all three answers must be in it.
        // The device_id line is matched only up to its arrow because the value differs per home;
        // the regular expression below checks its form.
        std::string e = app.stderr_text();
        return e.find("[ipc] init_api -> ok null") != std::string::npos &&
               e.find("[ipc] device_id -> ") != std::string::npos &&
               e.find("[ipc] plugin:app|version -> ok \"1.1.33\"") != std::string::npos;
      },
      40s, 100ms);
  ASSERT_TRUE(answered) << app.stderr_text();
  EXPECT_EQ(read_text(home_ / ".local/share/com.orvanta.desktop/api-base"),
            "http://127.0.0.1:8787");
  EXPECT_NE(app.stderr_text().find("[ipc] plugin:app|name -> ok \"OrvantaHQ\""), std::string::npos);

  std::smatch m;
  std::string err = app.stderr_text();
  // The match keeps iterators into the searched string, so err has to be a named variable that
  // stays unchanged until m[1] is read below. Group 1 is the bare identifier without its quotes.
  ASSERT_TRUE(
      std::regex_search(err, m, std::regex(R"re(\[ipc\] device_id -> ok "([A-Za-z0-9_-]{43})")re")))
      << err;
  // A separate program run in the same environment must print the very identifier the app gave its
  // page, which shows that it is kept between processes and not made anew by each. The tool prints
  // the answer as JSON, hence the quotes and the newline.
  Child invoke;
  ASSERT_TRUE(invoke.start({OV_INVOKE_BINARY, "device_id"}, env(), tmp_.path(), "invoke"));
  ASSERT_EQ(invoke.wait(10s), 0);
  EXPECT_EQ(invoke.stdout_text(), "\"" + m[1].str() + "\"\n");

  // Hidden until the reveal after about 4 s.
  auto window = [&]() -> unsigned long {
    // Zero stands for "no such window yet", which X never uses as a window's id; visible() relies
    // on that to avoid asking about a window that does not exist.
    auto ws = x.windows_named("OrvantaHQ");
    return ws.empty() ? 0 : ws.front();
  };
  auto visible = [&] {
    unsigned long w = window();
    return w && x.viewable(w);
  };
  // The loop ends 0.5 s before the earliest possible reveal, so a slow start cannot make it fail,
  // while a window shown at creation is caught within about 100 ms.
  while (std::chrono::steady_clock::now() - started < 3500ms) {
    ASSERT_FALSE(visible()) << "the main window showed before the reveal";
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(testing::wait_until(visible, 10s)) << app.stderr_text();
  unsigned long w = window();
  // Sizes are polled, since a resize request to the X server takes effect some time after the call
  // returns.
  EXPECT_TRUE(testing::wait_until([&] { return x.size(w) == std::pair{1100, 720}; }, 3s));
  EXPECT_EQ(x.min_size_hint(w), (std::pair{900, 640}));
  // Shrinking below the minimum ends at the minimum; growing has no limit.
  x.resize(w, 500, 400);
  EXPECT_TRUE(testing::wait_until([&] { return x.size(w) == std::pair{900, 640}; }, 3s));
  x.resize(w, 1500, 1000);
  EXPECT_TRUE(testing::wait_until([&] { return x.size(w) == std::pair{1500, 1000}; }, 3s));

  // The close button hides the window; the process stays.
  x.request_close(w);
  // The same window id is asked again: hide_main_window_on_close refuses the close and hides the
  // window, so the id stays valid and merely stops being viewable.
  EXPECT_TRUE(testing::wait_until([&] { return !x.viewable(w); }, 5s));
  // Gives a process that wrongly treats the close as its end the time to exit before running() is
  // read.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(app.running());
}

// The search resumes one character after each hit, so overlapping matches count too: "aaa" holds
// "aa" twice. The event patterns used below cannot overlap themselves, so for them this is the
// plain number of lines.
size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(Desktop, StartsWhenTheTrayIconFileCannotBeWritten) {
  // A runtime directory under a plain file: nothing can be written there.
  std::ofstream(tmp_.path() + "/not-a-dir") << "x";
  auto e = env();
  // The parent of this path is a regular file, so creating the directory fails for any user.
  // Removing write permission would not do, as root ignores it.
  e["XDG_RUNTIME_DIR"] = tmp_.path() + "/not-a-dir/run";
  Child app;
  ASSERT_TRUE(app.start({OV_APP_BINARY}, e, tmp_.path(), "orvanta"));
  ASSERT_TRUE(testing::wait_until(
      [&] { return app.stderr_text().find("[ipc] init_api -> ok") != std::string::npos; }, 40s))
      << app.stderr_text();
  std::string err = app.stderr_text();
  // app_setup returns the error of build_tray_icon and stops there, so an unwritable icon file
  // must not surface as a tray error; it may only be noted, and the search from at + 1 checks that
  // it is noted once.
  EXPECT_EQ(err.find("setup failed"), std::string::npos) << err;
  size_t at = err.find("tray icon file unavailable");
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find("tray icon file unavailable", at + 1), std::string::npos) << err;
}

TEST_F(Desktop, LinkHandlerGoesUnderXdgDataHomeAndOpensTheInstalledApp) {
  // An installed desktop entry in a system data folder names the installed program, in a folder
  // whose blank the entries must quote.
  fs::path sys = fs::path(tmp_.path()) / "sys dir";
  fs::path installed = sys / "bin/orvanta";
  fs::create_directories(sys / "applications");
  fs::create_directories(installed.parent_path());
  std::ofstream(installed) << "#!/bin/sh\n";
  fs::permissions(installed, fs::perms::owner_all);
  std::ofstream(sys / "applications/com.orvanta.desktop.desktop")
      << "[Desktop Entry]\nType=Application\nName=OrvantaHQ\nExec=\"" << installed.string()
      << "\" %U\n";
  fs::path data = fs::path(tmp_.path()) / "xdg-data";
  auto e = env();
  e["XDG_DATA_HOME"] = data.string();
  e["XDG_DATA_DIRS"] = sys.string();
  Child app;
  ASSERT_TRUE(app.start({OV_APP_BINARY}, e, tmp_.path(), "orvanta"));
  const fs::path handler = data / "applications/com.orvanta.desktop-handler.desktop";
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(handler); }, 40s)) << app.stderr_text();
  // The handler takes its program from the installed entry, not from the binary under test. The
  // quotes stay because of the blank in "sys dir", and %U (a list of links) becomes %u (a single
  // one).
  EXPECT_NE(read_text(handler).find("\nExec=\"" + installed.string() + "\" %u\n"),
            std::string::npos)
      << read_text(handler);
  // Without a reserved character the program is not quoted: xdg-open outside the big desktops
  // runs the first word as it stands (the staged install's launch test opens it so).
  fs::path plain = fs::path(tmp_.path()) / "plain/bin/orvanta";
  fs::create_directories(plain.parent_path());
  fs::copy_file(installed, plain);
  std::ofstream(sys / "applications/com.orvanta.desktop.desktop")
      << "[Desktop Entry]\nType=Application\nName=OrvantaHQ\nExec=" << plain.string() << " %U\n";
  // The first instance has to be gone: with it running, the next launch would hand over its
  // arguments and exit without running its own setup. Removing the old handler then makes its
  // reappearance proof that the second run wrote it.
  app.kill_now();
  fs::remove(handler);
  Child again;
  ASSERT_TRUE(again.start({OV_APP_BINARY}, e, tmp_.path(), "again"));
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(handler); }, 40s)) << again.stderr_text();
  EXPECT_NE(read_text(handler).find("\nExec=" + plain.string() + " %u\n"), std::string::npos)
      << read_text(handler);
  // With XDG_DATA_HOME set, the default data folder under the home must stay untouched.
  EXPECT_FALSE(fs::exists(home_ / ".local/share/applications/com.orvanta.desktop-handler.desktop"));
}

TEST_F(Desktop, SecondLaunchHandsOverFilesAndLinksAndExits) {
  Child first;
  auto first_env = env();
  first_env["OV_PDFIUM_CHECK"] = "";  // the self-check with no file: only its first line
  ASSERT_TRUE(first.start({OV_APP_BINARY}, first_env, tmp_.path(), "first"));
  ASSERT_TRUE(testing::wait_until(
      [&] { return first.stderr_text().find("[ipc] init_api -> ok") != std::string::npos; }, 40s))
      << first.stderr_text();
  fs::path docs = fs::path(tmp_.path()) / "docs";
  fs::create_directories(docs);
  std::ofstream(docs / "a.PDF") << "%PDF-1.4\n";
  std::ofstream(docs / "b.txt") << "notes";

  // The expected counts are totals over all launches so far, because the first instance's stderr
  // only grows. Launch 1 raises the file count to 1 through a.PDF, whose upper-case extension
  // counts; b.txt adds nothing. Launch 3 raises the link count to 1, and launch 4 leaves it there:
  // a link that comes with another argument is not forwarded.
  struct Launch {
    std::vector<std::string> args;
    size_t file_events;  // "file-opened" seen so far
    size_t link_events;
  } launches[] = {
      {{"a.PDF", "b.txt"}, 1, 0},  // relative: resolved in the second launch's directory
      {{"b.txt"}, 1, 0},
      {{"orvantahq://signed-in"}, 1, 1},
      {{"orvantahq://signed-in", (docs / "b.txt").string()}, 1, 1},
  };
  int n = 0;
  for (const auto& l : launches) {
    std::vector<std::string> argv = {OV_APP_BINARY};
    argv.insert(argv.end(), l.args.begin(), l.args.end());
    Child second;
    // The last argument is the working directory. The relative a.PDF exists only in docs, so the
    // first instance can find it only if the second launch's directory travels with the hand-over.
    ASSERT_TRUE(
        second.start(argv, env(), tmp_.path(), "second" + std::to_string(n++), docs.string()));
    // wait() gives no value when the time runs out, which differs from 0, so a second launch that
    // keeps running fails here as well.
    EXPECT_EQ(second.wait(15s), 0) << second.stderr_text();
    auto seen = [&] {
      std::string e = first.stderr_text();
      return count_of(e, "[ipc] event file-opened null") == l.file_events &&
             count_of(e, "[ipc] event deep-link://new-url [\"orvantahq://signed-in\"]") ==
                 l.link_events;
    };
    EXPECT_TRUE(testing::wait_until(seen, 5s)) << first.stderr_text();
  }
  // The hand-over brings the main window forward before the reveal would.
  testing::XProbe x(desktop_.display());
  EXPECT_TRUE(testing::wait_until(
      [&] {
        auto ws = x.windows_named("OrvantaHQ");
        return !ws.empty() && x.viewable(ws.front());
      },
      5s));
  EXPECT_TRUE(first.running());
  std::string e = first.stderr_text();
  EXPECT_EQ(count_of(e, "[pdfium] "), 1u) << e;
  EXPECT_NE(e.find("[pdfium] dir=none loaded=false"), std::string::npos) << e;
}

// With PDFium in OV_PDFIUM_DIR, the start-up self-check draws page 1 of the named file beside it.
TEST_F(Desktop, PdfiumSelfCheckDrawsThePreviewBesideTheFile) {
  fs::path lib = fs::path(tmp_.path()) / "pdfium";
  fs::create_directories(lib);
  fs::copy_file(OV_PDFIUM_STANDIN, lib / "libpdfium.so");
  fs::path doc = fs::path(tmp_.path()) / "week1.notes.pdf";
  std::ofstream(doc) << "%PDF-1.7\n<< /Type /Page /MediaBox [0 0 612 792] >>\n";
  // Only the last extension is replaced: "week1.notes.pdf" becomes "week1.notes.preview.jpg", with
  // the inner dot kept.
  fs::path preview = fs::path(tmp_.path()) / "week1.notes.preview.jpg";
  auto e = env();
  e["OV_PDFIUM_DIR"] = lib.string();
  e["OV_PDFIUM_CHECK"] = doc.string();
  Child app;
  ASSERT_TRUE(app.start({OV_APP_BINARY}, e, tmp_.path(), "pdfium"));
  // Ends at the opening bracket on purpose: the size is unknown until the preview exists, and is
  // appended further down to compare the reported byte count with the file on disk.
  const std::string drawn = "[pdfium] page 1 drawn: " + preview.string() + " (";
  ASSERT_TRUE(
      testing::wait_until([&] { return app.stderr_text().find(drawn) != std::string::npos; }, 40s))
      << app.stderr_text();
  std::string err = app.stderr_text();
  EXPECT_NE(err.find("[pdfium] dir=" + lib.string() + " loaded=true\n"), std::string::npos) << err;
  ASSERT_TRUE(fs::exists(preview));
  EXPECT_NE(err.find(drawn + std::to_string(fs::file_size(preview)) + " bytes)"), std::string::npos)
      << err;
  EXPECT_TRUE(app.running()) << "start-up goes on after the self-check";
}

// The tray menu over D-Bus, as a desktop's tray shows it: "Open Orvanta" shows the window,
// "Quit" ends the process with status 0.
class TrayMenu {
 public:
  // The message-bus flag makes GDBus introduce itself to the bus, without which a bus routes no
  // calls. On failure the error is dropped and bus_ stays null.
  explicit TrayMenu(const std::string& address) {
    GError* err = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (err) g_error_free(err);
  }
  ~TrayMenu() {
    if (bus_) g_object_unref(bus_);
  }
  // Returns a reply tuple that the caller must unref, or null on any error, including no answer
  // within 5 s. A floating args value is consumed by the call, so callers build it in place and do
  // not free it.
  GVariant* call(const std::string& dest, const char* path, const char* iface, const char* method,
                 GVariant* args) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, dest.c_str(), path, iface, method, args,
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (err) g_error_free(err);
    return r;
  }
  // Empty until the app has taken its bus name, which lets the test poll it during start-up. The
  // "&s" format only borrows the text from the reply, so it is copied before the reply is
  // released.
  std::string owner() {
    GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "GetNameOwner", g_variant_new("(s)", "com.orvanta.desktop"));
    if (!r) return {};
    const char* name = nullptr;
    g_variant_get(r, "(&s)", &name);
    std::string out = name;
    g_variant_unref(r);
    return out;
  }
  // (id, label) of the menu's items, in order.
  std::vector<std::pair<int, std::string>> items(const std::string& owner) {
    std::vector<std::pair<int, std::string>> out;
    // Asks for the whole tree: parent 0 is the root, depth -1 sets no limit, and an empty name
    // list requests all properties.
    GVariant* r = call(owner, kMenu, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!r) return out;
    // The reply is (revision, root item), and an item is (id, properties, children), hence child 1
    // and then child 2. Each child sits in a variant of its own and must be unboxed first. Every
    // get_child_value and get_variant returns a new reference, which is why each has its unref.
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* item = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get_child(item, 0, "i", &id);
      props = g_variant_get_child_value(item, 1);
      const char* label = nullptr;
      // An entry without a label, such as a separator, is left out. The label is borrowed from
      // props, and emplace_back copies it before props is released.
      if (g_variant_lookup(props, "label", "&s", &label)) out.emplace_back(id, label);
      g_variant_unref(props);
      g_variant_unref(item);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
  }
  std::string title(const std::string& owner) {
    GVariant* r = call(owner, kItem, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"));
    if (!r) return {};
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::string out = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }
  void click(const std::string& owner, int id) {
    // A missing reply is accepted, because "Quit" may end the process before it answers.
    GVariant* r = call(owner, kMenu, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
  }

 private:
  static constexpr const char* kItem = "/org/ayatana/NotificationItem/com_orvanta_desktop";
  static constexpr const char* kMenu = "/org/ayatana/NotificationItem/com_orvanta_desktop/Menu";
  GDBusConnection* bus_ = nullptr;
};

TEST_F(Desktop, TrayOpensTheWindowAndQuits) {
  Child app;
  ASSERT_TRUE(app.start({OV_APP_BINARY}, env(), tmp_.path(), "tray"));
  TrayMenu tray(desktop_.bus_address());
  std::string owner;
  std::vector<std::pair<int, std::string>> items;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        // Asked again on each poll: the name can be on the bus before the menu is, so only two
        // items count as ready.
        owner = tray.owner();
        if (!owner.empty()) items = tray.items(owner);
        return items.size() == 2;
      },
      40s))
      << app.stderr_text();
  EXPECT_EQ(items[0].second, "Open Orvanta");
  EXPECT_EQ(items[1].second, "Quit");
  EXPECT_EQ(tray.title(owner), "Orvanta");

  testing::XProbe x(desktop_.display());
  auto visible = [&] {
    auto ws = x.windows_named("OrvantaHQ");
    return !ws.empty() && x.viewable(ws.front());
  };
  // The tray exists once setup ran, and the reveal fires about 4 s after that. Once it has, only
  // "Open Orvanta" brings a closed window back.
  auto setup_done = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::wait_until(visible, 30s));
  // app_setup builds the tray before it starts the reveal thread, so the tray can be seen slightly
  // before the 4 s begin; 5 s leaves room for that. Closing earlier would let the reveal, which
  // shows any window it finds hidden, bring the window back and spoil the check.
  std::this_thread::sleep_until(setup_done + 5s);
  auto shown = x.windows_named("OrvantaHQ");
  ASSERT_FALSE(shown.empty());
  x.request_close(shown.front());
  ASSERT_TRUE(testing::wait_until([&] { return !visible(); }, 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(visible());
  tray.click(owner, items[0].first);
  EXPECT_TRUE(testing::wait_until(visible, 5s));
  tray.click(owner, items[1].first);
  EXPECT_EQ(app.wait(10s), 0) << app.stderr_text();
}

// Adds nothing to Desktop; GoogleTest names a suite after its fixture class, so this gives the
// uninstall test a suite of its own.
class Cleanup : public Desktop {};

TEST_F(Cleanup, UninstallSignsOutClearsTheKeyringAndRemovesTheFourDirectories) {
  for (const char* tool : {"gnome-keyring-daemon", "secret-tool"})
    ASSERT_TRUE(testing::program_exists(tool)) << tool;
  // Gives the script's exit status, or -1 when it does not finish in 40 s, so a hang never passes
  // for success.
  auto sh = [&](const std::string& script, const std::string& name) {
    Child c;
    c.start({"sh", "-c", script}, env(), tmp_.path(), name);
    auto st = c.wait(40s);
    return st ? *st : -1;
  };
  ASSERT_EQ(sh(testing::kUnlockedKeyringScript, "keyring"), 0);
  // printf adds no newline, so a lookup gives back exactly "acc-1". The secret is unquoted and
  // serves as printf's format, so it must be a plain word without blanks or percent signs.
  auto store = [&](const char* user, const char* secret) {
    return sh(std::string("printf ") + secret +
                  " | secret-tool store --label=t xdg:schema com.orvanta.desktop.Token service "
                  "com.orvanta.desktop username " +
                  user,
              std::string("store-") + user);
  };
  // The attributes must equal those in store() or nothing is found. A missing entry prints
  // nothing, so an empty string means that the token is gone.
  auto lookup = [&](const char* user) {
    Child c;
    c.start({"secret-tool", "lookup", "xdg:schema", "com.orvanta.desktop.Token", "service",
             "com.orvanta.desktop", "username", user},
            env(), tmp_.path(), std::string("lookup-") + user);
    c.wait(20s);
    return c.stdout_text();
  };

  testing::FakeService svc;
  svc.on("POST", "/auth/sign-out", testing::Reply::json(200, nlohmann::json::object()));
  fs::path outside = fs::path(tmp_.path()) / "elsewhere";
  fs::create_directories(outside / "kept");
  std::ofstream(outside / "kept" / "file") << "stays";

  // A base on plain http to another computer (127.0.0.2 is not one of this computer's names
  // for itself): the token must not go there, the rest of the clean-up still runs.
  httplib::Server far;
  // Atomic because the handler runs on the server's threads while the test's own thread reads the
  // count.
  std::atomic<int> far_hits{0};
  far.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++far_hits;
    res.set_content("{}", "application/json");
  });
  int far_port = far.bind_to_any_port("127.0.0.2");
  ASSERT_GT(far_port, 0);
  std::thread far_thread([&] { far.listen_after_bind(); });
  // Round 1 ends its address with a newline, which must be trimmed for the sign-out to arrive.
  // Round 2 names a port where the test runs no service, so a failed sign-out must not stop the
  // clean-up. Round 3 is the plain-http address that must get no token.
  struct Round {
    std::string api_base;
    bool signs_out;
  } rounds[] = {{svc.base_url() + "\n", true},
                {"http://127.0.0.1:1", false},
                {"http://127.0.0.2:" + std::to_string(far_port), false}};
  for (const auto& round : rounds) {
    ASSERT_EQ(store("access-token", "acc-1"), 0);
    ASSERT_EQ(store("refresh-token", "ref-1"), 0);
    // Confirms that the token really was stored; otherwise the empty lookup after the clean-up
    // would prove nothing.
    ASSERT_EQ(lookup("access-token"), "acc-1");
    fs::path data = home_ / ".local/share/com.orvanta.desktop";
    fs::create_directories(data / "users/_guest");
    std::ofstream(data / "api-base") << round.api_base;
    fs::create_directories(home_ / ".cache");
    std::error_code ec;
    fs::remove(home_ / ".cache/com.orvanta.desktop", ec);
    // The cache folder itself is a link to outside, and the webkitgtk folder below holds another.
    // The clean-up must remove the links without following them, which the file in "kept" shows by
    // surviving.
    fs::create_directory_symlink(outside, home_ / ".cache/com.orvanta.desktop");
    fs::create_directories(home_ / ".config/com.orvanta.desktop");
    fs::create_directories(home_ / ".local/share/webkitgtk/com.orvanta.desktop");
    fs::create_directory_symlink(outside / "kept",
                                 home_ / ".local/share/webkitgtk/com.orvanta.desktop/link");

    // The link handler the app registered, beside another program's.
    fs::create_directories(home_ / ".local/share/applications");
    std::ofstream(home_ / ".local/share/applications/com.orvanta.desktop-handler.desktop")
        << "[Desktop Entry]\n";
    std::ofstream(home_ / ".local/share/applications/other.desktop") << "[Desktop Entry]\n";
    std::ofstream(home_ / ".config/mimeapps.list")
        << "[Default "
           "Applications]\nx-scheme-handler/orvantahq=com.orvanta.desktop-handler.desktop\n"
           "text/plain=other.desktop\n[Added Associations]\n"
           "x-scheme-handler/orvantahq=other.desktop;com.orvanta.desktop-handler.desktop;\n";

    size_t before = svc.count("POST", "/auth/sign-out");
    Child app;
    // The flag comes second, after a file name, so it must be recognised at any position and win
    // over opening the file.
    ASSERT_TRUE(app.start({OV_APP_BINARY, "some.pdf", "--uninstall-cleanup"}, env(), tmp_.path(),
                          "cleanup"));
    EXPECT_EQ(app.wait(30s), 0) << app.stderr_text();
    // Counted against the number before this launch, as the service keeps its records across
    // rounds: it goes from 0 to 1 in the first round and stays at 1 in the other two.
    EXPECT_EQ(svc.count("POST", "/auth/sign-out"), before + (round.signs_out ? 1 : 0));
    if (round.signs_out) {
      EXPECT_EQ(svc.last("POST", "/auth/sign-out").header("authorization"), "Bearer acc-1");
    }
    EXPECT_EQ(lookup("access-token"), "");
    EXPECT_EQ(lookup("refresh-token"), "");
    // symlink_status looks at the entry itself, so a link left behind is noticed even if its
    // target were gone.
    for (const char* d :
         {".local/share/com.orvanta.desktop", ".cache/com.orvanta.desktop",
          ".config/com.orvanta.desktop", ".local/share/webkitgtk/com.orvanta.desktop"})
      EXPECT_FALSE(fs::exists(fs::symlink_status(home_ / d))) << d;
    EXPECT_EQ(read_text(outside / "kept" / "file"), "stays");
    EXPECT_FALSE(
        fs::exists(home_ / ".local/share/applications/com.orvanta.desktop-handler.desktop"));
    EXPECT_TRUE(fs::exists(home_ / ".local/share/applications/other.desktop"));
    // The default line had only the app's handler and disappears whole; the added association
    // keeps its other program and loses just the app's entry.
    EXPECT_EQ(read_text(home_ / ".config/mimeapps.list"),
              "[Default Applications]\ntext/plain=other.desktop\n[Added Associations]\n"
              "x-scheme-handler/orvantahq=other.desktop;\n");
    // no window was ever made
    testing::XProbe x(desktop_.display());
    EXPECT_TRUE(x.windows_named("OrvantaHQ").empty());
  }
  // listen_after_bind returns only once the server is stopped, so the join must come second; after
  // it the count can no longer change.
  far.stop();
  far_thread.join();
  EXPECT_EQ(far_hits.load(), 0);

  // A saved base of blanks only: no request, the rest as always.
  fs::path data = home_ / ".local/share/com.orvanta.desktop";
  fs::create_directories(data);
  std::ofstream(data / "api-base") << "  \n\t ";
  size_t before = svc.count("POST", "/auth/sign-out");
  {
    Child app;
    ASSERT_TRUE(app.start({OV_APP_BINARY, "--uninstall-cleanup"}, env(), tmp_.path(), "blank"));
    EXPECT_EQ(app.wait(30s), 0);
  }
  EXPECT_EQ(svc.count("POST", "/auth/sign-out"), before);
  EXPECT_FALSE(fs::exists(data));

  // The link handler written under $XDG_DATA_HOME goes from there, and the tray icon's image
  // from the cache folder that stands in for a missing runtime folder.
  {
    auto e = env();
    e.erase("XDG_RUNTIME_DIR");
    fs::path xdg_data = fs::path(tmp_.path()) / "xdg-data";
    fs::create_directories(xdg_data / "applications");
    std::ofstream(xdg_data / "applications/com.orvanta.desktop-handler.desktop")
        << "[Desktop Entry]\n";
    e["XDG_DATA_HOME"] = xdg_data.string();
    // The folder name carries the user's number, for example com.orvanta.desktop-1000 for user
    // 1000, and the whole folder has to go, not just the image.
    fs::path tray = home_ / ".cache" / ("com.orvanta.desktop-" + std::to_string(getuid()));
    fs::create_directories(tray);
    std::ofstream(tray / "tray-icon.png") << "png";
    Child app;
    ASSERT_TRUE(app.start({OV_APP_BINARY, "--uninstall-cleanup"}, e, tmp_.path(), "xdg"));
    EXPECT_EQ(app.wait(30s), 0) << app.stderr_text();
    EXPECT_FALSE(fs::exists(xdg_data / "applications/com.orvanta.desktop-handler.desktop"));
    EXPECT_FALSE(fs::exists(tray));
  }

  // A relative HOME: the sign-out and the keyring still go, but nothing on disk is deleted.
  fs::path xdg = fs::path(tmp_.path()) / "xdg";
  fs::create_directories(xdg / "com.orvanta.desktop");
  std::ofstream(xdg / "com.orvanta.desktop/api-base") << svc.base_url();
  // The program is started in the temporary directory, so HOME=rel resolves to this real folder. A
  // clean-up that accepted the relative path would find something to delete, and the last check
  // would see it.
  fs::path rel_home = fs::path(tmp_.path()) / "rel";
  fs::create_directories(rel_home / ".cache/com.orvanta.desktop");
  ASSERT_EQ(store("access-token", "acc-2"), 0);
  auto e = env();
  e["HOME"] = "rel";
  e["XDG_DATA_HOME"] = xdg.string();
  {
    Child app;
    ASSERT_TRUE(
        app.start({OV_APP_BINARY, "--uninstall-cleanup"}, e, tmp_.path(), "relative", tmp_.path()));
    EXPECT_EQ(app.wait(30s), 0) << app.stderr_text();
  }
  // One more than before the blank-base run, so the two launches in between sent nothing and only
  // this one signed out, with the address read from the absolute XDG_DATA_HOME.
  EXPECT_EQ(svc.count("POST", "/auth/sign-out"), before + 1);
  EXPECT_EQ(lookup("access-token"), "");
  // Even the data folder with an absolute path stays when HOME is relative.
  EXPECT_TRUE(fs::exists(xdg / "com.orvanta.desktop/api-base"));
  EXPECT_TRUE(fs::exists(rel_home / ".cache/com.orvanta.desktop"));
}

}  // namespace
}  // namespace orvanta
