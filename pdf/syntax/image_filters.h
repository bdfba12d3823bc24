#pragma once
// The image filters of the stream filter chain (CCITTFax, JBIG2, DCT, JPX).
#include <cstdint>

#include "pdf/syntax/filter.h"

namespace folaria::syntax {

std::optional<Bytes> filter_decode_ccitt(const PdfDict* params, ByteView data,
                                         const ImageDecodeHint& hint, uint64_t limit,
                                         std::optional<StreamImageInfo>& info);
std::optional<Bytes> filter_decode_jbig2(const PdfDict* params, ByteView data,
                                         const ImageDecodeHint& hint,
                                         std::optional<StreamImageInfo>& info, DecodeContext& ctx);
std::optional<Bytes> filter_decode_dct(const PdfDict* params, ByteView data,
                                       const ImageDecodeHint& hint,
                                       std::optional<StreamImageInfo>& info);
// Refuses, before decoding, an image whose header claims more than limit bytes of output, and
// says why in `refusal` when one is given.
std::optional<Bytes> filter_decode_jpx(ByteView data, const ImageDecodeHint& hint,
                                       std::optional<StreamImageInfo>& info,
                                       uint64_t limit = kNoLimit, std::string* refusal = nullptr);

}  // namespace folaria::syntax
