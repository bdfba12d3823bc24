/*
 * Judges whether a study file looks like a course syllabus and, when the score is high enough,
 * guesses its course code and title from the file name and text. auto_import_detect reads the file
 * and hands the result to auto_import_scored_file, which runs the steps in a fixed order: score,
 * then code, then title. The code must come before the title because the title search uses it both
 * to find a line and to reject a line that merely repeats it. The guesses are heuristics over
 * phrase lists and patterns, and the functions share nothing mutable, just the constant lists at
 * the top.
 */
#include "app/auto_import/detect.h"

#include <algorithm>

#include "app/auto_import/extract.h"
#include "app/auto_import/records.h"
#include "app/auto_import/text_rules.h"
#include "app/core/utf8.h"

namespace orvanta::auto_import {
namespace {

// Looked for in the file name when it lacks "syllabus"; one match is enough and further matches
// add nothing.
const std::vector<std::string_view> kNamePhrases = {
    "course outline", "outline", "course information", "course info", "course schedule"};
const std::vector<std::string_view> kSyllabusPhrases = {"office hours",
                                                        "grading",
                                                        "grade distribution",
                                                        "grading policy",
                                                        "learning outcomes",
                                                        "learning objectives",
                                                        "course objectives",
                                                        "course description",
                                                        "required text",
                                                        "required textbook",
                                                        "textbook",
                                                        "prerequisite",
                                                        "prerequisites",
                                                        "attendance",
                                                        "academic integrity",
                                                        "academic honesty",
                                                        "academic misconduct",
                                                        "late work",
                                                        "late policy",
                                                        "late submission",
                                                        "instructor",
                                                        "course schedule",
                                                        "tentative schedule",
                                                        "final exam",
                                                        "midterm",
                                                        "credit hours",
                                                        "disability",
                                                        "accommodations",
                                                        "week 1",
                                                        "course policies",
                                                        "teaching assistant"};
// A line containing one of these is left out of the code search, since it names other courses.
// They match as substrings, so "prerequisites" is covered too.
const std::vector<std::string_view> kRequisiteWords = {"prerequisite", "corequisite",
                                                       "co-requisite", "pre-requisite"};
// Words that often stand before a number without being a course prefix, as in "ROOM 204" or "PAGE
// 112". They are checked for full and short codes alike.
const std::vector<std::string_view> kStopPrefixes = {
    "FALL", "SPRING", "SUMMER", "WINTER", "TERM",  "ROOM", "RM",    "ISBN", "PAGE", "PG",
    "PP",   "SUITE",  "BLDG",   "HALL",   "FAX",   "TEL",  "PHONE", "ZIP",  "BOX",  "UTC",
    "GMT",  "EST",    "CST",    "PST",    "CRN",   "ID",   "NO",    "NUM",  "VOL",  "ED",
    "CH",   "SEC",    "MON",    "TUE",    "WED",   "THU",  "FRI",   "SAT",  "SUN",  "AM",
    "PM",   "JAN",    "FEB",    "MAR",    "APR",   "MAY",  "JUN",   "JUL",  "AUG",  "SEP",
    "SEPT", "OCT",    "NOV",    "DEC",    "COVID", "SDG",  "ISO",   "USD",  "EXT",  "CODE"};

const std::vector<std::string_view> kLabels = {"course title", "course name", "title of course"};
// Searched as substrings of a lowercased title, so entries must be lower case, and a short entry
// also rejects longer words that contain it.
const std::vector<std::string_view> kNoiseWords = {
    "effective",  "date",        "prerequisite", "corequisite", "credit",
    "instructor", "office",      "email",        "e-mail",      "phone",
    "room",       "page",        "university",   "college of",  "community college",
    "department", "school of",   "number",       "course code", "section",
    "crn",        "division",    "campus",       "hours",       "time",
    "location",   "http",        "www.",         "moodle",      "canvas",
    "blackboard", "brightspace", "d2l",          "welcome",     "printed by",
    "site:"};
const std::vector<std::string_view> kWeakCandidateEnd = {"with", "from", "for", "and", "by", "to",
                                                         "of",   "or",   "in",  "on",  "at"};
// Differs from the list above by adding the articles: "Notes on the" passes
// auto_import_title_candidate but is turned down by auto_import_title_ending_ok.
const std::vector<std::string_view> kWeakEnding = {"a",  "an", "the", "of",  "to",
                                                   "in", "on", "and", "for", "with"};

// The returned views point into text, which must outlive them. Blank lines are kept, but a final
// newline adds no empty line: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == text.npos ? text.npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == text.npos) break;
    pos = nl + 1;
  }
  return out;
}

