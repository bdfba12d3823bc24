#pragma once
// CMaps: character codes of composite fonts to CIDs and, as ToUnicode maps, to Unicode text.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "pdf/syntax/cmap/ps_scanner.h"

namespace folaria::syntax {

struct CmapCodespaceRange {
  uint32_t low = 0;
  uint32_t high = 0;
  uint8_t width = 1;
};

struct CmapCidRange {
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t cid = 0;
};

struct CmapUnicodeRange {
  std::vector<uint16_t> destination;
  uint32_t start = 0;
  uint32_t end = 0;
  uint8_t width = 0;  // 0: any width
};

enum class CmapCollectionKind : uint8_t { Japan1, GB1, CNS1, Korea1, Identity, Custom };
struct CmapCharacterCollection {
  CmapCollectionKind kind = CmapCollectionKind::Custom;
  std::vector<uint8_t> registry;  // Custom only
  std::vector<uint8_t> ordering;  // Custom only
  bool operator==(const CmapCharacterCollection&) const = default;
};

enum class CmapWritingMode : uint8_t { Horizontal = 0, Vertical = 1, Unspecified = 2 };

using CmapRangeGroup = std::array<std::vector<CmapCidRange>, 4>;  // by code width 1..4

struct CMap {
  std::vector<CmapCodespaceRange> codespaces;
  CmapRangeGroup cid;
  CmapRangeGroup notdef;
  std::vector<CmapUnicodeRange> unicode;
  std::optional<std::vector<uint8_t>> name;
  std::optional<CmapCharacterCollection> collection;
  int32_t supplement = 0;
  CmapWritingMode wmode = CmapWritingMode::Unspecified;
  std::unique_ptr<CMap> parent;
};

constexpr size_t kCmapMaxDepth = 16;

// The predefined CMaps in ascending byte order; the index also selects the embedded binary CMap.
constexpr size_t kPredefinedCmapCount = 65;
constexpr uint32_t kPredefinedOther = 65;
extern const char* const kPredefinedCmapNames[kPredefinedCmapCount];

struct PredefinedCmap {
  uint32_t index = kPredefinedOther;  // 0..64, or 65 for Other
  std::vector<uint8_t> other;         // the name, for Other
};
PredefinedCmap cmap_predefined_lookup(std::span<const uint8_t> name);

using CmapUnicode = std::variant<std::monostate, char32_t, std::u32string>;

std::optional<uint32_t> cmap_lookup_cid(const CMap& cmap, uint32_t code, uint8_t width);
CmapUnicode cmap_lookup_unicode(const CMap& cmap, uint32_t code, bool follow_parents);

std::unique_ptr<CMap> cmap_identity(bool vertical, std::span<const uint8_t> name);
CmapCharacterCollection cmap_character_collection(std::span<const uint8_t> registry,
                                                  std::span<const uint8_t> ordering);
void cmap_sort_ranges(CmapRangeGroup& group);
// Makes every list of the CMap free of overlaps, the later definition winning where two cover
// the same code, so that one binary search finds the one entry that applies. Sorts the lists.
void cmap_finish(CMap& cmap);

CmapWritingMode cmap_next_int(PsScanner& s);
std::optional<std::vector<uint8_t>> cmap_next_bytes(PsScanner& s);
std::optional<std::vector<uint16_t>> cmap_utf16_units(std::span<const uint8_t> bytes);

// Reads CMap text (PostScript syntax). `resolve` gives the parent CMap named by usecmap, or null.
using CmapResolver = std::unique_ptr<CMap> (*)(std::span<const uint8_t> name, size_t depth,
                                               void* ctx);
std::unique_ptr<CMap> cmap_parse_text(std::span<const uint8_t> text, CmapResolver resolve,
                                      void* ctx, size_t depth = 1);

// Binary CMaps (the embedded format).
bool cmap_is_binary(std::span<const uint8_t> data);
std::unique_ptr<CMap> cmap_parse_binary(std::span<const uint8_t> data, size_t depth = 1);
// The embedded binary CMap of a predefined index; none for Other or an index out of range.
std::optional<std::span<const uint8_t>> cmap_embedded_data(uint32_t index);
// A predefined CMap by name: Identity-H/V built directly, the others from the embedded data.
std::unique_ptr<CMap> cmap_load_predefined(std::span<const uint8_t> name);

}  // namespace folaria::syntax
