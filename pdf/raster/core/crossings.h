#pragma once
// Even-odd coverage where edges cross. A pixel's coverage under the even-odd rule is its mean
// winding folded to the distance from the nearest even number, which is its true coverage only
// while the winding takes two neighbouring values inside the pixel. Where two edges cross in it
// the winding takes three (as in the centre of a star: outside, one point, the middle), and the
// fold of their mean is no measure of the odd part: such a pixel takes its coverage from the
// winding itself. The strip walk of every level calls this for a finished tile of two or more
// lines, so the bytes agree across levels and no other pixel changes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "pdf/raster/core/strips.h"

namespace folaria::raster {

// The tile at column tx, row ty whose lines are `count` sorted tile entries from `entries`;
// `mean`: each pixel's mean winding as the walk summed it, column by column (4·c + k); `out`:
// the tile's 16 coverage bytes in the same order, as already written. Rewrites the bytes of the
// pixels in which two of the lines cross. Tiles of more than 32 lines keep their bytes (the pair
// test grows as their square).
void mend_even_odd_crossings(const Tile* entries, size_t count, const std::vector<Line>& lines,
                             uint32_t tx, uint32_t ty, const float* mean,
                             std::optional<uint8_t> threshold, uint8_t* out);

}  // namespace folaria::raster
