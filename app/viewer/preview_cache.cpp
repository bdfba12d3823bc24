// The on-disk preview cache of the page previews command: one folder per document version under
// "pdf-previews" in the application data directory, at most 16 of them.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/core/path_guard.h"
#include "app/core/paths.h"
#include "app/viewer/page_previews.h"
#include "app/viewer/pdfium_document.h"
#include "pdf/base/hex.h"

namespace orvanta {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kKeptFolders = 16;

std::string os_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// UTF-8 text of path bytes, every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  for (std::size_t i = 0; i < in.size();) {
    unsigned char c = byte(i);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t good = len ? 1 : 0;
    while (good && good < len && i + good < in.size()) {
      unsigned char cc = byte(i + good);
      bool ok = good == 1 ? (cc >= lo && cc <= hi) : (cc >= 0x80 && cc <= 0xBF);
      if (!ok) break;
      ++good;
    }
    if (len && good == len) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += std::max<std::size_t>(good, 1);  // the longest valid start counts as one fault
    }
  }
  return out;
}

struct Stamp {
  std::int64_t sec = 0, nsec = 0;
  auto operator<=>(const Stamp&) const = default;
};

// Removes a directory with what it holds; a link is removed itself; a plain file stays.
void remove_tree(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return;
  if (S_ISLNK(st.st_mode)) {
    ::unlink(p.c_str());
  } else if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::remove_all(p, ec);
  }
}

std::vector<std::string> list_names(const fs::path& dir, bool& listed) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  listed = d != nullptr;
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  return names;
}

bool is_dir_followed(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Older versions of the same document go; then the new folder; then all but the 16 newest.
Status prepare_folder(const fs::path& root, const fs::path& folder, const std::string& key) {
  const std::string prefix = key.substr(0, key.find('-')) + "-";
  bool listed = false;
  for (const auto& name : list_names(root, listed))
    if (lossy_utf8(name).rfind(prefix, 0) == 0) remove_tree(root / name);
  // Private, as everything the app writes: previews show the user's documents.
  if (auto made = create_private_dirs(folder); !made) return made;
  auto names = list_names(root, listed);
  if (!listed) return {};
  std::vector<std::pair<Stamp, std::string>> dirs;
  for (auto& name : names) {
    if (!is_dir_followed(root / name)) continue;
    struct stat st {};
    Stamp t;
    if (::lstat((root / name).c_str(), &st) == 0) t = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    dirs.emplace_back(t, std::move(name));
  }
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = kKeptFolders; i < dirs.size(); ++i) remove_tree(root / dirs[i].second);
  return {};
}

// Each writer has a temporary name of its own, so two calls drawing one page never write into
// the same file; only the rename makes a preview visible.
void store_preview(const fs::path& folder, const PagePreview& pv) {
  static std::atomic<std::uint64_t> writer{0};
  const fs::path final_name = folder / fmt::format("{}.jpg", pv.page);
  const fs::path temp =
      folder / fmt::format("{}.jpg.{}.{}.part", pv.page, ::getpid(), writer.fetch_add(1));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  int err = write_all_fd(
      fd, std::string_view(reinterpret_cast<const char*>(pv.jpeg.data()), pv.jpeg.size()));
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0 || ::rename(temp.c_str(), final_name.c_str()) != 0) ::unlink(temp.c_str());
}

void refresh_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)::futimens(fd, times);
  ::close(fd);
}

}  // namespace

std::string preview_key(const std::string& canonical_path, std::uint64_t size,
                        std::int64_t mtime_seconds) {
  const std::string text = lossy_utf8(canonical_path);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return fmt::format("{}-{}-{}", folaria::base::hex_encode({digest, 8}), size,
                     mtime_seconds < 0 ? 0 : mtime_seconds);
}

std::vector<std::uint8_t> encode_preview_bundle(std::span<const PagePreview> previews) {
  std::vector<std::uint8_t> out;
  std::size_t total = 0;
  for (const auto& p : previews) total += 8 + p.jpeg.size();
  out.reserve(total);
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  for (const auto& p : previews) {
    put(p.page);
    put(static_cast<std::uint32_t>(p.jpeg.size()));
    out.insert(out.end(), p.jpeg.begin(), p.jpeg.end());
  }
  return out;
}

Result<std::vector<std::uint8_t>> pdf_page_previews_blocking(const std::string& path,
                                                             std::span<const std::uint32_t> pages) {
  auto canon = guard_app_data_path(path);
  if (!canon) return Err(canon.take_error());
  auto data_dir = app_data_dir();
  if (!data_dir) return Err("app data dir unavailable");
  const fs::path root = *data_dir / "pdf-previews";
  struct stat st {};
  if (::stat(canon->c_str(), &st) != 0) return Err(os_text(errno));
  const std::string key =
      preview_key(canon->string(), static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec);
  const fs::path folder = root / key;

  std::vector<PagePreview> answer;
  std::vector<std::uint32_t> missing;
  for (std::uint32_t page : pages) {
    if (auto bytes = read_file_bytes(folder / fmt::format("{}.jpg", page)))
      answer.push_back(PagePreview{page, std::move(*bytes)});
    else
      missing.push_back(page);
  }
  if (missing.empty()) return encode_preview_bundle(answer);

  // The document is opened before any folder is made: a file PDFium cannot read, with nothing
  // cached to show, is answered with PDFium's text and leaves no empty folder behind.
  auto doc = pdfium_open_document(canon->string());
  if (!doc && answer.empty()) return Err(doc.take_error());
  if (!is_dir_followed(folder))
    if (auto made = prepare_folder(root, folder, key); !made) return Err(made.take_error());
  if (doc) {
    for (auto& pv : render_previews_jpeg(*doc, missing)) {
      store_preview(folder, pv);
      answer.push_back(std::move(pv));
    }
  }
  refresh_folder(folder);
  return encode_preview_bundle(answer);
}

}  // namespace orvanta
