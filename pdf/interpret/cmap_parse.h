#pragma once
// CMap programs in their text form (PDF /Encoding and /ToUnicode streams) and in the binary form
// of the embedded collection ("bcmap"), with usecmap parents from the CMap resolver.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "pdf/interpret/font_settings.h"
#include "pdf/syntax/cmap/cmap.h"

namespace folaria::interpret {

constexpr uint32_t kCmapNestingLimit = 16;
constexpr uint32_t kCmapUnreadableTokenLimit = 1024;

// Depth 0 for every caller outside the parser; depth 16 or more gives none.
std::unique_ptr<syntax::CMap> cmap_parse(std::span<const uint8_t> bytes,
                                         const CmapResolver& resolver, uint32_t depth);

// A CMap parsed on first use: bytes and resolver until then, the result (or none) after.
class CmapDeferred {
 public:
  CmapDeferred() = default;
  // Keeps the bytes (owned by the resolver) and the resolver for the parse on first use.
  void arm(std::span<const uint8_t> bytes, CmapResolver resolver) {
    bytes_ = bytes;
    resolver_ = std::move(resolver);
    armed_ = true;
  }
  bool armed() const { return armed_; }
  const syntax::CMap* get() const;

 private:
  std::span<const uint8_t> bytes_;
  CmapResolver resolver_;
  bool armed_ = false;
  mutable std::once_flag once_;
  mutable std::unique_ptr<syntax::CMap> result_;
};

}  // namespace folaria::interpret
