// Standard-14 substitution: matching a font to one of the 14, the query for the font resolver,
// building the substitute, and the glyph names and glyphs of its codes.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "pdf/interpret/font.h"
#include "pdf/interpret/glyph.h"
#include "pdf/syntax/xref.h"

namespace folaria::interpret {

using namespace folaria::syntax;

namespace {

// The order is that of StandardFont, because the position of a name here is cast to the enum and
// back.
constexpr const char* kStandardNames[kStandardFontCount] = {
    "Helvetica",    "Helvetica-Bold", "Helvetica-Oblique", "Helvetica-BoldOblique",
    "Courier",      "Courier-Bold",   "Courier-Oblique",   "Courier-BoldOblique",
    "Times-Roman",  "Times-Bold",     "Times-Italic",      "Times-BoldItalic",
    "ZapfDingbats", "Symbol",
};

// Changes ASCII letters only and does not depend on the locale; other bytes pass through as they
// are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
bool iequal(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// A null dictionary and a missing name both give nullopt, so callers can pass an absent
// descriptor. The text is copied and does not depend on the name object afterwards.
std::optional<std::string> name_text(const PdfDict* d, std::string_view key) {
  if (!d) return std::nullopt;
  const auto n = pdf_dict_get_name(*d, key);
  if (!n) return std::nullopt;
  return std::string(n->text());
}

// The family is 0 for Helvetica, 1 for Courier and 2 for Times. Times with italic and bold is 4 *
// 2 + 2 + 1 = 11, TimesBoldItalic; a family of 3 would run into ZapfDingbats.
StandardFont face(int family, bool italic, bool bold) {
  return static_cast<StandardFont>(4 * family + 2 * italic + bold);
}

}  // namespace

const char* standard_font_name(StandardFont f) {
  return kStandardNames[static_cast<size_t>(f) % kStandardFontCount];
}

// A tag is recognised by its first plus sign standing at position 6: "ABCDEF+Arial" becomes
// "Arial", while "AB+Arial" stays whole. The six characters themselves are not looked at.
std::string remove_subset_tag(std::string name) {
  if (name.find('+') == 6) name.erase(0, 7);
  return name;
}

std::optional<StandardMatch> standard_font_match(const PdfDict* font_dict,
                                                 const PdfDict* descriptor) {
  const auto base = name_text(font_dict, "BaseFont");
  if (!base) return std::nullopt;
  const std::string name = remove_subset_tag(*base);
  for (size_t i = 0; i < kStandardFontCount; ++i)
    if (name == kStandardNames[i]) return StandardMatch{static_cast<StandardFont>(i), true};
  // Style suffixes follow a comma or a hyphen, whichever comes first. Plain "Symbol" has already
  // matched above, so "SymbolMT" is the one name without a separator left to accept.
  const size_t sep = name.find_first_of(",-");
  if (sep == std::string::npos) {
    if (name == "SymbolMT") return StandardMatch{StandardFont::Symbol, true};
  } else {
    const std::string_view before(name.data(), sep);
    const std::string_view after = std::string_view(name).substr(sep + 1);
    // The part before the separator must match in case, the style after it need not. Symbol has a
    // single face, so every listed style leads to the same font. An unlisted style falls through
    // to the word search.
    if (before == "Symbol" || before == "SymbolMT") {
      for (const char* s : {"bold", "plain", "roman", "normal", "italic", "regular", "oblique",
                            "bolditalic", "boldoblique"})
        if (iequal(after, s)) return StandardMatch{StandardFont::Symbol, true};
    }
  }
  const std::string l = lower(name);
  const auto has = [&](const char* w) { return l.find(w) != std::string::npos; };
  std::optional<double> weight, angle;
  if (descriptor) {
    weight = pdf_dict_get_f64(*descriptor, "FontWeight");
    angle = pdf_dict_get_f64(*descriptor, "ItalicAngle");
  }
  // Either source is enough: a descriptor weight of 700 or more, or a word in the name. Without a
  // descriptor both numbers stay empty and the name alone decides.
  const bool bold = (weight && *weight >= 700) || has("bold") || has("demi");
  const bool italic = (angle && *angle != 0) || has("italic") || has("oblique");
  // The first word found wins, so the order matters: "MSSansSerif" contains both "sans" and
  // "serif" and becomes Helvetica because "sans" stands earlier.
  static constexpr struct {
    const char* word;
    int family;
    bool exact;
  } kFamilies[] = {{"helvetica", 0, true}, {"arial", 0, false}, {"sans", 0, false},
                   {"courier", 1, true},   {"mono", 1, false},  {"times", 2, true},
                   {"serif", 2, false}};
  for (const auto& f : kFamilies)
    if (has(f.word)) return StandardMatch{face(f.family, italic, bold), f.exact};
  // Reached when no family word matched; the plain name "ZapfDingbats" was already taken as exact
  // at the top.
  if (has("zapfdingbats") || has("dingbats"))
    return StandardMatch{StandardFont::ZapfDingbats, false};
  return std::nullopt;
}

// Collects what the dictionaries say about a font that needs a replacement. Both dictionaries may
// be null; fields without a source keep the defaults of the query, such as a weight of 400.
FallbackFontQuery font_fallback_query(const PdfDict* font_dict, const PdfDict* descriptor) {
  FallbackFontQuery q;
  if (auto b = name_text(font_dict, "BaseFont")) q.post_script_name = remove_subset_tag(*b);
  if (descriptor) {
    if (auto n = name_text(descriptor, "FontName")) q.font_name = remove_subset_tag(*n);
    q.font_family = name_text(descriptor, "FontFamily");
    if (auto w = pdf_dict_get_u32(*descriptor, "FontWeight")) q.font_weight = *w;
    // In the descriptor flags 2 marks a serif font and 64 an italic one, so a value of 66 sets
    // both. A missing entry counts as 0.
    const int64_t flags = pdf_dict_get_integer(*descriptor, "Flags").value_or(0);
    q.is_serif = flags & 2;
    q.is_italic = flags & 64;
  }
  // The name can add italic to what the flags said but does not take it away. Bold comes from the
  // name alone, while a descriptor weight travels separately in font_weight.
  if (q.post_script_name) {
    if (q.post_script_name->find("Italic") != std::string::npos) q.is_italic = true;
    q.is_bold = q.post_script_name->find("Bold") != std::string::npos;
  }
  return q;
}

// Fixed pitch outranks serif, so a font with both becomes a Courier face. Serif and bold without
// the others give 4 * 2 + 1 = 9, TimesBold.
StandardFont standard_font_from_query(const FallbackFontQuery& q) {
  const int family = q.is_fixed_pitch ? 1 : q.is_serif ? 2 : 0;
  return face(family, q.is_italic, q.is_bold);
}

// Joins the widths and encoding of the document's font with a program from the resolver. Returns
// null when there is no resolver, when it has no bytes for this font, or when the bytes load
// neither as CFF nor as sfnt, so a returned substitute has a program to draw from.
std::unique_ptr<StandardSubstitute> standard_font_load(const PdfDict* font_dict, StandardFont font,
                                                       bool approximate,
                                                       const FontResolver& resolver,
                                                       DocumentFontCache* store) {
  DictRef descriptor;
  if (font_dict)
    if (auto d = pdf_dict_get_dict(*font_dict, "FontDescriptor")) descriptor = *d;
  auto s = std::make_unique<StandardSubstitute>();
  s->widths = font_read_widths(font_dict, descriptor.get());
  s->encoding = font_read_encoding(font_dict);
  // The two symbol fonts keep their own code table whatever encoding the dictionary names. The
  // dictionary's encoding stays in the substitute, because its differences still come first when a
  // code is named.
  s->effective = (font == StandardFont::ZapfDingbats || font == StandardFont::Symbol)
                     ? EncodingKind::BuiltIn
                     : s->encoding.kind;
  if (!resolver) return nullptr;
  const auto got = (*resolver)(FontQuery(font));
  if (!got || !got->bytes) return nullptr;
  // The bytes are tried as bare CFF first and as sfnt second, so just one of the two pointers is
  // set. The 'post' names are read for the sfnt case alone, since a CFF program brings its names
  // in its charset. The name lookup below relies on this split.
  s->cff = substitute_cff_program(got->bytes, store);
  if (!s->cff) {
    s->sfnt = sfnt_program_load(got->bytes, got->face_index);
    if (!s->sfnt) return nullptr;
    s->post = post_glyph_name_map(*s->sfnt);
  }
  s->approximate = approximate;
  s->font = font;
  return s;
}

// Null means either that the name matches none of the 14 or that the matched font could not be
// loaded. An inexact match is passed on as approximate.
std::unique_ptr<StandardSubstitute> standard_font_substitute(const PdfDict* font_dict,
                                                             const FontResolver& resolver,
                                                             DocumentFontCache* store) {
  DictRef descriptor;
  if (font_dict)
    if (auto d = pdf_dict_get_dict(*font_dict, "FontDescriptor")) descriptor = *d;
  const auto m = standard_font_match(font_dict, descriptor.get());
  if (!m) return nullptr;
  return standard_font_load(font_dict, m->font, !m->exact, resolver, store);
}

// A binary search, so each font's width table has to stay sorted by the bytes of the names.
std::optional<float> standard_font_glyph_width(StandardFont font, std::string_view name) {
  const tables::StandardMetrics& m = tables::kStandardMetrics[static_cast<size_t>(font) % 14];
  const auto* end = m.widths + m.count;
  const auto* it =
      std::lower_bound(m.widths, end, name, [](const tables::GlyphWidth& w, std::string_view n) {
        return std::string_view(w.name()) < n;
      });
  // The search gives the first name not less than the one asked for, which may be a different
  // name, so equality is tested as well.
  if (it == end || std::string_view(it->name()) != name) return std::nullopt;
  return it->width;
}

// Two glyph names borrow the width of their plain counterpart, and .notdef has a fixed 250 without
// a table lookup.
std::optional<float> standard_glyph_width(StandardFont font, std::string_view name) {
  if (name == "sfthyphen") return standard_font_glyph_width(font, "hyphen");
  if (name == ".notdef") return 250.0f;
  if (name == "nbspace") return standard_font_glyph_width(font, "space");
  return standard_font_glyph_width(font, name);
}

// Serves the 14 fonts from the URW files installed on the system. Every call returns the same
// shared resolver. The files are read at the first query, not when the resolver is made, and one
// that could not be used then stays absent for the life of the process.
FontResolver font_resolver_system_urw() {
  static const FontResolver r = [] {
    // In the order of StandardFont, since the enum value picks the slot.
    static constexpr const char* kFiles[kStandardFontCount] = {"NimbusSans-Regular",
                                                               "NimbusSans-Bold",
                                                               "NimbusSans-Italic",
                                                               "NimbusSans-BoldItalic",
                                                               "NimbusMonoPS-Regular",
                                                               "NimbusMonoPS-Bold",
                                                               "NimbusMonoPS-Italic",
                                                               "NimbusMonoPS-BoldItalic",
                                                               "NimbusRoman-Regular",
                                                               "NimbusRoman-Bold",
                                                               "NimbusRoman-Italic",
                                                               "NimbusRoman-BoldItalic",
                                                               "D050000L",
                                                               "StandardSymbolsPS"};
    // The state sits behind shared pointers because std::function needs a callable it can copy and
    // a once_flag cannot be copied; any copy would share the same programs.
    auto programs = std::make_shared<std::array<FontProgramBytes, kStandardFontCount>>();
    auto once = std::make_shared<std::once_flag>();
    return std::make_shared<const FontResolverFn>(
        [programs, once](const FontQuery& q) -> std::optional<ResolvedFont> {
          // Threads that arrive during the first read wait for it here. After that the array is
          // only read, so no lock is needed.
          std::call_once(*once, [&] {
            for (size_t i = 0; i < kStandardFontCount; ++i) {
              std::ifstream in(
                  std::string("/usr/share/fonts/opentype/urw-base35/") + kFiles[i] + ".otf",
                  std::ios::binary);
              const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), {});
              // Only the CFF table is kept, copied out of the file; a font without one leaves its
              // slot null, which becomes nullopt below.
              if (auto cff = sfnt_find_table(b, 0, "CFF "))
                (*programs)[i] = font_bytes(std::vector<uint8_t>(cff->begin(), cff->end()));
            }
          });
          StandardFont f;
          // A fallback query is reduced to one of the twelve text faces, as its family is at most
          // 2 and the value at most 11. The symbol fonts are reached only by asking for them
          // directly.
          if (const auto* s = std::get_if<StandardFont>(&q))
            f = *s;
          else
            f = standard_font_from_query(std::get<FallbackFontQuery>(q));
          const auto& b = (*programs)[static_cast<size_t>(f) % kStandardFontCount];
          if (!b) return std::nullopt;
          return ResolvedFont{b, 0};
        });
  }();
  return r;
}

