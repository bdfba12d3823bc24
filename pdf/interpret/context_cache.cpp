/*
 * Makes the random keys and the keyed hash behind the interpreter's own maps. One random base is
 * drawn per process, each key mixes two counter values into it, and the hash folds its words in
 * one by one, so their order matters.
 */
#include "pdf/interpret/context_cache.h"

#include <random>

namespace folaria::interpret {

namespace {

uint64_t fmix64(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdull;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ull;
  k ^= k >> 33;
  return k;
}

uint64_t splitmix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

HashSeed HashSeed::fresh() {
  static const uint64_t base = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  static std::atomic<uint64_t> counter{0};
  // Steps by two because a key uses up both n and n + 1.
  uint64_t n = counter.fetch_add(2, std::memory_order_relaxed);
  return HashSeed{splitmix64(base + n), splitmix64(base + n + 1)};
}

uint64_t seeded_hash_words(const HashSeed& s, const uint64_t* words, size_t n) {
  uint64_t h = s.k0 ^ (n * 0x9E3779B97F4A7C15ull);
  for (size_t i = 0; i < n; ++i) h = fmix64(h ^ words[i]) + s.k1;
  return fmix64(h ^ s.k0);
}

}  // namespace folaria::interpret
