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

#include "pdf/base/siphash.h"

namespace folaria::interpret {

struct ColorSpace;
class IccTransform;

// The cache keys: SipHash-1-3 digests with 128-bit output under the all-zero key.
using CacheKey = base::SipDigest;
using base::siphash13_128;
using base::SipHasher;

// What an ICCBased profile stream came to (a failed decode is an empty entry).
struct IccProfileResult {
  enum Kind : uint8_t { Refused, DeviceRGB, ICCBased };
  Kind kind = Refused;
  std::shared_ptr<const IccTransform> icc;  // ICCBased only
};

using CacheValue =
    std::variant<std::monostate, std::shared_ptr<const ColorSpace>, IccProfileResult>;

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
