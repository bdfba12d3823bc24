// Lane types and the walk over pairs of columns shared by the per-level paint kernels, one copy
// per SIMD target. Only the per-target .cpp files include it (after foreach_target), never a
// header, so its names stay private to each of them; hence also the toggling guard.
#if defined(FOLARIA_RASTER_CPU_PAINT_LANES_LEVELS_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef FOLARIA_RASTER_CPU_PAINT_LANES_LEVELS_H_
#undef FOLARIA_RASTER_CPU_PAINT_LANES_LEVELS_H_
#else
#define FOLARIA_RASTER_CPU_PAINT_LANES_LEVELS_H_
#endif

#include <hwy/highway.h>

#include <cstring>

#include "pdf/raster/core/geometry.h"

HWY_BEFORE_NAMESPACE();
namespace folaria::raster {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;
using DU = hn::RebindToUnsigned<DF>;
using VF = hn::Vec<DF>;
using VI = hn::Vec<DI>;
using VU = hn::Vec<DU>;

// Row and column (0 or 1) of the 8 pixels of a pair of columns, in scratch-tile order: column 0
// rows 0..3, then column 1 rows 0..3.
alignas(64) constexpr float kPairRow[8] = {0, 1, 2, 3, 0, 1, 2, 3};
alignas(64) constexpr float kPairCol[8] = {0, 0, 0, 0, 1, 1, 1, 1};
constexpr size_t kPair = 8;

HWY_INLINE VU pack_bytes(VU r, VU g, VU b, VU a) {
  return hn::Or(hn::Or(r, hn::ShiftLeft<8>(g)), hn::Or(hn::ShiftLeft<16>(b), hn::ShiftLeft<24>(a)));
}

// How a pair's columns start: the first from the f64 point in f32 and the second one f32 step of
// x beyond it, the point moving two steps of x a pair; or each column from its own f64 point.
enum class ColumnStart { SecondInF32, EachInF64 };

// Stores f(x, y) for the pixels of `ncols` columns (4 values a column) whose first pixel centre
// maps to p; the rows go down by steps of y in a multiply-add.
template <ColumnStart Start = ColumnStart::SecondInF32, class T, class F>
HWY_INLINE void walk_column_pairs(Vec2 p, const double step_x[2], const double step_y[2], T* out,
                                  size_t ncols, const F& f) {
  const DF df;
  const hn::Rebind<T, DF> dt;
  const size_t N = hn::Lanes(df);
  const float sxx = float(step_x[0]), sxy = float(step_x[1]);
  const VF syx = hn::Set(df, float(step_y[0])), syy = hn::Set(df, float(step_y[1]));
  const VF zero = hn::Zero(df);
  alignas(64) T part[kPair];
  for (size_t c = 0; c < ncols; c += 2) {
    const Vec2 q{p.x + step_x[0], p.y + step_x[1]};
    const float bx = float(p.x), by = float(p.y);
    VF x0 = hn::Set(df, bx), x1, y0 = hn::Set(df, by), y1;
    if constexpr (Start == ColumnStart::EachInF64) {
      x1 = hn::Set(df, float(q.x));
      y1 = hn::Set(df, float(q.y));
    } else {
      x1 = hn::Set(df, bx + sxx);
      y1 = hn::Set(df, by + sxy);
    }
    T* dst = c + 2 <= ncols ? out + c * 4 : part;
    for (size_t off = 0; off < kPair; off += N) {
      const auto second = hn::Gt(hn::Load(df, kPairCol + off), zero);
      const VF row = hn::Load(df, kPairRow + off);
      const VF x = hn::MulAdd(row, syx, hn::IfThenElse(second, x1, x0));
      const VF y = hn::MulAdd(row, syy, hn::IfThenElse(second, y1, y0));
      hn::StoreU(f(x, y), dt, dst + off);
    }
    if (dst == part) std::memcpy(out + c * 4, part, 4 * sizeof(T));
    if constexpr (Start == ColumnStart::EachInF64) {
      p = {q.x + step_x[0], q.y + step_x[1]};
    } else {
      p.x = p.x + 2.0 * step_x[0];
      p.y = p.y + 2.0 * step_x[1];
    }
  }
}

}  // namespace
}  // namespace HWY_NAMESPACE
}  // namespace folaria::raster
HWY_AFTER_NAMESPACE();

#endif
