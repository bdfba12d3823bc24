/*
 * Turns mesh triangles and patches into colour components stored per device pixel. A patch is
 * sampled on a grid in shading space and becomes one batch of triangles; the batch is charged to
 * the thread's shading budget, then each triangle is mapped by the matrix, prepared and walked
 * pixel by pixel. The pixel budget and the stored colours live in the map and carry over between
 * triangles, so their order decides both which colour remains and where filling stops. A false
 * result ends the remaining work, while pixels already stored stay in the map.
 */
#include "pdf/interpret/mesh_raster.h"

#include <algorithm>
#include <cmath>

#include "pdf/interpret/context.h"

namespace folaria::interpret {

namespace {

constexpr uint64_t kMaxU64 = ~uint64_t{0};

// The negated test sends NaN, zero and negatives to 0. The upper literal rounds to 2^64 as a
// double, so any value that reaches the cast fits; an out-of-range cast would be undefined.
uint64_t to_u64_saturating(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return kMaxU64;
  return static_cast<uint64_t>(v);
}

// The cast drops the fraction, so callers apply floor or ceil first to choose the direction.
uint16_t to_u16_clamped(double v) {
  if (!(v > 0)) return 0;
  if (v >= 65535.0) return 65535;
  return static_cast<uint16_t>(v);
}

// The row takes the high 16 bits, so no two pixels share a key: x = 3, y = 2 gives 0x20003.
uint32_t pixel_key(uint16_t x, uint16_t y) { return (uint32_t{y} << 16) | x; }

// Same sign for all three, a zero by its sign bit; a NaN never passes.
bool same_sign(double a, double b, double c) {
  if (std::isnan(a) || std::isnan(b) || std::isnan(c)) return false;
  const bool sa = std::signbit(a);
  return std::signbit(b) == sa && std::signbit(c) == sa;
}

// The box is inclusive at both ends: a lone pixel (5, 7) gives {5, 7, 5, 7}.
void extend_dirty(ShadingPixelMap& map, uint16_t x, uint16_t y) {
  if (!map.dirty) {
    map.dirty = std::array<uint16_t, 4>{x, y, x, y};
    return;
  }
  auto& d = *map.dirty;
  d[0] = std::min(d[0], x);
  d[1] = std::min(d[1], y);
  d[2] = std::max(d[2], x);
  d[3] = std::max(d[3], y);
}

bool all_finite(const Components& c) {
  for (float v : c)
    if (!std::isfinite(v)) return false;
  return true;
}

// The columns of row y that the triangle can touch, as [begin, end); none when it touches none.
std::optional<std::pair<uint16_t, uint16_t>> row_span(const std::array<Vec2, 3>& p, double y,
                                                      uint16_t col0, uint16_t col1) {
  // The band holds both sample heights of the row, the pixel corner at y and the centre at y +
  // 0.5, with a little slack: row 10 looks at 9.999 to 10.501.
  const double lo = y - 0.001, hi = y + 0.5 + 0.001;
  double xmin = INFINITY, xmax = -INFINITY;
  bool any = false;
  auto take = [&](double x) {
    xmin = std::min(xmin, x);
    xmax = std::max(xmax, x);
    any = true;
  };
  for (int e = 0; e < 3; ++e) {
    const Vec2& a = p[e];
    const Vec2& b = p[(e + 1) % 3];
    // A horizontal edge would divide by zero; its end points are picked up by the vertex loop
    // below.
    if (a.y == b.y) continue;
    for (double line : {lo, hi}) {
      const double t = (line - a.y) / (b.y - a.y);
      if (t >= 0 && t <= 1) take(a.x + t * (b.x - a.x));
    }
  }
  // Crossings alone are not enough: a triangle lying wholly inside the band crosses neither line,
  // and a corner inside it can be the outermost point.
  for (const Vec2& v : p)
    if (v.y >= lo && v.y <= hi) take(v.x);
  if (!any) return std::nullopt;
  // The centre sample lies half a pixel right of x, so the left bound moves out by that much. A
  // range of 10.3 to 12.7 gives begin 9 and end 13, which is exclusive.
  uint16_t begin = to_u16_clamped(std::floor(xmin - 0.5 - 0.001));
  const double end_d = std::floor(xmax + 0.001) + 1;
  uint16_t end = to_u16_clamped(end_d);
  begin = std::max(begin, col0);
  end = std::min(end, col1);
  if (begin >= end) return std::nullopt;
  return std::make_pair(begin, end);
}

MeshTriangle grid_triangle(const Vec2& pa, const Components& ca, const Vec2& pb,
                           const Components& cb, const Vec2& pc, const Components& cc) {
  // Enlarged by 2.5 % about the centroid so that neighbours overlap and leave no cracks.
  const Vec2 g{(pa.x + pb.x + pc.x) / 3.0, (pa.y + pb.y + pc.y) / 3.0};
  // A corner 40 units from the centroid moves to 41 units; its colour goes along unchanged.
  auto grow = [&](const Vec2& p) {
    return Vec2{g.x + 1.025 * (p.x - g.x), g.y + 1.025 * (p.y - g.y)};
  };
  // Only v is set here. The other fields are read after shading_triangle_prepare has run on the
  // mapped copy.
  MeshTriangle t;
  t.v[0] = ShadingVertex{grow(pa), ca};
  t.v[1] = ShadingVertex{grow(pb), cb};
  t.v[2] = ShadingVertex{grow(pc), cc};
  return t;
}

// 20 samples per side make 19 cells. The divisor 19.0 in fill_patch is kGrid - 1 and has to change
// with it, or the last sample would miss u = 1 or v = 1.
constexpr int kGrid = 20;

// Samples the patch on a 20 x 20 grid and fills its 722 triangles as one batch.
template <class Patch, class PointFn>
bool fill_patch(ShadingPixelMap& map, const Patch& patch, const Affine& matrix, PointFn point,
                std::vector<MeshTriangle>& batch) {
  std::array<std::array<Vec2, kGrid>, kGrid> P;
  std::array<std::array<Components, kGrid>, kGrid> K;
  const Components& c0 = patch.colors[0];
  const Components& c1 = patch.colors[1];
  const Components& c2 = patch.colors[2];
  const Components& c3 = patch.colors[3];
  // Corner 0 sets the number of components; a corner with fewer reads as 0 for those it lacks.
  auto at = [](const Components& c, size_t m) { return m < c.size() ? double{c[m]} : 0.0; };
  for (int i = 0; i < kGrid; ++i) {
    for (int j = 0; j < kGrid; ++j) {
      const double u = i / 19.0, v = j / 19.0;
      P[i][j] = point(patch, u, v);
      Components k;
      for (size_t m = 0; m < c0.size(); ++m) {
        // Bilinear weights that sum to 1, with corners 0 to 3 at (u, v) = (0, 0), (0, 1), (1, 1)
        // and (1, 0). At u = 0, v = 1 only corner 1 counts.
        const double val = (1 - u) * (1 - v) * at(c0, m) + (1 - u) * v * at(c1, m) +
                           u * v * at(c2, m) + u * (1 - v) * at(c3, m);
        k.push_back(static_cast<float>(val));
      }
      K[i][j] = std::move(k);
    }
  }
  // Clearing keeps the capacity, so the buffer reserved in fill_patches serves every patch.
  batch.clear();
  for (int i = 0; i + 1 < kGrid; ++i) {
    for (int j = 0; j + 1 < kGrid; ++j) {
      // Each cell is split along the diagonal from (i + 1, j) to (i, j + 1), which both triangles
      // share.
      batch.push_back(
          grid_triangle(P[i][j], K[i][j], P[i + 1][j], K[i + 1][j], P[i][j + 1], K[i][j + 1]));
      batch.push_back(grid_triangle(P[i + 1][j], K[i + 1][j], P[i + 1][j + 1], K[i + 1][j + 1],
                                    P[i][j + 1], K[i][j + 1]));
    }
  }
  return mesh_fill_triangle_span(map, batch, matrix);
}

template <class Patch, class PointFn>
void fill_patches(ShadingPixelMap& map, std::span<const Patch> patches, const Affine& matrix,
                  PointFn point) {
  std::vector<MeshTriangle> batch;
  batch.reserve((kGrid - 1) * (kGrid - 1) * 2);
  for (size_t n = 0; n < patches.size(); ++n) {
    // Saves sampling a patch when nothing is left. A budget of 1 to 721 passes here, and the whole
    // batch is then refused by mesh_fill_triangle_span, which marks the page itself.
    if (interp_thread_state().shading_budget == 0) {
      interp_set_incomplete();
      return;
    }
    if (!fill_patch(map, patches[n], matrix, point, batch)) return;
  }
}

}  // namespace

ShadingPixelMap::ShadingPixelMap(const std::optional<Rect>& rect) : seed_(HashSeed::fresh()) {
  if (rect) {
    clip = *rect;
    const uint64_t w = to_u64_saturating(std::ceil(std::max(rect->x1 - rect->x0, 0.0)));
    const uint64_t h = to_u64_saturating(std::ceil(std::max(rect->y1 - rect->y0, 0.0)));
    // Eight visits per pixel of the rounded-up rectangle, saturating instead of wrapping: 100.5 by
    // 50 gives 8 * 101 * 50 = 40400. The f != 0 test guards the division, and an empty rectangle
    // gives a budget of 0.
    uint64_t b = 8;
    for (uint64_t f : {w, h}) b = (f != 0 && b > kMaxU64 / f) ? kMaxU64 : b * f;
    pixel_budget = b;
  } else {
    clip = Rect{0, 0, 65536, 65536};
    pixel_budget = 0x1000000;
  }
}

// The mask replaces a modulo only because the table size is a power of two: 64, then doubled. The
// table must not be empty here.
size_t ShadingPixelMap::slot_of(uint32_t key) const {
  const uint64_t w = key;
  return static_cast<size_t>(seeded_hash_words(seed_, &w, 1)) & (slots_.size() - 1);
}

void ShadingPixelMap::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
  // The mask has changed, so each entry is placed anew. Its index is kept, so the components in
  // values_ do not move.
  for (const Slot& s : old) {
    if (s.index == kEmpty) continue;
    size_t i = slot_of(s.key);
    while (slots_[i].index != kEmpty) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = s;
  }
}

