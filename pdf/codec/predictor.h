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

// What a model does with a row the data leaves short: drops it, fails the data, or undoes it as
// far as it goes.
enum class ShortRow : uint8_t { Drop, Fail, Partial };

// How the predictor rows of one model read data that does not fit them; each model's rules are
// a line below.
struct PredictorPolicy {
  ShortRow png_short = ShortRow::Drop;   // a PNG row cut short (its tag counted)
  ShortRow tiff_short = ShortRow::Drop;  // a TIFF row cut short
  // A PNG tag above 4 fails the data; else its row stands as it is.
  bool fail_unknown_tag = false;
  // A TIFF row's bits past its last sample come out clear; else as they came.
  bool clear_tail_bits = true;
};
// The stream filters of the syntax layer, whole or as a stage of a chain.
inline constexpr PredictorPolicy kFilterRows{};
// The loader.
inline constexpr PredictorPolicy kLoaderRows{ShortRow::Fail, ShortRow::Partial, true, false};
// The object layer's stream decode.
inline constexpr PredictorPolicy kCosRows{ShortRow::Partial, ShortRow::Partial, true, false};

// The PNG or TIFF predictor undone row by row, the one driver of its rows: rows gathered from the
// input as it comes and each passed on undone once whole, so it holds two rows however long its
// data; a row cut short, an unknown tag and a TIFF row's tail bits as its policy says. A failed
// row ends it Bad: an unknown tag with kind Data (unknown_tag() tells which), a short row with
// kind Truncated. `fails_at_row`: the parameters allow no row (a model's failure): it ends Bad
// once a whole row's input has come, and gives nothing. Rows longer than `max_row` can never come
// whole from the stage before: their input is taken and dropped.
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
    PredictorPolicy policy = kFilterRows;
  };
  PredictorKernel(const Rows& r, uint64_t max_row);
  Step step(const uint8_t* in, size_t n, uint8_t* out, size_t room, bool last);
  // The tag above 4 that failed the data, or 0.
  uint8_t unknown_tag() const { return unknown_tag_; }

 private:
  // Undoes the current row from the `have` input bytes it holds (a whole row's but for the last).
  void undo_row(uint64_t have);
  Rows r_;
  uint64_t in_row_;  // input bytes of a row (a PNG row's tag first)
  bool drop_;        // no row can come whole
  std::vector<uint8_t> cur_, prev_;
  uint64_t have_ = 0;                 // input of the current row so far
  const uint8_t* pending_ = nullptr;  // an undone row not yet all written
  size_t pending_n_ = 0, pending_at_ = 0;
  uint8_t unknown_tag_ = 0;
};

// The predictor over the whole of in[0, n), appended to out: how it ended (End or Bad, as the
// kernel's step says) and, for a failed tag, which.
template <class Out>
Step codec_undo_predictor(const PredictorKernel::Rows& r, const uint8_t* in, size_t n, Out& out,
                          uint8_t* unknown_tag = nullptr) {
  PredictorKernel k(r, UINT64_MAX);
  // The rows undone are never longer than their input (a PNG row drops its tag): room for it
  // up front spares the output's growth by doubling a copy of all made so far each time.
  out.reserve(out.size() + n);
  const Step s = codec_run_whole(k, in, n, out, UINT64_MAX);
  if (unknown_tag) *unknown_tag = k.unknown_tag();
  return s;
}

}  // namespace folaria::codec
