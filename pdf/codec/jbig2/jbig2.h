#pragma once
// Public entry of the JBIG2 decoder: one call turns the data of a JBIG2Decode stream (with its
// JBIG2Globals) into the page image. Kept small so that the filter chain can include it alone.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace folaria::jbig2 {

enum class Jbig2ErrorKind : uint8_t {
  InvalidData = 0,
  Page = 1,
  Segment = 2,
  Huffman = 3,
  Region = 4,
  Template = 5,
  Symbol = 6,
  Limit = 7,
};

struct Jbig2Error {
  Jbig2ErrorKind kind = Jbig2ErrorKind::InvalidData;
  uint8_t detail = 0;  // not meaningful for InvalidData
  bool operator==(const Jbig2Error& o) const {
    return kind == o.kind && (kind == Jbig2ErrorKind::InvalidData || detail == o.detail);
  }
};

enum class Jbig2OutputMode : uint8_t {
  Bytes,   // one byte per pixel: 0x00 set (black), 0xFF clear
  Packed,  // one bit per pixel, rows byte aligned, set pixel -> 0 bit
};

struct Jbig2Image {
  std::vector<uint8_t> bytes;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t bits_per_pixel = 8;
};

// Either the page image or the error that ended the decode.
struct Jbig2DecodeResult {
  std::optional<Jbig2Image> image;
  Jbig2Error error{};
  bool ok() const { return image.has_value(); }
};

// Decodes page 1. `budget` is the caller's work budget in units: this call charges only the
// decoding work (the page's size and every region's cost) and leaves the rest in `budget`; the
// caller charges its own reading of the input, never the units consumed here a second time.
// A stream that exhausts the budget fails with Limit/8.
Jbig2DecodeResult jbig2_decode(std::span<const uint8_t> data,
                               std::optional<std::span<const uint8_t>> globals, uint64_t& budget,
                               Jbig2OutputMode mode);

}  // namespace folaria::jbig2
