#pragma once
// The text of study files, bounded by a page (slide) limit and a byte limit: PDF through the
// engine, Word and PowerPoint through their ZIP parts with a run scanner of our own; and the
// content hash that identifies a file throughout auto-import.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanta::auto_import {

// A reading's stop: once set, the reading ends early (the file's text and hash come out as none):
// the scan's per-file bound sets it for a file that took too long. None: reading is not stopped.
using ReadStop = std::shared_ptr<std::atomic<bool>>;

struct ExtractedText {
  std::string text;
  std::uint32_t pages = 0;
};

std::optional<ExtractedText> auto_import_extract_text(const std::filesystem::path& path,
                                                      std::string_view ext, std::uint32_t max_pages,
                                                      std::uint32_t max_bytes);
// The text as auto_import_extract_text gives it and the content hash, reading a PDF once. The
// hash is known first: `hashed`, when given, gets it before the text is read, so that a caller
// that stops waiting for the text still has what identifies the file. Once `stop` is set the
// reading ends early.
struct StudyFileRead {
  std::optional<ExtractedText> text;
  std::optional<std::string> sha256;
};
StudyFileRead auto_import_read_study_file(
    const std::filesystem::path& path, std::string_view ext, std::uint32_t max_pages,
    std::uint32_t max_bytes, const std::function<void(const std::string& sha256)>& hashed = {},
    const ReadStop& stop = {});
// 64 lower-case hexadecimal digits, read in 256 KiB chunks; none on an open or read error or
// once `stop` is set.
std::optional<std::string> auto_import_file_sha256(const std::filesystem::path& path,
                                                   const ReadStop& stop = {});

std::string auto_import_ooxml_text(std::string_view xml, std::string_view run_tag,
                                   std::string_view para_tag, size_t max_bytes);
// (slide number, entry name) of every slide entry, in archive order.
std::vector<std::pair<std::uint32_t, std::string>> auto_import_pptx_slides(
    const std::vector<std::string>& names);

// Whether the stop is set.
bool extract_stopped(const ReadStop& stop);

// An unsigned 32-bit decimal: an optional leading "+", then digits only, no overflow.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view s);

}  // namespace orvanta::auto_import
