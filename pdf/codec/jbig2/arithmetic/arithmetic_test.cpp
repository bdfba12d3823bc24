/*
 * Exercises the MQ decoder and the integer and symbol-ID procedures built on it, mostly by round
 * trip. A test encoder writes decisions with its own contexts, and the decoder must return them
 * while adapting a separate, zeroed set in step. Encoder and decoder must therefore visit the same
 * contexts in the same order. Other cases pin the registers after start-up and the behaviour once
 * the data has run out.
 */
#include "pdf/codec/jbig2/arithmetic/integer.h"
#include "pdf/codec/jbig2/arithmetic/mq.h"
#include "testing/jbig2/decoder_checks.h"

namespace folaria::jbig2 {
namespace {

// C holds the data inverted: 0x12 enters as 0xED, and a byte past the end reads as 0xFF and so
// adds nothing. CT is the 8 bits loaded less the 7 shifted out, or 7 less 7 after an 0xFF byte. FF
// 90 is a marker, so BP stays on the FF.
TEST(MqDecoder, InitialisationOutcomes) {
  struct Case {
    std::vector<uint8_t> data;
    uint32_t c, bp, ct;
  };
  for (const Case& k : std::vector<Case>{
           {{}, 0, 0, 1},
           {{0x12}, ((0xEDu << 16) + 0xFF00 - (0xFFu << 8)) << 7, 1, 1},
           {{0x12, 0x34}, ((0xEDu << 16) + 0xFF00 - (0x34u << 8)) << 7, 1, 1},
           {{0xFF, 0x8F}, (0xFE00u - (0x8Fu << 9)) << 7, 1, 0},
           {{0xFF, 0x90}, 0, 0, 1},
           {{0xFF}, 0, 0, 1},
       }) {
    MqDecoder m = mq_init(k.data);
    EXPECT_EQ(m.C, k.c);
    EXPECT_EQ(m.BP, k.bp);
    EXPECT_EQ(m.CT, k.ct);
    EXPECT_EQ(m.A, 0x8000u);
  }
}

TEST(MqDecoder, DecodesWhatTheEncoderWroteAndRunsOnPastTheEnd) {
  std::mt19937 rng(1);
  std::vector<int> bits;
  std::vector<uint32_t> cxs;
  ovtest::jbig2::MqEncoder enc;
  std::vector<uint8_t> ecx(64, 0);
  for (int i = 0; i < 20000; ++i) {
    uint32_t cx = rng() % 64;
    // The chance of a 1 runs from 0 to 84 percent, so contexts settle in different rows and with
    // either MPS.
    int b = (rng() % 100) < (cx % 7) * 14;  // skewed per context
    bits.push_back(b);
    cxs.push_back(cx);
    enc.encode(ecx, cx, b);
  }
  auto data = enc.finish();
  ASSERT_GE(data.size(), 2u);
  EXPECT_EQ(data[data.size() - 2], 0xFF);
  EXPECT_EQ(data.back(), 0xAC);
  MqDecoder m = mq_init(data);
  std::vector<MqContext> dcx(64, 0);
  for (size_t i = 0; i < bits.size(); ++i) ASSERT_EQ(m.decode(dcx.data(), cxs[i]), bits[i]) << i;
  // The FF AC marker stops the byte pointer; decisions go on without failing.
  uint32_t bp = m.BP;
  for (int i = 0; i < 1000; ++i) m.decode(dcx.data(), 3);
  EXPECT_EQ(m.BP, bp);
  EXPECT_EQ(data[m.BP], 0xFF);
}

// With size 0, each refill takes the branch that only resets CT.
TEST(MqDecoder, EmptyDataNeverAdvances) {
  MqDecoder m = mq_init({});
  std::vector<MqContext> cx(4, 0);
  for (int i = 0; i < 500; ++i) m.decode(cx.data(), i & 3);
  EXPECT_EQ(m.BP, 0u);
}

// Encodes raw IAx decisions (sign, prefix, value bits) with the PREV walk of the procedure.
struct DecisionWriter {
  ovtest::jbig2::MqEncoder mq;
  std::vector<uint8_t> cx = std::vector<uint8_t>(512, 0);
  uint32_t prev = 1;
  std::vector<uint32_t> cells;
  void put(int b) {
    cells.push_back(prev);
    mq.encode(cx, prev, b);
    // From 256 on, only the last eight bits are kept under a fixed bit 8, so the index stays
    // within the 512 cells.
    prev = prev < 256 ? (prev << 1) | uint32_t(b) : (((prev << 1) | uint32_t(b)) & 511) | 256;
  }
  void value(int s, int prefix_ones, int nbits, uint64_t bits) {
    prev = 1;
    put(s);
    for (int i = 0; i < prefix_ones; ++i) put(1);
    // Five ones already select the longest form, so no closing zero follows them.
    if (prefix_ones < 5) put(0);
    for (int i = nbits - 1; i >= 0; --i) put(int((bits >> i) & 1));
  }
};

TEST(IntegerDecoder, ValuesOutOfBandAndWrapping) {
  struct Case {
    int s, prefix, nbits;
    uint64_t bits;
    std::optional<int32_t> want;
  };
  // The prefix picks an offset that is added to the bits: one 1 gives 4 + 1 = 5, two give 20 + 3 =
  // 23, negated by S. In the last two rows the sum is 0x80000000, which is its own negation, hence
  // the same result for both signs.
  const std::vector<Case> cases = {
      {1, 0, 2, 0, std::nullopt},  // S = 1, V = 0: out-of-band
      {0, 0, 2, 0, 0},
      {0, 1, 4, 1, 5},
      {1, 2, 6, 3, -23},
      {0, 5, 32, 0xFFFFFFFFull, 4435},  // wraps past 2^32
      {1, 5, 32, 0xFFFFFFFFull, -4435},
      {0, 5, 32, 0x80000000ull - 4436, INT32_MIN},
      {1, 5, 32, 0x80000000ull - 4436, INT32_MIN},
  };
  DecisionWriter w;
  for (const auto& c : cases) w.value(c.s, c.prefix, c.nbits, c.bits);
  auto data = w.mq.finish();
  MqDecoder m = mq_init(data);
  Jbig2IntegerDecoder d;
  // Values must be read in the order written, since the contexts carry over from one to the next.
  for (const auto& c : cases) {
    auto v = jbig2_int_decode(d, m);
    EXPECT_EQ(v.oob, !c.want.has_value());
    if (c.want) {
      EXPECT_EQ(v.value, *c.want);
    }
  }
}

TEST(IntegerDecoder, CellSequenceOfTheValueFive) {
  DecisionWriter w;
  w.value(0, 1, 4, 1);
  // The decisions are 0, then 1 0, then 0001; each cell is the leading 1 followed by the decisions
  // before it.
  EXPECT_EQ(w.cells, (std::vector<uint32_t>{1, 2, 5, 10, 20, 40, 80}));
  // The value bits of the 32-bit range keep PREV inside 256..511.
  DecisionWriter big;
  big.value(0, 5, 32, 0xFFFFFFFFull);
  for (uint32_t c : big.cells) EXPECT_LT(c, 512u);
}

TEST(IntegerDecoder, SymbolIds) {
  ovtest::jbig2::MqEncoder enc;
  std::vector<uint8_t> cx(1 << 5, 0);
  for (uint32_t id : {0u, 31u, 17u, 5u}) ovtest::jbig2::encode_iaid(enc, cx, 5, id);
  auto data = enc.finish();
  MqDecoder m = mq_init(data);
  Jbig2SymbolIdDecoder d(5);
  for (uint32_t id : {0u, 31u, 17u, 5u}) EXPECT_EQ(jbig2_symbol_id_decode(d, m), id);
  // Zero-length codes decode nothing.
  Jbig2SymbolIdDecoder z(0);
  uint32_t bp = m.BP, c = m.C;
  EXPECT_EQ(jbig2_symbol_id_decode(z, m), 0u);
  EXPECT_EQ(m.BP, bp);
  EXPECT_EQ(m.C, c);
  EXPECT_EQ(jbig2_code_length(0), 0u);
  EXPECT_EQ(jbig2_code_length(1), 0u);
  EXPECT_EQ(jbig2_code_length(2), 1u);
  // The largest ID among 5 symbols is 4, binary 100, hence three bits.
  EXPECT_EQ(jbig2_code_length(5), 3u);
  EXPECT_EQ(jbig2_code_length(8), 3u);
}

}  // namespace
}  // namespace folaria::jbig2
