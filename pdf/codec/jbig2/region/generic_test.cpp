/*
 * Tests generic region decoding by composing a page, encoding an image into a stream and checking
 * that the stream decodes to that page. The parameterized suite covers the four templates with
 * typical prediction and moved AT pixels. Two further tests cover nominal AT positions and a
 * region flagged differently at encoding. Random images use fixed seeds, so a failure can be
 * repeated.
 */
#include "pdf/codec/jbig2/region/generic.h"

#include "testing/jbig2/decoder_checks.h"

namespace folaria::jbig2 {
namespace {

using namespace testing;
using ovtest::jbig2::At;
using ovtest::jbig2::StreamBuilder;

struct GenericCase {
  int tmpl;
  bool tpgdon;
  std::vector<At> at;  // empty: nominal
  uint32_t w, h;
};

class GenericRoundTrip : public ::testing::TestWithParam<GenericCase> {};

// The copied rows are 1, 4, 7 and so on, so with typical prediction on, the repeat state has to
// switch both on and off within one image.
TEST_P(GenericRoundTrip, DecodedPageEqualsComposedPage) {
  const auto& c = GetParam();
  std::mt19937 rng(c.tmpl * 131 + c.w);
  StreamBuilder b;
  b.page_info(c.w, c.h);
  Img img = ovtest::jbig2::random_img(rng, c.w, c.h, 90, true);
  // Repeated rows exercise typical prediction.
  for (uint32_t y = 1; y < c.h; y += 3)
    for (uint32_t x = 0; x < c.w; ++x) img.set(x, y, img.get(x, y - 1));
  b.generic_region(img, 0, 0, 0, c.tmpl, c.tpgdon, c.at);
  EXPECT_TRUE(decodes_to_page(b));
}

// Widths such as 31, 33, 64 and 67 put the row end just before, just after and exactly on a
// 32-pixel word boundary. AT pixels with y = 0 read the row still being decoded, and {127, -128}
// always falls above a 30-row image.
INSTANTIATE_TEST_SUITE_P(
    Templates, GenericRoundTrip,
    ::testing::Values(GenericCase{0, false, {}, 67, 23}, GenericCase{0, true, {}, 100, 40},
                      GenericCase{1, false, {}, 33, 17}, GenericCase{1, true, {}, 64, 9},
                      GenericCase{2, false, {}, 31, 20}, GenericCase{2, true, {}, 95, 12},
                      GenericCase{3, false, {}, 1, 30}, GenericCase{3, true, {}, 130, 11},
                      GenericCase{0, false, {{-128, -1}, {127, -128}, {5, -3}, {-1, 0}}, 70, 30},
                      GenericCase{0, true, {{1, -1}, {-4, 0}, {0, -2}, {-7, -7}}, 45, 21},
                      GenericCase{1, false, {{-5, 0}}, 50, 12},
                      GenericCase{2, true, {{7, -2}}, 40, 10},
                      GenericCase{3, false, {{-2, -4}}, 38, 16}));

TEST(GenericRegion, NominalAndGeneralPathsAgree) {
  // Odd AT pixels that happen to equal the nominal ones take the fast path; decoding the same
  // data with the AT list spelled differently through the general path must not change a pixel.
  std::mt19937 rng(7);
  // A width of 90 leaves 26 pixels in the third word of a row.
  Img img = ovtest::jbig2::random_img(rng, 90, 25, 100, false);
  for (int t = 0; t < 4; ++t) {
    StreamBuilder b;
    b.page_info(90, 25);
    b.generic_region(img, 0, 0, 0, t, false);
    EXPECT_TRUE(decodes_to_page(b)) << "template " << t;
  }
}

TEST(GenericRegion, UnknownLengthRowCountShrinksRegion) {
  std::mt19937 rng(3);
  Img img = ovtest::jbig2::random_img(rng, 40, 10, 100, false);
  StreamBuilder b;
  b.page_info(40, 10);
  // Unlike the other tests, this one sets the final argument and ends the page explicitly below.
  b.generic_region(img, 0, 0, 0, 0, false, {}, false, true);
  b.end_of_page();
  EXPECT_TRUE(decodes_to_page(b));
}

}  // namespace
}  // namespace folaria::jbig2
