/*
 * Checks the text rules through their public functions, mostly with tables of inputs and expected
 * results. The cases sit at the borders of each rule: changes between digits and letters, word
 * edges, lengths in bytes, missing extensions and bytes that are not UTF-8. No test prepares
 * anything for another, so they can run in any order.
 */
#include "app/auto_import/text_rules.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orvanta::auto_import {
namespace {

TEST(AutoImportText, NormalForm) {
  // In the last row the literal is split after \xFF because a hex escape takes every hex digit
  // that follows, and "b" is one.
  const std::pair<const char*, const char*> cases[] = {
      {"Week1_Notes (FINAL).PDF", "week 1 notes final pdf"},
      {"CS101", "cs 101"},
      {" - -- - ", ""},
      {"", ""},
      {"  Intro\t\tto   Bio  ", "intro to bio"},
      {"ÉTUDE Straße", "étude straße"},
      {"İstanbul", "i\xCC\x87stanbul"},  // full lower-case mapping: two characters
      {"x²y", "x²y"},                    // No (other number) is numeric, not an ASCII digit
      {"٣abc", "٣abc"},                  // Arabic-Indic digits are not ASCII digits: no space
      {"a\xFF"
       "b",
       "a b"},  // an invalid byte is U+FFFD, neither letter nor digit
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(auto_import_normalize(in), want) << in;
}

TEST(AutoImportText, WholeWordPhrase) {
  // The inputs are already in the normal form. "course info" is not found in "course information"
  // because the padded phrase ends in a space where the text goes on with "r".
  const struct {
    const char *text, *phrase;
    bool found;
  } cases[] = {
      {"course info", "course", true},
      {"course information", "course info", false},
      {"course info", "", false},
      {"", "", false},
      {"intro to biology", "to biology", true},
      {"biologyx", "biology", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(auto_import_has_phrase(c.text, c.phrase), c.found) << c.text << " / " << c.phrase;
}

TEST(AutoImportText, Tokens) {
  // An unordered set has no fixed order, so the tokens are sorted before they are compared.
  auto sorted = [](const TokenSet& s) {
    std::vector<std::string> v(s.begin(), s.end());
    std::sort(v.begin(), v.end());
    return v;
  };
  using V = std::vector<std::string>;
  // The normal form is "week 3 intro to the krebs cycle 2024". "week" and "intro" are stop words,
  // "3", "to" and "the" are too short, and "2024" is all digits.
  EXPECT_EQ(sorted(auto_import_tokenize("Week 3: Intro to the Krebs Cycle (2024)")),
            (V{"cycle", "krebs"}));
  EXPECT_EQ(sorted(auto_import_tokenize("cat dogs")), (V{"dogs"}));  // 3 bytes never, 4 bytes yes
  EXPECT_EQ(sorted(auto_import_tokenize("éé")), (V{"éé"}));          // length in bytes
  EXPECT_EQ(sorted(auto_import_tokenize("")), V{});
  // "the" and "of" are too short, "final" and "review" are on the course list, "these" and
  // "systems" on the general one.
  EXPECT_EQ(sorted(auto_import_tokenize("the final review of these systems")), V{});
  EXPECT_EQ(sorted(auto_import_tokenize("krebs Krebs KREBS")), (V{"krebs"}));
  EXPECT_EQ(sorted(auto_import_tokenize("12345 a1b2")), V{});  // digits, and split short words
}

TEST(AutoImportText, TemporaryAndPersonalNames) {
  // Every name goes through both tests. The last four rows hold longer forms of listed words, such
  // as "banking" and "orders", which must not count as personal.
  const struct {
    const char* name;
    bool temp, personal;
  } cases[] = {
      {".notes.pdf", true, false},
      {"~$Lecture 1.docx", true, false},
      {"Lecture 1.pdf.crdownload", true, false},
      {"slides.PPTX.part", true, false},
      {"report.partial", true, false},
      {"notes.pdf", false, false},
      {"", false, false},
      {"Bank Statement March.pdf", false, true},
      {"CV.pdf", false, true},
      {"Resume_final.docx", false, true},
      {"Flight Itinerary.pdf", false, true},
      {"W2_2023.pdf", false, true},
      {"w-2.pdf", false, true},
      {"Tax Law Syllabus.pdf", false, true},
      {"Banking Systems Lecture 3.pdf", false, false},
      {"Orders of Magnitude.pptx", false, false},
      {"Billing Basics.pdf", false, false},
      {"receipts.pdf", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auto_import_is_temp_name(c.name), c.temp) << c.name;
    EXPECT_EQ(auto_import_is_personal_name(c.name), c.personal) << c.name;
  }
}

TEST(AutoImportText, NameParts) {
  // A null ext means no extension is expected, while the empty one for "file." means an extension
  // of length zero.
  const struct {
    const char *name, *ext, *stem;
  } cases[] = {
      {"Lecture.PDF", "PDF", "Lecture"},
      {"Syllabus Fall.2024.docx", "docx", "Syllabus Fall.2024"},
      {".pdf", nullptr, ".pdf"},
      {"README", nullptr, "README"},
      {"file.", "", "file"},
      {"..", nullptr, ".."},
  };
  for (const auto& c : cases) {
    auto e = name_extension(c.name);
    EXPECT_EQ(e.has_value(), c.ext != nullptr) << c.name;
    // EXPECT_EQ does not stop the test, so a wrong has_value must not lead to reading an empty
    // optional.
    if (e && c.ext) {
      EXPECT_EQ(*e, c.ext);
    }
    EXPECT_EQ(name_stem(c.name), c.stem);
  }
}

TEST(AutoImportText, Patterns) {
  // Joins the unit word and its number, group indexes 0 and 1, with a slash; "-" stands for no
  // match.
  auto units = [](const char* s) -> std::string {
    auto m = pattern_find(Pattern::UnitNumber, s);
    if (!m) return "-";
    return std::string(m->group(s, 0)) + "/" + std::string(m->group(s, 1));
  };
  EXPECT_EQ(units("Lecture 03 slides.pdf"), "Lecture/3");
  // No match, because the underscore after 03 is a word character and leaves no word edge there.
  EXPECT_EQ(units("Lecture_03_slides.pdf"), "-");
  EXPECT_EQ(units("wk2 notes.docx"), "wk/2");
  // Here the underscore is the allowed separator, and the full stop after 2 gives the closing word
  // edge.
  EXPECT_EQ(units("ch_2.pdf"), "ch/2");
  EXPECT_EQ(units("L04.pptx"), "L/4");
  // Arabic-Indic digits match the pattern's digit class; the caller must not read them as ASCII.
  EXPECT_EQ(units("week \xD9\xA3.pdf"), "week/\xD9\xA3");
  // The two are "CS101" and "MATH-2010B"; "cs 101" is lower-case and this pattern is
  // case-sensitive.
  EXPECT_EQ(pattern_find_all(Pattern::CourseCode, "CS101 and MATH-2010B but cs 101").size(), 2u);
  EXPECT_TRUE(pattern_find(Pattern::Year, "Fall 2024"));
  EXPECT_FALSE(pattern_find(Pattern::Year, "21024"));
  // Text that is not UTF-8 never reaches a crash in the matcher.
  EXPECT_TRUE(pattern_find(Pattern::CourseCode, std::string("\xFF\xFE CS 101")));
}

TEST(AutoImportText, TrimAndCut) {
  // The white space at the ends is of one, two and three bytes, and the inner spaces stay.
  EXPECT_EQ(trim_unicode_space("\u2003 a b \u00A0\n"), "a b");
  // "é" takes bytes 1 and 2, so a limit of 2 falls inside it and the cut moves back to 1.
  EXPECT_EQ(cut_at_boundary("aé", 2), "a");
  EXPECT_EQ(cut_at_boundary("aé", 3), "aé");
  EXPECT_EQ(first_chars("héllo", 2), "hé");
  // The result is longer than the input, which only a full case mapping can give.
  EXPECT_EQ(unicode_upper("straße"), "STRASSE");
}

}  // namespace
}  // namespace orvanta::auto_import
