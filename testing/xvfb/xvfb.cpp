/*
 * Starts a private X server and a private session bus as child processes, builds the environment
 * that points test programs at them, and inspects or drives the resulting windows through Xlib and
 * xdotool. Both servers follow one pattern: fork, exec, then read a line from a pipe on which the
 * child reports its display number or address. TestDesktop has to be started before its
 * environment maps are taken, because they copy the values read from those pipes. The XProbe
 * requests run under a temporary Xlib error handler, since the windows belong to other processes.
 * Apart from windows_named, they need an open display, so check ok() first.
 */
#include "testing/xvfb/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace orvanta::testing {
namespace fs = std::filesystem;

XvfbServer::~XvfbServer() {
  // The guard matters: pid_ is -1 until a start succeeds, and kill(-1, ...) would signal every
  // process this user may signal. The waitpid reaps the child so that no zombie remains.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool XvfbServer::start(std::string& error) {
  if (!program_exists("Xvfb")) {
    error = "Xvfb is not installed";
    return false;
  }
  // -displayfd writes the display number it took to the descriptor.
  int fds[2];
  if (::pipe(fds) != 0) {
    error = "pipe failed";
    return false;
  }
  // Read before the fork, because getpid() in the child would return the child's own id.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    die_with_parent(parent);
    ::close(fds[0]);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    // The write end stays open across exec under its own number, so that number is what -displayfd
    // gets. Descriptors 0 to 2 all go to /dev/null.
    std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1200x24", "-nolisten",
             "tcp", "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  // The parent has closed its copy of the write end, so a child that exits early, for instance
  // with 127 after a failed exec, shows up as end of file and ends the loop at once instead of
  // after 15 seconds. The 200 ms poll only bounds how late the deadline is noticed.
  pollfd p{fds[0], POLLIN, 0};
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < end) {
    if (::poll(&p, 1, 200) > 0) {
      char buf[32];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
      if (number.find('\n') != std::string::npos) break;
    }
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    error = "Xvfb did not start";
    return false;
  }
  // Xvfb writes the bare number, so "99\n" becomes ":99". pid_ is set only on success: the failure
  // path above has already reaped the child, which leaves the destructor nothing to do.
  display_ = ":" + number;
  pid_ = pid;
  return true;
}

SessionBus::~SessionBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool SessionBus::start(std::string& error) {
  if (!program_exists("dbus-daemon")) {
    error = "dbus-daemon is not installed";
    return false;
  }
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const pid_t parent = ::getpid();
  // An abstract socket: a bus whose daemon is killed leaves no socket file behind in /tmp, as the
  // default address does.
  static std::atomic<unsigned> buses{0};
  // The process id and the counter keep buses of one run apart, and the random part separates runs
  // that reuse a process id. The first bus of process 4120 gets "/orvanta-test-bus-4120-0-" and a
  // random number.
  const std::string address = "--address=unix:abstract=/orvanta-test-bus-" +
                              std::to_string(parent) + "-" + std::to_string(buses++) + "-" +
                              std::to_string(std::random_device{}());
  // Stored straight away, unlike in XvfbServer::start, so the destructor also ends a daemon that
  // never gave an address.
  pid_ = ::fork();
  if (pid_ == 0) {
    die_with_parent(parent);
    ::close(fds[0]);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(fds[1], 1);
    ::dup2(devnull, 2);
    ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1",
             address.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The address may arrive in several reads, so the newline, not the first read, marks it as
  // complete.
  while (std::chrono::steady_clock::now() < end && address_.find('\n') == std::string::npos) {
    if (::poll(&p, 1, 200) > 0) {
      char buf[256];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      address_.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fds[0]);
  while (!address_.empty() && (address_.back() == '\n' || address_.back() == ' '))
    address_.pop_back();
  if (address_.empty()) {
    error = "dbus-daemon gave no address";
    return false;
  }
  return true;
}

XProbe::XProbe(const std::string& display) { dpy_ = XOpenDisplay(display.c_str()); }
XProbe::~XProbe() {
  if (dpy_) XCloseDisplay(static_cast<Display*>(dpy_));
}

namespace {
// The windows probed belong to another process and can go away between two requests: Xlib's
// default handler would end the test on the BadWindow that follows. While a probe runs, errors
// about a window that no longer exists only make that request fail.
int ignore_vanished_window(Display*, XErrorEvent* e) {
  if (e->error_code != BadWindow && e->error_code != BadDrawable && e->error_code != BadMatch)
    std::fprintf(stderr, "XProbe: X error %d on request %d\n", e->error_code, e->request_code);
  return 0;
}

class VanishedWindowTrap {
 public:
  // Xlib keeps one error handler for the whole process, not one per display. Traps must therefore
  // end in the reverse order of their creation and must not overlap between threads.
  explicit VanishedWindowTrap(Display* d) : d_(d), old_(XSetErrorHandler(ignore_vanished_window)) {}
  ~VanishedWindowTrap() {
    // Xlib buffers requests and errors come back later. The round trip brings in those caused
    // under this trap while its handler is still installed.
    XSync(d_, False);
    XSetErrorHandler(old_);
  }
  VanishedWindowTrap(const VanishedWindowTrap&) = delete;
  VanishedWindowTrap& operator=(const VanishedWindowTrap&) = delete;

 private:
  Display* d_;
  XErrorHandler old_;
};

void collect(Display* d, Window w, const std::string& name, std::vector<unsigned long>& out,
             int depth) {
  char* wm_name = nullptr;
  if (XFetchName(d, w, &wm_name) && wm_name) {
    if (name == wm_name) out.push_back(w);
    XFree(wm_name);
  }
  // The root is depth 0 and windows at depth 3 are still compared but not descended into, so a
  // window nested inside a window manager's frame is found too.
  if (depth > 2) return;
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n; ++i) collect(d, children[i], name, out, depth + 1);
    if (children) XFree(children);
  }
}
}  // namespace

