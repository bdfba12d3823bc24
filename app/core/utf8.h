#pragma once
#include <string>
#include <string_view>

namespace orvanta {
// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// Bytes as UTF-8 text, each maximal invalid sequence replaced by one U+FFFD (the maximal-subpart
// practice of the Unicode Standard, which browsers follow too).
std::string utf8_lossy(std::string_view bytes);
}  // namespace orvanta
