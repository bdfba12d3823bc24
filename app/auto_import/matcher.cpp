/*
 * Decides which course, and which module of it, a file belongs to, from its name and text.
 * auto_import_build_matcher prepares phrases, term sets and norms per course once, and the scoring
 * functions then only read them. Scoring tries a module title in the name first, then rates every
 * course by phrase hits plus weighted term similarity, and finally picks a module within the best
 * course. The loose match runs the strict one first and accepts weaker evidence only when that
 * gives no module. The matcher points to the course list instead of copying it, so the list must
 * outlive it unchanged.
 */
#include "app/auto_import/matcher.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace orvanta::auto_import {
namespace {

// Words that course paperwork has in common whatever the subject. They are taken out of module
// texts and syllabuses only; titles and objectives keep them.
const std::vector<std::string_view> kBoilerplate = {
    "grade",          "grades",        "grading",   "graded",     "points",       "point",
    "percent",        "attendance",    "absence",   "absences",   "policy",       "policies",
    "office",         "hours",         "email",     "university", "college",      "department",
    "instructor",     "professor",     "required",  "textbook",   "textbooks",    "edition",
    "late",           "submission",    "submit",    "submitted",  "deadline",     "deadlines",
    "academic",       "integrity",     "honesty",   "misconduct", "disability",   "disabilities",
    "accommodations", "accommodation", "services",  "canvas",     "moodle",       "blackboard",
    "online",         "campus",        "semester",  "term",       "spring",       "summer",
    "fall",           "winter",        "credit",    "credits",    "prerequisite", "prerequisites",
    "corequisite",    "schedule",      "tentative", "syllabus",   "monday",       "tuesday",
    "wednesday",      "thursday",      "friday",    "saturday",   "sunday",       "january",
    "february",       "march",         "april",     "june",       "july",         "august",
    "september",      "october",       "november",  "december",   "room",         "building",
    "phone",          "website",       "contact",   "please",     "expected",     "expectations",
    "participation",  "materials",     "material",  "reading",    "readings",     "access",
    "available",      "information",   "resources", "support",    "center",       "student",
    "success",        "tests",         "test",      "exams",      "letter",       "total",
    "weight",         "makeup",        "excused",   "class",      "classes",      "meeting",
    "meetings",       "course",        "semester",  "week"};
// Left out of the title keywords, since one keyword in a file name already earns 0.3. The full
// title phrase still contains them.
const std::vector<std::string_view> kGenericTitleWords = {
    "survey", "honors", "general", "applied", "semester", "advanced", "principles", "elementary"};
const std::vector<std::string_view> kNotASurname = {"phd", "tba", "prof", "staff", "professor"};

// Two spaces in a row give an empty word between them, while an empty string gives no words. The
// results are views into s, which must stay alive as long as they do.
std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> out;
  if (s.empty()) return out;
  size_t pos = 0;
  for (;;) {
    size_t sp = s.find(' ', pos);
    out.push_back(s.substr(pos, sp == s.npos ? s.npos : sp - pos));
    if (sp == s.npos) break;
    pos = sp + 1;
  }
  return out;
}

std::string no_spaces(std::string_view s) {
  std::string out(s);
  std::erase(out, ' ');
  return out;
}

TokenSet without_boilerplate(TokenSet s) {
  for (auto it = s.begin(); it != s.end();)
    it = in_list(kBoilerplate, *it) ? s.erase(it) : std::next(it);
  return s;
}

// False for an empty word. The test goes by code point, so accented and non-Latin letters count
// too.
bool all_letters(std::string_view w) {
  size_t i = 0;
  while (i < w.size()) {
    char32_t c = next_char(w, i);
    bool letter = (c < 0x80) ? ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
                             : (c >= 0xAA && is_unicode_alphabetic(c));
    if (!letter) return false;
  }
  return !w.empty();
}

// Carries the index because sorting loses the course's place in the list.
struct Ranked {
  size_t course;
  CourseScore score;
};

// Ratings of every course, best first; ties keep list order.
std::vector<Ranked> rank_courses(const CourseMatcher& m, std::string_view name,
                                 std::string_view text, const TokenSet& tokens,
                                 std::string* normal_text = nullptr) {
  // Name, text and norm are worked out once here for all courses; normal_text hands the normalised
  // text back to a caller that needs it again.
  std::string n = auto_import_normalize(name);
  std::string t = auto_import_normalize(text);
  float q = m.norm(tokens);
  std::vector<Ranked> r;
  for (size_t p = 0; p < m.course_list->size(); ++p)
    r.push_back({p, auto_import_rate_course(m, p, n, t, q, tokens)});
  std::stable_sort(r.begin(), r.end(),
                   [](const Ranked& a, const Ranked& b) { return a.score.score > b.score.score; });
  if (normal_text) *normal_text = std::move(t);
  return r;
}

