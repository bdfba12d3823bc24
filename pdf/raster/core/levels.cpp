// The per-level tables of the rasteriser core's stages, whose copies live one stage a file:
// flatten_levels.cpp, tiles_levels.cpp (tiles and their sort), strips_levels.cpp (strips and
// rectangle strips) and clip_levels.cpp. Compiled once per SIMD target.
// Highway compiles this file once per target: the include order below is part of that.
// clang-format off
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pdf/raster/core/levels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "pdf/raster/core/levels_common.h"
// clang-format on

HWY_BEFORE_NAMESPACE();
namespace folaria::raster {
namespace HWY_NAMESPACE {

extern const LevelCoreOps kCoreOps;
const LevelCoreOps kCoreOps = {&flatten_append,  &make_tiles,     &sort_tiles,
                               &tiles_to_strips, &rect_to_strips, &intersect_clip};

}  // namespace HWY_NAMESPACE
}  // namespace folaria::raster
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace folaria::raster {

const LevelCoreOps& core_ops(SimdLevel level) {
  switch (level) {
    case SimdLevel::Fallback:
      return N_SCALAR::kCoreOps;
    case SimdLevel::Sse4_2:
      return N_SSE4::kCoreOps;
    default:
      return N_AVX2::kCoreOps;
  }
}

}  // namespace folaria::raster
#endif
