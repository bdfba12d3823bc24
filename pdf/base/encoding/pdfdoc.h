#pragma once
// PDFDocEncoding (ISO 32000-1, Annex D) for the engine: one table, read both ways.
#include <cstdint>
#include <optional>

namespace folaria::encoding {

// The character of a byte; U+FFFD for 0x9F, which has none.
char32_t pdfdoc_to_unicode(uint8_t b);
// The byte of a character; none for a character the encoding lacks.
std::optional<uint8_t> pdfdoc_from_unicode(char32_t c);

}  // namespace folaria::encoding
