/*
 * Checks MMR decoding with T.6 data made by the libtiff command-line tools, and checks the pixel
 * sink by itself. g4_encode passes an image through temporary files and returns the raw strip,
 * which the tests wrap in a stream for decodes_to_page or give to jbig2_decode_mmr. Tests on the
 * MmrTest fixture are skipped where the tools are not found.
 */
#include "pdf/codec/jbig2/region/mmr.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "testing/jbig2/decoder_checks.h"

namespace folaria::jbig2 {
namespace {

using namespace testing;
using ovtest::jbig2::StreamBuilder;

bool have_tiff_tools() {
  return std::system("command -v ppm2tiff tiffcp tiffinfo >/dev/null 2>&1") == 0;
}

// T.6 data for an image, made by libtiff's Group 4 encoder (ppm2tiff, tiffcp -c g4).
}  // namespace
// Returns an empty vector on failure, which callers have to check. It sits outside the unnamed
// namespace and so has external linkage. The process id and counter in the file names keep
// parallel runs and repeated calls apart.
std::vector<uint8_t> g4_encode(const Img& img) {
  static int counter = 0;
  std::string base =
      ::testing::TempDir() + "/mmr" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  {
    // The inner block closes the file, so all of it is written before ppm2tiff reads it.
    std::ofstream pbm(base + ".pbm", std::ios::binary);
    pbm << "P4\n" << img.w << " " << img.h << "\n";
    auto rows = ovtest::jbig2::pack_rows(img);
    pbm.write(reinterpret_cast<const char*>(rows.data()), std::streamsize(rows.size()));
  }
  // The huge rows-per-strip value keeps the image in one strip, hence one T.6 block. tiffinfo -s
  // then prints that strip's offset and length.
  std::string cmd = "ppm2tiff " + base + ".pbm " + base +
                    ".tif >/dev/null 2>&1 && tiffcp -c g4 -r 1000000 " + base + ".tif " + base +
                    "g4.tif >/dev/null 2>&1 && tiffinfo -s " + base + "g4.tif > " + base +
                    ".txt 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream info(base + ".txt");
  std::string text((std::istreambuf_iterator<char>(info)), std::istreambuf_iterator<char>());
  std::smatch m;
  // Strip 0 is listed as "0: [offset, length]"; the two captures locate the T.6 bytes inside the
  // TIFF file.
  if (!std::regex_search(text, m, std::regex(R"(0: \[\s*(\d+),\s*(\d+)\])"))) return {};
  size_t off = std::stoul(m[1]), len = std::stoul(m[2]);
  std::ifstream tif(base + "g4.tif", std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(tif)), std::istreambuf_iterator<char>());
  if (off + len > all.size()) return {};
  return std::vector<uint8_t>(all.begin() + long(off), all.begin() + long(off + len));
}

namespace {
class MmrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_tiff_tools()) GTEST_SKIP() << "libtiff tools not installed";
  }
};

TEST_F(MmrTest, GenericRegionsOfSeveralWidths) {
  // The widths cover less than a byte (5), whole bytes but not whole words (40), 3 pixels past two
  // words (67) and a longer row (200).
  for (uint32_t w : {5u, 40u, 67u, 200u}) {
    std::mt19937 rng(w);
    Img img = ovtest::jbig2::random_img(rng, w, 23, 100, true);
    auto t6 = g4_encode(img);
    ASSERT_FALSE(t6.empty());
    StreamBuilder b;
    b.page_info(w + 10, 30);
    b.mmr_region(img, t6, 3, 4, 0);
    EXPECT_TRUE(decodes_to_page(b)) << "width " << w;
  }
}

TEST_F(MmrTest, EndOfBlockLeavesLaterRowsClear) {
  std::mt19937 rng(9);
  Img three = ovtest::jbig2::random_img(rng, 30, 3, 120, true);
  auto t6 = g4_encode(three);
  ASSERT_FALSE(t6.empty());
  Jbig2Bitmap target = jbig2_make_bitmap(30, 10, 0, 0, false).take();
  // The target has 10 rows but the data only 3, so decoding has to stop at the end-of-block code
  // and still succeed.
  auto r = jbig2_decode_mmr(target, t6);
  ASSERT_TRUE(r.ok());
  EXPECT_LE(r.value(), t6.size());
  for (uint32_t y = 0; y < 10; ++y)
    for (uint32_t x = 0; x < 30; ++x)
      EXPECT_EQ(target.pixel(x, y), y < 3 ? three.get(x, y) : 0) << x << "," << y;
}

TEST_F(MmrTest, CorruptDataFailsWithRegionError) {
  Jbig2Bitmap target = jbig2_make_bitmap(64, 8, 0, 0, false).take();
  std::vector<uint8_t> junk(16, 0x00);  // runs of zero bits are no valid code
  auto r = jbig2_decode_mmr(target, junk);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), err_region(kRegionMmrFailed));
}

