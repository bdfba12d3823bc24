// ovpdf fonts FILE [--page N]: one line per font resource of the pages (and of the forms and
// Type 3 fonts they use): object, name, kind, embedded, tounicode.
#include <cstdio>
#include <set>
#include <string>

#include "pdf/interpret/annotation.h"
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

// Walks resources recursively: resources calls font and xobject, and these call resources again
// for Type 3 fonts and forms. The seen sets last as long as the Walker, so one Walker must serve
// the whole run if a font shared by several pages is to be listed once, at the first place that
// reaches it.
struct Walker {
  FontCache cache;
  FontSettings settings{font_resolver_system_urw(), cmap_resolver_embedded(), nullptr, nullptr};
  std::set<std::pair<uint32_t, uint32_t>> seen_fonts, seen_forms;
  // A direct dictionary has no object number to be known by, so its cache key is used. The set
  // needs a strict order, given here by lo and then, for equal lo, by hi.
  std::set<FontKey, bool (*)(const FontKey&, const FontKey&)> seen_direct{
      [](const FontKey& a, const FontKey& b) { return a.lo != b.lo ? a.lo < b.lo : a.hi < b.hi; }};

  // Prints one line for a font not met before. An entry is either a reference, shown as its number
  // and generation such as "12 0", or a direct dictionary, shown as "-".
  void font(const std::string& name, const std::optional<PdfMaybeRef<DictRef>>& entry,
            const PdfObjectContext& ctx, int depth) {
    if (!entry) return;
    std::string object = "-";
    DictRef d;
    if (entry->index() == 0) {
      const PdfObjRef r = std::get<0>(*entry);
      // The number is recorded before the reference is followed, so a font that cannot be resolved
      // is tried once and then passed over without a line.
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
    // A fallback is some other font put in place of this one, so its kind and flags would mislead;
    // the line keeps the object and base name and says unreadable.
    if (!loaded || loaded->fallback) {
      std::printf("%s %s unreadable no no\n", object.c_str(), base.c_str());
      return;
    }
    const PdfFont& f = loaded->font;
    std::printf("%s %s %s %s %s\n", object.c_str(), base.c_str(), kind_name(f.kind),
                font_is_embedded(f) ? "yes" : "no", font_has_to_unicode(f) ? "yes" : "no");
    (void)name;
    // The glyphs of a Type 3 font are content streams that may use further fonts through its own
    // resources. The font is already marked as seen, so resources that name it again do not loop.
    if (f.kind == FontKind::Type3)
      if (auto res = pdf_dict_get_dict(*d, "Resources")) resources(**res, depth + 1);
  }

  void resources(const PdfDict& res, int depth) {
    // The seen sets end loops that pass through references, but direct form entries are not
    // recorded in them. The depth bounds the recursion whatever the structure: levels 0 to 16 are
    // walked and level 17 returns.
    if (depth > 16) return;
    if (auto fonts = pdf_dict_get_dict(res, "Font"))
      for (const PdfName& k : (*fonts)->keys())
        font(std::string(k.text()), pdf_dict_get_dict_or_ref(**fonts, k.text()), (*fonts)->ctx,
             depth);
    if (auto xobjects = pdf_dict_get_dict(res, "XObject"))
      for (const PdfName& k : (*xobjects)->keys())
        xobject(dict_get_or_ref<ReadStream>(**xobjects, k.text()), (*xobjects)->ctx, depth + 1);
  }

  // A form XObject's resources, each form once.
  void xobject(const std::optional<PdfMaybeRef<PdfStream>>& entry, const PdfObjectContext& ctx,
               int depth) {
    if (!entry) return;
    if (entry->index() == 0) {
      const PdfObjRef r = std::get<0>(*entry);
      // Marking the form before its resources are walked is what ends the recursion when a form
      // lists itself. Images are recorded here too and dropped at the Subtype test below.
      if (!seen_forms.insert({r.num, r.gen}).second) return;
    }
    auto s = maybe_ref_resolve<ReadStream>(*entry, ctx);
    if (!s || !s->dict || !pdf_dict_name_is(*s->dict, "Subtype", "Form")) return;
    // depth is passed on unchanged because the callers have already added the step for this form.
    if (auto r = pdf_dict_get_dict(*s->dict, "Resources")) resources(**r, depth);
  }

  // The forms of a page's annotations: every appearance of /AP in every state, and the icons of
  // a widget's /MK (a push button may draw its label only there).
  void annotations(const PdfDict& page) {
    auto annots = pdf_dict_get_array(page, "Annots");
    if (!annots) return;
    annotation_walk(*annots, [&](const PdfDict& annot, const auto&, bool widget_pass) {
      if (widget_pass) return;
      if (auto ap = pdf_dict_get_dict(annot, "AP"))
        for (const PdfName& k : (*ap)->keys()) {
          // An appearance entry is either a stream, as in /N 8 0 R, or a dictionary of states, as
          // in /N << /On 8 0 R /Off 9 0 R >>. The stream is then fetched again as an entry that
          // may be a reference, because xobject needs the object number to visit it once.
          if (pdf_dict_get_stream(**ap, k.text())) {
            xobject(dict_get_or_ref<ReadStream>(**ap, k.text()), (*ap)->ctx, 1);
          } else if (auto states = pdf_dict_get_dict(**ap, k.text())) {
            for (const PdfName& st : (*states)->keys())
              xobject(dict_get_or_ref<ReadStream>(**states, st.text()), (*states)->ctx, 1);
          }
        }
      if (auto mk = pdf_dict_get_dict(annot, "MK"))
        for (const char* key : {"I", "RI", "IX"})
          xobject(dict_get_or_ref<ReadStream>(**mk, key), (*mk)->ctx, 1);
    });
  }
};

int run(std::span<char* const> raw) {
  auto parsed = ovpdf::split_syntax_args(raw);
  if (!parsed.error.empty()) return ovpdf::usage_error(parsed.error);
  std::vector<char*> words = parsed.words;
  std::optional<uint32_t> page;
  // The option and its value are taken out of words, which is why just the file name may remain
  // afterwards.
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
      if (r->xobject)
        for (const PdfName& k : r->xobject->keys())
          w.xobject(dict_get_or_ref<ReadStream>(*r->xobject, k.text()), r->xobject->ctx, 1);
    }
    // Annotations come after the page's resources, so a font used by both is listed among the
    // resources.
    if (doc->pages[i].dict) w.annotations(*doc->pages[i].dict);
  }
  return 0;
}

}  // namespace

OVPDF_SUBCOMMAND("fonts", "fonts FILE [--page N] [--password P]", run);
