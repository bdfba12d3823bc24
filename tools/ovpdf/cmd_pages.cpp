// ovpdf pages FILE: per page the media and crop box, rotation and device size.
#include <cstdio>

#include "tools/ovpdf/subcommand.h"
#include "tools/ovpdf/syntax_open.h"

namespace {
using namespace folaria::syntax;

// Prints one line per page of the opened document, numbered from 1. Bad arguments, a file that
// does not open and a missing page list each end the command before the first line.
int run(std::span<char* const> raw) {
  auto parsed = ovpdf::split_syntax_args(raw);
  if (!parsed.error.empty()) return ovpdf::usage_error(parsed.error);
  std::span<char* const> args(parsed.words);
  if (args.size() != 1) return ovpdf::usage_error("usage: ovpdf pages FILE [--password P]");
  int status = 0;
  auto doc = ovpdf::open_pdf(args[0], parsed.password, &status);
  if (!doc) return status;
  if (!doc->has_page_list) return ovpdf::fail("the document has no readable page list");
  size_t i = 0;
  for (const PdfPage& p : doc->pages) {
    auto [w, h] = pdf_page_device_size(p);
    // Rotation counts quarter turns, so an odd count exchanges the sides: with rotation 1 a
    // 612x792 size prints as "rotate 90 size 792x612", while rotation 2 leaves it as it was.
    if (p.rotation & 1) std::swap(w, h);
    std::printf("page %zu: media [%g %g %g %g] crop [%g %g %g %g] rotate %d size %gx%g\n", ++i,
                p.media_box[0], p.media_box[1], p.media_box[2], p.media_box[3], p.crop_box[0],
                p.crop_box[1], p.crop_box[2], p.crop_box[3], p.rotation * 90,
                static_cast<double>(w), static_cast<double>(h));
  }
  return 0;
}
}  // namespace

OVPDF_SUBCOMMAND("pages", "pages FILE [--password P]", run);