// Unit word and number of the first unit-number match, when its digits read as a number.
std::optional<std::pair<std::string, unsigned>> unit_number(std::string_view s) {
  auto m = pattern_find(Pattern::UnitNumber, s);
  if (!m) return std::nullopt;
  std::string_view digits = m->group(s, 1);
  unsigned n = 0;
  if (digits.empty()) return std::nullopt;
  // Builds the number digit by digit: "12" gives 1, then 1 * 10 + 2 = 12.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;  // digits of another script
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return std::pair<std::string, unsigned>{unicode_lower(m->group(s, 0)), n};
}

}  // namespace

const char* confidence_text(Confidence c) {
  switch (c) {
    case Confidence::Sure:
      return "sure";
    case Confidence::Likely:
      return "likely";
    case Confidence::Unsure:
      return "unsure";
  }
  return "unsure";
}

float CourseMatcher::weight(const std::string& term) const {
  auto it = term_weights.weights.find(term);
  return it == term_weights.weights.end() ? term_weights.unseen_weight : it->second;
}

// The length of the set seen as a vector of weights: weights 3 and 4 give sqrt(9 + 16) = 5. An
// empty set gives 0, which must be ruled out before dividing by it.
float CourseMatcher::norm(const TokenSet& set) const {
  float sum = 0.0f;
  for (const auto& t : set) {
    float w = weight(t);
    sum += w * w;
  }
  return std::sqrt(sum);
}

// A term found in both name and text counts once, so repetition adds no weight.
TokenSet file_tokens(std::string_view name, std::string_view text) {
  TokenSet f = auto_import_tokenize(name);
  for (auto& t : auto_import_tokenize(text)) f.insert(t);
  return f;
}

// Every per-course vector gets exactly one element per course, empty if need be, so index p means
// the same course in all of them. The syllabus list may be shorter than the course list.
CourseMatcher auto_import_build_matcher(const std::vector<CourseIn>& courses,
                                        const std::vector<std::optional<std::string>>& syllabus,
                                        IdfWeights weights) {
  CourseMatcher m;
  m.course_list = &courses;
  m.term_weights = std::move(weights);
  for (size_t p = 0; p < courses.size(); ++p) {
    const CourseIn& c = courses[p];
    std::vector<std::string> variants;
    std::optional<std::string> prefix;
    if (c.code) {
      // A code that normalises to "bio 101" yields the variants "bio 101" and "bio101" and the
      // prefix "bio". A first word under three bytes, or one holding digits as in "bio101", gives
      // no prefix.
      std::string n = auto_import_normalize(*c.code);
      std::string joined = no_spaces(n);
      variants.push_back(n);
      if (joined != n) variants.push_back(joined);
      std::string first = n.substr(0, n.find(' '));
      if (first.size() >= 3 && all_letters(first)) prefix = first;
    }
    m.code_variants.push_back(std::move(variants));
    m.code_prefixes.push_back(std::move(prefix));
    m.titles.push_back(auto_import_normalize(c.title.value_or("")));
    std::vector<std::string> keywords;
    for (const auto& t : auto_import_tokenize(c.title.value_or("")))
      if (!in_list(kGenericTitleWords, t)) keywords.push_back(t);
    m.title_keywords.push_back(std::move(keywords));
    std::vector<std::string> surnames;
    for (const auto& ins : c.instructors) {
      // Must stay a named variable: the words below are views into it.
      const std::string normal = auto_import_normalize(ins);
      auto words = split_spaces(normal);
      std::optional<std::string_view> s;
      // Searches from the end for a word of at least three bytes, so "smith j" gives "smith". If
      // the word found is in kNotASurname, this instructor adds nothing.
      for (auto it = words.rbegin(); it != words.rend(); ++it)
        if (it->size() >= 3) {
          s = *it;
          break;
        }
      if (s && !in_list(kNotASurname, *s)) surnames.emplace_back(*s);
    }
    m.instructor_surnames.push_back(std::move(surnames));
    TokenSet terms;
    auto add = [&](const TokenSet& s) { terms.insert(s.begin(), s.end()); };
    std::vector<TokenSet> title_sets, module_sets;
    for (const auto& mod : c.modules) {
      TokenSet ts = auto_import_tokenize(mod.title);
      add(ts);
      // The module's title terms are kept twice: alone for the title overlap, and joined with its
      // text for the similarity.
      TokenSet ms = ts;
      if (mod.text) {
        TokenSet text = without_boilerplate(auto_import_tokenize(*mod.text));
        add(text);
        ms.insert(text.begin(), text.end());
      }
      title_sets.push_back(std::move(ts));
      module_sets.push_back(std::move(ms));
    }
    for (const auto& o : c.objectives) add(auto_import_tokenize(o));
    add(auto_import_tokenize(c.title.value_or("")));
    if (p < syllabus.size() && syllabus[p])
      add(without_boilerplate(auto_import_tokenize(*syllabus[p])));
    m.course_terms.push_back(std::move(terms));
    m.module_title_terms.push_back(std::move(title_sets));
    m.module_terms.push_back(std::move(module_sets));
  }
  // A term that every course has cannot tell them apart. With only one or two courses this would
  // strip too much, a single course losing all its terms, so it starts at three.
  if (courses.size() >= 3) {
    // Gathered first and erased afterwards, because the loop walks course_terms[0] and compares it
    // with the other sets while they are still whole.
    std::vector<std::string> common;
    for (const auto& t : m.course_terms[0])
      if (std::all_of(m.course_terms.begin() + 1, m.course_terms.end(),
                      [&](const TokenSet& s) { return s.count(t) > 0; }))
        common.push_back(t);
    for (auto& s : m.course_terms)
      for (const auto& t : common) s.erase(t);
  }
  // Has to follow the removal above, or the norms would include terms that can no longer match.
  for (const auto& s : m.course_terms) m.course_norms.push_back(m.norm(s));
  return m;
}

