#pragma once
// Bytes for the UI: whole cached files and ranges of them, remote bodies, cached figures, and
// files saved into the Downloads directory.
#include <cstdint>
#include <string>

#include "app/core/command_result.h"
#include "app/core/expected.h"

namespace orvanta::library {

Result<std::string> read_cached_bytes(const std::string& path);  // base64
Result<Bytes> read_cached_range(const std::string& path, std::uint64_t start, std::uint64_t len);
Result<std::string> fetch_bytes(const std::string& url);  // base64
Result<std::string> cache_figure(const std::string& url, const std::string& key);
Result<std::string> save_download(const std::string& filename, const std::string& content);
Result<std::string> save_image_file(const std::string& base64_png, const std::string& filename);

}  // namespace orvanta::library
