/*
 * Decodes PDF images into pixel planes. image_record_from_stream reads the dictionary into an
 * ImageXObject; image_decode_stream runs the filter chain and settles size, depth, colour space
 * and /Decode pairs; from there image_decode_color makes gray or RGB pixels and
 * image_decode_mask_plane a mask. Colour takes the cheapest way that fits: bytes used or converted
 * directly, a table of every possible pixel value, or floats for each pixel. The page carries what
 * outlives one image: the remaining decode budget, the last refusal text and the incomplete mark.
 */
#include "pdf/interpret/image.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "pdf/interpret/colour_convert.h"
#include "pdf/interpret/context.h"
#include "pdf/interpret/device_space.h"
#include "pdf/syntax/image_filters.h"

namespace folaria::interpret {

using namespace syntax;

namespace {

// Pixels converted per call of the colour conversion: bounds the temporary floats of a large
// image to a few megabytes.
constexpr size_t kChunkPixels = 1 << 16;

// Sticks at the maximum instead of wrapping, so an enormous size fails the later budget test
// rather than passing as a small one.
uint64_t mul_sat(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

uint8_t quantise(float v) {
  float x = v * 255.0f + 0.5f;
  if (!(x > 0)) return 0;  // NaN too
  if (x >= 255) return 255;
  return static_cast<uint8_t>(x);
}

const ColorSpace& base_space(const ColorSpace& cs) { return color_space_follow_pattern(cs); }

// The comparison is exact: a Decode array that is off by the smallest amount, or holds a NaN,
// merely takes a slower path.
bool pairs_equal(const DecodePairs& a, const DecodePairs& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!(a[i].min == b[i].min && a[i].max == b[i].max)) return false;
  return true;
}

// Inline images abbreviate their keys, so the short key is asked first and the long one only when
// that gives nothing.
std::optional<bool> dict_bool(const PdfDict& d, std::string_view abbrev, std::string_view full) {
  if (auto v = pdf_dict_get_bool(d, abbrev)) return v;
  return pdf_dict_get_bool(d, full);
}
std::optional<uint32_t> dict_u32(const PdfDict& d, std::string_view abbrev, std::string_view full) {
  if (auto v = pdf_dict_get_u32(d, abbrev)) return v;
  return pdf_dict_get_u32(d, full);
}

// Takes n bytes of the page's decode size limit; on a shortfall the limit is spent (so a cache
// does not remember the failure as lasting) and false is returned.
bool decode_limit_take(PageState& page, uint64_t n) {
  uint64_t limit = page.decode.budget;
  // The maximum value stands for no limit and is not counted down. Otherwise, with 1000 left,
  // taking 300 leaves 700; asking for 800 then fails and leaves 0, so any later request for a byte
  // or more fails too.
  if (limit == UINT64_MAX) return true;
  if (limit < n) {
    page.decode.budget = 0;
    return false;
  }
  page.decode.budget = limit - n;
  return true;
}

// The samples of an image as the general path reads them, one index at a time.
struct SampleSource {
  // A view, not a copy: the decoded stream has to outlive this object.
  ByteView bytes;
  uint32_t width = 0;
  size_t n = 1;
  uint8_t bpc = 8;
  uint64_t count = 0;     // samples present
  uint64_t row_bits = 0;  // for the bit reader

