#include "tools/ovpdf/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace ovpdf {
namespace {

// The ".part" files open at this moment, for the interrupt handler: it may only call functions
// that are safe in a signal handler, so the names are kept in fixed slots.
constexpr int kSlots = 128;
constexpr size_t kPathMax = 4096;
enum : int { kFree, kFilling, kLive };
std::atomic<int> slot_state[kSlots];
char slot_path[kSlots][kPathMax];
std::atomic<const std::atomic<size_t>*> interrupt_written{nullptr};
std::atomic<size_t> interrupt_total{0};

void put(const char* s) {
  const size_t n = std::strlen(s);
  if (::write(STDERR_FILENO, s, n) < 0) return;
}

void put_number(size_t v) {
  char buf[24];
  char* p = buf + sizeof buf;
  *--p = 0;
  do {
    *--p = char('0' + v % 10);
    v /= 10;
  } while (v);
  put(p);
}

void on_interrupt(int sig) {
  for (int i = 0; i < kSlots; ++i)
    if (slot_state[i].load(std::memory_order_acquire) == kLive) ::unlink(slot_path[i]);
  const size_t total = interrupt_total.load();
  if (const auto* written = interrupt_written.load(); written && total) {
    put("\novpdf: interrupted: ");
    put_number(written->load());
    put(" of ");
    put_number(total);
    put(" pages written\n");
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void install_handlers() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

int claim_slot(const std::string& path) {
  if (path.size() >= kPathMax) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int free_slot = kFree;
    if (!slot_state[i].compare_exchange_strong(free_slot, kFilling)) continue;
    std::memcpy(slot_path[i], path.c_str(), path.size() + 1);
    slot_state[i].store(kLive, std::memory_order_release);
    return i;
  }
  return -1;  // more outputs at once than slots: that one is not removed by an interrupt
}

void release_slot(int i) {
  if (i >= 0) slot_state[i].store(kFree, std::memory_order_release);
}

std::string reason(const std::string& path, int err) {
  return "cannot write " + path + ": " + std::strerror(err);
}

// The file a chain of symbolic links ends at (relative links are taken from their own folder);
// the path itself when it is no link.
std::string link_target(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string to(kPathMax, '\0');
    const ssize_t n = ::readlink(path.c_str(), to.data(), to.size());
    if (n <= 0 || size_t(n) >= to.size()) return path;
    to.resize(size_t(n));
    const size_t slash = path.rfind('/');
    path = to[0] == '/' || slash == std::string::npos ? to : path.substr(0, slash + 1) + to;
  }
  return path;
}

bool is_stdout(const struct stat& st) {
  struct stat out {};
  return ::fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == st.st_dev && out.st_ino == st.st_ino;
}

bool folder_writable(const std::string& file) {
  const size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : file.substr(0, slash + 1);
  return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

OutputFile::~OutputFile() { drop(); }

void OutputFile::drop() {
  if (f_ && !to_stdout_) std::fclose(f_);
  f_ = nullptr;
  if (!part_.empty()) ::unlink(part_.c_str());
  part_.clear();
  release_slot(slot_);
  slot_ = -1;
}

std::string OutputFile::open(const std::string& path) {
  drop();
  user_path_ = path;
  struct stat st {};
  // The path itself, links followed by the system: /dev/stdout ends at a pipe that has no name
  // to follow by hand.
  const bool exists = ::stat(path.c_str(), &st) == 0;
  // Standard output by another name ("-o /dev/stdout") is written through the descriptor the
  // shell opened, so that ">>" appends and a pipe stays one.
  if (path == "-" || (exists && is_stdout(st))) {
    to_stdout_ = true;
    f_ = stdout;
    return {};
  }
  to_stdout_ = false;
  install_handlers();
  target_ = link_target(path);
  if (exists && (!S_ISREG(st.st_mode) || !folder_writable(target_))) {
    // Renaming over a device or a pipe would put a file where it was; a file the user may write
    // in a folder they may not is written where it is.
    f_ = std::fopen(path.c_str(), "wb");
    return f_ ? std::string() : reason(path, errno);
  }
  const std::string part = target_ + ".part";
  slot_ = claim_slot(part);
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    release_slot(slot_);
    slot_ = -1;
    return reason(path, err);
  }
  part_ = part;
  if (exists) (void)::fchmod(fd, st.st_mode & 07777);
  f_ = ::fdopen(fd, "wb");
  if (!f_) {
    const int err = errno;
    ::close(fd);
    drop();
    return reason(path, err);
  }
  return {};
}

std::string OutputFile::commit(bool failed) {
  if (!f_) return reason(user_path_, EBADF);
  if (failed) {
    drop();
    return {};
  }
  if (to_stdout_) {
    f_ = nullptr;
    return std::fflush(stdout) == 0 ? std::string() : reason(user_path_, errno);
  }
  const bool written = std::ferror(f_) == 0;
  const int close_rc = std::fclose(f_);
  const int err = errno;
  f_ = nullptr;
  if (!written || close_rc != 0) {
    drop();
    return reason(user_path_, written ? err : EIO);
  }
  if (!part_.empty() && std::rename(part_.c_str(), target_.c_str()) != 0) {
    const int e = errno;
    drop();
    return reason(user_path_, e);
  }
  part_.clear();
  drop();
  return {};
}

std::FILE* report_stream(const std::string& output) {
  if (output == "-") return stderr;
  // "-o /dev/stdout" or a path to the file standard output is.
  struct stat st {};
  return ::stat(output.c_str(), &st) == 0 && is_stdout(st) ? stderr : stdout;
}

std::string prepare_output_dir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return reason(dir, errno);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return reason(dir, errno);
  if (!S_ISDIR(st.st_mode)) return reason(dir, ENOTDIR);
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return reason(dir, errno);
  return {};
}

void set_interrupt_count(const std::atomic<size_t>* written, size_t total) {
  interrupt_total.store(total);
  interrupt_written.store(written);
  if (written) install_handlers();
}

}  // namespace ovpdf
