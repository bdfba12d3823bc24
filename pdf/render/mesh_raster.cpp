#include "pdf/render/mesh_raster.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>
#include <type_traits>

#include "pdf/interpret/context.h"
#include "pdf/render/mesh_lanes.h"
#include "pdf/render/render_control.h"
#include "pdf/syntax/prefault.h"

namespace folaria::render {

using namespace folaria::interpret;

namespace {

constexpr uint64_t kMaxU64 = ~uint64_t{0};

uint64_t to_u64_saturating(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return kMaxU64;
  return static_cast<uint64_t>(v);
}

uint16_t to_u16_clamped(double v) {
  if (!(v > 0)) return 0;
  if (v >= 65535.0) return 65535;
  return static_cast<uint16_t>(v);
}

// Same sign for all three, a zero by its sign bit; a NaN never passes.
bool same_sign(double a, double b, double c) {
  const auto ba = std::bit_cast<uint64_t>(a), bb = std::bit_cast<uint64_t>(b),
             bc = std::bit_cast<uint64_t>(c);
  if (((ba ^ bb) | (ba ^ bc)) >> 63) return false;
  // With one sign, a + b + c is NaN only when one of them is (infinities of one sign add up).
  return !std::isnan(a + b + c);
}

template <class Target>
void extend_dirty(Target& map, uint16_t x, uint16_t y) {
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

// Two doubles computed lane by lane: one instruction for each pair of the fill's
// operations, the same rounding as two.
typedef double WeightPair __attribute__((vector_size(16)));
inline WeightPair swapped(WeightPair v) { return WeightPair{v[1], v[0]}; }

// The columns of row y that the triangle can touch, as [begin, end); none when it touches none.
std::optional<std::pair<uint16_t, uint16_t>> row_span(const std::array<Vec2, 3>& p, double y,
                                                      uint16_t col0, uint16_t col1) {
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
    if (a.y == b.y) continue;
    const WeightPair t = (WeightPair{lo, hi} - a.y) / (b.y - a.y);
    for (int k = 0; k < 2; ++k)
      if (t[k] >= 0 && t[k] <= 1) take(a.x + t[k] * (b.x - a.x));
  }
  for (const Vec2& v : p)
    if (v.y >= lo && v.y <= hi) take(v.x);
  if (!any) return std::nullopt;
  uint16_t begin = to_u16_clamped(std::floor(xmin - 0.5 - 0.001));
  const double end_d = std::floor(xmax + 0.001) + 1;
  uint16_t end = to_u16_clamped(end_d);
  begin = std::max(begin, col0);
  end = std::min(end, col1);
  if (begin >= end) return std::nullopt;
  return std::make_pair(begin, end);
}

// A colour of up to four components, computed lane by lane with the scalar code's operations.
typedef float ColourLanes __attribute__((vector_size(16)));
typedef int32_t ColourBits __attribute__((vector_size(16)));

// One triangle for the fill: its device points, and the points and colours its colour weights
// come from (the same points once a triangle is mapped; the public fill takes both from the
// record).
struct FillTriangle {
  std::array<Vec2, 3> p;
  std::array<Vec2, 3> q;
  std::array<const float*, 3> c;
  std::array<size_t, 3> n;
  double d00, d01, d11;
};

// The barycentric weights of shading_triangle_color, their constants taken out of the pixel loop
// (the same operations in the same order, so the same values).
class TriangleWeights {
 public:
  explicit TriangleWeights(const FillTriangle& t)
      : p0_(t.q[0]),
        e1x_(t.q[1].x - t.q[0].x),
        e1y_(t.q[1].y - t.q[0].y),
        e2x_(t.q[2].x - t.q[0].x),
        e2y_(t.q[2].y - t.q[0].y),
        d00_(t.d00),
        d01_(t.d01),
        d11_(t.d11),
        den_(t.d00 * t.d11 - t.d01 * t.d01) {}
  void row(double y) {
    const double py = y - p0_.y;
    ry1_ = py * e1y_;
    ry2_ = py * e2y_;
  }
  // The terms of the current row that at() adds to each pixel's, for the lanes.
  using RowTerms = RowWeightTerms;
  RowTerms terms() const { return {p0_.x, e1x_, e2x_, ry1_, ry2_}; }
  // The weights of the three vertices at (x, y) of the current row. The two quotients share one
  // divide: each lane does what the scalar code did, so the values are the same.
  void at(double x, float& f0, float& f1, float& f2) const {
    const double px = x - p0_.x;
    const WeightPair d = WeightPair{px, px} * WeightPair{e1x_, e2x_} + WeightPair{ry1_, ry2_};
    const WeightPair w =
        (WeightPair{d11_, d00_} * d - WeightPair{d01_, d01_} * swapped(d)) / WeightPair{den_, den_};
    const double w0 = (1.0 - w[0]) - w[1];
    f0 = static_cast<float>(w0), f1 = static_cast<float>(w[0]), f2 = static_cast<float>(w[1]);
  }

