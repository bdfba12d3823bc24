// The embedded archive of the predefined binary CMaps: decompressed and indexed once per process.
#include <brotli/decode.h>

#include <mutex>

#include "pdf/syntax/cmap/cmap.h"
#include "pdf/syntax/cmap/cmap_binary.h"

namespace folaria::syntax {

// Generated at build time from the published CMap text files.
extern const unsigned char kEmbeddedCmapArchive[];
// The archive is one Brotli stream. Once decompressed it holds a 4-byte length, the two code
// tables, and then the CMaps back to back.
extern const size_t kEmbeddedCmapArchiveSize;

namespace {

// Each index entry is a start and end offset into bytes, with the end exclusive. The tables and
// index count only when ok is true, which is set last.
struct EmbeddedCmapArchive {
  std::vector<uint8_t> bytes;
  BcmapTables tables;
  std::vector<std::pair<size_t, size_t>> index;
  bool ok = false;
};

// A failed attempt is permanent: an early return still completes the call_once, so ok stays false
// and later calls do not retry.
const EmbeddedCmapArchive& archive() {
  static EmbeddedCmapArchive a;
  static std::once_flag once;
  std::call_once(once, [] {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return;
    const uint8_t* in = kEmbeddedCmapArchive;
    size_t in_left = 0, fed = 0;
    uint8_t buf[65536];
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
    while (r != BROTLI_DECODER_RESULT_SUCCESS && r != BROTLI_DECODER_RESULT_ERROR) {
      // When the decoder wants more output space instead, the loop just drains buf again and
      // leaves the unread input in place.
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
        if (fed >= kEmbeddedCmapArchiveSize) break;
        in_left = std::min<size_t>(4096, kEmbeddedCmapArchiveSize - fed);
        in = kEmbeddedCmapArchive + fed;
        fed += in_left;
      }
      uint8_t* out = buf;
      size_t out_left = sizeof buf;
      r = BrotliDecoderDecompressStream(st, &in_left, &in, &out_left, &out, nullptr);
      a.bytes.insert(a.bytes.end(), buf, out);
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && in_left != 0) break;
    }
    BrotliDecoderDestroyInstance(st);
    if (r != BROTLI_DECODER_RESULT_SUCCESS || a.bytes.size() < 4) return;
    const auto& b = a.bytes;
    // Big-endian length of the code tables. With h = 256, the first CMap starts at offset 260.
    const size_t h = (static_cast<size_t>(b[0]) << 24) | (static_cast<size_t>(b[1]) << 16) |
                     (static_cast<size_t>(b[2]) << 8) | b[3];
    if (4 + h > b.size()) return;
    BcmapReader tr(std::span<const uint8_t>(b).subspan(4, h));
    // Both tables share one reader, so table B is read from where table A ended.
    auto ta = bcmap_read_code_table(tr, true);
    auto tb = ta ? bcmap_read_code_table(tr, false) : std::nullopt;
    if (!ta || !tb) return;
    a.tables = {std::move(*ta), std::move(*tb)};
    for (size_t p = 4 + h; p < b.size();) {
      if (p + 10 > b.size()) return;
      // Bytes 6 to 9 of a CMap hold its total length, including its own 10-byte header. A length
      // of 50 at p = 260 gives the entry {260, 310}. Lengths below 10 are refused, and a zero
      // would keep p from advancing.
      const size_t len = (static_cast<size_t>(b[p + 6]) << 24) |
                         (static_cast<size_t>(b[p + 7]) << 16) |
                         (static_cast<size_t>(b[p + 8]) << 8) | b[p + 9];
      if (len < 10 || p + len > b.size()) return;
      a.index.push_back({p, p + len});
      p += len;
    }
    a.ok = true;
  });
  return a;
}

std::optional<std::span<const uint8_t>> parent_data(uint32_t index) {
  return cmap_embedded_data(index);
}

}  // namespace

// The returned span points into the process-wide archive, so callers need not keep anything alive.
// An index out of range is turned away before any decompression.
std::optional<std::span<const uint8_t>> cmap_embedded_data(uint32_t index) {
  if (index >= kPredefinedCmapCount) return std::nullopt;
  const EmbeddedCmapArchive& a = archive();
  if (!a.ok || index >= a.index.size()) return std::nullopt;
  const auto [s, e] = a.index[index];
  return std::span<const uint8_t>(a.bytes).subspan(s, e - s);
}

const BcmapTables* cmap_embedded_tables() {
  const EmbeddedCmapArchive& a = archive();
  return a.ok ? &a.tables : nullptr;
}

std::unique_ptr<CMap> cmap_parse_binary(std::span<const uint8_t> data, size_t depth) {
  const EmbeddedCmapArchive& a = archive();
  if (!a.ok) return nullptr;
  return cmap_parse_binary_with(data, a.tables, &parent_data, depth);
}

// Identity CMaps are built directly and work even when the archive cannot be read.
std::unique_ptr<CMap> cmap_load_predefined(std::span<const uint8_t> name) {
  const PredefinedCmap p = cmap_predefined_lookup(name);
  if (p.index == 37 || p.index == 38) return cmap_identity(p.index == 38, name);
  const auto data = cmap_embedded_data(p.index);
  if (!data) return nullptr;
  return cmap_parse_binary(*data);
}

}  // namespace folaria::syntax
