#pragma once
// The constant font tables, generated at build time by gen/font_tables_gen.py: the glyph list
// with its reverse map, the accent table, the base and built-in encodings, the Macintosh glyph
// order and the widths of the 14 standard fonts.
#include <cstddef>
#include <cstdint>

namespace folaria::interpret::tables {

struct GlyphListEntry {
  const char* name;
  uint16_t length;
  uint8_t count;  // scalars in the value, 1 to 4
  uint32_t scalars[4];
};
struct UnicodeNameEntry {
  uint32_t scalar;
  uint16_t name;  // index into kGlyphList
};
struct AccentRow {
  const char* name;
  const char* base;
  const char* accent;
  uint8_t kind;
};
struct GlyphWidth {
  const char* name;
  float width;
};
struct StandardMetrics {
  const char* name;
  const GlyphWidth* widths;  // sorted by name bytes
  size_t count;
};

constexpr size_t kGlyphListCount = 4408;
constexpr size_t kGlyphListByUnicodeCount = 3696;
constexpr size_t kAccentCount = 101;
constexpr size_t kHashSlots = 8192;

// Open addressing with linear probing: slot values are entry index + 1, 0 is empty.
extern const GlyphListEntry kGlyphList[kGlyphListCount];
extern const uint16_t kGlyphListSlots[kHashSlots];   // FNV-1a of the name bytes
extern const UnicodeNameEntry kGlyphListByUnicode[kGlyphListByUnicodeCount];
extern const uint16_t kByUnicodeSlots[kHashSlots];   // multiplicative hash of the scalar
extern const AccentRow kAccentTable[kAccentCount];

extern const char* const kStandardEncoding[256];
extern const char* const kMacRomanEncoding[256];
extern const char* const kMacExtras[256];
extern const char* const kWinAnsiEncoding[256];
extern const char* const kMacExpertEncoding[256];
extern const char* const kSymbolEncoding[256];
extern const char* const kZapfDingbatsEncoding[256];
extern const char* const kMacGlyphOrder[258];

extern const StandardMetrics kStandardMetrics[14];

inline uint32_t name_hash(const uint8_t* p, size_t n) {
  uint32_t h = 0x811C9DC5u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x01000193u;
  return h;
}
inline uint32_t scalar_hash(uint32_t s) { return (s * 0x9E3779B1u) >> 19; }

}  // namespace folaria::interpret::tables