 private:
  Vec2 p0_;
  double e1x_, e1y_, e2x_, e2y_, d00_, d01_, d11_, den_;
  double ry1_ = 0, ry2_ = 0;
};

// Colours of more components than this take the general route, with a buffer of their own.
constexpr size_t kInlineComponents = 32;

}  // namespace

// The filler's access to a map's tiles: it writes the pixels of a row of one tile in turn.
class MeshTileWriter {
 public:
  explicit MeshTileWriter(ShadingPixelMap& map) : m_(map) {}
  struct Tile {
    uint64_t* set = nullptr;
    float* values = nullptr;  // pixel 0 of the tile
  };
  // Whether colours of n components are stored as they are (the map's count, or no count yet).
  bool fits(size_t n) const { return !m_.stride_set_ || m_.stride_ == n; }
  // The tile of (x, y): empty when it has no entry and create is false. The pointers stay valid
  // until the next tile is created.
  Tile tile(uint16_t x, uint16_t y, bool create, size_t n) {
    const uint32_t key = ShadingPixelMap::tile_key(x, y);
    uint32_t index = key == m_.last_key_ ? m_.last_tile_ : ShadingPixelMap::kEmpty;
    if (index == ShadingPixelMap::kEmpty) {
      if (create) {
        if (!m_.stride_set_) {
          m_.stride_ = n;
          m_.stride_set_ = true;
        }
        index = m_.tile_for_write(key);
      } else {
        index = m_.tile_of(key);
        m_.last_key_ = key;
        m_.last_tile_ = index;
        if (index == ShadingPixelMap::kEmpty) return {};
      }
    }
    return Tile{m_.tiles_[index].set, m_.values_of(index, 0)};
  }
  void added() { ++m_.count_; }
  static uint32_t key(uint16_t x, uint16_t y) { return ShadingPixelMap::tile_key(x, y); }
  static uint32_t pixel(uint16_t x, uint16_t y) { return ShadingPixelMap::in_tile(x, y); }

 private:
  ShadingPixelMap& m_;
};

namespace {

// Where the fill's pixels go, a row at a time: held tells whether (x, y) has an entry, store sets
// its colour of n components.
class MapSink {
 public:
  MapSink(ShadingPixelMap& map, size_t n) : writer_(map), n_(n) {}
  void row(uint16_t y) {
    y_ = y;
    key_ = ~0u;
  }
  bool held(uint16_t x) {
    locate(x);
    return tile_.set && (tile_.set[p_ >> 6] >> (p_ & 63) & 1);
  }
  void store(uint16_t x, const float* c) {
    locate(x);
    if (!tile_.set) tile_ = writer_.tile(x, y_, true, n_);
    uint64_t& word = tile_.set[p_ >> 6];
    const uint64_t bit = uint64_t{1} << (p_ & 63);
    if (!(word & bit)) {
      word |= bit;
      writer_.added();
    }
    float* out = tile_.values + p_ * n_;
    for (size_t k = 0; k < n_; ++k) out[k] = c[k];
  }
  void store(uint16_t x, ColourLanes c) {
    float v[4] = {c[0], c[1], c[2], c[3]};
    store(x, v);
  }

 private:
  void locate(uint16_t x) {
    p_ = MeshTileWriter::pixel(x, y_);
    const uint32_t key = MeshTileWriter::key(x, y_);
    if (key == key_) return;
    key_ = key;
    tile_ = writer_.tile(x, y_, false, n_);
  }
  MeshTileWriter writer_;
  size_t n_;
  uint16_t y_ = 0;
  uint32_t key_ = ~0u, p_ = 0;
  MeshTileWriter::Tile tile_;
};

inline uint8_t quantise(float v) { return component_quantise(v); }

// quantise, each lane.
inline ColourBits quantise(ColourLanes v) {
  const ColourLanes zero{}, top{255.0f, 255.0f, 255.0f, 255.0f};
  ColourLanes x = v * 255.0f + 0.5f;
  x = x >= zero ? x : zero;
  x = x > top ? top : x;
  return __builtin_convertvector(x, ColourBits);
}

// What a fill into bytes writes: all the rows of the bytes, or a band of them. The budget, the
// dirty rectangle and the overflow are the fill's own, given back to the bytes once it is done.
struct BytesTarget {
  explicit BytesTarget(ShadingBytes& b)
      : clip(b.clip), pixel_budget(b.pixel_budget), dirty(b.dirty), bytes(&b) {}
  Rect clip;
  uint64_t pixel_budget;
  std::optional<std::array<uint16_t, 4>> dirty;
  ShadingBytes* bytes;
  uint32_t row_begin = 0, row_end = 0x10000;
  bool overflow = false;
};

class ByteSink {
 public:
  ByteSink(BytesTarget& target, size_t n) : t_(target), b_(*target.bytes), n_(n) {}
  void row(uint16_t y) {
    inside_ = y >= b_.y0 && y - b_.y0 < b_.h;
    base_ = (size_t{y} - b_.y0) * b_.w - b_.x0;
    bit_base_ = (size_t{y} - b_.y0) * b_.row_bits - b_.x0;
  }
  bool held(uint16_t x) {
    if (!fits(x)) return false;
    const size_t i = bit_base_ + x;
    return b_.set[i >> 6] >> (i & 63) & 1;
  }
  void store(uint16_t x, const float* c) {
    if (uint8_t* out = mark(x))
      for (size_t k = 0; k < n_; ++k) out[k] = quantise(c[k]);
  }
  void store(uint16_t x, ColourLanes c) {
    if (uint8_t* out = mark(x)) {
      const ColourBits q = quantise(c);
      for (size_t k = 0; k < n_; ++k) out[k] = static_cast<uint8_t>(q[k]);
    }
  }
  // Whether columns [begin, stop) of the row all lie in the box.
  bool holds_columns(uint32_t begin, uint32_t stop) const {
    return inside_ && begin >= b_.x0 && stop - b_.x0 <= b_.w;
  }
  uint8_t* pixels() const { return b_.px.data(); }
  uint64_t* set() const { return b_.set.data(); }
  size_t base() const { return base_; }
  size_t bit_base() const { return bit_base_; }

