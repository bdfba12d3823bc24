/*
 * Runs the command-line tool under a private home, session bus and keyring, and turns what it
 * writes into an InvokeRun. start() has to succeed first, since it sets home_ and brings up the
 * bus whose address env() hands out. run() sends a JSON line to one long-lived server process,
 * forked on first use; a reader thread files the replies by run id, and wait() sleeps until its id
 * turns up. The run's text does not travel over the socket: stdout and stderr go to files named in
 * the request, which run() reads after the exit status arrives.
 */
#include "testing/invoke/invoke.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace orvanta::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Wraps text in single quotes for sh. A quote inside closes the string, adds an escaped quote and
// reopens it, so it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace

// The tool's --serve process: requests go down one pipe, its "pid ID PID" and "exit ID STATUS"
// lines come up another and are handed to the run that waits for them.
struct InvokeHome::Server {
  pid_t pid = -1;
  int to = -1, from = -1;
  std::thread reader;
  std::mutex m;
  std::condition_variable cv;
  // pids, exits and gone are written by the reader thread under m; wait() removes a run's entries
  // once it has dealt with them.
  std::map<long long, pid_t> pids;
  std::map<long long, int> exits;
  bool gone = false;
  long long next_id = 0;

  bool start(const std::map<std::string, std::string>& env, const std::string& dir) {
    // A socket rather than pipes: a send to a server that has died fails instead of raising
    // SIGPIPE in the test.
    int sv[2];
    // Close-on-exec covers the two original descriptors; the copies dup2 makes on 0 and 1 lose the
    // flag and survive the exec. The server so holds no spare copy of the parent's end, which
    // would keep the socket open after the parent is gone.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::dup2(sv[1], 0);
      ::dup2(sv[1], 1);
      int e = ::open((dir + "/invoke-server.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (e >= 0) ::dup2(e, 2);
      for (const auto& [k, v] : env) {
        if (v == "\x01unset")
          ::unsetenv(k.c_str());
        else
          ::setenv(k.c_str(), v.c_str(), 1);
      }
      ::execl(OV_INVOKE_TOOL, OV_INVOKE_TOOL, "--serve", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(sv[1]);
    // With the child's end closed here, the reader sees end of file as soon as the server and
    // whatever inherited its end have exited.
    to = from = sv[0];
    reader = std::thread([this] { read_replies(); });
    return true;
  }

  void read_replies() {
    // A read may stop in the middle of a line or bring several, so the unfinished tail waits here
    // for the next one.
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::istringstream line(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        std::string kind;
        long long id = -1;
        long long value = -1;
        line >> kind >> id >> value;
        std::lock_guard<std::mutex> l(m);
        // "pid 4 1234" stores process 1234 for run 4, and "exit 4 1" its status. A line of another
        // kind counts as an end with -1, which wait() reports as no status.
        if (kind == "pid")
          pids[id] = static_cast<pid_t>(value);
        else
          exits[id] = kind == "exit" ? static_cast<int>(value) : -1;
        cv.notify_all();
      }
    }
    std::lock_guard<std::mutex> l(m);
    gone = true;
    cv.notify_all();
  }

  // Sends one run; its id, or -1 when the server is gone.
  long long send(const std::vector<std::string>& argv, const std::string& out,
                 const std::string& err) {
    // The lock is held over the whole write, so requests from several threads cannot mix within
    // the stream.
    std::lock_guard<std::mutex> l(m);
    if (gone) return -1;
    const long long id = next_id++;
    // dump() without an indent gives one line and escapes line breaks inside strings, so the
    // newline added here is the request's end.
    const std::string line =
        nlohmann::json{{"id", id}, {"argv", argv}, {"out", out}, {"err", err}}.dump() + "\n";
    for (std::size_t at = 0; at < line.size();) {
      const ssize_t n = ::send(to, line.data() + at, line.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      at += static_cast<std::size_t>(n);
    }
    return id;
  }

  // The run's exit status, or nothing when it has not ended within the limit (it is then killed
  // with what it started, and its status collected) or the server is gone.
  std::optional<int> wait(long long id, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> l(m);
    auto ended = [&] { return gone || exits.count(id) > 0; };
    if (!cv.wait_for(l, limit, ended)) {
      // The pid line may not have come yet, in which case there is nothing to signal. The negative
      // pid reaches the process group, the plain one the process itself should it not lead a
      // group.
      if (auto p = pids.find(id); p != pids.end()) {
        ::kill(-p->second, SIGKILL);
        ::kill(p->second, SIGKILL);
      }
      // The exit line is awaited again after the kill, so that it is dropped here rather than left
      // behind in exits.
      cv.wait_for(l, std::chrono::seconds(30), ended);
      exits.erase(id);
      pids.erase(id);
      return std::nullopt;
    }
    pids.erase(id);
    auto e = exits.find(id);
    if (e == exits.end()) return std::nullopt;
    const int status = e->second;
    exits.erase(e);
    if (status < 0) return std::nullopt;
    return status;
  }

  ~Server() {
    if (to >= 0) ::shutdown(to, SHUT_WR);  // the server ends with its input, its runs with it
    if (pid > 0) {
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
    // The reader ends when the server's side closes, so it is joined after the waitpid and before
    // the close; closing first could take the descriptor away in the middle of a read.
    if (reader.joinable()) reader.join();
    if (to >= 0) ::close(to);
  }
};

InvokeHome::InvokeHome() = default;

InvokeHome::~InvokeHome() {
  // The keyring daemon belongs to the session; it goes with the bus.
}

InvokeHome::Server& InvokeHome::server() {
  std::lock_guard<std::mutex> l(running_m_);
  if (!server_) {
    server_ = std::make_unique<Server>();
    // A failed start is recorded as gone, so send() returns -1 and run() reports it; the start is
    // not tried again.
    if (!server_->start(env(), tmp_.path())) server_->gone = true;
  }
  return *server_;
}

std::map<std::string, std::string> InvokeHome::env() const {
  return {
      {"HOME", home_.string()},
      {"XDG_DATA_HOME", "\x01unset"},
      {"XDG_CONFIG_HOME", (home_ / ".config").string()},
      {"XDG_CACHE_HOME", "\x01unset"},
      {"XDG_RUNTIME_DIR", tmp_.path() + "/run"},
      {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
      {"DISPLAY", "\x01unset"},
      {"WAYLAND_DISPLAY", "\x01unset"},
      {"OV_UPDATE_CHECK", "0"},
  };
}

int InvokeHome::sh(const std::string& script, const std::string& name, std::string* out) {
  Child c;
  if (!c.start({"sh", "-c", script}, env(), tmp_.path(), name + std::to_string(++runs_))) return -1;
  auto st = c.wait(30s);
  if (!st) {
    c.kill_now();
    return -1;
  }
  if (out) *out = c.stdout_text();
  return *st;
}

bool InvokeHome::start(std::string& why) {
  for (const char* tool : {"dbus-daemon", "gnome-keyring-daemon", "secret-tool"}) {
    if (!program_exists(tool)) {
      why = std::string(tool) + " is not installed";
      return false;
    }
  }
  home_ = fs::path(tmp_.path()) / "home";
  fs::create_directories(home_ / ".config");
  fs::create_directories(fs::path(tmp_.path()) / "run");
  fs::permissions(fs::path(tmp_.path()) / "run", fs::perms::owner_all);
  // The bus comes before the keyring script because env() passes its address on.
  if (!bus_.start(why)) return false;
  if (sh(kUnlockedKeyringScript, "keyring") != 0) {
    why = "gnome-keyring-daemon did not start";
    return false;
  }
  return true;
}

bool InvokeHome::set_tokens(const std::string& access, const std::string& refresh) {
  auto put = [&](const char* user, const std::string& secret) {
    std::string attrs =
        std::string(" xdg:schema com.orvanta.desktop.Token service com.orvanta.desktop username ") +
        user;
    if (secret.empty()) {
      sh("secret-tool clear" + attrs, "clear");
      return true;
    }
    return sh("printf %s " + quoted(secret) + " | secret-tool store --label=t" + attrs, "store") ==
           0;
  };
  // A store can still be lost on a loaded machine: store again until both come back.
  return wait_until(
      [&] {
        if (!put("access-token", access) || !put("refresh-token", refresh)) return false;
        // A missing entry reads as empty text, so a cleared token compares equal to the empty
        // string asked for.
        return token("access-token").value_or("") == access &&
               token("refresh-token").value_or("") == refresh;
      },
      30s, 200ms);
}

std::optional<std::string> InvokeHome::token(const std::string& which) {
  std::string out;
  if (sh("secret-tool lookup xdg:schema com.orvanta.desktop.Token service com.orvanta.desktop "
         "username " +
             which,
         "lookup", &out) != 0)
    return std::nullopt;
  return out;
}

void InvokeHome::set_api_base(const std::string& base) {
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "api-base") << base;
}

void InvokeHome::set_downloads(const std::optional<fs::path>& dir) {
  fs::path dirs = home_ / ".config/user-dirs.dirs";
  if (!dir) {
    std::error_code ec;
    fs::remove(dirs, ec);
    return;
  }
  fs::create_directories(*dir);
  std::ofstream(dirs) << "# written by the test\nXDG_DOWNLOAD_DIR=\"" << dir->string() << "\"\n";
}

InvokeRun InvokeHome::run_without_database(const std::string& name, const nlohmann::json& args) {
  fs::create_directories(data_dir() / "users");
  // A plain file where the scope's folder would be makes opening a database below it fail. Both
  // files are removed afterwards so later runs find the usual state.
  std::ofstream(data_dir() / "users" / "blocked") << "not a folder";
  std::ofstream(data_dir() / "current-scope") << "blocked";
  InvokeRun r = run(name, args);
  std::error_code ec;
  fs::remove(data_dir() / "current-scope", ec);
  fs::remove(data_dir() / "users" / "blocked", ec);
  return r;
}

std::string InvokeHome::running_stderr() const {
  std::lock_guard l(running_m_);
  return running_err_.empty() ? std::string() : read_all(running_err_);
}

std::string InvokeHome::running_stdout() const {
  std::lock_guard l(running_m_);
  return running_out_.empty() ? std::string() : read_all(running_out_);
}

fs::path InvokeHome::database() const { return data_dir() / "users/_guest/orvanta.db"; }

bool InvokeHome::start(Child& child, const std::string& name, const nlohmann::json& args,
                       const std::map<std::string, std::string>& extra_env) {
  auto env_now = env();
  // Assignment lets a caller's value replace the usual one. The shared server could not offer
  // this, as its environment is fixed when it starts.
  for (const auto& [k, v] : extra_env) env_now[k] = v;
  return child.start({OV_INVOKE_TOOL, name, args.dump()}, env_now, tmp_.path(),
                     "started" + std::to_string(++runs_));
}

InvokeRun InvokeHome::run(const std::string& name, const nlohmann::json& args,
                          const std::vector<std::string>& extra, std::chrono::seconds limit) {
  std::vector<std::string> argv = {OV_INVOKE_TOOL, "--trace-requests"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(name);
  argv.push_back(args.dump());
  InvokeRun r;
  const std::string base = tmp_.path() + "/invoke" + std::to_string(++runs_);
  const std::string out = base + ".out", err = base + ".err";
  Server& srv = server();
  const long long id = srv.send(argv, out, err);
  if (id < 0) {
    r.stderr_text =
        "ov-invoke --serve is not running: " + read_all(tmp_.path() + "/invoke-server.err");
    return r;
  }
  {
    // The lock covers just the names, not the wait, so another thread can call running_stderr()
    // while the run goes on.
    std::lock_guard l(running_m_);
    running_out_ = out;
    running_err_ = err;
  }
  auto st = srv.wait(id, limit);
  {
    std::lock_guard l(running_m_);
    running_out_.clear();
    running_err_.clear();
  }
  if (!st) {
    r.stderr_text = "ov-invoke did not finish";
    return r;
  }
  r.status = *st;
  r.output = read_all(out);
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  r.stderr_text = read_all(err);
  std::istringstream lines(r.stderr_text);
  std::string line;
  std::string rest;
  while (std::getline(lines, line)) {
    if (line.rfind("request ", 0) == 0) {
      // Parsing without exceptions: a line that merely looks like a trace gives a non-object and
      // falls through to the plain text at the end.
      auto j = nlohmann::json::parse(line.substr(8), nullptr, false);
      if (j.is_object()) {
        TracedRequest t;
        t.method = j.value("method", "");
        t.url = j.value("url", "");
        if (j["limit"].is_number_integer()) t.limit_seconds = j["limit"].get<int>();
        r.requests.push_back(std::move(t));
        continue;
      }
    }
    if (line.rfind("save-dialog ", 0) == 0) {
      r.dialogs.push_back(line.substr(12));
      continue;
    }
    if (line.rfind("event ", 0) == 0) {
      // In "event done {}" the name starts at 6 and the space is at 10, giving "done" and the JSON
      // after it. Invalid JSON is kept as a discarded value.
      size_t sp = line.find(' ', 6);
      if (sp != std::string::npos) {
        r.events.emplace_back(line.substr(6, sp - 6),
                              nlohmann::json::parse(line.substr(sp + 1), nullptr, false));
      }
      continue;
    }
    rest = line;  // the tool writes a failure's text last
  }
  if (r.status != 0) r.error = rest;
  return r;
}

}  // namespace orvanta::testing
