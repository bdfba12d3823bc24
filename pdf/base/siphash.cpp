/*
 * Computes a keyed SipHash digest over input fed in pieces. update gathers bytes into
 * little-endian words for compress, which mixes them into the four state words, and finish adds
 * the length and the leftover bytes. How the input is split between calls does not alter the
 * digest.
 */
#include "pdf/base/siphash.h"

namespace folaria::base {

namespace {
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}
inline uint64_t load_le(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
}  // namespace

SipHasher::SipHasher(uint64_t k0, uint64_t k1, int c_rounds, int d_rounds, bool wide)
    : v0_(k0 ^ 0x736f6d6570736575ull),
      v1_(k1 ^ 0x646f72616e646f6dull),
      v2_(k0 ^ 0x6c7967656e657261ull),
      v3_(k1 ^ 0x7465646279746573ull),
      c_(c_rounds),
      d_(d_rounds),
      wide_(wide) {
  // The 128-bit variant departs from the 64-bit one here and again in finish; both places must go
  // by the same wide_.
  if (wide_) v1_ ^= 0xee;
}

void SipHasher::compress(uint64_t m) {
  v3_ ^= m;
  for (int i = 0; i < c_; ++i) sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher::update(const uint8_t* data, size_t len) {
  total_ += len;
  // Bytes left by an earlier call go first. nbuf_ is below 8 between calls, so the tail loop below
  // fits buf_.
  if (nbuf_) {
    while (nbuf_ < 8 && len) {
      buf_[nbuf_++] = *data++;
      --len;
    }
    if (nbuf_ < 8) return;
    compress(load_le(buf_));
    nbuf_ = 0;
  }
  while (len >= 8) {
    compress(load_le(data));
    data += 8;
    len -= 8;
  }
  while (len) {
    buf_[nbuf_++] = *data++;
    --len;
  }
}

void SipHasher::update_u64(uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  update(b, 8);
}

// Changes the state as it runs, so a hasher gives its digest once.
SipDigest SipHasher::finish() {
  // The top byte is the total length mod 256, and at most 7 leftover bytes fill the rest. Ten
  // bytes in all give 0x0A on top, with bytes 8 and 9 at the bottom.
  uint64_t last = (total_ & 0xFF) << 56;
  for (size_t i = 0; i < nbuf_; ++i) last |= static_cast<uint64_t>(buf_[i]) << (8 * i);
  compress(last);
  v2_ ^= wide_ ? 0xee : 0xff;
  for (int i = 0; i < d_; ++i) sip_round(v0_, v1_, v2_, v3_);
  SipDigest out;
  out.lo = v0_ ^ v1_ ^ v2_ ^ v3_;
  if (wide_) {
    v1_ ^= 0xdd;
    for (int i = 0; i < d_; ++i) sip_round(v0_, v1_, v2_, v3_);
    out.hi = v0_ ^ v1_ ^ v2_ ^ v3_;
  }
  return out;
}

SipDigest siphash13_128(uint64_t k0, uint64_t k1, std::string_view data) {
  SipHasher h(k0, k1, 1, 3, true);
  h.update(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  return h.finish();
}

}  // namespace folaria::base