std::vector<unsigned long> XProbe::windows_named(const std::string& name) {
  std::vector<unsigned long> out;
  if (!dpy_) return out;
  auto* d = static_cast<Display*>(dpy_);
  VanishedWindowTrap trap(d);
  XSync(d, False);
  collect(d, DefaultRootWindow(d), name, out, 0);
  return out;
}

bool XProbe::viewable(unsigned long w) {
  auto* d = static_cast<Display*>(dpy_);
  VanishedWindowTrap trap(d);
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return false;
  // IsViewable requires every ancestor to be mapped as well; a mapped window in an unmapped parent
  // does not count.
  return a.map_state == IsViewable;
}

std::optional<std::pair<int, int>> XProbe::size(unsigned long w) {
  auto* d = static_cast<Display*>(dpy_);
  VanishedWindowTrap trap(d);
  XSync(d, False);
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return std::nullopt;
  return std::pair{a.width, a.height};
}

std::optional<std::pair<int, int>> XProbe::min_size_hint(unsigned long w) {
  auto* d = static_cast<Display*>(dpy_);
  VanishedWindowTrap trap(d);
  XSizeHints hints{};
  long supplied = 0;
  // The flag tells a minimum that the program set from fields that are merely zero.
  if (!XGetWMNormalHints(d, w, &hints, &supplied) || !(hints.flags & PMinSize)) return std::nullopt;
  return std::pair{hints.min_width, hints.min_height};
}

void XProbe::resize(unsigned long w, int width, int height) {
  auto* d = static_cast<Display*>(dpy_);
  VanishedWindowTrap trap(d);
  // Both sizes must be above zero: X answers a zero with BadValue, which the trap prints rather
  // than ignores.
  XResizeWindow(d, w, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(d, False);
}

void XProbe::request_close(unsigned long w) {
  auto* d = static_cast<Display*>(dpy_);
  VanishedWindowTrap trap(d);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  // That client decides whether to close, so the window may still exist on return.
  XSendEvent(d, w, False, NoEventMask, &ev);
  XSync(d, False);
}

bool TestDesktop::start(std::string& error) {
  std::error_code ec;
  const std::string run = dir_.path() + "/run";
  fs::create_directories(home(), ec);
  // Each step runs only while ec is clear, so the message below describes the first failure.
  if (!ec) fs::create_directories(run, ec);
  if (!ec) fs::permissions(run, fs::perms::owner_all, ec);
  if (ec) {
    error = "cannot make the desktop's directories: " + ec.message();
    return false;
  }
  return xvfb_.start(error) && bus_.start(error);
}

std::map<std::string, std::string> TestDesktop::child_env(
    const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::string> env = {
      {"HOME", dir_.path()},
      {"XDG_RUNTIME_DIR", dir_.path()},
      {"DISPLAY", xvfb_.display()},
      {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
      {"GDK_BACKEND", "x11"},
      {"NO_AT_BRIDGE", "1"},
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
      {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
  };
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

std::map<std::string, std::string> TestDesktop::program_env(
    const std::map<std::string, std::string>& extra) const {
  // Values are layered: XDG_RUNTIME_DIR starts as the scratch directory in child_env, becomes its
  // "run" subdirectory here, and an entry in `extra` replaces both.
  auto env = child_env({
      {"HOME", home()},
      {"XDG_DATA_HOME", "\x01unset"},
      {"XDG_CONFIG_HOME", "\x01unset"},
      {"XDG_CACHE_HOME", "\x01unset"},
      {"XDG_RUNTIME_DIR", dir_.path() + "/run"},
      {"LIBGL_ALWAYS_SOFTWARE", "1"},
  });
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

bool run_xdotool(const std::string& display, const std::vector<std::string>& args,
                 std::string* out) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessRun r = run_process(argv, {{"DISPLAY", display}}, {}, {}, std::chrono::seconds(10));
  if (out) *out = r.out;
  return r.status == 0;
}

std::string wait_for_window_titled(const std::string& display, const std::string& title,
                                   std::chrono::milliseconds limit) {
  std::string found;
  // xdotool takes the name as a regular expression.
  std::string pattern = "^";
  // Escaping makes the title match literally: "Save (1)" becomes "^Save \(1\)$".
  for (char c : title) {
    if (std::strchr("\\^$.|?*+()[]{}", c)) pattern += '\\';
    pattern += c;
  }
  pattern += '$';
  if (!wait_until(
          [&] {
            return run_xdotool(display, {"search", "--onlyvisible", "--name", pattern}, &found);
          },
          limit, std::chrono::milliseconds(200)))
    return {};
  // xdotool prints one id per line, so "123\n456\n" yields "123".
  return found.substr(0, found.find('\n'));
}

bool run_self_until_report(Child& child, const std::string& test,
                           const std::map<std::string, std::string>& env, const std::string& dir,
                           const std::string& report, std::chrono::milliseconds limit) {
  // An absolute path, since the child runs in `dir`, where a relative argv[0] might not resolve.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  if (!child.start({self, "--gtest_filter=" + test}, env, dir, "child")) return false;
  // Only the file's existence is checked, so `report` must not exist beforehand: a leftover one
  // would count as the child's.
  return wait_until([&] { return fs::exists(report); }, limit);
}

}  // namespace orvanta::testing