// ---- glyph names of simple-font codes ----

std::optional<std::string_view> font_glyph_name_for_code(const StandardSubstitute& s,
                                                         uint32_t code) {
  // A difference overrides every encoding, even for the symbol fonts. The view points into the
  // substitute's own string and must not outlive it.
  if (const std::string* d = s.encoding.difference(code)) return *d;
  if (s.effective != EncodingKind::BuiltIn) return standard_encoding_glyph_name(s.effective, code);
  // The built-in tables have 256 entries, so this test has to come before they are indexed.
  if (code > 255) return std::nullopt;
  const char* n = s.font == StandardFont::ZapfDingbats ? tables::kZapfDingbatsEncoding[code]
                  : s.font == StandardFont::Symbol     ? tables::kSymbolEncoding[code]
                                                       : tables::kStandardEncoding[code];
  // Code 0 is named .notdef whether or not the table has an entry for it.
  if (code == 0) return ".notdef";
  if (!n) return std::nullopt;
  return std::string_view(n);
}

std::optional<std::string_view> font_cff_glyph_name_for_code(const Type1Font& f, uint32_t code) {
  if (const std::string* d = f.encoding.difference(code)) return *d;
  if (f.encoding.kind != EncodingKind::BuiltIn)
    return standard_encoding_glyph_name(f.encoding.kind, code);
  if (!f.cff || !f.cff->encoding || code > 255) return std::nullopt;
  const uint32_t gid = (*f.cff->encoding)[code];
  // Glyph 0 in the encoding means that the code has no glyph, so it yields no name; code 0 itself
  // may still be named after glyph 0.
  if (gid == 0 && code != 0) return std::nullopt;
  if (gid >= f.gid_names.size() || !f.gid_names[gid]) return std::nullopt;
  return *f.gid_names[gid];
}

