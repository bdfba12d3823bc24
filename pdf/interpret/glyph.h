#pragma once
// Glyph names and Unicode: the glyph list (strict single-scalar and full algorithm forms), the
// "uni"/"u" names, numbered names such as g65, the reverse map from a scalar to a name, and the
// split of accented Latin names into base and accent. Names are byte strings compared exactly.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pdf/base/encoding/utf8.h"
#include "pdf/interpret/glyph_tables.h"

namespace folaria::interpret {

// None, exactly one scalar, or two or more scalars.
using GlyphUnicode = std::variant<std::monostate, char32_t, std::u32string>;

enum class AccentKind : uint8_t { Above = 0, Cedilla = 1, Ogonek = 2, Comma = 3 };
struct AccentParts {
  std::string_view base;
  std::string_view accent;
  AccentKind kind = AccentKind::Above;
  bool operator==(const AccentParts&) const = default;
};

// The glyph list entry of a name, or null.
const tables::GlyphListEntry* glyph_list_find(std::string_view name);

std::optional<char32_t> glyph_name_to_unicode(std::string_view name);
std::optional<char32_t> unicode_from_uni_name(std::string_view name);
GlyphUnicode glyph_name_to_unicode_agl(std::string_view name);
bool numbered_name_matches_code(std::string_view name, uint32_t code);
// Whether the name (before its first ".") is one to three letters and one to six hex digits.
bool is_numbered_glyph_name(std::string_view name);
std::optional<char32_t> glyph_name_numbered_unicode(std::string_view name, uint32_t code);
// The numbered-name rule as text extraction applies it to a one-byte code: the code itself, when
// it is no control code and a reading of the name's digits gives it.
inline std::optional<char32_t> glyph_name_to_unicode_checked(std::string_view name, uint32_t code) {
  return glyph_name_numbered_unicode(name, code);
}
std::optional<std::string_view> unicode_to_glyph_name(char32_t scalar);
std::optional<AccentParts> standard_accent_parts(std::string_view name);

bool is_unicode_scalar(uint64_t v);
// UTF-8 of a scalar string, for text output.
using encoding::utf8_from_scalars;

}  // namespace folaria::interpret
