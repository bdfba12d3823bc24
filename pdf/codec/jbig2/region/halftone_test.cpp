/*
 * Builds JBIG2 streams with halftone regions, or bare segment bytes, and checks both the decoded
 * result and the exact error code. The halftone helper makes a page with one pattern dictionary
 * and one region on it. Tests then either pull out the segment and decode its gray values
 * directly, or hand the whole stream to decodes_to_page or fails_with. Since error codes are
 * compared exactly, the order of the decoder's checks matters here too.
 */
#include "pdf/codec/jbig2/region/halftone.h"

#include "pdf/codec/jbig2/segment/segment.h"
#include "testing/jbig2/decoder_checks.h"

namespace folaria::jbig2 {
namespace {

using namespace testing;
using ovtest::jbig2::StreamBuilder;

struct Built {
  StreamBuilder b;
  uint32_t npats;
};

// An empty gray list is filled with random indices below npats; a given list goes in unchanged, so
// a test can code a value that names no pattern. The seed depends on the arguments alone, so a
// failure repeats.
Built halftone(uint32_t npats, uint32_t hgw, uint32_t hgh, bool skip,
               std::vector<uint32_t> gray = {}) {
  Built out;
  out.npats = npats;
  std::mt19937 rng(npats * 7 + hgw);
  out.b.page_info(300, 200);
  std::vector<Img> pats;
  for (uint32_t i = 0; i < npats; ++i)
    pats.push_back(ovtest::jbig2::random_img(rng, 5, 4, int(20 * i % 250), false));
  uint32_t pd = out.b.pattern_dictionary(pats, 0);
  if (gray.empty())
    for (uint32_t i = 0; i < hgw * hgh; ++i) gray.push_back(rng() % npats);
  // The grid step of 5 * 256 is the pattern width in 1/256 pixel. With 67 columns the grid runs
  // past the 300-pixel region: column 61 starts at (61 * 1280 - 300) / 256, about 303, so there
  // are cells for skipping to leave out.
  out.b.halftone_region(pd, pats, 300, 200, 0, 0, 0, hgw, hgh, -300, -200, 5 * 256, 0, gray, 0,
                        skip, 0, 0);
  return out;
}

TEST(Halftone, GrayScaleVariantsGiveIdenticalValues) {
  for (bool skip : {false, true}) {
    Built h = halftone(13, 67, 41, skip);
    auto segs = jbig2_collect_segments(h.b.bytes, std::nullopt);
    ASSERT_TRUE(segs.ok());
    const Jbig2Segment* seg = nullptr;
    for (const auto& s : segs.value())
      if (s.type == Jbig2SegmentType::ImmediateHalftoneRegion) seg = &s;
    ASSERT_NE(seg, nullptr);
    auto region = jbig2_parse_halftone_region(seg->data);
    ASSERT_TRUE(region.ok());
    std::vector<std::vector<uint32_t>> results;
    // A width of 67 is 3 more than a multiple of both 4 and 8, so full groups of either size leave
    // values over in each row.
    for (auto v : {Jbig2GrayVariant::Scalar, Jbig2GrayVariant::Lanes4, Jbig2GrayVariant::Lanes8,
                   Jbig2GrayVariant::Auto}) {
      std::vector<uint8_t> cx;
      // 13 patterns need 4 planes, because 12 is 1100 in binary. No skip mask is passed even when
      // the stream was coded with one, so in that round only agreement between the variants means
      // anything.
      auto g = jbig2_gray_scale_decode(region.value(), jbig2_halftone_bpp(13), nullptr, cx, v);
      ASSERT_TRUE(g.ok());
      results.push_back(g.take());
    }
    for (size_t i = 1; i < results.size(); ++i)
      EXPECT_EQ(results[i], results[0]) << "variant " << i;
    // Four planes can express 13 to 15, so this range check has force. It is left out with
    // skipping on, where decoding without the mask may give other values.
    if (!skip) {
      uint32_t over = 0;
      for (uint32_t v : results[0]) over += v >= 13;
      EXPECT_EQ(over, 0u);
    }
    EXPECT_TRUE(decodes_to_page(h.b));
  }
}

TEST(Halftone, GrayValueWithoutPatternFails) {
  // Three patterns take two bitplanes, so the value 3 can be coded but names no pattern.
  std::vector<uint32_t> gray(20, 1);
  gray[7] = 3;
  Built h = halftone(3, 5, 4, false, gray);
  EXPECT_TRUE(fails_with(h.b.bytes, err_region(kRegionGrayValue)));
  // One pattern, one plane: any set bit fails.
  std::vector<uint32_t> one(6, 0);
  one[2] = 1;
  // jbig2_halftone_bpp gives 1 for a single pattern, not 0, so a plane is still coded and can hold
  // the value 1.
  Built h1 = halftone(1, 3, 2, false, one);
  EXPECT_TRUE(fails_with(h1.b.bytes, err_region(kRegionGrayValue)));
}

void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(x >> s));
}

