// Glyph selection: the glyph id of a code for every font kind.
#include "pdf/interpret/font.h"
#include "pdf/interpret/glyph.h"
#include "pdf/interpret/glyph_tables.h"

namespace folaria::interpret {

using namespace folaria::syntax;

namespace {

// A name from Differences wins over the base encoding. With neither, the program's own encoding
// gives the glyph id directly and no name is looked up. Returns 0 when nothing matches.
uint32_t simple_by_name(const Type1Font& f, uint32_t code, bool retry) {
  std::optional<std::string_view> name;
  if (const std::string* d = f.encoding.difference(code)) {
    name = *d;
  } else if (f.encoding.kind != EncodingKind::BuiltIn) {
    name = standard_encoding_glyph_name(f.encoding.kind, code);
  } else {
    const auto& enc = f.program == Type1Font::Program::Cff ? f.cff->encoding : f.type1->encoding;
    return enc && code < 256 ? (*enc)[code] : 0;
  }
  if (!name) return 0;
  if (auto it = f.names.find(std::string(*name)); it != f.names.end()) return it->second;
  // Soft hyphen and no-break space often have no glyph under their own names, so the plain hyphen
  // and space stand in.
  if (retry) {
    const std::string alt = *name == "sfthyphen" ? "hyphen"
                            : *name == "nbspace" ? "space"
                                                 : std::string(*name);
    if (auto it = f.names.find(alt); it != f.names.end()) return it->second;
  }
  return 0;
}

// The two Unicode blocks of variation selectors, which modify the character before them.
bool is_variation_selector(char32_t c) {
  return (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
}

std::optional<uint32_t> unicode_route(const Type0Font& f, uint32_t code, uint32_t cid) {
  // The ToUnicode map may be keyed by CID instead of by character code.
  const uint32_t key = f.to_unicode_by_cid ? cid : code;
  std::optional<char32_t> u, selector;
  const CmapUnicode text = cmap_lookup_unicode(*f.to_unicode, key, true);
  if (const char32_t* c = std::get_if<char32_t>(&text)) {
    u = *c;
  } else if (const auto* s = std::get_if<std::u32string>(&text)) {
    // Two scalars are accepted only as a character plus its selector. A ligature text such as "fi"
    // names no single character, so the route gives up.
    if (s->size() == 2 && is_variation_selector((*s)[1])) {
      u = (*s)[0];
      selector = (*s)[1];
    }
  } else {
    // With no text entry, CID entries in the same map are read as scalars, trying one to three
    // byte codes and taking the first value that is no surrogate and lies below 0x110000.
    for (uint8_t n = 1; n <= 3 && !u; ++n)
      if (auto v = cmap_lookup_cid(*f.to_unicode, key, n);
          v && *v < 0x110000 && !(*v >= 0xD800 && *v <= 0xDFFF))
        u = static_cast<char32_t>(*v);
  }
  if (!u) return std::nullopt;
  switch (f.program_kind) {
    case Type0Font::Program::Type1:
      return std::nullopt;
    case Type0Font::Program::Cff: {
      const NameToGid& m = f.cff_names.get(*f.cff);
      if (auto n = unicode_to_glyph_name(*u))
        if (auto it = m.find(std::string(*n)); it != m.end()) return it->second;
      // Soft hyphen falls back to the hyphen glyph.
      if (*u == 0xAD)
        if (auto it = m.find("hyphen"); it != m.end()) return it->second;
      return std::nullopt;
    }
    case Type0Font::Program::OpenType: {
      if (const uint32_t g = f.sfnt->unicode_glyph(*u, selector)) return g;
      const char32_t c = *u;
      // Spaces of other widths share the blank glyph of U+0020 when the font lacks their own.
      if (c == 0xA0 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000)
        if (const uint32_t g = f.sfnt->unicode_glyph(U' ')) return g;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

uint32_t cid_route(const Type0Font& f, uint32_t code, uint8_t length) {
  const uint32_t cid = font_cid_for_code(f, code, length);
  bool mapped = false;
  // A known code length must match the CMap exactly; any other length value means trying one to
  // four bytes.
  if (length >= 1 && length <= 4) {
    mapped = cmap_lookup_cid(*f.cmap, code, length).has_value();
  } else {
    for (uint8_t n = 1; n <= 4 && !mapped; ++n)
      mapped = cmap_lookup_cid(*f.cmap, code, n).has_value();
  }
  // A code outside the CMap gets glyph 0, whatever CID was computed for it.
  if (!mapped) return 0;
  // Glyph order in a substitute need not follow the document's CIDs, so the character is tried
  // first; without a hit the CID rules below still apply.
  if (f.from_resolver && f.to_unicode)
    if (auto g = unicode_route(f, code, cid)) return *g;
  const bool cff_name_keyed = f.program_kind == Type0Font::Program::Cff && !f.cff->cid_keyed;
  if (f.standard_glyph_order && cff_name_keyed && cid <= 0xFFFF) {
    uint32_t index = cid;
    // The document's map is applied before the name table, and a CID missing from it becomes index
    // 0.
    if (!f.cid_to_gid.identity) {
      auto it = f.cid_to_gid.cid_to_gid.find(cid);
      index = it == f.cid_to_gid.cid_to_gid.end() ? 0 : it->second;
    }
    // Position in the 258 standard Macintosh names gives a name, which the CFF program then
    // resolves to its own id. Larger indexes go on to the general rules.
    if (index < 258) {
      std::string name = tables::kMacGlyphOrder[index];
      if (name == ".null" || name == "nonmarkingreturn" || name == "nonbreakingspace")
        name = "space";
      const NameToGid& m = f.cff_names.get(*f.cff);
      auto it = m.find(name);
      return it == m.end() ? 0 : it->second;
    }
  }
  const bool cid_keyed_cff = f.program_kind == Type0Font::Program::Cff && f.cff->cid_keyed;
  // For a substituted CJK font without a Unicode match, glyph 0 is better than an unrelated glyph
  // picked by number.
  if (f.from_resolver && f.cjk_collection && !cid_keyed_cff) return 0;
  if (f.program_kind == Type0Font::Program::Type1) return cid;
  if (!cid_keyed_cff) {
    // Glyph ids are 16 bits wide, so CID 65537 becomes 1.
    if (f.cid_to_gid.identity) return cid & 0xFFFF;
    auto it = f.cid_to_gid.cid_to_gid.find(cid);
    return it == f.cid_to_gid.cid_to_gid.end() ? 0 : it->second;
  }
  // In a CID-keyed CFF program the glyph id comes from the program's own CID table; the CID is not
  // itself an index.
  if (f.cid_to_gid.identity) {
    auto it = f.cff->cid_to_gid.find(cid);
    return it == f.cff->cid_to_gid.end() ? 0 : it->second;
  }
  auto it = f.cid_to_gid.gid_to_cid.find(cid);
  return it == f.cid_to_gid.gid_to_cid.end() ? (cid & 0xFFFF) : it->second;
}

}  // namespace

// Picks the route by font kind and returns 0 when no glyph is found. The member matching the kind
// must be set, since it is dereferenced directly. The length matters only for Type0 fonts.
uint32_t font_outline_glyph_for_code(const PdfFont& font, uint32_t code, uint8_t length) {
  switch (font.kind) {
    case FontKind::Type1: {
      const Type1Font& f = *font.type1;
      switch (f.program) {
        case Type1Font::Program::Standard:
          return standard_font_glyph_for_code(*f.standard, code);
        case Type1Font::Program::Cff:
          // Simple fonts use one-byte codes, so higher bits are dropped; the hyphen and space
          // retry applies to CFF programs but not to Type 1.
          return simple_by_name(f, code & 0xFF, true);
        case Type1Font::Program::Type1:
          return simple_by_name(f, code & 0xFF, false);
      }
      return 0;
    }
    case FontKind::TrueType: {
      const TrueTypeFont& f = *font.truetype;
      if (!f.embedded) return standard_font_glyph_for_code(*f.standard, code);
      return font_truetype_code_to_gid(f, code);
    }
    case FontKind::Type0:
      return cid_route(*font.type0, code, length);
    case FontKind::Type3:
      return glyph_simulator_code_to_gid(*font.type3, code & 0xFF);
  }
  return 0;
}

}  // namespace folaria::interpret
