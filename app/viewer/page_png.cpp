/*
 * Turns packed RGB pixels into a PNG held in memory, and strips the alpha byte from RGBA pixels
 * for callers that start from those. Rows are filtered one at a time against the raw row above and
 * fed to a single zlib stream. Only when that stream is complete is the file put together from the
 * signature, header, data pieces and end chunk. Bad sizes and zlib failures come back as error
 * results.
 */
#include "app/viewer/page_png.h"

#include <fmt/core.h>
#include <zlib.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace orvanta {
namespace {

constexpr std::size_t kIdatChunk = 1 << 20;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The CRC covers the type and the data but not the length. The start is kept as an index because
// growing the vector may move its storage.
void put_chunk(std::vector<std::uint8_t>& out, const char type[4], const std::uint8_t* data,
               std::size_t len) {
  put_u32(out, static_cast<std::uint32_t>(len));
  std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  if (len) out.insert(out.end(), data, data + len);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, out.data() + start, static_cast<uInt>(4 + len));
  put_u32(out, static_cast<std::uint32_t>(crc));
}

// Ties must resolve in the order a, b, c, since a decoder repeats the same choice. For a = 10, b =
// 20, c = 15, p is 15 and c is returned.
inline int paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

// Filters one row with Sub, Up, Average and Paeth and keeps the one whose bytes, read as signed
// values, sum to the least in absolute value; a tie goes to the later filter.
void filter_row(const std::uint8_t* row, const std::uint8_t* prior, std::size_t n,
                std::array<std::vector<std::uint8_t>, 4>& trial, std::uint8_t* out) {
  constexpr std::size_t bpp = 3;
  std::uint64_t best_sum = UINT64_MAX;
  int best = 0;
  for (int f = 0; f < 4; ++f) {
    std::uint8_t* t = trial[static_cast<std::size_t>(f)].data();
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      int a = i >= bpp ? row[i - bpp] : 0;
      int b = prior ? prior[i] : 0;
      int c = prior && i >= bpp ? prior[i - bpp] : 0;
      int pred = f == 0 ? a : f == 1 ? b : f == 2 ? (a + b) / 2 : paeth(a, b, c);
      // Wraps modulo 256, which the decoder undoes: 5 - 10 is stored as 251, and read as signed it
      // adds 5 to the sum.
      auto v = static_cast<std::uint8_t>(row[i] - pred);
      t[i] = v;
      sum += static_cast<std::uint64_t>(std::abs(static_cast<int>(static_cast<std::int8_t>(v))));
    }
    if (sum <= best_sum) {
      best_sum = sum;
      best = f;
    }
  }
  out[0] = static_cast<std::uint8_t>(best + 1);  // 1 Sub, 2 Up, 3 Average, 4 Paeth
  std::memcpy(out + 1, trial[static_cast<std::size_t>(best)].data(), n);
}

}  // namespace

std::vector<std::uint8_t> drop_alpha(std::span<const std::uint8_t> rgba) {
  std::vector<std::uint8_t> rgb(rgba.size() / 4 * 3);
  // Bytes after the last whole pixel are ignored: 10 bytes in give 6 out.
  for (std::size_t i = 0, o = 0; i + 3 < rgba.size(); i += 4, o += 3) {
    rgb[o] = rgba[i];
    rgb[o + 1] = rgba[i + 1];
    rgb[o + 2] = rgba[i + 2];
  }
  return rgb;
}

Result<std::vector<std::uint8_t>> encode_page_png(std::span<const std::uint8_t> rgb,
                                                  std::uint32_t width, std::uint32_t height) {
  const std::size_t row = static_cast<std::size_t>(width) * 3;
  if (width == 0 || height == 0) return Err("the page couldn't be encoded: the image is empty");
  if (width > 0x7FFFFFFFu || height > 0x7FFFFFFFu)
    return Err("the page couldn't be encoded: the image is too large for PNG");
  // Extra bytes after the last row are accepted and left out.
  if (rgb.size() < row * height)
    return Err("the page couldn't be encoded: the image holds fewer bytes than its size needs");

  z_stream z{};
  if (deflateInit(&z, Z_BEST_SPEED) != Z_OK)
    return Err(fmt::format("the page couldn't be encoded: {}", z.msg ? z.msg : "deflate failed"));
  // Sized for the worst case of all rows with their filter bytes, so the loop below writes into
  // one buffer and never has to empty it.
  std::vector<std::uint8_t> packed(deflateBound(&z, static_cast<uLong>((row + 1) * height)));
  z.next_out = packed.data();
  z.avail_out = static_cast<uInt>(packed.size());
  std::vector<std::uint8_t> line(row + 1);
  std::array<std::vector<std::uint8_t>, 4> trial;
  for (auto& t : trial) t.resize(row);
  int rc = Z_OK;
  for (std::uint32_t y = 0; y < height && rc == Z_OK; ++y) {
    const std::uint8_t* cur = rgb.data() + row * y;
    filter_row(cur, y ? cur - row : nullptr, row, trial, line.data());
    z.next_in = line.data();
    z.avail_in = static_cast<uInt>(line.size());
    // Only the last row asks zlib to finish, so success shows as Z_STREAM_END; any other result
    // after the loop is an error.
    rc = deflate(&z, y + 1 == height ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR) rc = Z_OK;  // no progress possible is not fatal here
  }
  if (rc != Z_STREAM_END) {
    // The message is copied before the stream is torn down.
    std::string why = z.msg ? z.msg : "deflate did not finish";
    deflateEnd(&z);
    return Err(fmt::format("the page couldn't be encoded: {}", why));
  }
  packed.resize(z.total_out);
  deflateEnd(&z);

  std::vector<std::uint8_t> out;
  out.reserve(packed.size() + 64 + packed.size() / kIdatChunk * 12);
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  out.insert(out.end(), kSignature, kSignature + 8);
  std::uint8_t ihdr[13];
  for (int i = 0; i < 4; ++i) {
    ihdr[i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
    ihdr[4 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  }
  ihdr[8] = 8;   // bit depth
  ihdr[9] = 2;   // truecolour
  ihdr[10] = 0;  // deflate
  ihdr[11] = 0;  // adaptive filtering
  ihdr[12] = 0;  // no interlace
  put_chunk(out, "IHDR", ihdr, sizeof ihdr);
  // Cuts the stream into pieces of at most 1 MiB: 2.5 MiB becomes three IDAT chunks, the last of
  // 0.5 MiB.
  for (std::size_t at = 0; at < packed.size(); at += kIdatChunk)
    put_chunk(out, "IDAT", packed.data() + at, std::min(kIdatChunk, packed.size() - at));
  put_chunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace orvanta