 private:
  bool fits(uint16_t x) const { return inside_ && x >= b_.x0 && x - b_.x0 < b_.w; }
  // Marks (x, y) set and gives its bytes; none, and the overflow noted, outside the box.
  uint8_t* mark(uint16_t x) {
    if (!fits(x)) {
      t_.overflow = true;
      return nullptr;
    }
    const size_t i = bit_base_ + x;
    b_.set[i >> 6] |= uint64_t{1} << (i & 63);
    return b_.px.data() + 4 * (base_ + x);
  }
  BytesTarget& t_;
  ShadingBytes& b_;
  size_t n_;
  bool inside_ = false;
  size_t base_ = 0, bit_base_ = 0;
};

template <class Target>
struct SinkOf {
  using type = MapSink;
};
template <>
struct SinkOf<BytesTarget> {
  using type = ByteSink;
};

std::atomic<bool> g_lanes_allowed{true};

// The row kernel for n components where rows go to the lanes: the engine's SIMD level has them,
// and the control has not turned them off.
RowLanesFn lanes_for(size_t n) {
  return g_lanes_allowed.load(std::memory_order_relaxed) ? mesh_row_lanes(n) : nullptr;
}

// Fills one device-space triangle. N is the number of colour components when every vertex has at
// least the first vertex's count and the target stores that many (0: known only at run time);
// General writes through the map's put, for the other cases.
template <size_t N, bool General, class Target>
bool fill_triangle_as(Target& map, const FillTriangle& t, double det) {
  const Vec2 a = t.p[0], b = t.p[1], c = t.p[2];
  const double bx0 = std::max(std::min({a.x, b.x, c.x}), map.clip.x0);
  const double bx1 = std::min(std::max({a.x, b.x, c.x}), map.clip.x1);
  const double by0 = std::max(std::min({a.y, b.y, c.y}), map.clip.y0);
  const double by1 = std::min(std::max({a.y, b.y, c.y}), map.clip.y1);
  map.pixel_budget = map.pixel_budget > kMaxU64 - 4 ? kMaxU64 : map.pixel_budget + 4;
  const uint16_t col0 = to_u16_clamped(std::floor(bx0));
  const uint16_t col1 = to_u16_clamped(std::ceil(bx1));
  uint32_t row0 = to_u16_clamped(std::floor(by0));
  uint32_t row1 = to_u16_clamped(std::ceil(by1));
  if constexpr (std::is_same_v<Target, BytesTarget>) {
    row0 = std::max(row0, map.row_begin);
    row1 = std::min(row1, map.row_end);
  }
  if (row0 >= row1) return true;
  const double e1x = b.x - a.x, e1y = b.y - a.y, e2x = c.x - a.x, e2y = c.y - a.y;
  const double bcx = c.x - b.x, bcy = c.y - b.y, abx = b.x - a.x, aby = b.y - a.y;
  const double cax = a.x - c.x, cay = a.y - c.y;
  const std::array<Vec2, 3> pts{a, b, c};
  TriangleWeights weights(t);
  const size_t n = N ? N : t.n[0];
  const float *c0 = t.c[0], *c1 = t.c[1], *c2 = t.c[2];
  float inline_buf[N ? N : kInlineComponents];
  std::vector<float> wide;
  if (n > kInlineComponents) wide.resize(n);
  float* buf = n > kInlineComponents ? wide.data() : inline_buf;
  // Three and four components go in lanes, from the vertices' colours padded with zeros.
  constexpr bool kLanes = !General && (N == 3 || N == 4);
  ColourLanes l0{}, l1{}, l2{}, lanes{};
  if constexpr (kLanes)
    for (size_t k = 0; k < N; ++k) l0[k] = c0[k], l1[k] = c1[k], l2[k] = c2[k];
  // The colour at (px, y) of the current row into buf (or lanes); false when a component is not
  // finite.
  auto colour = [&](double px) {
    float f0, f1, f2;
    weights.at(px, f0, f1, f2);
    // v - v is 0 for a finite v and NaN otherwise, so the sum is 0 only when all are finite.
    if constexpr (kLanes) {
      lanes = (l0 * f0 + l1 * f1) + l2 * f2;
      const ColourLanes d = lanes - lanes;
      float nonfinite = 0.0f;
      for (size_t k = 0; k < N; ++k) nonfinite += d[k];
      return nonfinite == 0.0f;
    }
    float nonfinite = 0.0f;
    for (size_t k = 0; k < n; ++k) {
      const float ck1 = !General || k < t.n[1] ? c1[k] : 0.0f;
      const float ck2 = !General || k < t.n[2] ? c2[k] : 0.0f;
      buf[k] = (c0[k] * f0 + ck1 * f1) + ck2 * f2;
      nonfinite += buf[k] - buf[k];
    }
    return nonfinite == 0.0f;
  };
  typename SinkOf<Target>::type sink(map, n);
  for (uint32_t y = row0; y < row1; ++y) {
    uint16_t begin = col0, end = col1;
    bool visit = col0 < col1;
    if (col1 - col0 > 2) {
      auto span = row_span(pts, y, col0, col1);
      visit = span.has_value();
      if (span) std::tie(begin, end) = *span;
    }
    if (!visit) {
      if (map.pixel_budget == 0) return false;
      --map.pixel_budget;
      continue;
    }
    // Every visited pixel takes a unit; the row stops where the budget runs out.
    const uint64_t want = end - begin;
    const uint64_t take = std::min<uint64_t>(want, map.pixel_budget);
    map.pixel_budget -= take;
    const uint32_t stop = begin + static_cast<uint32_t>(take);
    const double py = y;
    const auto uy = static_cast<uint16_t>(y);
    const double k_bc = (py - b.y) * bcx, k_ab = (py - a.y) * abx, k_ca = (py - c.y) * cax;
    const double ry = py + 0.5 - a.y;
    const double ry1 = ry * e1y, ry2 = ry * e2y;
    weights.row(py);
    uint32_t first = ~0u, last = 0;
    sink.row(uy);
    if constexpr (std::is_same_v<Target, BytesTarget> && (N == 1 || N == 3 || N == 4)) {
      const RowLanesFn lanes = lanes_for(N);
      if (lanes && sink.holds_columns(begin, stop)) {
        RowLanes r{k_bc,
                   k_ab,
                   k_ca,
                   a.x,
                   b.x,
                   c.x,
                   aby,
                   bcy,
                   cay,
                   e1x,
                   e2x,
                   ry1,
                   ry2,
                   weights.terms(),
                   t.d00,
                   t.d01,
                   t.d11,
                   det,
                   {},
                   {},
                   {},
                   begin,
                   stop,
                   sink.pixels(),
                   sink.set(),
                   sink.base(),
                   sink.bit_base(),
                   0,
                   0};
        for (size_t k = 0; k < N; ++k) r.c0[k] = c0[k], r.c1[k] = c1[k], r.c2[k] = c2[k];
        lanes(r);
        if (r.first <= r.last) {
          extend_dirty(map, static_cast<uint16_t>(r.first), uy);
          extend_dirty(map, static_cast<uint16_t>(r.last), uy);
        }
        if (take < want) return false;
        continue;
      }
    }
    for (uint32_t x = begin; x < stop; ++x) {
      const double px = x;
      const auto ux = static_cast<uint16_t>(x);
      const bool inside =
          same_sign(k_bc - (px - b.x) * bcy, k_ab - (px - a.x) * aby, k_ca - (px - c.x) * cay);
      if (!inside) {
        // The tolerant test at the pixel centre writes only pixels without an entry.
        const double rx = px + 0.5 - a.x;
        const WeightPair st = WeightPair{rx, rx} * WeightPair{e1x, e2x} + WeightPair{ry1, ry2};
        const WeightPair wbc =
            (st * WeightPair{t.d11, t.d00} - swapped(st) * WeightPair{t.d01, t.d01}) /
            WeightPair{det, det};
        const double wb = wbc[0], wc = wbc[1];
        if (!(wb >= -1e-9 && wc >= -1e-9 && wb + wc <= 1.000000001)) continue;
        bool held;
        if constexpr (General)
          held = map.holds(ux, uy);
        else
          held = sink.held(ux);
        if (held) {
          first = std::min(first, x);
          last = x;
          continue;
        }
      }
      if (!colour(px)) continue;
      if constexpr (General)
        map.put(ux, uy, std::span<const float>(buf, n), inside);
      else if constexpr (kLanes)
        sink.store(ux, lanes);
      else
        sink.store(ux, buf);
      first = std::min(first, x);
      last = x;
    }
    if (first <= last) {
      extend_dirty(map, static_cast<uint16_t>(first), uy);
      extend_dirty(map, static_cast<uint16_t>(last), uy);
    }
    if (take < want) return false;
  }
  return true;
}

template <class Target>
bool fill_triangle(Target& map, const FillTriangle& t) {
  const Vec2 a = t.p[0], b = t.p[1], c = t.p[2];
  const double bx0 = std::max(std::min({a.x, b.x, c.x}), map.clip.x0);
  const double by0 = std::max(std::min({a.y, b.y, c.y}), map.clip.y0);
  const double bx1 = std::min(std::max({a.x, b.x, c.x}), map.clip.x1);
  const double by1 = std::min(std::max({a.y, b.y, c.y}), map.clip.y1);
  if (!(bx1 - bx0 > 0) || !(by1 - by0 > 0)) return true;
  // Collinear points leave the colour weights without a finite value.
  const double det = t.d00 * t.d11 - t.d01 * t.d01;
  if (!(det != 0) || !std::isfinite(det)) return true;
  const size_t n = t.n[0];
  if constexpr (std::is_same_v<Target, ShadingPixelMap>) {
    if (n > kInlineComponents || t.n[1] < n || t.n[2] < n || !MeshTileWriter(map).fits(n))
      return fill_triangle_as<0, true>(map, t, det);
  }
  switch (n) {
    case 1:
      return fill_triangle_as<1, false>(map, t, det);
    case 3:
      return fill_triangle_as<3, false>(map, t, det);
    case 4:
      return fill_triangle_as<4, false>(map, t, det);
    default:
      return fill_triangle_as<0, false>(map, t, det);
  }
}

// Maps a shading-space triangle through the matrix: the points, then the dot products from the
// mapped points, as shading_triangle_prepare makes them.
FillTriangle mapped_triangle(const std::array<Vec2, 3>& shading_space,
                             const std::array<const float*, 3>& colours,
                             const std::array<size_t, 3>& n, const Affine& matrix) {
  FillTriangle t;
  for (int k = 0; k < 3; ++k) t.p[k] = affine_apply(matrix, shading_space[k]);
  const double e1x = t.p[1].x - t.p[0].x, e1y = t.p[1].y - t.p[0].y;
  const double e2x = t.p[2].x - t.p[0].x, e2y = t.p[2].y - t.p[0].y;
  t.d00 = e1x * e1x + e1y * e1y;
  t.d01 = e1x * e2x + e1y * e2y;
  t.d11 = e2x * e2x + e2y * e2y;
  t.q = t.p;
  t.c = colours;
  t.n = n;
  return t;
}

// The rows a triangle's fill visits and the most pixel budget it can take (a unit for each
// column of each row, one for a row without any), as fill_triangle and fill_triangle_as find
// them; none when the fill stops before it takes the budget's four.
struct FillReach {
  uint32_t row0, row1;
  uint64_t most;
};
std::optional<FillReach> fill_reach(const Rect& clip, const FillTriangle& t) {
  const Vec2 a = t.p[0], b = t.p[1], c = t.p[2];
  const double bx0 = std::max(std::min({a.x, b.x, c.x}), clip.x0);
  const double by0 = std::max(std::min({a.y, b.y, c.y}), clip.y0);
  const double bx1 = std::min(std::max({a.x, b.x, c.x}), clip.x1);
  const double by1 = std::min(std::max({a.y, b.y, c.y}), clip.y1);
  if (!(bx1 - bx0 > 0) || !(by1 - by0 > 0)) return std::nullopt;
  const double det = t.d00 * t.d11 - t.d01 * t.d01;
  if (!(det != 0) || !std::isfinite(det)) return std::nullopt;
  const uint32_t col0 = to_u16_clamped(std::floor(bx0)), col1 = to_u16_clamped(std::ceil(bx1));
  const uint32_t row0 = to_u16_clamped(std::floor(by0)), row1 = to_u16_clamped(std::ceil(by1));
  const uint64_t rows = row1 > row0 ? row1 - row0 : 0;
  return FillReach{row0, row1, rows * std::max<uint64_t>(1, col1 > col0 ? col1 - col0 : 0)};
}

uint64_t add_saturating(uint64_t a, uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

// A batch filled in bands of rows on several threads: each band takes every triangle in order,
// so each pixel sees the triangles that reach it in the order one thread would give them. Only
// where the budget cannot run out (then the budget, the dirty rectangle and the overflow come
// out as from one thread).
constexpr size_t kBands = 16;
constexpr unsigned kBandThreads = 4;
constexpr uint64_t kBandsFrom = uint64_t{1} << 17;  // pixels at most, below which one thread
constexpr size_t kBatchChunk = 4096;                // triangles of a mesh filled in one batch

// Fills the triangles in order; false when the pixel budget ran out, as in the fill of one
// triangle at a time.
bool fill_bytes_batch(ShadingBytes& bytes, std::span<const FillTriangle> batch) {
  std::vector<uint8_t> reaches(batch.size());
  uint64_t most = 0;
  uint32_t rows_from = 0xFFFF, rows_to = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (auto r = fill_reach(bytes.clip, batch[i])) {
      reaches[i] = 1;
      most = add_saturating(most, r->most);
      if (r->row0 < r->row1)
        rows_from = std::min(rows_from, r->row0), rows_to = std::max(rows_to, r->row1);
    }
  }
  const unsigned threads = std::min(kBandThreads, std::thread::hardware_concurrency());
  if (most > bytes.pixel_budget || most < kBandsFrom || threads < 2 || rows_from >= rows_to ||
      rows_to - rows_from < 2 * kBands) {
    BytesTarget target(bytes);
    bool ok = true;
    for (const FillTriangle& t : batch)
      if (!fill_triangle(target, t)) {
        ok = false;
        break;
      }
    bytes.pixel_budget = target.pixel_budget;
    bytes.dirty = target.dirty;
    bytes.overflow |= target.overflow;
    return ok;
  }
  lanes_for(1);  // the processor asked before the threads start
  struct Band {
    BytesTarget target;
    std::vector<uint64_t> used;  // each triangle's budget
  };
  std::vector<Band> bands;
  bands.reserve(kBands);
  const uint32_t rows = rows_to - rows_from;
  for (size_t k = 0; k < kBands; ++k) {
    Band& band = bands.emplace_back(Band{BytesTarget(bytes), std::vector<uint64_t>(batch.size())});
    band.target.dirty.reset();
    band.target.row_begin = rows_from + static_cast<uint32_t>(rows * k / kBands);
    band.target.row_end = rows_from + static_cast<uint32_t>(rows * (k + 1) / kBands);
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t k; (k = next.fetch_add(1)) < bands.size();) {
      Band& band = bands[k];
      for (size_t i = 0; i < batch.size(); ++i) {
        if (!reaches[i]) continue;
        band.target.pixel_budget = kMaxU64;
        fill_triangle(band.target, batch[i]);
        band.used[i] = kMaxU64 - band.target.pixel_budget;
      }
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  for (unsigned k = 1; k < threads; ++k) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the bands left are this thread's
    }
  }
  work();
  for (std::thread& h : helpers) h.join();
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!reaches[i]) continue;
    uint64_t used = 0;
    for (const Band& band : bands) used += band.used[i];
    bytes.pixel_budget = add_saturating(bytes.pixel_budget, 4) - used;
  }
  for (const Band& band : bands) {
    bytes.overflow |= band.target.overflow;
    if (const auto& d = band.target.dirty) {
      extend_dirty(bytes, (*d)[0], (*d)[1]);
      extend_dirty(bytes, (*d)[2], (*d)[3]);
    }
  }
  return true;
}

