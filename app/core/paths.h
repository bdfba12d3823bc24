#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/command_result.h"
#include "app/core/expected.h"

namespace orvanta {

inline constexpr std::string_view kAppIdentifier = "com.orvanta.desktop";

// The user's home: $HOME when it is an absolute path, else the account entry's directory.
// Empty when neither gives an absolute path.
std::filesystem::path home_dir();

// The user's data folder: $XDG_DATA_HOME when absolute, else home_dir()/.local/share; empty
// without either.
std::filesystem::path user_data_home();

// The application data directory from the environment: user_data_home() joined with the app
// identifier. Nothing is created.
std::optional<std::filesystem::path> app_data_dir();

// The desktop entry of the link handler the app writes for itself at start, in the folder
// "applications" of user_data_home(), where the desktop looks for the user's own entries.
inline constexpr std::string_view kLinkHandlerDesktop = "com.orvanta.desktop-handler.desktop";
std::filesystem::path link_handler_desktop_path();

// The folder of the tray icon's image: the user's runtime folder, else the cache folder (as the
// toolkit picks them), joined with the app identifier and the user id.
std::filesystem::path tray_icon_dir();

// DataRoot: set once at start-up; "data root not set" before that.
void set_data_root(const std::filesystem::path& root);
Result<std::filesystem::path> get_data_root();

// PdfiumResourceDir: the resource directory joined with "pdfium"; written once at start-up.
void set_pdfium_resource_dir(const std::filesystem::path& dir);
std::optional<std::filesystem::path> pdfium_resource_dir();

// Creates the directory and missing parents with mode 0700.
Status create_private_dirs(const std::filesystem::path& dir);
// Writes all of data to fd, retrying short and interrupted writes: 0, or the errno that stopped it.
int write_all_fd(int fd, std::string_view data);
// Reads n bytes at offset into buf, retrying short and interrupted reads; `got` is less than n
// only at the end of the file. 0, or the errno that stopped it.
int read_all_at_fd(int fd, void* buf, size_t n, uint64_t offset, size_t& got);
// Writes through "<path>.part" and renames into place; mode 0600.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data);
// A whole file, read with plain system calls (these run on hot paths: every raster open reads
// small system files, every preview its cached pages).
Result<std::string> read_file(const std::filesystem::path& path);
Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path);

// The components of a path as one text, so that two spellings of one path compare equal:
// repeated and trailing separators and "." after the first component do not count; ".." does
// (it is not resolved against the file system).
std::string path_components_key(std::string_view path);

// Trims characters with the Unicode White_Space property from both ends of UTF-8 text.
std::string trim_unicode_whitespace(std::string_view text);

}  // namespace orvanta
