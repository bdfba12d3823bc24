// ovpdf glyphs FILE --page N: per text-showing operation of the page, each code with its glyph
// id, advance (thousandths of text space) and Unicode text.
#include <cstdio>
#include <string>
#include <vector>

#include "pdf/interpret/font.h"
#include "pdf/interpret/glyph.h"
#include "pdf/syntax/content.h"
#include "pdf/syntax/xref.h"
#include "tools/ovpdf/subcommand.h"
#include "tools/ovpdf/syntax_open.h"

namespace {
using namespace folaria::syntax;
using namespace folaria::interpret;

struct State {
  GraphicsState ts;
  std::optional<FontLoadResult> font;
  std::string font_name;
  double leading = 0;
  std::array<double, 6> tlm{1, 0, 0, 1, 0, 0};
};

double num(const PdfObject& o) {
  const auto* n = std::get_if<PdfNumber>(&o);
  return n ? n->as_f64() : 0;
}

DictRef find_font(const PdfResources* r, std::string_view name) {
  for (; r; r = r->parent.get())
    if (r->font)
      if (auto d = pdf_dict_get_dict(*r->font, name)) return *d;
  return nullptr;
}

void show(const State& st, std::string_view op, ByteView bytes, std::string& out) {
  out += std::string(op) + " " + st.font_name + "\n";
  if (!st.font) {
    out += "  (no font)\n";
    return;
  }
  const PdfFont& f = st.font->font;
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
  PdfPageContent content = pdf_page_content_bytes(pg);
  Bytes bytes;
  while (stream_reader_read(content, bytes, 1 << 16) > 0) {
  }
  FontCache cache;
  const FontSettings settings{font_resolver_system_urw(), cmap_resolver_embedded(), nullptr,
                              nullptr};
  std::vector<State> stack(1);
  std::string out;
  ContentLexer lx(bytes);
  while (auto op = lx.next()) {
    State& st = stack.back();
    const std::string_view o = op->op->text();
    const auto& a = *op->operands;
    auto set_tm = [&](std::array<double, 6> m) {
      st.tlm = m;
      st.ts.text_matrix = Affine{m[0], m[1], m[2], m[3], m[4], m[5]};
    };
    auto td = [&](double tx, double ty) {
      auto m = st.tlm;
      m[4] += tx * m[0] + ty * m[2];
      m[5] += tx * m[1] + ty * m[3];
      set_tm(m);
    };
    if (o == "q") {
      if (stack.size() < 64)
        stack.push_back(State{gstate_clone(st.ts), st.font, st.font_name, st.leading, st.tlm});
    } else if (o == "Q") {
      if (stack.size() > 1) stack.pop_back();
    } else if (o == "BT") {
      set_tm({1, 0, 0, 1, 0, 0});
    } else if (o == "Tf" && a.size() >= 2) {
      const auto* n = std::get_if<PdfName>(&a[0]);
      st.font_name = n ? std::string(n->text()) : "?";
      st.ts.font_size = static_cast<float>(num(a[1]));
      const DictRef d = n ? find_font(pg.resources.get(), n->text()) : nullptr;
      st.font = d ? font_load(cache, settings, d) : font_standard_fallback(settings.font_resolver);
    } else if (o == "Tc" && a.size() >= 1) {
      st.ts.char_spacing = static_cast<float>(num(a[0]));
    } else if (o == "Tw" && a.size() >= 1) {
      st.ts.word_spacing = static_cast<float>(num(a[0]));
    } else if (o == "Tz" && a.size() >= 1) {
      st.ts.horizontal_scaling = static_cast<float>(num(a[0]));
    } else if (o == "TL" && a.size() >= 1) {
      st.leading = num(a[0]);
    } else if (o == "Ts" && a.size() >= 1) {
      st.ts.rise = static_cast<float>(num(a[0]));
    } else if (o == "Td" && a.size() >= 2) {
      td(num(a[0]), num(a[1]));
    } else if (o == "TD" && a.size() >= 2) {
      st.leading = -num(a[1]);
      td(num(a[0]), num(a[1]));
    } else if (o == "Tm" && a.size() >= 6) {
      set_tm({num(a[0]), num(a[1]), num(a[2]), num(a[3]), num(a[4]), num(a[5])});
    } else if (o == "T*") {
      td(0, -st.leading);
    } else if ((o == "Tj" || o == "'" || o == "\"") && !a.empty()) {
      if (o != "Tj") td(0, -st.leading);
      if (const auto* s = std::get_if<PdfString>(&a.back())) {
        show(st, o, s->view(), out);
        if (st.font) {
          for (size_t pos = 0; pos < s->view().size();) {
            const FontCode c = font_next_code(st.font->font, s->view(), pos);
            pos += c.length;
            font_code_advance(st.font->font, st.ts, c.code, c.length);
          }
        }
      }
    } else if (o == "TJ" && !a.empty()) {
      if (const auto* arr = std::get_if<PdfArray>(&a[0])) {
        PdfArrayIter it(*arr);
        while (auto e = it.next_object()) {
          if (const auto* s = std::get_if<PdfString>(&*e)) show(st, "TJ", s->view(), out);
        }
      }
    }
    std::fputs(out.c_str(), stdout);
    out.clear();
  }
  return 0;
}

}  // namespace

OVPDF_SUBCOMMAND("glyphs", "glyphs FILE --page N [--password P]", run);
