// ovpdf glyphs FILE --page N: per text-showing operation of the page's content, each code with its
// glyph id, advance (thousandths of text space) and Unicode text. The page's content runs through
// the content loop with a device that only lists what each string shows.
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "pdf/interpret/content_loop.h"
#include "pdf/interpret/context.h"
#include "pdf/interpret/context_cache.h"
#include "pdf/interpret/font.h"
#include "pdf/interpret/glyph.h"
#include "pdf/syntax/xref.h"
#include "tools/ovpdf/subcommand.h"
#include "tools/ovpdf/syntax_open.h"

namespace {
using namespace folaria::syntax;
using namespace folaria::interpret;

std::string_view op_name(Op op) {
  switch (op) {
    case Op::Tj:
      return "Tj";
    case Op::Quote:
      return "'";
    case Op::DoubleQuote:
      return "\"";
    default:
      return "TJ";
  }
}

void list_codes(const PdfFont& f, ByteView bytes, std::string& out) {
  for (size_t pos = 0; pos < bytes.size();) {
    const FontCode c = font_next_code(f, bytes, pos);
    pos += c.length;
    const uint32_t gid = font_outline_glyph_for_code(f, c.code, c.length);
    const float w = font_code_width(f, c.code, c.length);
    const std::u32string u = font_code_unicode(f, c.code, c.length);
    char line[96];
    std::snprintf(line, sizeof line, "  %0*X gid %u advance %g", c.length * 2, c.code, gid,
                  static_cast<double>(w));
    out += line;
    for (char32_t ch : u) {
      std::snprintf(line, sizeof line, " U+%04X", static_cast<unsigned>(ch));
      out += line;
    }
    if (!u.empty()) out += " \"" + utf8_from_scalars(u) + "\"";
    out += "\n";
  }
}

// Lists every string a text-showing operator shows, with the font its Tf named. Each Tf gives the
// state a font object of its own, so that the name follows q and Q with the font; a font no Tf
// set (the stand-in for text shown before any Tf) lists as none.
class GlyphListDevice : public ContentListingDevice {
 public:
  void font_set(ContentScope& s, const PdfName& name) {
    std::shared_ptr<const PdfFont>& font = s.state().font;
    if (!font) return;
    font = std::make_shared<const PdfFont>(*font);
    named_.emplace(font.get(), std::string(name.text()));
    kept_.push_back(font);
  }

  void show(ContentScope& s, ByteView bytes) {
    const PdfFont* font = s.state().font.get();
    const auto it = font ? named_.find(font) : named_.end();
    std::string out =
        std::string(op_name(s.op)) + " " + (it != named_.end() ? it->second : "") + "\n";
    if (it == named_.end())
      out += "  (no font)\n";
    else
      list_codes(*font, bytes, out);
    std::fputs(out.c_str(), stdout);
  }

 private:
  std::unordered_map<const PdfFont*, std::string> named_;
  std::vector<std::shared_ptr<const PdfFont>> kept_;  // no address of a listed font is reused
};

int run(std::span<char* const> raw) {
  auto parsed = ovpdf::split_syntax_args(raw);
  if (!parsed.error.empty()) return ovpdf::usage_error(parsed.error);
  std::vector<char*> words = parsed.words;
  std::optional<uint32_t> page;
  if (!ovpdf::take_page_option(words, page)) return ovpdf::kUsageStatus;
  if (words.size() != 1 || !page)
    return ovpdf::usage_error("usage: ovpdf glyphs FILE --page N [--password P]");
  int status = 0;
  auto doc = ovpdf::open_pdf(words[0], parsed.password, &status);
  if (!doc) return status;
  if (*page > doc->pages.size())
    return ovpdf::fail("page " + std::to_string(*page) + " does not exist (the document has " +
                       std::to_string(doc->pages.size()) + ")");
  const PdfPage& pg = doc->pages[*page - 1];
  // The system's URW fonts stand in for fonts that are not embedded; warnings are not listed.
  InterpreterSettings settings;
  settings.font_resolver = font_resolver_system_urw();
  settings.warning_sink = nullptr;
  InterpretContext ctx =
      interp_context_new(Affine{}, Rect{0, 0, 1, 1}, interp_cache_new(), doc->xref,
                         std::make_shared<const InterpreterSettings>(settings));
  GlyphListDevice dev;
  const ResourcesRef resources =
      pg.resources ? pg.resources.ref() : pdf_resources_new(nullptr, nullptr, pg.ctx());
  content_run_page(pg, resources, ctx, dev);
  return 0;
}

}  // namespace

OVPDF_SUBCOMMAND("glyphs", "glyphs FILE --page N [--password P]", run);
