/*
 * Carries bytes between the app's data directory, the network, the Downloads directory and the UI.
 * The two file readers pass a path through a check before opening it; whole files and remote
 * bodies come back as base64, ranges as raw bytes behind a size header. Figures are downloaded
 * under a name made from their key and served from disk afterwards. Of the two savers, one writes
 * over a file of the same name and the other looks for a free name. Failures travel back as text
 * in the Result, and returned paths go through lossy_path first.
 */
#include "app/library/cached_bytes.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "app/core/base64.h"
#include "app/core/path_guard.h"
#include "app/core/paths.h"
#include "app/db/local_db.h"
#include "app/library/downloads.h"
#include "app/library/file_names.h"
#include "app/library/shared_download.h"
#include "app/library/transfer.h"
#include "pdf/base/hex.h"

namespace orvanta::library {
namespace fs = std::filesystem;
namespace {

std::string lossy_path(const fs::path& p) {
  // Paths are shown to the UI as UTF-8; bytes that are not become U+FFFD.
  std::string in = p.string(), out;
  for (std::size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes. A continuation byte or another
    // impossible lead gives 0 and is replaced.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length test comes first, so a character cut off at the end of the string is not read
    // past it.
    bool ok = n > 0 && i + n <= in.size();
    for (std::size_t k = 1; ok && k < n; ++k)
      ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(in, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so a good character after a bad byte survives: C3 41 becomes
      // U+FFFD and "A".
      ++i;
    }
  }
  return out;
}

// Writes the bytes to a new file (never over an existing one); false when the name is taken.
Result<bool> write_new_file(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A taken name is an ordinary answer and not an error; save_image_file goes on to the next
    // number.
    if (errno == EEXIST) return false;
    return Err(os_error_text(errno));
  }
  if (int e = write_all_fd(fd, data); e != 0) {
    ::close(fd);
    return Err(os_error_text(e));
  }
  // Some write errors are reported only at close, so success is not claimed before it.
  if (::close(fd) != 0) return Err(os_error_text(errno));
  return true;
}

// Unlike write_new_file, this accepts an existing file and empties it before writing.
Status write_whole_file(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Err(os_error_text(errno));
  if (int e = write_all_fd(fd, data); e != 0) {
    ::close(fd);
    return Err(os_error_text(e));
  }
  if (::close(fd) != 0) return Err(os_error_text(errno));
  return {};
}

}  // namespace

