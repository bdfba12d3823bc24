/*
 * Checks the prefix-code tables from four sides: fixed codes of the standard tables, an encode and
 * decode round trip, tables built from hand-made lines, and code table segments. Bit patterns are
 * written as strings of 0 and 1, packed into bytes and read back through a Jbig2Reader, so an
 * expected code can be compared with the table by eye. Error cases compare the exact kind and
 * detail, not just failure.
 */
#include "pdf/codec/jbig2/huffman/huffman.h"

#include "testing/jbig2/decoder_checks.h"

namespace folaria::jbig2 {
namespace {

std::vector<uint8_t> bits_of(const std::string& s) {
  ovtest::jbig2::BitWriter w;
  for (char c : s) w.bits(c == '1', 1);
  return w.take();
}

// A failed decode is reported here with its bit string and then yields the default value 0, so the
// caller's comparisons can go on without touching an absent result.
Jbig2HuffmanValue decode_bits(const Jbig2HuffmanTable& t, const std::string& s) {
  auto data = bits_of(s);
  Jbig2Reader r(data);
  auto v = jbig2_huffman_decode(t, r);
  EXPECT_TRUE(v.ok()) << s;
  return v.ok() ? v.value() : Jbig2HuffmanValue{};
}

TEST(HuffmanTables, KnownCodesOfStandardTables) {
  Jbig2StandardTables slots;
  struct Case {
    int table;
    std::string bits;
    std::optional<int32_t> value;  // none: out-of-band
  };
  // The bits are a line's prefix followed by its offset. In table 1, 00101 is prefix 0 and offset
  // 0101, so 0 + 5 = 5. A lower range line counts downwards: in table 15 the offset 5 gives -25 -
  // 5 = -30.
  for (const Case& c : std::vector<Case>{
           {1, "00101", 5},
           {1,
            "10"
            "00000000",
            16},
           {2, "0", 0},
           {2, "111111", std::nullopt},
           {3, "111110", std::nullopt},
           {3,
            "11111110"
            "00000000",
            -256},
           {4, "0", 1},
           {6,
            "00"
            "0000011",
            3},
           {8, "01", std::nullopt},
           {14, "0", 0},
           {14, "100", -2},
           {15,
            "1111110"
            "00000000000000000000000000000101",
            -30},  // lower range line
           {15, "0", 0},
       }) {
    auto t = jbig2_standard_table(slots, c.table);
    auto v = decode_bits(*t, c.bits);
    EXPECT_EQ(v.oob, !c.value.has_value()) << "B." << c.table << " " << c.bits;
    if (c.value) {
      EXPECT_EQ(v.value, *c.value) << "B." << c.table << " " << c.bits;
    }
  }
  EXPECT_EQ(jbig2_standard_table(slots, 3), jbig2_standard_table(slots, 3));  // built once
}

TEST(HuffmanTables, EveryLineOfEveryStandardTableRoundTrips) {
  Jbig2StandardTables slots;
  for (int n = 1; n <= 15; ++n) {
    auto enc = ovtest::jbig2::HuffEncoder::standard(n);
    auto t = jbig2_standard_table(slots, n);
    for (const auto& l : jbig2_standard_table_lines(n)) {
      // Both ends of a line's range are tried, such as 16 and 271 for a line from 16 with 8 offset
      // bits. Lines with 32 offset bits have no upper end that fits, so a value some way in stands
      // for it, below range_low for a lower line. The 64-bit shift keeps the end from overflowing
      // on the way.
      std::vector<std::optional<int32_t>> values;
      if (l.is_oob)
        values.push_back(std::nullopt);
      else if (l.is_lower)
        values = {l.range_low, l.range_low - 1000};
      else if (l.range_length == 32)
        values = {l.range_low, l.range_low + 12345};
      else
        values = {l.range_low, int32_t(l.range_low + (int64_t(1) << l.range_length) - 1)};
      for (auto v : values) {
        ovtest::jbig2::BitWriter w;
        enc.encode(w, v);
        auto data = w.take();
        Jbig2Reader r(data);
        auto got = jbig2_huffman_decode(*t, r);
        ASSERT_TRUE(got.ok()) << "B." << n;
        EXPECT_EQ(got.value().oob, !v.has_value()) << "B." << n;
        if (v) {
          EXPECT_EQ(got.value().value, *v) << "B." << n;
        }
      }
    }
  }
}

TEST(HuffmanTables, BuildingErrorsAndReplacement) {
  // The offset length stays 0, so such a line decodes to its range_low straight after the prefix.
  auto line = [](int32_t low, uint8_t plen) {
    Jbig2TableLine l;
    l.range_low = low;
    l.prefix_length = plen;
    return l;
  };
  // Three lines of length 1 get codes 0, 1, 2; code 2's single bit is 0, so it replaces line 0.
  std::vector<Jbig2TableLine> three = {line(10, 1), line(20, 1), line(30, 1)};
  auto t = jbig2_build_huffman_table(three);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(decode_bits(t.value(), "0").value, 30);
  EXPECT_EQ(decode_bits(t.value(), "1").value, 20);
  // Both one-bit codes are already leaves, so a two-bit code has to run through one of them and
  // the build is refused.
  std::vector<Jbig2TableLine> through = {line(1, 1), line(2, 1), line(3, 2)};
  EXPECT_EQ(jbig2_build_huffman_table(through).error(), err_huffman(kHuffmanPrefixConflict));
  std::vector<Jbig2TableLine> longp = {line(1, 33)};
  EXPECT_EQ(jbig2_build_huffman_table(longp).error(), err_huffman(kHuffmanPrefixTooLong));
  // A line with prefix length 0 never decodes.
  std::vector<Jbig2TableLine> unused = {line(1, 0), line(2, 1)};
  auto u = jbig2_build_huffman_table(unused);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(decode_bits(u.value(), "0").value, 2);
  auto data = bits_of("1");
  Jbig2Reader r(data);
  EXPECT_EQ(jbig2_huffman_decode(u.value(), r).error(), err_huffman(kHuffmanInvalid));
}

TEST(HuffmanTables, CodeTableSegments) {
  // HTOOB, HTPS 2, HTRS 3 (flags bits 1-3 = 1, 4-6 = 2), HTLOW = HTHIGH = 10: only the lower,
  // upper and out-of-band lines, each with a 2-bit prefix length.
  std::vector<uint8_t> seg = {0x01 | (1 << 1) | (2 << 4), 0, 0, 0, 10, 0, 0, 0, 10};
  // Lengths 1, 2 and 2 give the codes 0, 10 and 11 in line order.
  ovtest::jbig2::BitWriter w;
  w.bits(1, 2);  // lower: prefix length 1
  w.bits(2, 2);  // upper: 2
  w.bits(2, 2);  // out-of-band: 2
  auto tail = w.take();
  seg.insert(seg.end(), tail.begin(), tail.end());
  auto t = jbig2_read_code_table_segment(seg);
  ASSERT_TRUE(t.ok());
  // The lower line starts just below HTLOW, at 9, and subtracts its 32-bit offset of 3, giving 6.
  // The upper line starts at HTHIGH and adds: 10 + 1 = 11.
  EXPECT_EQ(decode_bits(t.value(), std::string("0") + std::string(30, '0') + "11").value, 9 - 3);
  EXPECT_EQ(decode_bits(t.value(), "10" + std::string(30, '0') + "01").value, 11);
  EXPECT_TRUE(decode_bits(t.value(), "11").oob);
  // Short segments and lines cut off.
  EXPECT_EQ(jbig2_read_code_table_segment(std::vector<uint8_t>(8, 0)).error(), kInvalid);
  // The nine header bytes are complete and announce a range of 0 to 100, but no bits follow for
  // the first line. That is a Huffman error, unlike the eight-byte segment above, which fails on
  // its header.
  std::vector<uint8_t> cut = {0x00, 0, 0, 0, 0, 0, 0, 0, 100};
  EXPECT_EQ(jbig2_read_code_table_segment(cut).error(), err_huffman(kHuffmanInvalid));
}

}  // namespace
}  // namespace folaria::jbig2
