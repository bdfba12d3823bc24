#pragma once
// Levels this processor can run; tests skip the others instead of failing.
#include <vector>

#include "pdf/raster/cpu/simd_level.h"

namespace folaria::raster {
inline std::vector<SimdLevel> runnable_levels() {
  std::vector<SimdLevel> out;
  for (SimdLevel l : {SimdLevel::Fallback, SimdLevel::Sse4_2, SimdLevel::Avx2})
    if (uint8_t(l) <= uint8_t(detected_simd_level())) out.push_back(l);
  return out;
}
}  // namespace folaria::raster
