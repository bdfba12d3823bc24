/*
 * Refuses each region with region error 2, without reading the data.
 */
#include "pdf/jbig2/region/mmr.h"

namespace folaria::jbig2 {

Jbig2Result<size_t> jbig2_decode_mmr(Jbig2Bitmap& target, std::span<const uint8_t> data) {
  (void)target;
  (void)data;
  return err_region(2);
}

}  // namespace folaria::jbig2
