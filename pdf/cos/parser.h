#pragma once
// Lexer and recursive parser of the object layer, and the reader of one indirect object with the
// extent of its stream data. Lenient about junk and stream lengths, strict about depth and size.
#include <functional>
#include <mutex>

#include "pdf/codec/char_class.h"
#include "pdf/cos/object.h"

namespace folaria::cos {

inline constexpr uint32_t kCosMaxDepth = 128;
// What a parse that went deeper than that says.
inline constexpr const char* kCosNestingLimitText =
    "the nesting limit of 128 levels of arrays and dictionaries was reached";
inline constexpr uint64_t kCosMaxValues = 4194304;

inline bool cos_is_white(uint8_t c) { return codec::pdf_is_white(c); }
inline bool cos_is_delimiter(uint8_t c) { return codec::pdf_is_delimiter(c); }
inline bool cos_is_regular(uint8_t c) { return codec::pdf_is_regular(c); }

struct CosParser {
  CosByteView bytes;
  uint64_t position = 0;
  uint64_t values = 0;
};

// Passes over white space and comments.
void cos_skip(CosParser& p);
CosResult<CosObject> cos_parse_object(CosParser& p, uint32_t depth);
std::string_view cos_read_token(CosParser& p);
bool cos_match_keyword(CosParser& p, std::string_view keyword);

// The integer value of an indirect /Length (number, generation), or nothing.
using CosLengthResolver = std::function<std::optional<int64_t>(uint32_t, uint16_t)>;
// An empty resolver: indirect lengths are never followed.
inline const CosLengthResolver& cos_no_length_resolver() {
  static const CosLengthResolver none;
  return none;
}

// Offsets of every "endstream" keyword of one buffer, found once on first use.
class CosEndstreamIndex {
 public:
  const std::vector<uint64_t>& offsets(CosByteView bytes) const;

 private:
  mutable std::once_flag once_;
  mutable std::vector<uint64_t> offsets_;
};

CosResult<CosIndirectObject> cos_read_indirect_object(CosByteView bytes, const CosBuffer* shared,
                                                      uint64_t offset,
                                                      const CosLengthResolver& length,
                                                      const CosEndstreamIndex* endstreams);

bool cos_stream_end_plausible(CosByteView rest);
bool cos_is_endstream_at(CosByteView bytes, uint64_t offset);

// Unsigned decimal with one optional leading "+", digits only, fitting 64 bits.
std::optional<uint64_t> cos_parse_unsigned(std::string_view s);

inline CosByteView cos_view(const CosBytes& b) { return CosByteView(b.data(), b.size()); }
inline std::string_view cos_sv(CosByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace folaria::cos
