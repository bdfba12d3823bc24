#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "pdf/base/encoding/base64.h"
#include "pdf/base/encoding/pdfdoc.h"
#include "pdf/base/encoding/utf8.h"

namespace folaria::encoding {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, Rfc4648VectorsBothWays) {
  for (auto [plain, coded] : {std::pair<std::string_view, std::string_view>{"", ""},
                              {"f", "Zg=="},
                              {"fo", "Zm8="},
                              {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="},
                              {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"}}) {
    EXPECT_EQ(base64_encode(bytes(plain)), coded) << plain;
    EXPECT_EQ(base64_decode(coded), bytes(plain)) << coded;
  }
  std::mt19937 rng(7);
  for (size_t n = 0; n < 70; ++n) {
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    EXPECT_EQ(base64_decode(base64_encode(b)), b) << n;
  }
  EXPECT_EQ(base64_encode(std::vector<uint8_t>{0xFB, 0xFF}), "+/8=");
}

TEST(Base64, RefusesWhatNoEncoderWrites) {
  for (std::string_view bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9=", "Zg==Zg==", "Zm 9v", "Zm-v",
                               "Zm9v\n", "====", "Zm9vY==="})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Base64, AppendsToWhatIsThereAndLeavesItOnAFault) {
  std::string out = "x";
  base64_encode_append(out, "\xFB\xFF", /*url_safe=*/true, /*pad=*/false);
  EXPECT_EQ(out, "x-_8");
  EXPECT_TRUE(base64_decode_append("Zm9vYg==", out).ok());
  EXPECT_EQ(out, "x-_8foob");
  using Kind = Base64Fault::Kind;
  for (auto [text, kind, offset] :
       {std::tuple<std::string_view, Kind, size_t>{"Zm9vYmE:", Kind::Symbol, 7},
        {"Zm9vY", Kind::Length, 5},
        {"Zm9vYh==", Kind::LastSymbol, 5},
        {"Zm9vYg=", Kind::Padding, 6}}) {
    std::string kept = "y";
    const Base64Fault f = base64_decode_append(text, kept);
    EXPECT_EQ(f.kind, kind) << text;
    EXPECT_EQ(f.offset, offset) << text;
    EXPECT_EQ(kept, "y") << text;
  }
}

TEST(Utf8, DecodesScalarsAndRefusesBadSequences) {
  struct C {
    std::string_view in;
    std::optional<char32_t> first;  // the scalar utf8_next reads at 0
    size_t length;                  // bytes it consumes
  };
  for (const C& c : std::initializer_list<C>{
           {"A", U'A', 1},
           {"\xC3\xA9", U'\u00E9', 2},
           {"\xE2\x82\xAC", U'\u20AC', 3},
           {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
           {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
           {"\x80", std::nullopt, 0},                  // continuation byte first
           {"\xC0\xAF", std::nullopt, 0},              // overlong "/"
           {"\xE0\x80\xAF", std::nullopt, 0},          // overlong, three bytes
           {"\xF0\x80\x80\xAF", std::nullopt, 0},      // overlong, four bytes
           {"\xED\xA0\x80", std::nullopt, 0},          // surrogate D800
           {"\xF4\x90\x80\x80", std::nullopt, 0},      // past U+10FFFF
           {"\xF8\x88\x80\x80\x80", std::nullopt, 0},  // five-byte form
           {"\xE2\x82", std::nullopt, 0},              // truncated
           {"\xE2\x28\xA1", std::nullopt, 0},          // bad continuation
       }) {
    const auto b = bytes(c.in);
    size_t i = 0;
    EXPECT_EQ(utf8_next(b, i), c.first) << testing::PrintToString(c.in);
    EXPECT_EQ(i, c.length);
    EXPECT_EQ(utf8_valid(c.in), c.first.has_value());
    if (c.first) {
      EXPECT_EQ(utf8_from_scalars(std::u32string(1, *c.first)), c.in);
    }
  }
  // The form for text skips one byte of a bad sequence and goes on with the next.
  std::string_view mixed = "a\xC3\xA9\xE2\x82\xF0\x9F\x98\x80\xC0\xAFz";
  std::u32string got;
  for (size_t i = 0; i < mixed.size();) got += utf8_next_or_replacement(mixed, i);
  EXPECT_EQ(got, U"a\u00E9\uFFFD\uFFFD\U0001F600\uFFFD\uFFFDz");
  EXPECT_TRUE(utf8_valid(std::string_view("")));
  EXPECT_FALSE(utf8_valid(std::string_view("ok\xC3")));
}

// The lossy reading replaces each maximal ill-formed subpart with one U+FFFD: a truncated
// sequence is one unit, a byte that can never be in one is alone; and it agrees with the strict
// decoder on what is valid.
TEST(Utf8, LossyTextReplacesMaximalSubparts) {
  const std::string r = "\xEF\xBF\xBD";
  struct C {
    std::string in, out;
    size_t first_step;  // utf8_step's length at 0
    bool incomplete;    // and whether the text ended inside that step
  };
  for (const C& c : std::initializer_list<C>{
           {"plain", "plain", 1, false},
           {"\xC3\xA9", "\xC3\xA9", 2, false},
           {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 4, false},
           {"\xE2\x82", r, 2, true},
           {"\xE2\x82"
            "A",
            r + "A", 2, false},
           {"\xF0\x9F\x98"
            "A",
            r + "A", 3, false},
           {"\xE0\x80\xAF", r + r + r, 1, false},  // overlong: E0 allows A0..BF next
           {"\xED\xA0\x80", r + r + r, 1, false},  // surrogate
           {"\xF4\x90\x80\x80", r + r + r + r, 1, false},
           {"\xFF"
            "a\x80",
            r + "a" + r, 1, false},
       }) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
    const Utf8Step st = utf8_step(c.in, 0);
    EXPECT_EQ(st.length, c.first_step) << testing::PrintToString(c.in);
    EXPECT_EQ(st.incomplete, c.incomplete) << testing::PrintToString(c.in);
    EXPECT_EQ(utf8_valid(std::string_view(c.in)), c.in == c.out);
  }
}

TEST(PdfDoc, OneTableBothWays) {
  for (auto [byte, c] : {std::pair<uint8_t, char32_t>{0x41, U'A'},
                         {0x18, 0x02D8},
                         {0x1F, 0x02DC},
                         {0x80, 0x2022},
                         {0x8D, 0x201C},
                         {0x9E, 0x017E},
                         {0xA0, 0x20AC},
                         {0xE9, 0x00E9},
                         {0x00, 0x0000}})
    EXPECT_EQ(pdfdoc_to_unicode(byte), c) << int(byte);
  for (int b = 0; b < 256; ++b) {
    if (b == 0x9F) continue;
    EXPECT_EQ(pdfdoc_from_unicode(pdfdoc_to_unicode(uint8_t(b))), uint8_t(b)) << b;
  }
  // 0x9F has no character, and the characters it does not have have no byte.
  EXPECT_EQ(pdfdoc_to_unicode(0x9F), char32_t(0xFFFD));
  for (char32_t c : {char32_t(0xFFFD), char32_t(0x0080), char32_t(0x009F), char32_t(0x2023)})
    EXPECT_FALSE(pdfdoc_from_unicode(c)) << uint32_t(c);
}

}  // namespace
}  // namespace folaria::encoding
