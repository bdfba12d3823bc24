#pragma once
// Stream decoding: the filter chain of a stream under a decode limit, the five decoded filters and
// the PNG and TIFF predictors. Damaged data decodes as far as it goes; only refused filters and an
// exceeded limit are errors.
#include "pdf/cos/object.h"

namespace folaria::cos {

inline constexpr uint64_t kCosDecodeLimitCap = 1073741824;  // 1 GiB per stage
inline constexpr size_t kCosMaxFilters = 8;

enum class CosFilterKind : uint8_t {
  Flate,
  Lzw,
  AsciiHex,
  Ascii85,
  RunLength,
  Dct,
  Jpx,
  Jbig2,
  CcittFax,
  Crypt,
  Unrecognised
};

struct CosDecodeParams {
  CosFilterKind kind = CosFilterKind::Unrecognised;
  std::string name;  // the unrecognised name, as text
  int64_t predictor = 1;
  int64_t colors = 1;
  int64_t bits_per_component = 8;
  int64_t columns = 1;
  int64_t early_change = 1;
};

enum class CosStageEnd : uint8_t { Complete, Corrupt, LimitExceeded };

struct CosStageOutput {
  CosBytes bytes;
  CosStageEnd end = CosStageEnd::Complete;
};

// The raw data range of a stream; empty when the range does not lie inside its buffer.
CosByteView cos_stream_raw(const CosStream& s);

CosResult<CosBytes> cos_decode_stream(const CosStream& s, uint64_t limit);

// Raw Deflate (RFC 1951) under a limit; output never grows past limit + 1 bytes.
CosStageOutput cos_inflate(CosByteView input, uint64_t limit);
CosStageOutput cos_flate_decode(CosByteView input, uint64_t limit);
CosStageOutput cos_lzw_decode(CosByteView input, uint64_t limit, bool early_change);
CosStageOutput cos_ascii_hex_decode(CosByteView input, uint64_t limit);
CosStageOutput cos_ascii85_decode(CosByteView input, uint64_t limit);
CosStageOutput cos_run_length_decode(CosByteView input, uint64_t limit);

struct CosPredictorOutput {
  CosBytes bytes;
  bool stopped_early = false;
};
CosPredictorOutput stream_predictor_decode(const CosDecodeParams& params, CosBytes data);

}  // namespace folaria::cos
