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
