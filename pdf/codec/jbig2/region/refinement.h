#pragma once
// Generic refinement region decoding (templates 0 and 1, typical prediction) and its segments.
#include <span>
#include <vector>

#include "pdf/codec/jbig2/region/generic.h"

namespace folaria::jbig2 {

struct Jbig2RefinementRegion {
  Jbig2RegionInfo region;
  uint8_t gr_template = 0;
  bool tpgron = false;
  std::vector<Jbig2AtPixel> at;  // two pairs for template 0, none for template 1
  std::span<const uint8_t> data;
};

inline size_t jbig2_refinement_context_size(uint8_t gr_template) {
  return gr_template == 0 ? 8192 : 1024;
}

Jbig2Result<Jbig2RefinementRegion> jbig2_parse_refinement_region(std::span<const uint8_t> data);
// Decodes into an all-0 target; cannot fail. For template 0 `at` holds two pairs.
void jbig2_decode_refinement_arith(MqDecoder& mq, MqContext* contexts, Jbig2Bitmap& target,
                                   const Jbig2Bitmap& reference, int32_t dx, int32_t dy,
                                   uint8_t gr_template, std::span<const Jbig2AtPixel> at,
                                   bool tpgron);
Jbig2Status jbig2_decode_refinement_into(const Jbig2RefinementRegion& region,
                                         const Jbig2Bitmap& reference, Jbig2Bitmap& target,
                                         std::vector<uint8_t>& context_buffer);
Jbig2Result<Jbig2RegionBitmap> jbig2_decode_refinement_region(const Jbig2RefinementRegion& region,
                                                              const Jbig2Bitmap& reference,
                                                              std::vector<uint8_t>& context_buffer);

}  // namespace folaria::jbig2
