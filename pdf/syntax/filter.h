#pragma once
// The stream filter chain: filter lists with their decode parameters, the five stream filters
// (ASCIIHex, ASCII85, LZW, Flate, RunLength) with the predictors, and the decode entry points.
// Image filters (CCITTFax, JBIG2, DCT, JPX) are dispatched to filter_decode_image, which the
// image-filter module defines (image_filters.cpp holds the stand-in that fails with code 0).
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/codec/chain.h"
#include "pdf/codec/inflate.h"
#include "pdf/syntax/object.h"

namespace folaria::syntax {

using codec::inflate_stream_step;
using codec::InflateState;
using codec::kInflateOverrun;

enum class PdfFilter : uint8_t {
  AsciiHex = 0,
  Ascii85 = 1,
  Lzw = 2,
  Flate = 3,
  RunLength = 4,
  CcittFax = 5,
  Jbig2 = 6,
  Dct = 7,
  Jpx = 8,
  Crypt = 9,
};
std::optional<PdfFilter> filter_from_name(ByteView name);
std::string_view filter_name(PdfFilter f);

struct PdfFilterList {
  std::vector<PdfFilter> filters;
  std::vector<DictRef> params;  // same length; null where a filter has none
};
PdfFilterList filter_read_list(const PdfDict& d);
inline PdfFilterList pdf_stream_filter_list(const PdfDict& d) { return filter_read_list(d); }

struct ImageDecodeHint {
  bool reduced_resolution = false;
  uint32_t target_width = 0, target_height = 0;
  uint32_t width = 0, height = 0;
  std::optional<uint8_t> bits_per_component;
  std::optional<uint8_t> component_count;
  bool one_bit_per_pixel = false;
};

struct StreamImageInfo {
  uint32_t width = 0, height = 0;
  uint8_t bits_per_component = 8;
  uint8_t color_kind = 255;  // 0 gray, 1 RGB, 2 CMYK, 3 other count, 255 unknown
  uint8_t component_count = 0;
  std::shared_ptr<Bytes> alpha;
};

constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kStepLimit = 0x10000000;       // 256 MiB
constexpr uint64_t kImageStepLimit = 0x40000000;  // 1 GiB

// The chain's result: decoded bytes (owned, or borrowed input when no filter applied) or a
// one-byte failure code (0 image filter, 1 stream filter).
struct StreamDecodeResult {
  std::optional<uint8_t> error;
  Bytes owned;
  ByteView borrowed;
  bool is_borrowed = false;
  std::optional<StreamImageInfo> image;
  // A filter's output reached its step limit or the caller's limit and the rest was dropped: the
  // bytes are a prefix of the stream's data (not an error, but callers that need the whole data
  // can say so).
  bool cut = false;
  // A filter's data was broken or ended before its end (a Flate stream cut short): the bytes are
  // what came before, and callers that show them can say they are incomplete.
  bool damaged = false;

  bool ok() const { return !error; }
  ByteView bytes() const { return is_borrowed ? borrowed : ByteView(owned); }
  Bytes take() { return is_borrowed ? Bytes(borrowed.begin(), borrowed.end()) : std::move(owned); }
};

// What the image decoders of one caller may still use, and how its last failed image decode
// ended. The caller owns it (a page context, a text job) and hands it down the chain, so callers
// on many threads never share a budget and each sees what its own calls used.
struct DecodeContext {
  uint64_t budget = kNoLimit;  // bytes JBIG2 decoding may still use; all ones means unlimited
  uint8_t status = 0;          // 2 the budget ran out, 1 a decoder limit or size error, 0 otherwise
  // Why the last image decode was refused before decoding (the size its header claims), for the
  // line that says so; empty when it was not refused so.
  std::string refusal = {};
};

// Applies the filters of dict to data (already decrypted). The entry points without a context
// give each call a fresh one: no budget, nothing seen by a later call.
StreamDecodeResult filter_decode_chain(const PdfDict& dict, ByteView data,
                                       const ImageDecodeHint& hint, uint64_t limit,
                                       DecodeContext& ctx);
StreamDecodeResult filter_decode_chain(const PdfDict& dict, ByteView data,
                                       const ImageDecodeHint& hint, uint64_t limit = kNoLimit);
// The same, with the decoded bytes passed to sink in order as the last filter gives them (every
// filter passes its output on as it decodes), so a large stream never sits in memory whole. The
// result holds no bytes: its failure code, cut flag and image information.
StreamDecodeResult filter_decode_chain_streamed(const PdfDict& dict, ByteView data,
                                                const ImageDecodeHint& hint, uint64_t limit,
                                                DecodeContext& ctx,
                                                const std::function<void(ByteView)>& sink);
// The same into out, emptied first, whose storage is reused where it is large enough (a caller
// decoding stream after stream then takes no fresh storage for each); false when a filter fails.
bool filter_decode_chain_into(const PdfDict& dict, ByteView data, uint64_t limit, Bytes& out);
// The stream filters of dict as a chain of kernels read a piece at a time, each filter's output
// limited to `limit` (the page content reader's way: a chain never holds its output whole).
// stages: the filter of each stage (a predictor's stage is its filter's). None when a filter is an
// image filter.
std::unique_ptr<codec::ChainReader> filter_chain_reader(const PdfDict& dict, ByteView data,
                                                        uint64_t limit,
                                                        std::vector<PdfFilter>& stages);
StreamDecodeResult pdf_stream_decode(const PdfStream& s, DecodeContext& ctx);
StreamDecodeResult pdf_stream_decode(const PdfStream& s);
StreamDecodeResult pdf_stream_decode_limited(const PdfStream& s, uint64_t limit,
                                             DecodeContext& ctx);
StreamDecodeResult pdf_stream_decode_limited(const PdfStream& s, uint64_t limit);

// One image filter member. Returns the decoded samples or none (the chain's code 0) and fills
// info. params is the member's /DecodeParms (may be null).
std::optional<Bytes> filter_decode_image(PdfFilter f, const DictRef& params, const PdfDict& dict,
                                         ByteView data, const ImageDecodeHint& hint, uint64_t limit,
                                         std::optional<StreamImageInfo>& info, DecodeContext& ctx);

struct PdfPredictorParams {
  uint64_t columns = 1;
  uint8_t predictor = 1;
  uint8_t colors = 1;
  uint8_t bits_per_component = 8;
  uint8_t early_change = 1;
};
PdfPredictorParams filter_read_predictor_params(const PdfDict* params);
std::optional<Bytes> filter_apply_predictor(Bytes data, const PdfPredictorParams& p);

// The individual stream filters (none = failure, code 1).
std::optional<Bytes> decode_lzw(ByteView in, uint8_t early_change, uint64_t limit);
// Flate: zlib, then raw deflate, then the own inflater; never fails. `expected`, when the size of
// the output is known beforehand (an image's rows), sizes the output once instead of growing it.
Bytes decode_flate(ByteView in, uint64_t limit, uint64_t expected = 0);
// Passes what decode_flate(in, limit) gives to sink in order, chunk by chunk as it is inflated, so
// a large stream never sits in memory whole; true when the data held more than limit bytes.
bool decode_flate_streamed(ByteView in, uint64_t limit, const std::function<void(ByteView)>& sink);

// Whether the first two bytes form a zlib header without a preset dictionary.
bool is_zlib_header(ByteView in);
// Whether they form one whose window (at most 32 KiB) a raw inflate of the data after it accepts:
// such a header is read here and the deflate data after it inflated raw.
bool is_plain_zlib_header(ByteView in);

}  // namespace folaria::syntax