// Expects name and text already normalised and q as the norm of tokens. Phrase hits add fixed
// amounts to s, similarity adds up to 0.5, and the sum is capped at 1. name_hit records a code or
// title keyword in the file name, which later lowers the threshold.
CourseScore auto_import_rate_course(const CourseMatcher& m, size_t p, std::string_view name,
                                    std::string_view text, float q, const TokenSet& tokens) {
  CourseScore out;
  float s = 0.0f;
  const std::string name_joined = no_spaces(name);
  bool in_name = false;
  for (const auto& v : m.code_variants[p]) {
    // The second test compares without spaces and ignores word boundaries, so "bio101hw" still
    // contains the code "bio 101".
    if (auto_import_has_phrase(name, v) || name_joined.find(no_spaces(v)) != std::string::npos) {
      in_name = true;
      break;
    }
  }
  if (in_name) {
    s = 0.6f;
    out.name_hit = true;
  } else if (std::any_of(m.code_variants[p].begin(), m.code_variants[p].end(),
                         [&](const std::string& v) { return auto_import_has_phrase(text, v); })) {
    s = 0.45f;
  }
  const std::string& title = m.titles[p];
  // Only titles of several words count here; a one-word title can still score as a keyword below.
  if (title.find(' ') != std::string::npos &&
      (auto_import_has_phrase(text, title) || auto_import_has_phrase(name, title)))
    s += 0.25f;
  const auto& kws = m.title_keywords[p];
  if (std::any_of(kws.begin(), kws.end(),
                  [&](const std::string& k) { return auto_import_has_phrase(name, k); })) {
    s += 0.3f;
    out.name_hit = true;
  } else if (std::any_of(kws.begin(), kws.end(),
                         [&](const std::string& k) { return auto_import_has_phrase(text, k); })) {
    s += 0.1f;
  }
  // The weakest hint in a name, used only when neither the code nor a title keyword was found
  // there.
  if (m.code_prefixes[p] && !out.name_hit && auto_import_has_phrase(name, *m.code_prefixes[p]))
    s += 0.15f;
  const auto& sn = m.instructor_surnames[p];
  if (std::any_of(sn.begin(), sn.end(),
                  [&](const std::string& x) { return auto_import_has_phrase(text, x); }))
    s += 0.15f;
  float sim = 0.0f;
  // Cosine similarity over weighted term sets: the squared weights of shared terms divided by both
  // norms. A zero norm leaves it at 0 instead of dividing by zero.
  if (q != 0.0f && m.course_norms[p] != 0.0f) {
    float dot = 0.0f;
    for (const auto& t : m.course_terms[p])
      if (tokens.count(t)) {
        float w = m.weight(t);
        dot += w * w;
      }
    sim = dot / (q * m.course_norms[p]);
  }
  out.similarity = sim;
  // Similarity reaches its full 0.5 at 0.12. A code found only in the text (0.45) with similarity
  // 0.06 gives 0.45 + 0.25 = 0.70.
  out.score = std::min(s + std::min(sim / 0.12f, 1.0f) * 0.5f, 1.0f);
  return out;
}

