/*
 * Pins down which encoding the text decoder picks for given bytes, and how the label writers
 * behave where letters wrap and where limits cut in.
 */
#include "pdf/cos/text.h"

#include <gtest/gtest.h>

namespace folaria::cos {
namespace {

TEST(CosTextStrings, DecodingRules) {
  // Inputs with a zero byte pass an explicit length, since a plain literal would end at the first
  // zero. The five-byte case holds one whole UTF-16 unit, and its odd last byte is ignored.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"\xAD", "\xC2\xAD"},
      {"\xFE\xFF", ""},
      {std::string("\xFE\xFF\x00\x41\x00", 5), "A"},
      {std::string("\xFE\xFF\xFE\xFF\x00\x41", 6), "A"},
      {std::string("\xFE\xFF\x00\x41\xFE\xFF", 6), "A\xEF\xBB\xBF"},
      {std::string("\xFE\xFF\xD8\x00\x00\x41", 6),
       "\xEF\xBF\xBD"
       "A"},
      {std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6), "\xF0\x9F\x98\x80"},
      {std::string("\xFE\xFF\xDC\x00", 4), "\xEF\xBF\xBD"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE9", "\xC3\xA9"},
      {"\x1F", "\xCB\x9C"},
      {"\x80", "\xE2\x80\xA2"},
      {"\xA0", "\xE2\x82\xAC"},
      {"\x9F", "\xEF\xBF\xBD"},
      {"\xEF\xBB\xBF\xFF", "\xEF\xBF\xBD"},
      {"\xEF\xBB", "\xC3\xAF\xC2\xBB"},
      {"\xFF\xFE"
       "A",
       "\xC3\xBF\xC3\xBE"
       "A"},
      {"plain", "plain"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cos_text_string_to_utf8(in), want) << in;
}

TEST(CosPageLabels, LettersAndRomans) {
  EXPECT_EQ(page_label_letters(0, 10), "a");
  EXPECT_EQ(page_label_letters(1, 10), "a");
  EXPECT_EQ(page_label_letters(26, 10), "z");
  EXPECT_EQ(page_label_letters(27, 10), "aa");
  EXPECT_EQ(page_label_letters(52, 10), "zz");
  EXPECT_EQ(page_label_letters(53, 10), "aaa");
  EXPECT_EQ(page_label_letters(1, 0), std::nullopt);
  // This needs 1025 letters, one past the built-in cap of 1024, which applies although the caller
  // allows 2000.
  EXPECT_EQ(page_label_letters(26 * 1024 + 1, 2000), std::nullopt);
  EXPECT_EQ(page_label_letters(26 * 1024, 2000), std::string(1024, 'z'));
  EXPECT_EQ(page_label_roman(1994, 1024), "mcmxciv");
  EXPECT_EQ(page_label_roman(4000, 1024), "mmmm");
  // Zero writes no numerals, so it fits even a limit of 0, while 1 needs one character.
  EXPECT_EQ(page_label_roman(0, 0), "");
  EXPECT_EQ(page_label_roman(1, 0), std::nullopt);
  EXPECT_EQ(page_label_roman(1025000, 2000), std::nullopt);
  EXPECT_EQ(page_label_roman(1024000, 2000), std::string(1024, 'm'));
}

}  // namespace
}  // namespace folaria::cos
