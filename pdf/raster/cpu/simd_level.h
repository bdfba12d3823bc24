#pragma once
#include "pdf/raster/core/types.h"

namespace folaria::raster {

struct CpuFeatures {
  bool sse42 = false, popcnt = false, cmpxchg16b = false;
  bool avx2 = false, fma = false, f16c = false, bmi1 = false, bmi2 = false, lzcnt = false,
       movbe = false, xsave = false, os_avx = false;
};

// The highest level whose requirements the features meet.
SimdLevel level_from_features(const CpuFeatures& f);
// Detected once per process.
const CpuFeatures& detected_cpu_features();
SimdLevel detected_simd_level();

}  // namespace folaria::raster