std::optional<CourseMatch> auto_import_score_course(const CourseMatcher& m, std::string_view name,
                                                    std::string_view text) {
  const auto& courses = *m.course_list;
  if (courses.empty()) return std::nullopt;
  std::string n = auto_import_normalize(name);
  // A module title in the file name that points to a single course settles the matter without any
  // scoring.
  if (auto hit = auto_import_find_module_title(courses, n))
    return CourseMatch{hit->first, hit->second, Confidence::Sure};
  TokenSet f = file_tokens(name, text);
  std::string t;
  auto ranked = rank_courses(m, name, text, f, &t);
  const Ranked& best = ranked[0];
  // With a single course the runner-up counts as 0, so the margin equals the score itself.
  float second = ranked.size() > 1 ? ranked[1].score.score : 0.0f;
  float margin = best.score.score - second;
  if (best.score.score >= 0.2f && margin >= 0.1f) {
    // Looks only at the start of the text, where a document's own title tends to stand; further
    // down, other modules may merely be mentioned. The hit must also belong to the best-rated
    // course.
    std::string head(first_chars(t, 160));
    if (auto hit = auto_import_find_module_title(courses, head); hit && hit->first == best.course)
      return CourseMatch{best.course, hit->second, Confidence::Sure};
  }
  // A hit in the name needs less support: a title keyword there (0.3) is enough alone, while text
  // evidence must reach 0.45, as a code in the text does.
  float threshold = best.score.name_hit ? 0.3f : 0.45f;
  if (best.score.score < threshold) return std::nullopt;
  auto choice = auto_import_match_module(m, best.course, name, f);
  CourseMatch out{best.course, std::nullopt, Confidence::Unsure};
  if (choice) out.module = choice->module;
  // A near tie between courses, or no module, stays Unsure however high the score. The course is
  // still returned, with module empty when none was chosen.
  if (margin < 0.1f || !choice)
    out.confidence = Confidence::Unsure;
  else if (best.score.name_hit)
    out.confidence = choice->confident ? Confidence::Sure : Confidence::Likely;
  else
    out.confidence = best.score.score >= 0.6f ? Confidence::Likely : Confidence::Unsure;
  return out;
}

std::optional<CourseMatch> auto_import_loose_match(const CourseMatcher& m, std::string_view name,
                                                   std::string_view text) {
  auto strict = auto_import_score_course(m, name, text);
  if (strict && strict->module) return strict;
  if (m.course_list->empty()) return std::nullopt;
  TokenSet f = file_tokens(name, text);
  auto ranked = rank_courses(m, name, text, f);
  const Ranked& best = ranked[0];
  float second = ranked.size() > 1 ? ranked[1].score.score : 0.0f;
  float margin = best.score.score - second;
  // Drops the strict thresholds of 0.3 and 0.45 to 0.2, but still asks for a clear lead and a
  // module. What is found this way is reported as Unsure.
  if (best.score.score >= 0.2f && margin >= 0.1f)
    if (auto c = auto_import_match_module(m, best.course, name, f))
      return CourseMatch{best.course, c->module, Confidence::Unsure};
  return std::nullopt;
}

// Expects text already normalised. Gives (course, module) only when all the titles found belong to
// one course; the first module found there wins.
std::optional<std::pair<size_t, size_t>> auto_import_find_module_title(
    const std::vector<CourseIn>& courses, std::string_view text) {
  std::optional<std::pair<size_t, size_t>> answer;
  for (size_t c = 0; c < courses.size(); ++c) {
    for (size_t j = 0; j < courses[c].modules.size(); ++j) {
      std::string n = auto_import_normalize(courses[c].modules[j].title);
      auto words = split_spaces(n);
      size_t first = 0;
      // Skips leading numbers and stop words, so a title like "3 cell division" is searched for as
      // "cell division" and numbering need not agree.
      while (first < words.size() && (std::all_of(words[first].begin(), words[first].end(),
                                                  [](char ch) { return ch >= '0' && ch <= '9'; }) ||
                                      in_list(kCourseStopWords, words[first])))
        ++first;
      size_t counted = 0;
      std::string phrase;
      for (size_t k = first; k < words.size(); ++k) {
        // Short words and stop words stay in the phrase but do not count. Fewer than two telling
        // words make a title too common to identify a module.
        if (words[k].size() >= 3 && !in_list(kCourseStopWords, words[k])) ++counted;
        if (!phrase.empty()) phrase += ' ';
        phrase += words[k];
      }
      if (counted < 2) continue;
      if (!auto_import_has_phrase(text, phrase)) continue;
      if (!answer)
        answer = std::pair<size_t, size_t>{c, j};
      else if (answer->first != c)
        return std::nullopt;
    }
  }
  return answer;
}

