#include "pdf/codec/jbig2/text/text_region.h"

#include "testing/jbig2/decoder_checks.h"

namespace folaria::jbig2 {
namespace {

using namespace testing;
using ovtest::jbig2::Instance;
using ovtest::jbig2::NewSymbol;
using ovtest::jbig2::StreamBuilder;
using ovtest::jbig2::TextParams;

void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(x >> s));
}

// Region information (10 x 10 at 0, 0) with the given flags byte, then the text region flags.
std::vector<uint8_t> text_header(uint8_t region_flags, uint16_t flags) {
  std::vector<uint8_t> d;
  put32(d, 10);
  put32(d, 10);
  put32(d, 0);
  put32(d, 0);
  d.push_back(region_flags);
  d.push_back(uint8_t(flags >> 8));
  d.push_back(uint8_t(flags));
  return d;
}

TEST(TextRegionHeader, FlagsOffsetsAndRegionChecks) {
  struct Case {
    uint16_t flags;
    int8_t dsoffset;
  };
  for (const Case& c : std::vector<Case>{
           {uint16_t(16 << 10), -16}, {uint16_t(15 << 10), 15}, {uint16_t(31 << 10), -1}}) {
    auto d = text_header(0, c.flags);
    put32(d, 0);
    Jbig2Reader r(d);
    auto h = jbig2_parse_text_region_header(r, 0);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h.value().sbdsoffset, c.dsoffset);
  }
  for (uint8_t rf : {uint8_t(0x10), uint8_t(0x05)}) {
    auto d = text_header(rf, 0);
    put32(d, 0);
    Jbig2Reader r(d);
    EXPECT_EQ(jbig2_parse_text_region_header(r, 0).error(), err_region(kRegionInvalidFlags));
  }
  {
    auto d = text_header(0x08, 0);  // colour extension is accepted
    put32(d, 0);
    Jbig2Reader r(d);
    EXPECT_TRUE(jbig2_parse_text_region_header(r, 0).ok());
  }
  {
    // Arithmetic with refinement template 0: the AT bytes follow the flags at offset 19.
    auto d = text_header(0, 0x0002);
    d.insert(d.end(), {0xFF, 0xFE, 0x02, 0xFD});
    put32(d, 7);
    Jbig2Reader r(d);
    auto h = jbig2_parse_text_region_header(r, 3);
    ASSERT_TRUE(h.ok());
    ASSERT_EQ(h.value().refinement_at.size(), 2u);
    EXPECT_EQ(h.value().refinement_at[0], (Jbig2AtPixel{-1, -2}));
    EXPECT_EQ(h.value().refinement_at[1], (Jbig2AtPixel{2, -3}));
    EXPECT_EQ(h.value().sbnuminstances, 7u);
  }
  {
    auto d = text_header(0, 0);
    d.resize(d.size() - 1);
    Jbig2Reader r(d);
    EXPECT_EQ(jbig2_parse_text_region_header(r, 0).error(), kInvalid);
  }
}

// A Huffman header with the given selection flags and an empty symbol ID table.
Jbig2TextRegionHeader huffman_header(uint16_t selection, bool refine) {
  auto d = text_header(0, uint16_t(1 | (refine ? 2 : 0) | (refine ? 0x8000 : 0)));
  d.push_back(uint8_t(selection >> 8));
  d.push_back(uint8_t(selection));
  put32(d, 0);
  d.insert(d.end(), 18, 0);  // 35 run code lengths of 0, padded
  Jbig2Reader r(d);
  auto h = jbig2_parse_text_region_header(r, 0);
  EXPECT_TRUE(h.ok());
  return h.take();
}

TEST(TextRegionHeader, TableSelection) {
  Jbig2StandardTables standard;
  auto user = std::make_shared<const Jbig2HuffmanTable>(
      jbig2_build_huffman_table(std::vector<Jbig2TableLine>{{0, 1, 0, false, false}}).take());
  std::vector<Jbig2TableRef> one = {user};
  struct Case {
    uint16_t selection;
    bool refine;
    size_t users;
    std::optional<Jbig2Error> want;
  };
  for (const Case& c : std::vector<Case>{
           {0x0003 | 0x000C, false, 1,
            err_huffman(kHuffmanNoCustomTable)},  // FS takes the table, DS finds none
           {0x0003, false, 1, std::nullopt},
           {0x0002, false, 0, err_huffman(kHuffmanReservedSelection)},  // FS 2 is reserved
           {uint16_t(2 << 6), false, 0,
            err_huffman(kHuffmanReservedSelection)},  // reserved RDW even without refinement
           {uint16_t(3 << 8), false, 0,
            err_huffman(kHuffmanNoCustomTable)},        // a user table for RDH is still taken
           {uint16_t(1 << 14), true, 1, std::nullopt},  // RSIZE takes the next user table
       }) {
    auto h = huffman_header(c.selection, c.refine);
    Jbig2Reader r(h.data);
    Jbig2TextCoding coding;
    auto s = jbig2_select_text_tables(&r, h, std::span<const Jbig2TableRef>(one).first(c.users),
                                      standard, coding);
    if (c.want) {
      ASSERT_FALSE(s.ok()) << std::hex << c.selection;
      EXPECT_EQ(s.error(), *c.want) << std::hex << c.selection;
    } else {
      EXPECT_TRUE(s.ok()) << std::hex << c.selection;
    }
  }
}

