// ovpdf fonts FILE [--page N]: one line per font resource of the pages (and of the forms and
// Type 3 fonts they use): object, name, kind, embedded, tounicode.
#include <cstdio>
#include <set>
#include <string>

#include "pdf/interpret/font.h"
#include "pdf/syntax/xref.h"
#include "tools/ovpdf/subcommand.h"
#include "tools/ovpdf/syntax_open.h"

namespace {
using namespace folaria::syntax;
using namespace folaria::interpret;

const char* kind_name(FontKind k) {
  switch (k) {
    case FontKind::Type1:
      return "Type1";
    case FontKind::TrueType:
      return "TrueType";
    case FontKind::Type0:
      return "Type0";
    case FontKind::Type3:
      return "Type3";
  }
  return "?";
}

struct Walker {
  FontCache cache;
  FontSettings settings{font_resolver_system_urw(), cmap_resolver_embedded(), nullptr};
  std::set<std::pair<uint32_t, uint32_t>> seen_fonts, seen_forms;
  std::set<FontKey, bool (*)(const FontKey&, const FontKey&)> seen_direct{
      [](const FontKey& a, const FontKey& b) { return a.lo != b.lo ? a.lo < b.lo : a.hi < b.hi; }};

  void font(const std::string& name, const std::optional<PdfMaybeRef<DictRef>>& entry,
            const PdfObjectContext& ctx, int depth) {
    if (!entry) return;
    std::string object = "-";
    DictRef d;
    if (entry->index() == 0) {
      const PdfObjRef r = std::get<0>(*entry);
      if (!seen_fonts.insert({r.num, r.gen}).second) return;
      object = std::to_string(r.num) + " " + std::to_string(r.gen);
      auto v = resolve_chain<ReadDict>(r, ctx);
      if (!v) return;
      d = *v;
    } else {
      d = std::get<1>(*entry);
      if (!d || !seen_direct.insert(font_cache_key(d.get())).second) return;
    }
    std::string base = "[none]";
    if (auto b = pdf_dict_get_name(*d, "BaseFont")) base = std::string(b->text());
    const auto loaded = font_load(cache, settings, d);
    if (!loaded || loaded->fallback) {
      std::printf("%s %s unreadable no no\n", object.c_str(), base.c_str());
      return;
    }
    const PdfFont& f = loaded->font;
    std::printf("%s %s %s %s %s\n", object.c_str(), base.c_str(), kind_name(f.kind),
                font_is_embedded(f) ? "yes" : "no", font_has_to_unicode(f) ? "yes" : "no");
    (void)name;
    if (f.kind == FontKind::Type3)
      if (auto res = pdf_dict_get_dict(*d, "Resources")) resources(**res, depth + 1);
  }

  void resources(const PdfDict& res, int depth) {
    if (depth > 16) return;
    if (auto fonts = pdf_dict_get_dict(res, "Font"))
      for (const PdfName& k : (*fonts)->keys())
        font(std::string(k.text()), pdf_dict_get_dict_or_ref(**fonts, k.text()), (*fonts)->ctx,
             depth);
    if (auto xobjects = pdf_dict_get_dict(res, "XObject")) {
      for (const PdfName& k : (*xobjects)->keys()) {
        auto entry = dict_get_or_ref<ReadStream>(**xobjects, k.text());
        if (!entry) continue;
        if (entry->index() == 0) {
          const PdfObjRef r = std::get<0>(*entry);
          if (!seen_forms.insert({r.num, r.gen}).second) continue;
        }
        auto s = maybe_ref_resolve<ReadStream>(*entry, (*xobjects)->ctx);
        if (!s || !s->dict || !pdf_dict_name_is(*s->dict, "Subtype", "Form")) continue;
        if (auto r = pdf_dict_get_dict(*s->dict, "Resources")) resources(**r, depth + 1);
      }
    }
  }
};

int run(std::span<char* const> raw) {
  auto parsed = ovpdf::split_syntax_args(raw);
  if (!parsed.error.empty()) return ovpdf::usage_error(parsed.error);
  std::vector<char*> words = parsed.words;
  std::optional<uint32_t> page;
  if (!ovpdf::take_page_option(words, page)) return ovpdf::kUsageStatus;
  if (words.size() != 1)
    return ovpdf::usage_error("usage: ovpdf fonts FILE [--page N] [--password P]");
  int status = 0;
  auto doc = ovpdf::open_pdf(words[0], parsed.password, &status);
  if (!doc) return status;
  if (page && *page > doc->pages.size())
    return ovpdf::fail("page " + std::to_string(*page) + " does not exist (the document has " +
                       std::to_string(doc->pages.size()) + ")");
  Walker w;
  for (size_t i = 0; i < doc->pages.size(); ++i) {
    if (page && i + 1 != *page) continue;
    // A page's resources: its own level and the levels it inherits.
    for (const PdfResources* r = doc->pages[i].resources.get(); r; r = r->parent.get()) {
      if (r->font)
        for (const PdfName& k : r->font->keys())
          w.font(std::string(k.text()), pdf_dict_get_dict_or_ref(*r->font, k.text()), r->font->ctx,
                 0);
      if (r->xobject) {
        for (const PdfName& k : r->xobject->keys()) {
          auto entry = dict_get_or_ref<ReadStream>(*r->xobject, k.text());
          if (!entry) continue;
          if (entry->index() == 0 &&
              !w.seen_forms.insert({std::get<0>(*entry).num, std::get<0>(*entry).gen}).second)
            continue;
          auto s = maybe_ref_resolve<ReadStream>(*entry, r->xobject->ctx);
          if (!s || !s->dict || !pdf_dict_name_is(*s->dict, "Subtype", "Form")) continue;
          if (auto res = pdf_dict_get_dict(*s->dict, "Resources")) w.resources(**res, 1);
        }
      }
    }
  }
  return 0;
}

}  // namespace

OVPDF_SUBCOMMAND("fonts", "fonts FILE [--page N] [--password P]", run);
