/*
 * Checks the matcher on small course lists made in memory: what the build step derives from the
 * courses, how one course is scored, and how the strict, module and loose matchers decide. Most
 * tests build a matcher from a local vector with equal term weights, then query it with a file
 * name and text. The matcher borrows that vector, so the vector must stay alive and unmoved while
 * the matcher is in use. Expected values are exact where one signal decides and bounds where
 * several add up.
 */
#include "app/auto_import/matcher.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orvanta::auto_import {
namespace {

// Modules get a title only. Week and text stay empty, so a test that needs them sets them on the
// result before it copies the course into a list.
CourseIn course(std::string key, std::optional<std::string> code, std::optional<std::string> title,
                std::vector<std::string> module_titles = {},
                std::vector<std::string> instructors = {}) {
  CourseIn c;
  c.key = std::move(key);
  c.code = std::move(code);
  c.title = std::move(title);
  c.instructors = std::move(instructors);
  for (auto& t : module_titles) c.modules.push_back({std::move(t), std::nullopt, std::nullopt});
  return c;
}

// Empty counts leave the weight table empty and set the unseen weight to ln 2, so no term counts
// for more than another and the scores don't depend on rarity.
IdfWeights flat() { return auto_import_idf_weights({}); }

TEST(CourseMatcherBuild, CodesPrefixesSurnames) {
  std::vector<CourseIn> cs = {
      course("a", "MATH 201", "Calculus", {}, {"Dr. Ann Lee", "John Smith Jr", "Staff", "TBA"}),
      course("b", "BIO101", std::nullopt), course("c", "CS101", "Advanced Data Structures")};
  auto m = auto_import_build_matcher(cs, {}, flat());
  // Codes are lower-cased and kept both with and without the space, whichever way the course
  // writes them: "MATH 201" and "BIO101" each give two variants, the spaced one first.
  EXPECT_EQ(m.code_variants[0], (std::vector<std::string>{"math 201", "math201"}));
  EXPECT_EQ(m.code_prefixes[0], "math");
  EXPECT_EQ(m.code_variants[1], (std::vector<std::string>{"bio 101", "bio101"}));
  EXPECT_EQ(m.code_prefixes[1], "bio");
  // The three letters of BIO101 give a prefix, the two letters of CS101 give none.
  EXPECT_FALSE(m.code_prefixes[2]);
  // Titles, suffixes and placeholders don't count as surnames: "Dr. Ann Lee" gives "lee", "John
  // Smith Jr" gives "smith", while "Staff" and "TBA" give nothing.
  EXPECT_EQ(m.instructor_surnames[0], (std::vector<std::string>{"lee", "smith"}));
  auto kw = m.title_keywords[2];
  // Sorted so that the test doesn't depend on the order in which the matcher stores keywords.
  std::sort(kw.begin(), kw.end());
  EXPECT_EQ(kw, (std::vector<std::string>{"data", "structures"}));  // "advanced" is generic
  // A course without a title still takes a slot, as an empty string, which keeps the vectors
  // aligned by course index.
  EXPECT_EQ(m.titles[1], "");
}

TEST(CourseMatcherBuild, TermsCommonToEveryCourseGoWithThreeCourses) {
  auto with = [](std::string key, std::string title) {
    return course(std::move(key), std::nullopt, std::move(title));
  };
  std::vector<CourseIn> two = {with("a", "cellular biology"), with("b", "cellular chemistry")};
  auto m2 = auto_import_build_matcher(two, {}, flat());
  // With two courses a shared word stays, although both have it. With three, the same word is
  // dropped from each course, while "physics", found in one course only, remains.
  EXPECT_TRUE(m2.course_terms[0].count("cellular"));
  std::vector<CourseIn> three = {with("a", "cellular biology"), with("b", "cellular chemistry"),
                                 with("c", "cellular physics")};
  auto m3 = auto_import_build_matcher(three, {}, flat());
  for (const auto& s : m3.course_terms) EXPECT_FALSE(s.count("cellular"));
  EXPECT_TRUE(m3.course_terms[2].count("physics"));
}

TEST(CourseMatcherRate, Table) {
  std::vector<CourseIn> cs = {course("m", "MATH 201", "Linear Algebra", {"Vectors", "Matrices"}),
                              course("h", "HIST 110", "World History", {"Empires", "Revolutions"})};
  auto m = auto_import_build_matcher(cs, {}, flat());
  // The rating expects name and text already normalized, and the norm of the token set worked out
  // by the caller. The token set itself is made from the raw name and text.
  auto rate = [&](size_t p, const std::string& name, const std::string& text) {
    auto f = file_tokens(name, text);
    return auto_import_rate_course(m, p, auto_import_normalize(name), auto_import_normalize(text),
                                   m.norm(f), f);
  };
  auto a = rate(0, "math201_hw3.pdf", "");
  // The code in the name scores 0.6 and counts as a name hit. The same code only in the text
  // scores 0.45 and doesn't.
  EXPECT_FLOAT_EQ(a.score, 0.6f);
  EXPECT_TRUE(a.name_hit);
  auto b = rate(0, "scan.pdf", "see MATH 201 notes");
  EXPECT_FLOAT_EQ(b.score, 0.45f);
  EXPECT_FALSE(b.name_hit);
  auto c = rate(0, "x.pdf", "about linear algebra");  // title phrase 0.25, keyword in text 0.1
  // A lower bound, because term similarity may add to the 0.25 and 0.1. The small margin absorbs
  // float rounding.
  EXPECT_GT(c.score, 0.35f - 1e-6f);
  auto d = rate(0, "algebra.pdf", "");  // keyword in the name
  EXPECT_TRUE(d.name_hit);
  // Code, title and module words all match here, and the total must still not pass 1.
  EXPECT_LE(rate(0, "math201 linear algebra vectors matrices.pdf", "vectors matrices").score, 1.0f);
}

TEST(CourseMatcherStrict, Answers) {
  std::vector<CourseIn> cs = {course("m", "MATH 201", "Calculus", {"Limits", "Derivatives"}),
                              course("h", "HIST 110", "Ancient Rome", {"Republic", "Empire"})};
  auto m = auto_import_build_matcher(cs, {}, flat());
  // The code in the text alone scores exactly 0.45: a match, unsure.
  auto a = auto_import_score_course(m, "notes.pdf", "MATH 201 homework");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->course, 0u);
  EXPECT_EQ(a->confidence, Confidence::Unsure);
  // Without any signal the answer is empty, not a weak guess at the first course.
  EXPECT_FALSE(auto_import_score_course(m, "notes.pdf", "nothing relevant here"));
  // The same code in two courses: a tie, the earlier course, unsure.
  std::vector<CourseIn> twins = {course("x", "CHEM 100", std::nullopt, {"Atoms"}),
                                 course("y", "CHEM 100", std::nullopt, {"Atoms"})};
  auto mt = auto_import_build_matcher(twins, {}, flat());
  auto t = auto_import_score_course(mt, "chem100 atoms.pdf", "");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->course, 0u);
  EXPECT_EQ(t->confidence, Confidence::Unsure);
  // An empty course list gives no match. The temporary list and matcher both live until the end of
  // this expression, so the borrowed pointer holds during the call.
  EXPECT_FALSE(auto_import_score_course(auto_import_build_matcher({}, {}, flat()), "a.pdf", ""));
}

