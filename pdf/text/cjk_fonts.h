#pragma once
// Installed system fonts for CJK fonts a document does not embed: the resolver that wraps the
// interpreter's built-in one, its candidate table and its two process-wide caches.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/interpret/font_settings.h"

namespace folaria::text {

// 0 none, 1 song (Ming), 2 hei (Gothic), 3 kai, 4 fangsong.
uint8_t font_family_class(std::string_view name);
// The name with a six-capital subset tag and its "+" dropped, ASCII capitals lowered.
std::string font_name_normalise(std::string_view name);

std::vector<std::string> default_font_roots();

// A resolver answering non-embedded fonts of the four CJK collections with an installed font
// under `roots` (when `enabled` and FOLARIA_SYSTEM_FONTS is not "0"), and everything else with
// `wrapped`.
interpret::FontResolver system_font_resolver_new(
    interpret::FontResolver wrapped, bool enabled,
    std::vector<std::string> roots = default_font_roots());

// Empties both process-wide caches (the chosen fonts and the loaded files).
void system_font_caches_reset_for_test();
// How many font files were read since the last reset (a cache hit reads none).
uint64_t system_font_files_read_for_test();

}  // namespace folaria::text