Result<std::string> read_cached_bytes(const std::string& path) {
  auto dir = app_data_dir();
  if (!dir) return Err("app data dir unavailable");
  std::error_code ec;
  // Both paths are resolved, so symlinks and ".." are gone before they are compared. A missing
  // file already fails here, with the system's own text.
  fs::path root = fs::canonical(*dir, ec);
  if (ec) return Err(os_error_text(ec));
  fs::path canon = fs::canonical(fs::path(path), ec);
  if (ec) return Err(os_error_text(ec));
  if (!path_within(canon, root)) return Err("refused: path is outside the app data directory");
  // Opens the resolved path and not the caller's, because the check was made on the resolved one.
  int fd = ::open(canon.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(os_error_text(errno));
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      int e = errno;
      ::close(fd);
      return Err(os_error_text(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return base64_encode(data);
}

// The answer is the size of the whole file in 8 bytes followed by the data, so even a call with
// len 0 tells the caller the size.
Result<Bytes> read_cached_range(const std::string& path, std::uint64_t start, std::uint64_t len) {
  auto canon = guard_app_data_path(path);
  if (!canon) return Err(canon.take_error());
  int fd = ::open(canon->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Err(os_error_text(e));
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // Limiting the start to the size keeps size - offset from wrapping. For a 5-byte file, start 99
  // becomes 5 and leaves 0 bytes; start 3 with len 100 leaves 2.
  const std::uint64_t offset = std::min(start, size);
  const std::uint64_t n = std::min({size - offset, len, kRangeCap});
  Bytes out(static_cast<std::size_t>(n + 8));
  // The lowest byte goes first: a size of 300 starts with 44, 1.
  for (int i = 0; i < 8; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * i));
  std::size_t got = 0;
  int e = read_all_at_fd(fd, out.data() + 8, static_cast<std::size_t>(n), offset, got);
  ::close(fd);
  if (e) return Err(os_error_text(e));
  // The file may have become shorter since fstat, so the buffer is cut to what was really read.
  out.resize(8 + got);
  return out;
}

Result<std::string> fetch_bytes(const std::string& url) {
  struct Sink final : BodySink {
    std::string body;
    Result<HeadAction> on_head(const HttpHead& h) override {
      // Refusing by status here keeps an error page from being returned as content.
      if (h.status < 200 || h.status > 299) return Err(fmt::format("fetch failed ({})", h.status));
      return HeadAction::Read;
    }
    Status on_data(const char* d, std::size_t n) override {
      body.append(d, n);
      return {};
    }
  } sink;
  GetOptions opt{url, {}, 120};
  auto head = http_get(opt, sink);
  if (!head) return Err(head.take_error());
  return base64_encode(sink.body);
}

Result<std::string> cache_figure(const std::string& url, const std::string& key) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  // Hashing makes any key a fixed 64-digit name, so slashes or dots in it cannot affect the path.
  // The URL plays no part, so a key keeps its file when its URL changes.
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), d);
  const std::string name = folaria::base::hex_encode(d) + ".webp";
  auto dir = files_dir();
  if (!dir) return Err(dir.take_error());
  fs::path folder = *dir / "figures";
  fs::path target = folder / name;
  std::error_code ec;
  // Looks before the URL check and the lock, so a cached figure works offline and without waiting.
  if (fs::exists(target, ec)) return lossy_path(target);
  if (url.empty()) return Err("figure not cached (offline)");
  OV_TRY(make_dirs(folder));
  // One download per figure: a second caller for the same key waits and then finds the file.
  auto lock = download_lock("file:" + target.string());
  std::lock_guard held(*lock);
  // The look has to be repeated under the lock: a caller that waited made its first one before the
  // other download had finished.
  if (fs::exists(target, ec)) return lossy_path(target);
  OV_TRY(download_url_to_file(url, 120, target, std::nullopt, [](long status) {
    return fmt::format("figure download failed ({})", status);
  }));
  return lossy_path(target);
}

Result<std::string> save_download(const std::string& filename, const std::string& content) {
  auto dir = downloads_dir();
  if (!dir) return Err(dir.take_error());
  fs::path path = *dir / sanitize_file_name(filename);
  OV_TRY(write_whole_file(path, content));
  return lossy_path(path);
}

Result<std::string> save_image_file(const std::string& base64_png, const std::string& filename) {
  std::string_view data = base64_png;
  constexpr std::string_view kPrefix = "data:image/png;base64,";
  // The prefix is optional and must match in case; otherwise it stays in the data and the decoder
  // rejects it.
  if (data.size() >= kPrefix.size() && data.substr(0, kPrefix.size()) == kPrefix)
    data.remove_prefix(kPrefix.size());
  auto bytes = base64_decode(trim_white_space(data));
  if (!bytes) return Err("bad image data: " + bytes.error());
  static const unsigned char kSig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  // The size test guards memcmp against reading beyond a short buffer.
  if (bytes->size() < 8 || std::memcmp(bytes->data(), kSig, 8) != 0) return Err("not a PNG");
  auto dir = downloads_dir();
  if (!dir) return Err(dir.take_error());
  std::string stem = trim_white_space(filename);
  // Removed because ".png" is added again below. Other spellings stay, so "chart.Png" becomes
  // "chart.Png.png".
  if (stem.size() >= 4 && (stem.ends_with(".png") || stem.ends_with(".PNG")))
    stem.resize(stem.size() - 4);
  stem = sanitize_file_name(stem);
  if (stem == "essay") stem = "graph";
  // The name is taken by creating the file exclusively, so an existing file (or one another
  // call just made) is never replaced.
  for (int n = 0; n <= 9999; ++n) {
    std::string name = n == 0 ? stem + ".png" : fmt::format("{} ({}).png", stem, n);
    fs::path path = *dir / name;
    std::error_code ec;
    // Only a shortcut; the exclusive create in write_new_file decides. If the name is taken in
    // between, made holds false and the loop tries the next number.
    if (fs::exists(path, ec)) continue;
    auto made = write_new_file(path, *bytes);
    if (!made) return Err(made.take_error());
    if (*made) return lossy_path(path);
  }
  return Err("no free file name for " + stem + ".png in the Downloads directory");
}

}  // namespace orvanta::library
