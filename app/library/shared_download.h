#pragma once
// Textbooks downloaded in ranged chunks into the textbook cache, and ranged fetches that read a
// running or finished download (and fill its missing chunks) before going to the network.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/command_result.h"
#include "app/core/expected.h"
#include "app/core/poison_lock.h"

namespace orvanta::library {

inline constexpr std::uint64_t kChunkSize = 262144;
inline constexpr std::uint64_t kRunChunks = 8;
inline constexpr std::uint64_t kRangeCap = 64ull << 20;
inline constexpr const char* kPoisonText = "poisoned lock: another task failed inside";

struct TextbookState {
  std::vector<bool> have;
  std::vector<bool> in_flight;
  std::optional<std::filesystem::path> final_path;
};

// The shared state of one textbook download.
struct TextbookDownload {
  TextbookDownload(std::string u, std::filesystem::path part, std::uint64_t t)
      : url(std::move(u)),
        part_path(std::move(part)),
        total(t),
        state(kPoisonText, TextbookState{std::vector<bool>(chunk_count(t)),
                                         std::vector<bool>(chunk_count(t)), std::nullopt}) {}
  static std::size_t chunk_count(std::uint64_t total) {
    return static_cast<std::size_t>((total + kChunkSize - 1) / kChunkSize);
  }
  const std::string url;
  const std::filesystem::path part_path;
  const std::uint64_t total;
  PoisonMutex<TextbookState> state;
};

using SharedDownloadMap = std::map<std::string, std::shared_ptr<TextbookDownload>>;
// SharedDownloads: the textbook downloads of the process by download key.
PoisonMutex<std::optional<SharedDownloadMap>>& shared_downloads();

// The URL's text before the first "?".
std::string download_key(const std::string& url);
// 24 lower-case hex digits: the first 12 bytes of SHA-256 of the download key.
std::string textbook_key(const std::string& url);
struct TextbookPaths {
  std::filesystem::path pdf;
  std::filesystem::path meta;
};
Result<TextbookPaths> textbook_paths(const std::string& url);

struct RemoteSize {
  std::uint64_t total = 0;
  std::string etag;
};
// GET with "Range: bytes=0-0": the total and entity tag, none when the size is unknown.
Result<std::optional<RemoteSize>> probe_remote_size(const std::string& url);
// Bytes first..last (inclusive) of the remote file.
Result<std::string> fetch_byte_range(const std::string& url, std::uint64_t first,
                                     std::uint64_t last);
Status write_at_offset(const std::filesystem::path& path, std::uint64_t offset,
                       std::string_view bytes);
Result<std::string> read_file_range(const std::filesystem::path& path, std::uint64_t offset,
                                    std::uint64_t count);
void forget_shared_download(const std::string& url);

// The text after the last "/" of a Content-Range value as a total, when it is a number.
std::optional<std::uint64_t> parse_content_range_total(const std::string& value);

// cache_textbook: the path of the cached PDF.
Result<std::string> cache_textbook(const std::string& course_id, const std::string& url);
// textbook_cached: the path, or none when there is no valid copy.
Result<std::optional<std::string>> textbook_cached(const std::string& url);
// fetch_range: the 8-byte little-endian total followed by the bytes.
Result<Bytes> fetch_range(const std::string& url, std::uint64_t start, std::uint64_t len);

}  // namespace orvanta::library
