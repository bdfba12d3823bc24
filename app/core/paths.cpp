/*
 * Works out the user's folders from the environment, keeps two process-wide directories behind
 * locks, and supplies the file and text helpers used around them. The folder functions read the
 * environment anew on each call and create nothing; an empty path means that no base was found,
 * and callers have to test for it. The data root can be replaced, while the PDFium directory keeps
 * its first value. write_file_atomic relies on write_all_fd for complete output.
 */
#include "app/core/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "pdf/base/encoding/utf8.h"

namespace orvanta {
namespace fs = std::filesystem;

fs::path home_dir() {
  const char* home = std::getenv("HOME");
  // A relative $HOME counts as unset, since it would otherwise depend on the current directory.
  if (home && *home && fs::path(home).is_absolute()) return fs::path(home);
  // The entry lies in storage owned by the C library, so its text is copied into a path before
  // returning.
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && fs::path(pw->pw_dir).is_absolute())
    return fs::path(pw->pw_dir);
  return {};
}

namespace {
// An environment variable's value when it is an absolute path.
std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v && *v && fs::path(v).is_absolute()) return fs::path(v);
  return std::nullopt;
}
}  // namespace

fs::path user_data_home() {
  if (auto xdg = absolute_env("XDG_DATA_HOME")) return *xdg;
  fs::path home = home_dir();
  // An empty home stays empty; joining it would give the relative path ".local/share".
  return home.empty() ? home : home / ".local" / "share";
}

std::optional<fs::path> app_data_dir() {
  fs::path base = user_data_home();
  if (base.empty()) return std::nullopt;
  return base / kAppIdentifier;
}

fs::path link_handler_desktop_path() {
  fs::path base = user_data_home();
  return base.empty() ? base : base / "applications" / kLinkHandlerDesktop;
}

fs::path tray_icon_dir() {
  fs::path base;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    base = run;
  } else if (auto cache = absolute_env("XDG_CACHE_HOME")) {
    base = *cache;
  } else if (fs::path home = home_dir(); !home.empty()) {
    base = home / ".cache";
  } else {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
    // The error_code overload does not throw, so a failed lookup ends in this fixed folder.
    if (ec) base = "/tmp";
  }
  // The user id keeps users apart when the base is a shared temporary folder. User 1000 with
  // "/run/user/1000" gets "/run/user/1000/com.orvanta.desktop-1000".
  return base / (std::string(kAppIdentifier) + "-" + std::to_string(getuid()));
}

namespace {
std::shared_mutex g_root_mutex;
// Hands out a bare reference, so callers hold g_root_mutex for as long as they use it.
std::optional<fs::path>& root_slot() {
  static std::optional<fs::path> root;
  return root;
}
}  // namespace

void set_data_root(const fs::path& root) {
  std::unique_lock l(g_root_mutex);
  root_slot() = root;
}

Result<fs::path> get_data_root() {
  std::shared_lock l(g_root_mutex);
  if (!root_slot()) return Err("data root not set");
  // The copy is made before the lock is released, so a later set_data_root does not touch what the
  // caller holds.
  return *root_slot();
}

namespace {
std::mutex g_pdfium_mutex;
std::optional<fs::path>& pdfium_slot() {
  static std::optional<fs::path> dir;
  return dir;
}
}  // namespace

void set_pdfium_resource_dir(const fs::path& dir) {
  std::lock_guard<std::mutex> l(g_pdfium_mutex);
  // The first call wins; later calls leave the stored directory as it is.
  if (!pdfium_slot()) pdfium_slot() = dir;
}

std::optional<fs::path> pdfium_resource_dir() {
  std::lock_guard<std::mutex> l(g_pdfium_mutex);
  return pdfium_slot();
}

