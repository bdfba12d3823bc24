/*
 * Decodes one binary decision at a time, narrowing an interval of width A while C tracks the
 * code's position in it. mq_init loads the first bytes, decode picks a side and adapts the
 * context, and renorm doubles the registers until A has bit 15 again, calling byte_in when CT runs
 * out of bits. Data enters C inverted, so the ones implied after the end or at a marker need no
 * addition.
 */
#pragma once
// The MQ adaptive binary arithmetic decoder (T.88 Annex E), kept inline for the pixel loops.
#include <cstdint>
#include <span>

namespace folaria::jbig2 {

// One context: bit 7 the MPS, bits 0-6 the row of the probability table.
using MqContext = uint8_t;

// A row: the LPS interval size, the next row after an MPS or an LPS, and whether that LPS also
// flips the MPS.
struct MqQe {
  uint16_t qe;
  uint8_t nmps;
  uint8_t nlps;
  uint8_t sw;
};

inline constexpr MqQe kMqTable[47] = {
    {0x5601, 1, 1, 1},   {0x3401, 2, 6, 0},   {0x1801, 3, 9, 0},   {0x0AC1, 4, 12, 0},
    {0x0521, 5, 29, 0},  {0x0221, 38, 33, 0}, {0x5601, 7, 6, 1},   {0x5401, 8, 14, 0},
    {0x4801, 9, 14, 0},  {0x3801, 10, 14, 0}, {0x3001, 11, 17, 0}, {0x2401, 12, 18, 0},
    {0x1C01, 13, 20, 0}, {0x1601, 29, 21, 0}, {0x5601, 15, 14, 1}, {0x5401, 16, 14, 0},
    {0x5101, 17, 15, 0}, {0x4801, 18, 16, 0}, {0x3801, 19, 17, 0}, {0x3401, 20, 18, 0},
    {0x3001, 21, 19, 0}, {0x2801, 22, 19, 0}, {0x2401, 23, 20, 0}, {0x2201, 24, 21, 0},
    {0x1C01, 25, 22, 0}, {0x1801, 26, 23, 0}, {0x1601, 27, 24, 0}, {0x1401, 28, 25, 0},
    {0x1201, 29, 26, 0}, {0x1101, 30, 27, 0}, {0x0AC1, 31, 28, 0}, {0x09C1, 32, 29, 0},
    {0x08A1, 33, 30, 0}, {0x0521, 34, 31, 0}, {0x0441, 35, 32, 0}, {0x02A1, 36, 33, 0},
    {0x0221, 37, 34, 0}, {0x0141, 38, 35, 0}, {0x0111, 39, 36, 0}, {0x0085, 40, 37, 0},
    {0x0049, 41, 38, 0}, {0x0025, 42, 39, 0}, {0x0015, 43, 40, 0}, {0x0009, 44, 41, 0},
    {0x0005, 45, 42, 0}, {0x0001, 45, 43, 0}, {0x5601, 46, 46, 0},
};

struct MqDecoder {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  uint32_t C = 0;
  uint32_t A = 0;
  uint32_t BP = 0;
  uint32_t CT = 0;

  uint32_t byte_at(uint32_t i) const { return i < size ? data[i] : 0xFFu; }

  void byte_in() {
    if (BP < size && data[BP] != 0xFF) {
      ++BP;
      C += 0xFF00u - (byte_at(BP) << 8);
      CT = 8;
    } else if (BP + 1 < size && data[BP + 1] <= 0x8F) {
      ++BP;
      // A byte after 0xFF brings 7 new bits, and its top bit overlaps one already loaded as a
      // carry, so this sum may wrap below zero.
      C += 0xFE00u - (uint32_t(data[BP]) << 9);
      CT = 7;
    } else {
      // End or marker: BP stays put, so later refills land here again.
      CT = 8;
    }
  }

  void renorm() {
    do {
      if (CT == 0) byte_in();
      // Shift as many bits at once as both A's leading zeros and CT allow.
      unsigned lz = unsigned(__builtin_clz(A)) - 16;
      unsigned n = lz < CT ? lz : CT;
      if (n == 0) n = 1;  // CT was refilled above, so this cannot starve
      A <<= n;
      C <<= n;
      CT -= n;
    } while ((A & 0x8000u) == 0);
  }

  inline int decode(MqContext* cx_array, uint32_t index) {
    MqContext& cx = cx_array[index];
    const MqQe& q = kMqTable[cx & 0x7F];
    uint32_t mps = cx >> 7;
    uint32_t qe = q.qe;
    A -= qe;
    int d;
    if ((C >> 16) < A) {
      // No renormalisation is due, and the context adapts only when one is.
      if (A & 0x8000u) return int(mps);
      // The sides swap meaning when the MPS part is the smaller: A = 0x8000 less 0x5601 leaves
      // 0x29FF, so this side is the LPS.
      if (A < qe) {
        d = int(1 - mps);
        cx = MqContext(((mps ^ q.sw) << 7) | q.nlps);
      } else {
        d = int(mps);
        cx = MqContext((mps << 7) | q.nmps);
      }
    } else {
      C -= A << 16;
      if (A < qe) {
        d = int(mps);
        cx = MqContext((mps << 7) | q.nmps);
      } else {
        d = int(1 - mps);
        cx = MqContext(((mps ^ q.sw) << 7) | q.nlps);
      }
      A = qe;
    }
    renorm();
    return d;
  }
};

inline MqDecoder mq_init(std::span<const uint8_t> bytes) {
  MqDecoder m;
  m.data = bytes.data();
  // Capped so that BP + 1 cannot wrap.
  m.size = bytes.size() > 0xFFFFFFF0u ? 0xFFFFFFF0u : uint32_t(bytes.size());
  m.BP = 0;
  m.C = (m.byte_at(0) ^ 0xFFu) << 16;
  m.byte_in();
  m.C <<= 7;
  m.CT -= 7;
  m.A = 0x8000;
  return m;
}

}  // namespace folaria::jbig2

namespace folaria::jbig2 {
// DECODE with the context at `index` of `contexts`.
inline int mq_decode(MqDecoder& d, MqContext* contexts, uint32_t index) {
  return d.decode(contexts, index);
}
}  // namespace folaria::jbig2
