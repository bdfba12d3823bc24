#pragma once
// The PNG and TIFF predictors, undone a row at a time: the row loops, and what a model does with
// a short row or an unknown tag, are its adaptor's.
#include <cstddef>
#include <cstdint>

namespace folaria::codec {

// Undoes one PNG-filtered row: `src` the row's bytes after its tag, `up` the row above (already
// undone; zeros for the first), `dst` the result (may be `src`), `bpp` the bytes of a pixel (at
// least one). False, with nothing written, for a tag above 4.
bool codec_png_unfilter_row(uint8_t tag, const uint8_t* src, const uint8_t* up, uint8_t* dst,
                            size_t len, size_t bpp);

// Undoes TIFF predictor 2 in place over one row of `len` bytes holding `samples` samples of `bpc`
// bits (1, 2, 4, 8 or 16), `colors` to a pixel: each sample is added to the one a pixel before.
void codec_tiff_undo_row(uint8_t* row, size_t len, uint64_t colors, uint64_t samples, unsigned bpc);

}  // namespace folaria::codec
