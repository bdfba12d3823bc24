// SipHash and the colour-space cache.
#include "pdf/interpret/colour_space_cache.h"

#include "pdf/interpret/colour_space.h"
#include "pdf/interpret/context_cache.h"
#include "pdf/interpret/icc.h"

namespace folaria::interpret {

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
  if (wide_) v1_ ^= 0xee;
}

void SipHasher::compress(uint64_t m) {
  v3_ ^= m;
  for (int i = 0; i < c_; ++i) sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher::update(const uint8_t* data, size_t len) {
  total_ += len;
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

CacheKey SipHasher::finish() {
  uint64_t last = (total_ & 0xFF) << 56;
  for (size_t i = 0; i < nbuf_; ++i) last |= static_cast<uint64_t>(buf_[i]) << (8 * i);
  compress(last);
  v2_ ^= wide_ ? 0xee : 0xff;
  for (int i = 0; i < d_; ++i) sip_round(v0_, v1_, v2_, v3_);
  CacheKey out;
  out.lo = v0_ ^ v1_ ^ v2_ ^ v3_;
  if (wide_) {
    v1_ ^= 0xdd;
    for (int i = 0; i < d_; ++i) sip_round(v0_, v1_, v2_, v3_);
    out.hi = v0_ ^ v1_ ^ v2_ ^ v3_;
  }
  return out;
}

size_t ColorSpaceCache::Hash::operator()(CacheKey k) const {
  // The keys are digests under a published key; the per-map seed keeps a crafted file from
  // choosing the buckets.
  uint64_t h = (k.lo ^ seed) * 0x9E3779B97F4A7C15ull;
  h ^= rotl(k.hi + seed, 29) * 0xC2B2AE3D27D4EB4Full;
  return static_cast<size_t>(h ^ (h >> 32));
}

// A fresh key per map from the process's seed: a random device opened per page job costs more
// than the page's colour spaces.
ColorSpaceCache::ColorSpaceCache() : map_(16, Hash{HashSeed::fresh().k0}) {}

std::optional<CacheValue> ColorSpaceCache::find(CacheKey key) const {
  std::lock_guard<std::mutex> lk(m_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void ColorSpaceCache::insert(CacheKey key, CacheValue value) {
  std::lock_guard<std::mutex> lk(m_);
  map_.insert_or_assign(key, std::move(value));
}

size_t ColorSpaceCache::size() const {
  std::lock_guard<std::mutex> lk(m_);
  return map_.size();
}

}  // namespace folaria::interpret
