#pragma once
// The folder scan: walk chosen folders for study files (bounded in entries and depth, skipping
// hidden, excluded and project folders), classify them on four reader threads, merge files of
// equal content under their best name; and the classification entry for one path.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/auto_import/detect.h"
#include "app/core/app_handle.h"

namespace orvanta::auto_import {

inline constexpr std::uint64_t kMinFileBytes = 1024;
inline constexpr std::uint64_t kMaxFileBytes = 52428800;
inline constexpr size_t kScanEntryBudget = 60000;
inline constexpr size_t kScanReadLimit = 3000;
// How long the scan and the watcher give one file's reading. A file that takes longer is scored
// on its name, as any file whose text cannot be read is, when its content was hashed in time
// (noted on standard error as "its text could not be read in time; scored on its name"); one
// that could not even be hashed is left out with the note "could not be read in time". The scan
// goes on either way.
inline constexpr std::chrono::milliseconds kDetectTimeLimit{10000};
std::chrono::milliseconds detect_time_limit();

struct ScanResult {
  std::vector<std::string> denied;
  std::shared_ptr<const std::vector<ScannedFile>> files;
};

struct ScanProgress {
  std::string phase;
  std::uint64_t done = 0, total = 0, found = 0;
};
void auto_import_emit_progress(const std::shared_ptr<AppHandle>& app, const ScanProgress& p);

// `folders` are named as the UI names them (folder_ui_text); the denied ones come back so.
ScanResult auto_import_scan_folders(const std::shared_ptr<AppHandle>& progress,
                                    const std::vector<std::string>& folders, std::int64_t sinceMs);

bool auto_import_is_excluded_dir(std::string_view name);
// Whether the scan enters a folder `depth` levels below a scanned folder (1 for a direct
// sub-folder) with this name: not a temporary or hidden name, at most four levels down, not
// excluded and not a project root. The watcher watches exactly these folders.
bool auto_import_enters_folder(const std::filesystem::path& dir, std::string_view name,
                               unsigned depth);
bool auto_import_is_project_root(const std::filesystem::path& dir);
unsigned auto_import_name_score(std::string_view name);
bool auto_import_rank_before(const ScannedFile& a, const ScannedFile& b);

// The last path component when it is an ordinary name, as text; empty for the root, ".", ".."
// or an empty path. Trailing separators do not count.
std::string ordinary_last_name(const std::filesystem::path& p);
// Whether `path` lies inside `folder`, compared by components.
bool path_inside(std::string_view path, std::string_view folder);

// Milliseconds of a file's modification time; 0 before the epoch.
std::int64_t modified_ms_of(const struct ::timespec& t);

// One path, as the watcher and the opened-file suggestion classify it (10 pages, 20000 bytes).
std::optional<ScannedFile> auto_import_classify_path(const std::filesystem::path& path,
                                                     const std::string& folder);

}  // namespace orvanta::auto_import
