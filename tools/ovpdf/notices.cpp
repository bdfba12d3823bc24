/*
 * Words the reason behind an incomplete page, and hands its callers one shared sink that prints
 * engine notices on standard error.
 */
#include "tools/ovpdf/notices.h"

#include <cstdio>
#include <string>

namespace ovpdf {

folaria::interpret::NoticeSink stderr_notices() {
  static const auto sink = folaria::interpret::notice_sink_once(
      [](const std::string& text) { std::fprintf(stderr, "ovpdf: warning: %s\n", text.c_str()); });
  return sink;
}

std::string incomplete_reason(const folaria::syntax::PdfPage& page, const std::string& more) {
  std::string why = folaria::syntax::pdf_page_content_stop_text(page);
  // Stop text "A" with more "B" gives " (A; B)"; either one alone gets no separator.
  if (!more.empty()) why += (why.empty() ? "" : "; ") + more;
  return why.empty() ? why : " (" + why + ")";
}

}  // namespace ovpdf
