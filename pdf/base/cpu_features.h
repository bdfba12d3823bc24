#pragma once
// The processor's instruction-set features, probed once for the whole engine: the rasteriser's
// SIMD level, the JBIG2 and mesh lanes and the cipher and hash instructions all read this one.

namespace folaria::base {

struct CpuFeatures {
  bool sse42 = false, popcnt = false, cmpxchg16b = false;
  bool avx2 = false, fma = false, f16c = false, bmi1 = false, bmi2 = false, lzcnt = false,
       movbe = false, xsave = false, os_avx = false;
  bool ssse3 = false, sse41 = false;
  bool aes = false, pclmul = false, sha = false;
};

// Asked on first use, not at start-up: CPUID is slow under virtualisation, and a probe in a static
// constructor would run in every program that links the engine.
const CpuFeatures& cpu_features();

}  // namespace folaria::base
