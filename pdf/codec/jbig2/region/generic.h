#pragma once
// Generic region decoding: the arithmetic procedure (templates 0-3, AT pixels, typical
// prediction, skip bitmap) and generic region segments.
#include <array>
#include <vector>

#include "pdf/codec/jbig2/arithmetic/mq.h"
#include "pdf/codec/jbig2/page/bitmap.h"

namespace folaria::jbig2 {

struct Jbig2RegionBitmap {
  Jbig2Bitmap bitmap;
  Jbig2CombinationOperator op = Jbig2CombinationOperator::Or;
};

// Context array size for a generic template.
inline size_t jbig2_generic_context_size(uint8_t gb_template) {
  return gb_template == 0 ? 65536 : gb_template == 1 ? 8192 : 1024;
}
bool jbig2_generic_at_nominal(uint8_t gb_template, const std::array<Jbig2AtPixel, 4>& at);
inline constexpr std::array<Jbig2AtPixel, 4> jbig2_nominal_at(uint8_t gb_template) {
  if (gb_template == 0) return {{{3, -1}, {-3, -1}, {2, -2}, {-2, -2}}};
  if (gb_template == 1) return {{{3, -1}, {0, 0}, {0, 0}, {0, 0}}};
  return {{{2, -1}, {0, 0}, {0, 0}, {0, 0}}};
}

// Decodes into an all-0 target; cannot fail. `skip`, when given, has the target's size.
void jbig2_decode_generic_arith(Jbig2Bitmap& target, MqDecoder& mq, MqContext* contexts,
                                uint8_t gb_template, bool tpgdon,
                                const std::array<Jbig2AtPixel, 4>& at,
                                const Jbig2Bitmap* skip = nullptr);

Jbig2Status jbig2_decode_generic_into(const Jbig2GenericRegionHeader& h, Jbig2Bitmap& target,
                                      std::vector<uint8_t>& context_buffer);
Jbig2Result<Jbig2RegionBitmap> jbig2_decode_generic_region(const Jbig2GenericRegionHeader& h,
                                                           std::vector<uint8_t>& context_buffer);

}  // namespace folaria::jbig2
