#pragma once
// UTF-8 (RFC 3629) for the engine: one decoder, which refuses malformed, truncated, overlong and
// surrogate sequences and scalars past U+10FFFF, and the encoder.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace folaria::encoding {

// The scalar that starts at b[i], with i moved past it; none (i unchanged) when no valid sequence
// starts there. i must be below b.size().
std::optional<char32_t> utf8_next(std::span<const uint8_t> b, size_t& i);

// For text that must go on past bad bytes: a byte that starts no valid sequence gives U+FFFD and
// is skipped alone.
char32_t utf8_next_or_replacement(std::string_view s, size_t& i);

// One step of the maximal-subpart reading at s[i] (i below s.size()): the bytes of a whole
// scalar (valid), or of the longest prefix of one that the bytes allow (not valid; `incomplete`
// when the text ended inside it), at least 1.
struct Utf8Step {
  size_t length;
  bool valid;
  bool incomplete;
};
Utf8Step utf8_step(std::string_view s, size_t i);
// The text with each maximal ill-formed subpart replaced by one U+FFFD (the Unicode Standard's
// recommended practice).
std::string utf8_lossy(std::string_view s);

bool utf8_valid(std::span<const uint8_t> b);
inline bool utf8_valid(std::string_view s) {
  return utf8_valid(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// The Unicode White_Space property (the Unicode Standard's PropList.txt).
constexpr bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Appends the encoding of c, a scalar value (callers never pass surrogates).
void utf8_append(std::string& out, char32_t c);
std::string utf8_from_scalars(std::u32string_view s);

}  // namespace folaria::encoding
