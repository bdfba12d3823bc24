#include "pdf/raster/cpu/simd_level.h"

#include <cpuid.h>

namespace folaria::raster {

SimdLevel level_from_features(const CpuFeatures& f) {
  bool base = f.popcnt && f.cmpxchg16b;
  if (base && f.avx2 && f.fma && f.f16c && f.bmi1 && f.bmi2 && f.lzcnt && f.movbe && f.xsave &&
      f.os_avx)
    return SimdLevel::Avx2;
  if (base && f.sse42) return SimdLevel::Sse4_2;
  return SimdLevel::Fallback;
}

namespace {
CpuFeatures detect() {
  CpuFeatures f;
  unsigned a, b, c, d;
  if (!__get_cpuid(0, &a, &b, &c, &d)) return f;
  const unsigned max_leaf = a;
  __cpuid(1, a, b, c, d);
  f.sse42 = c & (1u << 20);
  f.popcnt = c & (1u << 23);
  f.cmpxchg16b = c & (1u << 13);
  f.fma = c & (1u << 12);
  f.f16c = c & (1u << 29);
  f.movbe = c & (1u << 22);
  f.xsave = c & (1u << 26);
  const bool osxsave = c & (1u << 27);
  const bool avx = c & (1u << 28);
  if (osxsave && avx) {
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    // XMM and YMM state both saved by the operating system.
    f.os_avx = (lo & 6u) == 6u;
  }
  if (max_leaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    f.avx2 = b & (1u << 5);
    f.bmi1 = b & (1u << 3);
    f.bmi2 = b & (1u << 8);
  }
  if (__get_cpuid(0x80000000u, &a, &b, &c, &d) && a >= 0x80000001u) {
    __cpuid(0x80000001u, a, b, c, d);
    f.lzcnt = c & (1u << 5);
  }
  return f;
}
}  // namespace

const CpuFeatures& detected_cpu_features() {
  static const CpuFeatures f = detect();
  return f;
}

SimdLevel detected_simd_level() {
  static const SimdLevel l = level_from_features(detected_cpu_features());
  return l;
}

}  // namespace folaria::raster
