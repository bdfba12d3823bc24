// Font loading by kind with the font cache, advances, the glyph transform and the Unicode of a
// code.
#include "pdf/interpret/font.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <system_error>

#include "pdf/interpret/context.h"
#include "pdf/interpret/font_budget.h"
#include "pdf/interpret/glyph.h"
#include "pdf/interpret/tounicode.h"
#include "pdf/syntax/xref.h"

namespace folaria::interpret {

using namespace folaria::syntax;

// Hashes the raw bytes of the dictionary behind their length, so equal text gives an equal key and
// references inside are not followed. Such a key has meaning within one document, as "8 0 R" names
// another object elsewhere. A null dictionary and one of length zero share a key.
FontKey font_cache_key(const PdfDict* dict) {
  SipHasher h = siphash13_128();
  const size_t len = dict ? dict->len : 0;
  h.update_u64(len);
  if (len) h.update(dict->bytes, len);
  return h.finish();
}

// ---- loading ----

namespace {

// Null when the entry is absent or is not a dictionary, so callers test the pointer before using
// it.
DictRef descriptor_of(const PdfDict& d) {
  auto r = pdf_dict_get_dict(d, "FontDescriptor");
  return r ? *r : nullptr;
}

// Gives none both for a missing stream and for one that does not decode. Callers ask contains()
// beforehand to tell a font without a program from one whose program is unusable.
std::optional<FontProgramBytes> stream_program(const PdfDict& descriptor, std::string_view key,
                                               FontDecodeBudget& budget, bool* cut) {
  auto s = pdf_dict_get_stream(descriptor, key);
  if (!s) return std::nullopt;
  auto b = font_decode_stream(*s, budget, cut);
  if (!b) return std::nullopt;
  return font_bytes(std::move(*b));
}

// Tries the embedded program first, /FontFile3 before /FontFile, and takes a substitute when there
// is none or it does not load. Returns null when no substitute could be had either, and the caller
// then treats the font as not buildable.
std::unique_ptr<Type1Font> load_type1(const PdfDict& d, const FontSettings& settings,
                                      DocumentFontCache* store, FontDecodeBudget& budget,
                                      bool* cut = nullptr) {
  auto f = std::make_unique<Type1Font>();
  f->to_unicode = font_read_to_unicode(&d, settings.cmap_resolver, budget);
  const DictRef desc = descriptor_of(d);
  bool need_flags_substitute = false;
  // Run once an embedded program has loaded. A substitute brings its own encoding and widths in
  // f->standard. The guess lets font_type1_advance find a width for codes that /Widths leaves out.
  auto finish_simple = [&] {
    f->encoding = font_read_encoding(&d);
    f->widths = font_read_widths(&d, desc.get());
    if (auto m = standard_font_match(&d, desc.get())) f->guess = m->font;
  };
  if (desc && desc->contains("FontFile3")) {
    // Assumed until the program has loaded, so that each way of failing below ends at the
    // substitute without a flag of its own.
    need_flags_substitute = true;
    if (auto bytes = stream_program(*desc, "FontFile3", budget, cut)) {
      FontProgramBytes cff_bytes = *bytes;
      bool ok = true;
      // An OpenType wrapper around a CFF program: the bare "CFF " table is copied out into bytes
      // of its own, since the loader is given the table and not the wrapper. Without that table
      // the font goes to a substitute.
      if ((*bytes)->size() >= 4 && std::memcmp((*bytes)->data(), "OTTO", 4) == 0) {
        auto t = sfnt_find_table(**bytes, 0, "CFF ");
        ok = t.has_value();
        if (ok) cff_bytes = font_bytes(std::vector<uint8_t>(t->begin(), t->end()));
      }
      if (ok && (f->cff = cff_program_load(cff_bytes))) {
        f->program = Type1Font::Program::Cff;
        finish_simple();
        // Indexed by glyph, hence the bounds check below. In the reverse map emplace keeps the
        // first glyph when a name occurs twice.
        f->gid_names.resize(f->cff->glyph_count);
        for (const auto& [gid, name] : f->cff->charset_names) {
          if (gid < f->gid_names.size()) f->gid_names[gid] = name;
          f->names.emplace(name, gid);
        }
        need_flags_substitute = false;
      }
    }
  } else if (desc && desc->contains("FontFile")) {
    need_flags_substitute = true;
    if (auto bytes = stream_program(*desc, "FontFile", budget, cut)) {
      if ((f->type1 = type1_program_load(*bytes))) {
        f->program = Type1Font::Program::Type1;
        finish_simple();
        // Bounded by both counts, because the name list may be shorter than the glyph count. Empty
        // names are left out, or unnamed glyphs would all answer to the empty name.
        for (uint32_t g = 0; g < f->type1->glyph_count && g < f->type1->glyph_names.size(); ++g)
          if (!f->type1->glyph_names[g].empty()) f->names.emplace(f->type1->glyph_names[g], g);
        need_flags_substitute = false;
      }
    }
  } else {
    f->standard = standard_font_substitute(&d, settings.font_resolver, store);
    need_flags_substitute = !f->standard;
  }
  if (need_flags_substitute) {
    // Reached when an embedded program was unusable or the ordinary substitute search found
    // nothing: a standard font is chosen from the query built out of the dictionary and its
    // descriptor.
    const StandardFont sf = standard_font_from_query(font_fallback_query(&d, desc.get()));
    f->standard = standard_font_load(&d, sf, true, settings.font_resolver, store);
    if (!f->standard) return nullptr;
  }
  if (f->standard) f->program = Type1Font::Program::Standard;
  return f;
}

// Drops everything up to the last '+', then keeps lower-cased letters and digits, so that spelling
// does not matter: "ABCDEF+Zapf-Dingbats" is searched as "zapfdingbats". Any name containing
// "zapf" counts, not just the dingbats.
bool name_looks_symbolic(const PdfDict& d) {
  auto b = pdf_dict_get_name(d, "BaseFont");
  if (!b) return false;
  std::string_view t = b->text();
  if (const size_t plus = t.rfind('+'); plus != std::string_view::npos) t.remove_prefix(plus + 1);
  std::string r;
  for (char c : t)
    if (std::isalnum(static_cast<unsigned char>(c)))
      r += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r.find("symbol") != std::string::npos || r.find("zapf") != std::string::npos ||
         r.find("dingbat") != std::string::npos;
}

// Reads the map, widths and encoding first, then tries /FontFile2. Only a program that loads sets
// embedded; otherwise the font is drawn with f->standard, and the functions for advances and
// Unicode choose their tables by that flag.
std::unique_ptr<TrueTypeFont> load_truetype(const PdfDict& d, const FontSettings& settings,
                                            DocumentFontCache* store, FontDecodeBudget& budget,
                                            bool* cut) {
  auto f = std::make_unique<TrueTypeFont>();
  f->to_unicode = font_read_to_unicode(&d, settings.cmap_resolver, budget);
  const DictRef desc = descriptor_of(d);
  // The mask keeps bits 0 to 3, 5, 6 and 16 to 18 and drops the others. Without a /Flags integer
  // the field keeps its default.
  if (desc)
    if (auto fl = pdf_dict_get_integer(*desc, "Flags"))
      f->flags = static_cast<uint32_t>(*fl) & 0x7006f;
  f->widths = font_read_widths(&d, desc.get());
  f->encoding = font_read_encoding(&d);
  f->effective = f->encoding.kind;
  if (desc && desc->contains("FontFile2")) {
    if (auto bytes = stream_program(*desc, "FontFile2", budget, cut)) {
      if ((f->program = sfnt_program_load(*bytes, 0))) {
        f->post = post_glyph_name_map(*f->program);
        // Turns the names of the post table into text by glyph, which font_code_unicode uses as
        // its last resort. Names without a known Unicode value add nothing.
        for (const auto& [name, gid] : f->post) {
          const GlyphUnicode u = glyph_name_to_unicode_agl(name);
          if (const char32_t* c = std::get_if<char32_t>(&u))
            f->gid_unicode[gid] = std::u32string(1, *c);
          else if (const auto* s = std::get_if<std::u32string>(&u))
            f->gid_unicode[gid] = *s;
        }
        if (auto b = pdf_dict_get_name(d, "BaseFont"))
          f->base_font = remove_subset_tag(std::string(b->text()));
        // An encoding counts as named when /Encoding is a name or a dictionary with /BaseEncoding.
        // A dictionary that holds just /Differences does not count, so the default for nonsymbolic
        // fonts can still apply to it.
        bool enc_named = pdf_dict_get_name(d, "Encoding").has_value();
        if (auto e = pdf_dict_get_dict(d, "Encoding"))
          enc_named = enc_named || pdf_dict_get_name(**e, "BaseEncoding").has_value();
        f->nonsymbolic_default = !enc_named && !name_looks_symbolic(d);
        f->embedded = true;
        return f;
      }
    }
  }
  f->standard = standard_font_substitute(&d, settings.font_resolver, store);
  if (!f->standard) {
    const StandardFont sf = standard_font_from_query(font_fallback_query(&d, desc.get()));
    f->standard = standard_font_load(&d, sf, true, settings.font_resolver, store);
  }
  if (!f->standard) return nullptr;
  // The substitute decides the encoding in effect from here on, replacing the kind read from the
  // dictionary above.
  f->effective = f->standard->effective;
  return f;
}

}  // namespace

// Loads Helvetica without looking at any dictionary. The font's identity is left unset, and
// font_load recognises a cached fallback by exactly that, so setting one here would make later
// hits pass for the real font.
std::optional<FontLoadResult> font_standard_fallback(const FontResolver& resolver) {
  auto s = standard_font_load(nullptr, StandardFont::Helvetica, true, resolver);
  if (!s) return std::nullopt;
  auto f = std::make_shared<Type1Font>();
  f->program = Type1Font::Program::Standard;
  f->standard = std::move(s);
  FontLoadResult r;
  r.font.kind = FontKind::Type1;
  r.font.type1 = std::move(f);
  r.fallback = true;
  return r;
}

namespace {
// Twice the file size plus 8 per glyph: a program of 100,000 bytes with 500 glyphs costs 204,000.
// Zero when there is no program or its bytes are not held.
uint64_t program_cost(const ProgramCommon* p) {
  if (!p || !p->faces || !p->faces->bytes()) return 0;
  return 2 * uint64_t(p->faces->bytes()->size()) + 8 * uint64_t(p->glyph_count);
}

// Call it after a lookup has missed: the cost is added whether or not emplace inserts. A null font
// is stored too, at a cost of 256, so that a failed load is remembered. When the budget would be
// passed the whole cache is dropped, and the new font is then kept even if it alone exceeds the
// budget.
void cache_font(FontCache& cache, const FontKey& key, std::shared_ptr<const PdfFont> font) {
  const uint64_t cost = font ? font_cache_cost(*font) : 256;
  if (cache.bytes + cost > cache.budget) {
    cache.entries.clear();
    cache.bytes = 0;
  }
  cache.entries.emplace(key, std::move(font));
  cache.bytes += cost;
}
}  // namespace

// An estimate for the cache budgets, not a measured size: 1024 for the font itself plus its
// programs and tables. A Type 3 font with 20 procedures costs 1024 + 20 * 256 = 6144. The programs
// of substitutes for Type 1 and TrueType fonts are not counted.
uint64_t font_cache_cost(const PdfFont& font) {
  uint64_t n = 1024;
  if (const Type1Font* f = font.type1.get()) {
    n += program_cost(f->cff.get()) + program_cost(f->type1.get());
    n += 40 * uint64_t(f->gid_names.size() + f->names.size());
  }
  if (const TrueTypeFont* f = font.truetype.get()) {
    if (f->embedded) n += program_cost(f->program.get());
    n += 40 * uint64_t(f->post.size() + f->gid_unicode.size());
  }
  if (const Type0Font* f = font.type0.get()) {
    n += program_cost(f->sfnt.get()) + program_cost(f->cff.get()) + program_cost(f->type1.get());
    n += 16 * uint64_t(f->widths.size() + f->vertical_metrics.size() +
                       f->cid_to_gid.cid_to_gid.size() + f->cid_to_gid.gid_to_cid.size());
    n += f->cid_to_unicode_bytes.size();
  }
  if (const Type3Font* f = font.type3.get()) n += 256 * uint64_t(f->char_procs.size());
  return n;
}

namespace {

// Builds the font of a dictionary; none when no kind of font could be made of it. Its
// substitute's program is the one of `store` when there is one.
std::optional<PdfFont> font_build(const FontSettings& settings, const DictRef& font_dict,
                                  const FontKey& key, DocumentFontCache* store,
                                  FontDecodeBudget& budget) {
  PdfFont font;
  font.identity = key;
  const PdfDict* d = font_dict.get();
  // Kept in a variable of its own because st is a view of its text and is used through the whole
  // chain below.
  std::optional<PdfName> subtype;
  if (d) subtype = pdf_dict_get_name(*d, "Subtype");
  const std::string_view st = subtype ? subtype->text() : std::string_view();
  bool ok = false;
  if (!d) {
    // An absent dictionary has no entries: a Type 1 font without a program.
    static const PdfDict* const empty = [] {
      // The dictionary just points at these bytes, so they are static as well. The object is made
      // once and never deleted, which keeps it valid for fonts of any thread up to the end of the
      // process.
      static const uint8_t kEmpty[] = {'<', '<', '>', '>'};
      auto* e = new PdfDict();
      e->bytes = kEmpty;
      e->len = sizeof kEmpty;
      return e;
    }();
    if (auto t1 = load_type1(*empty, settings, store, budget)) {
      t1->identity = key;
      font.type1 = std::move(t1);
      ok = true;
    }
  } else if (st.empty() || st == "Type1" || st == "MMType1") {
    // A missing /Subtype lands here too, so such a dictionary is read as Type 1.
    if (auto t1 = load_type1(*d, settings, store, budget, &font.program_cut)) {
      t1->identity = key;
      font.kind = FontKind::Type1;
      font.type1 = std::move(t1);
      ok = true;
    }
  } else if (st == "TrueType" || st == "OpenType") {
    if (auto tt = load_truetype(*d, settings, store, budget, &font.program_cut)) {
      tt->identity = key;
      font.kind = FontKind::TrueType;
      font.truetype = std::move(tt);
      ok = true;
    }
  } else if (st == "Type0") {
    if (auto t0 = font_cid_load(*d, settings.font_resolver, settings.cmap_resolver, budget,
                                &font.program_cut)) {
      font.kind = FontKind::Type0;
      font.type0 = std::move(t0);
      ok = true;
    }
  } else if (st == "Type3") {
    // Accepted without a check of the loader's result, as a Type 3 font has no program that a
    // substitute could replace.
    font.kind = FontKind::Type3;
    font.type3 = type3_font_load(font_dict, settings.cmap_resolver, budget);
    ok = true;
  }
  // Also the way out for a /Subtype that none of the branches knows; font_load then turns to the
  // standard fallback.
  if (!ok) return std::nullopt;
  return font;
}

// Fonts that other pages and threads may take as they are: an embedded program read in full
// (the decode budget never short), nothing that a drawing remembers per use (the substitutes'
// glyph-to-code map, Type 3 glyph ids and procedures).
bool font_document_shareable(const PdfFont& f, bool budget_ample) {
  // A font read on a short budget may lack parts that another job, with more budget left, would
  // have read.
  if (!budget_ample) return false;
  switch (f.kind) {
    case FontKind::Type1:
      return f.type1 && !f.type1->standard && f.type1->program != Type1Font::Program::Standard;
    case FontKind::TrueType:
      return f.truetype && f.truetype->embedded && !f.truetype->standard;
    case FontKind::Type0:
      return f.type0 != nullptr;
    case FontKind::Type3:
      return false;
  }
  return false;
}

// The claim of one key in a document's store while this thread loads it; given up on every way
// out, the font stored (or the key marked as loaded by each job) when the load settles it.
class DocumentFontClaim {
 public:
  // The caller has already put the key into store.loading under the lock; the constructor does not
  // do it.
  explicit DocumentFontClaim(DocumentFontCache& store, const FontKey& key)
      : store_(store), key_(key) {}
  // Settling with null leaves an empty entry for the key. Waiting threads wake, find it and load
  // the font for themselves, so an early return or an exception does not leave them blocked.
  ~DocumentFontClaim() { settle(nullptr); }
  DocumentFontClaim(const DocumentFontClaim&) = delete;
  DocumentFontClaim& operator=(const DocumentFontClaim&) = delete;

