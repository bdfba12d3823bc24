// ovpdf-loops ARGS... -- FILE...: the corrupted-copy loops of the command-line tests in one
// process. Each file is run through every argument set of ARGS (sets separated by ";", "{}"
// standing for the file) by the very table ovpdf's main runs, with ovpdf's output thrown away and
// its standard error in FILE.err. Each run must end within 60 s with status 0, or 1 and one line
// of error; otherwise this says which run failed and ends with status 255 (124 for a hang). A
// crash or a sanitizer's report ends the process: standard output names each file before its
// runs, so the script can show the last one's FILE.err.
//
// Thousands of starts of a sanitized program were most of the engine's test time on two cores;
// the table is the same, only the process around it is shared.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/ovpdf/subcommand.h"

namespace {

int saved_out = -1;
int saved_err = -1;

void say(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

// Ends the process when one run takes longer than a minute, as `timeout 60` did around each.
class Watchdog {
 public:
  Watchdog() : thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void arm(std::string what) {
    std::lock_guard lock(mutex_);
    what_ = std::move(what);
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    armed_ = true;
    wake_.notify_all();
  }
  void disarm() {
    std::lock_guard lock(mutex_);
    armed_ = false;
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (!armed_) {
        wake_.wait(lock);
        continue;
      }
      if (wake_.wait_until(lock, deadline_) == std::cv_status::timeout && armed_ &&
          std::chrono::steady_clock::now() >= deadline_) {
        say(saved_err, "FAIL " + what_ + " (status 124)\n");
        ::_exit(124);
      }
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string what_;
  std::chrono::steady_clock::time_point deadline_;
  bool armed_ = false;
  bool stop_ = false;
  std::thread thread_;
};

std::string file_text(const std::string& path) {
  std::string s;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

// One run of one argument set on one file; false (after saying why) when it broke the rule.
bool run_once(const std::vector<std::string>& words, const std::string& file, Watchdog& watchdog) {
  std::vector<std::string> line{"ovpdf"};
  for (const auto& w : words) {
    std::string word = w;
    for (size_t at; (at = word.find("{}")) != std::string::npos;) word.replace(at, 2, file);
    line.push_back(std::move(word));
  }
  std::vector<char*> argv;
  for (auto& w : line) argv.push_back(w.data());
  argv.push_back(nullptr);
  const std::string what(joined({line.begin() + 1, line.end()}));

  const std::string err_path = file + ".err";
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (err < 0) {
    say(saved_err, "FAIL cannot write " + err_path + "\n");
    return false;
  }
  std::fflush(stderr);
  ::dup2(err, STDERR_FILENO);
  watchdog.arm(what);
  const int status = ovpdf::run_command_line(static_cast<int>(line.size()), argv.data());
  watchdog.disarm();
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_err, STDERR_FILENO);
  ::close(err);

  if (status == 0) return true;
  const std::string text = file_text(err_path);
  if (status != 1) {
    say(saved_err, "FAIL " + what + " (status " + std::to_string(status) + ")\n" + text);
    return false;
  }
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  if (lines != 1) {
    say(saved_err, "FAIL " + what + ": not one line\n" + text);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::vector<std::string>> sets(1);
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], ";") == 0) {
      sets.emplace_back();
    } else {
      sets.back().emplace_back(argv[i]);
    }
  }
  if (i == argc || sets.front().empty()) {
    std::fprintf(stderr, "usage: ovpdf-loops ARGS... [; ARGS...] -- FILE...\n");
    return 2;
  }
  saved_out = ::dup(STDOUT_FILENO);
  saved_err = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved_out < 0 || saved_err < 0 || null < 0) return 2;
  ::dup2(null, STDOUT_FILENO);
  ::close(null);

  Watchdog watchdog;
  for (++i; i < argc; ++i) {
    const std::string file = argv[i];
    say(saved_out, file + "\n");
    for (const auto& words : sets)
      if (!run_once(words, file, watchdog)) return 255;
  }
  return 0;
}