// Works like the CFF lookup but takes names from the program itself, where an empty string stands
// for no name. Glyph 0 is not singled out: a code that leads there gets the name of that glyph.
std::optional<std::string_view> font_type1_glyph_name_for_code(const Type1Font& f, uint32_t code) {
  if (const std::string* d = f.encoding.difference(code)) return *d;
  if (f.encoding.kind != EncodingKind::BuiltIn)
    return standard_encoding_glyph_name(f.encoding.kind, code);
  if (!f.type1 || !f.type1->encoding || code > 255) return std::nullopt;
  const uint32_t gid = (*f.type1->encoding)[code];
  if (gid >= f.type1->glyph_names.size() || f.type1->glyph_names[gid].empty()) return std::nullopt;
  return f.type1->glyph_names[gid];
}

// The program kind decides which member is read, so it has to agree with the pointers: Standard
// dereferences f.standard without a test.
std::optional<std::string_view> type1_font_glyph_name(const Type1Font& f, uint32_t code) {
  switch (f.program) {
    case Type1Font::Program::Standard:
      return font_glyph_name_for_code(*f.standard, code);
    case Type1Font::Program::Cff:
      return font_cff_glyph_name_for_code(f, code);
    case Type1Font::Program::Type1:
      return font_type1_glyph_name_for_code(f, code);
  }
  return std::nullopt;
}

