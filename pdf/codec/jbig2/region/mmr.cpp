#include "pdf/codec/jbig2/region/mmr.h"

#include "pdf/codec/ccitt/ccitt.h"

namespace folaria::jbig2 {

namespace {
class SinkAdapter final : public ccitt::CcittSink {
 public:
  explicit SinkAdapter(Jbig2MmrSink& s) : s_(s) {}
  void push_pixel(uint8_t bit) override { s_.push_pixel(bit); }
  void push_bytes(size_t n, uint8_t bit) override { s_.push_bytes(n, bit); }
  void end_row() override { s_.end_row(); }

 private:
  Jbig2MmrSink& s_;
};
// The decoder stops after the last row, somewhere inside the last byte it counts. When an EOFB
// (two EOL codes) follows right there, it belongs to this bitmap: consecutive MMR bitplanes of a
// halftone would otherwise start inside it.
size_t skip_trailing_eofb(std::span<const uint8_t> data, size_t consumed) {
  auto bit = [&](uint64_t pos) -> int {
    return pos / 8 < data.size() ? (data[pos / 8] >> (7 - pos % 8)) & 1 : -1;
  };
  for (uint64_t start = 8 * uint64_t(consumed - 1) + 1; start <= 8 * uint64_t(consumed); ++start) {
    bool match = true;
    for (unsigned i = 0; i < 24 && match; ++i)
      match = bit(start + i) == ((i == 11 || i == 23) ? 1 : 0);
    if (match) return size_t((start + 24 + 7) / 8);
  }
  return consumed;
}

}  // namespace

Jbig2Result<size_t> jbig2_decode_mmr(Jbig2Bitmap& target, std::span<const uint8_t> data) {
  if (target.width == 0 || target.height == 0) return size_t(0);
  ccitt::CcittParams p;
  p.k = -1;
  p.columns = target.width;
  p.rows = target.height;
  p.end_of_block = true;
  p.end_of_line = false;
  p.encoded_byte_align = false;
  p.black_is_1 = true;
  Jbig2MmrSink sink;
  sink.bitmap = &target;
  SinkAdapter adapter(sink);
  ccitt::CcittResult r = ccitt::ccitt_decode(data, p, adapter);
  if (r.error != ccitt::CcittError::None) return err_region(kRegionMmrFailed);
  size_t consumed = r.bytes_consumed;
  if (r.rows >= target.height && consumed > 0) consumed = skip_trailing_eofb(data, consumed);
  return consumed;
}

}  // namespace folaria::jbig2
