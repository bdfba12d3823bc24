// The colour-space cache.
#include "pdf/interpret/colour_space_cache.h"

#include "pdf/interpret/colour_space.h"
#include "pdf/interpret/context_cache.h"
#include "pdf/interpret/icc.h"

namespace folaria::interpret {

namespace {
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
}  // namespace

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
