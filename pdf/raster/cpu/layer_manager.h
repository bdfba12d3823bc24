#pragma once
// The filtered layers of one rasterisation, each a pixmap covering its box of wide tiles, and
// the scratch pixmap every blur of that rasterisation shares.
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "pdf/raster/core/render_graph.h"
#include "pdf/raster/core/types.h"
#include "pdf/raster/cpu/region.h"

namespace folaria::raster {

struct FilteredLayer {
  WideTilesBbox wtile_bbox;
  Pixmap pixmap;  // wide tile (x0, y0) of the box at its origin
};

struct LayerManager {
  std::unordered_map<uint32_t, FilteredLayer> layers;
  std::optional<Pixmap> scratch;
  // Layers whose box is too large for a pixmap side (65 535): drawn in place, unfiltered.
  std::unordered_set<uint32_t> in_place;
};

// Stores (or replaces) the filtered pixmap of a layer.
void layer_manager_insert(LayerManager& lm, uint32_t layer_id, WideTilesBbox bbox, Pixmap pm);

// The window of the stored pixmap that wide tile (tx, ty) of the target covers; none when the
// layer was never stored or the tile lies outside its box.
std::optional<Region> layer_manager_tile_region(LayerManager& lm, uint32_t layer_id, uint16_t tx,
                                                uint16_t ty);

// The blur scratch, grown to at least w × h (it never shrinks).
Pixmap& layer_manager_scratch(LayerManager& lm, uint16_t w, uint16_t h);

}  // namespace folaria::raster
