#pragma once
// The document's colour-space cache: 128-bit keys to remembered results (a colour space, an
// ICC profile result, or an empty entry for a failure), behind one lock that is held only to
// look a key up and to insert. Shared by every page job of one document.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>

namespace folaria::interpret {

struct ColorSpace;
class IccTransform;

struct CacheKey {
  uint64_t lo = 0, hi = 0;
  bool operator==(const CacheKey&) const = default;
  bool is_zero() const { return lo == 0 && hi == 0; }
};

// What an ICCBased profile stream came to (a failed decode is an empty entry).
struct IccProfileResult {
  enum Kind : uint8_t { Refused, DeviceRGB, ICCBased };
  Kind kind = Refused;
  std::shared_ptr<const IccTransform> icc;  // ICCBased only
};

using CacheValue =
    std::variant<std::monostate, std::shared_ptr<const ColorSpace>, IccProfileResult>;

// SipHash with the round counts as parameters and a 64- or 128-bit digest, fed incrementally.
// The cache keys are SipHash-1-3 with 128-bit output under the all-zero key.
class SipHasher {
 public:
  SipHasher(uint64_t k0, uint64_t k1, int c_rounds, int d_rounds, bool wide);
  void update(const uint8_t* data, size_t len);
  void update_u64(uint64_t v);  // eight bytes, little-endian
  // The digest: for a 128-bit digest lo holds its first eight bytes (little-endian); a 64-bit
  // digest is lo alone.
  CacheKey finish();

 private:
  void compress(uint64_t m);
  uint64_t v0_, v1_, v2_, v3_;
  uint8_t buf_[8] = {};
  size_t nbuf_ = 0;
  uint64_t total_ = 0;
  int c_, d_;
  bool wide_;
};
inline SipHasher siphash13_128() { return SipHasher(0, 0, 1, 3, true); }

class ColorSpaceCache {
 public:
  ColorSpaceCache();
  // The entry under key, or none on a miss.
  std::optional<CacheValue> find(CacheKey key) const;
  // Inserts or replaces.
  void insert(CacheKey key, CacheValue value);
  size_t size() const;

 private:
  struct Hash {
    uint64_t seed;
    size_t operator()(CacheKey k) const;
  };
  mutable std::mutex m_;
  std::unordered_map<CacheKey, CacheValue, Hash> map_;
};

}  // namespace folaria::interpret
