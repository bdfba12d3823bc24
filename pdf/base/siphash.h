#pragma once
// SipHash with the round counts as parameters and a 64- or 128-bit digest, fed incrementally, for
// the engine's cache keys and the app's asset table alike.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace folaria::base {

struct SipDigest {
  uint64_t lo = 0, hi = 0;
  bool operator==(const SipDigest&) const = default;
  bool is_zero() const { return lo == 0 && hi == 0; }
};

class SipHasher {
 public:
  SipHasher(uint64_t k0, uint64_t k1, int c_rounds, int d_rounds, bool wide);
  void update(const uint8_t* data, size_t len);
  void update_u64(uint64_t v);  // eight bytes, little-endian
  // The digest: for a 128-bit digest lo holds its first eight bytes (little-endian); a 64-bit
  // digest is lo alone.
  SipDigest finish();

 private:
  void compress(uint64_t m);
  uint64_t v0_, v1_, v2_, v3_;
  uint8_t buf_[8] = {};
  size_t nbuf_ = 0;
  uint64_t total_ = 0;
  int c_, d_;
  bool wide_;
};
// SipHash-1-3 with 128-bit output under the all-zero key.
inline SipHasher siphash13_128() { return SipHasher(0, 0, 1, 3, true); }
// SipHash-1-3 with 128-bit output of data under the key (k0, k1).
SipDigest siphash13_128(uint64_t k0, uint64_t k1, std::string_view data);

}  // namespace folaria::base
