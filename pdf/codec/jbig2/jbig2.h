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

// The detail byte of each kind: what the decoder refused. Kind InvalidData has none.
enum Jbig2PageDetail : uint8_t {
  kPageHeaderFlags = 1,    // file header flags with bits 4-7 set
  kPageNoInformation = 2,  // no page information segment
  kPageNoHeight = 3,       // unknown page height and no end-of-stripe row
  kPageEmpty = 4,          // page width or height 0
};
enum Jbig2SegmentDetail : uint8_t {
  kSegmentUnknownType = 0,
  kSegmentReferenceCount = 1,    // invalid referred-to segment count
  kSegmentForwardReference = 2,  // a reference not below the segment's own number
  kSegmentUnknownLength = 3,     // unknown data length without an end marker and row count
  kSegmentNoPatternDictionary = 4,
};
enum Jbig2HuffmanDetail : uint8_t {
  kHuffmanInvalid = 0,  // invalid coded data or table
  kHuffmanReservedSelection = 1,
  kHuffmanNoCustomTable = 2,
  kHuffmanOutOfBand = 3,
  kHuffmanPrefixConflict = 4,  // a code passes through a shorter code's leaf
  kHuffmanPrefixTooLong = 5,
};
enum Jbig2RegionDetail : uint8_t {
  kRegionInvalidFlags = 0,
  kRegionLargerThanReference = 1,
  kRegionMmrFailed = 2,
  kRegionGrayValue = 3,  // a gray value that names no pattern
};
enum Jbig2TemplateDetail : uint8_t {
  kTemplateAdaptivePixel = 1,  // an adaptive pixel not before the current one
};
enum Jbig2SymbolDetail : uint8_t {
  kSymbolExportCount = 0,  // exported count differs from the declared one
  kSymbolTooMany = 1,      // more symbols or instances than declared
  kSymbolIndex = 2,        // symbol index out of range
  kSymbolOutOfBand = 3,
  kSymbolStructure = 4,   // symbol dictionary structure refused
  kSymbolStripDelta = 5,  // strip delta T times SBSTRIPS outside 32 bits
  kSymbolInstances = 6,   // more than 10,000 instances
};
enum Jbig2LimitDetail : uint8_t {
  kLimitSizeOverflow = 0,  // a size computation leaves 32 bits or turns negative
  kLimitHalftoneGrid = 1,
  kLimitTextCoordinate = 2,
  kLimitRefinementOffset = 3,
  kLimitIndexOverflow = 4,
  kLimitSymbolCount = 5,
  kLimitStorage = 6,  // storage allowance for stored results
  kLimitSegmentCount = 7,
  kLimitWorkBudget = 8,
  kLimitBitmapSize = 9,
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
// A stream that exhausts the budget fails with Limit/kLimitWorkBudget.
Jbig2DecodeResult jbig2_decode(std::span<const uint8_t> data,
                               std::optional<std::span<const uint8_t>> globals, uint64_t& budget,
                               Jbig2OutputMode mode);

}  // namespace folaria::jbig2
