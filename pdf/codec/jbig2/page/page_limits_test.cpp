#include <iterator>

#include "pdf/codec/jbig2/page/page.h"
#include "testing/alloc_count/alloc_count.h"
#include "testing/jbig2/decoder_checks.h"

namespace folaria::jbig2 {
namespace {

using namespace testing;
using ovtest::jbig2::StreamBuilder;

void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(x >> s));
}

TEST(PageDecoding, PageLevelErrors) {
  std::mt19937 rng(1);
  {
    StreamBuilder b;  // no page information
    b.generic_region(ovtest::jbig2::random_img(rng, 8, 8), 0, 0, 0, 0, false);
    EXPECT_TRUE(fails_with(b.bytes, err_page(kPageNoInformation)));
    EXPECT_TRUE(fails_with({}, err_page(kPageNoInformation)));
  }
  {
    StreamBuilder b;
    b.page_info(10, 10, 0, 0xFFFFFFFFu);
    EXPECT_TRUE(fails_with(b.bytes, err_page(kPageNoHeight)));
  }
  for (auto [w, h, e] : std::vector<std::tuple<uint32_t, uint32_t, Jbig2Error>>{
           {0, 10, err_page(kPageEmpty)},
           {10, 0, err_page(kPageEmpty)},
           {65536, 1, err_limit(kLimitBitmapSize)},
           {65535, 65535, err_limit(kLimitBitmapSize)}}) {
    StreamBuilder b;
    std::vector<uint8_t> d;
    put32(d, w);
    put32(d, h);
    d.resize(19, 0);
    b.segment(48, {}, d);
    EXPECT_TRUE(fails_with(b.bytes, e)) << w << "x" << h;
  }
  {
    StreamBuilder b;
    b.segment(48, {}, std::vector<uint8_t>(18, 1));
    EXPECT_TRUE(fails_with(b.bytes, kInvalid));
  }
}

TEST(PageDecoding, StripedPageOfUnknownHeight) {
  std::mt19937 rng(2);
  StreamBuilder b;
  b.page_info(50, 200, 0, 0xFFFFFFFFu);
  b.generic_region(ovtest::jbig2::random_img(rng, 50, 100, 90, true), 0, 0, 0, 0, false);
  b.segment(50, {}, {0, 0, 0, 99});
  b.generic_region(ovtest::jbig2::random_img(rng, 50, 100, 90, true), 0, 100, 0, 1, false);
  b.segment(50, {}, {0, 0, 0, 199});
  EXPECT_TRUE(decodes_to_page(b));
}

TEST(PageDecoding, BudgetIsChargedOnceAndExhaustionFailsFast) {
  std::mt19937 rng(3);
  StreamBuilder b;
  b.page_info(64, 32);
  b.generic_region(ovtest::jbig2::random_img(rng, 40, 20, 90, true), 3, 2, 0, 0, false);
  const uint64_t page_cost = (64 + 4) * 32 + 2, region_cost = (40 + 4) * 20;
  uint64_t budget = 1'000'000;
  auto r = jbig2_decode(b.bytes, std::nullopt, budget, Jbig2OutputMode::Bytes);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(budget, 1'000'000 - page_cost - region_cost);
  // Too small for the region: Limit/8, and the whole budget is gone.
  uint64_t small = page_cost + region_cost - 1;
  auto f = jbig2_decode(b.bytes, std::nullopt, small, Jbig2OutputMode::Bytes);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error, err_limit(kLimitWorkBudget));
  EXPECT_EQ(small, 0u);
  // Too small for the page itself.
  uint64_t tiny = 10;
  EXPECT_EQ(jbig2_decode(b.bytes, std::nullopt, tiny, Jbig2OutputMode::Bytes).error,
            err_limit(kLimitWorkBudget));
  EXPECT_EQ(tiny, 0u);
  // Above the page decoder's share the caller keeps what it did not use.
  uint64_t big = 0x50000000;
  ASSERT_TRUE(jbig2_decode(b.bytes, std::nullopt, big, Jbig2OutputMode::Bytes).ok());
  EXPECT_EQ(big, 0x50000000 - page_cost - region_cost);
}