std::vector<std::string_view> words_of(std::string_view t) {
  std::vector<std::string_view> out;
  size_t i = 0, start = 0;
  bool in_word = false;
  while (i < t.size()) {
    // next_char moves i past the whole character, so its starting offset has to be saved first; a
    // word ends where the space begins.
    size_t at = i;
    bool space = is_unicode_space(next_char(t, i));
    if (space && in_word) {
      out.push_back(t.substr(start, at - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = at;
      in_word = true;
    }
  }
  if (in_word) out.push_back(t.substr(start));
  return out;
}

bool is_trim_char(char32_t c) {
  switch (c) {
    case '"':
    case '*':
    case ',':
    case '-':
    case '.':
    case ':':
    case '|':
    case 0x2013:
    case 0x2014:
    case 0x201C:
    case 0x201D:
      return true;
    default:
      return is_unicode_space(c);
  }
}

// True when pos is the end of s or the start of a UTF-8 character. Callers find offsets in a
// case-converted copy, whose byte length can differ from the original, so an offset may land past
// the end, where substr would throw, or in the middle of a character.
bool on_boundary(std::string_view s, size_t pos) {
  return pos <= s.size() &&
         (pos == s.size() || (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80);
}

std::string without_spaces(std::string s) {
  std::erase(s, ' ');
  return s;
}

bool has_alpha(std::string_view t) {
  size_t i = 0;
  while (i < t.size())
    if (is_unicode_alphabetic(next_char(t, i))) return true;
  return false;
}

}  // namespace

// The name gives at most 0.5 and the text at most 0.75, and the sum is capped at 1. A file named
// "syllabus" whose text has that word and three listed phrases gets 0.5 + 0.25 + 0.24 = 0.99.
float auto_import_syllabus_score(std::string_view name, std::string_view text,
                                 std::uint32_t pages) {
  if (pages > 40) return 0.0f;
  std::string n = auto_import_normalize(name);
  std::string t = auto_import_normalize(text);
  float s = 0.0f;
  if (n.find("syllabus") != std::string::npos) {
    s = 0.5f;
  } else if (std::any_of(kNamePhrases.begin(), kNamePhrases.end(),
                         [&](std::string_view p) { return auto_import_has_phrase(n, p); })) {
    s = 0.3f;
  }
  if (auto_import_has_phrase(t, "syllabus")) s += 0.25f;
  unsigned count = 0;
  for (auto p : kSyllabusPhrases)
    if (auto_import_has_phrase(t, p)) ++count;
  // Each listed phrase counts once however often it occurs. Six give 0.48; from seven on the cap
  // of 0.5 holds.
  s += std::min(static_cast<float>(count) * 0.08f, 0.5f);
  return std::min(s, 1.0f);
}

// Adds to the caller's maps, so one pair of maps can gather the name and many lines. counts holds
// the weighted total for each code, firsts its earliest position, with base placing this text
// relative to the others.
void auto_import_collect_codes(std::string_view text, unsigned weight, unsigned base,
                               std::map<std::string, unsigned>& counts,
                               std::map<std::string, unsigned>& firsts) {
  auto matches = pattern_find_all(Pattern::CourseCode, text);
  for (size_t i = 0; i < matches.size(); ++i) {
    auto prefix = matches[i].group(text, 0);
    if (in_list(kStopPrefixes, prefix)) continue;
    std::string code = std::string(prefix) + " " + std::string(matches[i].group(text, 1));
    counts[code] += weight;
    // emplace leaves an existing entry alone, so the first sighting stays, provided callers pass
    // texts in rising order of base.
    firsts.emplace(code, base + static_cast<unsigned>(i));
  }
}

// A code in the name weighs 2 and one in the text 1. One mention in the name therefore beats a
// single mention in the text and wins a 2 to 2 tie by its lower position, but three mentions in
// the text outvote it.
std::optional<std::string> auto_import_course_code(std::string_view name, std::string_view text) {
  std::map<std::string, unsigned> counts, firsts, shorts;
  std::string upper = unicode_upper(name);
  std::replace(upper.begin(), upper.end(), '_', ' ');
  auto_import_collect_codes(upper, 2, 0, counts, firsts);
  auto lines = split_lines(first_chars(text, 4000));
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string lower = unicode_lower(lines[i]);
    if (std::any_of(kRequisiteWords.begin(), kRequisiteWords.end(),
                    [&](std::string_view w) { return lower.find(w) != std::string::npos; }))
      continue;
    // Starting at 1000 ranks text after the name. The second match on the line with index 3 gets
    // 1000 + 30 + 1 = 1031.
    auto_import_collect_codes(lines[i], 1, 1000 + 10 * static_cast<unsigned>(i), counts, firsts);
    for (const auto& m : pattern_find_all(Pattern::ShortCode, lines[i])) {
      auto prefix = m.group(lines[i], 0);
      if (in_list(kStopPrefixes, prefix)) continue;
      ++shorts[std::string(prefix) + " " + std::string(m.group(lines[i], 1))];
    }
  }
  if (!counts.empty()) {
    const std::string* best = nullptr;
    for (const auto& [code, n] : counts) {
      // Both lookups use keys already present, since collecting fills the two maps together, so
      // nothing is inserted during the loop and best keeps pointing at a live key.
      if (!best || n > counts[*best] || (n == counts[*best] && firsts[code] < firsts[*best]))
        best = &code;
    }
    return *best;
  }
  const std::string* best = nullptr;
  for (const auto& [code, n] : shorts)
    if (n >= 2 && (!best || n > shorts[*best])) best = &code;
  if (best) return *best;
  return std::nullopt;
}

// Strips whole characters from both ends, so a multi-byte dash or curly quote is never split. "-
// Intro to Art: " becomes "Intro to Art"; input made up of such characters gives an empty string.
std::string auto_import_trim_title(std::string_view text) {
  size_t b = 0;
  while (b < text.size()) {
    size_t i = b;
    if (!is_trim_char(next_char(text, i))) break;
    b = i;
  }
  size_t e = text.size();
  while (e > b) {
    // Steps back over UTF-8 continuation bytes to the start of the last character before decoding
    // it.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t i = start;
    if (!is_trim_char(next_char(text, i))) break;
    e = start;
  }
  return std::string(text.substr(b, e - b));
}

// Cleans one line into a possible title, or returns nothing if it looks like something else. hint
// is the known course code, or empty to skip that comparison.
std::optional<std::string> auto_import_title_candidate(std::string_view line,
                                                       std::string_view hint) {
  std::string t = auto_import_trim_title(line);
  if (auto m = pattern_find(Pattern::CourseCode, t); m && m->start == 0) {
    std::string rest = auto_import_trim_title(std::string_view(t).substr(m->end));
    // A line holding just the code keeps it here, so that the checks below can reject it.
    if (!rest.empty()) t = rest;
  }
  {
    std::string lower = unicode_lower(t);
    // The longer phrase is tried first so that "Intro to Logic Course Syllabus" yields "Intro to
    // Logic" and not "Intro to Logic Course". A line that starts with the word leaves nothing and
    // fails the length check.
    size_t p = lower.find("course syllabus");
    if (p == std::string::npos) p = lower.find("syllabus");
    if (p != std::string::npos) {
      if (!on_boundary(t, p)) return std::nullopt;
      t = auto_import_trim_title(std::string_view(t).substr(0, p));
    }
  }
  auto words = words_of(t);
  // Spaces are ignored so that "MATH201" equals the hint "MATH 201". The lengths below are in
  // bytes, not characters.
  bool reject = (!hint.empty() && without_spaces(auto_import_normalize(t)) ==
                                      without_spaces(auto_import_normalize(hint))) ||
                (words.size() <= 2 && pattern_find(Pattern::CourseCode, t)) ||
                (words.size() < 3 && pattern_find(Pattern::ShortCode, t));
  if (reject || t.size() < 4 || t.size() > 90 || words.empty() || words.size() > 12 ||
      !has_alpha(t))
    return std::nullopt;
  std::string lower = unicode_lower(t);
  for (auto w : kNoiseWords)
    if (lower.find(w) != std::string::npos) return std::nullopt;
  // Drops a school name such as "Lakeside College" while keeping "College Algebra".
  if (std::string_view(lower).ends_with(" college")) return std::nullopt;
  if (pattern_find(Pattern::Year, t)) return std::nullopt;
  auto lw = words_of(lower);
  if (lw.empty() || in_list(kWeakCandidateEnd, lw.back())) return std::nullopt;
  return t;
}

// Extra test for lines with weaker evidence: at least two words and no dangling last word.
// Labelled lines and "syllabus for" lines skip it, so "Course Title: Calculus" can give a one-word
// title.
std::optional<std::string> auto_import_title_ending_ok(std::optional<std::string> candidate) {
  if (!candidate) return std::nullopt;
  std::string lower = unicode_lower(*candidate);
  auto w = words_of(lower);
  if (w.size() < 2 || in_list(kWeakEnding, w.back())) return std::nullopt;
  return candidate;
}

// Tries sources from strongest to weakest and returns the first candidate that passes. Only the
// first 60 non-blank lines are considered.
std::optional<std::string> auto_import_title(std::string_view text,
                                             const std::optional<std::string>& code) {
  std::vector<std::string_view> lines;
  for (auto l : split_lines(text)) {
    auto t = trim_unicode_space(l);
    if (t.empty()) continue;
    lines.push_back(t);
    if (lines.size() == 60) break;
  }
  if (lines.empty()) return std::nullopt;
  const std::string hint = code.value_or("");
  // Labelled lines: the text after the label, else one of the two lines that follow.
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string lower = unicode_lower(lines[i]);
    for (auto label : kLabels) {
      size_t p = lower.find(label);
      if (p == std::string::npos) continue;
      size_t off = p + label.size();
      if (on_boundary(lines[i], off))
        if (auto c = auto_import_title_candidate(lines[i].substr(off), hint)) return c;
      // In a form or table the value may sit below its label, so the next lines are tried when the
      // label's own line yields nothing.
      if (i + 1 < lines.size())
        if (auto c = auto_import_title_candidate(lines[i + 1], hint)) return c;
      if (i + 2 < lines.size())
        if (auto c = auto_import_title_candidate(lines[i + 2], hint)) return c;
    }
  }
  // Lines that announce the syllabus.
  for (auto line : lines) {
    std::string lower = unicode_lower(line);
    size_t p = lower.find("syllabus for ");
    if (p != std::string::npos) {
      // 13 is the length of "syllabus for " with its trailing space.
      size_t off = p + 13;
      if (on_boundary(line, off))
        if (auto c = auto_import_title_candidate(line.substr(off), hint)) return c;
      // The title would follow the phrase here, so the general rule below, which keeps the text
      // before "syllabus", is not applied to this line.
      continue;
    }
    if (lower.find("syllabus") != std::string::npos)
      if (auto c = auto_import_title_ending_ok(auto_import_title_candidate(line, hint))) return c;
  }
  // The line that carries the course code.
  if (code) {
    size_t sp = code->find(' ');
    std::string prefix = code->substr(0, sp);
    std::string number = sp == std::string::npos ? "" : code->substr(sp + 1);
    // The code is stored with a space, but the document may write it either way, "MATH 201" or
    // "MATH201".
    const std::string spaced = prefix + " " + number, joined = prefix + number;
    for (auto line : lines) {
      std::string up = unicode_upper(line);
      size_t f = up.find(spaced);
      size_t len = spaced.size();
      if (f == std::string::npos) {
        f = up.find(joined);
        len = joined.size();
      }
      if (f == std::string::npos) continue;
      // f was found in the uppercased copy. Equal byte lengths keep f + len within line; otherwise
      // the offset could not be carried over.
      if (up.size() != line.size()) continue;
      if (auto c =
              auto_import_title_ending_ok(auto_import_title_candidate(line.substr(f + len), hint)))
        return c;
    }
  }
  // Last resort: the earliest line that passes as a title.
  for (auto line : lines)
    if (auto c = auto_import_title_ending_ok(auto_import_title_candidate(line, hint))) return c;
  return std::nullopt;
}