  SampleSource(ByteView b, uint32_t w, uint32_t h, size_t comps, uint8_t depth)
      : bytes(b), width(w), n(comps), bpc(depth) {
    if (bpc == 8) {
      count = b.size();
    } else if (bpc == 16) {
      count = b.size() / 2;
    } else {
      // For packed depths count is what the dimensions call for, not what the data holds, and the
      // readers give 0 past the end. For 8 and 16 bits it comes from the data, so short data shows
      // up as a lower count.
      count = mul_sat(mul_sat(w, h), n);
      // Packed rows start on a byte boundary: 5 samples of 2 bits are 10 bits, so row_bits is 16
      // and the last 6 are padding.
      uint64_t bits = mul_sat(mul_sat(w, n), bpc);
      row_bits = ((bits + 7) / 8) * 8;
    }
  }
  // For 8 and 16 bits k must be below count, as those reads have no bounds test.
  uint16_t at(uint64_t k) const {
    if (bpc == 8) return bytes[k];
    // 16-bit samples are stored with the high byte first.
    if (bpc == 16) return static_cast<uint16_t>((bytes[2 * k] << 8) | bytes[2 * k + 1]);
    uint64_t per_row = static_cast<uint64_t>(width) * n;
    uint64_t row = k / per_row, within = k % per_row;
    uint64_t bit = row * row_bits + within * bpc;
    if (bit + bpc > static_cast<uint64_t>(bytes.size()) * 8) return 0;
    uint32_t v = 0;
    for (int i = 0; i < bpc; ++i) {
      uint64_t b = bit + i;
      v = (v << 1) | ((bytes[b >> 3] >> (7 - (b & 7))) & 1);
    }
    return static_cast<uint16_t>(v);
  }
  // Samples k0 .. k0 + count - 1 in order (0 past the data).
  void fill(uint64_t k0, size_t count, uint16_t* out) const {
    // Here the count test guards at, so callers may ask for samples past the end of the data.
    if (bpc == 8 || bpc == 16) {
      for (size_t i = 0; i < count; ++i) {
        uint64_t k = k0 + i;
        out[i] = k < this->count ? at(k) : 0;
      }
      return;
    }
    // The position is worked out once and then carried forward. At each row end the bit index is
    // set from the row number, which skips the padding bits.
    uint64_t per_row = static_cast<uint64_t>(width) * n;
    uint64_t row = k0 / per_row, within = k0 % per_row;
    uint64_t bit = row * row_bits + within * bpc;
    const uint64_t total_bits = static_cast<uint64_t>(bytes.size()) * 8;
    const uint32_t mask = (1u << bpc) - 1;
    for (size_t i = 0; i < count; ++i) {
      if (k0 + i >= this->count) {
        out[i] = 0;
        continue;
      }
      if (bit + bpc > total_bits) {
        out[i] = 0;
      } else {
        // Up to 16 bits spanning at most three bytes.
        uint64_t byte = bit >> 3;
        uint32_t w = static_cast<uint32_t>(bytes[byte]) << 16;
        if (byte + 1 < bytes.size()) w |= static_cast<uint32_t>(bytes[byte + 1]) << 8;
        if (byte + 2 < bytes.size()) w |= bytes[byte + 2];
        // The three bytes sit in 24 bits with the first on top. With 4-bit samples and bit = 12,
        // byte is 1, the offset in it is 4 and the shift is 24 - 4 - 4 = 16, which picks the low
        // half of that byte. The worst case, offset 7 with 15 bits, needs 22 bits, so the shift
        // stays positive.
        unsigned shift = 24 - static_cast<unsigned>(bit & 7) - bpc;
        out[i] = static_cast<uint16_t>((w >> shift) & mask);
      }
      bit += bpc;
      if (++within == per_row) {
        within = 0;
        ++row;
        bit = row * row_bits;
      }
    }
  }
};

// Rows present once samples are fitted to whole rows of width x n.
uint32_t fitted_rows(uint64_t count, uint32_t width, uint32_t height, size_t n) {
  uint64_t row = static_cast<uint64_t>(width) * n;
  if (row == 0) return 0;
  // Rounds up so that a partial last row counts: 25 samples in rows of 10 are 3 rows. The cap
  // drops rows beyond the stated height.
  uint64_t rows = (count + row - 1) / row;
  return static_cast<uint32_t>(std::min<uint64_t>(rows, height));
}

struct TransferTables {
  std::array<std::array<uint8_t, 256>, 3> t;
};

std::optional<TransferTables> transfer_tables(const std::optional<TransferFunctions>& tf) {
  if (!tf) return std::nullopt;
  // Each entry starts as the identity and keeps that value where there is no function or the
  // function gives no result for that input.
  auto table = [](const PdfFunction* f, std::array<uint8_t, 256>& out) {
    for (int b = 0; b < 256; ++b) {
      out[b] = static_cast<uint8_t>(b);
      if (!f) continue;
      RealList in;
      in.push_back(static_cast<float>(b) / 255.0f);
      auto r = function_eval(*f, in);
      if (!r || r->empty()) continue;
      float x = (*r)[0] * 255.0f + 0.5f;
      out[b] = !(x > 0) ? 0 : x >= 255 ? 255 : static_cast<uint8_t>(x);
    }
  };
  TransferTables t;
  if (tf->kind == TransferFunctions::Single) {
    table(tf->single.get(), t.t[0]);
    t.t[1] = t.t[0];
    t.t[2] = t.t[0];
  } else {
    // The output is RGB, so only the first three of the four functions are used.
    for (int i = 0; i < 3; ++i) table(tf->four[i].get(), t.t[i]);
  }
  return t;
}

// Reads the budget and status as the failed decode left them, so it must run before another decode
// resets them. Without a JBIG2 filter the code is 1 and the mark is cleared. For a JBIG2 mask
// entry a size failure sets the mark at once, while a decode failure sets it only when the status
// is 1.
void report_stream_failure(const ImageXObject& image, bool size_failure) {
  bool jbig2 = image_has_filter(image.stream, "JBIG2Decode");
  uint8_t w = 1;
  bool mark = false;
  uint64_t limit = image.page->decode.budget;
  uint8_t outcome = image.page->decode.status;
  if (size_failure) {
    if (image.from_mask_entry && jbig2) {
      w = 2;
      mark = true;
    }
  } else if (!image.from_mask_entry) {
    if (limit == 0 && jbig2) w = 2;
  } else {
    if ((outcome != 0 || limit == 0) && jbig2) w = 2;
    mark = w == 2 && outcome == 1;
  }
  image.page->jbig2_failure_mark = mark;
  warn(image.warning_sink, w);
}

// Converts whole pixels of floats to RGB bytes in chunks.
bool convert_floats(PageState* page, const ColorSpace& cs, const float* in, size_t pixels, size_t n,
                    uint8_t* out) {
  // On failure the chunks already converted stay in out, so the caller has to discard the whole
  // buffer.
  for (size_t p = 0; p < pixels; p += kChunkPixels) {
    size_t m = std::min(kChunkPixels, pixels - p);
    if (!color_convert_image_data(cs, std::span<const float>(in + p * n, m * n),
                                  std::span<uint8_t>(out + p * 3, m * 3), false, page))
      return false;
  }
  return true;
}

// Here n is also the number of input bytes per pixel, since this path takes 8-bit samples only.
bool convert_bytes(const ColorSpace& cs, const uint8_t* in, size_t pixels, size_t n, uint8_t* out) {
  for (size_t p = 0; p < pixels; p += kChunkPixels) {
    size_t m = std::min(kChunkPixels, pixels - p);
    if (!color_convert_icc_batch(cs, std::span<const uint8_t>(in + p * n, m * n),
                                 std::span<uint8_t>(out + p * 3, m * 3)))
      return false;
  }
  return true;
}

// Maps 0..maxv linearly onto the pair: with the pair 1, 0 and maxv 15, sample 3 gives 1 - 3/15 =
// 0.8.
float decode_value(const DecodePairs& d, size_t i, uint16_t s, float maxv) {
  return d[i].min + (d[i].max - d[i].min) * static_cast<float>(s) / maxv;
}

// The general path over the samples, in chunks: floats of whole rows, padded with 0.0, then
// converted.
bool general_path(PageState* page, const ColorSpace& cs, const SampleSource& src,
                  const DecodePairs& decode, uint32_t width, uint32_t rows, uint8_t* out) {
  size_t n = src.n;
  // A Decode array may be shorter than the component count; the components without a pair stay
  // 0.0.
  size_t pairs = std::min(n, decode.size());
  float maxv = static_cast<float>((1u << src.bpc) - 1);
  uint64_t pixels = static_cast<uint64_t>(width) * rows;
  std::vector<float> buf;
  std::vector<uint16_t> samples;
  for (uint64_t p0 = 0; p0 < pixels; p0 += kChunkPixels) {
    uint64_t m = std::min<uint64_t>(kChunkPixels, pixels - p0);
    // Refilled for every chunk, or components without a pair and samples past the data would keep
    // values from the chunk before.
    buf.assign(m * n, 0.0f);
    samples.resize(m * n);
    src.fill(p0 * n, m * n, samples.data());
    for (uint64_t p = 0; p < m; ++p) {
      uint64_t k0 = (p0 + p) * n;
      for (size_t i = 0; i < pairs; ++i) {
        // A missing sample is not the same as a sample of 0: under the pair 1, 0 a real 0 decodes
        // to 1.0, while a missing one stays 0.0.
        if (k0 + i < src.count) buf[p * n + i] = decode_value(decode, i, samples[p * n + i], maxv);
      }
    }
    if (!color_convert_image_data(cs, std::span<const float>(buf.data(), buf.size()),
                                  std::span<uint8_t>(out + p0 * 3, m * 3), false, page))
      return false;
  }
  return true;
}

// One conversion per possible pixel value; pixels with padded samples go the general way.
bool table_path(PageState* page, const ColorSpace& cs, const SampleSource& src,
                const DecodePairs& decode, uint32_t width, uint32_t rows, uint8_t* out) {
  size_t n = src.n;
  // The caller admits at most 16 bits per pixel, which bounds the table at 65536 entries.
  unsigned bits = static_cast<unsigned>(n * src.bpc);
  size_t entries = size_t{1} << bits;
  float maxv = static_cast<float>((1u << src.bpc) - 1);
  uint32_t mask = (1u << src.bpc) - 1;
  std::vector<float> in(entries * n);
  for (size_t v = 0; v < entries; ++v)
    for (size_t i = 0; i < n; ++i) {
      // Component 0 takes the highest bits of v, and the lookup below builds its index in the same
      // order; the two must agree. With three 4-bit components, v = 0x2F7 stands for the samples
      // 2, 15 and 7.
      uint16_t s = static_cast<uint16_t>((v >> ((n - 1 - i) * src.bpc)) & mask);
      in[v * n + i] = decode_value(decode, i, s, maxv);
    }
  std::vector<uint8_t> table(entries * 3, 0);
  if (!convert_floats(page, cs, in.data(), entries, n, table.data())) return false;
  uint64_t pixels = static_cast<uint64_t>(width) * rows;
  // Pixels with all their samples present: 10 samples of 3 components make 3 complete pixels, and
  // the fourth has one sample and goes through the loop at the end.
  uint64_t complete = src.count / n;
  std::vector<uint16_t> samples;
  for (uint64_t p0 = 0; p0 < std::min(pixels, complete); p0 += kChunkPixels) {
    uint64_t m = std::min<uint64_t>(kChunkPixels, std::min(pixels, complete) - p0);
    samples.resize(m * n);
    src.fill(p0 * n, m * n, samples.data());
    uint8_t* o = out + p0 * 3;
    if (n == 1) {
      for (uint64_t p = 0; p < m; ++p) std::copy_n(&table[(samples[p] & mask) * 3], 3, o + p * 3);
      continue;
    }
    for (uint64_t p = 0; p < m; ++p) {
      uint32_t idx = 0;
      for (size_t i = 0; i < n; ++i) idx = (idx << src.bpc) | (samples[p * n + i] & mask);
      std::copy_n(&table[idx * 3], 3, o + p * 3);
    }
  }
  // The rows were fitted to the samples, so this covers no more than the tail of the last row and
  // converting pixel by pixel stays cheap.
  for (uint64_t p = std::min(pixels, complete); p < pixels; ++p) {
    {
      // A padded last pixel: the general path's floats (0.0 where samples are missing).
      std::vector<float> f(n, 0.0f);
      for (size_t i = 0; i < n; ++i) {
        uint64_t k = p * n + i;
        if (k < src.count) f[i] = decode_value(decode, i, src.at(k), maxv);
      }
      if (!color_convert_image_data(cs, f, std::span<uint8_t>(out + p * 3, 3), false, page))
        return false;
    }
  }
  return true;
}

// keep_samples copies the bytes, so the stream handed back in the result still holds them;
// otherwise the fast path takes them out of it. allow_table governs the table path alone.
std::optional<DecodedColor> decode_color(const ImageXObject& image, const ImageSizeHint& hint,
                                         bool allow_table, bool keep_samples) {
  auto st = image_decode_stream(image, hint);
  if (!st) return std::nullopt;
  // image_decode_stream falls back to gray when nothing else names a colour space, so there is one
  // to dereference.
  const ColorSpace& cs = *st->color_space;
  const ColorSpace& base = base_space(cs);
  uint8_t bpc = st->bits_per_component;
  bool is_default = pairs_equal(st->decode, image_default_decode(cs, bpc));
  bool is_inverted = pairs_equal(st->decode, image_inverted_default_decode(cs, bpc));
  size_t n = color_space_component_count(cs);
  DecodedColor out;
  out.plane.scale_x = st->scale_x;
  out.plane.scale_y = st->scale_y;
  out.plane.interpolate = image.interpolate;
  ColorSpaceKind k = base.kind();
  bool device = k == ColorSpaceKind::DeviceGray || k == ColorSpaceKind::DeviceRGB ||
                k == ColorSpaceKind::DeviceCMYK || k == ColorSpaceKind::ICCBased;
  uint32_t width = st->width;
  // Plain 8-bit device samples need no floats, as a reversed Decode is just 255 - b. A transfer
  // function rules this path out, because its tables are applied only after the slower one.
  if (bpc == 8 && device && (is_default || is_inverted) && !image.transfer) {
    ByteView raw = st->data();
    std::vector<uint8_t> bytes =
        keep_samples ? std::vector<uint8_t>(raw.begin(), raw.end()) : st->take();
    uint32_t height = st->height;
    // Cuts surplus bytes or lowers height to the rows that have data, so that below bytes holds
    // exactly width x height x n samples.
    if (!image_fit_rows(bytes, width, height, n)) return std::nullopt;
    if (is_inverted)
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(255 - b);
    out.plane.width = width;
    out.plane.height = height;
    if (cs.kind() == ColorSpaceKind::DeviceGray) {
      out.color_kind = ColorKind::Luma8;
      out.plane.data = std::move(bytes);
    } else {
      uint64_t size = mul_sat(mul_sat(width, height), 3);
      // Charged before the RGB buffer is allocated, so an image over the page's limit fails
      // without that allocation.
      if (!decode_limit_take(*image.page, size)) return std::nullopt;
      if (cs.kind() == ColorSpaceKind::DeviceRGB && n == 3 && bytes.size() == size) {
        // Already what the conversion would make.
        out.plane.data = std::move(bytes);
      } else {
        std::vector<uint8_t> rgb(size, 0);
        if (!convert_bytes(cs, bytes.data(), static_cast<size_t>(width) * height, n, rgb.data()))
          return std::nullopt;
        out.plane.data = std::move(rgb);
      }
      out.color_kind = ColorKind::Rgb8;
    }
    // The samples are read through st until here, so handing the stream over comes last.
    out.stream = std::move(*st);
    return out;
  }
  if (n == 0) return std::nullopt;
  // The sample reader's shifts and the 16-bit sample type rest on a depth of 1 to 16.
  if (bpc == 0 || bpc > 16) return std::nullopt;
  SampleSource src(st->data(), width, st->height, n, bpc);
  uint32_t rows = fitted_rows(src.count, width, st->height, n);
  if (rows == 0 || width == 0) return std::nullopt;
  uint64_t pixels = static_cast<uint64_t>(width) * rows;
  uint64_t size = mul_sat(pixels, 3);
  if (!decode_limit_take(*image.page, size)) return std::nullopt;
  out.plane.data.assign(size, 0);
  uint64_t bits = n * bpc;
  // The table pays off only with more pixels than entries: 4-bit RGB has 12 bits and 4096 entries,
  // so an image of 100 x 100 uses it and one of 50 x 50 does not. 8-bit RGB, at 24 bits, is left
  // out. A pair is needed for every component, because the table code reads them without a test.
  bool table = allow_table && bits >= 1 && bits <= 16 && st->decode.size() >= n &&
               pixels > (uint64_t{1} << bits);
  bool ok = table
                ? table_path(image.page, cs, src, st->decode, width, rows, out.plane.data.data())
                : general_path(image.page, cs, src, st->decode, width, rows, out.plane.data.data());
  if (!ok) return std::nullopt;
  // Transfer functions act on the finished RGB bytes, with one lookup per channel.
  if (auto tt = transfer_tables(image.transfer)) {
    uint8_t* d = out.plane.data.data();
    for (uint64_t p = 0; p < pixels; ++p)
      for (int c = 0; c < 3; ++c) d[p * 3 + c] = tt->t[c][d[p * 3 + c]];
  }
  out.color_kind = ColorKind::Rgb8;
  out.plane.width = width;
  out.plane.height = rows;
  out.stream = std::move(*st);
  return out;
}

}  // namespace

// F is asked before Filter, and the first of them that yields a name or an array decides. An array
// is searched to its end, so the filter counts wherever it stands in the chain; an F that yields
// neither moves on to Filter.
bool image_has_filter(const PdfStream& s, std::string_view name) {
  if (!s.dict) return false;
  for (std::string_view key : {std::string_view("F"), std::string_view("Filter")}) {
    if (!s.dict->contains(key)) continue;
    if (auto n = pdf_dict_get_name(*s.dict, key)) return n->text() == name;
    if (auto a = pdf_dict_get_array(*s.dict, key)) {
      PdfArrayIter it(*a);
      while (auto o = it.next_object())
        if (o->index() == kName && std::get<PdfName>(*o).text() == name) return true;
      return false;
    }
  }
  return false;
}

DecodePairs image_default_decode(const ColorSpace& cs, uint8_t bpc) {
  DecodePairs d;
  switch (cs.kind()) {
    case ColorSpaceKind::Lab: {
      const auto& r = cs.as<LabSpace>()->range;
      d.push_back({0, 100});
      d.push_back({r[0], r[1]});
      d.push_back({r[2], r[3]});
      return d;
    }
    case ColorSpaceKind::Indexed: {
      // Indexed samples are palette positions and must come through unscaled: at 4 bits top is 15,
      // and decode_value turns sample 7 into 15 * 7 / 15 = 7.
      float top = bpc >= 1 && bpc <= 16 ? static_cast<float>((1u << bpc) - 1) : 0.0f;
      d.push_back({0, top});
      return d;
    }
    case ColorSpaceKind::Pattern:
      d.push_back({0, 1});
      return d;
    default:
      for (size_t i = 0; i < color_space_component_count(cs); ++i) d.push_back({0, 1});
      return d;
  }
}

// A Decode equal to this one lets 8-bit samples be inverted as 255 - b and one-bit samples by
// flipping the bit, without going through floats.
DecodePairs image_inverted_default_decode(const ColorSpace& cs, uint8_t bpc) {
  DecodePairs d = image_default_decode(cs, bpc);
  for (auto& p : d) std::swap(p.min, p.max);
  return d;
}

std::optional<std::vector<uint16_t>> image_unpack_samples(ByteView bytes, uint32_t width,
                                                          uint32_t height, const ColorSpace& cs,
                                                          uint8_t bpc) {
  if (bpc == 0 || bpc > 16) return std::nullopt;
  size_t n = color_space_component_count(cs);
  SampleSource src(bytes, width, height, n, bpc);
  // At packed depths the result has the full width x height x components even for short data, with
  // zeros at its end; at 8 and 16 bits it is as long as the data.
  std::vector<uint16_t> out(src.count);
  for (uint64_t k = 0; k < src.count; ++k) out[k] = src.at(k);
  return out;
}

std::vector<float> image_apply_decode(const std::vector<uint16_t>& samples, const ColorSpace& cs,
                                      uint8_t bpc, const DecodePairs& decode) {
  // At least 1, since n is both a divisor and the step of the loop below.
  size_t n = std::max<size_t>(1, color_space_component_count(cs));
  size_t pairs = std::min(n, decode.size());
  float maxv = static_cast<float>((1u << bpc) - 1);
  std::vector<float> out;
  // Each group of n samples yields pairs values, so a Decode array shorter than the component
  // count gives fewer values than samples.
  out.reserve(samples.size() / n * pairs + pairs);
  for (size_t g = 0; g < samples.size(); g += n)
    for (size_t i = 0; i < pairs && g + i < samples.size(); ++i)
      out.push_back(decode_value(decode, i, samples[g + i], maxv));
  return out;
}

// Makes the buffer exactly width x n x height long. With rows of 10 and height 5, 25 samples lower
// height to 3 and grow to 30, the last five zero; 60 samples are cut to 50. An empty buffer brings
// height to 0 and the result is false.
template <class T>
bool image_fit_rows(std::vector<T>& buffer, uint32_t width, uint32_t& height, size_t n) {
  uint64_t row = static_cast<uint64_t>(width) * n;
  if (row == 0 || height == 0) return false;
  uint64_t want = mul_sat(row, height);
  if (buffer.size() < want) {
    height = static_cast<uint32_t>((buffer.size() + row - 1) / row);
    buffer.resize(static_cast<size_t>(row * height), T{});
  } else if (buffer.size() > want) {
    buffer.resize(static_cast<size_t>(want));
  }
  return height != 0;
}
// The template body lives here, so each element type that callers use needs its instantiation, or
// linking fails.
template bool image_fit_rows<uint8_t>(std::vector<uint8_t>&, uint32_t, uint32_t&, size_t);
template bool image_fit_rows<float>(std::vector<float>&, uint32_t, uint32_t&, size_t);

bool image_fit_rows(std::vector<uint8_t>& buffer, uint32_t width, uint32_t& height,
                    const ColorSpace& cs) {
  return image_fit_rows(buffer, width, height, color_space_component_count(cs));
}

namespace {
// Fax data that ends before the image's last row leaves the rest of the page white (the fax's
// own white, before /Decode), and the page is marked incomplete.
void pad_missing_fax_rows(PageState& page, const PdfDict& dict, DecodedImageStream& st) {
  const PdfFilterList fl = pdf_stream_filter_list(dict);
  // Only when fax is the last filter do the stream's bytes hold its rows, and borrowed bytes
  // cannot be grown.
  if (fl.filters.empty() || fl.filters.back() != PdfFilter::CcittFax || st.is_borrowed) return;
  // One-bit output is packed and other depths take a byte per pixel: a row of 1728 pixels is 216
  // bytes in the first form and 1728 in the second.
  const uint64_t row = st.bits_per_component == 1 ? (uint64_t{st.width} + 7) / 8 : st.width;
  const uint64_t want = mul_sat(row, st.height);
  if (st.owned.size() >= want) return;
  const DictRef& params = fl.params.back();
  const bool black_is_1 = params && pdf_dict_get_bool(*params, "BlackIs1").value_or(false);
  // With BlackIs1 a white pixel is a 0 bit, otherwise a 1 bit, so the fill byte follows the flag.
  st.owned.resize(static_cast<size_t>(want), black_is_1 ? 0x00 : 0xFF);
  interp_set_incomplete(page,
                        "a CCITTFaxDecode image's data ends before its last row: the rest was "
                        "left white");
}

// Samples cut short (a damaged Flate stream, data that ends before the last row) leave the
// rest of the image blank: the page says which image and filter stopped, and how many rows came.
void say_short_samples(const ImageXObject& image, const StreamDecodeResult& r,
                       std::optional<uint8_t> bpc, std::optional<uint8_t> comps) {
  // An unknown depth or component count makes this 0, and with it the row length, so no row count
  // can be derived.
  const uint64_t bits = image.image_mask ? 1 : uint64_t{bpc.value_or(0)} * comps.value_or(0);
  // For example, 1000 pixels of 8-bit RGB are 3000 bytes a row, so 7500 bytes count as 2 whole
  // rows.
  const uint64_t row = (mul_sat(bits, image.width) + 7) / 8;
  // Rows that all came are the whole image, whatever broke after them.
  const uint64_t rows = row ? r.bytes().size() / row : image.height;
  // When the row length is unknown, rows equals the height and only a damaged stream is reported,
  // without a row count.
  if (rows >= image.height && (row || !r.damaged)) return;
  std::string filters;
  for (PdfFilter f : pdf_stream_filter_list(*image.stream.dict).filters)
    filters += std::string(filters.empty() ? "" : " ") + std::string(filter_name(f));
  std::string why = interp_stream_label(image.source == 2 ? "inline image" : "image", image.stream);
  if (!filters.empty()) why += " (" + filters + ")";
  why += r.damaged ? ": its data is damaged or ends early" : ": its data ends early";
  if (rows < image.height)
    why += ", " + std::to_string(rows) + " of " + std::to_string(image.height) + " rows drawn";
  interp_set_incomplete(*image.page, why);
}
}  // namespace

std::optional<DecodedImageStream> image_decode_stream(const ImageXObject& image,
                                                      const ImageSizeHint& hint) {
  // The text belongs to the page, so it is cleared first; otherwise the reason for an earlier
  // image would stand for this one.
  std::string& refusal = image.page->decode.refusal;
  refusal.clear();
  const uint64_t pixels = static_cast<uint64_t>(image.width) * image.height;
  if (pixels > kMaxImagePixels)
    refusal = "the image's dictionary claims " + std::to_string(image.width) + " x " +
              std::to_string(image.height) + " pixels, over the budget of " +
              std::to_string(kMaxImagePixels) + " pixels";
  // A zero dimension or a stream without a dictionary fails in the same way as an oversized image,
  // but leaves no refusal text.
  if (pixels == 0 || pixels > kMaxImagePixels || !image.stream.dict) {
    report_stream_failure(image, true);
    return std::nullopt;
  }
  const PdfDict& dict = *image.stream.dict;
  std::optional<uint8_t> bpc = pdf_dict_get_u8(dict, "BPC");
  if (!bpc) bpc = pdf_dict_get_u8(dict, "BitsPerComponent");
  std::optional<uint8_t> comps;
  bool indexed = false;
  if (image.color_space) {
    const ColorSpace& b = base_space(*image.color_space);
    // The count is clamped to 255 because the hint stores it in a byte.
    comps = static_cast<uint8_t>(std::min<size_t>(color_space_component_count(b), 255));
    indexed = b.kind() == ColorSpaceKind::Indexed;
  }
  // Reset before the chain runs, because report_stream_failure reads whatever status this decode
  // leaves.
  image.page->decode.status = 0;
  RawData raw = pdf_stream_raw_data(image.stream);
  ImageDecodeHint ih;
  if (hint) {
    ih.reduced_resolution = true;
    ih.target_width = hint->width;
    ih.target_height = hint->height;
  }
  ih.width = image.width;
  ih.height = image.height;
  ih.bits_per_component = bpc;
  ih.component_count = comps;
  // A stencil's fax samples stay packed, as its plane keeps or unpacks them: eight times fewer
  // bytes written by the decoder.
  bool jbig2 = image_has_filter(image.stream, "JBIG2Decode");
  ih.one_bit_per_pixel = indexed || (image.image_mask && !jbig2);
  // No image needs more than 8 bytes a pixel (four 16-bit components, or its own count), so the
  // chain is capped there and at what is left of the page's decode size limit.
  uint64_t per_pixel = std::max<uint64_t>(8, uint64_t{comps.value_or(4)} * 2);
  // The fixed 65536 bytes give small images some slack: a 10 x 10 RGB image is capped at 800 +
  // 65536 bytes, or at the page's remaining budget if that is lower.
  uint64_t cap = std::min(image.page->decode.budget,
                          mul_sat(mul_sat(image.width, image.height), per_pixel) + 65536);
  StreamDecodeResult r =
      filter_decode_chain(dict, raw.view, ih, jbig2 ? UINT64_MAX : cap, image.page->decode);
  if (!r.ok()) {
    report_stream_failure(image, false);
    return std::nullopt;
  }
  // Only plain samples are measured against the dictionary's size. An image decoder reports its
  // own dimensions, and short fax data is padded further down.
  if (!r.image) say_short_samples(image, r, bpc, comps);
  DecodedImageStream st;
  // Borrowed bytes may be kept only when raw does not own its data: raw ends with this function,
  // and a view into it would dangle.
  if (r.is_borrowed && !raw.owned) {
    st.borrowed = r.borrowed;
    st.is_borrowed = true;
  } else {
    st.owned = r.take();
    // The filter output counts against the page (JBIG2 draws from it by itself).
    if (!jbig2 && !decode_limit_take(*image.page, st.owned.size())) {
      report_stream_failure(image, false);
      return std::nullopt;
    }
  }
  st.color_space = image.color_space;
  if (r.image) {
    const StreamImageInfo& info = *r.image;
    st.decoder_info = info;
    st.decoder_alpha = info.alpha;
    st.width = info.width;
    st.height = info.height;
    // A decoder may return a reduced image: 2000 pixels in the dictionary and 500 decoded give a
    // scale of 4, which maps the plane back to its stated size.
    st.scale_x = info.width ? static_cast<float>(image.width) / static_cast<float>(info.width) : 1;
    st.scale_y =
        info.height ? static_cast<float>(image.height) / static_cast<float>(info.height) : 1;
    // The dictionary's colour space wins over what the decoder reports. A kind that is not listed
    // leaves it unset, and the fallback to gray below takes over.
    if (!st.color_space) {
      if (info.color_kind == 0) st.color_space = color_space_device_gray();
      if (info.color_kind == 1) st.color_space = color_space_device_rgb();
      if (info.color_kind == 2) st.color_space = color_space_device_cmyk();
    }
    st.bits_per_component = info.bits_per_component;
    pad_missing_fax_rows(*image.page, dict, st);
  } else {
    st.width = image.width;
    st.height = image.height;
    // Without a stated depth a stencil is read at 1 bit and any other image at 8.
    st.bits_per_component = bpc ? *bpc : image.image_mask ? 1 : 8;
  }
  if (!st.color_space) st.color_space = color_space_device_gray();
  std::optional<PdfArray> decode = pdf_dict_get_array(dict, "D");
  if (!decode) decode = pdf_dict_get_array(dict, "Decode");
  if (decode) {
    // Numbers are taken two at a time and an odd last one is dropped. An array that is present but
    // empty leaves no pairs at all; it does not bring back the default.
    PdfArrayIter it(*decode);
    while (true) {
      auto a = it.next_f32();
      if (!a) break;
      auto b = it.next_f32();
      if (!b) break;
      st.decode.push_back({*a, *b});
    }
  } else {
    // Comes after colour space and depth are settled, as the default depends on both: Indexed at 4
    // bits has the pair 0, 15.
    st.decode = image_default_decode(*st.color_space, st.bits_per_component);
  }
  return st;
}

std::optional<DecodedColor> image_decode_color(const ImageXObject& image, const ImageSizeHint& hint,
                                               bool keep_samples) {
  return decode_color(image, hint, true, keep_samples);
}

// Turns off the table path only; plain 8-bit device samples still take the direct byte path.
std::optional<DecodedColor> image_decode_color_general(const ImageXObject& image,
                                                       const ImageSizeHint& hint) {
  return decode_color(image, hint, false, false);
}

namespace {

// One-bit samples of one component, rows padded to whole bytes, as bytes of 0 and 255 (a set bit
// 255, or 0 when `flip`); samples past the end of the data read as 0, as the sample reader reads
// them. A byte at a time through a table: a fax page is millions of samples.
std::vector<uint8_t> unpack_one_bit(ByteView data, uint32_t width, uint32_t height, bool flip) {
  // Each entry holds the eight output bytes for one input byte, with the leftmost sample in the
  // lowest byte. The memcpy below thus writes them in pixel order on a little-endian machine.
  std::array<uint64_t, 256> spread;
  for (unsigned b = 0; b < 256; ++b) {
    uint64_t v = 0;
    for (unsigned i = 0; i < 8; ++i)
      if (((b >> (7 - i)) & 1) != flip) v |= uint64_t{0xFF} << (8 * i);  // first sample lowest
    spread[b] = v;
  }
  // The value of a 0 bit after flipping. Filling the plane with it makes rows and bytes past the
  // data read as 0 samples.
  const uint8_t off = flip ? 255 : 0;
  const size_t stride = (size_t(width) + 7) / 8, whole = width / 8;
  std::vector<uint8_t> out(size_t(width) * height, off);
  for (size_t r = 0; r < height; ++r) {
    const size_t from = r * stride;
    if (from >= data.size()) break;
    uint8_t* dst = out.data() + r * size_t(width);
    // The data may stop inside a row, so have counts the bytes that are really there.
    const size_t have = std::min(stride, data.size() - from);
    // At width 12 the stride is 2 and whole is 1: the first byte fills eight pixels at once, and
    // the second gives the last four one by one, so no write runs past the row.
    const size_t full = std::min(whole, have);
    for (size_t k = 0; k < full; ++k) {
      const uint64_t v = spread[data[from + k]];
      std::memcpy(dst + 8 * k, &v, 8);
    }
    if (full < have)  // the row's last partial byte
      for (size_t x = 8 * full; x < width; ++x)
        dst[x] = uint8_t(spread[data[from + full]] >> (8 * (x - 8 * full)));
  }
  return out;
}

// The same samples kept packed, rows of whole bytes, a set bit 255.
std::vector<uint8_t> pack_one_bit(ByteView data, uint32_t width, uint32_t height, bool flip) {
  const size_t stride = (size_t(width) + 7) / 8, size = stride * height;
  // The tail that the data does not reach gets the value of a flipped or plain 0 bit, to match
  // what unpacking would give.
  std::vector<uint8_t> out(size, flip ? 0xFF : 0x00);
  const size_t have = std::min(size, data.size());
  if (have) std::memcpy(out.data(), data.data(), have);
  // Only the copied bytes are flipped; the rest already has its final value.
  if (flip)
    for (size_t i = 0; i < have; i++) out[i] = uint8_t(~out[i]);
  return out;
}

}  // namespace

void image_plane_unpack(ImagePlane& plane) {
  if (!plane.packed) return;
  // The flip is false because pack_one_bit has already applied it. With the flag cleared
  // afterwards, a second call does nothing.
  plane.data = unpack_one_bit(ByteView(plane.data.vec()), plane.width, plane.height, false);
  plane.packed = false;
}

std::optional<ImagePlane> image_decode_mask_plane(const ImageXObject& image,
                                                  const ImageSizeHint& hint, bool keep_bits) {
  auto st = image_decode_stream(image, hint);
  if (!st) return std::nullopt;
  const ColorSpace& cs = *st->color_space;
  // A stencil paints where its decoded sample is 0, so its values are inverted to make 255 mean
  // paint; other masks keep their sense.
  bool invert = image.image_mask;
  uint8_t bpc = st->bits_per_component;
  bool is_default = pairs_equal(st->decode, image_default_decode(cs, bpc));
  bool is_inverted = pairs_equal(st->decode, image_inverted_default_decode(cs, bpc));
  size_t n = color_space_component_count(cs);
  ImagePlane plane;
  std::vector<uint8_t> bytes;
  uint32_t height = st->height;
  if (bpc == 8 && (is_default || is_inverted)) {
    bytes = st->take();
    // Two inversions cancel out: a stencil with Decode 1, 0 keeps its bytes as they are.
    if (is_inverted != invert)
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(255 - b);
  } else if (bpc == 1 && n == 1 && (is_default || is_inverted)) {
    // The charge is one byte per pixel in either form, although the packed plane takes about an
    // eighth of that.
    if (!decode_limit_take(*image.page, uint64_t{st->width} * st->height)) return std::nullopt;
    const bool flip = is_inverted != invert;
    if (keep_bits) {
      plane.data = pack_one_bit(st->data(), st->width, st->height, flip);
      plane.packed = true;
    } else {
      bytes = unpack_one_bit(st->data(), st->width, st->height, flip);
    }
  } else {
    if (bpc == 0 || bpc > 16 || n == 0) return std::nullopt;
    SampleSource src(st->data(), st->width, st->height, n, bpc);
    if (!decode_limit_take(*image.page, src.count)) return std::nullopt;
    bytes.resize(src.count);
    size_t pairs = std::min(n, st->decode.size());
    float maxv = static_cast<float>((1u << bpc) - 1);
    size_t w = 0;
    // w moves only for components that have a Decode pair, so the output is compacted and then
    // trimmed to what was written.
    for (uint64_t g = 0; g < src.count; g += n)
      for (size_t i = 0; i < pairs && g + i < src.count; ++i) {
        float v = decode_value(st->decode, i, src.at(g + i), maxv);
        // The inversion follows the Decode mapping and precedes rounding: a decoded 0.2 in a
        // stencil becomes 0.8 and is stored as 204.
        bytes[w++] = quantise(invert ? 1.0f - v : v);
      }
    bytes.resize(w);
  }
  // pack_one_bit has already given a packed plane all its rows, and its byte count would look
  // short to a check that expects one byte per sample.
  if (!plane.packed) {
    if (!image_fit_rows(bytes, st->width, height, n)) return std::nullopt;
    plane.data = std::move(bytes);
  }
  plane.scale_x = st->scale_x;
  plane.scale_y = st->scale_y;
  plane.width = st->width;
  plane.height = height;
  plane.interpolate = image.interpolate;
  return plane;
}

std::optional<ImageXObject> image_record_from_stream(PageState& page, const PdfStream& s,
                                                     ColorSpaceRef cs) {
  if (!s.dict) return std::nullopt;
  const PdfDict& d = *s.dict;
  ImageXObject img;
  // The record keeps a plain pointer, so the page state has to outlive it.
  img.page = &page;
  img.stream = s;
  img.image_mask = dict_bool(d, "IM", "ImageMask").value_or(false);
  img.mask_plane = img.image_mask;
  img.interpolate = dict_bool(d, "I", "Interpolate").value_or(false);
  auto w = dict_u32(d, "W", "Width");
  auto h = dict_u32(d, "H", "Height");
  // A missing or zero dimension gives no record, so later code can count on both being at least 1.
  if (!w || !h || *w == 0 || *h == 0) return std::nullopt;
  img.width = *w;
  img.height = *h;
  // A stencil ignores the caller's colour space and counts as one gray component, whose default
  // Decode 0, 1 is what the mask path compares against.
  img.color_space = img.image_mask ? color_space_device_gray() : std::move(cs);
  return img;
}

}  // namespace folaria::interpret