std::optional<std::string_view> truetype_glyph_name_for_code(const TrueTypeFont& f, uint32_t code) {
  if (const std::string* d = f.encoding.difference(code)) return *d;
  // A code that the effective encoding leaves unnamed falls back to StandardEncoding, and gets no
  // name if that has none or the code is above 255.
  if (auto n = standard_encoding_glyph_name(f.effective, code)) return n;
  if (code > 255 || !tables::kStandardEncoding[code]) return std::nullopt;
  return std::string_view(tables::kStandardEncoding[code]);
}

namespace {

// The /Differences name of the code, else the space and hyphen of the base kind's second codes,
// else the encoding's name; each name read strictly.
template <class NameOf>
std::optional<char32_t> simple_code_to_unicode(const SimpleEncoding& enc, EncodingKind kind,
                                               uint32_t code, NameOf&& name_of) {
  // The special codes count only while /Differences leaves them alone. Under WinAnsi, code 160
  // gives a space, but if a difference names 160, that name is read instead.
  if (!enc.difference(code)) {
    if (kind == EncodingKind::WinAnsi) {
      if (code == 173) return U'-';
      if (code == 160) return U' ';
    } else if (kind == EncodingKind::MacRoman && code == 202) {
      return U' ';
    }
  }
  const std::optional<std::string_view> n = name_of(code);
  return n ? glyph_name_to_unicode(*n) : std::nullopt;
}

}  // namespace

