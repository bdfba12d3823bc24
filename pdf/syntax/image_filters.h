#pragma once
// The image filters of the stream filter chain (CCITTFax, JBIG2, DCT, JPX), and the accessors of
// the calling thread's decode context for callers that pass none.
#include <cstdint>

#include "pdf/syntax/filter.h"

namespace folaria::syntax {

// The budget and status of thread_decode_context() (DecodeContext in filter.h).
uint64_t image_decode_budget();
void image_decode_budget_set(uint64_t budget);
uint8_t image_decode_status();
void image_decode_status_set(uint8_t status);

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