template <class Target>
bool fill_mapped(Target& map, const std::array<Vec2, 3>& shading_space,
                 const std::array<const float*, 3>& colours, const std::array<size_t, 3>& n,
                 const Affine& matrix) {
  return fill_triangle(map, mapped_triangle(shading_space, colours, n, matrix));
}

// Takes a batch of n triangles from the page's shading budget; false (the page then being
// incomplete) when it does not fit, which also empties the budget.
bool charge_batch(PageState& page, size_t n) {
  uint64_t& budget = page.shading_budget;
  if (budget < n) {
    budget = 0;
    interp_set_incomplete(page, kShadingBudgetSpent);
    return false;
  }
  budget -= n;
  return true;
}

constexpr int kGrid = 20;

// Calls f(corners, grid indices) for the grid's 722 triangles in turn, each enlarged by 2.5 %
// about its centroid so that neighbours overlap and leave no cracks; false when f stops it.
template <class F>
bool each_grid_triangle(const std::array<std::array<Vec2, kGrid>, kGrid>& P, F&& f) {
  auto one = [&](int ia, int ja, int ib, int jb, int ic, int jc) {
    const Vec2 &pa = P[ia][ja], &pb = P[ib][jb], &pc = P[ic][jc];
    const Vec2 g{(pa.x + pb.x + pc.x) / 3.0, (pa.y + pb.y + pc.y) / 3.0};
    auto grow = [&](const Vec2& p) {
      return Vec2{g.x + 1.025 * (p.x - g.x), g.y + 1.025 * (p.y - g.y)};
    };
    const int at[3] = {ia * kGrid + ja, ib * kGrid + jb, ic * kGrid + jc};
    return f(std::array<Vec2, 3>{grow(pa), grow(pb), grow(pc)}, at);
  };
  for (int i = 0; i + 1 < kGrid; ++i)
    for (int j = 0; j + 1 < kGrid; ++j)
      if (!one(i, j, i + 1, j, i, j + 1) || !one(i + 1, j, i + 1, j + 1, i, j + 1)) return false;
  return true;
}