TEST_F(MmrTest, HalftonePatternsAndSymbolsFromMmr) {
  std::mt19937 rng(11);
  StreamBuilder b;
  // Lets the builder code its MMR parts with the same encoder.
  b.mmr_coder = g4_encode;
  b.page_info(180, 90);
  std::vector<Img> pats;
  for (int i = 0; i < 6; ++i) pats.push_back(ovtest::jbig2::random_img(rng, 7, 6, 40 * i, false));
  uint32_t pd = b.pattern_dictionary(pats, 0, true);
  std::vector<uint32_t> gray;
  for (int i = 0; i < 20 * 12; ++i) gray.push_back(rng() % 6);
  // Six patterns take 3 bitplanes, coded one after another, so each plane must report exactly
  // where the next begins. The last grid row starts at 11 * 7 = 77 and its 6-pixel patterns are
  // clipped at height 80.
  b.halftone_region(pd, pats, 150, 80, 0, 0, 0, 20, 12, 0, 0, 7 * 256, 0, gray, 0, true, 0, 0,
                    true);
  // A Huffman symbol dictionary whose collective bitmaps are MMR coded.
  std::vector<std::vector<ovtest::jbig2::NewSymbol>> classes(2);
  for (int c = 0; c < 2; ++c)
    for (uint32_t w : {4u, 9u, 15u}) {
      // Each class has one height, 6 or 10, and its three symbols are 4 + 9 + 15 = 28 pixels wide
      // side by side.
      ovtest::jbig2::NewSymbol s;
      s.bitmap = ovtest::jbig2::random_img(rng, w, 6 + 4 * uint32_t(c), 110, false);
      classes[c].push_back(s);
    }
  ovtest::jbig2::SymbolDictParams p;
  p.huffman = true;
  p.mmr_collective = true;
  uint32_t d = b.symbol_dictionary({}, classes, std::vector<bool>(6, true), p);
  ovtest::jbig2::TextParams tp;
  std::vector<ovtest::jbig2::Instance> inst;
  for (int i = 0; i < 6; ++i) {
    ovtest::jbig2::Instance in;
    in.id = uint32_t(i);
    // Steps of 25 keep symbols of at most 15 pixels from overlapping.
    in.s = 5 + 25 * i;
    in.t = 84;
    inst.push_back(in);
  }
  b.text_region({d}, 180, 90, 0, 0, 0, inst, tp);
  EXPECT_TRUE(decodes_to_page(b));
}

TEST(MmrSink, ClipsToWidthAndFillsRuns) {
  // Width 5: the pending byte holds 5 pixels, written left-aligned; later pixels are dropped.
  Jbig2Bitmap narrow = jbig2_make_bitmap(5, 1, 0, 0, false).take();
  Jbig2MmrSink s;
  s.bitmap = &narrow;
  // The eighth pixel already stores the byte: 0xFF masked to 5 columns is 0xF8. end_row then finds
  // nothing pending.
  for (int i = 0; i < 8; ++i) s.push_pixel(1);
  s.end_row();
  EXPECT_EQ(narrow.data[0], 0xF8000000u);
  // A run of 0xFF bytes from column 24 of a 40-pixel row sets 24..39 and stops at the width.
  Jbig2Bitmap row = jbig2_make_bitmap(40, 2, 0, 0, false).take();
  Jbig2MmrSink t;
  t.bitmap = &row;
  t.push_bytes(3, 0);
  t.push_bytes(4, 1);
  t.end_row();
  EXPECT_EQ(row.data[0], 0x000000FFu);
  EXPECT_EQ(row.data[1], 0xFF000000u);
  // Words 2 and 3 are the second row, so the clipped run must not spill into it.
  EXPECT_EQ(row.data[2], 0u);
  EXPECT_EQ(row.data[3], 0u);
}

}  // namespace
}  // namespace folaria::jbig2

namespace folaria::jbig2 {
namespace {

TEST_F(MmrTest, UnknownLengthRegionEndsAtItsMarker) {
  std::mt19937 rng(12);
  Img img = ovtest::jbig2::random_img(rng, 48, 16, 100, true);
  auto t6 = g4_encode(img);
  ASSERT_FALSE(t6.empty());
  ovtest::jbig2::StreamBuilder b;
  b.page_info(48, 20);
  // Region information for 48 x 20 at 0,0, then flags with the MMR bit set. The height is more
  // than the 16 rows coded; the row count after the marker gives the real number.
  static const uint8_t head[18] = {0, 0, 0, 48, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::vector<uint8_t> d;
  d.reserve(sizeof head + t6.size() + 6);
  d.insert(d.end(), head, head + sizeof head);
  d.insert(d.end(), t6.begin(), t6.end());
  d.insert(d.end(), {0x00, 0x00, 0, 0, 0, 16});  // end marker, then the row count
  b.segment(38, {}, d, true);
  b.end_of_page();
  // The segment was added as raw bytes, so the expected page has to be drawn by hand.
  ovtest::jbig2::compose(b.page, img, 0, 0, 0);
  EXPECT_TRUE(decodes_to_page(b));
}

}  // namespace
}  // namespace folaria::jbig2
