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

void canvas_sort_tiles(Tiles& tiles) { core_ops(tiles.level).sort_tiles(tiles); }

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
