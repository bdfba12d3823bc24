#pragma once
// CCITT Group 3 / Group 4 fax decoder (ITU-T T.4 and T.6). One decoder serves the CCITTFaxDecode
// stream filter and the MMR-coded bitmaps of JBIG2: it writes decoded rows through a pixel sink
// and reports how many data bytes it consumed.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace folaria::ccitt {

struct CcittParams {
  int32_t k = 0;  // < 0: Group 4; 0: Group 3 one-dimensional; > 0: Group 3 mixed
  uint32_t columns = 1728;
  uint32_t rows = 0;  // 0: decode until the data or an end-of-block code ends
  bool end_of_block = true;
  bool end_of_line = false;
  bool encoded_byte_align = false;
  bool black_is_1 = false;
};

enum class CcittError : uint8_t {
  None = 0,
  UnexpectedEnd = 1,
  InvalidCode = 2,
  LineLengthMismatch = 3,
  Overflow = 4,
};

// Receives output pixels row by row, already mapped by BlackIs1 (the value is the bit to store).
// push_bytes is only called when the current row position is a multiple of 8.
class CcittSink {
 public:
  virtual ~CcittSink() = default;
  virtual void push_pixel(uint8_t bit) = 0;
  virtual void push_bytes(size_t n, uint8_t bit) = 0;
  virtual void end_row() = 0;
};

struct CcittResult {
  uint32_t rows = 0;          // complete rows delivered to the sink
  size_t bytes_consumed = 0;  // bits read, rounded up to whole bytes
  CcittError error = CcittError::None;
};

CcittResult ccitt_decode(std::span<const uint8_t> data, const CcittParams& params, CcittSink& sink);

// Decoded image in memory: one_bit_per_pixel packs rows to whole bytes (most significant bit
// first); otherwise one byte per pixel, 0x00 or 0xFF.
struct CcittImage {
  std::vector<uint8_t> samples;
  uint32_t rows = 0;
  CcittError error = CcittError::None;
  size_t bytes_consumed = 0;
};

// `max_bytes` bounds the output before it is allocated or grown.
CcittImage ccitt_decode_image(std::span<const uint8_t> data, const CcittParams& params,
                              bool one_bit_per_pixel, size_t max_bytes);

}  // namespace folaria::ccitt
