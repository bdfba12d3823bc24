#pragma once
// The image filters of the stream filter chain (CCITTFax, JBIG2, DCT, JPX) and the per-thread
// image state that the page interpreter shares with them.
#include <cstdint>

#include "pdf/syntax/filter.h"

namespace folaria::syntax {

// Bytes that JBIG2 decoding may still use on this thread; all ones means unlimited.
uint64_t image_decode_budget();
void image_decode_budget_set(uint64_t budget);
// Read after a failed decode: 2 budget ran out, 1 decoder limit or size error, 0 otherwise.
uint8_t image_decode_status();
void image_decode_status_set(uint8_t status);

std::optional<Bytes> filter_decode_ccitt(const PdfDict* params, ByteView data,
                                         const ImageDecodeHint& hint, uint64_t limit,
                                         std::optional<StreamImageInfo>& info);
std::optional<Bytes> filter_decode_jbig2(const PdfDict* params, ByteView data,
                                         const ImageDecodeHint& hint,
                                         std::optional<StreamImageInfo>& info);
std::optional<Bytes> filter_decode_dct(const PdfDict* params, ByteView data,
                                       const ImageDecodeHint& hint,
                                       std::optional<StreamImageInfo>& info);
std::optional<Bytes> filter_decode_jpx(ByteView data, const ImageDecodeHint& hint,
                                       std::optional<StreamImageInfo>& info);

}  // namespace folaria::syntax
