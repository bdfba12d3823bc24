/*
 * Checks the byte-level text helpers against tables of literal inputs and expected outputs: JSON
 * string escaping and reading back, percent and hex coding, and SipHash. In the JSON tables the
 * append calls get a buffer that already holds one character, so a call that overwrote it would
 * fail. The reader's table also pins the offset where reading stops, while the round trip and the
 * piecewise hash compare functions with each other instead of with literals.
 */
#include <gtest/gtest.h>

#include <string>

#include "pdf/base/hex.h"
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

TEST(JsonUnescape, ValuesFaultsAndWhereTheReadingStopped) {
  using F = JsonStringFault;
  // Dropping the UTF-8 check does not admit control characters: a raw newline is still refused
  // with it.
  const JsonUnescapes raw{.check_utf8 = false};
  struct Case {
    std::string text;  // the literal starts at text[1], after a byte the reading must not see
    JsonUnescapes how;
    F fault;
    size_t end;
    std::string value;  // on a fault, what was read before it
  } cases[] = {
      {R"(x"a\"\\\/\b\f\n\r\t"tail)", {}, F::None, 20, "a\"\\/\b\f\n\r\t"},
      {"x\"\\u00e9\\u20AC\\ud83d\\ude00\"",
       {},
       F::None,
       27,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"x\"\\u0000\"", {}, F::None, 9, std::string(1, '\0')},
      // Long plain runs with the stops inside and after the words read eight bytes at once.
      {"x\"abcdefghijklmnopq\\nrstuvwx\xC3\xA9yz\"",
       {},
       F::None,
       33,
       "abcdefghijklmnopq\nrstuvwx\xC3\xA9yz"},
      // The text ends inside the literal, an escape or its digits.
      {"x\"abc", {}, F::Eof, 5, "abc"},
      {"x\"ab\\", {}, F::Eof, 5, "ab"},
      {"x\"\\u00", {}, F::Eof, 6, ""},
      {"x\"\\ud83d\\ude", {}, F::Eof, 12, ""},
      {"x\"a\x01z\"", {}, F::ControlCharacter, 4, "a"},
      {"x\"a\nz\"", raw, F::ControlCharacter, 4, "a"},
      {"x\"a\\xz\"", {}, F::BadEscape, 5, "a"},
      {"x\"\\u12g4\"", {}, F::BadEscape, 7, ""},
      {"x\"\\ud83d\\u12g4\"", {}, F::BadEscape, 13, ""},
      // Surrogates: a low one alone, a high one before an escape of no low one, or before none.
      {"x\"\\udc00\"", {}, F::LoneSurrogate, 8, ""},
      {"x\"\\ud83d\\u0041\"", {}, F::LoneSurrogate, 14, ""},
      {"x\"\\ud83d\\ud83d\"", {}, F::LoneSurrogate, 14, ""},
      {"x\"\\ud83dx\"", {}, F::UnpairedHigh, 8, ""},
      {"x\"\\ud83d\\n\"", {}, F::UnpairedHigh, 8, ""},
      {"x\"\\ud83d", {}, F::UnpairedHigh, 8, ""},
      // Raw bytes: checked, a bad one stops the reading past itself; unchecked, kept as they are.
      {"x\"a\xC3\xA9\xFFz\"", {}, F::InvalidUtf8, 6, "a\xC3\xA9"},
      {"x\"\xED\xA0\x80\"", {}, F::InvalidUtf8, 3, ""},
      {"x\"\xC3", {}, F::InvalidUtf8, 3, ""},
      {"x\"a\xFF\xED\xA0\x80\x7F\"", raw, F::None, 9, "a\xFF\xED\xA0\x80\x7F"},
  };
  for (const Case& c : cases) {
    std::string out = ">";
    const JsonStringRead read = json_unescape_append(c.text, 1, out, c.how);
    EXPECT_EQ(read.fault, c.fault) << c.text;
    EXPECT_EQ(read.end, c.end) << c.text;
    // Compared on faults too: what was decoded before the fault stays in the buffer.
    EXPECT_EQ(out, ">" + c.value) << c.text;
  }
}

TEST(JsonUnescape, ReadsBackWhatTheEscapeWrites) {
  std::string all;
  for (int b = 1; b < 0x80; ++b) all += static_cast<char>(b);
  all += std::string(1, '\0') + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  // The form with in_string off is left out because it writes quotes bare, and the reader would
  // take the first one as the end.
  for (const JsonEscapes& how :
       {JsonEscapes{}, JsonEscapes{.ascii = true}, JsonEscapes{.short_controls = false}}) {
    const std::string quoted = json_quote(all, how);
    std::string out;
    const JsonStringRead read = json_unescape_append(quoted, 0, out);
    EXPECT_TRUE(read.ok());
    EXPECT_EQ(read.end, quoted.size());
    EXPECT_EQ(out, all);
  }
}

// A percent sign without two hex digits behind it is kept, and reading resumes at the very next
// byte, so %%41 gives %A.
TEST(PercentDecode, TwoHexDigitsOfEitherCaseOrTheBytesAsTheyAre) {
  const std::pair<std::string, std::string> cases[] = {
      {"a%20b%2f%2F", "a b//"},
      {"%41", "A"},
      {"%4", "%4"},
      {"%", "%"},
      {"%%41", "%A"},
      {"%zz%4g", "%zz%4g"},
      {"%C3%A9%00x", "\xC3\xA9" + std::string(1, '\0') + "x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(percent_decode(in), want) << in;
}

TEST(HexEncode, EveryByteAsTwoLowerCaseDigits) {
  // The length is passed because the bytes begin with a NUL, and the literal is split so that the
  // A is not taken as a further digit of \xff.
  EXPECT_EQ(hex_encode(std::string_view("\x00\x0f\xa0\xff"
                                        "Az",
                                        6)),
            "000fa0ff417a");
  const unsigned char digest[] = {0xde, 0xad, 0xbe, 0xef};
  EXPECT_EQ(hex_encode(digest), "deadbeef");
  EXPECT_EQ(hex_encode(std::string_view()), "");
}

TEST(SipHash, PublishedVectorAndPiecesAsOne) {
  // SipHash-2-4, 64-bit, key 00..0f, message 00..0e.
  std::string msg;
  for (int i = 0; i < 15; ++i) msg += static_cast<char>(i);
  // The key goes in as two little-endian words, so bytes 00 to 07 become 0x0706050403020100.
  SipHasher h(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, 2, 4, false);
  h.update(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  EXPECT_EQ(h.finish().lo, 0xa129ca6149be45e5ull);

  std::string text(1000, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
  const SipDigest whole = siphash13_128(3, 5, text);
  SipHasher pieces(3, 5, 1, 3, true);
  // Piece lengths run from 1 to 13 and start over, so they fall across the hash's eight-byte words
  // at changing offsets. After 988 bytes the next step is 13, and the minimum trims it to the 12
  // that are left.
  for (size_t at = 0, step = 1; at < text.size(); at += step, step = step % 13 + 1)
    pieces.update(reinterpret_cast<const uint8_t*>(text.data() + at),
                  std::min(step, text.size() - at));
  EXPECT_EQ(pieces.finish(), whole);
  EXPECT_NE(siphash13_128(3, 6, text), whole);
}

}  // namespace
}  // namespace folaria::base
