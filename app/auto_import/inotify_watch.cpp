/*
 * Turns raw inotify events into ChangeEvent callbacks for whole folder trees. Inotify watches
 * single folders, so add_recursive walks the tree and gives each admitted folder its own watch.
 * The event thread maps a watch number back to a path through dirs_ and extends the tree when a
 * folder appears. Folders refused at the watch limit go to unwatched_ instead of failing the call.
 * The bookkeeping shared by callers and the event thread sits behind m_, and a pipe wakes the
 * thread out of its endless poll when it must end.
 */
#include "app/auto_import/inotify_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "app/auto_import/auto_import_control.h"
#include "app/core/utf8.h"

namespace orvanta::auto_import {
namespace {

// Has its own lock because the limit is set from outside the watcher while the event thread may be
// reading it.
std::mutex g_limit_mutex;
std::optional<size_t> g_test_limit;
std::optional<size_t> test_limit() {
  std::lock_guard<std::mutex> l(g_limit_mutex);
  return g_test_limit;
}

// IN_ONLYDIR makes the call fail when the path is not a folder, so one replaced by a file between
// listing and watching gets no watch. IN_IGNORED, IN_ISDIR and IN_Q_OVERFLOW arrive without being
// asked for.
constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE |
                           IN_MOVED_FROM | IN_DELETE_SELF | IN_ONLYDIR;

// The change callback runs without m_ held, so it may call back into the watcher. The folder
// filters run with m_ held and must not, since the mutex is not recursive.
class InotifyWatcher final : public FileWatcher {
 public:
  InotifyWatcher(int fd, int wake[2], ChangeCallback cb, std::function<void()> closed)
      : fd_(fd), cb_(std::move(cb)), closed_(std::move(closed)) {
    wake_[0] = wake[0];
    wake_[1] = wake[1];
    // Started last: run() reads wake_ at once, so both pipe ends must be set before.
    thread_ = std::thread([this] { run(); });
  }
  // stop_ is set before the byte is written, so the woken thread finds it. The descriptors are
  // closed only after the join, as the thread polls them until then; fd_ is already -1 when the
  // thread closed it itself. Must not run on the event thread, which it joins.
  ~InotifyWatcher() override {
    stop_ = true;
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
    if (thread_.joinable()) thread_.join();
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  Status add_recursive(const std::string& folder, FolderFilter enter) override {
    struct stat sb;
    if (::stat(folder.c_str(), &sb) != 0) return Err(folder + ": " + std::strerror(errno));
    if (!S_ISDIR(sb.st_mode)) return Err(folder + ": not a directory");
    // Held for the whole walk. An event may be queued for a new watch before dirs_ knows it;
    // handle() waits here for the lock and then finds the entry.
    std::lock_guard<std::mutex> l(m_);
    roots_.push_back({folder, std::move(enter)});
    const size_t root = roots_.size() - 1;
    if (!add_one(folder, 0, root)) {
      if (errno != ENOSPC) {
        // Kept before pop_back, because destroying the filter may change errno. Dropping the root
        // is possible as no Dir refers to its index yet.
        int e = errno;
        roots_.pop_back();
        return Err(folder + ": " + std::strerror(e));
      }
      count_unwatched(folder, 0, root);
      return {};
    }
    add_below(folder, 0, root, nullptr);
    return {};
  }

  size_t folders_over_limit() override {
    std::lock_guard<std::mutex> l(m_);
    return unwatched_.size();
  }

  // Only raises the flag and wakes the thread, which closes the descriptor itself and then runs
  // closed_. Closing it here would pull it away under a running poll.
  void close_descriptor() override {
    broken_ = true;
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }

 private:
  struct Dir {
    std::string path;
    unsigned depth = 0;
    // An index, not a pointer, because roots_ may move its elements when it grows.
    size_t root = 0;
  };
  struct Root {
    std::string path;
    FolderFilter enter;
  };

  // Under m_. False with errno set when the folder cannot be watched (ENOSPC at the limit).
  bool add_one(const std::string& dir, unsigned depth, size_t root) {
    int fd = fd_.load();
    // The event thread has ended and closed the descriptor. EBADF keeps callers from counting the
    // folder as over the limit.
    if (fd < 0) {
      errno = EBADF;
      return false;
    }
    // Imitates the kernel's refusal: with a limit of 2, the third folder gets ENOSPC.
    if (auto limit = test_limit(); limit && dirs_.size() >= *limit) {
      errno = ENOSPC;
      return false;
    }
    int wd = ::inotify_add_watch(fd, dir.c_str(), kMask);
    if (wd < 0) return false;
    // The kernel returns the same number for a folder it already watches, so a repeated walk, or a
    // folder moved within the tree, overwrites the old path instead of adding a second entry.
    dirs_[wd] = {dir, depth, root};
    unwatched_.erase(dir);
    return true;
  }

  // The sub-folders of dir that the root's filter admits, as (path, depth); files are collected
  // when `files` is given.
  template <class F>
  void each_admitted_child(const std::string& dir, unsigned depth, size_t root,
                           std::vector<std::string>* files, F&& on_dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string child = dir + "/" + std::string(n);
      unsigned char type = e->d_type;
      // Some file systems give no type. lstat does not follow symbolic links, so a link counts
      // neither as a folder nor as a file and cannot lead the walk into a loop.
      if (type == DT_UNKNOWN) {
        struct stat sb;
        if (::lstat(child.c_str(), &sb) != 0) continue;
        type = S_ISDIR(sb.st_mode) ? DT_DIR : S_ISREG(sb.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        const auto& enter = roots_[root].enter;
        if (!enter || enter(child, utf8_lossy(n), depth + 1)) on_dir(child, depth + 1);
      } else if (files && type == DT_REG) {
        files->push_back(std::move(child));
      }
    }
    ::closedir(d);
  }

  // Watches every admitted folder below dir; files found are collected when `files` is given
  // (a folder that appeared may already hold files written before its watch existed).
  void add_below(const std::string& dir, unsigned depth, size_t root,
                 std::vector<std::string>* files) {
    // Each folder is watched before it is listed, so a file created in between shows up in the
    // listing, as an event, or as both. Failures other than ENOSPC, such as a folder that has
    // vanished, skip that branch.
    each_admitted_child(dir, depth, root, files, [&](const std::string& child, unsigned d) {
      if (add_one(child, d, root))
        add_below(child, d, root, files);
      else if (errno == ENOSPC)
        count_unwatched(child, d, root);
    });
  }

  // A folder left unwatched at the limit, and the admitted folders below it.
  void count_unwatched(const std::string& dir, unsigned depth, size_t root) {
    // Already counted, and its sub-folders with it, so a repeated walk neither counts nor descends
    // again.
    if (!unwatched_.insert(dir).second) return;
    each_admitted_child(dir, depth, root, nullptr, [&](const std::string& child, unsigned d) {
      count_unwatched(child, d, root);
    });
  }

  void run() {
    alignas(inotify_event) char buf[65536];
    while (!stop_) {
      pollfd p[2] = {{fd_.load(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (stop_) break;
      if (broken_ || n < 0 || (p[0].revents & (POLLERR | POLLNVAL | POLLHUP))) break;
      if (p[1].revents & POLLIN) {
        // Emptied because poll keeps reporting a pipe with unread bytes, which would make the loop
        // spin.
        char b[16];
        (void)!::read(wake_[0], b, sizeof b);
      }
      if (!(p[0].revents & POLLIN)) continue;
      ssize_t len = ::read(fd_.load(), buf, sizeof buf);
      if (len < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (len <= 0) break;
      handle(buf, static_cast<size_t>(len));
    }
    // Reached with stop_ unset when the descriptor failed or close_descriptor was called. On a
    // normal release the destructor closes the descriptor and closed_ is not run.
    if (!stop_) {
      int fd = fd_.exchange(-1);
      if (fd >= 0) ::close(fd);
      if (closed_) closed_();
    }
  }

  void handle(const char* buf, size_t len) {
    for (size_t off = 0; off + sizeof(inotify_event) <= len;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      // Records vary in length: a 16-byte header with len 16 puts the next one 32 bytes on.
      // Advanced here so that each continue below moves on.
      off += sizeof(inotify_event) + ev->len;
      // Comes before the lookup, as this event belongs to no watch and would be dropped there.
      if (ev->mask & IN_Q_OVERFLOW) {
        // Events were lost: folders created meanwhile may lack a watch.
        {
          std::lock_guard<std::mutex> l(m_);
          for (size_t r = 0; r < roots_.size(); ++r) add_below(roots_[r].path, 0, r, nullptr);
        }
        cb_(Err(std::string("inotify queue overflow")));
        continue;
      }
      Dir dir;
      {
        std::lock_guard<std::mutex> l(m_);
        auto it = dirs_.find(ev->wd);
        if (it == dirs_.end()) continue;
        // Copied, so the lock can be released before the callback runs and changes to dirs_ do no
        // harm.
        dir = it->second;
        // The kernel has removed this watch, after the folder was deleted for instance, so its
        // number no longer stands for a path.
        if (ev->mask & IN_IGNORED) {
          dirs_.erase(it);
          continue;
        }
      }
      // No name means the event concerns the watched folder itself, not an entry in it.
      if (ev->len == 0) continue;
      std::string path = dir.path + "/" + ev->name;
      ChangeEvent out;
      if (ev->mask & IN_ISDIR) {
        if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
          std::vector<std::string> files;
          {
            std::lock_guard<std::mutex> l(m_);
            const unsigned depth = dir.depth + 1;
            const auto& enter = roots_[dir.root].enter;
            if (!enter || enter(path, utf8_lossy(ev->name), depth)) {
              if (add_one(path, depth, dir.root))
                add_below(path, depth, dir.root, &files);
              else if (errno == ENOSPC)
                count_unwatched(path, depth, dir.root);
            }
          }
          out.kind = ChangeKind::Created;
          out.paths = {path};
          cb_(out);
          // Files found by the walk follow their folder's own event. One may be reported again by
          // its new watch, so receivers must accept repeats.
          if (!files.empty()) cb_(ChangeEvent{ChangeKind::Created, std::move(files)});
        } else if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
          cb_(ChangeEvent{ChangeKind::Removed, {path}});  // the files below went with it
        }
        continue;
      }
      // A rename inside the tree arrives as Removed for the old path and Created for the new one.
      if (ev->mask & (IN_CREATE | IN_MOVED_TO))
        out.kind = ChangeKind::Created;
      else if (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE))
        out.kind = ChangeKind::Modified;
      else if (ev->mask & (IN_DELETE | IN_MOVED_FROM))
        out.kind = ChangeKind::Removed;
      out.paths = {path};
      cb_(out);
    }
  }

  std::atomic<int> fd_;
  int wake_[2];
  ChangeCallback cb_;
  std::function<void()> closed_;
  std::mutex m_;
  std::unordered_map<int, Dir> dirs_;
  std::vector<Root> roots_;
  // Paths rather than a number, so that repeated walks do not count a folder twice.
  std::unordered_set<std::string> unwatched_;
  std::atomic<bool> stop_{false}, broken_{false};
  std::thread thread_;
};

}  // namespace

void control::set_watch_limit(std::optional<size_t> limit) {
  std::lock_guard<std::mutex> l(g_limit_mutex);
  g_test_limit = limit;
}

// The descriptor and both pipe ends pass to the watcher. Being non-blocking, the pipe cannot hold
// up a writer when it is full.
Result<std::unique_ptr<FileWatcher>> FileWatcher::create(ChangeCallback callback,
                                                         std::function<void()> closed) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return Err(std::string("inotify: ") + std::strerror(errno));
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(fd);
    return Err(std::string("pipe: ") + std::strerror(errno));
  }
  return std::unique_ptr<FileWatcher>(
      new InotifyWatcher(fd, wake, std::move(callback), std::move(closed)));
}

}  // namespace orvanta::auto_import
