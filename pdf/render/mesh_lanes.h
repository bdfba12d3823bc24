#pragma once
// A row of a shading triangle filled into bytes eight pixels at a time, at AVX2. Each lane does
// the scalar loop's operations in its order (the edge terms at the pixel's corner, the tolerant
// test at its centre, the weights, the colour and its quantising), so the pixels written and
// their values are the same; a pixel's bytes past the n components are still zero, so they are
// written whole.
#include <cstddef>
#include <cstdint>

namespace folaria::render {

// The terms of a row that the colour weights add to each pixel's.
struct RowWeightTerms {
  double x0, e1x, e2x, ry1, ry2;
};

struct RowLanes {
  double k_bc, k_ab, k_ca, ax, bx, cx, aby, bcy, cay;  // the edge terms
  double e1x, e2x, ry1, ry2;                           // the tolerant test
  RowWeightTerms w;                                    // the colour weights
  double d00, d01, d11, det;
  float c0[4], c1[4], c2[4];
  uint32_t begin, stop;
  uint8_t* px;
  uint64_t* set;
  size_t base, bit_base;  // the pixel and the bit of column 0 of the row
  uint32_t first, last;   // out: the first and last columns marked
};

using RowLanesFn = void (*)(RowLanes&);
// The row kernel for n components (1, 3 or 4) where the engine's SIMD level is AVX2; none
// elsewhere (the scalar loop takes the rows).
RowLanesFn mesh_row_lanes(size_t n);

}  // namespace folaria::render
