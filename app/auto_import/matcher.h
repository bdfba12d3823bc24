#pragma once
// The course matcher (which course, sure, likely or unsure) and the module matcher (which module
// of that course), built once per batch of files from the courses and the rarity weights.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/auto_import/profiles.h"
#include "app/auto_import/text_rules.h"

namespace orvanta::auto_import {

enum class Confidence : std::uint8_t { Sure = 0, Likely = 1, Unsure = 2 };
const char* confidence_text(Confidence c);

struct CourseMatcher {
  std::vector<std::vector<std::string>> code_variants;
  std::vector<std::string> titles;
  std::vector<std::vector<std::string>> title_keywords;
  std::vector<std::optional<std::string>> code_prefixes;
  std::vector<std::vector<std::string>> instructor_surnames;
  std::vector<TokenSet> course_terms;
  std::vector<float> course_norms;
  std::vector<std::vector<TokenSet>> module_title_terms;
  std::vector<std::vector<TokenSet>> module_terms;
  const std::vector<CourseIn>* course_list = nullptr;
  IdfWeights term_weights;

  float weight(const std::string& term) const;
  float norm(const TokenSet& set) const;
};

struct CourseScore {
  float score = 0, similarity = 0;
  bool name_hit = false;
};
struct CourseMatch {
  size_t course = 0;
  std::optional<size_t> module;
  Confidence confidence = Confidence::Unsure;
};
struct ModuleChoice {
  size_t module = 0;
  bool confident = false;
};

// The course list is borrowed and must outlive the matcher.
CourseMatcher auto_import_build_matcher(const std::vector<CourseIn>& courses,
                                        const std::vector<std::optional<std::string>>& syllabus,
                                        IdfWeights weights);
CourseScore auto_import_rate_course(const CourseMatcher& m, size_t course, std::string_view name,
                                    std::string_view text, float query_norm,
                                    const TokenSet& tokens);
std::optional<CourseMatch> auto_import_score_course(const CourseMatcher& m, std::string_view name,
                                                    std::string_view text);
std::optional<CourseMatch> auto_import_loose_match(const CourseMatcher& m, std::string_view name,
                                                   std::string_view text);

std::optional<std::pair<size_t, size_t>> auto_import_find_module_title(
    const std::vector<CourseIn>& courses, std::string_view text);
float auto_import_module_title_overlap(const CourseMatcher& m, size_t course, size_t module,
                                       const TokenSet& tokens);
std::optional<ModuleChoice> auto_import_match_module(const CourseMatcher& m, size_t course,
                                                     std::string_view name, const TokenSet& tokens);

// The union of the token sets of a name and a text.
TokenSet file_tokens(std::string_view name, std::string_view text);

}  // namespace orvanta::auto_import
