#pragma once
// Flattening, tiles, strips, rectangle strips and clip intersection: the stages that turn a
// path into per-pixel coverage. Each has one compiled copy per SIMD level.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "pdf/raster/core/geometry.h"
#include "pdf/raster/core/types.h"

namespace folaria::raster {

// Upper bound on the lines one curve may produce; a hostile transform cannot make more.
inline constexpr uint32_t kMaxCurveLines = 1u << 14;
// Lines beyond this many in one path are never binned, so they are not produced either.
inline constexpr size_t kMaxPathLines = size_t(1) << 27;

struct FlattenCtx {
  Point even_pts[20];
  Point odd_pts[16];
  float a0[16], da[16], u0[16], uscale[16], val[16];
  unsigned n_quads = 0;
  std::vector<Point> flattened_cubics;
};

struct Tile {
  uint64_t key;
  // No default value: a tile list is grown without clearing, and every slot is written
  // before it is read.
  Tile() {}
  explicit constexpr Tile(uint64_t k) : key(k) {}
  uint16_t x() const { return uint16_t(key >> 32); }
  uint16_t y() const { return uint16_t(key >> 48); }
  uint32_t line_idx() const { return uint32_t(key) >> 5; }
  bool winding() const { return (key >> 4) & 1; }
  static Tile make(uint16_t x, uint16_t y, uint32_t line, bool winding) {
    return Tile((uint64_t(y) << 48) | (uint64_t(x) << 32) | (uint64_t(line) << 5) |
                (uint64_t(winding) << 4));
  }
};
static_assert(std::is_trivially_copyable_v<Tile> && sizeof(Tile) == 8);

struct CulledWindings {
  std::vector<float> partial;  // rows × 4
  std::vector<int8_t> coarse;
  std::vector<uint32_t> active;
  bool culled = false;
  bool is_active(uint32_t r) const { return (active[r / 32] >> (r % 32)) & 1; }
  void set_active(uint32_t r) { active[r / 32] |= 1u << (r % 32); }
};

struct Tiles {
  std::vector<Tile> tile_buf;
  CulledWindings windings;
  SimdLevel level = SimdLevel::Fallback;
  // tile_buf is in key order: set by the sort, or by make_tiles where it wrote them so. Code
  // that fills or changes tile_buf otherwise clears it.
  bool sorted = false;
  uint32_t rows = 0;
  // Sorting scratch, kept between draws.
  std::vector<Tile> sort_buf;
  std::vector<uint32_t> row_starts;
  // The tile grid of small paths (AVX2), kept between draws: bit rows, cells, tiles past two
  // in a cell.
  std::vector<uint64_t> grid_bits;
  std::vector<Tile> grid_cells;
  std::vector<Tile> grid_over;
  // Strip generation's per-tile line set-up, kept between draws.
  mutable std::vector<float> line_params;
  void init(uint16_t width, uint16_t height);
  const Tile& get(size_t i) const {
    FOLARIA_RASTER_CHECK(sorted, "tiles read before sorting");
    return tile_buf.at(i);
  }
};

// Trivial (no member initialisers), so that vectors of strips copy and grow by memmove; a
// value-initialised strip is still all zeros.
struct Strip {
  uint16_t x;
  uint16_t y;
  uint32_t packed_alpha_idx_fill_gap;
  uint32_t alpha_idx() const { return packed_alpha_idx_fill_gap & 0x7fffffffu; }
  bool fill_gap() const { return packed_alpha_idx_fill_gap >> 31; }
  static Strip make(uint16_t x, uint16_t y, size_t alpha_idx, bool gap) {
    FOLARIA_RASTER_CHECK(alpha_idx < (size_t(1) << 31), "alpha index beyond 31 bits");
    return {x, y, uint32_t(alpha_idx) | (gap ? 0x80000000u : 0u)};
  }
  bool operator==(const Strip&) const = default;
};
static_assert(sizeof(Strip) == 8 && std::is_trivial_v<Strip>);

enum class GenerationMode : uint8_t { Replace = 0, Append = 1, ReplaceAfter = 2 };

struct StripStorage {
  GenerationMode generation_mode = GenerationMode::Replace;
  size_t replace_after = 0;
  std::vector<Strip> strips;
  std::vector<uint8_t> alphas;
  void clear() {
    strips.clear();
    alphas.clear();
  }
};

// A read-only view of strips and the coverage bytes their alpha indices point into.
struct StripView {
  const Strip* strips = nullptr;
  size_t n_strips = 0;
  const uint8_t* alphas = nullptr;  // alpha index 0 is alphas[0]
  size_t n_alphas = 0;
};

struct ClipView {
  StripView strips;
  RectU16 bbox;
};

struct LevelCoreOps {
  // Appends the path's lines (none at all when a point is NaN).
  void (*flatten)(const Path&, const Affine&, std::vector<Line>&, FlattenCtx&, RectU16 cull);
  bool (*make_tiles)(Tiles&, const std::vector<Line>&, uint16_t width, uint16_t height);
  void (*sort_tiles)(Tiles&);
  void (*tiles_to_strips)(const Tiles&, std::vector<Strip>&, std::vector<uint8_t>&, FillRule,
                          std::optional<uint8_t> threshold, const std::vector<Line>&);
  void (*rect_to_strips)(double x0, double y0, double x1, double y1, std::vector<Strip>&,
                         std::vector<uint8_t>&);
  void (*intersect_clip)(const StripView& a, const StripView& b, StripStorage& target);
};
const LevelCoreOps& core_ops(SimdLevel level);

inline void canvas_flatten_path(SimdLevel level, const Path& path, const Affine& t,
                                std::vector<Line>& lines, FlattenCtx& ctx, RectU16 cull) {
  lines.clear();
  core_ops(level).flatten(path, t, lines, ctx, cull);
}
bool canvas_make_tiles(Tiles& tiles, const std::vector<Line>& lines, uint16_t width,
                       uint16_t height);
void canvas_sort_tiles(Tiles& tiles);
void canvas_rect_to_strips(SimdLevel level, double x0, double y0, double x1, double y1,
                           std::vector<Strip>& strips, std::vector<uint8_t>& alphas);

// A rectangle's coverage as its strips hold it: tile rows [row0, row1) over the groups of four
// columns [xs, xe). A row the rectangle covers wholly is one group of coverage at xs (`left`)
// and, when xr > xs, one at xr (`right`) with the columns between filled; the rows holding y0
// or y1 (partial) have coverage over every group.
struct RectCoverage {
  uint32_t xs = 0, xr = 0, xe = 0, row0 = 0, row1 = 0;
  float fx0 = 0, fx1 = 0, fy0 = 0, fy1 = 0;
  uint8_t left[16], right[16];
  // False when the rectangle has no strips at all.
  bool init(double x0, double y0, double x1, double y1);
  uint32_t groups() const { return (xe - xs) / 4; }
  bool partial(uint32_t row) const {
    const float t = float(4 * row);
    return (t < fy0 && fy0 < t + 4) || (t < fy1 && fy1 < t + 4);
  }
  // The coverage of partial row `row`: groups() blocks of 16 bytes.
  void partial_row(uint32_t row, uint8_t* out) const;
  // The part of column x the rectangle spans, and that as a coverage byte.
  float width_at(uint32_t x) const { return std::min(fx1, float(x + 1)) - std::max(fx0, float(x)); }
  uint8_t column_byte(uint32_t x) const {
    const float h = width_at(x);
    if (h > 1.0f) return 255;
    if (h < 0.0f) return 0;
    return uint8_t(std::min(h * 255.0f + 0.5f, 255.0f));
  }
};
void canvas_intersect_clip(SimdLevel level, const StripView& a, const StripView& b,
                           StripStorage& target);

class StripGenerator {
 public:
  StripGenerator(uint16_t width, uint16_t height, SimdLevel level);
  SimdLevel level;
  std::vector<Line> line_buf;
  FlattenCtx flatten_ctx;
  Path stroke_ctx;
  StrokeScratch stroke_scratch;
  StripStorage temp_storage;
  Tiles tiles;
  uint16_t width, height;