Status create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return Err("empty directory path");
  std::error_code ec;
  // Ends the recursion at the nearest existing ancestor, whose mode is left alone.
  if (fs::is_directory(dir, ec)) return {};
  fs::path parent = dir.parent_path();
  // "/" is its own parent and "a" has an empty one; without this test the recursion would not end
  // or would report an empty path.
  if (!parent.empty() && parent != dir) {
    if (auto s = create_private_dirs(parent); !s) return s;
  }
  // EEXIST is accepted because another process may create the directory after the check above. It
  // also occurs for "a/b/", whose parent "a/b" has just been made by the recursion.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Err(std::string("could not create ") + dir.string() + ": " + std::strerror(errno));
  return {};
}

int write_all_fd(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // No progress while data remains becomes an error, or the loop could spin forever.
    if (n == 0) return EIO;
    off += static_cast<size_t>(n);
  }
  return 0;
}

// pread leaves the descriptor's own position alone. With n = 100 at offset 950 of a 1000-byte
// file, got ends at 50 and the result is 0, so callers compare got with n.
int read_all_at_fd(int fd, void* buf, size_t n, uint64_t offset, size_t& got) {
  got = 0;
  while (got < n) {
    ssize_t r =
        ::pread(fd, static_cast<char*>(buf) + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return 0;
}

Status write_file_atomic(const fs::path& path, std::string_view data) {
  fs::path part = path;
  // += extends the file name itself. The temporary file thus sits in the same directory, which
  // rename needs in order to replace the target in one step.
  part += ".part";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return Err(std::string("could not write ") + path.string() + ": " + std::strerror(errno));
  if (int e = write_all_fd(fd, data); e != 0) {
    ::close(fd);
    ::unlink(part.c_str());
    return Err(std::string("could not write ") + path.string() + ": " + std::strerror(e));
  }
  // The data is flushed before the rename, so the final name does not come to refer to contents
  // that have not reached the disk.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(part.c_str());
    return Err(std::string("could not write ") + path.string());
  }
  if (::rename(part.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    int e = errno;
    ::unlink(part.c_str());
    return Err(std::string("could not write ") + path.string() + ": " + std::strerror(e));
  }
  return {};
}

namespace {
// Reads until end of file without asking for the size, so system files that report a size of 0 are
// read in full too.
template <class Container>
Result<Container> read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(std::string(std::strerror(errno)));
  Container data;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return Err("read failed");
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  ::close(fd);
  return data;
}
}  // namespace

Result<std::string> read_file(const fs::path& path) { return read_whole<std::string>(path); }
Result<std::vector<std::uint8_t>> read_file_bytes(const fs::path& path) {
  return read_whole<std::vector<std::uint8_t>>(path);
}

namespace {
// Decodes one UTF-8 code point at s[i]; returns its length (1 for an invalid byte).
size_t utf8_at(std::string_view s, size_t i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The leading bits give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so three. A
  // stray continuation byte gives 0 and is decoded as U+FFFD with length 1, so callers still
  // advance.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}
using folaria::encoding::is_unicode_white_space;
}  // namespace

// "./a//b/./c/" becomes "./a/b/c": the leading "." is kept, while the empty parts and the later
// "." are dropped.
std::string path_components_key(std::string_view path) {
  std::string out;
  if (!path.empty() && path[0] == '/') out.push_back('/');
  bool first = true;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty()) continue;
    bool was_first = first;
    first = false;
    if (part == "." && !was_first) continue;
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(part);
  }
  return out;
}

std::string trim_unicode_whitespace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    size_t n = utf8_at(s, begin, cp);
    if (!is_unicode_white_space(cp)) break;
    begin += n;
  }
  size_t end = begin;
  size_t i = begin;
  while (i < s.size()) {
    char32_t cp;
    size_t n = utf8_at(s, i, cp);
    i += n;
    // Scanning forward, end moves past each character that is not white space, so inner spaces
    // survive: " a b " gives begin 1, end 4 and "a b". Text of white space alone leaves end at
    // begin, hence empty.
    if (!is_unicode_white_space(cp)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace orvanta