// Passes the effective kind, not the declared one: a Symbol font declared as WinAnsi is BuiltIn
// here, so its code 173 is not turned into a hyphen.
std::optional<char32_t> font_simple_code_to_unicode(const StandardSubstitute& s, uint32_t code) {
  return simple_code_to_unicode(s.encoding, s.effective, code,
                                [&](uint32_t c) { return font_glyph_name_for_code(s, c); });
}

std::optional<char32_t> font_simple_code_to_unicode(const Type1Font& f, uint32_t code) {
  // Handed on whole so that the substitute's effective encoding is used rather than the kind
  // stored in the font.
  if (f.program == Type1Font::Program::Standard)
    return font_simple_code_to_unicode(*f.standard, code);
  return simple_code_to_unicode(f.encoding, f.encoding.kind, code,
                                [&](uint32_t c) { return type1_font_glyph_name(f, c); });
}

// One mismatch among the 256 codes settles the answer as false and ends the loop.
bool font_numbered_names_match(const Type1Font& f) {
  return f.numbered_names_match.get([&] {
    for (uint32_t c = 0; c < 256; ++c)
      if (numbered_name_is_mismatch(type1_font_glyph_name(f, c), c)) return false;
    return true;
  });
}

// ---- glyphs of a standard substitute ----

const NameToGid& CffNameMap::get(const CffProgram& p) const {
  // The map is built on first use and threads asking meanwhile wait for it. Later calls ignore
  // their argument, so one map has to be used with one program. A name given to several glyphs
  // stays with the first in the charset, because emplace does not overwrite.
  std::call_once(once_, [&] {
    for (const auto& [gid, name] : p.charset_names) map_.emplace(name, gid);
  });
  return map_;
}