std::span<const float> ShadingPixelMap::find(uint16_t x, uint16_t y) const {
  if (slots_.empty()) return {};
  const uint32_t key = pixel_key(x, y);
  // The probe ends because put keeps at least half of the slots empty. The span returned points
  // into values_ and can dangle after a later put.
  for (size_t i = slot_of(key);; i = (i + 1) & (slots_.size() - 1)) {
    const Slot& s = slots_[i];
    if (s.index == kEmpty) return {};
    if (s.key == key)
      return std::span<const float>(values_.data() + size_t{s.index} * stride_, stride_);
  }
}

// The first colour fixes the stride for the whole map; later ones are cut or padded with zeros to
// fit it.
void ShadingPixelMap::put(uint16_t x, uint16_t y, std::span<const float> c, bool replace) {
  if (!stride_set_) {
    stride_ = c.size();
    stride_set_ = true;
  }
  // Keeps the table at most half full: 64 slots take 32 entries, and the next put doubles them
  // first.
  if ((count_ + 1) * 2 > slots_.size()) grow();
  const uint32_t key = pixel_key(x, y);
  size_t i = slot_of(key);
  while (slots_[i].index != kEmpty && slots_[i].key != key) i = (i + 1) & (slots_.size() - 1);
  Slot& s = slots_[i];
  if (s.index == kEmpty) {
    s.key = key;
    s.index = static_cast<uint32_t>(count_++);
    values_.resize(values_.size() + stride_, 0.0f);
  } else if (!replace) {
    return;
  }
  float* out = values_.data() + size_t{s.index} * stride_;
  for (size_t k = 0; k < stride_; ++k) out[k] = k < c.size() ? c[k] : 0.0f;
}

