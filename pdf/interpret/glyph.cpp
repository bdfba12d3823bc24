// Glyph names and Unicode over the generated tables.
#include "pdf/interpret/glyph.h"

#include "pdf/base/hex.h"

namespace folaria::interpret {
namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
// True for an empty string; callers check the length first, so they never take that as a number.
bool all_upper_hex(std::string_view s) {
  for (char c : s)
    if (!is_upper_hex(c)) return false;
  return true;
}
// Expects digits that were already checked: hex_digit_value is negative for other characters, and
// the cast would then set all the high bits. Callers pass at most six digits, which fit in 32
// bits.
uint32_t hex_value(std::string_view s) {
  uint32_t v = 0;
  for (char c : s) v = (v << 4) | static_cast<uint32_t>(base::hex_digit_value(c));
  return v;
}
// Cuts at the first dot, so "a.alt" gives "a" and a name that starts with a dot gives an empty
// view.
std::string_view before_dot(std::string_view name) {
  const size_t dot = name.find('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

// Any number of hex digits after an optional "+"; none beyond 32 bits or for no digits.
std::optional<uint32_t> lenient_hex(std::string_view rest) {
  if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : rest) {
    const int d = base::hex_digit_value(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<uint64_t>(d);
    // Testing after each digit keeps v below 2^36 at its largest, so the shift cannot overflow 64
    // bits however long the input is. Leading zeros are not limited.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

// Surrogates are excluded as well as values above 0x10FFFF, because neither can stand for a
// character on its own.
bool is_unicode_scalar(uint64_t v) { return v < 0x110000 && !(v >= 0xD800 && v <= 0xDFFF); }

// Hash lookup with linear probing. The mask works only if kHashSlots is a power of two, and the
// search for an absent name ends only at an empty slot, so the table must never be full.
const tables::GlyphListEntry* glyph_list_find(std::string_view name) {
  const auto* p = reinterpret_cast<const uint8_t*>(name.data());
  uint32_t slot = tables::name_hash(p, name.size()) & (tables::kHashSlots - 1);
  for (;;) {
    const uint16_t i = tables::kGlyphListSlots[slot];
    if (i == 0) return nullptr;
    // Slots store the entry index plus one, which leaves 0 free to mark an empty slot.
    const tables::GlyphListEntry& e = tables::kGlyphList[i - 1];
    if (e.name() == name) return &e;
    slot = (slot + 1) & (tables::kHashSlots - 1);
  }
}

// The strict reading: the whole name is looked up first, with no suffix removed, and only the
// first scalar of an entry is returned. Otherwise it must be "uni" with exactly four digits or "u"
// with four to six, in upper case: "u1F600" gives 0x1F600, "uni00e9" none.
std::optional<char32_t> glyph_name_to_unicode(std::string_view name) {
  if (const auto* e = glyph_list_find(name)) return static_cast<char32_t>(e->scalars[0]);
  uint32_t v;
  if (name.size() == 7 && name.substr(0, 3) == "uni") {
    if (!all_upper_hex(name.substr(3))) return std::nullopt;
    v = hex_value(name.substr(3));
  } else if (!name.empty() && name[0] == 'u' && name.size() >= 5 && name.size() <= 7) {
    if (!all_upper_hex(name.substr(1))) return std::nullopt;
    v = hex_value(name.substr(1));
  } else {
    return std::nullopt;
  }
  if (!is_unicode_scalar(v)) return std::nullopt;
  return static_cast<char32_t>(v);
}

// The lenient reading, without the glyph list: any number of digits and an optional plus sign, so
// "uni41" and "u+41" both give 0x41.
std::optional<char32_t> unicode_from_uni_name(std::string_view name) {
  std::optional<uint32_t> v;
  if (name.substr(0, 3) == "uni") {
    v = lenient_hex(name.substr(3));
  } else if (name.size() >= 2 && name[0] == 'u') {
    v = lenient_hex(name.substr(1));
  }
  if (!v || !is_unicode_scalar(*v)) return std::nullopt;
  return static_cast<char32_t>(*v);
}

// Drops everything from the first dot, splits the rest at underscores and joins what each
// component yields; a component that matches no form adds nothing. For example,
// "uni00410042_u1F600.alt" gives 0x41, 0x42 and 0x1F600.
GlyphUnicode glyph_name_to_unicode_agl(std::string_view name) {
  std::string_view rest = before_dot(name);
  std::u32string out;
  while (true) {
    const size_t us = rest.find('_');
    const std::string_view comp = rest.substr(0, us);
    // Doubled or trailing underscores leave empty components; skipping them also makes the comp[0]
    // access below valid.
    if (!comp.empty()) {
      if (const auto* e = glyph_list_find(comp)) {
        for (uint8_t i = 0; i < e->count; ++i) out.push_back(static_cast<char32_t>(e->scalars[i]));
      } else if (comp.size() > 3 && comp.substr(0, 3) == "uni" && (comp.size() - 3) % 4 == 0 &&
                 all_upper_hex(comp.substr(3))) {
        // Groups are collected apart from the result so that one surrogate discards the whole
        // component: "uni0041D800" adds nothing, not even 0x41. Four digits cannot exceed 0xFFFF,
        // so no upper limit is tested.
        std::u32string part;
        bool ok = true;
        for (size_t i = 3; i < comp.size(); i += 4) {
          const uint32_t v = hex_value(comp.substr(i, 4));
          if (v >= 0xD800 && v <= 0xDFFF) {
            ok = false;
            break;
          }
          part.push_back(static_cast<char32_t>(v));
        }
        if (ok) out += part;
      } else if (comp[0] == 'u' && comp.size() >= 5 && comp.size() <= 7 &&
                 all_upper_hex(comp.substr(1))) {
        const uint32_t v = hex_value(comp.substr(1));
        if (is_unicode_scalar(v)) out.push_back(static_cast<char32_t>(v));
      }
    }
    if (us == std::string_view::npos) break;
    rest.remove_prefix(us + 1);
  }
  if (out.empty()) return std::monostate{};
  if (out.size() == 1) return out[0];
  return out;
}

namespace {

// Calls f(value) for every decimal and hexadecimal reading of every candidate of the name.
template <class F>
bool numbered_readings(std::string_view name, F&& f) {
  const std::string_view base = before_dot(name);
  // A hex letter can belong to the prefix or to the number, so each split is tried: "gA1" is read
  // as 0xA1 after "g" and as 1 after "gA".
  for (size_t prefix = 1; prefix <= 3 && prefix <= base.size(); ++prefix) {
    bool letters = true;
    for (size_t i = 0; i < prefix; ++i) letters = letters && is_letter(base[i]);
    if (!letters) continue;
    const std::string_view rest = base.substr(prefix);
    if (rest.empty() || rest.size() > 6) continue;
    bool hex = true;
    for (char c : rest) hex = hex && base::hex_digit_value(c) >= 0;
    if (!hex) continue;
    bool decimal = true;
    uint64_t d = 0;
    for (char c : rest) {
      if (c < '0' || c > '9') {
        decimal = false;
        break;
      }
      d = d * 10 + static_cast<uint64_t>(c - '0');
    }
    // Digits alone are read both ways, so "g41" offers 41 and then 0x41 = 65. The search stops as
    // soon as f accepts a value.
    if (decimal && f(static_cast<uint32_t>(d))) return true;
    if (f(hex_value(rest))) return true;
  }
  return false;
}

}  // namespace

bool numbered_name_matches_code(std::string_view name, uint32_t code) {
  return numbered_readings(name, [&](uint32_t v) { return v == code; });
}

// Applies the same splitting rule as numbered_readings but asks only whether some split works,
// without computing a value.
bool is_numbered_glyph_name(std::string_view name) {
  const std::string_view base = before_dot(name);
  size_t letters = 0;
  while (letters < base.size() && letters < 4 && is_letter(base[letters])) ++letters;
  // One to three letters, then one to six hex digits and nothing else. Hex letters may belong to
  // either part, so any split that works is enough.
  for (size_t prefix = 1; prefix <= 3 && prefix <= letters; ++prefix) {
    const std::string_view rest = base.substr(prefix);
    if (rest.empty() || rest.size() > 6) continue;
    bool hex = true;
    for (char c : rest) hex = hex && base::hex_digit_value(c) >= 0;
    if (hex) return true;
  }
  return false;
}

// Takes the code itself as the Unicode value, which suits only the printable parts of Latin-1: 32
// to 126 and 160 to 255. The name must also agree with the code, so "g65" with code 65 gives "A",
// while with code 66 it gives none.
std::optional<char32_t> glyph_name_numbered_unicode(std::string_view name, uint32_t code) {
  if (code < 32 || (code >= 127 && code <= 159) || code > 255) return std::nullopt;
  if (!numbered_name_matches_code(name, code)) return std::nullopt;
  return static_cast<char32_t>(code);
}

// Probes like glyph_list_find, with the same needs for a power-of-two size and an empty slot.
std::optional<std::string_view> unicode_to_glyph_name(char32_t scalar) {
  uint32_t slot = tables::scalar_hash(static_cast<uint32_t>(scalar)) & (tables::kHashSlots - 1);
  for (;;) {
    const uint16_t i = tables::kByUnicodeSlots[slot];
    if (i == 0) return std::nullopt;
    const tables::UnicodeNameEntry& e = tables::kGlyphListByUnicode[i - 1];
    if (e.scalar == static_cast<uint32_t>(scalar)) {
      // Unlike the slot value, e.name is a plain index into kGlyphList, so nothing is subtracted.
      const tables::GlyphListEntry& g = tables::kGlyphList[e.name];
      return g.name();
    }
    slot = (slot + 1) & (tables::kHashSlots - 1);
  }
}

namespace {

std::optional<AccentParts> accent_row(std::string_view name) {
  for (const tables::AccentRow& r : tables::kAccentTable)
    if (name == r.name()) return AccentParts{r.base(), r.accent(), static_cast<AccentKind>(r.kind)};
  return std::nullopt;
}

}  // namespace

// Tries the name as written first, then goes through its Unicode value to find another name that
// has a row. "uni00C9", for instance, is turned into 0xC9, and the list name of that scalar is
// looked up.
std::optional<AccentParts> standard_accent_parts(std::string_view name) {
  if (name == "sfthyphen") name = "hyphen";
  if (name == "nbspace") name = "space";
  if (auto r = accent_row(name)) return r;
  std::optional<char32_t> scalar;
  if (const auto* e = glyph_list_find(name))
    scalar = static_cast<char32_t>(e->scalars[0]);
  else
    scalar = unicode_from_uni_name(name);
  if (!scalar) return std::nullopt;
  static constexpr struct {
    char32_t scalar;
    const char* name;
  } kCommaAccents[] = {
      {0x0122, "Gcommaaccent"}, {0x0136, "Kcommaaccent"}, {0x0137, "kcommaaccent"},
      {0x013B, "Lcommaaccent"}, {0x013C, "lcommaaccent"}, {0x0145, "Ncommaaccent"},
      {0x0146, "ncommaaccent"}, {0x0156, "Rcommaaccent"}, {0x0157, "rcommaaccent"},
      {0x0218, "Scommaaccent"}, {0x0219, "scommaaccent"}, {0x021A, "Tcommaaccent"},
      {0x021B, "tcommaaccent"},
  };
  // These scalars are settled before the general reverse lookup, so the row name is the comma
  // accent one whatever name the list would give. If the table has no such row the result is none,
  // and no other name is tried.
  for (const auto& c : kCommaAccents)
    if (c.scalar == *scalar) return accent_row(c.name);
  const auto n = unicode_to_glyph_name(*scalar);
  if (!n) return std::nullopt;
  return accent_row(*n);
}

}  // namespace folaria::interpret
