#include "pdf/base/encoding/pdfdoc.h"

namespace folaria::encoding {
namespace {

// Characters that PDFDocEncoding places at 0x18..0x1F and 0x80..0xA0 (0x9F has none); every
// other byte stands for the character of its own value.
constexpr char32_t kLow[8] = {0x02D8, 0x02C7, 0x02C6, 0x02D9, 0x02DD, 0x02DB, 0x02DA, 0x02DC};
constexpr char32_t kHigh[33] = {
    0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044, 0x2039, 0x203A, 0x2212,
    0x2030, 0x201E, 0x201C, 0x201D, 0x2018, 0x2019, 0x201A, 0x2122, 0xFB01, 0xFB02, 0x0141,
    0x0152, 0x0160, 0x0178, 0x017D, 0x0131, 0x0142, 0x0153, 0x0161, 0x017E, 0x0000, 0x20AC};
constexpr uint8_t kUndefined = 0x9F;

}  // namespace

char32_t pdfdoc_to_unicode(uint8_t b) {
  if (b == kUndefined) return 0xFFFD;
  if (b >= 0x18 && b <= 0x1F) return kLow[b - 0x18];
  if (b >= 0x80 && b <= 0xA0) return kHigh[b - 0x80];
  return b;
}

std::optional<uint8_t> pdfdoc_from_unicode(char32_t c) {
  if (c <= 0x17 || (c >= 0x20 && c <= 0x7F) || (c >= 0xA1 && c <= 0xFF))
    return static_cast<uint8_t>(c);
  for (int k = 0; k < 8; ++k)
    if (kLow[k] == c) return static_cast<uint8_t>(0x18 + k);
  for (int k = 0; k < 33; ++k)
    if (0x80 + k != kUndefined && kHigh[k] == c) return static_cast<uint8_t>(0x80 + k);
  return std::nullopt;
}

}  // namespace folaria::encoding
