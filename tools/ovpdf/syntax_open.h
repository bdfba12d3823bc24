#pragma once
// Opening a file for the syntax subcommands; errors become one line on standard error.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pdf/syntax/document.h"

namespace ovpdf {

// Opens path with password; on failure prints the error and sets *status.
std::optional<folaria::syntax::PdfDocument> open_pdf(const std::string& path,
                                                     const std::string& password, int* status);
std::optional<uint32_t> parse_u32(const char* s);

// The words of a syntax subcommand with "--password P" taken out (anywhere among them).
struct SyntaxArgs {
  std::vector<char*> words;
  std::string password;
  std::string error;  // non-empty when "--password" has no value
};
SyntaxArgs split_syntax_args(std::span<char* const> args);

}  // namespace ovpdf
