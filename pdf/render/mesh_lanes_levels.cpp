// The row lanes of mesh_lanes.h in Highway's ops. Only the AVX2 copy holds them: four doubles
// and eight floats a vector are what their steps are laid out for.
// Highway compiles this file once per target: the include order below is part of that.
// clang-format off
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pdf/render/mesh_lanes_levels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "pdf/raster/cpu/simd_level.h"
#include "pdf/render/mesh_lanes.h"
// clang-format on

HWY_BEFORE_NAMESPACE();
namespace folaria::render {
namespace HWY_NAMESPACE {
#if HWY_TARGET == HWY_AVX2
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using D64 = hn::ScalableTag<double>;
using D32 = hn::ScalableTag<float>;
using V64 = hn::Vec<D64>;
using V32 = hn::Vec<D32>;
static_assert(hn::MaxLanes(D64()) == 4 && hn::MaxLanes(D32()) == 8, "eight pixels a step");

// The lanes' pixels as bits, lane k in bit k.
HWY_INLINE unsigned lane_bits(hn::Mask<D64> lo, hn::Mask<D64> hi) {
  uint8_t a[8] = {}, b[8] = {};
  hn::StoreMaskBits(D64(), lo, a);
  hn::StoreMaskBits(D64(), hi, b);
  return unsigned(a[0]) | unsigned(b[0]) << 4;
}

// The two weight quotients at x, for edge terms d0 = x e1x + ry1 and d1 = x e2x + ry2: the
// scalar code's (d11 d0 - d01 d1) / det and (d00 d1 - d01 d0) / det.
struct Quotients {
  V64 b, c;
};
HWY_INLINE Quotients quotients(V64 x, V64 e1x, V64 ry1, V64 e2x, V64 ry2, V64 d00, V64 d01, V64 d11,
                               V64 det) {
  const V64 d0 = hn::Add(hn::Mul(x, e1x), ry1);
  const V64 d1 = hn::Add(hn::Mul(x, e2x), ry2);
  return {hn::Div(hn::Sub(hn::Mul(d11, d0), hn::Mul(d01, d1)), det),
          hn::Div(hn::Sub(hn::Mul(d00, d1), hn::Mul(d01, d0)), det)};
}

// Lanes where the three edge terms at the pixels' corners are not of one sign, or are NaN.
HWY_INLINE hn::Mask<D64> edges_differ(V64 e1, V64 e2, V64 e3) {
  const D64 d;
  const hn::RebindToSigned<D64> di;
  const V64 sign = hn::Or(hn::Xor(e1, e2), hn::Xor(e1, e3));
  const V64 sum = hn::Add(hn::Add(e1, e2), e3);
  return hn::Or(hn::RebindMask(d, hn::Lt(hn::BitCast(di, sign), hn::Zero(di))), hn::IsNaN(sum));
}

// Component K of eight pixels from their weights, quantised into byte K of each pixel.
template <size_t K>
HWY_INLINE void component(const RowLanes& r, V32 f0, V32 f1, V32 f2, hn::Mask<D32>& finite,
                          hn::Vec<hn::RebindToSigned<D32>>& packed) {
  const D32 df;
  const hn::RebindToSigned<D32> di;
  const V32 zero = hn::Zero(df), top = hn::Set(df, 255.0f);
  const V32 v =
      hn::Add(hn::Add(hn::Mul(hn::Set(df, r.c0[K]), f0), hn::Mul(hn::Set(df, r.c1[K]), f1)),
              hn::Mul(hn::Set(df, r.c2[K]), f2));
  finite = hn::And(finite, hn::Eq(hn::Sub(v, v), zero));
  // quantise's clamps: they differ from it only at 0 and 255, which truncate alike.
  V32 q = hn::Add(hn::Mul(v, top), hn::Set(df, 0.5f));
  q = hn::Min(hn::Max(q, zero), top);
  packed = hn::Or(packed, hn::ShiftLeft<8 * K>(hn::ConvertTo(di, q)));
}

// Eight pixels a step: the doubles in two halves of four, the colours in eight floats.
template <size_t N>
void row_lanes(RowLanes& r) {
  const D64 dd;
  const D32 df;
  const hn::Half<D32> dfh;
  const hn::RebindToSigned<D32> di;
  alignas(32) static constexpr double kSteps[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  const V64 step_lo = hn::Load(dd, kSteps), step_hi = hn::Load(dd, kSteps + 4);
  const V64 bx = hn::Set(dd, r.bx), ax = hn::Set(dd, r.ax), cx = hn::Set(dd, r.cx);
  const V64 bcy = hn::Set(dd, r.bcy), aby = hn::Set(dd, r.aby), cay = hn::Set(dd, r.cay);
  const V64 k_bc = hn::Set(dd, r.k_bc), k_ab = hn::Set(dd, r.k_ab), k_ca = hn::Set(dd, r.k_ca);
  const V64 e1x = hn::Set(dd, r.e1x), e2x = hn::Set(dd, r.e2x), ry1 = hn::Set(dd, r.ry1),
            ry2 = hn::Set(dd, r.ry2);
  const V64 d00 = hn::Set(dd, r.d00), d01 = hn::Set(dd, r.d01), d11 = hn::Set(dd, r.d11),
            det = hn::Set(dd, r.det);
  const V64 wx0 = hn::Set(dd, r.w.x0), we1x = hn::Set(dd, r.w.e1x), we2x = hn::Set(dd, r.w.e2x),
            wry1 = hn::Set(dd, r.w.ry1), wry2 = hn::Set(dd, r.w.ry2);
  const V64 half = hn::Set(dd, 0.5), one = hn::Set(dd, 1.0);
  const V64 low = hn::Set(dd, -1e-9), high = hn::Set(dd, 1.000000001);
  uint32_t first = ~0u, last = 0;
  for (uint32_t x = r.begin; x < r.stop; x += 8) {
    const uint32_t count = std::min<uint32_t>(8, r.stop - x);
    const unsigned lanes = (1u << count) - 1;
    const V64 xs = hn::Set(dd, double(x));
    const V64 px[2] = {hn::Add(xs, step_lo), hn::Add(xs, step_hi)};
    // The edge terms at the pixels' corners, of one sign and no NaN among them.
    hn::Mask<D64> differ[2];
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      const V64 e1 = hn::Sub(k_bc, hn::Mul(hn::Sub(px[h], bx), bcy));
      const V64 e2 = hn::Sub(k_ab, hn::Mul(hn::Sub(px[h], ax), aby));
      const V64 e3 = hn::Sub(k_ca, hn::Mul(hn::Sub(px[h], cx), cay));
      differ[h] = edges_differ(e1, e2, e3);
    }
    const unsigned inside = ~lane_bits(differ[0], differ[1]) & lanes;
    const size_t at = r.bit_base + x;
    // The lanes' bits reach into the next word of the set bits.
    const bool straddles = (at & 63) + count > 64;
    unsigned held = 0, unheld = 0;
    if (inside != lanes) {
      hn::Mask<D64> ok[2];
#pragma GCC unroll 2
      for (int h = 0; h < 2; ++h) {
        const V64 rx = hn::Sub(hn::Add(px[h], half), ax);
        const auto [wb, wc] = quotients(rx, e1x, ry1, e2x, ry2, d00, d01, d11, det);
        ok[h] = hn::And(hn::And(hn::Ge(wb, low), hn::Ge(wc, low)), hn::Le(hn::Add(wb, wc), high));
      }
      const unsigned tolerant = lane_bits(ok[0], ok[1]) & lanes & ~inside;
      if (tolerant) {
        uint64_t bits = r.set[at >> 6] >> (at & 63);
        if (straddles) bits |= r.set[(at >> 6) + 1] << (64 - (at & 63));
        held = tolerant & unsigned(bits);
        unheld = tolerant & ~held;
      }
    }
    unsigned write = inside | unheld;
    if (write) {
      hn::Vec<hn::Half<D32>> f[3][2];
#pragma GCC unroll 2
      for (int h = 0; h < 2; ++h) {
        const auto [w1, w2] =
            quotients(hn::Sub(px[h], wx0), we1x, wry1, we2x, wry2, d00, d01, d11, det);
        const V64 w0 = hn::Sub(hn::Sub(one, w1), w2);
        f[0][h] = hn::DemoteTo(dfh, w0);
        f[1][h] = hn::DemoteTo(dfh, w1);
        f[2][h] = hn::DemoteTo(dfh, w2);
      }
      const V32 f0 = hn::Combine(df, f[0][1], f[0][0]);
      const V32 f1 = hn::Combine(df, f[1][1], f[1][0]);
      const V32 f2 = hn::Combine(df, f[2][1], f[2][0]);
      hn::Mask<D32> finite = hn::Eq(hn::Zero(df), hn::Zero(df));
      auto packed = hn::Zero(di);
      [&]<size_t... K>(std::index_sequence<K...>) HWY_ATTR {
        (component<K>(r, f0, f1, f2, finite, packed), ...);
      }
      (std::make_index_sequence<N>{});
      uint8_t fbits[8] = {};
      hn::StoreMaskBits(df, finite, fbits);
      write &= fbits[0];
      uint8_t* out = r.px + 4 * (r.base + x);
      if (write == 0xFF) {
        hn::StoreU(packed, di, reinterpret_cast<int32_t*>(out));
      } else {
        // One pixel at a time: a masked store is slow on some processors, and reading the
        // pixels to store them back waits for the last triangle's stores.
        alignas(32) int32_t lane[8];
        hn::Store(packed, di, lane);
        for (unsigned m = write; m; m &= m - 1) {
          const unsigned k = unsigned(std::countr_zero(m));
          std::memcpy(out + 4 * k, &lane[k], 4);
        }
      }
      r.set[at >> 6] |= uint64_t{write} << (at & 63);
      if (straddles) r.set[(at >> 6) + 1] |= uint64_t{write} >> (64 - (at & 63));
    }
    if (const unsigned marked = write | held) {
      first = std::min(first, x + unsigned(std::countr_zero(marked)));
      last = x + unsigned(31 - std::countl_zero(marked));
    }
  }
  r.first = first;
  r.last = last;
}

}  // namespace

extern const RowLanesFn kRowLanes[5];
const RowLanesFn kRowLanes[5] = {nullptr, &row_lanes<1>, nullptr, &row_lanes<3>, &row_lanes<4>};
#endif  // HWY_TARGET == HWY_AVX2
}  // namespace HWY_NAMESPACE
}  // namespace folaria::render
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace folaria::render {

RowLanesFn mesh_row_lanes(size_t n) {
  static const bool avx2 = raster::detected_simd_level() == raster::SimdLevel::Avx2;
  return avx2 && n < 5 ? N_AVX2::kRowLanes[n] : nullptr;
}

}  // namespace folaria::render
#endif
