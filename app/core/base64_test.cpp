/*
 * Pins the exact fault texts of base64_decode and checks the encoders by known outputs and by
 * round trips.
 */
#include "app/core/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace orvanta {
namespace {

TEST(Base64, StrictDecodingWithTheDecodersTexts) {
  // Faulty symbols are reported as decimal byte values. In "aGl=" the three symbols hold 18 bits
  // for two bytes; 'l' is index 37 (100101), so its two spare bits are 01 instead of 00, and byte
  // 108 at offset 2 is refused.
  struct Case {
    const char* in;
    const char* out;  // nullptr: error
    const char* error = "";
  } cases[] = {
      {"", ""},
      {"aGk=", "hi"},
      {"aGVsbG8=", "hello"},
      {"aGk", nullptr, "Invalid padding"},
      {"aGk==", nullptr, "Invalid padding"},
      {"aGl=", nullptr, "Invalid last symbol 108, offset 2."},
      {"a:k=", nullptr, "Invalid symbol 58, offset 1."},
      {"aG k=", nullptr, "Invalid symbol 32, offset 2."},
      {"aG=k", nullptr, "Invalid symbol 61, offset 2."},
      {"aGVsb", nullptr, "Invalid input length: 5"},
      {"aGVsbG8gd29y#GQ=", nullptr, "Invalid symbol 35, offset 12."},
      {"aGVs\xC3\xA9G8=", nullptr, "Invalid symbol 195, offset 4."},
      {"aGVsbG8gd29ybGQ=", "hello world"},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in << ": " << r.error();
      EXPECT_EQ(*r, c.out);
      EXPECT_EQ(base64_encode(*r), c.in);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), c.error) << c.in;
    }
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  // Lengths 256, 257 and 258 leave remainders 1, 2 and 0 modulo 3, which covers two, one and no
  // padding characters. As 7 is odd, 256 successive steps of i * 7 + n reach every byte value.
  for (int n = 0; n < 3; ++n) {
    all.clear();
    for (int i = 0; i < 256 + n; ++i) all += static_cast<char>(i * 7 + n);
    auto r = base64_decode(base64_encode(all));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, all);
  }
}

TEST(Base64, UrlSafeFormHasNoPadding) {
  const std::pair<std::string, const char*> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64url_encode(in), out) << out;
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
}

}  // namespace
}  // namespace orvanta
