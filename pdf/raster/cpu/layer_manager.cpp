/*
 * Keeps filtered pixmaps by layer id and hands out tile windows as pointers into them, so a window
 * must not outlive the pixmap that a later insert replaces.
 */
#include "pdf/raster/cpu/layer_manager.h"

#include <algorithm>

namespace folaria::raster {

void layer_manager_insert(LayerManager& lm, uint32_t layer_id, WideTilesBbox bbox, Pixmap pm) {
  lm.layers.insert_or_assign(layer_id, FilteredLayer{bbox, std::move(pm)});
}

std::optional<Region> layer_manager_tile_region(LayerManager& lm, uint32_t layer_id, uint16_t tx,
                                                uint16_t ty) {
  auto it = lm.layers.find(layer_id);
  if (it == lm.layers.end()) return std::nullopt;
  const RectU16& b = it->second.wtile_bbox.bbox;
  if (tx < b.x0 || tx >= b.x1 || ty < b.y0 || ty >= b.y1) return std::nullopt;
  Pixmap& pm = it->second.pixmap;
  const uint32_t lx = uint32_t(tx - b.x0), ly = uint32_t(ty - b.y0);
  const uint32_t px = lx * 256, py = ly * 4;
  const uint32_t W = pm.width, H = pm.height;
  // The pixmap may be smaller than its box of tiles.
  if (px >= W || py >= H) return std::nullopt;
  Region r;
  // Edge tiles are cut: in a pixmap 300 wide, the second tile gets 300 - 256 = 44 columns.
  r.width = uint16_t(std::min<uint32_t>(256, W - px));
  r.height = uint16_t(std::min<uint32_t>(4, H - py));
  r.x = uint16_t(lx);
  r.y = uint16_t(ly);
  for (uint32_t k = 0; k < r.height; k++) r.rows[k] = pm.bytes() + (size_t(py + k) * W + px) * 4;
  return r;
}

Pixmap& layer_manager_scratch(LayerManager& lm, uint16_t w, uint16_t h) {
  if (!lm.scratch) {
    lm.scratch = canvas_pixmap_new(w, h);
  } else if (lm.scratch->width < w || lm.scratch->height < h) {
    lm.scratch->width = w;
    lm.scratch->height = h;
    lm.scratch->data.resize(size_t(w) * h, PremulRgba8{});
  }
  // A scratch that was already large enough comes back with the pixels of its last use.
  return *lm.scratch;
}

}  // namespace folaria::raster
