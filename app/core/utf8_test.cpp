#include "app/core/utf8.h"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

// Each maximal ill-formed subpart becomes one U+FFFD: a truncated sequence is one unit, while a
// byte that can never start or continue a sequence is replaced on its own.
TEST(Utf8Lossy, ReplacesMaximalInvalidSequences) {
  const std::string r = "\xEF\xBF\xBD";
  struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC3", r},
      {"\xE2\x82\x41", r + "A"},
      {"\xF0\x9F\x98"
       "A",
       r + "A"},
      {"\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},
      {"\xED\xA0\x80", r + r + r},          // surrogates are not UTF-8
      {"\xC0\xAF", r + r},                  // overlong
      {"\xE0\x80\xAF", r + r + r},          // overlong
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xFF"
       "a\x80",
       r + "a" + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
  }
}

// Path bytes as the UI's text: well-formed characters stay, every other byte (and every byte of
// a character of the escaping stretch) becomes one escaping character, and the text gives the
// bytes back; names of bytes no sample leaves out never meet in one text.
TEST(PathUiText, EscapesWhatIsNotUtf8AndGivesTheBytesBack) {
  const struct {
    std::string bytes, text;
  } cases[] = {
      {"/home/u/r\xC3\xA9sum\xC3\xA9.pdf", "/home/u/r\xC3\xA9sum\xC3\xA9.pdf"},
      {"a\xE9.pdf", "a\xEE\xBF\xA9.pdf"},
      {"a\xE8.pdf", "a\xEE\xBF\xA8.pdf"},
      {"\xC3", "\xEE\xBF\x83"},                                  // truncated
      {"\xED\xA0\x80", "\xEE\xBF\xAD\xEE\xBE\xA0\xEE\xBE\x80"},  // a surrogate
      {"\xEE\xBE\x80", "\xEE\xBF\xAE\xEE\xBE\xBE\xEE\xBE\x80"},  // U+EF80 itself
      {"\xEE\xBD\xBF", "\xEE\xBD\xBF"},                          // U+EF7F, outside
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_ui_text(c.bytes), c.text) << testing::PrintToString(c.bytes);
    EXPECT_EQ(path_from_ui_text(c.text), c.bytes) << testing::PrintToString(c.bytes);
  }
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string bytes = {'x', char(a), char(b), '\xBF'};
      const std::string text = path_ui_text(bytes);
      ASSERT_TRUE(is_valid_utf8(text)) << testing::PrintToString(bytes);
      ASSERT_EQ(path_from_ui_text(text), bytes) << testing::PrintToString(bytes);
    }
  }
}

}  // namespace
}  // namespace orvanta
