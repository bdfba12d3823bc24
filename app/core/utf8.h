#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace orvanta {
// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// How many bytes from the start are well-formed UTF-8 (the whole size when all are).
std::size_t utf8_valid_prefix(std::string_view s);

// Bytes as UTF-8 text, each maximal invalid sequence replaced by one U+FFFD (the maximal-subpart
// practice of the Unicode Standard, which browsers follow too).
std::string utf8_lossy(std::string_view bytes);

// A path's bytes as text for the UI, from which the UI's text gives the same bytes back: every
// well-formed character stays as it is, and each byte of anything else becomes the character
// U+EF00 + the byte (U+EF80..U+EFFF, a stretch of the private use area kept for this; a name
// that holds one of those characters itself has its bytes escaped the same way). Two names that
// differ in their bytes never show as the same text.
std::string path_ui_text(std::string_view bytes);
// The bytes a text from the UI names: the inverse of path_ui_text.
std::string path_from_ui_text(std::string_view text);
}  // namespace orvanta
