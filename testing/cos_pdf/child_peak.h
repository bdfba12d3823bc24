#pragma once
// A decode run in a forked child, so that its peak memory is the decode's alone: the filter tests
// of the object layer and of the loader refuse bombs holding little.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

namespace folaria::testing {

struct ChildPeak {
  bool result = false;
  long start_kib = 0;  // resident at the child's start (what it shares with the test)
  long peak_kib = 0;   // the child's peak resident set
};

// fn's answer and the child's memory; none when the child could not run or report.
inline std::optional<ChildPeak> run_in_child(const std::function<bool()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    close(fds[0]);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const bool result = fn();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const long report[3] = {result ? 1L : 0L, before.ru_maxrss, after.ru_maxrss};
    (void)!write(fds[1], report, sizeof report);
    _exit(0);
  }
  close(fds[1]);
  long report[3] = {0, 0, 0};
  const ssize_t got = read(fds[0], report, sizeof report);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != static_cast<ssize_t>(sizeof report)) return std::nullopt;
  return ChildPeak{report[0] == 1, report[1], report[2]};
}

}  // namespace folaria::testing
