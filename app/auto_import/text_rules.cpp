/*
 * Turns file names and document text into comparable forms and tests them. auto_import_normalize
 * is the base: the tokenizer and the personal-name test run their input through it, then compare
 * whole words with lists written in that same normal form. Case mapping goes from UTF-8 to UTF-16,
 * through ICU and back, while the loops that walk characters share next_char. The pattern
 * functions run four regular expressions, compiled on first use, and return byte offsets into the
 * caller's text. Functions that return a string_view hand back part of their argument, so that
 * text has to outlive the result.
 */
#include "app/auto_import/text_rules.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace orvanta::auto_import {
namespace {

void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  int32_t n = 0;
  UBool err = false;
  // err is set for a value that has no UTF-8 form, such as a surrogate or one above 0x10FFFF. The
  // bytes EF BF BD, which encode U+FFFD, are then written in its place.
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, static_cast<UChar32>(c), err);
  if (err) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(buf, static_cast<size_t>(n));
}

std::u16string to_utf16(std::string_view s) {
  // One unit per byte is always enough: a one-byte character takes one unit, a four-byte character
  // takes two, and a bad byte becomes at most one U+FFFD.
  std::u16string out(s.size() + 1, u'\0');
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  int32_t subs = 0;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &len,
                       s.data(), static_cast<int32_t>(s.size()), 0xFFFD, &subs, &err);
  if (U_FAILURE(err)) return {};
  out.resize(static_cast<size_t>(len));
  return out;
}

std::string from_utf16(const std::u16string& s) {
  // A single UTF-16 unit needs at most three bytes and a surrogate pair needs four for its two
  // units, so the text always fits. An unpaired surrogate makes the call fail, and the result is
  // then empty.
  std::string out(s.size() * 3 + 1, '\0');
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len,
              reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()), &err);
  if (U_FAILURE(err)) return {};
  out.resize(static_cast<size_t>(len));
  return out;
}

template <class F>
std::string map_case(std::string_view text, F fn) {
  std::u16string in = to_utf16(text);
  if (in.empty()) return {};
  // Full mappings can lengthen a text: "ß" becomes "SS", and a few characters grow to three units.
  std::u16string out(in.size() * 3 + 4, u'\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t n =
      fn(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
         reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()), "", &err);
  // A failed mapping hands back the text as it came, so the caller does not lose it.
  if (U_FAILURE(err)) return std::string(text);
  out.resize(static_cast<size_t>(n));
  return from_utf16(out);
}

// Covers decimal digits of every script, letter numbers such as Ⅳ and others such as ².
// Normalization keeps all of them inside words.
bool is_numeric(char32_t c) {
  auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// The full lower-case mapping of one character, without context.
void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  // Mapped alone, a character cannot be affected by its neighbours: a capital sigma at the end of
  // a word becomes σ here, while unicode_lower, which sees the whole word, gives ς.
  std::string one;
  append_utf8(one, c);
  out += map_case(one, u_strToLower);
}

struct Compiled {
  pcre2_code* code = nullptr;
};

const char* pattern_text(Pattern p) {
  switch (p) {
    case Pattern::CourseCode:
      // Group 1 is the letters and group 2 the number: "MATH-2010B" gives "MATH" and "2010B".
      // Capitals are required, so "cs 101" does not match.
      return "\\b([A-Z]{2,5})[ \\-]?(\\d{3,4}[A-Z]?)\\b";
    case Pattern::ShortCode:
      // Exactly one space and a closing letter are required: "BIO 1A" gives "BIO" and "1A",
      // whereas "BIO 12" gives nothing.
      return "\\b([A-Z]{2,5}) (\\d{1,2}[A-Z])\\b";
    case Pattern::Year:
      // Group 1 captures only the first two digits, "20" for 2024, so the year has to be read from
      // the whole match.
      return "\\b(19|20)\\d\\d\\b";
    case Pattern::UnitNumber:
      // 0* takes the leading zeros, so "03" leaves "3" in group 2; for "week 0" it gives the zero
      // back, because group 2 needs a digit. "week 123" fails at the closing \b. An underscore
      // counts as a word character, so "Lecture_03_slides" fails there as well.
      return "(?i)\\b(lecture|lect|lec|l|chapter|chap|ch|module|mod|unit|week|wk|w|topic|lesson|"
             "session|class|part)[ _\\-\\.]?0*(\\d{1,2})\\b";
  }
  return "";
}