TEST(PageDecoding, HugeRegionFailsWithoutAllocating) {
  StreamBuilder b;
  b.page_info(100, 100);
  std::vector<uint8_t> d;
  put32(d, 65535);
  put32(d, 65535);
  put32(d, 0);
  put32(d, 0);
  d.push_back(0);
  d.push_back(0);
  d.insert(d.end(), {3, 0xFF, 0xFD, 0xFF, 2, 0xFE, 0xFE, 0xFE});
  b.segment(38, {}, d);
  // Its charge alone is beyond any page decoder's share.
  EXPECT_TRUE(fails_with(b.bytes, err_limit(kLimitWorkBudget), 1'000'000));
  EXPECT_TRUE(fails_with(b.bytes, err_limit(kLimitWorkBudget)));
  // A region too wide to allocate, cheap to charge.
  StreamBuilder w;
  w.page_info(100, 100);
  std::vector<uint8_t> e;
  put32(e, 65536);
  put32(e, 1);
  put32(e, 0);
  put32(e, 0);
  e.push_back(0);
  e.push_back(0);
  e.insert(e.end(), {3, 0xFF, 0xFD, 0xFF, 2, 0xFE, 0xFE, 0xFE});
  w.segment(38, {}, e);
  EXPECT_TRUE(fails_with(w.bytes, err_limit(kLimitBitmapSize)));
}

TEST(PageDecoding, StorageAllowanceBoundsStoredRegions) {
  // Each intermediate region is 65,535 x 256 pixels (524,288 words), every row typical, so it
  // decodes at once; the 33rd one exceeds the allowance.
  StreamBuilder b;
  b.page_info(16, 16);
  for (int i = 0; i < 33; ++i) {
    std::vector<uint8_t> d;
    put32(d, 65535);
    put32(d, 256);
    put32(d, 0);
    put32(d, 0);
    d.push_back(0);
    d.push_back(0x08);  // template 0, TPGDON
    d.insert(d.end(), {3, 0xFF, 0xFD, 0xFF, 2, 0xFE, 0xFE, 0xFE});
    ovtest::jbig2::MqEncoder mq;
    std::vector<uint8_t> cx(65536, 0);
    for (int row = 0; row < 256; ++row) mq.encode(cx, 0x9B25, row == 0 ? 1 : 0);
    auto coded = mq.finish();
    d.insert(d.end(), coded.begin(), coded.end());
    b.segment(36, {}, d);
  }
  EXPECT_TRUE(fails_with(b.bytes, err_limit(kLimitStorage)));
}

TEST(PageDecoding, PlacementOrderAndOutput) {
  std::mt19937 rng(4);
  {
    // A page information segment numbered after the regions still defines the page; a region at
    // x = 0xFFFFFFFB draws nothing; an end of page stops before a later region.
    StreamBuilder b;
    b.next_number = 9;
    b.page_info(30, 10);
    b.next_number = 1;
    Img img = ovtest::jbig2::random_img(rng, 10, 5, 128);
    Img far = ovtest::jbig2::random_img(rng, 10, 5, 200);
    b.generic_region(img, 2, 1, 0, 0, false);
    size_t third = b.bytes.size();
    b.generic_region(far, 0, 0, 0, 0, false);
    for (int i = 0; i < 4; ++i) b.bytes[third + 11 + 8 + size_t(i)] = i == 3 ? 0xFB : 0xFF;
    b.segment(49, {}, {});  // end of page, number 3
    b.generic_region(far, 5, 5, 0, 0, false);
    b.page = Img(30, 10);
    ovtest::jbig2::compose(b.page, img, 2, 1, 0);
    EXPECT_TRUE(decodes_to_page(b));
  }
  // Output modes: 1 x 1 set pixel, 9 x 1 all set.
  for (auto [w, mode, want] :
       std::vector<std::tuple<uint32_t, Jbig2OutputMode, std::vector<uint8_t>>>{
           {1, Jbig2OutputMode::Bytes, {0x00}},
           {9, Jbig2OutputMode::Packed, {0x00, 0x00}},
           {9, Jbig2OutputMode::Bytes, std::vector<uint8_t>(9, 0x00)}}) {
    StreamBuilder b;
    b.page_info(w, 1, 1);
    uint64_t budget = 1 << 20;
    auto r = jbig2_decode(b.bytes, std::nullopt, budget, mode);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.image->bytes, want);
    EXPECT_EQ(r.image->bits_per_pixel, mode == Jbig2OutputMode::Packed ? 1 : 8);
  }
  // Padding bits stay clear in a filled bitmap of width 33.
  auto bm = jbig2_make_bitmap(33, 2, 0, 0, true).take();
  EXPECT_EQ(bm.stride, 2u);
  EXPECT_EQ(bm.row(1)[1], 0x80000000u);
  EXPECT_TRUE(jbig2_make_bitmap(65535, 4096, 0, 0, false).ok());
  EXPECT_EQ(jbig2_make_bitmap(65535, 4097, 0, 0, false).error(), err_limit(kLimitBitmapSize));
}

