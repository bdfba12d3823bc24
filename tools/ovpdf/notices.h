#pragma once
// The engine's notices (a font missing from the system, say) as "ovpdf: warning: ..." lines on
// standard error, each printed once per run however many pages or threads report it.
#include <string>

#include "pdf/interpret/font_settings.h"
#include "pdf/syntax/page.h"

namespace ovpdf {

folaria::interpret::NoticeSink stderr_notices();

// What follows "incomplete" on a page's line: " (FILTER: why; more)" when a filter of the page's
// own content stopped early or `more` (what the interpreter said of the page) is not empty, else
// nothing.
std::string incomplete_reason(const folaria::syntax::PdfPage& page, const std::string& more = {});

}  // namespace ovpdf
