// Colour conversion: single colours and whole sample rows of every kind to their exact bytes,
// the ICC records, transfer functions, packed CMYK and the CMYK estimate.
#include "pdf/interpret/colour_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pdf/interpret/icc.h"
#include "pdf/interpret/page_state.h"
#include "testing/interpret/colour_space_test_doc.h"
#include "testing/interpret/icc_test_profiles.h"

namespace folaria::interpret {
namespace {
using testing::ColourDoc;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Infinity tells the Lab route's rule apart from plain clamping: an infinite a* counts as 0, not
// as the end of the range.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Holds int because a stream prints uint8_t as a character, which would make failure messages
// unreadable.
struct Bytes3 {
  int r, g, b;
  bool operator==(const Bytes3&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Bytes3& b) {
  return o << "(" << b.r << ", " << b.g << ", " << b.b << ")";
}
// Channels are multiples of 1/255 held as floats, so the product with 255 can fall just below the
// byte; rounding recovers it where truncation could lose one.
Bytes3 bytes_of(const Rgba& c) {
  return {static_cast<int>(std::lround(c.r * 255)), static_cast<int>(std::lround(c.g * 255)),
          static_cast<int>(std::lround(c.b * 255))};
}

// A space from its PDF text; objects 20.. are helpers the texts may refer to.
ColorSpaceRef space(const std::string& text, const std::string& icc = "") {
  ColourDoc d;
  d.object(10, text);
  // An empty program leaves its three inputs on the stack, so object 20 returns them unchanged.
  d.stream(20, " /FunctionType 4 /Domain [0 1 0 1 0 1] /Range [0 1 0 1 0 1]", "{ }");
  // Object 21 inverts its input: 0.25 gives 0.75.
  d.object(21, "<< /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] /N 1 >>");
  if (!icc.empty()) d.stream(30, " /N 3", icc);
  d.open();
  static ColorSpaceCache cache;
  auto cs = color_space_from_array(d.obj(10), &cache, nullptr);
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used in
  // a function that returns one.
  EXPECT_TRUE(cs) << text;
  return cs;
}

Bytes3 convert(const ColorSpaceRef& cs, RealList c, float alpha = 1.0f, PageState* page = nullptr) {
  return bytes_of(color_to_rgba8(*cs, c, alpha, page));
}

TEST(ColorToRgba, DeviceSpaces) {
  auto rgb = space("/DeviceRGB"), gray = space("/DeviceGray"), cmyk = space("/DeviceCMYK");
  // 0.5 * 255 + 0.5 is exactly 128, so the middle channel shows that halves round up.
  Rgba c = color_to_rgba8(*rgb, {1.0f, 0.5f, 0.0f}, 1.0f, nullptr);
  EXPECT_EQ(c, (Rgba{1.0f, 128 / 255.0f, 0.0f, 1.0f}));
  // With no components nothing is written and the zeroed bytes remain, but the conversion
  // succeeds, so alpha is kept: 0.3 becomes 77 / 255.
  EXPECT_EQ(color_to_rgba8(*gray, {}, 0.3f, nullptr), (Rgba{0, 0, 0, 77 / 255.0f}));
  EXPECT_EQ(convert(rgb, {0.2f, 0.4f}), (Bytes3{51, 102, 0}));
  EXPECT_EQ(convert(rgb, {2.0f, -1.0f, kNaN}), (Bytes3{255, 0, 0}));
  // The second component is ignored, as the output has room for one pixel.
  EXPECT_EQ(convert(gray, {0.5f, 0.9f}), (Bytes3{128, 128, 128}));
  // The incomplete colour fails, and the expected alpha is 1 although 0.5 was asked for.
  EXPECT_EQ(color_to_rgba8(*cmyk, {0.1f, 0.2f, 0.3f}, 0.5f, nullptr),
            (Rgba{0, 0, 0, 1}));  // 3 of 4
  EXPECT_EQ(convert(cmyk, {0, 0, 0, 0}), (Bytes3{255, 255, 255}));
  EXPECT_EQ(convert(cmyk, {1, 1, 1, 1}), (Bytes3{0, 0, 0}));
  // Pattern spaces convert through their underlying space.
  EXPECT_EQ(convert(space("[/Pattern /DeviceRGB]"), {0, 1, 0}), (Bytes3{0, 255, 0}));
}

TEST(ColorToRgba, CalibratedAndLab) {
  struct Case {
    const char* text;
    RealList in;
    Bytes3 out;
  };
  // The Indexed case reads FF as L* 100 and each 80 as -128 + 255 * 128 / 255 = 0, so it must give
  // white. Read as plain L*, a*, b* the same table values would be almost black.
  const Case cases[] = {
      {"[/CalGray << /WhitePoint [0.9505 1 1.089] >>]", {1}, {255, 255, 255}},
      {"[/CalGray << /WhitePoint [0.9505 1 1.089] >>]", {0}, {0, 0, 0}},
      {"[/CalGray << /WhitePoint [0.9505 1 1.089] >>]", {0.5f}, {194, 194, 194}},
      {"[/CalGray << /WhitePoint [0.9505 1 1.089] >>]", {-0.5f}, {0, 0, 0}},
      {"[/CalRGB << /WhitePoint [0.9505 1 1.089] /Gamma [2.2 2.2 2.2] /Matrix [0.4124 0.2126 "
       "0.0193 0.3576 0.7152 0.1192 0.1805 0.0722 0.9505] >>]",
       {1, 1, 1},
       {255, 255, 255}},
      {"[/CalRGB << /WhitePoint [0.9505 1 1.089] /Gamma [2.2 2.2 2.2] /Matrix [0.4124 0.2126 "
       "0.0193 0.3576 0.7152 0.1192 0.1805 0.0722 0.9505] >>]",
       {1, 0, 0},
       {255, 0, 0}},
      // White (1, 1, 1) with the identity matrix is not white: the last step scales the cone
      // responses by the D65 white's X and Z.
      {"[/CalRGB << /WhitePoint [1 1 1] >>]", {1, 1, 1}, {255, 250, 255}},
      {"[/CalRGB << /WhitePoint [1 1 1] >>]", {0, 0, 0}, {0, 0, 0}},
      {"[/Lab << /WhitePoint [1 1 1] >>]", {100, 0, 0}, {255, 255, 255}},
      {"[/Lab << /WhitePoint [0.9642 1 0.8249] >>]", {50, 0, 0}, {119, 119, 119}},
      {"[/Lab << /WhitePoint [0.9642 1 0.8249] >>]", {50, kInf, 0}, {119, 119, 119}},
      // Through an Indexed space the lookup values are 0..1 over the base's ranges.
      {"[/Indexed [/Lab << /WhitePoint [1 1 1] /Range [-128 127 -128 127] >>] 0 <FF8080>]",
       {0},
       {255, 255, 255}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(convert(space(c.text), c.in), c.out) << c.text;
  }
}

TEST(ColorToRgba, IndexedSeparationDeviceN) {
  // hival 3, two entries of lookup data: indices 2 and 3 are black.
  auto ix = space("[/Indexed /DeviceRGB 3 <FF0000 00FF00>]");
  struct Case {
    float in;
    Bytes3 out;
  };
  // 1.5 rounds to entry 2, which has no data; 7.6 is held at hival 3, which has none either. -1
  // and NaN select entry 0, the red one.
  for (Case c : {Case{0, {255, 0, 0}}, Case{1, {0, 255, 0}}, Case{-1, {255, 0, 0}},
                 Case{1.5f, {0, 0, 0}}, Case{7.6f, {0, 0, 0}}, Case{kNaN, {255, 0, 0}}}) {
    EXPECT_EQ(convert(ix, {c.in}), c.out) << c.in;
  }
  // The tint function gives one value, which would fill only the red channel of DeviceRGB. Three
  // equal bytes therefore show that All bypasses both function and alternate.
  auto all = space("[/Separation /All /DeviceRGB 21 0 R]");
  EXPECT_EQ(convert(all, {0.25f}), (Bytes3{191, 191, 191}));
  auto tinted = space("[/Separation /Spot /DeviceGray 21 0 R]");
  EXPECT_EQ(convert(tinted, {0.25f}), (Bytes3{191, 191, 191}));
  auto none = space("[/Separation /None /DeviceGray 21 0 R]");
  // Tint 0 is inverted to gray 1, so the colour is still converted to white while alpha alone says
  // that nothing is painted.
  Rgba n = color_to_rgba8(*none, {0.0f}, 1.0f, nullptr);
  EXPECT_EQ(n.a, 0.0f);
  EXPECT_EQ(bytes_of(n), (Bytes3{255, 255, 255}));
  auto all_none = space("[/DeviceN [/None /None /None] /DeviceRGB 20 0 R]");
  EXPECT_EQ(color_to_rgba8(*all_none, {0.1f, 0.2f, 0.3f}, 1.0f, nullptr).a, 0.0f);
  // Without a usable tint transform: the alternate's initial colour, and the page's fallback flag.
  PageState page;
  auto untinted = space("[/Separation /Spot /DeviceCMYK]");
  // The initial DeviceCMYK colour is full black ink, so the fallback must match a direct
  // conversion of 0, 0, 0, 1.
  EXPECT_EQ(convert(untinted, {0.5f}, 1.0f, &page), convert(space("/DeviceCMYK"), {0, 0, 0, 1}));
  EXPECT_TRUE(page.colour_fallback);
  // Conversions set the flag but do not clear it, so it is reset before checking that a working
  // tint function leaves it alone.
  page.colour_fallback = false;
  EXPECT_EQ(convert(tinted, {0.5f}, 1.0f, &page), (Bytes3{128, 128, 128}));
  EXPECT_FALSE(page.colour_fallback);
}

TEST(ImageData, WholeRowsConvertAsSingleColours) {
  // DeviceN with three components: ten values are three pixels; the tenth is ignored, and the
  // bytes after what is written keep the caller's values.
  auto dn = space("[/DeviceN [/A /B /C] /DeviceRGB 20 0 R]");
  const float values[10] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 1};
  uint8_t out[12];
  // The filler 7 occurs in no expected pixel, so an untouched byte can be told from a written
  // zero.
  std::fill(std::begin(out), std::end(out), 7);
  ASSERT_TRUE(color_convert_image_data(*dn, values, out, false, nullptr));
  EXPECT_EQ(std::vector<uint8_t>(out, out + 12),
            (std::vector<uint8_t>{255, 0, 0, 0, 255, 0, 0, 0, 255, 7, 7, 7}));

  // A row of each kind gives, pixel for pixel, the bytes of the single-colour conversion.
  struct Row {
    const char* text;
    size_t n;
  };
  const Row rows[] = {
      {"[/CalRGB << /WhitePoint [0.9505 1 1.089] /Gamma [1.8 2.2 2.4] >>]", 3},
      {"[/Lab << /WhitePoint [0.9642 1 0.8249] /Range [-50 50 -60 60] >>]", 3},
      {"[/CalGray << /Gamma 2.2 >>]", 1},
      {"[/Indexed /DeviceRGB 2 <102030 405060>]", 1},
      {"/DeviceCMYK", 4},
      {"[/Separation /Spot /DeviceCMYK 22 0 R]", 1},
  };
  for (const Row& r : rows) {
    ColourDoc d;
    d.object(10, r.text);
    d.object(22, "<< /FunctionType 2 /Domain [0 1] /C0 [0 0 0 0] /C1 [0.2 0.6 0.1 0.3] /N 1 >>");
    d.open();
    auto cs = color_space_from_array(d.obj(10), nullptr, nullptr);
    ASSERT_TRUE(cs) << r.text;
    std::vector<float> row;
    for (int p = 0; p < 16; ++p)
      for (size_t c = 0; c < r.n; ++c) {
        // 7 and 16 have no common factor, so over the 16 pixels each component takes every level
        // from 0 to 1 once, in a scattered order.
        float v = static_cast<float>((p * 7 + c * 3) % 16) / 15.0f;
        // Gives L* from 0 to 100 and a*, b* from -40 to 40, inside the Range of the Lab row, so
        // its limits do not come into play.
        if (cs->kind() == ColorSpaceKind::Lab) v = c == 0 ? v * 100 : (v - 0.5f) * 80;
        // Runs through 0 to 3 against hival 2 and two filled entries: 2 has no data and 3 is
        // clamped to 2, so both must come out black.
        if (cs->kind() == ColorSpaceKind::Indexed) v = static_cast<float>(p % 4);
        row.push_back(v);
      }
    std::vector<uint8_t> bytes(16 * 3);
    // Single CMYK colours are rounded to bytes and converted by the batch function, so the row
    // takes the same route.
    if (cs->kind() == ColorSpaceKind::DeviceCMYK) {
      std::vector<uint8_t> in;
      for (float v : row) in.push_back(color_quantise(v));
      ASSERT_TRUE(color_convert_icc_batch(*cs, in, bytes));
    } else {
      ASSERT_TRUE(color_convert_image_data(*cs, row, bytes, false, nullptr)) << r.text;
    }
    for (int p = 0; p < 16; ++p) {
      RealList c;
      for (size_t k = 0; k < r.n; ++k) c.push_back(row[p * r.n + k]);
      EXPECT_EQ(convert(cs, c), (Bytes3{bytes[3 * p], bytes[3 * p + 1], bytes[3 * p + 2]}))
          << r.text << " pixel " << p;
    }
  }
}

TEST(Icc, RecordsAndConversions) {
  // The span borrows the string's bytes. A profile passed as a temporary lives until the end of
  // its statement, which covers the call that reads it.
  auto view = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  const std::string srgb = testing::srgb_profile();
  // The component count must agree with the profile, and this one has three.
  for (uint8_t n : {0, 2, 4, 5}) {
    EXPECT_FALSE(icc_transform_new(view(srgb), n)) << int(n);
  }
  EXPECT_FALSE(icc_transform_new(view("not a profile at all"), 3));
  auto rec = icc_transform_new(view(srgb), 3);
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->marked_srgb());
  EXPECT_TRUE(icc_transform_new(view(testing::marked_srgb(srgb)), 3)->marked_srgb());
  EXPECT_FALSE(rec->lab_data());
  // sRGB to sRGB: the bytes come back.
  const uint8_t in[6] = {255, 128, 0, 10, 200, 30};
  uint8_t out[6];
  ASSERT_TRUE(icc_convert_bytes(*rec, in, out));
  for (int i = 0; i < 6; ++i) {
    EXPECT_NEAR(out[i], in[i], 1) << i;
  }
  // One byte too many for a pixel. The three refusals below are an incomplete input pixel, two
  // pixels into room for one, and one pixel into four bytes.
  uint8_t four[4];
  EXPECT_FALSE(
      icc_convert_bytes(*rec, std::span<const uint8_t>(in, 5), std::span<uint8_t>(out, 3)));
  EXPECT_FALSE(
      icc_convert_bytes(*rec, std::span<const uint8_t>(in, 6), std::span<uint8_t>(four, 3)));
  EXPECT_FALSE(icc_convert_bytes(*rec, std::span<const uint8_t>(in, 3), four));