// Samples the patch on a 20 x 20 grid and hands its 722 grown triangles to fill as one batch.
template <class Patch, class PointFn, class Fill>
bool fill_patch(PageState& page, const Patch& patch, const Affine& matrix, PointFn point,
                std::vector<float>& K, Fill fill) {
  std::array<std::array<Vec2, kGrid>, kGrid> P;
  const Components& c0 = patch.colors[0];
  const Components& c1 = patch.colors[1];
  const Components& c2 = patch.colors[2];
  const Components& c3 = patch.colors[3];
  // Grid colours, n floats a grid point.
  const size_t n = c0.size();
  K.resize(kGrid * kGrid * n);
  auto at = [](const Components& c, size_t m) { return m < c.size() ? double{c[m]} : 0.0; };
  for (int i = 0; i < kGrid; ++i) {
    for (int j = 0; j < kGrid; ++j) {
      const double u = i / 19.0, v = j / 19.0;
      P[i][j] = point(patch, u, v);
      float* k = K.data() + (i * kGrid + j) * n;
      for (size_t m = 0; m < n; ++m) {
        const double val = (1 - u) * (1 - v) * at(c0, m) + (1 - u) * v * at(c1, m) +
                           u * v * at(c2, m) + u * (1 - v) * at(c3, m);
        k[m] = static_cast<float>(val);
      }
    }
  }
  if (!charge_batch(page, (kGrid - 1) * (kGrid - 1) * 2)) return false;
  const bool all = each_grid_triangle(P, [&](const std::array<Vec2, 3>& pts, const int(&at)[3]) {
    const std::array<const float*, 3> cols{K.data() + at[0] * n, K.data() + at[1] * n,
                                           K.data() + at[2] * n};
    return fill(mapped_triangle(pts, cols, {n, n, n}, matrix));
  });
  if (!all) interp_set_incomplete(page, kShadingBudgetSpent);
  return all;
}