float auto_import_module_title_overlap(const CourseMatcher& m, size_t course, size_t module,
                                       const TokenSet& tokens) {
  const TokenSet& t = m.module_title_terms[course][module];
  if (t.empty()) return 0.0f;
  size_t hit = 0;
  // The share of the title's terms found in the file: 2 of 4 give 0.5.
  for (const auto& w : t) hit += tokens.count(w);
  return static_cast<float>(hit) / static_cast<float>(t.size());
}

// Evidence is tried in order: a unit number in the name, then a clear title overlap, then term
// similarity. The flag in the result says whether the choice is confident, which
// auto_import_score_course needs for Sure.
std::optional<ModuleChoice> auto_import_match_module(const CourseMatcher& m, size_t p,
                                                     std::string_view name, const TokenSet& f) {
  const auto& modules = (*m.course_list)[p].modules;
  if (modules.empty()) return std::nullopt;
  std::vector<float> overlap;
  for (size_t j = 0; j < modules.size(); ++j)
    overlap.push_back(auto_import_module_title_overlap(m, p, j, f));
  std::vector<size_t> order(modules.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return overlap[a] > overlap[b]; });
  float top = overlap[order[0]];
  float second = order.size() > 1 ? overlap[order[1]] : 0.0f;
  std::optional<size_t> candidate;
  // Needs half of the title's terms and a lead of 0.2: 0.75 against 0.5 qualifies, 0.6 against 0.5
  // does not.
  if (top >= 0.5f && top - second >= 0.2f) candidate = order[0];
  bool strong = top >= 0.75f;

  if (auto unit = unit_number(name)) {
    const unsigned n = unit->second;
    // Only the numbers are compared, not the unit words, and the first module title with the same
    // number wins.
    for (size_t j = 0; j < modules.size(); ++j) {
      auto u = unit_number(modules[j].title);
      if (u && u->second == n) return ModuleChoice{j, true};
    }
    // Only a unit word starting with "w" is compared with the modules' week numbers.
    if (!unit->first.empty() && unit->first[0] == 'w')
      for (size_t j = 0; j < modules.size(); ++j)
        if (modules[j].week && *modules[j].week == static_cast<std::int64_t>(n))
          return ModuleChoice{j, true};
    // With no title or week to match, the number is taken as a position counted from 1: 3 means
    // index 2. A title candidate that disagrees goes first, and a number beyond the list falls
    // through to the checks below.
    if (n >= 1 && n <= modules.size()) {
      if (candidate && *candidate != n - 1) return ModuleChoice{*candidate, strong};
      return ModuleChoice{n - 1, overlap[n - 1] >= 0.5f};
    }
  }
  if (candidate) return ModuleChoice{*candidate, strong};

  // Holds the sum of squares here; the root is taken where the similarity is computed.
  float q = 0.0f;
  for (const auto& t : f) {
    float w = m.weight(t);
    q += w * w;
  }
  if (q == 0.0f) return std::nullopt;
  std::vector<float> sim(modules.size(), 0.0f);
  for (size_t j = 0; j < modules.size(); ++j) {
    float mm = 0.0f, d = 0.0f;
    for (const auto& t : m.module_terms[p][j]) {
      float w = m.weight(t);
      mm += w * w;
      if (f.count(t)) d += w * w;
    }
    sim[j] = mm == 0.0f ? 0.0f : d / (std::sqrt(mm) * std::sqrt(q));
  }
  // Restores list order first, so that equal similarities go to the earlier module and not to
  // whatever the overlap sort left in front.
  std::stable_sort(order.begin(), order.end(), [](size_t a, size_t b) { return a < b; });
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sim[a] > sim[b]; });
  float best = sim[order[0]];
  float next = order.size() > 1 ? sim[order[1]] : 0.0f;
  // The best must beat the next by 30 percent: 0.08 against 0.06 passes (0.078), against 0.07 it
  // fails (0.091). Shared vocabulary alone is not marked confident.
  if (best >= 0.06f && best >= 1.3f * next) return ModuleChoice{order[0], false};
  return std::nullopt;
}

}  // namespace orvanta::auto_import
