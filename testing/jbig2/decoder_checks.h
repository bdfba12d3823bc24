/*
 * Runs the decoder on test streams and compares the outcome with the page a stream builder
 * composed or with an expected error. The checks return an AssertionResult, so a failing test
 * prints the first difference.
 */
#pragma once
// Helpers shared by the JBIG2 decoder's tests.
#include <gtest/gtest.h>

#include "pdf/codec/jbig2/jbig2.h"
#include "testing/jbig2/encoder.h"

namespace folaria::jbig2::testing {

using ovtest::jbig2::Img;

inline Jbig2DecodeResult decode(const std::vector<uint8_t>& data, uint64_t budget = 1ull << 40,
                                const std::vector<uint8_t>* globals = nullptr) {
  // Null globals mean none were given; an empty vector is still passed on as present but empty.
  std::optional<std::span<const uint8_t>> g;
  if (globals) g = std::span<const uint8_t>(*globals);
  return jbig2_decode(data, g, budget, Jbig2OutputMode::Bytes);
}

inline Img to_img(const Jbig2Image& im) {
  Img out(im.width, im.height);
  // A zero byte is black and becomes 1. The flat index needs one byte per pixel with no row
  // padding, hence Jbig2OutputMode::Bytes in decode().
  for (size_t i = 0; i < im.bytes.size(); ++i) out.px[i] = im.bytes[i] == 0x00 ? 1 : 0;
  return out;
}

// Decodes and compares with the page the builder composed.
inline ::testing::AssertionResult decodes_to_page(const ovtest::jbig2::StreamBuilder& b,
                                                  const std::vector<uint8_t>* data = nullptr) {
  // data replaces the builder's own bytes, for example with the result of file().
  auto r = decode(data ? *data : b.bytes);
  if (!r.ok())
    return ::testing::AssertionFailure()
           << "decode failed: kind " << int(r.error.kind) << " detail " << int(r.error.detail);
  Img got = to_img(*r.image);
  // Sizes are compared first, so the loops below read the same range in both bitmaps.
  if (got.w != b.page.w || got.h != b.page.h)
    return ::testing::AssertionFailure() << "size " << got.w << "x" << got.h;
  for (uint32_t y = 0; y < got.h; ++y)
    for (uint32_t x = 0; x < got.w; ++x)
      if (got.get(x, y) != b.page.get(x, y))
        return ::testing::AssertionFailure() << "first differing pixel at " << x << "," << y;
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult fails_with(const std::vector<uint8_t>& data, Jbig2Error e,
                                             uint64_t budget = 1ull << 40) {
  auto r = decode(data, budget);
  if (r.ok()) return ::testing::AssertionFailure() << "decoded, expected an error";
  if (!(r.error == e))
    return ::testing::AssertionFailure()
           << "error " << int(r.error.kind) << "/" << int(r.error.detail) << ", expected "
           << int(e.kind) << "/" << int(e.detail);
  return ::testing::AssertionSuccess();
}

}  // namespace folaria::jbig2::testing