pcre2_code* compiled(Pattern p) {
  // The first caller builds the table while other threads wait, and afterwards it is only read.
  // The loop casts i to Pattern, so the enum values must run from 0 without gaps, and a new
  // pattern means raising every 4 in this function.
  static const std::array<Compiled, 4> all = [] {
    std::array<Compiled, 4> a{};
    for (int i = 0; i < 4; ++i) {
      int err = 0;
      PCRE2_SIZE off = 0;
      // PCRE2_UCP makes \d and \b follow Unicode, so \d also accepts digits of other scripts.
      // PCRE2_MATCH_INVALID_UTF lets a subject with bad bytes be searched around them instead of
      // being refused.
      a[i].code =
          pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_text(static_cast<Pattern>(i))),
                        PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF,
                        &err, &off, nullptr);
      // The patterns are constants, so a failure here is a programming error and stops the process
      // at once. The result of the JIT step below can be ignored, because pcre2_match interprets
      // the code when no JIT form exists.
      if (!a[i].code) {
        std::fprintf(stderr, "[auto-import] pattern %d does not compile\n", i);
        std::abort();
      }
      (void)pcre2_jit_compile(a[i].code, PCRE2_JIT_COMPLETE);
    }
    return a;
  }();
  return all[static_cast<size_t>(p)].code;
}

// Receives the result of a match. Each search makes its own, since matching writes into it while
// the compiled code is shared. md is null when it could not be allocated, which both search
// functions check.
struct MatchData {
  pcre2_match_data* md;
  explicit MatchData(pcre2_code* c) : md(pcre2_match_data_create_from_pattern(c, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(md); }
};

// Compared with the lower-cased name, so the entries must be lower-case.
const std::vector<std::string_view> kTempEndings = {".crdownload", ".part", ".partial", ".download",
                                                    ".tmp"};

// Entries have to be in the normal form or they can never match: "W-2" and "W2" both normalize to
// "w 2". A singular does not cover its plural, so "receipts" is not caught by "receipt".
const std::vector<std::string_view> kPersonalWords = {
    "invoice",       "receipt",  "statement",    "bank",
    "lease",         "rental",   "resume",       "cv",
    "cover letter",  "w 2",      "1099",         "tax",
    "boarding pass", "ticket",   "itinerary",    "order",
    "purchase",      "payslip",  "paystub",      "pay stub",
    "passport",      "visa",     "insurance",    "medical",
    "prescription",  "contract", "offer letter", "transcript request",
    "mortgage",      "utility",  "bill"};

}  // namespace

// i must be below s.size() on entry, because the first byte is read without a check. Each call
// moves i forward by at least one byte, even on a bad sequence, which is what lets the callers'
// loops end.
char32_t next_char(std::string_view s, size_t& i) {
  UChar32 c = 0;
  int32_t pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(pos);
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // U8_NEXT is used directly because next_char would report a bad byte and a genuine U+FFFD in
    // the text as the same value.
    UChar32 c = 0;
    int32_t pos = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
    if (c < 0) return false;
    i = static_cast<size_t>(pos);
  }
  return true;
}

bool is_unicode_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
bool is_unicode_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

std::string unicode_lower(std::string_view text) { return map_case(text, u_strToLower); }
std::string unicode_upper(std::string_view text) { return map_case(text, u_strToUpper); }

std::string_view trim_unicode_space(std::string_view text) {
  size_t b = 0;
  while (b < text.size()) {
    size_t i = b;
    if (!is_unicode_space(next_char(text, i))) break;
    b = i;
  }
  size_t e = text.size();
  while (e > b) {
    // Going backwards, the start of the last character is found by skipping continuation bytes,
    // those of the form 10xxxxxx. For a closing U+00A0, bytes C2 A0, start moves from A0 back to
    // C2.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t i = start;
    // i != e means the decoded character ends before e, so stray bytes follow it. They are not
    // white space, and trimming stops there.
    if (!is_unicode_space(next_char(text, i)) || i != e) break;
    e = start;
  }
  return text.substr(b, e - b);
}

std::string_view first_chars(std::string_view text, size_t n) {
  size_t i = 0;
  // A bad sequence counts as one character, as next_char steps over it.
  for (size_t k = 0; k < n && i < text.size(); ++k) next_char(text, i);
  return text.substr(0, i);
}