// The device box of the patches' fills: the corners of their grown triangles, mapped.
template <class Patch, class PointFn>
std::optional<std::array<double, 4>> patches_extent(std::span<const Patch> patches,
                                                    const Affine& matrix, PointFn point) {
  if (patches.empty()) return std::nullopt;
  std::array<double, 4> e{INFINITY, INFINITY, -INFINITY, -INFINITY};
  for (const Patch& patch : patches) {
    std::array<std::array<Vec2, kGrid>, kGrid> P;
    for (int i = 0; i < kGrid; ++i)
      for (int j = 0; j < kGrid; ++j) P[i][j] = point(patch, i / 19.0, j / 19.0);
    each_grid_triangle(P, [&](const std::array<Vec2, 3>& pts, const int(&)[3]) {
      for (const Vec2& s : pts) {
        const Vec2 d = affine_apply(matrix, s);
        e[0] = std::min(e[0], d.x), e[1] = std::min(e[1], d.y);
        e[2] = std::max(e[2], d.x), e[3] = std::max(e[3], d.y);
      }
      return true;
    });
  }
  return e;
}

template <class Target, class Patch, class PointFn>
void fill_patches(PageState& page, Target& map, std::span<const Patch> patches,
                  const Affine& matrix, PointFn point) {
  std::vector<float> grid_colours;
  std::vector<FillTriangle> batch;
  for (size_t n = 0; n < patches.size(); ++n) {
    if (page.shading_budget == 0) {
      interp_set_incomplete(page, kShadingBudgetSpent);
      return;
    }
    if constexpr (std::is_same_v<Target, ShadingBytes>) {
      batch.clear();
      auto keep = [&](const FillTriangle& t) {
        batch.push_back(t);
        return true;
      };
      if (!fill_patch(page, patches[n], matrix, point, grid_colours, keep)) return;
      if (!fill_bytes_batch(map, batch)) {
        interp_set_incomplete(page, kShadingBudgetSpent);
        return;
      }
    } else {
      auto now = [&](const FillTriangle& t) { return fill_triangle(map, t); };
      if (!fill_patch(page, patches[n], matrix, point, grid_colours, now)) return;
    }
  }
}

}  // namespace