size_t ShadingPixelMap::memory_bytes() const {
  return slots_.capacity() * sizeof(Slot) + values_.capacity() * sizeof(float);
}

bool mesh_fill_triangles(ShadingPixelMap& map, std::vector<MeshTriangle> batch,
                         const Affine& matrix) {
  return mesh_fill_triangle_span(map, batch, matrix);
}

bool mesh_fill_triangle_span(ShadingPixelMap& map, std::span<const MeshTriangle> batch,
                             const Affine& matrix) {
  uint64_t& budget = interp_thread_state().shading_budget;
  // All or nothing: 722 triangles against a budget of 500 draw none and set it to 0, so later
  // batches that are not empty stop too.
  if (budget < batch.size()) {
    budget = 0;
    interp_set_incomplete();
    return false;
  }
  budget -= batch.size();
  for (const MeshTriangle& shading_space : batch) {
    // One copy at a time: a shared mesh is only read.
    MeshTriangle t = shading_space;
    // Mapping comes before preparing, because the prepared values are derived from the vertex
    // positions.
    for (auto& v : t.v) v.p = affine_apply(matrix, v.p);
    shading_triangle_prepare(t);
    if (!mesh_fill_triangle(map, t)) {
      interp_set_incomplete();
      return false;
    }
  }
  return true;
}