  // The built-in CMYK record: four bytes to three.
  const uint8_t cmyk[4] = {0, 0, 0, 0};
  uint8_t rgb[4];
  EXPECT_TRUE(icc_convert_bytes(builtin_cmyk_icc(), cmyk, std::span<uint8_t>(rgb, 3)));
  EXPECT_FALSE(icc_convert_bytes(builtin_cmyk_icc(), std::span<const uint8_t>(cmyk, 3),
                                 std::span<uint8_t>(rgb, 3)));
  EXPECT_FALSE(icc_convert_bytes(builtin_cmyk_icc(), cmyk, std::span<uint8_t>(rgb, 4)));
  const auto profile = builtin_cmyk_profile();
  ASSERT_GT(profile.size(), 128u);
  // An ICC header is 128 bytes long, with the data colour space signature at offset 16 and the
  // connection space at offset 20.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(profile.data()) + 16, 4), "CMYK");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(profile.data()) + 20, 4), "Lab ");

  // A Lab-data profile: L*, a*, b* go through the float route, also for single colours.
  auto lab = icc_transform_new(view(testing::lab_profile()), 3);
  ASSERT_TRUE(lab);
  EXPECT_TRUE(lab->lab_data());
  const float mid[4] = {50, 0, 0, 99};  // the trailing incomplete triple is not passed on
  uint8_t gray[3];
  // The float route accepts four values and uses the first three, unlike icc_convert_bytes, which
  // refuses an input that is not whole pixels.
  ASSERT_TRUE(icc_convert_floats(*lab, std::span<const float>(mid, 4), gray));
  EXPECT_EQ(gray[0], gray[1]);
  EXPECT_NEAR(gray[0], 119, 1);
  auto lab_space = std::make_shared<const ColorSpace>(ColorSpace{IccBasedSpace{lab, 3}});
  // Fails if color_to_rgba8 rounds to bytes first: an L* of 50 would saturate at 255 and the gray
  // would be lost.
  Bytes3 single = convert(lab_space, {50, 0, 0});
  EXPECT_EQ(single, (Bytes3{gray[0], gray[1], gray[2]}));
}

TEST(IccBasedColours, SrgbProfileKeepsTheValues) {
  auto cs = space("[/ICCBased 30 0 R]", testing::srgb_profile());
  ASSERT_EQ(cs->kind(), ColorSpaceKind::ICCBased);
  Bytes3 b = convert(cs, {1.0f, 0.5f, 0.0f});
  EXPECT_NEAR(b.r, 255, 1);
  EXPECT_NEAR(b.g, 128, 1);
  EXPECT_NEAR(b.b, 0, 1);
  // Four components do not fill whole pixels: opaque black.
  EXPECT_EQ(color_to_rgba8(*cs, {1, 1, 1, 1}, 0.5f, nullptr), (Rgba{0, 0, 0, 1}));
}

TEST(Transfer, AppliesPerChannelAndKeepsFailures) {
  ColourDoc d;
  d.object(21, "<< /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] /N 1 >>");
  // With empty C0 and C1 the function has no output value to offer, so the channel it is applied
  // to must stay as it is.
  d.object(22, "<< /FunctionType 2 /Domain [0 1] /C0 [] /C1 [] /N 1 >>");
  d.open();
  TransferFunctions invert;
  invert.single = function_from_object(d.obj(21), nullptr);
  // Alpha 0.3 comes back unchanged, as transfer functions cover only the three colour channels.
  EXPECT_EQ(gstate_transfer_apply(Rgba{0.25f, 0.5f, 1.0f, 0.3f}, invert),
            (Rgba{0.75f, 0.5f, 0.0f, 0.3f}));
  TransferFunctions empty;
  empty.single = function_from_object(d.obj(22), nullptr);
  EXPECT_EQ(gstate_transfer_apply(Rgba{0.25f, 0.5f, 1.0f, 1}, empty), (Rgba{0.25f, 0.5f, 1.0f, 1}));
  TransferFunctions four;
  four.kind = TransferFunctions::Four;
  // Blue has no function and keeps its value. The fourth entry would turn alpha 1 into 0 if it
  // were applied, so the expected alpha shows that it is not.
  four.four = {invert.single, empty.single, nullptr, invert.single};
  EXPECT_EQ(gstate_transfer_apply(Rgba{0.25f, 0.5f, 1.0f, 1}, four), (Rgba{0.75f, 0.5f, 1.0f, 1}));
}

TEST(Cmyk, PackedPixelsAndEstimate) {
  const uint8_t in[8] = {0, 0, 0, 0, 255, 255, 255, 255};
  uint8_t out[6];
  ASSERT_TRUE(color_cmyk_to_rgb_bytes(in, out));
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{255, 255, 255, 0, 0, 0}));
  // One byte more than the six that two pixels need: the sizes must match exactly, and a larger
  // buffer is refused.
  uint8_t big[7];
  EXPECT_FALSE(color_cmyk_to_rgb_bytes(in, big));
  EXPECT_FALSE(
      color_cmyk_to_rgb_bytes(std::span<const uint8_t>(in, 7), std::span<uint8_t>(out, 3)));

