// ovpdf ops FILE PAGE: the page's content operators with their operands (1-based page).
#include <cstdio>
#include <string>

#include "pdf/syntax/content.h"
#include "tools/ovpdf/subcommand.h"
#include "tools/ovpdf/syntax_open.h"

namespace {
using namespace folaria::syntax;

// Prints a page's content one operator per line, operands first, so a move to 10,20 reads "10 20
// m". The page's whole content is gathered into one buffer before the lexer starts, and operators
// are then printed as they are found.
int run(std::span<char* const> raw) {
  auto parsed = ovpdf::split_syntax_args(raw);
  if (!parsed.error.empty()) return ovpdf::usage_error(parsed.error);
  std::span<char* const> args(parsed.words);
  if (args.size() != 2) return ovpdf::usage_error("usage: ovpdf ops FILE PAGE [--password P]");
  auto page = ovpdf::parse_u32(args[1]);
  if (!page || *page == 0) return ovpdf::usage_error("PAGE must be a page number from 1");
  int status = 0;
  auto doc = ovpdf::open_pdf(args[0], parsed.password, &status);
  if (!doc) return status;
  if (*page > doc->pages.size())
    return ovpdf::fail("page " + std::to_string(*page) + " does not exist (the document has " +
                       std::to_string(doc->pages.size()) + ")");
  // The checks for zero and for the page count keep this index in range: page 1 is element 0.
  PdfPageContent content = pdf_page_content_bytes(doc->pages[*page - 1]);
  Bytes bytes;
  while (stream_reader_read(content, bytes, 1 << 16) > 0) {
  }
  ContentLexer lx(bytes);
  while (auto op = lx.next()) {
    std::string line;
    for (const PdfObject& o : *op->operands) {
      // A stream among the operands is shown as its dictionary and byte count, since raw image
      // bytes would garble the line.
      if (o.index() == kStream) {
        const PdfStream& s = std::get<PdfStream>(o);
        line += std::string(as_text(s.dict->view())) + " <" + std::to_string(s.data.size()) +
                " bytes of image data> ";
        continue;
      }
      line += pdf_object_to_text(o) + " ";
    }
    line += std::string(op->op->text());
    std::printf("%s\n", line.c_str());
  }
  return 0;
}
}  // namespace

OVPDF_SUBCOMMAND("ops", "ops FILE PAGE [--password P]", run);