TEST(PageDecoding, GlobalsAreDecodedAheadOfThePage) {
  std::mt19937 rng(5);
  StreamBuilder g;
  std::vector<std::vector<ovtest::jbig2::NewSymbol>> classes(1);
  for (int i = 0; i < 3; ++i) {
    ovtest::jbig2::NewSymbol s;
    s.bitmap = ovtest::jbig2::random_img(rng, 6, 7, 120);
    classes[0].push_back(s);
  }
  uint32_t d = g.symbol_dictionary({}, classes, {true, true, true}, {});
  StreamBuilder p;
  p.next_number = 1;
  p.dictionaries = g.dictionaries;
  p.page_info(40, 20);
  std::vector<ovtest::jbig2::Instance> inst(3);
  for (int i = 0; i < 3; ++i) inst[i].id = uint32_t(i), inst[i].s = 10 * i, inst[i].t = 5;
  p.text_region({d}, 40, 20, 0, 0, 0, inst, {});
  auto r = decode(p.bytes, 1ull << 30, &g.bytes);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(to_img(*r.image), p.page);
}

// The highest detail the decoder gives each kind (InvalidData has none).
bool known_error(const Jbig2Error& e) {
  static constexpr uint8_t kTop[] = {0,
                                     kPageEmpty,
                                     kSegmentNoPatternDictionary,
                                     kHuffmanPrefixTooLong,
                                     kRegionGrayValue,
                                     kTemplateAdaptivePixel,
                                     kSymbolInstances,
                                     kLimitBitmapSize};
  const auto k = static_cast<uint8_t>(e.kind);
  if (k >= std::size(kTop)) return false;
  return e.kind == Jbig2ErrorKind::InvalidData || e.detail <= kTop[k];
}

TEST(PageDecoding, DamagedStreamsNeverCrash) {
  // Every truncation and a sweep of single-byte changes of a mixed stream decode or fail with a
  // known error; each decode stays within its work budget, and its memory within what the
  // budget and the storage allowance permit.
  std::mt19937 rng(6);
  StreamBuilder b;
  b.page_info(80, 60);
  b.generic_region(ovtest::jbig2::random_img(rng, 40, 30, 90, true), 0, 0, 0, 0, true);
  std::vector<std::vector<ovtest::jbig2::NewSymbol>> classes(1);
  for (int i = 0; i < 3; ++i) {
    ovtest::jbig2::NewSymbol s;
    s.bitmap = ovtest::jbig2::random_img(rng, 5, 6, 120);
    classes[0].push_back(s);
  }
  uint32_t d = b.symbol_dictionary({}, classes, {true, true, true}, {});
  std::vector<ovtest::jbig2::Instance> inst(4);
  for (int i = 0; i < 4; ++i) inst[i].id = uint32_t(i % 3), inst[i].s = 9 * i, inst[i].t = 40;
  ovtest::jbig2::TextParams tp;
  tp.refine = true;
  b.text_region({d}, 80, 60, 0, 0, 2, inst, tp);

  constexpr uint64_t kBudget = 1 << 26;
  // A page costs a unit a pixel, so its one-bit bitmaps (page, region, output) hold at most
  // kBudget / 8 bytes each; stored symbols at most the allowance's 32-bit words.
  constexpr size_t kMemoryBound = 4 * (kBudget / 8) + 4 * kStorageAllowance + (1 << 20);
  size_t decoded = 0, failed = 0, most_memory = 0;
  auto check = [&](const std::vector<uint8_t>& data, const char* what, size_t at) {
    uint64_t budget = kBudget;
    Jbig2DecodeResult r;
    const size_t peak = ::testing::peak_bytes_during(
        [&] { r = jbig2_decode(data, std::nullopt, budget, Jbig2OutputMode::Packed); });
    most_memory = std::max(most_memory, peak);
    EXPECT_LE(budget, kBudget) << what << " " << at;
    EXPECT_LE(peak, kMemoryBound) << what << " " << at;
    if (r.ok()) {
      ++decoded;
      const Jbig2Image& im = *r.image;
      EXPECT_EQ(im.bytes.size(), size_t(im.width + 7) / 8 * im.height) << what << " " << at;
      EXPECT_LE(uint64_t(im.width) * im.height, kBudget) << what << " " << at;
    } else {
      ++failed;
      EXPECT_TRUE(known_error(r.error))
          << what << " " << at << ": " << int(r.error.kind) << "/" << int(r.error.detail);
    }
  };
  for (size_t n = 0; n < b.bytes.size(); ++n)
    check(std::vector<uint8_t>(b.bytes.begin(), b.bytes.begin() + long(n)), "cut at", n);
  for (size_t i = 0; i < b.bytes.size(); ++i)
    for (uint8_t v : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x80)}) {
      auto bad = b.bytes;
      bad[i] = v;
      check(bad, "byte changed at", i);
    }
  // Both outcomes occur, so the sweep reaches past the headers.
  EXPECT_GT(decoded, 0u);
  EXPECT_GT(failed, 0u);
  RecordProperty("most_memory", std::to_string(most_memory));
}

}  // namespace
}  // namespace folaria::jbig2
