// Public conformance streams that encode one known page: a refinement/aggregate dictionary with
// arithmetic coding (042_13) and the same with Huffman coding and a Huffman-coded text region
// with refinement (042_14). Each must give the reference page pixel for pixel.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pdf/codec/jbig2/jbig2.h"

namespace folaria::jbig2 {
namespace {

std::vector<uint8_t> read_file(const std::string& name) {
  std::ifstream in(std::string(OV_JBIG2_TESTDATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t le(const std::vector<uint8_t>& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + size_t(i)];
  return v;
}

// The reference page as one byte per pixel, 1 for black, from a 1-bit BMP.
std::vector<uint8_t> reference_page(uint32_t& w, uint32_t& h) {
  std::vector<uint8_t> b = read_file("042.bmp");
  const uint32_t off = le(b, 10, 4);
  w = le(b, 18, 4);
  const int32_t sh = int32_t(le(b, 22, 4));
  h = uint32_t(sh < 0 ? -sh : sh);
  const bool index0_white = b[54] == 0xFF && b[55] == 0xFF && b[56] == 0xFF;
  const size_t stride = (size_t(w) + 31) / 32 * 4;
  std::vector<uint8_t> px(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y) {
    const size_t row = off + (sh > 0 ? h - 1 - y : y) * stride;
    for (uint32_t x = 0; x < w; ++x) {
      const bool bit = (b[row + x / 8] >> (7 - x % 8)) & 1;
      px[size_t(y) * w + x] = bit == index0_white;
    }
  }
  return px;
}

TEST(Conformance, RefinementAndAggregateDictionariesGiveTheReferencePage) {
  uint32_t w = 0, h = 0;
  const std::vector<uint8_t> want = reference_page(w, h);
  for (const char* name : {"042_13.jb2", "042_14.jb2"}) {
    const std::vector<uint8_t> data = read_file(name);
    uint64_t budget = UINT64_MAX;
    Jbig2DecodeResult r = jbig2_decode(data, std::nullopt, budget, Jbig2OutputMode::Bytes);
    ASSERT_TRUE(r.ok()) << name;
    ASSERT_EQ(r.image->width, w) << name;
    ASSERT_EQ(r.image->height, h) << name;
    size_t differing = 0;
    for (size_t i = 0; i < want.size(); ++i)
      differing += (r.image->bytes[i] == 0x00) != (want[i] == 1);
    EXPECT_EQ(differing, 0u) << name;
  }
}

}  // namespace
}  // namespace folaria::jbig2
