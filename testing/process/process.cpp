/*
 * Starts programs, waits for them and collects their exit status and output. run_process shows the
 * whole path: a TempDir holds the output files, Child forks and executes the program, wait polls
 * it, and the files are read back. Child reaps through running(), which stores the status; wait
 * and kill_now rest on that stored value. run_quietly goes a separate way through posix_spawnp and
 * waits without a limit.
 */
#include "testing/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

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
    // The predicate is tested before the clock, so it runs at least once even with a zero limit,
    // and once more after the last sleep. With limit 100 ms and step 50 ms it runs at about 0, 50
    // and 100 ms.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

void die_with_parent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal covers only a parent that dies after prctl; one that died between fork and
  // prctl shows as a changed parent id.
  if (::getppid() != parent) ::_exit(126);
}

fs::path make_temp_dir(const std::string& prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return {};
  return fs::path(tmpl);
}

bool write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

std::optional<int> run_quietly(std::vector<std::string> argv) {
  if (argv.empty()) return std::nullopt;
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::nullopt;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

TempDir::TempDir(const std::string& prefix) : path_(make_temp_dir(prefix).string()) {
  if (path_.empty()) path_ = "/tmp";
}
TempDir::~TempDir() {
  std::error_code ec;
  // /tmp is the constructor's fallback when no directory could be made; it is shared, so it must
  // survive.
  if (path_ != "/tmp") fs::remove_all(path_, ec);
}

Child::~Child() { kill_now(); }

bool Child::start(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env, const std::string& output_dir,
                  const std::string& name, const std::string& cwd, const std::string& stdin_file) {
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
    int in = ::open(stdin_file.empty() ? "/dev/null" : stdin_file.c_str(), O_RDONLY);
    ::dup2(in, 0);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    for (const auto& [k, v] : env) {
      if (v == "\x01unset")
        ::unsetenv(k.c_str());
      else
        ::setenv(k.c_str(), v.c_str(), 1);
    }
    // A program that cannot be executed ends as exit status 127, so start still returns true and
    // the failure shows up in wait.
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
    // A death by signal maps to 128 plus its number, so SIGKILL (9) gives 137. Storing it also
    // keeps waitpid from being called again on a reaped pid.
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
  // The group kill reaches the program's own children; the second kill covers a child that has not
  // yet reached setpgid. running() comes first so that no signal goes to a pid already reaped.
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

ProcessRun run_process(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env, const std::string& cwd,
                       const std::string& stdin_file, std::chrono::milliseconds limit) {
  ProcessRun r;
  // Declared before the Child and so destroyed after it: the program is gone before its output
  // directory is removed.
  TempDir scratch("ov-run");
  Child c;
  if (!c.start(argv, env, scratch.path(), "run", cwd, stdin_file)) return r;
  auto status = c.wait(limit);
  if (!status) c.kill_now();
  r.status = status.value_or(-1);
  r.out = c.stdout_text();
  r.err = c.stderr_text();
  for (std::string* s : {&r.out, &r.err})
    if (!s->empty() && s->back() == '\n') s->pop_back();
  return r;
}

}  // namespace orvanta::testing
