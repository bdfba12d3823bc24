/*
 * Resolves a path text from the UI and admits it when the canonical form lies in the data
 * directory, equals an opened file or passes the installed probe. The opened files are shared
 * under one mutex and the probe is atomic.
 */
#include "app/core/path_guard.h"

#include <atomic>
#include <mutex>

#include "app/core/paths.h"
#include "app/core/utf8.h"

namespace orvanta {
namespace fs = std::filesystem;
namespace {

std::mutex& opened_mutex() {
  static std::mutex m;
  return m;
}
std::vector<fs::path>& opened_slot() {
  static std::vector<fs::path> files;
  return files;
}

std::atomic<OpenedFileProbe> g_probe{nullptr};

}  // namespace

void set_opened_file_probe(OpenedFileProbe probe) { g_probe.store(probe); }

void remember_opened_files(const std::vector<fs::path>& files) {
  std::lock_guard l(opened_mutex());
  for (const auto& f : files) opened_slot().push_back(f);
}

std::vector<fs::path> opened_files() {
  std::lock_guard l(opened_mutex());
  return opened_slot();
}

bool path_within(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator
    // Whole components are compared, so "/d/app-old" is not within "/d/app", which a text prefix
    // would match.
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

Result<fs::path> guard_app_data_path(const std::string& path) {
  std::error_code ec;
  // The UI names a file whose name is not UTF-8 by its text (path_ui_text).
  fs::path canon = fs::canonical(fs::path(path_from_ui_text(path)), ec);
  if (ec) return Err(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  if (auto dir = app_data_dir()) {
    fs::path root = fs::canonical(*dir, ec);
    // A data directory that cannot be resolved admits nothing, and the opened files are still
    // tried.
    if (!ec && path_within(canon, root)) return canon;
  }
  // This walks a copy, so the mutex is not held while the file system is asked.
  for (const auto& f : opened_files()) {
    if (canon == f) return canon;
    fs::path fc = fs::canonical(f, ec);
    if (!ec && canon == fc) return canon;
  }
  if (OpenedFileProbe probe = g_probe.load(); probe && probe(canon)) return canon;
  return Err("refused: path is outside the app data directory");
}

}  // namespace orvanta
