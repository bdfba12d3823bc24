// Image filters of the chain: dispatch, CCITTFaxDecode and JBIG2Decode, and the calling thread's
// decode context.
#include "pdf/syntax/image_filters.h"

#include <algorithm>

#include "pdf/codec/ccitt/ccitt.h"
#include "pdf/codec/jbig2/jbig2.h"
#include "pdf/syntax/xref.h"

namespace folaria::syntax {
namespace {
// Saturates at the 64-bit maximum. Comparing a with the maximum less b detects the overflow
// without performing the wrapping addition.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > ~uint64_t{0} - b ? ~uint64_t{0} : a + b; }
// Saturates like sat_add. The test for zero comes first because a is the divisor in the overflow
// check.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > ~uint64_t{0} / a) return ~uint64_t{0};
  return a * b;
}

// The decode-limit flag of a JBIG2 failure: 2 for the exhausted work budget, 1 for the other size
// and count limits, 0 for arithmetic overflows and every other error.
uint8_t jbig2_limit_status(const jbig2::Jbig2Error& e) {
  using namespace folaria::jbig2;
  // Symbol errors are sorted before the Limit test, which would otherwise give 0 for too many
  // symbol instances as well.
  if (e.kind == Jbig2ErrorKind::Symbol) return e.detail == kSymbolInstances ? 1 : 0;
  if (e.kind != Jbig2ErrorKind::Limit) return 0;
  switch (e.detail) {
    case kLimitWorkBudget:
      return 2;
    case kLimitHalftoneGrid:
    case kLimitSymbolCount:
    case kLimitStorage:
    case kLimitSegmentCount:
    case kLimitBitmapSize:
      return 1;
    default:
      return 0;
  }
}
}  // namespace

std::optional<Bytes> filter_decode_image(PdfFilter f, const DictRef& params, const PdfDict&,
                                         ByteView data, const ImageDecodeHint& hint, uint64_t limit,
                                         std::optional<StreamImageInfo>& info, DecodeContext& ctx) {
  // Clearing both outputs first keeps a failed or unsupported filter from leaving an earlier
  // image's size or refusal text behind.
  info.reset();
  ctx.refusal.clear();
  const PdfDict* p = params ? params.get() : nullptr;
  switch (f) {
    case PdfFilter::CcittFax:
      return filter_decode_ccitt(p, data, hint, limit, info);
    case PdfFilter::Jbig2:
      return filter_decode_jbig2(p, data, hint, info, ctx);
    case PdfFilter::Dct:
      return filter_decode_dct(p, data, hint, info);
    case PdfFilter::Jpx:
      return filter_decode_jpx(data, hint, info, limit, &ctx.refusal);
    default:
      return std::nullopt;
  }
}

std::optional<Bytes> filter_decode_ccitt(const PdfDict* params, ByteView data,
                                         const ImageDecodeHint& hint, uint64_t limit,
                                         std::optional<StreamImageInfo>& info) {
  ccitt::CcittParams cp;
  // Kept in 64 bits so that an oversized or negative value reaches the range check below instead
  // of wrapping in a narrowing cast.
  int64_t columns = 1728;
  if (params) {
    cp.k = static_cast<int32_t>(
        std::clamp<int64_t>(pdf_dict_get_integer(*params, "K").value_or(0), INT32_MIN, INT32_MAX));
    // The dictionary's row count matters only when the hint has no height; otherwise the hint's
    // height is used.
    if (hint.height == 0)
      cp.rows = static_cast<uint32_t>(
          std::clamp<int64_t>(pdf_dict_get_integer(*params, "Rows").value_or(0), 0, UINT32_MAX));
    cp.end_of_block = pdf_dict_get_bool(*params, "EndOfBlock").value_or(true);
    columns = pdf_dict_get_integer(*params, "Columns").value_or(1728);
    cp.end_of_line = pdf_dict_get_bool(*params, "EndOfLine").value_or(false);
    cp.encoded_byte_align = pdf_dict_get_bool(*params, "EncodedByteAlign").value_or(false);
    cp.black_is_1 = pdf_dict_get_bool(*params, "BlackIs1").value_or(false);
  }
  if (hint.height != 0) cp.rows = hint.height;
  // Size checks come before any allocation.
  if (columns <= 0 || columns > 0x100000) return std::nullopt;
  cp.columns = static_cast<uint32_t>(columns);
  // Caps the declared picture at 0x10000000 pixels: 1048576 columns pass with 256 rows and fail
  // with 257. An unknown row count of 0 is counted as one row here.
  if (static_cast<uint64_t>(cp.columns) * std::max<uint32_t>(cp.rows, 1) > 0x10000000)
    return std::nullopt;
  ccitt::CcittImage img = ccitt::ccitt_decode_image(
      data, cp, hint.one_bit_per_pixel, static_cast<size_t>(std::min<uint64_t>(limit, SIZE_MAX)));
  // An error after at least one decoded row still yields an image; only an error with no rows
  // fails the filter.
  if (img.rows == 0 && img.error != ccitt::CcittError::None) return std::nullopt;
  StreamImageInfo si;
  si.width = cp.columns;
  si.height = hint.height != 0 ? hint.height : img.rows;
  si.bits_per_component = hint.one_bit_per_pixel ? 1 : 8;
  si.color_kind = 0;
  si.component_count = 1;
  info = si;
  return std::move(img.samples);
}