  // The first call decides and later ones do nothing, so the destructor cannot overwrite a font
  // that was stored.
  void settle(std::shared_ptr<const PdfFont> font) {
    if (done_) return;
    done_ = true;
    {
      // The key leaves loading and enters entries under one lock. Between the two, another thread
      // would see neither and start the same load again.
      std::lock_guard<std::mutex> l(store_.lock);
      store_.loading.erase(key_);
      const uint64_t cost = font ? font_cache_cost(*font) : 256;
      // Clears finished entries only; keys that other threads are loading stay claimed. Fonts
      // already handed out live on through their shared pointers.
      if (store_.bytes + cost > store_.budget) {
        store_.entries.clear();
        store_.bytes = 0;
      }
      if (store_.entries.emplace(key_, std::move(font)).second) store_.bytes += cost;
    }
    // Wakes all waiters, since threads waiting for different keys share this one condition.
    store_.settled.notify_all();
  }

 private:
  DocumentFontCache& store_;
  FontKey key_;
  bool done_ = false;
};

// The document's font of the key, or none with the key claimed for this thread to load (unless
// the store leaves this key to each job).
std::shared_ptr<const PdfFont> document_font_take(DocumentFontCache& store, const FontKey& key,
                                                  std::optional<DocumentFontClaim>& claim) {
  // Three outcomes: a font; null with the claim set, so this thread must load and settle; or null
  // without a claim, when the entry is marked empty and the caller loads for itself without
  // storing.
  std::unique_lock<std::mutex> l(store.lock);
  // Looks again after every wake-up, which may have been for another key. If the entry was stored
  // and then evicted before this thread ran, neither lookup finds it, and the thread claims the
  // key itself.
  while (true) {
    if (auto it = store.entries.find(key); it != store.entries.end()) return it->second;
    if (!store.loading.count(key)) break;
    store.settled.wait(l);
  }
  // Still under the lock of the lookups above, so two threads cannot both claim the key.
  store.loading.insert(key);
  claim.emplace(store, key);
  return nullptr;
}

}  // namespace

// Shares one parsed program between the fonts of a document that use the same substitute bytes.
// Without a store or without bytes it simply parses.
std::shared_ptr<const CffProgram> substitute_cff_program(const FontProgramBytes& bytes,
                                                         DocumentFontCache* store) {
  if (!store || !bytes) return cff_program_load(bytes);
  // Call with the store locked. The pointer leads into the vector, so the shared pointer behind it
  // has to be copied out before the lock goes.
  auto find = [&]() -> const std::shared_ptr<const CffProgram>* {
    for (const auto& [b, p] : store->substitutes)
      if (b == bytes) return &p;
    return nullptr;
  };
  {
    std::lock_guard<std::mutex> l(store->lock);
    if (const auto* p = find()) return *p;
  }
  // Parsed without the lock: two threads meeting here parse it both, and the first one kept
  // stays the document's.
  auto parsed = cff_program_load(bytes);
  std::lock_guard<std::mutex> l(store->lock);
  if (const auto* p = find()) return *p;
  // At the limit the whole list is dropped; fonts in use keep their programs through their own
  // references. A failed parse is stored as null, so it is not tried again while the entry lasts.
  if (store->substitutes.size() >= DocumentFontCache::kSubstitutesKept) store->substitutes.clear();
  store->substitutes.emplace_back(bytes, parsed);
  return parsed;
}

namespace {

// A CJK font the document does not embed that no installed font answered: the built-in Latin
// program it got has none of its glyphs, so its text is not drawn. The notice names the font and
// the kind of system font that would draw it.
void notice_missing_cjk_font(const FontSettings& settings, const PdfFont& font) {
  // Reports nothing without a sink. The conditions then single out a CJK font that went through
  // the resolver and ended with a CFF program that is not CID-keyed.
  if (!settings.notice_sink || !*settings.notice_sink || font.kind != FontKind::Type0 ||
      !font.type0)
    return;
  const Type0Font& t = *font.type0;
  if (!t.from_resolver || !t.cjk_collection || t.program_kind != Type0Font::Program::Cff ||
      !t.cff || t.cff->cid_keyed)
    return;
  // The Japanese texts also serve collections that the switch does not name.
  const char* collection = "Adobe-Japan1";
  const char* family = "Japanese font (IPA, Takao or VL Gothic)";
  switch (t.collection) {
    case syntax::CmapCollectionKind::GB1:
    case syntax::CmapCollectionKind::CNS1:
      collection = t.collection == syntax::CmapCollectionKind::GB1 ? "Adobe-GB1" : "Adobe-CNS1";
      family = "Chinese font (WenQuanYi, Droid Sans Fallback or AR PL UMing)";
      break;
    case syntax::CmapCollectionKind::Korea1:
      collection = "Adobe-Korea1";
      family = "Korean font (Nanum, Baekmuk or Un)";
      break;
    default:
      break;
  }
  (*settings.notice_sink)("font " + (t.base_font.empty() ? std::string("(unnamed)") : t.base_font) +
                          " (" + collection + ") is not embedded and no installed " + family +
                          " stands in for it: its CJK characters are not drawn");
}

// A font whose embedded program was cut short or damaged is named once: its glyphs may be
// missing or drawn by a substitute.
void notice_cut_program(const FontSettings& settings, const DictRef& font_dict,
                        const PdfFont& font) {
  // Needs the flag that the loaders set through their cut pointer. Copies taken from the
  // document's store still carry it, so each job that takes such a font can name it.
  if (!font.program_cut || !settings.notice_sink || !*settings.notice_sink || !font_dict) return;
  auto base = pdf_dict_get_name(*font_dict, "BaseFont");
  const PdfParseContext* pc = font_dict->ctx.get();
  std::string name = base ? std::string(base->text()) : std::string("(unnamed)");
  // Many damaged fonts share a name or have none, so the object number is added when the
  // dictionary's parse context knows it.
  if (pc && pc->current) name += " (object " + std::to_string(pc->current->num) + ")";
  (*settings.notice_sink)("font " + name +
                          ": its embedded program is damaged or ends early, so some of its glyphs "
                          "may be missing or drawn by a substitute");
}

}  // namespace

std::optional<FontLoadResult> font_load(FontCache& cache, const FontSettings& settings,
                                        const DictRef& font_dict) {
  // The order is this job's cache, then the document's store, then a build, then the standard
  // fallback. What is found or made ends in the job's cache under this key, so a repeated load is
  // one lookup. None is returned when even the fallback could not be loaded.
  const FontKey key = font_cache_key(font_dict.get());
  std::optional<PdfFont> found;
  if (auto it = cache.entries.find(key); it != cache.entries.end()) {
    // A null entry records that both the font and its fallback failed before, so neither is tried
    // again.
    if (!it->second) return std::nullopt;
    // An unset identity marks a stored fallback, and the second member tells the caller so, as on
    // the first load.
    if (it->second->identity.is_zero()) return FontLoadResult{*it->second, true};
    found = *it->second;
  } else {
    std::optional<DocumentFontClaim> claim;
    if (cache.document) {
      // Blocks while another thread loads the same font. The notices are repeated here because
      // they go to this job's sink, which has not heard of the font; hits in the job's own cache
      // stay silent.
      if (auto shared = document_font_take(*cache.document, key, claim)) {
        cache_font(cache, key, shared);
        notice_missing_cjk_font(settings, *shared);
        notice_cut_program(settings, font_dict, *shared);
        return FontLoadResult{*shared, false};
      }
    }
    // Building a font never loads another, so the hold never nests.
    cache.borrowed = true;
    std::optional<PdfFont> font =
        font_build(settings, font_dict, key, cache.document.get(), cache.decode_budget);
    cache.borrowed = false;
    // The claim is still open on this path. Its destructor marks the key as left to each job, so
    // the fallback stays in this cache and out of the document's store.
    if (!font) {
      auto fb = font_standard_fallback(settings.font_resolver);
      cache_font(cache, key, fb ? std::make_shared<const PdfFont>(fb->font) : nullptr);
      return fb;
    }
    auto kept = std::make_shared<const PdfFont>(*font);
    // The budget is checked after the build, so the font's own decoding counts too. If the font
    // may not be shared, the claim lapses at the end of the block and other jobs load their own.
    if (claim && font_document_shareable(*kept, cache.decode_budget.left >= kFontDecodeCap)) {
      // Done before settle, because from then on another thread may already be using the font.
      if (cache.hand_over_faces) font_hand_over_faces(*kept);
      claim->settle(kept);
    }
    cache_font(cache, key, std::move(kept));
    found = std::move(font);
    notice_missing_cjk_font(settings, *found);
    notice_cut_program(settings, font_dict, *found);
  }
  // Runs for cached fonts as well as new ones, so a Type 3 font without widths is reported at each
  // load. The early returns above do not skip it for such fonts, since Type 3 is not shared
  // through the store.
  if (found->kind == FontKind::Type3 && found->type3->widths.widths.empty() &&
      settings.warning_sink)
    (*settings.warning_sink)(5);
  return FontLoadResult{*found, false};
}

// As font_load, but hands out the cached pointer instead of copying the font. The key must be
// font_cache_key of font_dict: font_load computes it again and stores under its own result. A
// fallback is returned like any other font, without a flag.
std::optional<std::shared_ptr<const PdfFont>> font_load_shared(FontCache& cache,
                                                               const FontSettings& settings,
                                                               const DictRef& font_dict,
                                                               const FontKey& key) {
  auto it = cache.entries.find(key);
  if (it == cache.entries.end()) {
    std::optional<FontLoadResult> loaded = font_load(cache, settings, font_dict);
    if (!loaded) return std::nullopt;
    // Looked up afresh because font_load inserts into the map and may have cleared it, which ends
    // the old iterator. If the entry is not there after all, the loaded font gets a pointer of its
    // own.
    it = cache.entries.find(key);
    if (it == cache.entries.end() || !it->second)
      return std::make_shared<const PdfFont>(std::move(loaded->font));
    return it->second;
  }
  if (!it->second) return std::nullopt;
  const PdfFont& f = *it->second;
  // Repeats the warning font_load gives on a hit, as this path does not go through it. A font
  // loaded just above was already reported there.
  if (!f.identity.is_zero() && f.kind == FontKind::Type3 && f.type3->widths.widths.empty() &&
      settings.warning_sink)
    (*settings.warning_sink)(5);
  return it->second;
}

// Calls hand_over on the faces of each program a font holds, including the CFF inside an sfnt and
// the programs of a substitute. Absent programs are skipped, and a Type 3 font has nothing to hand
// over.
void font_hand_over_faces(const PdfFont& font) {
  auto give = [](const ProgramCommon* p) {
    if (p && p->faces) p->faces->hand_over();
  };
  auto sfnt = [&](const SfntProgram* p) {
    give(p);
    if (p) give(p->cff.get());
  };
  auto standard = [&](const StandardSubstitute* s) {
    if (!s) return;
    give(s->cff.get());
    sfnt(s->sfnt.get());
  };
  if (const Type1Font* f = font.type1.get()) {
    give(f->cff.get());
    give(f->type1.get());
    standard(f->standard.get());
  }
  if (const TrueTypeFont* f = font.truetype.get()) {
    sfnt(f->program.get());
    standard(f->standard.get());
  }
  if (const Type0Font* f = font.type0.get()) {
    sfnt(f->sfnt.get());
    give(f->cff.get());
    give(f->type1.get());
  }
}

// Shared by the prefetch object and its threads. Everything but the two atomics is filled in
// before the first thread starts and not changed afterwards, so it is read without a lock.
struct FontPrefetch::Work {
  std::vector<DictRef> dicts;
  // Index of the next dictionary to load; fetch_add gives each index to one thread.
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  FontSettings settings;
  std::shared_ptr<DocumentFontCache> store;
  uint64_t budget = 0;

