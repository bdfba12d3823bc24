#pragma once
// Names and places of the files the library writes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/expected.h"

namespace orvanta::library {

// A safe single path component for the Downloads directory: letters and digits of any script,
// space, ".", "_" and "-" kept, everything else "_", trimmed; "essay" when nothing is left.
std::string sanitize_file_name(std::string_view name);
// The same rule and trimming without the fallback name: empty when nothing is left.
std::string clean_file_name(std::string_view name);

// Removes characters with the Unicode White_Space property from both ends.
std::string trim_white_space(std::string_view text);

// The Downloads directory from the XDG user-dirs configuration; "unknown path" when it names
// none ($XDG_CONFIG_HOME, else ~/.config, holds user-dirs.dirs).
Result<std::filesystem::path> downloads_dir();

// The extension (without the dot) for a downloaded file from its name, else its MIME type.
std::string file_ext_for_mime(std::string_view mime, std::string_view file_name);

// Ids that may become a path component: 1 to 128 of ASCII letters, digits, "_" and "-".
bool is_safe_path_id(std::string_view id);
// Whether `target` (not yet existing) lies inside `dir` once both are made absolute and
// normalised, with `dir`'s symbolic links resolved.
bool target_inside(const std::filesystem::path& target, const std::filesystem::path& dir);

// Creates the directory and its missing parents (mode 0700); the system's text on failure.
Status make_dirs(const std::filesystem::path& dir);

// The system's text for an error number: "No such file or directory (os error 2)".
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

}  // namespace orvanta::library
