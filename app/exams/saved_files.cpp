#include "app/exams/saved_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "app/api/api_request.h"
#include "app/core/utf8.h"
#include "app/library/file_names.h"

namespace orvanta::exams {
namespace fs = std::filesystem;
namespace {

// Writes the whole of `data` to a new ".part" file; the error number on failure (nothing left).
int write_part(const fs::path& part, std::string_view data, bool exclusive) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(part.c_str(), flags, 0600);
  if (fd < 0) return errno;
  std::size_t done = 0;
  int err = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) ::unlink(part.c_str());
  return err;
}

// The longest file name the folder takes, in bytes.
std::size_t name_max(const fs::path& dir) {
  long n = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<std::size_t>(n) : 255;
}

// At most `limit` bytes of `stem`, cut before a character, never inside one; no space is left
// at the end of a cut name.
std::string cut_to(const std::string& stem, std::size_t limit) {
  if (stem.size() <= limit) return stem;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
  while (cut > 0 && stem[cut - 1] == ' ') --cut;
  return stem.substr(0, cut);
}

fs::path part_of(const fs::path& target) {
  fs::path part = target;
  part += ".part";
  return part;
}

}  // namespace

Status write_replacing(const fs::path& path, std::string_view data) {
  fs::path part = part_of(path);
  if (int e = write_part(part, data, /*exclusive=*/false)) return Err(library::os_error_text(e));
  if (::rename(part.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(part.c_str());
    return Err(library::os_error_text(e));
  }
  return {};
}

Result<fs::path> write_new_file(const fs::path& dir, const std::string& stem,
                                const std::string& ext, std::string_view data) {
  // The name, its " (N)", the extension and the ".part" of the file written first all fit the
  // folder's limit: a long title is cut rather than the download lost.
  std::size_t limit = name_max(dir);
  for (int n = 1;; ++n) {
    std::string suffix = n == 1 ? std::string() : " (" + std::to_string(n) + ")";
    std::string tail = suffix + "." + ext;
    std::size_t fixed = tail.size() + part_of("").native().size();
    if (fixed >= limit) return Err(library::os_error_text(ENAMETOOLONG));
    std::string name = cut_to(stem, limit - fixed) + suffix;
    fs::path target = dir / (name + "." + ext);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) continue;
    fs::path part = part_of(target);
    int e = write_part(part, data, /*exclusive=*/true);
    if (e == EEXIST) continue;  // another writer is on this name
    if (e != 0) return Err(library::os_error_text(e));
    // A hard link never replaces: a name taken meanwhile is refused, and the next one tried.
    if (::link(part.c_str(), target.c_str()) != 0) {
      int le = errno;
      ::unlink(part.c_str());
      if (le == EEXIST) continue;
      return Err(library::os_error_text(le));
    }
    ::unlink(part.c_str());
    return target;
  }
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

}  // namespace orvanta::exams