TEST(CourseMatcherStrict, ModuleTitleInTheName) {
  // The file name has the module title without its "Week 3 -" part. That is enough to name both
  // course and module with the highest confidence, though the course has no code.
  std::vector<CourseIn> cs = {
      course("b", std::nullopt, "Biology", {"Week 3 - Photosynthesis and Respiration"}),
      course("c", std::nullopt, "Chemistry", {"Bonds"})};
  auto m = auto_import_build_matcher(cs, {}, flat());
  auto a = auto_import_score_course(m, "Photosynthesis and Respiration review.pdf", "");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->course, 0u);
  EXPECT_EQ(a->module, 0u);
  EXPECT_EQ(a->confidence, Confidence::Sure);
}

// A title must be distinctive to count. "Chapter 1" and the single word "Genetics" fail even when
// the text equals them, and so does "Introduction to Genetics". If two titles of one course occur
// in the text, the earlier module is returned, not the longer title. If the same title, less its
// unit label, belongs to two courses, there is no answer.
TEST(ModuleTitlePhrase, Table) {
  const struct {
    std::vector<CourseIn> courses;
    const char* text;
    std::optional<std::pair<size_t, size_t>> want;
  } cases[] = {
      {{course("a", std::nullopt, std::nullopt, {"Chapter 1"})}, "chapter 1", std::nullopt},
      {{course("a", std::nullopt, std::nullopt, {"Genetics"})}, "genetics", std::nullopt},
      {{course("a", std::nullopt, std::nullopt, {"Introduction to Genetics"})},
       "introduction to genetics",
       std::nullopt},
      {{course("a", std::nullopt, std::nullopt, {"Cell Biology", "Cell Biology Lab"})},
       "cell biology lab",
       std::pair<size_t, size_t>{0, 0}},
      {{course("a", std::nullopt, std::nullopt, {"Cell Biology"}),
        course("b", std::nullopt, std::nullopt, {"Unit 2: Cell Biology"})},
       "my cell biology notes",
       std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(auto_import_find_module_title(c.courses, c.text), c.want) << c.text;
}

TEST(ModuleChoice, Table) {
  // Three ways for a module to have a unit number: in its title, in its week field, or, in the
  // plain course, only through its place in the list.
  auto numbered = course("b", std::nullopt, "Biology",
                         {"Week 1: Cells", "Week 2: Genetics", "Week 3: Evolution"});
  auto plain = course("b", std::nullopt, "Biology", {"Cells", "Genetics", "Evolution"});
  auto weeks = plain;
  // Weeks count from 1 and module indexes from 0, so "wk2" must lead to index 1.
  for (size_t i = 0; i < 3; ++i) weeks.modules[i].week = static_cast<std::int64_t>(i + 1);
  // A number that meets a numbered title or a week field is confident. A number matched by place
  // alone is not: "Lecture 2" gives index 1 unconfirmed, and adding "genetics" confirms it. In
  // "ch2 evolution" the title word beats the number, giving index 2 instead of 1. "Lecture 7" lies
  // past the three modules and gives nothing.
  const struct {
    CourseIn c;
    const char* name;
    std::optional<size_t> module;
    bool confident;
  } cases[] = {
      {numbered, "Lecture 03 slides.pdf", 2, true},
      {weeks, "wk2 notes.docx", 1, true},
      {plain, "Lecture 2.pdf", 1, false},
      {plain, "Lecture 2 genetics.pdf", 1, true},
      {plain, "ch2 evolution.pdf", 2, true},
      {plain, "Lecture 7.pdf", std::nullopt, false},
      // A unit number in digits of another script is no unit number.
      {plain, "Lecture \xD9\xA2.pdf", std::nullopt, false},
      {numbered, "Week \xD9\xA3 notes.pdf", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The list is a named local because the matcher keeps a pointer to it.
    std::vector<CourseIn> list = {c.c};
    auto m = auto_import_build_matcher(list, {}, flat());
    auto got = auto_import_match_module(m, 0, c.name, file_tokens(c.name, ""));
    EXPECT_EQ(got.has_value(), c.module.has_value()) << c.name;
    // Reads the values only when both sides have one; the check above has already reported a
    // mismatch.
    if (got && c.module) {
      EXPECT_EQ(got->module, *c.module) << c.name;
      EXPECT_EQ(got->confident, c.confident) << c.name;
    }
  }
}

TEST(ModuleChoice, SimilarityFallbackNeedsALead) {
  // Module texts share words with the file in different measure; with flat weights the
  // similarity is the share of common words.
  auto c = course("b", std::nullopt, "Biology", {"Alpha", "Beta"});
  // The titles share no word with the file, so only these texts can decide. They must be set
  // before the course is copied into the list.
  c.modules[0].text = "mitosis meiosis spindle";
  c.modules[1].text = "mitosis enzymes catalysis";
  std::vector<CourseIn> list = {c};
  auto m = auto_import_build_matcher(list, {}, flat());
  // The first module shares three words with the file and the second only "mitosis", a clear lead.
  // The tokens come from an empty name, so "x.pdf" adds none of its own.
  auto lead = auto_import_match_module(m, 0, "x.pdf", file_tokens("", "mitosis meiosis spindle"));
  ASSERT_TRUE(lead);
  EXPECT_EQ(lead->module, 0u);
  // Similarity alone picks a module but never makes the choice confident here.
  EXPECT_FALSE(lead->confident);
  // Equal shares: no lead of 1.3 times the second.
  EXPECT_FALSE(auto_import_match_module(m, 0, "x.pdf", file_tokens("", "mitosis")));
  EXPECT_FALSE(auto_import_match_module(m, 0, "x.pdf", TokenSet{}));
}

TEST(LooseMatch, AlwaysNamesAModule) {
  // The second course has no modules, for the case at the end of the test.
  std::vector<CourseIn> cs = {course("m", "MATH 201", "Calculus", {"Limits", "Derivatives"}),
                              course("h", "HIST 110", "Ancient Rome")};
  auto m = auto_import_build_matcher(cs, {}, flat());
  // No code appears in the name: "calculus" points to the course and "limits" to its first module.
  auto l = auto_import_loose_match(m, "calculus limits.pdf", "");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->course, 0u);
  EXPECT_EQ(l->module, 0u);
  // The best course has no module to choose: no relaxed match.
  EXPECT_FALSE(auto_import_loose_match(m, "hist110 rome.pdf", ""));
}

}  // namespace
}  // namespace orvanta::auto_import