  auto rgb = space("/DeviceRGB");
  auto white = color_rgb_to_cmyk_estimate(*rgb, {1, 1, 1}, nullptr);
  ASSERT_TRUE(white);
  // White starts the search with no ink at all, which already matches the target, so the zeros
  // come back exact.
  EXPECT_EQ(*white, (std::array<float, 4>{0, 0, 0, 0}));
  EXPECT_FALSE(color_rgb_to_cmyk_estimate(*rgb, {kNaN, 0, 0}, nullptr));
  // Colours inside the profile's gamut come back within about one step of 1/255.
  for (RealList c :
       {RealList{0.2f, 0.5f, 0.7f}, RealList{0.8f, 0.3f, 0.3f}, RealList{0.5f, 0.5f, 0.5f}}) {
    auto est = color_rgb_to_cmyk_estimate(*rgb, c, nullptr);
    ASSERT_TRUE(est);
    EXPECT_EQ(color_rgb_to_cmyk_estimate(*rgb, c, nullptr), est);  // the memo answers the same
    uint8_t ink[4], back[3];
    // The inks are rounded to bytes before converting back, which adds an error of its own; the
    // tolerance of 4 below leaves room for it.
    for (int i = 0; i < 4; ++i) ink[i] = color_quantise((*est)[i]);
    ASSERT_TRUE(color_cmyk_to_rgb_bytes(ink, back));
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(back[i], c[i] * 255, 4) << i;
    }
  }
}

}  // namespace
}  // namespace folaria::interpret
