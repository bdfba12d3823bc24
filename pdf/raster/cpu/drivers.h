#pragma once
// The wide-tile drivers: run each tile's commands through the fine stage of the dispatcher's
// SIMD level and pack the tiles into the target; filtered layers first render into pixmaps of
// their own, are filtered and then stand in for their content in the layer that holds them.
#include <cstddef>
#include <cstdint>

#include "pdf/raster/cpu/dispatcher.h"
#include "pdf/raster/cpu/layer_manager.h"

namespace folaria::raster {

// Fills the whole width × height target. A broken invariant of the recording throws
// RasterInvariant; the dispatcher's rasterize turns it into the render's error. On a target that
// holds zeros already, runs of clear pixels are left as they are.
void canvas_rasterize_driver(const SingleThreadedDispatcher& d, uint8_t* buf, size_t len,
                             uint16_t width, uint16_t height, const EncodedPaints& eps,
                             const ImageResolver& resolver,
                             TargetHolds holds = TargetHolds::Anything);

// Leaves the pixels of one layer for wide tile (tx, ty) in the top scratch tile, starting from
// `clear`; nested filtered layers come from `lm`.
void canvas_render_tile_layer(const SingleThreadedDispatcher& d, FineRasterizer& fr,
                              const LevelFineOps& ops, const FineInputs& in, uint16_t tx,
                              uint16_t ty, uint32_t layer_id, uint32_t clear, LayerManager& lm);

// The recording's draws over the buffers `carried` kept of earlier draws on the same target:
// each tile starts from its own (its picture so far and the layers still open over it), runs
// its commands, and then keeps its buffers again, or with `buf` given (the whole width × height
// target, as canvas_rasterize_driver fills it) packs its picture there. Filters are not applied.
void canvas_carry_driver(const SingleThreadedDispatcher& d, CarriedTiles& carried, uint8_t* buf,
                         size_t len, const EncodedPaints& eps, const ImageResolver& resolver);

// Region mode: draws every command of each tile over the pixels already in the w × h area at
// (x, y) of a bw × bh buffer; filters are not applied.
void canvas_rasterize_region_driver(const SingleThreadedDispatcher& d, uint8_t* buf, size_t len,
                                    uint16_t width, uint16_t height, uint16_t x, uint16_t y,
                                    uint16_t bw, uint16_t bh, const EncodedPaints& eps,
                                    const ImageResolver& resolver);

}  // namespace folaria::raster
