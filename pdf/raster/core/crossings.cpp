#include "pdf/raster/core/crossings.h"

#include <algorithm>
#include <cmath>

namespace folaria::raster {

namespace {

constexpr size_t kMaxLines = 32;
// Rows of the pixel sampled across; along each the winding is exact.
constexpr int kRows = 16;

struct Seg {
  double x0, y0, x1, y1;
};

double orient(double ax, double ay, double bx, double by, double px, double py) {
  return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
}

// Where a and b cross strictly inside both, the tile's pixels within one of the crossing's own
// (bits 4·c + k); else none.
uint32_t near_crossing(const Seg& a, const Seg& b) {
  if (std::max(a.x0, a.x1) < std::min(b.x0, b.x1) || std::max(b.x0, b.x1) < std::min(a.x0, a.x1) ||
      std::max(a.y0, a.y1) < std::min(b.y0, b.y1) || std::max(b.y0, b.y1) < std::min(a.y0, a.y1))
    return 0;
  const double d0 = orient(b.x0, b.y0, b.x1, b.y1, a.x0, a.y0);
  const double d1 = orient(b.x0, b.y0, b.x1, b.y1, a.x1, a.y1);
  if (!(d0 * d1 < 0)) return 0;
  const double e0 = orient(a.x0, a.y0, a.x1, a.y1, b.x0, b.y0);
  const double e1 = orient(a.x0, a.y0, a.x1, a.y1, b.x1, b.y1);
  if (!(e0 * e1 < 0)) return 0;
  const double t = d0 / (d0 - d1);
  const double x = std::floor(a.x0 + (a.x1 - a.x0) * t), y = std::floor(a.y0 + (a.y1 - a.y0) * t);
  if (!(x >= -1 && x <= 4 && y >= -1 && y <= 4)) return 0;
  uint32_t m = 0;
  for (int c = std::max(int(x) - 1, 0); c <= std::min(int(x) + 1, 3); c++)
    for (int k = std::max(int(y) - 1, 0); k <= std::min(int(y) + 1, 3); k++) m |= 1u << (4 * c + k);
  return m;
}

// The tile's pixels (bit 4·c + k) that s passes through or touches.
uint32_t touched(const Seg& s) {
  uint32_t m = 0;
  const double ylo = std::min(s.y0, s.y1), yhi = std::max(s.y0, s.y1);
  for (int k = 0; k < 4; k++) {
    const double a = std::max(ylo, double(k)), b = std::min(yhi, double(k + 1));
    if (!(a <= b)) continue;
    double xa = s.x0, xb = s.x1;
    if (s.y1 != s.y0) {
      xa = s.x0 + (a - s.y0) * (s.x1 - s.x0) / (s.y1 - s.y0);
      xb = s.x0 + (b - s.y0) * (s.x1 - s.x0) / (s.y1 - s.y0);
    }
    const double lo = std::max(std::min(xa, xb), 0.0), hi = std::min(std::max(xa, xb), 3.999);
    if (!(lo <= hi)) continue;  // beside the tile, or not finite
    for (int c = int(lo); c <= int(hi); c++) m |= 1u << (4 * c + k);
  }
  return m;
}

// The even-odd coverage of the pixel at column c, row k (tile-local) whose mean winding is
// `mean`. Along each sampled row the winding relative to the pixel's top-left corner is exact:
// down the left edge each line crossed changes it by the sign of its x step, and rightward each
// one by its winding sign (+1 for a line going up). The mean, less the mean of those relative
// windings, is the corner's own winding to within the sampling's error, far below a half; its
// parity says which relative values are inside.
double pixel_coverage(const Seg* segs, size_t n, int c, int k, float mean) {
  struct Edge {
    double ylo, yhi, x0, y0, dxdy;
    int step;
  };
  struct Cross {
    double at;
    int step;
  };
  Edge edges[kMaxLines];
  Cross down[kMaxLines], across[kMaxLines];
  size_t ne = 0, nd = 0;
  for (size_t i = 0; i < n; i++) {
    const Seg& s = segs[i];
    const double ylo = std::min(s.y0, s.y1), yhi = std::max(s.y0, s.y1);
    const double xlo = std::min(s.x0, s.x1), xhi = std::max(s.x0, s.x1);
    // Wholly above, below, left or right of the pixel: it crosses neither its left edge nor
    // its rows.
    if (!(yhi >= k && ylo <= k + 1 && xhi > c && xlo < c + 1)) continue;
    // Just right of the left edge: lines from x ≤ c to x > c.
    if (xlo <= c && c < xhi) {
      const double y = s.y0 + (c - s.x0) * (s.y1 - s.y0) / (s.x1 - s.x0);
      if (y >= k && y < k + 1) down[nd++] = {y, s.x1 > s.x0 ? 1 : -1};
    }
    if (ylo < yhi)
      edges[ne++] = {ylo, yhi, s.x0, s.y0, (s.x1 - s.x0) / (s.y1 - s.y0), s.y0 > s.y1 ? 1 : -1};
  }
  double rel = 0, odd = 0;  // sums over the rows: mean relative winding, odd length
  for (int j = 0; j < kRows; j++) {
    const double y = k + (j + 0.5) / kRows;
    int w = 0;
    for (size_t i = 0; i < nd; i++)
      if (down[i].at < y) w += down[i].step;
    size_t na = 0;
    for (size_t i = 0; i < ne; i++) {
      const Edge& e = edges[i];
      if (!(e.ylo <= y && y < e.yhi)) continue;
      const double x = e.x0 + (y - e.y0) * e.dxdy - c;
      if (!(x > 0 && x < 1)) continue;
      size_t at = na++;  // in order of x
      for (; at > 0 && across[at - 1].at > x; at--) across[at] = across[at - 1];
      across[at] = {x, e.step};
    }
    double from = 0;
    for (size_t i = 0; i <= na; i++) {
      const double to = i < na ? across[i].at : 1.0;
      rel += w * (to - from);
      if (w & 1) odd += to - from;
      if (i < na) w += across[i].step;
      from = to;
    }
  }
  rel /= kRows;
  odd /= kRows;
  const double corner = std::floor(double(mean) - rel + 0.5);
  return std::fmod(corner, 2.0) == 0 ? odd : 1.0 - odd;
}

}  // namespace

void mend_even_odd_crossings(const Tile* entries, size_t count, const std::vector<Line>& lines,
                             uint32_t tx, uint32_t ty, const float* mean,
                             std::optional<uint8_t> threshold, uint8_t* out) {
  if (count < 2 || count > kMaxLines) return;
  Seg segs[kMaxLines];
  const double ox = 4.0 * tx, oy = 4.0 * ty;
  for (size_t i = 0; i < count; i++) {
    const Line& l = lines[entries[i].line_idx()];
    segs[i] = {l.p0.x - ox, l.p0.y - oy, l.p1.x - ox, l.p1.y - oy};
  }
  // Both lines of a crossing pair pass through the pixel of their crossing, and beside it through
  // pixels that hold outside, one of the pair's sides and both: those too.
  uint32_t crossed = 0, touch[kMaxLines];
  bool known[kMaxLines] = {};
  auto touch_of = [&](size_t i) {
    if (!known[i]) touch[i] = touched(segs[i]), known[i] = true;
    return touch[i];
  };
  for (size_t i = 0; i + 1 < count; i++)
    for (size_t j = i + 1; j < count; j++)
      if (const uint32_t m = near_crossing(segs[i], segs[j]))
        crossed |= m & touch_of(i) & touch_of(j);
  for (int p = 0; p < 16; p++) {
    if (!(crossed >> p & 1) || !std::isfinite(mean[p])) continue;
    const double v =
        std::min(pixel_coverage(segs, count, p / 4, p % 4, mean[p]) * 255 + 0.5, 255.0);
    uint8_t b = uint8_t(std::max(v, 0.0));
    if (threshold) b = b >= *threshold ? 255 : 0;
    out[p] = b;
  }
}

}  // namespace folaria::raster
