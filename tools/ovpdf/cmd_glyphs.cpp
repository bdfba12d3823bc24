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

void list_codes(PageState& page, const PdfFont& f, ByteView bytes, std::string& out) {
  for (size_t pos = 0; pos < bytes.size();) {
    const FontCode c = font_next_code(f, bytes, pos);
    pos += c.length;
    const uint32_t gid = font_outline_glyph_for_code(f, c.code, c.length);
    const float w = font_code_width(page, f, c.code, c.length);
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
// state a font object of its own, so that the name follows q and Q with the font; text shown
// before any Tf (in the loop's stand-in font) lists with no name and no font.
class GlyphListDevice : public ContentListingDevice {
 public:
  void font_set(ContentScope& s, const PdfName& name) {
    std::shared_ptr<const PdfFont>& font = s.state().font;
    // A font that did not load is held as an empty one, so that its name follows q and Q too.
    const bool loaded = font != nullptr;
    font = loaded ? std::make_shared<const PdfFont>(*font) : std::make_shared<const PdfFont>();
    named_.emplace(font.get(), Named{std::string(name.text()), loaded});
    kept_.push_back(font);
  }

  void show(ContentScope& s, ByteView bytes) {
    const PdfFont* font = s.state().font.get();
    const auto it = font ? named_.find(font) : named_.end();
    const bool listed = it != named_.end();
    std::string out = std::string(op_name(s.op)) + " " + (listed ? it->second.name : "") + "\n";
    if (listed && it->second.loaded)
      list_codes(*s.ctx.page, *font, bytes, out);
    else
      out += "  (no font)\n";
    std::fputs(out.c_str(), stdout);
  }

 private:
  struct Named {
    std::string name;
    bool loaded = false;
  };
  std::unordered_map<const PdfFont*, Named> named_;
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
  PageState page_state;
  InterpretContext ctx =
      interp_context_new(page_state, Affine{}, Rect{0, 0, 1, 1}, interp_cache_new(), doc->xref,
                         std::make_shared<const InterpreterSettings>(settings));
  GlyphListDevice dev;
  const ResourcesRef resources =
      pg.resources ? pg.resources.ref() : pdf_resources_new(nullptr, nullptr, pg.ctx());
  content_run_page(pg, resources, ctx, dev);
  return 0;
}

}  // namespace

OVPDF_SUBCOMMAND("glyphs", "glyphs FILE --page N [--password P]", run);