std::string_view cut_at_boundary(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[n] is the first byte left out, and it exists because the text is longer than max_bytes.
  // If it is a continuation byte, the cut would split a character, so n backs up to that
  // character's first byte.
  size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// One pass with three flags. "Week1_Notes" becomes "week 1 notes": the change from letter to digit
// gives the first space and the underscore gives the second.
std::string auto_import_normalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool prev_alnum = false, prev_digit = false, pending_space = false;
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = next_char(text, i);
    // The class is tested on the character as read, before lower-casing, so the combining dot that
    // İ turns into stays inside its word.
    bool alnum;
    if (c < 0x80)
      alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c);
    else
      alnum = is_unicode_alphabetic(c) || is_numeric(c);
    if (!alnum) {
      // The space is only noted here and written before the next kept character, so separators at
      // the end leave nothing behind. While out is empty it is not even noted, which drops leading
      // ones.
      if (!out.empty()) pending_space = true;
      prev_alnum = false;
      continue;
    }
    bool digit = is_ascii_digit(c);
    // Only one of the two branches can add a space, so a separator between a letter and a digit
    // does not give two.
    if (pending_space) {
      out += ' ';
      pending_space = false;
    } else if (prev_alnum && digit != prev_digit) {
      out += ' ';
    }
    append_lower(out, c);
    prev_alnum = true;
    prev_digit = digit;
  }
  return out;
}

// Both arguments are expected in the normal form, as nothing is normalized here. The added spaces
// make the ends of the text count as word edges, so one plain search covers the first and last
// words too.
bool auto_import_has_phrase(std::string_view text, std::string_view phrase) {
  // An empty phrase would become two spaces and be found in an empty text, so it is ruled out
  // first.
  if (phrase.empty()) return false;
  std::string t;
  t.reserve(text.size() + 2);
  t += ' ';
  t += text;
  t += ' ';
  std::string p;
  p.reserve(phrase.size() + 2);
  p += ' ';
  p += phrase;
  p += ' ';
  return t.find(p) != std::string::npos;
}

// Index 0 is the first capture group, not the whole match. subject must be the text that was
// searched. An empty result can mean an index out of range, a group that took no part or one that
// matched nothing.
std::string_view PatternMatch::group(std::string_view subject, size_t i) const {
  if (i >= groups.size() || groups[i].first == std::string_view::npos) return {};
  return subject.substr(groups[i].first, groups[i].second - groups[i].first);
}

std::vector<PatternMatch> pattern_find_all(Pattern p, std::string_view subject) {
  std::vector<PatternMatch> out;
  pcre2_code* code = compiled(p);
  MatchData m(code);
  if (!m.md) return out;
  size_t start = 0;
  while (start <= subject.size()) {
    // The whole subject goes in with an offset, not just its remainder, so that \b can still see
    // the character before start.
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                         0, m.md, nullptr);
    // A positive rc is one more than the highest group that matched. Anything else, no match or an
    // error, ends the search and keeps the matches found so far.
    if (rc <= 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
    PatternMatch pm;
    pm.start = ov[0];
    pm.end = ov[1];
    for (int g = 1; g < rc; ++g)
      pm.groups.push_back(ov[2 * g] == PCRE2_UNSET
                              ? std::pair<size_t, size_t>{std::string_view::npos, 0}
                              : std::pair<size_t, size_t>{ov[2 * g], ov[2 * g + 1]});
    // Groups past the last one that matched stay unset.
    uint32_t count = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &count);
    while (pm.groups.size() < count) pm.groups.push_back({std::string_view::npos, 0});
    out.push_back(pm);
    // Searching again from the end of an empty match would find it for ever, so the search moves
    // on by one whole character. This matters only for a pattern that can match nothing, which the
    // four above cannot.
    if (pm.end == pm.start) {
      size_t i = pm.end;
      if (i >= subject.size()) break;
      next_char(subject, i);
      start = i;
    } else {
      start = pm.end;
    }
  }
  return out;
}

// Returns the first match only. Its groups are filled up to the pattern's full count, as in
// pattern_find_all, so the same group indexes work with either function.
std::optional<PatternMatch> pattern_find(Pattern p, std::string_view subject) {
  pcre2_code* code = compiled(p);
  MatchData m(code);
  if (!m.md) return std::nullopt;
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                       m.md, nullptr);
  if (rc <= 0) return std::nullopt;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
  PatternMatch pm;
  pm.start = ov[0];
  pm.end = ov[1];
  uint32_t count = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &count);
  for (uint32_t g = 1; g <= count; ++g)
    pm.groups.push_back(static_cast<int>(g) >= rc || ov[2 * g] == PCRE2_UNSET
                            ? std::pair<size_t, size_t>{std::string_view::npos, 0}
                            : std::pair<size_t, size_t>{ov[2 * g], ov[2 * g + 1]});
  return pm;
}

