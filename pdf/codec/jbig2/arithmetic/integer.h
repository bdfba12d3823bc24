/*
 * Turns MQ decisions into signed integers and fixed-length symbol IDs. Each decision's context is
 * picked by the decisions already made for the same value, with a leading 1 marking their number.
 * The contexts live in the decoder structs and keep adapting between calls, while the MqDecoder is
 * shared by all procedures reading one stream, so calls must follow the order of the coded data.
 */
#pragma once
// Arithmetic integer decoders (IAx and IAID) and the decoder set of a text region.
#include <cstdint>
#include <memory>
#include <vector>

#include "pdf/codec/jbig2/arithmetic/mq.h"

namespace folaria::jbig2 {

struct Jbig2IntValue {
  int32_t value = 0;
  bool oob = false;
};

struct Jbig2IntegerDecoder {
  MqContext cells[512] = {};
};

struct Jbig2SymbolIdDecoder {
  uint32_t code_len = 0;
  std::vector<MqContext> cells;
  // Indexes run from 1 to 2^len - 1, so cell 0 is unused; a length of 0 still gets one cell.
  explicit Jbig2SymbolIdDecoder(uint32_t len = 0) : code_len(len), cells(size_t(1) << len, 0) {}
};

struct Jbig2TextRegionDecoders {
  Jbig2IntegerDecoder iadt, iafs, iads, iait;
  Jbig2SymbolIdDecoder iaid;
  Jbig2IntegerDecoder iari, iardw, iardh, iardx, iardy;
};

inline Jbig2IntValue jbig2_int_decode(Jbig2IntegerDecoder& d, MqDecoder& shared) {
  MqDecoder mq = shared;  // registers for the dozen decisions of one value
  // Writes the registers back on either return; without it the next value would decode from stale
  // state.
  struct Store {
    MqDecoder& to;
    MqDecoder& from;
    ~Store() { to = from; }
  } store{shared, mq};
  MqContext* cx = d.cells;
  uint32_t prev = 1;
  auto bit = [&]() {
    int b = mq.decode(cx, prev);
    prev = prev < 256 ? (prev << 1) | uint32_t(b) : (((prev << 1) | uint32_t(b)) & 511) | 256;
    return uint32_t(b);
  };
  uint32_t s = bit();
  unsigned nbits;
  uint32_t offset;
  if (!bit()) {
    nbits = 2, offset = 0;
  } else if (!bit()) {
    nbits = 4, offset = 4;
  } else if (!bit()) {
    nbits = 6, offset = 20;
  } else if (!bit()) {
    nbits = 8, offset = 84;
  } else if (!bit()) {
    nbits = 12, offset = 340;
  } else {
    nbits = 32, offset = 4436;
  }
  uint32_t v = 0;
  for (unsigned i = 0; i < nbits; ++i) v = (v << 1) | bit();
  v += offset;
  // Minus zero is the spare code that signals out-of-band.
  if (s && v == 0) return {0, true};
  // Negated as unsigned, so 0x80000000 does not overflow.
  return {int32_t(s ? 0u - v : v), false};
}

inline uint32_t jbig2_symbol_id_decode(Jbig2SymbolIdDecoder& d, MqDecoder& shared) {
  MqDecoder mq = shared;
  uint32_t prev = 1;
  MqContext* cx = d.cells.data();
  for (uint32_t i = 0; i < d.code_len; ++i) prev = (prev << 1) | uint32_t(mq.decode(cx, prev));
  shared = mq;
  // Removes the leading 1: with 5 bits, ID 17 leaves prev at 49, and 49 - 32 = 17.
  return prev - (uint32_t(1) << d.code_len);
}

inline std::unique_ptr<Jbig2TextRegionDecoders> jbig2_text_decoders_new(uint32_t code_len) {
  auto d = std::make_unique<Jbig2TextRegionDecoders>();
  d->iaid = Jbig2SymbolIdDecoder(code_len);
  return d;
}

// Number of bits of n - 1 (ceil(log2 n)); 0 for n of 0 or 1.
inline uint32_t jbig2_code_length(uint32_t n) {
  if (n <= 1) return 0;
  return 32 - uint32_t(__builtin_clz(n - 1));
}

}  // namespace folaria::jbig2
