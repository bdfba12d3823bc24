/*
 * Checks and repairs UTF-8 text and carries file paths to the UI and back without losing a byte.
 * The decoding is done by folaria::encoding; the path functions add an escape on top, and both
 * directions share kByteEscape and escapes_a_byte, so a change to that range must suit both.
 */
#include "app/core/utf8.h"

#include <cstdint>
#include <span>

#include "pdf/base/encoding/utf8.h"

namespace orvanta {

bool is_valid_utf8(std::string_view s) { return folaria::encoding::utf8_valid(s); }

std::string utf8_lossy(std::string_view s) { return folaria::encoding::utf8_lossy(s); }

size_t utf8_valid_prefix(std::string_view s) {
  const auto b = std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  size_t i = 0;
  while (i < b.size() && folaria::encoding::utf8_next(b, i)) {
  }
  return i;
}

namespace {
constexpr char32_t kByteEscape = 0xEF00;  // + a byte of 0x80..0xFF
// Bytes below 0x80 are ASCII and thus well formed by themselves, so the range starts at U+EF80.
bool escapes_a_byte(char32_t c) { return c >= kByteEscape + 0x80 && c <= kByteEscape + 0xFF; }
}  // namespace

std::string path_ui_text(std::string_view bytes) {
  const auto b = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < b.size();) {
    const size_t at = i;
    const auto c = folaria::encoding::utf8_next(b, i);
    if (c && !escapes_a_byte(*c)) {
      out.append(bytes.substr(at, i - at));
      continue;
    }
    if (!c) i = at + 1;  // one bad byte at a time
    // A stray byte E9 becomes U+EFE9. A real U+EF80 in a name (bytes EE BE 80) becomes U+EFEE
    // U+EFBE U+EF80; left as it was, it would read back as the single byte 80.
    for (size_t k = at; k < i; ++k) folaria::encoding::utf8_append(out, kByteEscape + b[k]);
  }
  return out;
}

std::string path_from_ui_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    const char32_t c = folaria::encoding::utf8_next_or_replacement(text, i);
    if (escapes_a_byte(c))
      out += static_cast<char>(c - kByteEscape);
    else
      out.append(text.substr(at, i - at));
  }
  return out;
}

}  // namespace orvanta
