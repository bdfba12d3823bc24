#include "testing/xvfb/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace orvanta::testing {
namespace fs = std::filesystem;

bool program_exists(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':'))
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

// A test that dies (a crash, or a runner's time limit) cannot run its destructors: the programs
// it started die with it instead of holding displays, buses and inherited descriptors.
static void die_with_parent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(126);
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/ov-test-XXXXXX";
  char* p = ::mkdtemp(tmpl);
  path_ = p ? p : "/tmp";
}
TempDir::~TempDir() {
  std::error_code ec;
  if (path_ != "/tmp") fs::remove_all(path_, ec);
}

Child::~Child() { kill_now(); }

bool Child::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  const std::string& output_dir, const std::string& name, const std::string& cwd) {
  out_ = output_dir + "/" + name + ".out";
  err_ = output_dir + "/" + name + ".err";
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    die_with_parent(parent);
    ::setpgid(0, 0);
    int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    for (const auto& [k, v] : env) {
      if (v == "\x01unset")
        ::unsetenv(k.c_str());
      else
        ::setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return true;
}

bool Child::running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  wait_until([this] { return !running(); }, limit, std::chrono::milliseconds(20));
  return status_;
}

void Child::kill_now() {
  if (pid_ > 0 && running()) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = 128 + SIGKILL;
  }
}

static std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
std::string Child::stdout_text() const { return slurp(out_); }
std::string Child::stderr_text() const { return slurp(err_); }

XvfbServer::~XvfbServer() {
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
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    die_with_parent(parent);
    ::close(fds[0]);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1200x24",
             "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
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
  pid_ = ::fork();
  if (pid_ == 0) {
    die_with_parent(parent);
    ::close(fds[0]);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(fds[1], 1);
    ::dup2(devnull, 2);
    ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end && address_.find('\n') == std::string::npos) {
    if (::poll(&p, 1, 200) > 0) {
      char buf[256];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      address_.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fds[0]);
  while (!address_.empty() && (address_.back() == '\n' || address_.back() == ' ')) address_.pop_back();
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
void collect(Display* d, Window w, const std::string& name, std::vector<unsigned long>& out, int depth) {
  char* wm_name = nullptr;
  if (XFetchName(d, w, &wm_name) && wm_name) {
    if (name == wm_name) out.push_back(w);
    XFree(wm_name);
  }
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
  XSync(d, False);
  collect(d, DefaultRootWindow(d), name, out, 0);
  return out;
}

bool XProbe::viewable(unsigned long w) {
  auto* d = static_cast<Display*>(dpy_);
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return false;
  return a.map_state == IsViewable;
}

std::optional<std::pair<int, int>> XProbe::size(unsigned long w) {
  auto* d = static_cast<Display*>(dpy_);
  XSync(d, False);
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return std::nullopt;
  return std::pair{a.width, a.height};
}

std::optional<std::pair<int, int>> XProbe::min_size_hint(unsigned long w) {
  auto* d = static_cast<Display*>(dpy_);
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(d, w, &hints, &supplied) || !(hints.flags & PMinSize)) return std::nullopt;
  return std::pair{hints.min_width, hints.min_height};
}

void XProbe::resize(unsigned long w, int width, int height) {
  auto* d = static_cast<Display*>(dpy_);
  XResizeWindow(d, w, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(d, False);
}

void XProbe::request_close(unsigned long w) {
  auto* d = static_cast<Display*>(dpy_);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XSync(d, False);
}

}  // namespace orvanta::testing
