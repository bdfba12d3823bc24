#include "pdf/raster/core/strips.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "pdf/raster/core/rect_kernels.h"

namespace folaria::raster {

void Tiles::init(uint16_t width, uint16_t height) {
  rows = (uint32_t(height) + 3) / 4;
  windings.partial.assign(size_t(rows) * 4, 0.0f);
  windings.coarse.assign(rows, 0);
  windings.active.assign((rows + 31) / 32, 0u);
  windings.culled = false;
  (void)width;
}

bool canvas_make_tiles(Tiles& tiles, const std::vector<Line>& lines, uint16_t width,
                       uint16_t height) {
  return core_ops(tiles.level).make_tiles(tiles, lines, width, height);
}

void canvas_sort_tiles(Tiles& tiles) { core_ops(tiles.level).sort_tiles(tiles); }

void canvas_rect_to_strips(SimdLevel level, double x0, double y0, double x1, double y1,
                           std::vector<Strip>& strips, std::vector<uint8_t>& alphas) {
  core_ops(level).rect_to_strips(x0, y0, x1, y1, strips, alphas);
}

bool RectCoverage::init(double x0, double y0, double x1, double y1) {
  if ((x1 - x0) * (y1 - y0) == 0.0) return false;
  xs = u16sat(std::floor(x0)) & ~3u;
  xr = u16sat(x1) & ~3u;
  xe = std::min<uint32_t>(xr + 4, 65535);
  if (xe <= xs) return false;
  row0 = u16sat(std::floor(y0)) / 4;
  row1 = std::min<uint32_t>(uint32_t(u16sat(std::ceil(y1))) + 3, 65535) / 4;
  if (row1 <= row0) return false;
  fx0 = float(x0);
  fx1 = float(x1);
  fy0 = float(y0);
  fy1 = float(y1);
#if defined(__SSE2__)
  auto group = [&](uint32_t x, uint8_t* o) { rect_edge_group(x, fx0, fx1, o); };
#else
  auto group = [&](uint32_t x, uint8_t* o) {
    for (uint32_t c = 0; c < 4; c++) {
      // The column's byte in each of its four rows.
      const uint32_t b = column_byte(x + c) * 0x01010101u;
      std::memcpy(o + c * 4, &b, 4);
    }
  };
#endif
  group(xs, left);
  group(xr, right);
  return true;
}

void RectCoverage::partial_row(uint32_t row, uint8_t* out) const {
  const float t = float(4 * row);
  float vc[4];
  for (int k = 0; k < 4; k++)
    vc[k] = std::min(1.0f,
                     std::max(0.0f, std::min(fy1, t + float(k + 1)) - std::max(fy0, t + float(k))));
  auto column_h = [&](uint32_t x) { return std::min(1.0f, std::max(0.0f, width_at(x))); };
#if defined(__SSE2__)
  // The four rows of a column at once, in the operations of the scalar code below, and the four
  // columns of a group packed together.
  auto columns = [&](float h0, float h1, float h2, float h3, uint8_t* o) {
    rect_partial_group(vc, h0, h1, h2, h3, o);
  };
#else
  auto columns = [&](float h0, float h1, float h2, float h3, uint8_t* o) {
    const float h[4] = {h0, h1, h2, h3};
    for (int c = 0; c < 4; c++)
      for (int k = 0; k < 4; k++) {
        float v = std::min(std::max((h[c] * vc[k]) * 255.0f + 0.5f, 0.0f), 255.0f);
        o[c * 4 + k] = uint8_t(v);
      }
  };
#endif
  auto group = [&](uint32_t x, uint8_t* o) {
    columns(column_h(x), column_h(x + 1), column_h(x + 2), column_h(x + 3), o);
  };
  // Only the first and the last group hold columns the rectangle covers in part; every column
  // between is covered wholly (its width is exactly 1) and gets the same four bytes.
  uint8_t inner[16];
  columns(1.0f, 1.0f, 1.0f, 1.0f, inner);
  const uint32_t n = groups();
  group(xs, out);
  for (uint32_t i = 1; i + 1 < n; i++) std::memcpy(out + i * 16, inner, 16);
  if (n > 1) group(xs + (n - 1) * 4, out + (n - 1) * 16);
}

void canvas_intersect_clip(SimdLevel level, const StripView& a, const StripView& b,
                           StripStorage& target) {
  core_ops(level).intersect_clip(a, b, target);
}

StripGenerator::StripGenerator(uint16_t w, uint16_t h, SimdLevel l)
    : level(l), width(w), height(h) {
  tiles.level = l;
  tiles.init(w, h);
}

void StripGenerator::reshape(uint16_t w, uint16_t h, SimdLevel l) {
  reset();
  level = l;
  width = w;
  height = h;
  tiles.level = l;
  tiles.init(w, h);
  stroke_ctx.clear();
  band_tiles = kBandTiles;
}

size_t StripGenerator::retained_bytes() const {
  auto b = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
  const Tiles& t = tiles;
  return b(line_buf) + b(flatten_ctx.flattened_cubics) + b(stroke_ctx.els) +
         b(stroke_scratch.line) + b(stroke_scratch.dash) + b(stroke_scratch.segs) +
         b(temp_storage.strips) + b(temp_storage.alphas) + b(t.tile_buf) + b(t.sort_buf) +
         b(t.row_starts) + b(t.grid_bits) + b(t.grid_cells) + b(t.grid_over) + b(t.line_params) +
         b(t.windings.partial) + b(t.windings.coarse) + b(t.windings.active) + b(band_lines) +
         b(band_rows);
}

namespace {
// About how many tiles each row of tiles gets from the lines (a line makes about one tile per
// four pixels it runs along either axis, spread over the rows it spans); the total, or 0 when
// it stays under `limit` (the rows are then left unfilled).
double tiles_per_row(const std::vector<Line>& lines, uint32_t rows, double limit,
                     std::vector<float>& per_row) {
  double total = 0;
  for (const Line& l : lines) {
    const double dx = std::fabs(double(l.p1.x) - l.p0.x), dy = std::fabs(double(l.p1.y) - l.p0.y);
    if (std::isfinite(dx) && std::isfinite(dy)) total += (dx + dy) * 0.25 + 2;
  }
  if (!(total > limit)) return 0;
  per_row.assign(size_t(rows) + 1, 0.0f);
  for (const Line& l : lines) {
    const double y0 = std::min(l.p0.y, l.p1.y), y1 = std::max(l.p0.y, l.p1.y);
    const double dx = std::fabs(double(l.p1.x) - l.p0.x);
    if (!std::isfinite(y0) || !std::isfinite(y1) || !std::isfinite(dx)) continue;
    if (y1 < 0 || y0 >= 4.0 * rows) continue;
    const uint32_t r0 = uint32_t(std::max(0.0, y0) / 4);
    const uint32_t r1 = std::min<uint32_t>(uint32_t(std::min(y1, 4.0 * rows - 1) / 4), rows - 1);
    const float each = float(((dx + (y1 - y0)) * 0.25 + 2) / double(r1 - r0 + 1));
    per_row[r0] += each;
    per_row[r1 + 1] -= each;
  }
  float run = 0;
  for (uint32_t r = 0; r < rows; r++) per_row[r] = (run += per_row[r]);
  return total;
}
// A large path makes room in `out` for what its tiles can add (each ends at most one tile of
// coverage and puts at most two strips), up to a bound: a new context's buffers then grow
// once, not by doublings that copy what they hold. Paths of many lines per tile (whose tiles
// far outnumber the ones they end) take the bound and grow past it; small ones (a page's
// glyphs) grow as they go.
void make_room(const Tiles& tiles, StripStorage& out) {
  constexpr size_t kFrom = 1024, kMost = size_t(1) << 18;
  const size_t n = tiles.tile_buf.size();
  if (n < kFrom) return;
  const size_t most = std::min(n, kMost) + 1;
  auto room = [](auto& v, size_t k) {
    if (v.capacity() - v.size() < k) v.reserve(std::max(v.size() + k, 2 * v.capacity()));
  };
  room(out.alphas, 16 * most);
  room(out.strips, 2 * most);
}

}  // namespace

void StripGenerator::generate_strips(std::optional<uint8_t> threshold, StripStorage& storage,
                                     FillRule rule, const ClipView* clip) {
  const LevelCoreOps& ops = core_ops(level);
  const uint32_t rows = (uint32_t(height) + 3) / 4;
  const bool banded = rows > 1 && tiles_per_row(line_buf, rows, double(band_tiles), band_rows) > 0;
  if (!banded) {
    ops.make_tiles(tiles, line_buf, width, height);
    canvas_sort_tiles(tiles);
  }
  switch (storage.generation_mode) {
    case GenerationMode::Replace:
      storage.strips.clear();
      break;
    case GenerationMode::Append:
      break;
    case GenerationMode::ReplaceAfter:
      if (storage.strips.size() > storage.replace_after)
        storage.strips.resize(storage.replace_after);
      break;
  }
  StripStorage& out = clip ? temp_storage : storage;
  if (clip) temp_storage.clear();
  if (!banded) {
    make_room(tiles, out);
    ops.tiles_to_strips(tiles, out.strips, out.alphas, rule, threshold, line_buf);
  } else {
    // Rows of tiles depend only on the lines that reach them, so bands of rows made one after
    // another give the strips of the whole, row by row. Lines that only touch a band's edges
    // are kept: the tiling drops what falls outside the band.
    uint32_t r = 0;
    while (r < rows) {
      uint32_t e = r;
      double acc = 0;
      while (e < rows && (e == r || acc + band_rows[e] <= double(band_tiles)))
        acc += band_rows[e++];
      const float top = float(4 * r), bottom = float(4 * e);
      band_lines.clear();
      for (const Line& l : line_buf) {
        const float lo = std::min(l.p0.y, l.p1.y), hi = std::max(l.p0.y, l.p1.y);
        if (hi < top - 1 || lo > bottom + 1) continue;
        band_lines.push_back({{l.p0.x, l.p0.y - top}, {l.p1.x, l.p1.y - top}});
      }
      const uint16_t band_height = uint16_t(std::min<uint32_t>(height, 4 * e) - 4 * r);
      ops.make_tiles(tiles, band_lines, width, band_height);
      canvas_sort_tiles(tiles);
      const size_t first = out.strips.size();
      ops.tiles_to_strips(tiles, out.strips, out.alphas, rule, threshold, band_lines);
      // The walk closes its last row with an end strip; between bands one without a gap draws
      // nothing (the next row starts afresh), so it is dropped.
      if (e < rows && out.strips.size() > first && out.strips.back().x == 0xFFFF &&
          !out.strips.back().fill_gap())
        out.strips.pop_back();
      for (size_t i = first; i < out.strips.size(); i++)
        out.strips[i].y = uint16_t(out.strips[i].y + 4 * r);
      r = e;
    }
  }
  if (clip) ops.intersect_clip(clip->strips, view_of(temp_storage), storage);
}

}  // namespace folaria::raster