namespace {

// The clip of a mesh fill and its pixel budget, from the drawing rectangle.
void clip_and_budget(const std::optional<Rect>& rect, Rect& clip, uint64_t& budget) {
  if (rect) {
    clip = *rect;
    const uint64_t w = to_u64_saturating(std::ceil(std::max(rect->x1 - rect->x0, 0.0)));
    const uint64_t h = to_u64_saturating(std::ceil(std::max(rect->y1 - rect->y0, 0.0)));
    uint64_t b = 8;
    for (uint64_t f : {w, h}) b = (f != 0 && b > kMaxU64 / f) ? kMaxU64 : b * f;
    budget = b;
  } else {
    clip = Rect{0, 0, 65536, 65536};
    budget = 0x1000000;
  }
}

}  // namespace

ShadingPixelMap::ShadingPixelMap(const std::optional<Rect>& rect) : seed_(HashSeed::fresh()) {
  clip_and_budget(rect, clip, pixel_budget);
}

size_t ShadingPixelMap::slot_of(uint32_t key) const {
  const uint64_t w = key;
  return static_cast<size_t>(seeded_hash_words(seed_, &w, 1)) & (slots_.size() - 1);
}

uint32_t ShadingPixelMap::tile_of(uint32_t key) const {
  if (slots_.empty()) return kEmpty;
  for (size_t i = slot_of(key);; i = (i + 1) & (slots_.size() - 1)) {
    const Slot& s = slots_[i];
    if (s.tile == kEmpty || s.key == key) return s.tile;
  }
}

void ShadingPixelMap::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
  for (const Slot& s : old) {
    if (s.tile == kEmpty) continue;
    size_t i = slot_of(s.key);
    while (slots_[i].tile != kEmpty) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = s;
  }
}

uint32_t ShadingPixelMap::tile_for_write(uint32_t key) {
  if ((tiles_.size() + 1) * 2 > slots_.size()) grow();
  size_t i = slot_of(key);
  while (slots_[i].tile != kEmpty && slots_[i].key != key) i = (i + 1) & (slots_.size() - 1);
  Slot& s = slots_[i];
  if (s.tile == kEmpty) {
    s.key = key;
    s.tile = static_cast<uint32_t>(tiles_.size());
    if ((tiles_.size() >> kBlockShift) == blocks_.size()) {
      // The block's tiles fill in turn as the mesh reaches them: its pages are taken in one go.
      const size_t floats = (size_t{1} << kBlockShift) * kTilePixels * stride_;
      blocks_.push_back(std::make_unique_for_overwrite<float[]>(floats));
      syntax::prefault_for_write(blocks_.back().get(), floats * sizeof(float));
    }
    tiles_.emplace_back();
  }
  last_key_ = key;
  last_tile_ = s.tile;
  return s.tile;
}

std::span<const float> ShadingPixelMap::find(uint16_t x, uint16_t y) const {
  const uint32_t tile = tile_of(tile_key(x, y));
  if (tile == kEmpty) return {};
  const uint32_t p = in_tile(x, y);
  if (!(tiles_[tile].set[p >> 6] >> (p & 63) & 1)) return {};
  return std::span<const float>(values_of(tile, p), stride_);
}

std::span<const float> ShadingPixelMap::Reader::find(uint16_t x, uint16_t y) {
  const uint32_t key = tile_key(x, y);
  if (key != key_) {
    key_ = key;
    tile_ = map_.tile_of(key);
  }
  if (tile_ == kEmpty) return {};
  const uint32_t p = in_tile(x, y);
  if (!(map_.tiles_[tile_].set[p >> 6] >> (p & 63) & 1)) return {};
  return std::span<const float>(map_.values_of(tile_, p), map_.stride_);
}

bool ShadingPixelMap::holds(uint16_t x, uint16_t y) {
  const uint32_t key = tile_key(x, y);
  if (key != last_key_) {
    last_key_ = key;
    last_tile_ = tile_of(key);
  }
  if (last_tile_ == kEmpty) return false;
  const uint32_t p = in_tile(x, y);
  return tiles_[last_tile_].set[p >> 6] >> (p & 63) & 1;
}

size_t ShadingPixelMap::memory_bytes() const {
  return slots_.capacity() * sizeof(Slot) + tiles_.capacity() * sizeof(Tile) +
         blocks_.size() * (size_t{1} << kBlockShift) * kTilePixels * stride_ * sizeof(float);
}

void control::allow_mesh_lanes(bool allowed) { g_lanes_allowed = allowed; }

bool mesh_fill_triangles(PageState& page, ShadingPixelMap& map, std::vector<MeshTriangle> batch,
                         const Affine& matrix) {
  return mesh_fill_triangle_span(page, map, batch, matrix);
}

