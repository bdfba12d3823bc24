// The real program under Xvfb: the packed UI loads, its script invokes commands through the IPC
// bridge, and the main window keeps its size rules and hides on close.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "testing/xvfb/xvfb.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using testing::Child;
namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::program_exists("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    std::string err;
    ASSERT_TRUE(xvfb_.start(err)) << err;
    ASSERT_TRUE(bus_.start(err)) << err;
    home_ = fs::path(tmp_.path()) / "home";
    fs::create_directories(home_);
    fs::create_directories(fs::path(tmp_.path()) / "run");
    fs::permissions(fs::path(tmp_.path()) / "run", fs::perms::owner_all);
  }

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e = {
        {"HOME", home_.string()},
        {"XDG_DATA_HOME", "\x01unset"},
        {"XDG_CONFIG_HOME", "\x01unset"},
        {"XDG_CACHE_HOME", "\x01unset"},
        {"XDG_RUNTIME_DIR", tmp_.path() + "/run"},
        {"DISPLAY", xvfb_.display()},
        {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
        {"GDK_BACKEND", "x11"},
        {"NO_AT_BRIDGE", "1"},
        {"OV_IPC_TRACE", "1"},
        {"LIBGL_ALWAYS_SOFTWARE", "1"},
        {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
    };
    // The web engine's sandbox cannot start as root inside a container.
    if (::geteuid() == 0) e["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
    return e;
  }

  testing::TempDir tmp_;
  testing::XvfbServer xvfb_;
  testing::SessionBus bus_;
  fs::path home_;
};

TEST_F(Desktop, PackedUiInvokesCommandsAndTheMainWindowFollowsItsRules) {
  Child app;
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(app.start({OV_APP_BINARY}, env(), tmp_.path(), "orvanta"));
  testing::XProbe x(xvfb_.display());
  ASSERT_TRUE(x.ok());

  // The page's own script calls init_api, device_id and the shell's name and version.
  bool answered = testing::wait_until(
      [&] {
        std::string e = app.stderr_text();
        return e.find("[ipc] init_api -> ok null") != std::string::npos &&
               e.find("[ipc] device_id -> ") != std::string::npos &&
               e.find("[ipc] plugin:app|version -> ok \"1.1.33\"") != std::string::npos;
      },
      40s, 100ms);
  ASSERT_TRUE(answered) << app.stderr_text();
  EXPECT_EQ(read_text(home_ / ".local/share/com.orvanta.desktop/api-base"), "http://127.0.0.1:8787");
  EXPECT_NE(app.stderr_text().find("[ipc] plugin:app|name -> ok \"OrvantaHQ\""), std::string::npos);

  std::smatch m;
  std::string err = app.stderr_text();
  ASSERT_TRUE(std::regex_search(err, m, std::regex(R"re(\[ipc\] device_id -> ok "([A-Za-z0-9_-]{43})")re")))
      << err;
  Child invoke;
  ASSERT_TRUE(invoke.start({OV_INVOKE_BINARY, "device_id"}, env(), tmp_.path(), "invoke"));
  ASSERT_EQ(invoke.wait(10s), 0);
  EXPECT_EQ(invoke.stdout_text(), "\"" + m[1].str() + "\"\n");

  // Hidden until the reveal after about 4 s.
  auto window = [&]() -> unsigned long {
    auto ws = x.windows_named("OrvantaHQ");
    return ws.empty() ? 0 : ws.front();
  };
  auto visible = [&] { unsigned long w = window(); return w && x.viewable(w); };
  while (std::chrono::steady_clock::now() - started < 3500ms) {
    ASSERT_FALSE(visible()) << "the main window showed before the reveal";
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(testing::wait_until(visible, 10s)) << app.stderr_text();
  unsigned long w = window();
  EXPECT_TRUE(testing::wait_until([&] { return x.size(w) == std::pair{1100, 720}; }, 3s));
  EXPECT_EQ(x.min_size_hint(w), (std::pair{900, 640}));

  // The close button hides the window; the process stays.
  x.request_close(w);
  EXPECT_TRUE(testing::wait_until([&] { return !x.viewable(w); }, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace orvanta