TEST(TextRegionHeader, SymbolIdRunCodes) {
  // Run code lengths: code 3 and code 32 and 34 get 2 bits, code 0 gets 2 bits.
  ovtest::jbig2::BitWriter w;
  for (int i = 0; i < 35; ++i) w.bits((i == 3 || i == 32 || i == 34 || i == 0) ? 2 : 0, 4);
  // Codes by line order: 0 -> 00, 3 -> 01, 32 -> 10, 34 -> 11.
  w.bits(0b01, 2);  // one length of 3
  w.bits(0b10, 2);  // repeat it 3 + 2 times
  w.bits(2, 2);
  w.bits(0b11, 2);  // 11 + 127 = 138 zero lengths
  w.bits(127, 7);
  auto table = w.take();
  auto d = text_header(0, 1);
  d.insert(d.end(), {0, 0});
  put32(d, 0);
  d.insert(d.end(), table.begin(), table.end());
  {
    Jbig2Reader r(d);
    auto h = jbig2_parse_text_region_header(r, 144);
    ASSERT_TRUE(h.ok());
    EXPECT_TRUE(h.value().data.empty());
  }
  {
    Jbig2Reader r(d);
    EXPECT_EQ(jbig2_parse_text_region_header(r, 143).error(),
              err_huffman(kHuffmanInvalid));  // run too long
  }
  // Repeating before any length is refused.
  ovtest::jbig2::BitWriter w2;
  for (int i = 0; i < 35; ++i) w2.bits(i == 32 ? 1 : 0, 4);
  w2.bits(0, 1);
  w2.bits(0, 2);
  auto t2 = w2.take();
  auto d2 = text_header(0, 1);
  d2.insert(d2.end(), {0, 0});
  put32(d2, 0);
  d2.insert(d2.end(), t2.begin(), t2.end());
  Jbig2Reader r2(d2);
  EXPECT_EQ(jbig2_parse_text_region_header(r2, 4).error(), err_huffman(kHuffmanInvalid));
}

uint32_t small_dictionary(StreamBuilder& b, uint32_t n) {
  std::mt19937 rng(n);
  std::vector<std::vector<NewSymbol>> classes(1);
  for (uint32_t i = 0; i < n; ++i) {
    NewSymbol s;
    s.bitmap = ovtest::jbig2::random_img(rng, 2 + i, 6, 120, false);
    classes[0].push_back(s);
  }
  return b.symbol_dictionary({}, classes, std::vector<bool>(n, true), {});
}

TEST(TextRegion, InstanceCountLimitsAndErrors) {
  // 10,000 instances are accepted; the declared 10,001 is refused before anything is read.
  for (uint32_t n : {10000u, 10001u}) {
    StreamBuilder b;
    b.page_info(400, 400);
    uint32_t d = small_dictionary(b, 4);
    std::vector<Instance> inst;
    for (uint32_t i = 0; i < std::min(n, 10000u); ++i) {
      Instance in;
      in.id = i % 4;
      in.s = int32_t(i % 100) * 4;
      in.t = int32_t(i / 100) * 4;
      inst.push_back(in);
    }
    b.text_region({d}, 400, 400, 0, 0, 0, inst, {}, false, n);
    if (n == 10000)
      EXPECT_TRUE(decodes_to_page(b));
    else
      EXPECT_TRUE(fails_with(b.bytes, err_symbol(kSymbolInstances)));
  }
  // Fewer declared instances than coded: Symbol/1.
  StreamBuilder b;
  b.page_info(100, 50);
  uint32_t d = small_dictionary(b, 3);
  std::vector<Instance> inst(5);
  for (int i = 0; i < 5; ++i) inst[i].s = 10 * i, inst[i].t = 5, inst[i].id = uint32_t(i % 3);
  b.text_region({d}, 100, 50, 0, 0, 0, inst, {}, false, 3);
  EXPECT_TRUE(fails_with(b.bytes, err_symbol(kSymbolTooMany)));
}

TEST(TextRegion, ZeroInstancesLeaveTheDefaultPixel) {
  StreamBuilder b;
  b.page_info(30, 20);
  uint32_t d = small_dictionary(b, 2);
  TextParams p;
  p.defpixel = 1;
  b.text_region({d}, 20, 10, 5, 5, 0, {}, p);
  EXPECT_TRUE(decodes_to_page(b));
}

TEST(TextRegion, SymbolIdOutOfRange) {
  // Three symbols take two-bit identifiers, so identifier 3 can be coded and must be refused,
  // with or without a refinement bit before it is checked.
  for (int refine = 0; refine < 2; ++refine) {
    for (int huffman = 0; huffman < 2; ++huffman) {
      StreamBuilder b;
      b.page_info(60, 30);
      uint32_t d = small_dictionary(b, 3);
      TextParams p;
      p.refine = refine;
      p.huffman = huffman;
      p.rtemplate = 1;
      Instance in;
      in.id = 3;
      in.s = 1;
      in.t = 1;
      in.refine = refine;
      b.text_region({d}, 60, 30, 0, 0, 0, {in}, p);
      // In Huffman coding the symbol ID table has no code for it at all.
      EXPECT_TRUE(
          fails_with(b.bytes, huffman ? err_huffman(kHuffmanInvalid) : err_symbol(kSymbolIndex)))
          << "refine " << refine << " huffman " << huffman;
    }
  }
}

TEST(TextRegion, TinyBudgetFailsWithLimit) {
  StreamBuilder b;
  b.page_info(200, 100);
  uint32_t d = small_dictionary(b, 4);
  std::vector<Instance> inst(50);
  for (int i = 0; i < 50; ++i) inst[i].s = 3 * i, inst[i].t = 20, inst[i].id = uint32_t(i % 4);
  b.text_region({d}, 200, 100, 0, 0, 0, inst, {});
  uint64_t page_cost = (200 + 4) * 100 + 3;
  EXPECT_TRUE(fails_with(b.bytes, err_limit(kLimitWorkBudget), page_cost + 2000));
  EXPECT_TRUE(decodes_to_page(b));
}

}  // namespace
}  // namespace folaria::jbig2
