#pragma once
// Test helpers for real windows: a private Xvfb display, a private D-Bus session bus, child
// processes with their own environment, and a probe of X windows through Xlib.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::testing {

bool program_exists(const std::string& name);

// Waits until pred() holds or the time is up; true when it held.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(50));

// A fresh directory under /tmp, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A child process; stdout and stderr go to files that can be read while it runs.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();
  bool start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& output_dir, const std::string& name, const std::string& cwd = {});
  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the exit status (nullopt when still running after the limit).
  std::optional<int> wait(std::chrono::milliseconds limit);
  void kill_now();
  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_, err_;
};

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