TEST(Halftone, ParsingLimits) {
  // The header is 38 bytes: 17 of region information, the flags, then 8 for the grid size, 8 for
  // its origin and 4 for its vector. No coded data follows.
  auto seg = [](uint8_t flags, uint32_t hgw, uint32_t hgh) {
    std::vector<uint8_t> d(16, 0);
    d.push_back(0);
    d.push_back(flags);
    put32(d, hgw);
    put32(d, hgh);
    put32(d, 0);
    put32(d, 0);
    d.insert(d.end(), {0, 0, 0, 0});
    return d;
  };
  struct Case {
    uint8_t flags;
    uint32_t hgw, hgh;
    std::optional<Jbig2Error> want;
  };
  // 65,535 x 512 is 33,553,920 cells and passes, while one more row fails. 65,536 x 1 has few
  // cells but still fails, so the width is limited by itself.
  for (const Case& c :
       std::vector<Case>{{0, 65535, 512, std::nullopt},
                         {0, 65536, 1, err_limit(kLimitHalftoneGrid)},
                         {0, 65535, 513, err_limit(kLimitHalftoneGrid)},
                         {0x50, 1, 1, err_region(kRegionInvalidFlags)},  // HCOMBOP 5
                         {0x40, 1, 1, std::nullopt}}) {
    auto r = jbig2_parse_halftone_region(seg(c.flags, c.hgw, c.hgh));
    if (c.want) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.want);
    } else {
      EXPECT_TRUE(r.ok());
    }
  }
  auto cut = seg(0, 1, 1);
  // One byte short of the full header, which cuts the last field in half.
  cut.resize(37);
  EXPECT_EQ(jbig2_parse_halftone_region(cut).error(), kInvalid);
}

TEST(Halftone, NeedsAStoredPatternDictionary) {
  std::mt19937 rng(1);
  StreamBuilder b;
  b.page_info(40, 40);
  std::vector<Img> pats = {ovtest::jbig2::random_img(rng, 4, 4, 100, false)};
  // No pattern dictionary was added before this, so the number 0 does not lead to one.
  b.halftone_region(0, pats, 40, 40, 0, 0, 0, 2, 2, 0, 0, 1024, 0, {0, 0, 0, 0}, 0, false, 0, 0);
  EXPECT_TRUE(fails_with(b.bytes, err_segment(kSegmentNoPatternDictionary)));
}

TEST(PatternDictionary, HeaderAndSizeErrors) {
  uint64_t budget = UINT64_MAX >> 1;  // the size checks come after the work charge
  struct Case {
    std::vector<uint8_t> data;
    Jbig2Error want;
  };
  for (const Case& c : std::vector<Case>{
           {{0, 0, 4, 0, 0, 0, 0}, kInvalid},  // HDPW 0
           {{0, 4, 0, 0, 0, 0, 0}, kInvalid},  // HDPH 0
           {{0, 4, 4, 0, 0, 0}, kInvalid},     // GRAYMAX cut off
           {{0, 1, 1, 0xFF, 0xFF, 0xFF, 0xFF},
            err_limit(kLimitSizeOverflow)},                             // GRAYMAX = 0xFFFFFFFF
           {{0, 1, 1, 0, 0, 0xFF, 0xFF}, err_limit(kLimitBitmapSize)},  // collective width 65,536
       }) {
    auto r = jbig2_decode_pattern_dictionary(c.data, kStorageAllowance, budget);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want);
  }
  // These are the bytes of the GRAYMAX = 0xFFFFFFFF case above. With a budget of only 2^20 the
  // work charge fails first, which pins the order of the two checks.
  uint64_t small = 1 << 20;
  std::vector<uint8_t> all = {0, 1, 1, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(jbig2_decode_pattern_dictionary(all, kStorageAllowance, small).error(),
            err_limit(kLimitWorkBudget));
  // 8 x 8 patterns, GRAYMAX 3: pre-shifted rows of 4 x 64 x 8 words; HDPW 33 has none.
  std::vector<uint8_t> d8 = {0, 8, 8, 0, 0, 0, 3};
  auto p8 = jbig2_decode_pattern_dictionary(d8, kStorageAllowance, budget);
  ASSERT_TRUE(p8.ok());
  EXPECT_EQ(p8.value().patterns.size(), 4u);
  EXPECT_EQ(p8.value().shifted_rows.size(), 2048u);
  std::vector<uint8_t> d33 = {0, 33, 2, 0, 0, 0, 1};
  auto p33 = jbig2_decode_pattern_dictionary(d33, kStorageAllowance, budget);
  ASSERT_TRUE(p33.ok());
  EXPECT_TRUE(p33.value().shifted_rows.empty());
  // 33 columns need two 32-bit words per row.
  EXPECT_EQ(p33.value().patterns[0].stride, 2u);
}

}  // namespace
}  // namespace folaria::jbig2