  void run() {
    // Private to the thread and thrown away with it. The results reach the page through the
    // document's store, where font_load settles its claims.
    FontCache scratch;
    // The page's budget, as the page's own loads would have it for these fonts.
    scratch.decode_budget.left = budget;
    scratch.document = store;
    scratch.hand_over_faces = true;
    try {
      // The stop flag is tested before an index is taken, so a stopping thread finishes the font
      // in hand and leaves the rest to the page.
      for (size_t i;
           !stop.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < dicts.size();)
        if (auto loaded = font_load(scratch, settings, dicts[i]))
          font_hand_over_faces(loaded->font);
    } catch (...) {
      // The claim of a font whose load failed here is settled as loaded by each job: the page's
      // thread then loads it itself and meets the failure there.
    }
  }
};

namespace {

// Whether loading the font of this dictionary ahead leaves something in the document's store:
// the font itself when its program is embedded or it is CID-keyed, or the program of the standard
// font that stands in for it when the store does not hold that yet (the substitute itself, Type 3
// fonts and fallbacks stay with each job).
bool font_prefetch_candidate(const PdfDict& d, const FontSettings& settings,
                             DocumentFontCache& store) {
  const auto subtype = pdf_dict_get_name(d, "Subtype");
  const std::string_view st = subtype ? subtype->text() : std::string_view();
  if (st == "Type0") return true;
  if (!(st.empty() || st == "Type1" || st == "MMType1" || st == "TrueType" || st == "OpenType"))
    return false;
  const DictRef descriptor = descriptor_of(d);
  if (descriptor && (descriptor->contains("FontFile") || descriptor->contains("FontFile2") ||
                     descriptor->contains("FontFile3")))
    return true;
  // Asks the resolver which bytes it would supply. A font that matches no standard font, or for
  // which the resolver has no bytes, is left to the page's own load.
  const auto match = standard_font_match(&d, descriptor.get());
  if (!match || !settings.font_resolver || !*settings.font_resolver) return false;
  const auto got = (*settings.font_resolver)(FontQuery(match->font));
  if (!got || !got->bytes) return false;
  // The resolver is called before the lock is taken, so a slow lookup does not hold up threads
  // that use the store.
  std::lock_guard<std::mutex> l(store.lock);
  return std::none_of(store.substitutes.begin(), store.substitutes.end(),
                      [&](const auto& e) { return e.first == got->bytes; });
}

}  // namespace

// Picks the fonts worth loading and starts the threads. Without a document store there is nowhere
// to leave results, and with fewer than two hardware threads, or an unknown number (reported as
// 0), nothing is started.
FontPrefetch::FontPrefetch(const FontCache& cache, const FontSettings& settings,
                           const DictRef& fonts, uint64_t decode_budget) {
  if (!cache.document || !fonts || std::thread::hardware_concurrency() < 2) return;
  auto work = std::make_shared<Work>();
  for (const syntax::PdfName& name : fonts->keys()) {
    if (work->dicts.size() >= kMaxFonts) break;
    auto d = syntax::dict_get<syntax::ReadDict>(*fonts, name.text());
    if (!d || !*d || !font_prefetch_candidate(**d, settings, *cache.document)) continue;
    const FontKey key = font_cache_key(d->get());
    if (cache.entries.find(key) != cache.entries.end()) continue;
    {
      // A filter, not a claim: another thread may take the key right after the lock goes. That
      // does no harm, since document_font_take lets one of them load and the other wait.
      std::lock_guard<std::mutex> l(cache.document->lock);
      if (cache.document->entries.count(key) || cache.document->loading.count(key)) continue;
    }
    // Two resource names may lead to the same dictionary text; it is loaded once. The repeated
    // hashing stays small because kMaxFonts bounds the list.
    if (std::none_of(work->dicts.begin(), work->dicts.end(),
                     [&](const DictRef& o) { return font_cache_key(o.get()) == key; }))
      work->dicts.push_back(*d);
  }
  if (work->dicts.empty()) return;
  work->settings = settings;
  work->settings.warning_sink = nullptr;  // building a font reports nothing; keep it that way
  work->settings.notice_sink = nullptr;
  work->store = cache.document;
  work->budget = decode_budget;
  work_ = work;
  // No more threads than fonts, so two candidates start at most two threads.
  const size_t n = std::min(kMaxThreads, work->dicts.size());
  for (size_t i = 0; i < n; ++i) {
    try {
      threads_.emplace_back([work] { work->run(); });
    } catch (const std::system_error&) {
      break;  // the page's thread loads what no thread took
    }
  }
}

// Asks the threads to stop and then waits, so the destructor can take as long as the fonts being
// loaded at that moment.
FontPrefetch::~FontPrefetch() {
  if (work_) work_->stop.store(true, std::memory_order_relaxed);
  for (std::thread& t : threads_) t.join();
}

// The number chosen for loading, not the number finished.
size_t FontPrefetch::fonts() const { return work_ ? work_->dicts.size() : 0; }

// Lets every chosen font be tried, as stop is not set. The list is cleared because joining a
// thread a second time in the destructor would throw.
void FontPrefetch::wait() {
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

// ---- advances ----

std::optional<float> font_type1_advance(const Type1Font& f, uint32_t code) {
  // Looks for a width in the font's own table, then in the remembered results, then in the metrics
  // of a standard font by glyph name. For an embedded program that standard font is the guess made
  // at load time. None means that no source knew the code, which font_code_width turns into 0.
  const bool standard = f.program == Type1Font::Program::Standard;
  const SimpleWidths& w = standard ? f.standard->widths : f.widths;
  if (auto v = w.width(code)) return v;
  // Results are remembered for substitutes and for codes below 256, the size of the tables. A code
  // of 0x141 uses the name of 0x41, but its result is not stored.
  const bool kept = standard && code < 256;
  if (kept && f.standard->code_width_known[code]) {
    // A failed search is remembered as well, so the names are not searched again for a code
    // without a width.
    if (!f.standard->code_width_found[code]) return std::nullopt;
    return f.standard->code_width[code];
  }
  std::optional<float> width;
  if (const auto name = type1_font_glyph_name(f, code & 0xFF)) {
    const std::optional<StandardFont> sf =
        standard ? std::optional<StandardFont>(f.standard->font) : f.guess;
    if (sf) width = standard_glyph_width(*sf, *name);
  }
  // Writes into the substitute although the font is const. This per-use memory is one reason why
  // font_document_shareable refuses fonts with a substitute.
  if (kept) {
    f.standard->code_width_known.set(code);
    f.standard->code_width_found[code] = width.has_value();
    if (width) f.standard->code_width[code] = *width;
  }
  return width;
}

// A width from the table wins. After that an embedded font asks its program for the glyph's
// advance, and a substitute asks the standard metrics by name. Codes that lead nowhere advance by
// 0.
float font_truetype_advance(const TrueTypeFont& f, uint32_t code) {
  const SimpleWidths& w = f.embedded ? f.widths : f.standard->widths;
  if (auto v = w.width(code)) return *v;
  if (!f.embedded) {
    const auto name = font_glyph_name_for_code(*f.standard, code & 0xFF);
    if (!name) return 0;
    return standard_glyph_width(f.standard->font, *name).value_or(0.0f);
  }
  const uint32_t gid = font_truetype_code_to_gid(f, code);
  return f.program->advance(gid).value_or(0.0f);
}

float font_code_width(PageState& page, const PdfFont& font, uint32_t code, uint8_t length) {
  switch (font.kind) {
    case FontKind::Type1:
      return font_type1_advance(*font.type1, code).value_or(0.0f);
    case FontKind::TrueType:
      return font_truetype_advance(*font.truetype, code);
    case FontKind::Type0: {
      const auto [w0, w1] = font_cid_advance(*font.type0, code, length);
      // A vertical font yields its vertical advance, which font_code_advance_by must then apply
      // along y; both decide by the same horizontal flag.
      return static_cast<float>(font.type0->horizontal ? w0 : w1);
    }
    case FontKind::Type3:
      return font_type3_advance(page, *font.type3, code);
  }
  return 0;
}

void font_code_advance(PageState& page, const PdfFont& font, GraphicsState& gs, uint32_t code,
                       uint8_t length) {
  font_code_advance_by(font, gs, font_code_width(page, font, code, length), code, length);
}

// Moves the text matrix past one glyph whose width w is in thousandths of the font size. With w
// 500, size 12, character spacing 1 and scaling 50, tx is (6 + 1) * 0.5 = 3.5.
void font_code_advance_by(const PdfFont& font, GraphicsState& gs, float w, uint32_t code,
                          uint8_t length) {
  // Word spacing applies to the one-byte code 32. A two-byte code with the value 32 does not get
  // it.
  const float tw = (length == 1 && code == 32) ? gs.word_spacing : 0.0f;
  float tx = 0, ty = 0;
  if (font.kind == FontKind::Type0 && !font.type0->horizontal) {
    // Horizontal scaling has no part in a vertical advance.
    ty = (w / 1000.0f) * gs.font_size + gs.char_spacing + tw;
  } else {
    tx = ((w / 1000.0f) * gs.font_size + gs.char_spacing + tw) * (gs.horizontal_scaling / 100.0f);
  }
  Affine& m = gs.text_matrix;
  // The step is in text space, so it goes through the matrix: with a = 2 and b = 0, a tx of 3.5
  // moves e by 7. The other four entries stay as they are.
  m.e += static_cast<double>(tx) * m.a + static_cast<double>(ty) * m.c;
  m.f += static_cast<double>(tx) * m.b + static_cast<double>(ty) * m.d;
}

// Maps glyph space, 1000 units to the em, through size, scaling, rise and text matrix. The offset
// x, y is in the same units: at size 10 with scaling 100, no rise and an identity matrix the scale
// is 0.01, and x = 500 moves the glyph by 5.
std::array<double, 6> pdf_glyph_transform(const GraphicsState& gs, double x, double y) {
  const double th = static_cast<double>(gs.horizontal_scaling / 100.0f);
  const double tfs = gs.font_size, rise = gs.rise;
  const Affine& p = gs.text_matrix;
  const double a = th * tfs * p.a, b = th * tfs * p.b, c = tfs * p.c, d = tfs * p.d;
  // Rise is applied without the font size, as it is a distance in text space, and it follows the
  // matrix's second axis.
  const double e = rise * p.c + p.e, f = rise * p.d + p.f;
  return {0.001 * a,
          0.001 * b,
          0.001 * c,
          0.001 * d,
          e + 0.001 * (x * a + y * c),
          f + 0.001 * (x * b + y * d)};
}

PdfGlyph pdf_glyph_build(const PdfFont& font, uint32_t glyph_id, uint32_t code,
                         const InterpretContext& ctx, double dx, double dy,
                         const PdfResources* resources) {
  const GraphicsState& gs = ctx.top();
  PdfGlyph g{font, glyph_id, code, pdf_glyph_transform(gs, dx, dy), nullptr};
  // A Type 3 glyph is drawn by running content, so it takes along what that needs. The state and
  // resources are cloned, so changes the interpreter makes afterwards do not reach a glyph already
  // built.
  if (font.kind == FontKind::Type3) {
    auto t = std::make_unique<Type3GlyphContext>();
    t->state = gstate_clone(gs);
    if (resources) t->resources = pdf_resources_clone(*resources);
    t->cache = ctx.cache;
    t->settings = ctx.settings;
    t->document = ctx.document;
    t->font = font.type3;
    t->glyph_id = glyph_id;
    // One level deeper than the content that shows the glyph, so nesting through glyph procedures
    // is counted together with forms.
    t->nesting = ctx.form_depth + 1;
    t->code = code;
    g.type3 = std::move(t);
  }
  return g;
}

// ---- Unicode of a code and font facts ----

namespace {

// Gives empty text when the lookup found nothing. The callers test for that to go on to their next
// source.
std::u32string text_of(const CmapUnicode& u) {
  if (const char32_t* c = std::get_if<char32_t>(&u)) return std::u32string(1, *c);
  if (const auto* s = std::get_if<std::u32string>(&u)) return *s;
  return {};
}

}  // namespace

// Used when /ToUnicode has no answer: the simple encoding first, then the glyph's name in the
// glyph list, and last a numbered name, which is trusted only if font_numbered_names_match agrees
// for the font as a whole.
std::u32string font_type1_code_unicode_by_names(const Type1Font& f, uint32_t code) {
  if (auto c = font_simple_code_to_unicode(f, code)) return std::u32string(1, *c);
  const auto name = type1_font_glyph_name(f, code);
  if (!name) return {};
  if (auto t = text_of(glyph_name_to_unicode_agl(*name)); !t.empty()) return t;
  if (font_numbered_names_match(f))
    if (auto c = glyph_name_to_unicode_checked(*name, code)) return std::u32string(1, *c);
  return {};
}

// In each kind of font the /ToUnicode map comes first, and an empty answer from it falls through
// to the sources after it. Empty text at the end means the code has no known Unicode value.
std::u32string font_code_unicode(const PdfFont& font, uint32_t code, uint8_t length) {
  switch (font.kind) {
    case FontKind::Type1: {
      const Type1Font& f = *font.type1;
      if (f.to_unicode)
        if (auto t = text_of(cmap_lookup_unicode(*f.to_unicode, code, true)); !t.empty()) return t;
      return font_type1_code_unicode_by_names(f, code);
    }
    case FontKind::TrueType: {
      const TrueTypeFont& f = *font.truetype;
      if (f.to_unicode)
        if (auto t = text_of(cmap_lookup_unicode(*f.to_unicode, code, true)); !t.empty()) return t;
      const auto name = f.embedded ? truetype_glyph_name_for_code(f, code)
                                   : font_glyph_name_for_code(*f.standard, code);
      if (name)
        if (auto t = text_of(glyph_name_to_unicode_agl(*name)); !t.empty()) return t;
      // For a glyph without a usable name for its code, the post table may still name the glyph
      // the code selects. A substitute has no such map.
      if (f.embedded)
        if (auto it = f.gid_unicode.find(font_truetype_code_to_gid(f, code));
            it != f.gid_unicode.end())
          return it->second;
      return {};
    }
    case FontKind::Type0: {
      const Type0Font& f = *font.type0;
      const uint32_t cid = font_cid_for_code(f, code, length);
      if (f.to_unicode) {
        // The map may be keyed by CID instead of by character code; asking with the wrong one
        // would return the text of another character.
        const uint32_t key = f.to_unicode_by_cid ? cid : code;
        if (auto t = text_of(cmap_lookup_unicode(*f.to_unicode, key, true)); !t.empty()) return t;
      }
      // The code itself is the character here, unless it is no Unicode scalar value, such as a
      // surrogate, which could not stand alone in the text.
      if (f.to_unicode_identity && is_unicode_scalar(code))
        return std::u32string(1, static_cast<char32_t>(code));
      if (const CMap* m = f.cid_to_unicode.get())
        if (auto t = text_of(cmap_lookup_unicode(*m, cid, true)); !t.empty()) return t;
      return {};
    }
    case FontKind::Type3: {
      const Type3Font& f = *font.type3;
      if (f.to_unicode)
        if (auto t = text_of(cmap_lookup_unicode(*f.to_unicode, code, true)); !t.empty()) return t;
      std::optional<std::string_view> name;
      // A name from /Differences replaces the one the base encoding gives for the code.
      if (const std::string* d = f.encoding.difference(code))
        name = *d;
      else
        name = standard_encoding_glyph_name(f.encoding.kind, code);
      return name ? text_of(glyph_name_to_unicode_agl(*name)) : std::u32string();
    }
  }
  return {};
}

// Decided by what is drawn, not by what the dictionary holds: a Type 1 or TrueType font whose
// embedded program failed to load counts as not embedded.
bool font_is_embedded(const PdfFont& font) {
  switch (font.kind) {
    case FontKind::Type1:
      return font.type1->program != Type1Font::Program::Standard;
    case FontKind::TrueType:
      return font.truetype->embedded;
    case FontKind::Type0:
      return !font.type0->from_resolver;
    case FontKind::Type3:
      return true;
  }
  return false;
}

bool font_has_to_unicode(const PdfFont& font) {
  switch (font.kind) {
    case FontKind::Type1:
      return font.type1->to_unicode != nullptr;
    case FontKind::TrueType:
      return font.truetype->to_unicode != nullptr;
    case FontKind::Type0:
      // A map keyed by CID does not count, as it cannot be asked with the character code.
      return font.type0->to_unicode != nullptr && !font.type0->to_unicode_by_cid;
    case FontKind::Type3:
      return font.type3->to_unicode != nullptr;
  }
  return false;
}

}  // namespace folaria::interpret
