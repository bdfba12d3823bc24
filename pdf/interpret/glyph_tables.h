#pragma once
// The constant font tables, generated at build time by gen/font_tables_gen.py: the glyph list
// with its reverse map, the accent table, the base and built-in encodings, the Macintosh glyph
// order and the widths of the 14 standard fonts.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace folaria::interpret::tables {

// Names are 16-bit offsets into one block of NUL-terminated names, 0 the empty one standing for
// none: as pointers, these tables were written by the loader at every start (about 200 KB).
extern const char kNameBlock[];
inline const char* table_name(uint16_t at) { return at ? kNameBlock + at : nullptr; }

struct GlyphListEntry {
  uint32_t scalars[4];
  uint16_t name_at;
  uint16_t length;
  uint8_t count;  // scalars in the value, 1 to 4
  std::string_view name() const { return {kNameBlock + name_at, length}; }
};
struct UnicodeNameEntry {
  uint32_t scalar;
  uint16_t name;  // index into kGlyphList
};
struct AccentRow {
  uint16_t name_at, base_at, accent_at;
  uint8_t kind;
  const char* name() const { return kNameBlock + name_at; }
  const char* base() const { return kNameBlock + base_at; }
  const char* accent() const { return kNameBlock + accent_at; }
};
struct GlyphWidth {
  uint16_t name_at;
  float width;
  const char* name() const { return kNameBlock + name_at; }
};
struct StandardMetrics {
  uint16_t name_at;
  const GlyphWidth* widths;  // sorted by name bytes
  size_t count;
  const char* name() const { return kNameBlock + name_at; }
};
// A table of optional names indexed by code: [] gives the name or null.
template <size_t N>
struct NameList {
  uint16_t at[N];
  const char* operator[](size_t i) const { return table_name(at[i]); }
};

constexpr size_t kGlyphListCount = 4408;
constexpr size_t kGlyphListByUnicodeCount = 3696;
constexpr size_t kAccentCount = 101;
constexpr size_t kHashSlots = 8192;

// Open addressing with linear probing: slot values are entry index + 1, 0 is empty.
extern const GlyphListEntry kGlyphList[kGlyphListCount];
extern const uint16_t kGlyphListSlots[kHashSlots];  // FNV-1a of the name bytes
extern const UnicodeNameEntry kGlyphListByUnicode[kGlyphListByUnicodeCount];
extern const uint16_t kByUnicodeSlots[kHashSlots];  // multiplicative hash of the scalar
extern const AccentRow kAccentTable[kAccentCount];

extern const NameList<256> kStandardEncoding;
extern const NameList<256> kMacRomanEncoding;
extern const NameList<256> kMacExtras;
extern const NameList<256> kWinAnsiEncoding;
extern const NameList<256> kMacExpertEncoding;
extern const NameList<256> kSymbolEncoding;
extern const NameList<256> kZapfDingbatsEncoding;
extern const NameList<258> kMacGlyphOrder;

extern const StandardMetrics kStandardMetrics[14];

inline uint32_t name_hash(const uint8_t* p, size_t n) {
  uint32_t h = 0x811C9DC5u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x01000193u;
  return h;
}
inline uint32_t scalar_hash(uint32_t s) { return (s * 0x9E3779B1u) >> 19; }

}  // namespace folaria::interpret::tables