// Compared with normalized words, so entries must be lower-case. Those under 4 bytes, such as
// "the" and "pdf", are already dropped by the tokenizer's length test and count only where the
// list is searched directly.
const std::vector<std::string_view> kCourseStopWords = {
    "the",           "and",          "for",          "with",       "from",
    "into",          "about",        "this",         "that",       "their",
    "your",          "will",         "what",         "when",       "which",
    "students",      "student",      "course",       "courses",    "class",
    "lecture",       "lectures",     "chapter",      "chapters",   "module",
    "modules",       "unit",         "units",        "week",       "weeks",
    "topic",         "topics",       "introduction", "intro",      "overview",
    "review",        "exam",         "exams",        "midterm",    "final",
    "quiz",          "quizzes",      "homework",     "assignment", "assignments",
    "part",          "section",      "notes",        "slides",     "basic",
    "basics",        "fundamentals", "principles",   "concepts",   "understand",
    "understanding", "able",         "apply",        "describe",   "explain",
    "identify",      "analyze",      "using",        "use",        "learn",
    "learning",      "objectives",   "outcomes",     "skills",     "lesson",
    "session",       "day",          "pdf",          "docx",       "pptx",
    "copy",          "final",        "draft",        "version",    "new"};

// A word on both lists, such as "from", does no harm: one hit is enough to drop it.
const std::vector<std::string_view> kGeneralStopWords = {
    "also",     "been",      "being",     "both",    "come",    "could",    "does",      "done",
    "each",     "even",      "ever",      "every",   "first",   "from",     "give",      "given",
    "good",     "great",     "have",      "here",    "high",    "however",  "into",      "just",
    "know",     "last",      "less",      "like",    "long",    "made",     "make",      "many",
    "more",     "most",      "much",      "must",    "need",    "next",     "once",      "only",
    "other",    "over",      "same",      "seen",    "should",  "show",     "shown",     "since",
    "some",     "such",      "take",      "than",    "them",    "then",     "there",     "these",
    "they",     "thing",     "things",    "those",   "three",   "through",  "time",      "times",
    "together", "under",     "until",     "upon",    "very",    "want",     "well",      "were",
    "where",    "while",     "within",    "without", "work",    "would",    "year",      "years",
    "after",    "again",     "against",   "along",   "among",   "another",  "around",    "because",
    "before",   "below",     "between",   "called",  "case",    "cases",    "different", "during",
    "example",  "examples",  "following", "form",    "found",   "general",  "important", "include",
    "includes", "including", "large",     "level",   "life",    "number",   "often",     "order",
    "page",     "pages",     "people",    "place",   "point",   "possible", "problem",   "problems",
    "small",    "something", "state",     "system",  "systems", "terms",    "type",      "types",
    "used",     "uses",      "value",     "ways",    "what",    "which",    "whole",     "will",
    "with",     "word",      "words",     "world",   "write",   "your",     "yours"};

bool in_list(const std::vector<std::string_view>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

TokenSet auto_import_tokenize(std::string_view text) {
  TokenSet out;
  std::string n = auto_import_normalize(text);
  // v points into n, so n must stay unchanged through the loop. emplace copies each kept word into
  // the set.
  std::string_view v = n;
  size_t pos = 0;
  while (pos <= v.size() && !v.empty()) {
    size_t sp = v.find(' ', pos);
    std::string_view w = v.substr(pos, sp == std::string_view::npos ? v.npos : sp - pos);
    // Normalization has already parted ASCII digits from letters, so the last test drops plain
    // numbers such as "2024". Length counts bytes, which lets the two-letter "éé" through.
    if (w.size() >= 4 && !in_list(kCourseStopWords, w) && !in_list(kGeneralStopWords, w) &&
        std::any_of(w.begin(), w.end(), [](char c) { return c < '0' || c > '9'; }))
      out.emplace(w);
    if (sp == std::string_view::npos) break;
    pos = sp + 1;
  }
  return out;
}

// Works on the raw name, since normalizing would remove the punctuation looked for here.
bool auto_import_is_temp_name(std::string_view name) {
  if (name.starts_with(".") || name.starts_with("~$")) return true;
  std::string lower = unicode_lower(name);
  for (auto e : kTempEndings)
    if (std::string_view(lower).ends_with(e)) return true;
  return false;
}

// One listed word is enough, so "Tax Law Syllabus.pdf" counts as personal. The extension is part
// of the searched text: "CV.pdf" is tested as "cv pdf".
bool auto_import_is_personal_name(std::string_view name) {
  std::string n = auto_import_normalize(name);
  for (auto w : kPersonalWords)
    if (auto_import_has_phrase(n, w)) return true;
  return false;
}

// The extension keeps its case. "file." gives an empty string, which differs from having no
// extension.
std::optional<std::string> name_extension(std::string_view name) {
  // The last full stop of ".." is at index 1, so without this line it would pass as a name with an
  // empty extension.
  if (name == "..") return std::nullopt;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

// Applies the same conditions as name_extension, so whenever that returns a value, stem, full stop
// and extension join up to the full name again.
std::string name_stem(std::string_view name) {
  if (name == "..") return std::string(name);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

}  // namespace orvanta::auto_import