bool mesh_fill_triangle(ShadingPixelMap& map, const MeshTriangle& t) {
  const Vec2 a = t.device[0], b = t.device[1], c = t.device[2];
  const double bx0 = std::max(std::min({a.x, b.x, c.x}), map.clip.x0);
  const double by0 = std::max(std::min({a.y, b.y, c.y}), map.clip.y0);
  const double bx1 = std::min(std::max({a.x, b.x, c.x}), map.clip.x1);
  const double by1 = std::min(std::max({a.y, b.y, c.y}), map.clip.y1);
  // Written as negations so that a NaN also leaves here. The result is true because nothing was
  // cut short by a budget.
  if (!(bx1 - bx0 > 0) || !(by1 - by0 > 0)) return true;
  // Collinear points leave the colour weights without a finite value.
  const double det = t.d00 * t.d11 - t.d01 * t.d01;
  if (!(det != 0) || !std::isfinite(det)) return true;
  // Each triangle brings 4 visits of its own, so one that visits no more than 4 pixels does not
  // drain the map.
  map.pixel_budget = map.pixel_budget > kMaxU64 - 4 ? kMaxU64 : map.pixel_budget + 4;
  const uint16_t col0 = to_u16_clamped(std::floor(bx0));
  const uint16_t col1 = to_u16_clamped(std::ceil(bx1));
  const uint16_t row0 = to_u16_clamped(std::floor(by0));
  const uint16_t row1 = to_u16_clamped(std::ceil(by1));
  if (row0 >= row1) return true;
  // Each function is a cross product whose sign tells the side of one edge. A point is inside when
  // all three signs agree, whichever way the triangle winds.
  auto e_bc = [&](double px, double py) {
    return (py - b.y) * (c.x - b.x) - (px - b.x) * (c.y - b.y);
  };
  auto e_ab = [&](double px, double py) {
    return (py - a.y) * (b.x - a.x) - (px - a.x) * (b.y - a.y);
  };
  auto e_ca = [&](double px, double py) {
    return (py - c.y) * (a.x - c.x) - (px - c.x) * (a.y - c.y);
  };
  const double e1x = b.x - a.x, e1y = b.y - a.y, e2x = c.x - a.x, e2y = c.y - a.y;
  const std::array<Vec2, 3> pts{a, b, c};
  for (uint32_t y = row0; y < row1; ++y) {
    uint16_t begin = col0, end = col1;
    bool visit = col0 < col1;
    // Up to two columns are cheaper to test directly than to narrow per row.
    if (col1 - col0 > 2) {
      auto span = row_span(pts, y, col0, col1);
      visit = span.has_value();
      if (span) std::tie(begin, end) = *span;
    }
    // A row without columns still costs one visit, so the budget bounds the rows walked as well.
    if (!visit) {
      if (map.pixel_budget == 0) return false;
      --map.pixel_budget;
      continue;
    }
    for (uint32_t x = begin; x < end; ++x) {
      if (map.pixel_budget == 0) return false;
      --map.pixel_budget;
      const double px = x, py = y;
      const auto ux = static_cast<uint16_t>(x), uy = static_cast<uint16_t>(y);
      // First sample, at the pixel's corner. A hit replaces what is stored, so the later triangle
      // wins.
      if (same_sign(e_bc(px, py), e_ab(px, py), e_ca(px, py))) {
        Components col = shading_triangle_color(t, px, py);
        if (!all_finite(col)) continue;
        map.put(ux, uy, col, true);
        extend_dirty(map, ux, uy);
        continue;
      }
      // Second sample, at the centre. With a at (0.3, 0.3) and legs of 10 along x and 20 along y,
      // pixel (0, 0) has its corner outside, but here s = 2, tt = 4 and det = 40000, so wb = 0.02
      // and wc = 0.01 and it counts as touched.
      const double rx = px + 0.5 - a.x, ry = py + 0.5 - a.y;
      const double s = rx * e1x + ry * e1y, tt = rx * e2x + ry * e2y;
      const double wb = (s * t.d11 - tt * t.d01) / det;
      const double wc = (tt * t.d00 - s * t.d01) / det;
      if (!(wb >= -1e-9 && wc >= -1e-9 && wb + wc <= 1.000000001)) continue;
      // A centre hit only fills a gap and never overwrites. Its colour is still taken at the
      // corner, so it may be extrapolated slightly beyond the triangle.
      if (map.find(ux, uy).empty()) {
        Components col = shading_triangle_color(t, px, py);
        if (!all_finite(col)) continue;
        map.put(ux, uy, col, false);
      }
      extend_dirty(map, ux, uy);
    }
  }
  return true;
}

