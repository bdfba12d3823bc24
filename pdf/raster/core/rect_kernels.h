#pragma once
// Leaf kernels of raw SSE2 intrinsics: the coverage bytes of a rectangle's edge groups of four
// columns. They serve every level, as x86-64's baseline has them; Highway 1.0 has no target at
// that baseline (its portable copy is scalar), so they are not written in its ops. Without SSE2
// RectCoverage takes its scalar loops.
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>

namespace folaria::raster {

// The four columns of a group at once, x .. x + 3, for a rectangle from fx0 to fx1: each byte
// in each of the column's four rows. Column_byte's operations, the clamps of its branches
// folded into the two ends of the range (they give the same bytes).
inline void rect_edge_group(uint32_t x, float fx0, float fx1, uint8_t* o) {
  const __m128 c = _mm_add_ps(_mm_set1_ps(float(x)), _mm_setr_ps(0, 1, 2, 3));
  const __m128 h = _mm_sub_ps(_mm_min_ps(_mm_add_ps(c, _mm_set1_ps(1.0f)), _mm_set1_ps(fx1)),
                              _mm_max_ps(c, _mm_set1_ps(fx0)));
  const __m128 v = _mm_add_ps(_mm_mul_ps(h, _mm_set1_ps(255.0f)), _mm_set1_ps(0.5f));
  const __m128i i =
      _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f)));
  __m128i b = _mm_packus_epi16(_mm_packs_epi32(i, i), i);
  b = _mm_unpacklo_epi8(b, b);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi16(b, b));
}

// A partial row's group: the four rows (their covered heights in vc) of four columns whose
// covered widths are h0 .. h3, each byte min(max(h * v * 255 + 0.5, 0), 255), columns in turn.
inline void rect_partial_group(const float* vc, float h0, float h1, float h2, float h3,
                               uint8_t* o) {
  const __m128 rows = _mm_loadu_ps(vc);
  auto column = [&](float h) {
    const __m128 v = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(_mm_set1_ps(h), rows), _mm_set1_ps(255.0f)),
                                _mm_set1_ps(0.5f));
    return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f)));
  };
  const __m128i lo = _mm_packs_epi32(column(h0), column(h1));
  const __m128i hi = _mm_packs_epi32(column(h2), column(h3));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(lo, hi));
}

}  // namespace folaria::raster
#endif