// Chooses the name source by the loaded program: the charset map for CFF, the 'post' names for
// sfnt.
std::optional<uint32_t> glyph_name_hash_lookup(const StandardSubstitute& s, std::string_view name) {
  const std::string key(name);
  if (s.cff) {
    const NameToGid& m = s.cff_names.get(*s.cff);
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
  auto it = s.post.find(key);
  if (it == s.post.end()) return std::nullopt;
  return it->second;
}

// Measures the height of the letter x as the highest point of its outline, control points
// included. The fallback is returned when the glyph or its outline is missing.
double standard_font_x_height(const StandardSubstitute& s, double fallback) {
  const auto gid = glyph_name_hash_lookup(s, "x");
  if (!gid) return fallback;
  const ProgramCommon* p = s.cff ? static_cast<const ProgramCommon*>(s.cff.get()) : s.sfnt.get();
  const auto outline = p ? p->outline(*gid) : std::nullopt;
  if (!outline) return fallback;
  // Empty until the first point, so an outline lying wholly below the baseline gives its true
  // negative top and not 0.
  std::optional<double> top;
  for (const OutlineSegment& seg : *outline) {
    // The number of points a segment really uses; a Close has none, so whatever its array holds is
    // not counted. Points are stored as x and y in turn, which puts the heights of a Cubic at 1, 3
    // and 5.
    const int n = seg.kind == OutlineSegment::Close   ? 0
                  : seg.kind == OutlineSegment::Cubic ? 3
                  : seg.kind == OutlineSegment::Quad  ? 2
                                                      : 1;
    for (int i = 0; i < n; ++i)
      top = std::max(top.value_or(seg.pts[2 * i + 1]), seg.pts[2 * i + 1]);
  }
  // An outline that exists but has no points gives 0, not the fallback.
  return top.value_or(0.0);
}

// Finds the glyph by name first, then for sfnt programs by Unicode value through the cmap, then as
// a base letter with an accent; 0 means that none of these worked. The answer for a code below 256
// is remembered in the substitute, and the reverse map records which code led to the glyph.
uint32_t standard_font_glyph_for_code(const StandardSubstitute& s, uint32_t code) {
  // The separate known flag is needed because 0 is itself a valid remembered answer.
  if (code < 256 && s.code_glyph_known[code]) {
    const uint32_t answer = s.code_glyph[code];
    // Written on a hit too, so the reverse map holds the latest code asked for: if 32 and 160
    // share a glyph, asking for 32, 160 and 32 again leaves 32.
    s.glyph_code_map[answer] = code;
    return answer;
  }
  uint32_t answer = 0;
  if (const auto name = font_glyph_name_for_code(s, code)) {
    if (auto g = glyph_name_hash_lookup(s, *name)) {
      answer = *g;
    } else {
      bool done = false;
      const auto* entry = glyph_list_find(*name);
      if (entry && s.sfnt) {
        const auto cmap = s.sfnt->table("cmap");
        // The subtables are tried in the order given, and the first one that knows the character
        // ends the search. Just the first scalar of the glyph list entry is used.
        for (const CmapRecord& r : cmap_usable_records(cmap)) {
          if (auto g2 = cmap_subtable_lookup(cmap, r.offset, entry->scalars[0])) {
            answer = *g2;
            done = true;
            break;
          }
        }
      }
      if (!done) {
        // Both parts must exist in the font. The answer is then no glyph number but the marker
        // plus the low byte of the code, so 233 gives the marker plus 233, and users of the result
        // have to tell such values apart before drawing.
        if (auto parts = standard_accent_parts(*name))
          if (glyph_name_hash_lookup(s, parts->base) && glyph_name_hash_lookup(s, parts->accent))
            answer = kCompositeAccentMarker + (code & 0xFF);
      }
    }
  }
  // Larger codes have no slot in the 256-entry arrays and are worked out anew each time, though
  // the reverse map still records them, including under glyph 0 when nothing was found.
  if (code < 256) {
    s.code_glyph[code] = answer;
    s.code_glyph_known.set(code);
  }
  s.glyph_code_map[answer] = code;
  return answer;
}

}  // namespace folaria::interpret
