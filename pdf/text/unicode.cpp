/*
 * Answers one yes-or-no question about a code point per function and keeps no state. The classes
 * overlap, so callers must not treat them as exclusive: U+0300 is both a non-spacing mark and a
 * complex character.
 */
#include "pdf/text/unicode.h"

#include <unicode/uchar.h>

namespace folaria::text {

bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}
bool is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}
bool is_numeric(char32_t c) {
  // Wider than the decimal digits: a fraction such as U+00BD has a numeric type too.
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}
bool is_nsm(char32_t c) {
  return u_charDirection(static_cast<UChar32>(c)) == U_DIR_NON_SPACING_MARK;
}

// Whole ranges count, so Arabic-Indic digits such as U+0660 pass as well as letters.
bool is_rtl_char(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) ||
         (c >= 0xFE70 && c <= 0xFEFF) || (c >= 0x10800 && c <= 0x10FFF) ||
         (c >= 0x1E800 && c <= 0x1EFFF);
}

// The full-width forms are included, so the wide Latin letter U+FF21 passes.
bool is_cjk_char(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x2E80 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3134F);
}

bool is_complex_char(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0900 && c <= 0x0DFF) ||
         (c >= 0x0E00 && c <= 0x0EFF) || (c >= 0x1000 && c <= 0x109F) ||
         (c >= 0x1780 && c <= 0x17FF);
}

}  // namespace folaria::text
