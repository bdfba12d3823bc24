// What the per-level stage files share, one copy per SIMD target: `madd`, the one place where the
// levels' arithmetic differs (fused on AVX2, a separate multiply and add elsewhere), and the
// stages that levels.cpp gathers into each target's table. Included once per target (inside the
// per-target pass of a foreach_target file), hence the toggling guard.
#if defined(FOLARIA_RASTER_CORE_LEVELS_COMMON_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef FOLARIA_RASTER_CORE_LEVELS_COMMON_H_
#undef FOLARIA_RASTER_CORE_LEVELS_COMMON_H_
#else
#define FOLARIA_RASTER_CORE_LEVELS_COMMON_H_
#endif

#include <hwy/highway.h>

#include "pdf/raster/core/strips.h"

// For the hot lambdas: a stage holds large copies, and past its growth limit the compiler stops
// inlining small calls in inner loops.
#ifndef FOLARIA_ALWAYS_INLINE
#define FOLARIA_ALWAYS_INLINE __attribute__((always_inline))
#endif

// Helpers that the portable and SSE4 copies call out of line, as they did when every stage shared
// one file (whose size kept the compiler from inlining them): the scalar loops measured in
// bench/raster run no faster with them inlined, the nonzero paths a little slower.
#undef FOLARIA_OUT_OF_LINE_BELOW_AVX2
#if HWY_TARGET == HWY_AVX2
#define FOLARIA_OUT_OF_LINE_BELOW_AVX2
#else
#define FOLARIA_OUT_OF_LINE_BELOW_AVX2 __attribute__((noinline))
#endif

HWY_BEFORE_NAMESPACE();
namespace folaria::raster {
namespace HWY_NAMESPACE {
namespace {

#if HWY_TARGET == HWY_AVX2
inline float madd(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
#else
inline float madd(float a, float b, float c) { return a * b + c; }
#endif

}  // namespace

// flatten_levels.cpp
void flatten_append(const Path& path, const Affine& tr, std::vector<Line>& lines, FlattenCtx& ctx,
                    RectU16 cull);
// tiles_levels.cpp
bool make_tiles(Tiles& t, const std::vector<Line>& lines, uint16_t width, uint16_t height);
void sort_tiles(Tiles& tiles);
// strips_levels.cpp
void tiles_to_strips(const Tiles& tiles, std::vector<Strip>& strips, std::vector<uint8_t>& alphas,
                     FillRule rule, std::optional<uint8_t> threshold,
                     const std::vector<Line>& lines);
void rect_to_strips(double x0, double y0, double x1, double y1, std::vector<Strip>& strips,
                    std::vector<uint8_t>& alphas);
// clip_levels.cpp
void intersect_clip(const StripView& A, const StripView& B, StripStorage& T);

}  // namespace HWY_NAMESPACE
}  // namespace folaria::raster
HWY_AFTER_NAMESPACE();

#endif
