#include "pdf/raster/core/strips.h"

#include <algorithm>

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

namespace {
void insertion_sort(Tile* v, size_t n) {
  for (size_t i = 1; i < n; i++) {
    Tile t = v[i];
    size_t j = i;
    while (j > 0 && v[j - 1].key > t.key) {
      v[j] = v[j - 1];
      j--;
    }
    v[j] = t;
  }
}
}  // namespace

void canvas_sort_tiles(Tiles& tiles) {
  tiles.sorted = true;
  auto& v = tiles.tile_buf;
  const size_t n = v.size();
  if (n <= 20) {
    insertion_sort(v.data(), n);
    return;
  }
  // Tiles come line by line, each line's tiles in row and column order: a stable split by row
  // leaves every row nearly sorted, and a short insertion sort finishes it.
  uint32_t ymin = 0xffff, ymax = 0;
  for (const Tile& t : v) {
    ymin = std::min<uint32_t>(ymin, t.y());
    ymax = std::max<uint32_t>(ymax, t.y());
  }
  const size_t range = size_t(ymax - ymin) + 1;
  if (range > 4 * n) {
    std::sort(v.begin(), v.end(), [](const Tile& a, const Tile& b) { return a.key < b.key; });
    return;
  }
  auto& starts = tiles.row_starts;
  starts.assign(range + 1, 0);
  for (const Tile& t : v) starts[t.y() - ymin + 1]++;
  for (size_t r = 1; r <= range; r++) starts[r] += starts[r - 1];
  auto& out = tiles.sort_buf;
  out.resize(n);
  for (const Tile& t : v) out[starts[t.y() - ymin]++] = t;
  // starts[r] now ends row r.
  size_t b = 0;
  for (size_t r = 0; r < range; r++) {
    const size_t e = starts[r];
    if (e - b <= 48) insertion_sort(out.data() + b, e - b);
    else std::sort(out.begin() + ptrdiff_t(b), out.begin() + ptrdiff_t(e),
                   [](const Tile& x, const Tile& y) { return x.key < y.key; });
    b = e;
  }
  v.swap(out);
}

void canvas_rect_to_strips(SimdLevel level, double x0, double y0, double x1, double y1,
                           std::vector<Strip>& strips, std::vector<uint8_t>& alphas) {
  core_ops(level).rect_to_strips(x0, y0, x1, y1, strips, alphas);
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

void StripGenerator::generate_strips(std::optional<uint8_t> threshold, StripStorage& storage,
                                     FillRule rule, const ClipView* clip) {
  const LevelCoreOps& ops = core_ops(level);
  ops.make_tiles(tiles, line_buf, width, height);
  canvas_sort_tiles(tiles);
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
  if (!clip) {
    ops.tiles_to_strips(tiles, storage.strips, storage.alphas, rule, threshold, line_buf);
    return;
  }
  temp_storage.clear();
  ops.tiles_to_strips(tiles, temp_storage.strips, temp_storage.alphas, rule, threshold, line_buf);
  ops.intersect_clip(clip->strips, view_of(temp_storage), storage);
}

}  // namespace folaria::raster
