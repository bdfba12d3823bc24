#pragma once
// The "ovfile" scheme: files of the application's data directories for the main webview, whole
// or by byte range.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/shell_base.h"

namespace orvanta {

void local_file_protocol_handler(shell::SchemeRequest request, shell::Responder responder);
shell::SchemeResponse serve_local_file(const shell::SchemeRequest& request, bool from_main);

std::vector<std::filesystem::path> allowed_roots();
// (first, last), both inclusive; nullopt when the value gives no satisfiable range.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range_header(std::string_view value,
                                                                          std::uint64_t size);
std::string local_file_content_type(std::string_view decoded_path);
void local_files_log(std::string_view message);

inline constexpr std::uint64_t kRangeLimit = 1048576;
inline constexpr std::uint64_t kLogLimit = 524288;

}  // namespace orvanta
