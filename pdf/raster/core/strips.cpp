#include "pdf/raster/core/strips.h"

#include <algorithm>
#include <utility>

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
// One stable counting pass by key(t) - lo < range. The list is read as four interleaved
// quarters with counters of their own, so that neighbouring tiles of one bucket do not wait on
// each other's counter; a quarter's tiles still land after the earlier quarters' in a bucket.
template <class Key>
void counting_pass(const Tile* in, Tile* out, size_t n, uint32_t lo, size_t range,
                   uint32_t* counters, Key key) {
  const size_t q = n / 4;
  const Tile* part[4] = {in, in + q, in + 2 * q, in + 3 * q};
  uint32_t* c[4] = {counters, counters + range, counters + 2 * range, counters + 3 * range};
  std::fill(counters, counters + 4 * range, 0u);
  for (size_t i = 0; i < q; i++)
    for (int p = 0; p < 4; p++) c[p][key(part[p][i]) - lo]++;
  for (size_t i = 4 * q; i < n; i++) c[3][key(in[i]) - lo]++;
  uint32_t sum = 0;
  for (size_t b = 0; b < range; b++)
    for (int p = 0; p < 4; p++) sum += std::exchange(c[p][b], sum);
  for (size_t i = 0; i < q; i++)
    for (int p = 0; p < 4; p++) {
      const Tile t = part[p][i];
      out[c[p][key(t) - lo]++] = t;
    }
  for (size_t i = 4 * q; i < n; i++) {
    const Tile t = in[i];
    out[c[3][key(t) - lo]++] = t;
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
  // Tiles come line by line, in line order: two stable counting passes, by column and then by
  // row, leave equal positions in line order, which is the full key order. A list that was not
  // made that way is caught by the check at the end and sorted in full.
  uint32_t xmin = 0xffff, xmax = 0, ymin = 0xffff, ymax = 0;
  for (const Tile& t : v) {
    const uint32_t x = t.x(), y = t.y();
    xmin = std::min(xmin, x);
    xmax = std::max(xmax, x);
    ymin = std::min(ymin, y);
    ymax = std::max(ymax, y);
  }
  const size_t xrange = size_t(xmax - xmin) + 1, yrange = size_t(ymax - ymin) + 1;
  auto by_key = [](const Tile& a, const Tile& b) { return a.key < b.key; };
  if (xrange > 4 * n || yrange > 4 * n) {
    std::sort(v.begin(), v.end(), by_key);
    return;
  }
  auto& cnt = tiles.row_starts;
  cnt.resize(4 * std::max(xrange, yrange));
  auto& out = tiles.sort_buf;
  out.resize(n);
  counting_pass(v.data(), out.data(), n, xmin, xrange, cnt.data(),
                [](const Tile& t) { return uint32_t(t.x()); });
  counting_pass(out.data(), v.data(), n, ymin, yrange, cnt.data(),
                [](const Tile& t) { return uint32_t(t.y()); });
  const Tile* back = v.data();
  for (size_t i = 1; i < n; i++) {
    if (back[i - 1].key > back[i].key) {
      std::sort(v.begin(), v.end(), by_key);
      return;
    }
  }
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
