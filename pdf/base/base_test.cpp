#include <gtest/gtest.h>

#include <string>

#include "pdf/base/json_string.h"
#include "pdf/base/siphash.h"

namespace folaria::base {
namespace {

TEST(JsonEscape, EachOptionOnTheBytesItConcerns) {
  const JsonEscapes plain{}, ascii{.ascii = true}, long_controls{.short_controls = false},
      whole_text{.ascii = true, .in_string = false};
  struct Case {
    std::string in;
    JsonEscapes how;
    std::string want;
  } cases[] = {
      {"a\"b\\c/", plain, "a\\\"b\\\\c/"},
      {"\b\f\n\r\t\x01\x1f", plain, "\\b\\f\\n\\r\\t\\u0001\\u001f"},
      {"\b\f\n\r\t\x01\x1f", long_controls, "\\u0008\\u000c\\n\\r\\t\\u0001\\u001f"},
      {"\xC3\xA9\x7F", plain, "\xC3\xA9\x7F"},
      {"\xC3\xA9\x7F", ascii, "\\u00e9\\u007f"},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", ascii, "\\u20ac\\ud83d\\ude00"},
      {"\"a\"\n\xC3\xA9", whole_text, "\"a\"\n\\u00e9"},
      // Escapes inside and after the eight-byte runs that are copied whole.
      {"abcdefghijklmnop\"qrstuvwxyz0123\n", plain, "abcdefghijklmnop\\\"qrstuvwxyz0123\\n"},
  };
  for (const Case& c : cases) {
    std::string out = "[";
    json_escape_append(out, c.in, c.how);
    EXPECT_EQ(out, "[" + c.want) << c.in;
    EXPECT_EQ(json_quote(c.in, c.how), "\"" + c.want + "\"") << c.in;
  }
}

TEST(SipHash, PublishedVectorAndPiecesAsOne) {
  // SipHash-2-4, 64-bit, key 00..0f, message 00..0e.
  std::string msg;
  for (int i = 0; i < 15; ++i) msg += static_cast<char>(i);
  SipHasher h(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, 2, 4, false);
  h.update(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  EXPECT_EQ(h.finish().lo, 0xa129ca6149be45e5ull);

  std::string text(1000, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
  const SipDigest whole = siphash13_128(3, 5, text);
  SipHasher pieces(3, 5, 1, 3, true);
  for (size_t at = 0, step = 1; at < text.size(); at += step, step = step % 13 + 1)
    pieces.update(reinterpret_cast<const uint8_t*>(text.data() + at),
                  std::min(step, text.size() - at));
  EXPECT_EQ(pieces.finish(), whole);
  EXPECT_NE(siphash13_128(3, 6, text), whole);
}

}  // namespace
}  // namespace folaria::base
