#pragma once
// Opening a file for the syntax subcommands; errors become one line on standard error.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pdf/syntax/document.h"

namespace ovpdf {

// Opens path with password; on failure prints the error and sets *status.
std::optional<folaria::syntax::PdfDocument> open_pdf(
    const std::string& path, const std::string& password, int* status,
    folaria::syntax::PdfPageListing listing = folaria::syntax::PdfPageListing::Records);
// The same through the whole-document open that the page-job pool parses with (repairs and the
// rebuild preferred for objects appended after the last startxref), so the page list agrees.
std::optional<folaria::syntax::PdfDocument> open_whole_pdf(const std::string& path,
                                                           const std::string& password,
                                                           int* status);
std::optional<uint32_t> parse_u32(const char* s);
// Grows the heap once, by about file_bytes and some more, on huge pages where the system offers
// them, so that a short process's fresh memory costs a fault per 2 MiB instead of per 4 KiB.
void heap_on_huge_pages(size_t file_bytes);

// The words of a syntax subcommand with "--password P" taken out (anywhere among them).
struct SyntaxArgs {
  std::vector<char*> words;
  std::string password;
  std::string error;  // non-empty when "--password" has no value
};
SyntaxArgs split_syntax_args(std::span<char* const> args);
// Takes the first "--page N" out of words into page; false, after the error is printed, when N is
// missing or not a page number from 1.
bool take_page_option(std::vector<char*>& words, std::optional<uint32_t>& page);

// "FILE NUM [GEN] [--password P]": the opened document and the object's number and generation.
struct ObjectTarget {
  folaria::syntax::PdfDocument doc;
  uint32_t num = 0;
  uint32_t gen = 0;
};
// On failure prints the error (usage names the subcommand) and sets *status.
std::optional<ObjectTarget> open_object_target(std::span<char* const> args, const char* subcommand,
                                               int* status);

}  // namespace ovpdf
