/*
 * Picks a SIMD level from processor features, trying Avx2, then Sse4_2, then Fallback, and keeps
 * this processor's answer in a static set on first call.
 */
#include "pdf/raster/cpu/simd_level.h"

namespace folaria::raster {

SimdLevel level_from_features(const CpuFeatures& f) {
  bool base = f.popcnt && f.cmpxchg16b;
  if (base && f.avx2 && f.fma && f.f16c && f.bmi1 && f.bmi2 && f.lzcnt && f.movbe && f.xsave &&
      f.os_avx)
    return SimdLevel::Avx2;
  if (base && f.sse42) return SimdLevel::Sse4_2;
  return SimdLevel::Fallback;
}

SimdLevel detected_simd_level() {
  static const SimdLevel l = level_from_features(base::cpu_features());
  return l;
}

}  // namespace folaria::raster
