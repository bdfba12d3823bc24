#pragma once
// The text rules auto-import matches with: the normal form, the whole-word phrase test, case
// mapping and white space by the Unicode rules, the four detection patterns, the content-word
// tokenizer and the name tests that keep temporary and personal files out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace orvanta::auto_import {

using TokenSet = std::unordered_set<std::string>;

// Lower-case letters and digits, runs of anything else as one space, a space between a run of
// ASCII digits and letters; no leading, trailing or double spaces.
std::string auto_import_normalize(std::string_view text);
bool auto_import_has_phrase(std::string_view text, std::string_view phrase);

// Full Unicode case mappings (root locale) of a whole text; invalid UTF-8 becomes U+FFFD.
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);
// Unicode White_Space trimmed from both ends.
std::string_view trim_unicode_space(std::string_view text);
bool is_unicode_space(char32_t c);
bool is_unicode_alphabetic(char32_t c);
// Decodes one UTF-8 character at i (advancing i); U+FFFD for a bad sequence.
char32_t next_char(std::string_view s, size_t& i);
// The first n characters of a text (the whole text when shorter).
std::string_view first_chars(std::string_view text, size_t n);
// Cut at the largest character boundary not beyond max_bytes.
std::string_view cut_at_boundary(std::string_view text, size_t max_bytes);
bool valid_utf8(std::string_view s);

// One match of a pattern: the byte ranges of the whole match and of each group (npos when a
// group took no part).
struct PatternMatch {
  size_t start = 0, end = 0;
  std::vector<std::pair<size_t, size_t>> groups;
  std::string_view group(std::string_view subject, size_t i) const;
};
enum class Pattern { CourseCode, ShortCode, Year, UnitNumber };
// Compiled once per process (UTF, Unicode properties); shared by every thread.
std::vector<PatternMatch> pattern_find_all(Pattern p, std::string_view subject);
std::optional<PatternMatch> pattern_find(Pattern p, std::string_view subject);

extern const std::vector<std::string_view> kCourseStopWords;
extern const std::vector<std::string_view> kGeneralStopWords;
bool in_list(const std::vector<std::string_view>& list, std::string_view word);

// The content words of a text: normal-form words of at least 4 bytes, not all ASCII digits,
// on neither stop list.
TokenSet auto_import_tokenize(std::string_view text);

bool auto_import_is_temp_name(std::string_view name);
bool auto_import_is_personal_name(std::string_view name);

// The text after the last full stop of a file name; none without one, when the only full stop
// is the first character, and for "..".
std::optional<std::string> name_extension(std::string_view name);
// The name without its last extension (the whole name when it has none).
std::string name_stem(std::string_view name);

}  // namespace orvanta::auto_import
