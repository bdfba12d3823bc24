// CID-keyed (Type 0) fonts: the encoding CMap, the descendant CIDFont with its metrics, program
// and CIDToGIDMap, code reading and the CID of a code.
#include <cmath>

#include "pdf/interpret/font.h"
#include "pdf/interpret/font_budget.h"
#include "pdf/interpret/tounicode.h"
#include "pdf/syntax/xref.h"

namespace folaria::interpret {

using namespace folaria::syntax;

namespace {

// The next element of an array with references resolved; none at the end or for bytes that do
// not parse, with the position left where it was.
std::optional<PdfObject> next_element(PdfArrayIter& it) {
  PdfReader& r = it.reader();
  pdf_skip_ws_and_comments(r);
  // The position is taken after the white space, so a failed read leaves the reader at the start
  // of the element that could not be read.
  const size_t at = r.pos;
  auto m = pdf_parse_maybe_ref(r, it.ctx());
  if (!m) {
    r.pos = at;
    return std::nullopt;
  }
  // Alternative 1 is a direct object; alternative 0 is a reference, which is followed below.
  if (m->index() == 1) return std::get<1>(*m);
  auto v = resolve_chain<ReadObject>(std::get<0>(*m), it.ctx());
  if (!v) r.pos = at;
  return v;
}

// Fractions are cut off, so 3.9 gives 3. The negated comparison also refuses NaN, and the upper
// bound is tested before the cast because converting an out-of-range double is undefined.
std::optional<uint32_t> as_cid(const PdfObject& o) {
  const auto* n = std::get_if<PdfNumber>(&o);
  if (!n) return std::nullopt;
  const double v = std::trunc(n->as_f64());
  if (!(v >= 0) || v > 4294967295.0) return std::nullopt;
  return static_cast<uint32_t>(v);
}
std::optional<float> as_number(const PdfObject& o) {
  const auto* n = std::get_if<PdfNumber>(&o);
  if (!n) return std::nullopt;
  return static_cast<float>(n->as_f64());
}

// One "cid [ ... ]" group of /W or /W2: the CID of the first glyph and the array of metrics for it
// and the CIDs that follow.
struct Entry {
  uint32_t cid;
  PdfArray inner;
};

// Tries the array form and rewinds when it does not fit, so the caller can read the same elements
// again as a range. For "20 22 700" it reads 20, finds 22 where an array should be, and goes back
// to before 20.
std::optional<Entry> cid_metrics_array_entry(PdfArrayIter& it) {
  PdfReader& r = it.reader();
  const size_t start = r.pos;
  auto first = next_element(it);
  std::optional<uint32_t> cid = first ? as_cid(*first) : std::nullopt;
  if (!cid) {
    r.pos = start;
    return std::nullopt;
  }
  auto second = next_element(it);
  const auto* arr = second ? std::get_if<PdfArray>(&*second) : nullptr;
  if (!arr) {
    r.pos = start;
    return std::nullopt;
  }
  return Entry{*cid, *arr};
}

// Tells a finished array from an entry that is not in array form, since cid_metrics_array_entry
// returns nothing for both.
bool at_end(PdfArrayIter& it) {
  pdf_skip_ws_and_comments(it.reader());
  return it.reader().at_end();
}

// An element of the wrong type is consumed although nothing is returned; only an element that
// cannot be read leaves the position in place.
std::optional<float> element_number(PdfArrayIter& it) {
  auto e = next_element(it);
  return e ? as_number(*e) : std::nullopt;
}
std::optional<uint32_t> element_cid(PdfArrayIter& it) {
  auto e = next_element(it);
  return e ? as_cid(*e) : std::nullopt;
}

}  // namespace

float cid_read_default_width(const PdfDict& d) {
  // Widths are in thousandths of the font size, so the default is one full em.
  return dict_get<ReadF32>(d, "DW").value_or(1000.0f);
}

// The pair is the vertical origin's y and then the vertical advance. Both must be numbers or the
// default pair is used whole; one value is not mixed with one default.
std::pair<float, float> cid_read_default_vertical(const PdfDict& d) {
  const std::pair<float, float> def{880.0f, -1000.0f};
  auto a = pdf_dict_get_array(d, "DW2");
  if (!a) return def;
  PdfArrayIter it(*a);
  auto vy = element_number(it);
  auto w1y = vy ? element_number(it) : std::nullopt;
  if (!vy || !w1y) return def;
  // A third number means the array does not have the expected shape, so the defaults apply. A
  // third element of another type is tolerated.
  if (auto third = next_element(it); third && as_number(*third)) return def;
  return {*vy, *w1y};
}

// Reads both forms of /W: "10 [500 600]" gives CID 10 the width 500 and CID 11 the width 600, and
// "20 22 700" gives 700 to CIDs 20 to 22. A later entry overwrites an earlier one for the same
// CID. CIDs without an entry are left out, and the users of the map fall back to default_width.
std::unordered_map<uint32_t, float> cid_read_widths(const PdfDict& d) {
  std::unordered_map<uint32_t, float> out;
  auto a = pdf_dict_get_array(d, "W");
  if (!a) return out;
  PdfArrayIter it(*a);
  for (;;) {
    if (auto e = cid_metrics_array_entry(it)) {
      PdfArrayIter in(e->inner);
      uint64_t cid = e->cid;
      while (cid <= 65535) {
        auto w = element_number(in);
        if (!w) break;
        out[static_cast<uint32_t>(cid)] = *w;
        ++cid;
      }
      continue;
    }
    if (at_end(it)) break;
    auto first = element_cid(it);
    auto last = first ? element_cid(it) : std::nullopt;
    auto w = last ? element_number(it) : std::nullopt;
    // An incomplete or mistyped range ends the reading but keeps the widths found so far.
    if (!w) break;
    // Capping the end at 65535 bounds the loop and the map, whatever number the file gives. A
    // range whose first CID is above its last adds nothing.
    const uint32_t hi = std::min<uint32_t>(*last, 65535);
    for (uint64_t c = *first; c <= hi; ++c) out[static_cast<uint32_t>(c)] = *w;
  }
  return out;
}

// Same two forms as /W, with three numbers per glyph: the vertical advance, then the x and y of
// the vertical origin. "5 [-900 450 800 -1000 500 880]" describes CIDs 5 and 6.
std::unordered_map<uint32_t, VerticalMetric> cid_read_vertical_metrics(const PdfDict& d) {
  std::unordered_map<uint32_t, VerticalMetric> out;
  auto a = pdf_dict_get_array(d, "W2");
  if (!a) return out;
  PdfArrayIter it(*a);
  for (;;) {
    if (auto e = cid_metrics_array_entry(it)) {
      PdfArrayIter in(e->inner);
      uint64_t cid = e->cid;
      for (;;) {
        if (cid > 65535) break;
        auto w1y = element_number(in);
        // Running out of numbers before a triple is the normal end of the inner array.
        if (!w1y) break;
        auto vx = element_number(in);
        auto vy = vx ? element_number(in) : std::nullopt;
        // A triple cut short inside an inner array discards the whole table, so every CID then
        // uses the defaults. An incomplete range further down only stops the reading.
        if (!vy) return {};
        out[static_cast<uint32_t>(cid)] = {*w1y, *vx, *vy};
        ++cid;
      }
      continue;
    }
    if (at_end(it)) break;
    auto first = element_cid(it);
    auto last = first ? element_cid(it) : std::nullopt;
    auto w1y = last ? element_number(it) : std::nullopt;
    auto vx = w1y ? element_number(it) : std::nullopt;
    auto vy = vx ? element_number(it) : std::nullopt;
    if (!vy) break;
    const uint32_t hi = std::min<uint32_t>(*last, 65535);
    for (uint64_t c = *first; c <= hi; ++c) out[static_cast<uint32_t>(c)] = {*w1y, *vx, *vy};
  }
  return out;
}

// Splits the name at the first space, comma or hyphen, drops further separators from the style,
// and compares both parts in lower case without a final "mt". "Arial-BoldMT" becomes "arial" and
// "bold" and matches; "Arial-Narrow" fails on its style.
bool font_name_is_arial_or_times(std::string_view name_in) {
  std::string name = remove_subset_tag(std::string(name_in));
  const size_t sep = name.find_first_of(" ,-");
  std::string family = name.substr(0, sep), style;
  if (sep != std::string::npos)
    for (char c : name.substr(sep + 1))
      if (c != ' ' && c != ',' && c != '-') style += c;
  auto lower = [](std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (s.size() >= 2 && s.compare(s.size() - 2, 2, "mt") == 0) s.resize(s.size() - 2);
    return s;
  };
  family = lower(family);
  style = lower(style);
  const bool fam = family == "arial" || family == "timesnewroman" || family == "timesnewromanps";
  const bool sty = style.empty() || style == "regular" || style == "bold" || style == "italic" ||
                   style == "bolditalic";
  return fam && sty;
}

// Returns null when the encoding, the first descendant font or a usable font program is lacking;
// faulty metrics and maps fall back to defaults instead. The character collection is settled
// before the program because the query for a substitute carries it. The one budget is passed to
// the decoding of the encoding, program, CIDToGIDMap and ToUnicode streams.
std::unique_ptr<Type0Font> font_cid_load(const PdfDict& font_dict,
                                         const FontResolver& font_resolver,
                                         const CmapResolver& cmap_resolver,
                                         FontDecodeBudget& budget, bool* program_cut) {
  auto f = std::make_unique<Type0Font>();
  // 1. The encoding CMap.
  if (auto s = pdf_dict_get_stream(font_dict, "Encoding")) {
    auto bytes = font_decode_stream(*s, budget);
    if (!bytes) return nullptr;
    f->cmap = cmap_parse(*bytes, cmap_resolver, 0);
  } else if (auto n = pdf_dict_get_name(font_dict, "Encoding")) {
    const CmapQuery q = cmap_predefined_lookup(n->view());
    // These two CMaps are built in place, so fonts that use them load without a CMap resolver.
    // Other names need one.
    if (q.index == 37 || q.index == 38) {
      f->cmap = cmap_identity(q.index == 38, n->view());
    } else {
      if (!cmap_resolver) return nullptr;
      const auto bytes = (*cmap_resolver)(q);
      if (!bytes) return nullptr;
      f->cmap = cmap_parse(*bytes, cmap_resolver, 0);
    }
  } else {
    return nullptr;
  }
  if (!f->cmap) return nullptr;
  // The writing mode decides later whether font_cid_advance uses the widths or the vertical
  // metrics.
  f->horizontal = f->cmap->wmode != CmapWritingMode::Vertical;
  // 2. The descendant CIDFont.
  auto desc = pdf_dict_get_array(font_dict, "DescendantFonts");
  if (!desc) return nullptr;
  PdfArrayIter dit(*desc);
  // Only the first descendant is read.
  auto first = next_element(dit);
  const DictRef* cidfont_p = first ? std::get_if<DictRef>(&*first) : nullptr;
  if (!cidfont_p || !*cidfont_p) return nullptr;
  const DictRef cidfont = *cidfont_p;
  // Stays null when the font has no descriptor; the embedded program is then skipped and the
  // substitute is chosen without it.
  DictRef descriptor;
  if (auto d = pdf_dict_get_dict(*cidfont, "FontDescriptor")) descriptor = *d;
  // 4. The character collection.
  std::optional<CmapCharacterCollection> collection;
  int32_t supplement = 0;
  // A collection named by the encoding CMap wins over the font's own /CIDSystemInfo, except
  // Identity, which says nothing about the characters.
  if (f->cmap->collection && f->cmap->collection->kind != CmapCollectionKind::Identity) {
    collection = f->cmap->collection;
    supplement = f->cmap->supplement;
  } else if (auto info = pdf_dict_get_dict(*cidfont, "CIDSystemInfo")) {
    auto reg = pdf_dict_get_string(**info, "Registry");
    auto ord = pdf_dict_get_string(**info, "Ordering");
    if (reg && ord) {
      collection = cmap_character_collection(reg->view(), ord->view());
      if (auto sup = pdf_dict_get_i32(**info, "Supplement")) supplement = *sup;
    }
  }
  // 5. The embedded program, judged by its bytes.
  bool have = false;
  if (descriptor) {
    // The first key present decides. If its stream is missing or cannot be decoded, the loop ends
    // without trying the other keys and a substitute is sought.
    for (const char* key : {"FontFile2", "FontFile3", "FontFile"}) {
      if (!descriptor->contains(key)) continue;
      auto s = pdf_dict_get_stream(*descriptor, key);
      if (!s) break;
      auto bytes = font_decode_stream(*s, budget, program_cut);
      if (!bytes) break;
      FontProgramBytes pb = font_bytes(std::move(*bytes));
      // The key does not fix the format: a bare CFF program under FontFile2 still loads as CFF.
      // Data with an sfnt header is tried as sfnt only.
      if (sfnt_header_is_font(*pb)) {
        if ((f->sfnt = sfnt_program_load(pb, 0))) f->program_kind = Type0Font::Program::OpenType;
      } else if ((f->cff = cff_program_load(pb))) {
        f->program_kind = Type0Font::Program::Cff;
      } else if ((f->type1 = type1_program_load(pb))) {
        f->program_kind = Type0Font::Program::Type1;
      }
      have = f->sfnt || f->cff || f->type1;
      break;
    }
  }
  // 6. A substitute from the font resolver.
  if (!have) {
    if (!font_resolver) return nullptr;
    FontQuery query;
    // A match with a standard font is asked for directly; otherwise the fallback query carries the
    // collection and supplement, so the resolver can pick a font that covers those characters.
    if (auto m = standard_font_match(&font_dict, descriptor.get())) {
      query = m->font;
    } else {
      FallbackFontQuery q = font_fallback_query(&font_dict, descriptor.get());
      q.character_collection = collection;
      q.supplement = supplement;
      query = q;
    }
    const auto got = (*font_resolver)(query);
    if (!got || !got->bytes) return nullptr;
    if ((f->sfnt = sfnt_program_load(got->bytes, got->face_index))) {
      f->program_kind = Type0Font::Program::OpenType;
    } else if ((f->cff = cff_program_load(got->bytes))) {
      f->program_kind = Type0Font::Program::Cff;
    } else {
      return nullptr;
    }
    // Steps 10 and 11 depend on this flag, since glyph ids meant for the missing program need not
    // fit the substitute.
    f->from_resolver = true;
  }
  // 7. Metrics.
  f->default_width = cid_read_default_width(*cidfont);
  f->default_vertical = cid_read_default_vertical(*cidfont);
  f->widths = cid_read_widths(*cidfont);
  f->vertical_metrics = cid_read_vertical_metrics(*cidfont);
  // 8. CIDToGIDMap: a stream maps CIDs 0 to 65535; anything else is Identity.
  if (auto s = pdf_dict_get_stream(*cidfont, "CIDToGIDMap")) {
    // Identity is switched off only once the stream has decoded, so a failed decode leaves the map
    // as it was.
    if (auto data = font_decode_stream(*s, budget)) {
      f->cid_to_gid.identity = false;
      // Each CID takes two bytes, high byte first: bytes 6 and 7 holding 00 05 map CID 3 to glyph
      // 5. An odd last byte is ignored, and CIDs past the end of a short stream get no entry.
      const size_t n = std::min<size_t>(data->size() / 2, 65536);
      for (size_t i = 0; i < n; ++i) {
        const uint32_t g = static_cast<uint32_t>(((*data)[2 * i] << 8) | (*data)[2 * i + 1]);
        f->cid_to_gid.cid_to_gid[static_cast<uint32_t>(i)] = g;
        // When several CIDs share a glyph, the highest CID is the one kept in the reverse map.
        f->cid_to_gid.gid_to_cid[g] = static_cast<uint32_t>(i);
      }
    }
  }
  // 9. ToUnicode.
  f->to_unicode = font_read_to_unicode(&font_dict, cmap_resolver, budget);
  if (auto n = pdf_dict_get_name(font_dict, "ToUnicode"))
    f->to_unicode_identity = n->text() == "Identity-H" || n->text() == "Identity-V";
  // 10. The collection's CID-to-Unicode CMap.
  std::optional<uint32_t> ucs2;
  if (collection) {
    switch (collection->kind) {
      case CmapCollectionKind::CNS1:
        ucs2 = 8;
        break;
      case CmapCollectionKind::GB1:
        ucs2 = 9;
        break;
      case CmapCollectionKind::Japan1:
        ucs2 = 10;
        break;
      case CmapCollectionKind::Korea1:
        ucs2 = 11;
        break;
      default:
        break;
    }
  }
  f->cjk_collection = ucs2.has_value();
  if (collection) f->collection = collection->kind;
  if (auto b = pdf_dict_get_name(*cidfont, "BaseFont")) f->base_font = std::string(b->text());
  if (ucs2 && cmap_resolver) {
    if (auto bytes = (*cmap_resolver)(CmapQuery{*ucs2, {}})) {
      // With a substitute font and no /ToUnicode, the collection's CMap takes the place of
      // to_unicode. It is keyed by CID and not by character code, so to_unicode_by_cid must be set
      // with it. In the other cases the bytes go to cid_to_unicode and to_unicode is left alone.
      if (!f->to_unicode && f->from_resolver) {
        if (auto m = cmap_parse(*bytes, cmap_resolver, 0)) {
          f->to_unicode = std::move(m);
          f->to_unicode_by_cid = true;
        }
      } else {
        f->cid_to_unicode.arm(*bytes, cmap_resolver);
      }
    }
  }
  // 11. Substituted Arial or Times New Roman whose CIDs are glyph ids of those fonts.
  if (f->from_resolver && !f->cjk_collection &&
      pdf_dict_name_is(*cidfont, "Subtype", "CIDFontType2")) {
    if (auto b = pdf_dict_get_name(*cidfont, "BaseFont"))
      f->standard_glyph_order = font_name_is_arial_or_times(b->text());
  }
  return f;
}

// The length returned is at least 1, even past the end of the text, so a caller that advances by
// it makes progress.
FontCode font_next_code(const PdfFont& font, std::span<const uint8_t> text, size_t pos) {
  if (pos >= text.size()) return {0, 1};
  if (font.kind != FontKind::Type0 || !font.type0) return {text[pos], 1};
  const CMap& cmap = *font.type0->cmap;
  uint32_t code = 0;
  // The shortest match wins. For the bytes 81 40, code 0x81 is tried with length 1 and, if
  // unmapped, 0x8140 with length 2. The length is part of the lookup because 0x20 and 0x0020 are
  // equal as numbers but are different codes.
  for (size_t n = 1; n <= 4 && pos + n <= text.size(); ++n) {
    code = (code << 8) | text[pos + n - 1];
    if (cmap_lookup_cid(cmap, code, static_cast<uint8_t>(n)))
      return {code, static_cast<uint8_t>(n)};
  }
  // With no match in up to four bytes, one byte is consumed as code 0, and reading resumes at the
  // next byte.
  return {0, 1};
}

// A length from 1 to 4 is looked up exactly. For another length, such as 0 when it is not known,
// the lengths are tried from shortest to longest. Unmapped codes give CID 0, the glyph for
// undefined characters.
uint32_t font_cid_for_code(const Type0Font& f, uint32_t code, uint8_t length) {
  if (length >= 1 && length <= 4) {
    if (auto cid = cmap_lookup_cid(*f.cmap, code, length)) return *cid;
    return 0;
  }
  for (uint8_t n = 1; n <= 4; ++n)
    if (auto cid = cmap_lookup_cid(*f.cmap, code, n)) return *cid;
  return 0;
}

// The offset from the vertical origin to the horizontal one, hence the negated values; horizontal
// and simple fonts need none.
std::pair<double, double> font_cid_vertical_origin(const PdfFont& font, uint32_t code,
                                                   uint8_t length) {
  if (font.kind != FontKind::Type0 || !font.type0 || font.type0->horizontal) return {0, 0};
  const Type0Font& f = *font.type0;
  const uint32_t cid = font_cid_for_code(f, code, length);
  if (auto it = f.vertical_metrics.find(cid); it != f.vertical_metrics.end())
    return {-static_cast<double>(it->second.vx), -static_cast<double>(it->second.vy)};
  // Without a /W2 entry the origin is centred over the glyph: a width of 1000 and the default
  // vertical pair give (-500, -880).
  auto w = f.widths.find(cid);
  const float w0 = w != f.widths.end() ? w->second : f.default_width;
  return {static_cast<double>(-w0 / 2), -static_cast<double>(f.default_vertical.first)};
}

// Only the component along the writing direction is set. With the defaults, a glyph advances by
// (1000, 0) in horizontal mode and by (0, -1000), that is downwards, in vertical mode.
std::pair<double, double> font_cid_advance(const Type0Font& f, uint32_t code, uint8_t length) {
  const uint32_t cid = font_cid_for_code(f, code, length);
  if (f.horizontal) {
    auto w = f.widths.find(cid);
    return {w != f.widths.end() ? w->second : f.default_width, 0.0};
  }
  auto v = f.vertical_metrics.find(cid);
  return {0.0, v != f.vertical_metrics.end() ? v->second.w1y : f.default_vertical.second};
}

}  // namespace folaria::interpret