Vec2 shading_tensor_point(const TensorPatch& patch, double u, double v) {
  // Grid position (k, l) of each stream-order point.
  static constexpr int kK[16] = {0, 0, 0, 0, 1, 2, 3, 3, 3, 3, 2, 1, 1, 1, 2, 2};
  // The order runs round the boundary and then through the four inner points: n = 3 is (0, 3) and
  // n = 12 is (1, 1).
  static constexpr int kL[16] = {0, 1, 2, 3, 3, 3, 3, 2, 1, 0, 0, 0, 1, 2, 2, 1};
  // The cubic Bernstein weights, which sum to 1. At u = 0, v = 1 only bu[0] and bv[3] are
  // non-zero, so the result is points[3].
  auto basis = [](int i, double t) {
    const double s = 1 - t;
    switch (i) {
      case 0:
        return s * s * s;
      case 1:
        return 3 * t * s * s;
      case 2:
        return 3 * t * t * s;
      default:
        return t * t * t;
    }
  };
  double bu[4], bv[4];
  for (int i = 0; i < 4; ++i) {
    bu[i] = basis(i, u);
    bv[i] = basis(i, v);
  }
  Vec2 out{0, 0};
  for (int n = 0; n < 16; ++n) {
    const double w = bu[kK[n]] * bv[kL[n]];
    out.x += w * patch.points[n].x;
    out.y += w * patch.points[n].y;
  }
  return out;
}

void mesh_fill_coons_patches(ShadingPixelMap& map, std::span<const CoonsPatch> patches,
                             const Affine& matrix) {
  fill_patches(map, patches, matrix, [](const CoonsPatch& p, double u, double v) {
    return shading_patch_point(p, u, v);
  });
}

void mesh_fill_tensor_patches(ShadingPixelMap& map, std::span<const TensorPatch> patches,
                              const Affine& matrix) {
  fill_patches(map, patches, matrix, shading_tensor_point);
}

}  // namespace folaria::interpret
