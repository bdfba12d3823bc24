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

}  // namespace
}  // namespace orvanta