namespace {

// The shared mesh is only read: its points are mapped into the fill's own record.
FillTriangle mapped_record(const MeshTriangle& t, const Affine& matrix) {
  const std::array<Vec2, 3> pts{t.v[0].p, t.v[1].p, t.v[2].p};
  const std::array<const float*, 3> cols{t.v[0].color.data(), t.v[1].color.data(),
                                         t.v[2].color.data()};
  const std::array<size_t, 3> n{t.v[0].color.size(), t.v[1].color.size(), t.v[2].color.size()};
  return mapped_triangle(pts, cols, n, matrix);
}

template <class Target>
bool fill_span(PageState& page, Target& map, std::span<const MeshTriangle> batch,
               const Affine& matrix) {
  if (!charge_batch(page, batch.size())) return false;
  if constexpr (std::is_same_v<Target, ShadingBytes>) {
    std::vector<FillTriangle> chunk;
    chunk.reserve(std::min(batch.size(), kBatchChunk));
    for (size_t i = 0; i < batch.size(); i += kBatchChunk) {
      chunk.clear();
      for (size_t j = i; j < std::min(batch.size(), i + kBatchChunk); ++j)
        chunk.push_back(mapped_record(batch[j], matrix));
      if (!fill_bytes_batch(map, chunk)) {
        interp_set_incomplete(page, kShadingBudgetSpent);
        return false;
      }
    }
  } else {
    for (const MeshTriangle& t : batch) {
      if (!fill_triangle(map, mapped_record(t, matrix))) {
        interp_set_incomplete(page, kShadingBudgetSpent);
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool mesh_fill_triangle_span(PageState& page, ShadingPixelMap& map,
                             std::span<const MeshTriangle> batch, const Affine& matrix) {
  return fill_span(page, map, batch, matrix);
}

bool mesh_fill_triangle_span(PageState& page, ShadingBytes& bytes,
                             std::span<const MeshTriangle> batch, const Affine& matrix) {
  return fill_span(page, bytes, batch, matrix);
}

bool mesh_fill_triangle(ShadingPixelMap& map, const MeshTriangle& t) {
  FillTriangle f;
  for (int k = 0; k < 3; ++k) {
    f.p[k] = t.device[k];
    f.q[k] = t.v[k].p;
    f.c[k] = t.v[k].color.data();
    f.n[k] = t.v[k].color.size();
  }
  f.d00 = t.d00, f.d01 = t.d01, f.d11 = t.d11;
  return fill_triangle(map, f);
}

Vec2 shading_tensor_point(const TensorPatch& patch, double u, double v) {
  // Grid position (k, l) of each stream-order point.
  static constexpr int kK[16] = {0, 0, 0, 0, 1, 2, 3, 3, 3, 3, 2, 1, 1, 1, 2, 2};
  static constexpr int kL[16] = {0, 1, 2, 3, 3, 3, 3, 2, 1, 0, 0, 0, 1, 2, 2, 1};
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

void mesh_fill_coons_patches(PageState& page, ShadingPixelMap& map,
                             std::span<const CoonsPatch> patches, const Affine& matrix) {
  fill_patches(page, map, patches, matrix, shading_patch_point);
}

void mesh_fill_tensor_patches(PageState& page, ShadingPixelMap& map,
                              std::span<const TensorPatch> patches, const Affine& matrix) {
  fill_patches(page, map, patches, matrix, shading_tensor_point);
}

std::optional<std::array<double, 4>> mesh_coons_extent(std::span<const CoonsPatch> patches,
                                                       const Affine& matrix) {
  return patches_extent(patches, matrix, shading_patch_point);
}

std::optional<std::array<double, 4>> mesh_tensor_extent(std::span<const TensorPatch> patches,
                                                        const Affine& matrix) {
  return patches_extent(patches, matrix, shading_tensor_point);
}

void mesh_fill_coons_patches(PageState& page, ShadingBytes& bytes,
                             std::span<const CoonsPatch> patches, const Affine& matrix) {
  fill_patches(page, bytes, patches, matrix, shading_patch_point);
}

void mesh_fill_tensor_patches(PageState& page, ShadingBytes& bytes,
                              std::span<const TensorPatch> patches, const Affine& matrix) {
  fill_patches(page, bytes, patches, matrix, shading_tensor_point);
}

ShadingBytes::ShadingBytes(const std::optional<Rect>& rect, uint16_t bx0, uint16_t by0, uint16_t bw,
                           uint16_t bh, size_t count, std::span<uint8_t> pixels)
    : x0(bx0), y0(by0), w(bw), h(bh), n(count), px(pixels) {
  clip_and_budget(rect, clip, pixel_budget);
  row_bits = (size_t{w} + 63) / 64 * 64;
  set.assign(row_bits / 64 * h, 0);
}

std::optional<uint32_t> ShadingBytes::find(uint16_t x, uint16_t y) const {
  if (x < x0 || y < y0 || x - x0 >= w || y - y0 >= h) return std::nullopt;
  const size_t i = (size_t{y} - y0) * w + (size_t{x} - x0);
  const size_t bit = (size_t{y} - y0) * row_bits + (size_t{x} - x0);
  if (!(set[bit >> 6] >> (bit & 63) & 1)) return std::nullopt;
  uint32_t v = 0;
  for (size_t k = 0; k < n; ++k) v |= uint32_t{px[4 * i + k]} << (8 * k);
  return v;
}

}  // namespace folaria::render