// Of the text that names the path's own bytes: two names that differ only in bytes that are not
// UTF-8 get ids of their own (the display text shows both alike).
std::string auto_import_path_id(const std::filesystem::path& path) {
  // Keeps 16 hex digits, which is 64 bits of the hash. The id depends on the path alone, so
  // editing a file keeps its id and moving it changes it.
  return sha256_hex(path_ui_text(path.native())).substr(0, 16);
}

// Takes its arguments by value and moves them into the result. The name and path are needed for
// the score, code and id, so they must be moved out of c after those steps. Below kSyllabusScore,
// code and title are left unset.
ScannedFile auto_import_scored_file(CandidateFile c, std::string sha256, std::string text,
                                    std::uint32_t pages) {
  ScannedFile f;
  f.text = std::move(text);
  f.pages = pages;
  f.sha256 = std::move(sha256);
  f.score = auto_import_syllabus_score(c.name, f.text, f.pages);
  if (f.score >= kSyllabusScore) {
    f.code = auto_import_course_code(c.name, f.text);
    f.title = auto_import_title(f.text, f.code);
  }
  f.id = auto_import_path_id(c.path);
  f.path = std::move(c.path);
  f.name = std::move(c.name);
  f.ext = std::move(c.ext);
  f.folder = std::move(c.folder);
  f.size = c.size;
  f.modifiedMs = c.modifiedMs;
  return f;
}

// Returns nothing when the read gives no hash. hashed and stop are passed straight to the reader.
std::optional<ScannedFile> auto_import_detect(
    CandidateFile c, std::uint32_t max_pages, std::uint32_t max_bytes,
    const std::function<void(const std::string& sha256)>& hashed, const ReadStop& stop) {
  auto read = auto_import_read_study_file(c.path, c.ext, max_pages, max_bytes, hashed, stop);
  if (!read.sha256) return std::nullopt;
  // A file with a hash but no text still gets a record, with text and pages at their declared
  // defaults.
  if (!read.text) return auto_import_scored_file(std::move(c), std::move(*read.sha256));
  return auto_import_scored_file(std::move(c), std::move(*read.sha256), std::move(read.text->text),
                                 read.text->pages);
}

}  // namespace orvanta::auto_import