std::optional<Bytes> filter_decode_jbig2(const PdfDict* params, ByteView data,
                                         const ImageDecodeHint& hint,
                                         std::optional<StreamImageInfo>& info, DecodeContext& ctx) {
  if (ctx.budget == 0) return std::nullopt;
  Bytes globals;
  bool have_globals = false;
  if (params) {
    // The globals are decoded with the same context. A globals stream that itself names JBIG2 is
    // skipped, since decoding it would lead back into this function, and one that fails to decode
    // is treated as absent.
    if (auto g = pdf_dict_get_stream(*params, "JBIG2Globals")) {
      const PdfFilterList fl = pdf_stream_filter_list(*g->dict);
      if (std::find(fl.filters.begin(), fl.filters.end(), PdfFilter::Jbig2) == fl.filters.end()) {
        StreamDecodeResult r = pdf_stream_decode(*g, ctx);
        if (r.ok()) {
          globals = r.take();
          have_globals = true;
        }
      }
    }
  }
  // The entry charge is four units per input byte: 100 bytes of data with 50 of globals cost 600,
  // before any decoding work.
  const uint64_t charge = sat_mul(4, sat_add(data.size(), globals.size()));
  if (ctx.budget < charge) {
    ctx.budget = 0;
    return std::nullopt;
  }
  // The all-ones budget means unlimited and must not be reduced, or later calls would see it as an
  // ordinary number.
  if (ctx.budget != ~uint64_t{0}) ctx.budget -= charge;
  using namespace folaria::jbig2;
  const uint64_t before = ctx.budget;
  // One call gets at most 0x40000000 units. The decoder lowers its copy, so given less budget is
  // the work it used.
  uint64_t budget = std::min<uint64_t>(ctx.budget, 0x40000000);
  const uint64_t given = budget;
  std::optional<std::span<const uint8_t>> globals_view;
  if (have_globals) globals_view = std::span<const uint8_t>(globals);
  const Jbig2OutputMode mode =
      hint.one_bit_per_pixel ? Jbig2OutputMode::Packed : Jbig2OutputMode::Bytes;
  Jbig2DecodeResult r = jbig2_decode(data, globals_view, budget, mode);
  if (before != ~uint64_t{0}) ctx.budget = before - std::min(before, given - budget);
  if (!r.ok()) {
    const Jbig2Error e = r.error;
    ctx.status = jbig2_limit_status(e);
    // The context is emptied only when its own remainder ran out. If the per-call cap was the
    // smaller figure, the context keeps what lies beyond the work used.
    if (e.kind == Jbig2ErrorKind::Limit && e.detail == kLimitWorkBudget && given == before)
      ctx.budget = 0;
    return std::nullopt;
  }
  ctx.status = 0;
  StreamImageInfo si;
  si.width = r.image->width;
  si.height = r.image->height;
  si.bits_per_component = hint.one_bit_per_pixel ? 1 : 8;
  si.color_kind = 0;
  si.component_count = 1;
  info = si;
  return std::move(r.image->bytes);
}

}  // namespace folaria::syntax
