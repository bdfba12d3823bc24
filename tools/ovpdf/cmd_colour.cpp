// ovpdf colour FILE --page N --space NAME --in c1,c2...: the RGBA bytes of a colour in a colour
// space named as the CS and cs operators name it (device names or the page's resources).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pdf/interpret/colour_convert.h"
#include "pdf/syntax/page.h"
#include "tools/ovpdf/real_list.h"
#include "tools/ovpdf/subcommand.h"
#include "tools/ovpdf/syntax_open.h"

namespace {
using namespace folaria::syntax;
namespace fi = folaria::interpret;

int run(std::span<char* const> raw) {
  auto parsed = ovpdf::split_syntax_args(raw);
  if (!parsed.error.empty()) return ovpdf::usage_error(parsed.error);
  const char* usage =
      "usage: ovpdf colour FILE --page N --space NAME --in c1[,c2...] [--password P]";
  const auto& w = parsed.words;
  // Seven words are the file and three flag and value pairs. As the count is exact, a flag given
  // twice must leave another one out, which the check after the loop catches.
  if (w.size() != 7) return ovpdf::usage_error(usage);
  std::optional<uint32_t> page;
  std::string name;
  std::optional<fi::RealList> comps;
  // Flags stand at the odd positions 1, 3 and 5 with their values right after them, so the pairs
  // may come in any order.
  for (size_t i = 1; i + 1 < w.size(); i += 2) {
    const std::string_view flag = w[i];
    if (flag == "--page") {
      page = ovpdf::parse_u32(w[i + 1]);
      if (!page || *page == 0) return ovpdf::usage_error("--page takes a page number from 1");
    } else if (flag == "--space") {
      name = w[i + 1];
    } else if (flag == "--in") {
      comps = ovpdf::parse_reals(w[i + 1]);
      if (!comps) return ovpdf::usage_error("--in takes numbers separated by commas");
    } else {
      return ovpdf::usage_error(usage);
    }
  }
  // This also turns away an empty --space value, which the loop accepts.
  if (!page || name.empty() || !comps) return ovpdf::usage_error(usage);
  int status = 0;
  // When no document comes back, status holds the exit status to return, so it is passed on as it
  // is.
  auto doc = ovpdf::open_pdf(w[0], parsed.password, &status);
  if (!doc) return status;
  if (*page > doc->pages.size())
    return ovpdf::fail("page " + std::to_string(*page) + " does not exist");
  // Page numbers start at 1 and the vector at 0. Zero was refused while reading --page and too
  // large a number just above, so the index is in range. p refers into doc, which has to outlive
  // it.
  const PdfPage& p = doc->pages[*page - 1];
  if (!p.resources) return ovpdf::fail("the page has no resources");
  auto cache = std::make_shared<fi::ColorSpaceCache>();
  // The defaults and the resolve call below share one cache, and both work from this page's
  // resources, so NAME is looked up as this page would see it.
  fi::DefaultColorSpaces defaults;
  defaults.cache = cache;
  defaults.resources = p.resources;
  fi::ColorSpaceRef cs =
      fi::color_space_resolve_cached(PdfName::owned(name), *p.resources, defaults, cache.get());
  if (!cs) return ovpdf::fail("colour space " + name + " cannot be resolved");
  const fi::Rgba c = fi::color_to_rgba8(*cs, *comps, 1.0f, nullptr);
  // The four channels go through the same quantising step and print in the order red, green, blue,
  // alpha, separated by spaces on one line.
  std::printf("%d %d %d %d\n", fi::color_quantise(c.r), fi::color_quantise(c.g),
              fi::color_quantise(c.b), fi::color_quantise(c.a));
  return 0;
}
}  // namespace

OVPDF_SUBCOMMAND("colour", "colour FILE --page N --space NAME --in c1[,c2...] [--password P]", run);
