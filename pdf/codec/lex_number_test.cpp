#include "pdf/codec/lex_number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace folaria::codec {
namespace {

const uint8_t* text_bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

constexpr NumberPolicy kSyntaxLike{.max_signs = 2, .exponent = false, .dash_run = true};
constexpr NumberPolicy kCosLike{.max_signs = 1, .exponent = true, .dash_run = false};
constexpr NumberPolicy kLoaderLike{.max_signs = 1, .exponent = false, .dash_run = false};

// Where the scan stops and what it saw, under each policy the three object models use.
TEST(NumberLexing, ScanUnderPolicies) {
  struct Case {
    const char* text;
    const NumberPolicy* policy;
    size_t end;
    bool negative, point, digits;
  };
  const Case cases[] = {
      {"--5", &kSyntaxLike, 3, true, false, true},
      {"+-5", &kSyntaxLike, 3, true, false, true},
      {"---5", &kSyntaxLike, 2, true, false, false},  // never a third sign
      {"--5", &kLoaderLike, 1, true, false, false},
      {"12-34 ", &kSyntaxLike, 5, false, false, true},  // the dash run is skipped
      {"12-34 ", &kLoaderLike, 2, false, false, true},
      {"1.2.3", &kLoaderLike, 3, false, true, true},  // a second point ends the number
      {"1e5", &kCosLike, 3, false, false, true},
      {"1e5", &kLoaderLike, 1, false, false, true},
      {"5.e", &kCosLike, 2, false, true, true},  // a bare e is not part of it
      {"1.5E-3x", &kCosLike, 6, false, true, true},
      {"-.5", &kLoaderLike, 3, true, true, true},
      {".", &kLoaderLike, 1, false, true, false},
      {"+", &kLoaderLike, 1, false, false, false},
      {"e5", &kCosLike, 0, false, false, false},
  };
  for (const Case& c : cases) {
    const std::string t = c.text;
    const NumberScan r = codec_scan_number(text_bytes(t), t.size(), 0, *c.policy);
    EXPECT_EQ(r.end, c.end) << t;
    EXPECT_EQ(r.negative, c.negative) << t;
    EXPECT_EQ(r.point, c.point) << t;
    EXPECT_EQ(r.digits(), c.digits) << t;
  }
}

TEST(NumberLexing, ExactIntegers) {
  const auto i64 = [](const std::string& t) {
    return codec_number_i64(text_bytes(t),
                            codec_scan_number(text_bytes(t), t.size(), 0, kLoaderLike));
  };
  EXPECT_EQ(i64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(i64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(i64("9223372036854775808"), std::nullopt);
  EXPECT_EQ(i64("+7"), 7);
  EXPECT_EQ(i64("-"), std::nullopt);
  EXPECT_EQ(i64("12.5"), 12);  // the digits before the point
}

// The nearest binary value, and on either side of the range the decimal value's size (not the
// sign of its exponent) says whether it is infinite or zero.
TEST(NumberLexing, NearestValueAndRange) {
  const auto f64 = [](const std::string& t) {
    return codec_number_nearest<double>(text_bytes(t),
                                        codec_scan_number(text_bytes(t), t.size(), 0, kCosLike));
  };
  const auto f32 = [](const std::string& t) {
    return codec_number_nearest<float>(text_bytes(t),
                                       codec_scan_number(text_bytes(t), t.size(), 0, kLoaderLike));
  };
  EXPECT_EQ(f64("0.1"), 0.1);
  EXPECT_EQ(f64("-.5"), -0.5);
  EXPECT_EQ(f64("5."), 5.0);
  EXPECT_EQ(f64("1.5e-3"), 1.5e-3);
  EXPECT_EQ(f64("1e400"), INFINITY);
  EXPECT_EQ(f64("-1e400"), -INFINITY);
  EXPECT_EQ(f64("1e-400"), 0.0);
  EXPECT_EQ(f64("0." + std::string(400, '0') + "1"), 0.0);          // no exponent, tiny
  EXPECT_EQ(f64("1" + std::string(400, '0') + ".0e-5"), INFINITY);  // negative exponent, huge
  EXPECT_EQ(f64("0." + std::string(400, '0') + "1e5"), 0.0);        // positive exponent, tiny
  EXPECT_EQ(f32("1" + std::string(50, '0') + ".0"), INFINITY);
  EXPECT_EQ(f32("0." + std::string(50, '0') + "1"), 0.0f);
  EXPECT_EQ(f32("0.1"), 0.1f);
}

// The tolerant sum: integers while they fit, then reals; dropped digits before the point raise
// the power of ten, those after it are lost.
TEST(NumberLexing, SummedValue) {
  const auto sum = [](const std::string& t) {
    return codec_number_summed(text_bytes(t),
                               codec_scan_number(text_bytes(t), t.size(), 0, kSyntaxLike));
  };
  EXPECT_TRUE(sum("-5").is_integer);
  EXPECT_EQ(sum("-5").i, -5);
  EXPECT_EQ(sum("-9223372036854775808").i, INT64_MIN);
  EXPECT_FALSE(sum("9223372036854775808").is_integer);
  const SummedNumber twenty_nines = sum(std::string(20, '9'));
  EXPECT_FALSE(twenty_nines.is_integer);
  EXPECT_NEAR(twenty_nines.r, 1e20, 1e5);
  EXPECT_DOUBLE_EQ(sum("0.1234567890123456789012").r, 0.12345678901234567890);
  EXPECT_FALSE(sum("3.").is_integer);
  EXPECT_EQ(sum("3.25").r, 3.25);
  EXPECT_EQ(sum("1" + std::string(400, '0')).r, std::numeric_limits<double>::max());
}

}  // namespace
}  // namespace folaria::codec
