#pragma once
// Study-file detection: a file's text, page count, content hash and id, and its syllabus
// score, with the course code and title that a syllabus states.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/auto_import/extract.h"

namespace orvanta::auto_import {

inline constexpr float kSyllabusScore = 0.45f;

struct CandidateFile {
  std::filesystem::path path;
  std::string name, ext, folder;
  std::uint64_t size = 0;
  std::int64_t modifiedMs = 0;
};

// One classified file. `copies` holds the names of other files of the same content that a scan
// folded into this record.
struct ScannedFile {
  std::string id;
  std::filesystem::path path;
  std::string name, ext, folder;
  std::uint64_t size = 0;
  std::int64_t modifiedMs = 0;
  std::string text;
  std::uint32_t pages = 0;
  std::string sha256;
  float score = 0;
  std::optional<std::string> code, title;
  std::vector<std::string> copies;
};

// Gives nothing only when the file cannot be hashed (or `stop` was set before it was); `hashed`,
// when given, gets the hash as soon as it is known, before the text is read.
std::optional<ScannedFile> auto_import_detect(
    CandidateFile candidate, std::uint32_t max_pages, std::uint32_t max_bytes,
    const std::function<void(const std::string& sha256)>& hashed = {}, const ReadStop& stop = {});
// The record of a hashed file, scored on its name and text. A file whose text could not be read
// has the empty text and 0 pages: it is scored on its name alone.
ScannedFile auto_import_scored_file(CandidateFile candidate, std::string sha256,
                                    std::string text = {}, std::uint32_t pages = 0);
float auto_import_syllabus_score(std::string_view name, std::string_view text, std::uint32_t pages);
// The id of a path: the first 8 bytes of the SHA-256 of its text, in hexadecimal.
std::string auto_import_path_id(const std::filesystem::path& path);

void auto_import_collect_codes(std::string_view text, unsigned weight, unsigned base,
                               std::map<std::string, unsigned>& counts,
                               std::map<std::string, unsigned>& firsts);
std::optional<std::string> auto_import_course_code(std::string_view name, std::string_view text);

std::optional<std::string> auto_import_title(std::string_view text,
                                             const std::optional<std::string>& code);
std::optional<std::string> auto_import_title_candidate(std::string_view line,
                                                       std::string_view hint);
std::optional<std::string> auto_import_title_ending_ok(std::optional<std::string> candidate);
std::string auto_import_trim_title(std::string_view text);

}  // namespace orvanta::auto_import
