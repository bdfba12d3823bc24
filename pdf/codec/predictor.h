#pragma once
// The PNG and TIFF predictors, undone a row at a time: the row loops, and what a model does with
// a short row or an unknown tag, are its adaptor's.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pdf/codec/kernels.h"

namespace folaria::codec {

// Undoes one PNG-filtered row: `src` the row's bytes after its tag, `up` the row above (already
// undone; zeros for the first), `dst` the result (may be `src`), `bpp` the bytes of a pixel (at
// least one). False, with nothing written, for a tag above 4.
bool codec_png_unfilter_row(uint8_t tag, const uint8_t* src, const uint8_t* up, uint8_t* dst,
                            size_t len, size_t bpp);

// Undoes TIFF predictor 2 in place over one row of `len` bytes holding `samples` samples of `bpc`
// bits (1, 2, 4, 8 or 16), `colors` to a pixel: each sample is added to the one a pixel before.
void codec_tiff_undo_row(uint8_t* row, size_t len, uint64_t colors, uint64_t samples, unsigned bpc);

// The PNG or TIFF predictor as a stage of a chain: rows gathered from the input as it comes and
// each passed on undone once whole, so the stage holds two rows however long its data. A row the
// data leaves short is dropped. A PNG tag above 4 leaves its row as it is; a TIFF row's bits past
// its last sample come out clear. `fails_at_row`: the parameters allow no row (a model's failure):
// the stage ends Bad once a whole row's input has come, and gives nothing. Rows longer than
// `max_row` can never come whole from the stage before: their input is taken and dropped.
class PredictorKernel {
 public:
  struct Rows {
    bool png = true;
    uint64_t row = 0;      // bytes of an undone row
    uint64_t bpp = 1;      // bytes of a pixel (PNG)
    uint64_t colors = 1;   // samples of a pixel (TIFF)
    uint64_t samples = 0;  // samples of a row (TIFF)
    unsigned bpc = 8;
    bool fails_at_row = false;
  };
  PredictorKernel(const Rows& r, uint64_t max_row);
  Step step(const uint8_t* in, size_t n, uint8_t* out, size_t room, bool last);

 private:
  void undo_row();
  Rows r_;
  uint64_t in_row_;  // input bytes of a row (a PNG row's tag first)
  bool drop_;        // no row can come whole
  std::vector<uint8_t> cur_, prev_;
  uint64_t have_ = 0;                 // input of the current row so far
  const uint8_t* pending_ = nullptr;  // an undone row not yet all written
  size_t pending_n_ = 0, pending_at_ = 0;
};

}  // namespace folaria::codec