  void flatten(const Path& path, const Affine& t, RectU16 cull) {
    canvas_flatten_path(level, path, t, line_buf, flatten_ctx, cull);
  }
  // The path's lines after those already in line_buf: a shape given in parts.
  void flatten_append(const Path& path, const Affine& t, RectU16 cull) {
    core_ops(level).flatten(path, t, line_buf, flatten_ctx, cull);
  }
  // Tiles, sort, strips of line_buf into storage; intersected with the clip when given.
  void generate_strips(std::optional<uint8_t> threshold, StripStorage& storage, FillRule rule,
                       const ClipView* clip);
  // A path whose tiles would pass this many is cut into bands of rows, each tiled and sorted on
  // its own, so the tile list (and the sort's copy of it) stays near this size.
  static constexpr size_t kBandTiles = size_t(1) << 22;
  size_t band_tiles = kBandTiles;
  // Lines of the current band, moved up to its top.
  std::vector<Line> band_lines;
  std::vector<float> band_rows;
  void reset() {
    line_buf.clear();
    flatten_ctx.flattened_cubics.clear();
    temp_storage.clear();
    tiles.tile_buf.clear();
    tiles.sorted = false;
  }
  // Back to the state of a new generator of this size and level, keeping the storage.
  void reshape(uint16_t width, uint16_t height, SimdLevel level);
  // Bytes of storage kept between draws.
  size_t retained_bytes() const;
};

inline StripView view_of(const StripStorage& s) {
  return {s.strips.data(), s.strips.size(), s.alphas.data(), s.alphas.size()};
}

}  // namespace folaria::raster
