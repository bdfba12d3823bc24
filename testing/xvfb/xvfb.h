#pragma once
// Test helpers for real windows: a private Xvfb display, a private D-Bus session bus and a probe
// of X windows through Xlib. Child processes and scratch directories: testing/process.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/process/process.h"

namespace orvanta::testing {

// An Xvfb server on a free display number.
class XvfbServer {
 public:
  ~XvfbServer();
  bool start(std::string& error);
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A session bus of its own (dbus-daemon --session).
class SessionBus {
 public:
  ~SessionBus();
  bool start(std::string& error);
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// A desktop for a test whose child processes open windows: a display and session bus of its own
// and a scratch directory.
class TestDesktop {
 public:
  // Also makes the program's home and runtime directories (below).
  bool start(std::string& error);
  const TempDir& dir() const { return dir_; }
  const std::string& display() const { return xvfb_.display(); }
  const std::string& bus_address() const { return bus_.address(); }
  // HOME and XDG_RUNTIME_DIR in the scratch directory, the display and the bus, X11 without the
  // accessibility bus, no compositing and no web sandbox (it needs user namespaces, which test
  // containers seldom allow); then `extra`.
  std::map<std::string, std::string> child_env(
      const std::map<std::string, std::string>& extra) const;
  // The real program's home: "home" in the scratch directory.
  std::string home() const { return dir_.path() + "/home"; }
  // child_env with HOME at home(), the XDG base directories unset (so that they follow HOME),
  // XDG_RUNTIME_DIR at "run" (0700) in the scratch directory and software GL; then `extra`.
  std::map<std::string, std::string> program_env(
      const std::map<std::string, std::string>& extra) const;

 private:
  XvfbServer xvfb_;
  SessionBus bus_;
  TempDir dir_;
};

// Runs xdotool on the display; true when it answers 0. Its output goes to `out` when given.
bool run_xdotool(const std::string& display, const std::vector<std::string>& args,
                 std::string* out = nullptr);
// The id of the first visible window titled exactly `title`, once one shows within `limit`;
// empty when none does.
std::string wait_for_window_titled(const std::string& display, const std::string& title,
                                   std::chrono::milliseconds limit);

// Starts this test program again as `child`, running only the test `test` (SUITE.NAME) in
// `dir`, and waits up to `limit` for it to write `report`. False when it did not start or wrote
// nothing in time (its output tells why).
bool run_self_until_report(Child& child, const std::string& test,
                           const std::map<std::string, std::string>& env, const std::string& dir,
                           const std::string& report, std::chrono::milliseconds limit);

// Window queries and requests over Xlib.
class XProbe {
 public:
  explicit XProbe(const std::string& display);
  ~XProbe();
  bool ok() const { return dpy_ != nullptr; }
  // Top-level windows whose WM_NAME is `name`.
  std::vector<unsigned long> windows_named(const std::string& name);
  bool viewable(unsigned long window);
  std::optional<std::pair<int, int>> size(unsigned long window);
  std::optional<std::pair<int, int>> min_size_hint(unsigned long window);
  void resize(unsigned long window, int w, int h);
  // Sends WM_DELETE_WINDOW, as a window manager does for the close button.
  void request_close(unsigned long window);

 private:
  void* dpy_ = nullptr;
};

}  // namespace orvanta::testing
