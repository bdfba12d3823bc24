// The level chosen from processor features.
#include "pdf/raster/cpu/simd_level.h"

#include <gtest/gtest.h>

#include "pdf/raster/cpu/context.h"

namespace folaria::raster {
namespace {

// Sets each flag that level_from_features reads, so a test that clears one sees the effect of that
// flag alone.
CpuFeatures all() {
  CpuFeatures f;
  f.sse42 = f.popcnt = f.cmpxchg16b = true;
  f.avx2 = f.fma = f.f16c = f.bmi1 = f.bmi2 = f.lzcnt = f.movbe = f.xsave = f.os_avx = true;
  return f;
}

TEST(SimdLevel, FromFeatures) {
  struct Case {
    const char* what;
    // The flag to clear, as a pointer to member; null clears none. Losing a flag that Avx2 alone
    // needs, such as fma, still gives Sse4_2, while popcnt and cmpxchg16b are needed by both
    // levels.
    bool CpuFeatures::*drop;
    SimdLevel want;
  } cases[] = {
      {"everything", nullptr, SimdLevel::Avx2},
      {"no FMA", &CpuFeatures::fma, SimdLevel::Sse4_2},
      {"no BMI2", &CpuFeatures::bmi2, SimdLevel::Sse4_2},
      {"no LZCNT", &CpuFeatures::lzcnt, SimdLevel::Sse4_2},
      {"no MOVBE", &CpuFeatures::movbe, SimdLevel::Sse4_2},
      {"AVX state not saved", &CpuFeatures::os_avx, SimdLevel::Sse4_2},
      {"no POPCNT", &CpuFeatures::popcnt, SimdLevel::Fallback},
      {"no CMPXCHG16B", &CpuFeatures::cmpxchg16b, SimdLevel::Fallback},
  };
  for (const Case& c : cases) {
    CpuFeatures f = all();
    if (c.drop) f.*c.drop = false;
    EXPECT_EQ(level_from_features(f), c.want) << c.what;
  }
  CpuFeatures none;
  EXPECT_EQ(level_from_features(none), SimdLevel::Fallback);
  // With popcnt and cmpxchg16b still set, clearing avx2 rules out the first branch and clearing
  // sse42 the second.
  CpuFeatures sse = all();
  sse.avx2 = false;
  sse.sse42 = false;
  EXPECT_EQ(level_from_features(sse), SimdLevel::Fallback);
}

TEST(SimdLevel, ContextNeverRunsAboveTheProcessor) {
  EXPECT_EQ(detected_simd_level(), detected_simd_level());
  // Asks for Avx2 whatever the processor has; the level granted may be lower, so the check is an
  // upper bound.
  RenderContext ctx(8, 8, settings_for_level(SimdLevel::Avx2));
  EXPECT_LE(uint8_t(ctx.level()), uint8_t(detected_simd_level()));
  RenderContext low(8, 8, settings_for_level(SimdLevel::Fallback));
  EXPECT_EQ(low.level(), SimdLevel::Fallback);
  EXPECT_STREQ(simd_level_name(SimdLevel::Sse4_2), "Sse4_2");
}

}  // namespace
}  // namespace folaria::raster
