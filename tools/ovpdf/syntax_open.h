#pragma once
// Opening a file for the syntax subcommands; errors become one line on standard error.
#include <optional>
#include <string>

#include "pdf/syntax/document.h"

namespace ovpdf {

// Opens path with password; on failure prints the error and sets *status.
std::optional<folaria::syntax::PdfDocument> open_pdf(const std::string& path,
                                                     const std::string& password, int* status);
std::optional<uint32_t> parse_u32(const char* s);

}  // namespace ovpdf
