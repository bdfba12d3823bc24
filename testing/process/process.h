#pragma once
// Test helpers for child processes and scratch directories, shared by every test that runs a
// program (the app under Xvfb, ov-invoke, sqlite3, openssl) or needs a directory of its own.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::testing {

bool program_exists(const std::string& name);

// Waits until pred() holds or the time is up; true when it held.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(50));

// A shell command that starts gnome-keyring with its login keyring unlocked on the session bus
// and waits until it owns the Secret Service name: the bus would otherwise start a second,
// locked keyring for a client that comes first, and every store would then fail. Exits 1 when
// the name is not taken within 30 s.
inline constexpr const char* kUnlockedKeyringScript =
    "printf orvanta-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
    "i=0; until dbus-send --session --print-reply --dest=org.freedesktop.DBus "
    "/org/freedesktop/DBus "
    "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "
    "'boolean true'; "
    "do i=$((i+1)); [ $i -gt 300 ] && exit 1; sleep 0.1; done";

// In a forked child: die when the test process dies, so that a crashed or timed-out test does
// not leave its programs holding displays, buses and inherited descriptors.
void die_with_parent(pid_t parent);

// A new, empty directory PREFIX-XXXXXX under the system's temporary directory; empty when none
// could be made.
std::filesystem::path make_temp_dir(const std::string& prefix = "ov-test");

// Writes the bytes to the file, replacing it; false when that fails.
bool write_file(const std::filesystem::path& path, std::string_view bytes);

// Runs a program found on PATH with its standard output and error thrown away, and waits for
// it: its exit status, or none when it could not be started or did not exit normally (the
// peers that benchmarks time beside our own code).
std::optional<int> run_quietly(std::vector<std::string> argv);

// A fresh directory under the temporary directory, removed with its contents on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "ov-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const {
    return std::filesystem::path(path_) / name;
  }

 private:
  std::string path_;
};

// A child process; stdout and stderr go to files that can be read while it runs. An env value
// of "\x01unset" removes the variable; standard input is /dev/null unless a file is named.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();
  bool start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& output_dir, const std::string& name, const std::string& cwd = {},
             const std::string& stdin_file = {});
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

// A program run to its end: its exit status (-1 when it could not start or outlived the limit,
// then killed) and both outputs, each without one trailing newline.
struct ProcessRun {
  int status = -1;
  std::string out, err;
};
ProcessRun run_process(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env = {},
                       const std::string& cwd = {}, const std::string& stdin_file = {},
                       std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace orvanta::testing
