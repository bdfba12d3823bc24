#pragma once
// The files the exams commands write for the user: through a ".part" file beside the target,
// renamed into place, mode 0600; a failed write leaves no partial file behind.
#include <filesystem>
#include <string>
#include <string_view>

#include "app/core/expected.h"

namespace orvanta::exams {

// Writes `data` at `path`, replacing a file there (the save dialog asked the user first).
Status write_replacing(const std::filesystem::path& path, std::string_view data);

// Writes `data` as "<stem>.<ext>" in `dir` without ever replacing a file: a taken name becomes
// "<stem> (2).<ext>", "<stem> (3).<ext>" and so on. Gives the path written.
Result<std::filesystem::path> write_new_file(const std::filesystem::path& dir,
                                             const std::string& stem, const std::string& ext,
                                             std::string_view data);

// A path as text for the UI, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace orvanta::exams
