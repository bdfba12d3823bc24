// A leaf op of raw intrinsics, one copy per SIMD target: the truncation of float lanes already
// inside the int32 range, without the fix-up of lanes outside it that Highway 1.0's ConvertTo
// adds (the steps it costs showed in the tile stage's batches). Only per-target files include
// it (after foreach_target), hence the toggling guard.
#if defined(FOLARIA_RASTER_CORE_LANE_GAPS_LEVELS_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef FOLARIA_RASTER_CORE_LANE_GAPS_LEVELS_H_
#undef FOLARIA_RASTER_CORE_LANE_GAPS_LEVELS_H_
#else
#define FOLARIA_RASTER_CORE_LANE_GAPS_LEVELS_H_
#endif

#include <hwy/highway.h>

#include <cstdint>

HWY_BEFORE_NAMESPACE();
namespace folaria::raster {
namespace HWY_NAMESPACE {
namespace {

template <class DF>
HWY_INLINE hwy::HWY_NAMESPACE::Vec<hwy::HWY_NAMESPACE::RebindToSigned<DF>> trunc_in_range(
    DF df, hwy::HWY_NAMESPACE::Vec<DF> v) {
  namespace hn = hwy::HWY_NAMESPACE;
  const hn::RebindToSigned<DF> di;
  (void)df;
#if HWY_TARGET == HWY_AVX2
  if constexpr (hn::MaxLanes(DF()) == 8) return decltype(hn::Zero(di)){_mm256_cvttps_epi32(v.raw)};
#endif
#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_SSE4
  if constexpr (hn::MaxLanes(DF()) == 4) return decltype(hn::Zero(di)){_mm_cvttps_epi32(v.raw)};
#endif
#if HWY_TARGET == HWY_SCALAR
  return hn::Set(di, int32_t(hn::GetLane(v)));
#else
  return hn::ConvertTo(di, v);
#endif
}

}  // namespace
}  // namespace HWY_NAMESPACE
}  // namespace folaria::raster
HWY_AFTER_NAMESPACE();

#endif
