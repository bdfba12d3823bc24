#pragma once
// The character tests of the layout. Properties come from ICU; the right-to-left, CJK and
// complex-script tests are fixed code-point ranges of our own definition.
#include <cstdint>
#include <string_view>

#include "pdf/base/encoding/utf8.h"

namespace folaria::text {

// Decodes the UTF-8 scalar at `i`, advancing `i`; malformed bytes give U+FFFD.
inline char32_t utf8_next(std::string_view s, size_t& i) {
  return encoding::utf8_next_or_replacement(s, i);
}

bool is_white_space(char32_t c);
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
bool is_nsm(char32_t c);  // Bidi_Class NSM
bool is_rtl_char(char32_t c);
bool is_cjk_char(char32_t c);
bool is_complex_char(char32_t c);
inline bool is_ascii_letter(char32_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

}  // namespace folaria::text
