// DCTDecode through libjpeg: frame walk, size checks and repair, output colour space choice and
// the YCCK to CMYK conversion.
// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
// clang-format on

#include <csetjmp>
#include <cstring>

#include "pdf/syntax/image_filters.h"
#include "pdf/syntax/prefault.h"
#include "pdf/syntax/xref.h"

namespace folaria::syntax {
namespace {

// mgr has to stay the first member: libjpeg hands back only a pointer to it, and on_error casts
// that pointer to the whole struct to reach jump.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit never returns, so this jumps back to the setjmp in run_jpeg,
// which frees the decoder and reports failure.
void on_error(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegError*>(cinfo->err);
  std::longjmp(e->jump, 1);
}
void on_message(j_common_ptr) {}

// Offset of the first start-of-frame marker, or none.
std::optional<size_t> find_frame(ByteView d) {
  size_t p = 0;
  while (p < d.size()) {
    if (d[p] != 0xFF) {
      ++p;
      continue;
    }
    if (p + 1 >= d.size()) return std::nullopt;
    const uint8_t m = d[p + 1];
    // These markers carry no length field, so only their two bytes are skipped.
    if (m == 0x00 || m == 0x01 || m == 0xD8 || m == 0xD9) {
      p += 2;
    } else if (m == 0xFF) {
      // A run of FF bytes is padding; moving one byte lets the last FF pair with the marker code
      // after it.
      p += 1;
    } else if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      // Nine bytes reach to the end of the width field, so the caller may read and patch p + 5 to
      // p + 8 without another check.
      if (p + 9 > d.size()) return std::nullopt;
      return p;
    } else {
      if (p + 4 > d.size()) return std::nullopt;
      // The segment length counts its own two bytes but not the marker: FF E0 00 10 advances 2 +
      // 16 = 18. Even a length of 0 moves on by 2, so the loop ends.
      p += 2 + ((static_cast<size_t>(d[p + 2]) << 8) | d[p + 3]);
    }
  }
  return std::nullopt;
}

enum class Out { Gray, Rgb, YccAsRgb, Cmyk, Ycck, Raw };

// Owned by the caller of run_jpeg, so a longjmp there skips no destructor of the sample buffer.
struct Decoded {
  Bytes samples;
  uint32_t w = 0, h = 0;
  int comps = 0;
};

// Both passes; false on any libjpeg error. Only trivially destructible locals live past setjmp.
bool run_jpeg(ByteView data, const ImageDecodeHint& hint, bool color_transform, Decoded& out,
              uint8_t& kind) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_error;
  err.mgr.output_message = on_message;
  Bytes& samples = out.samples;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK || cinfo.image_width > 65535 ||
      cinfo.image_height > 65535) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  const bool hint_count = hint.component_count.has_value();
  const uint8_t hc = hint.component_count.value_or(0);
  // With a count such as 2, the samples stay in the file's own colour space and the kind is
  // unknown; 0 is refused. Otherwise the file's colour space decides, not the hint.
  if (hint_count && hc != 1 && hc != 3 && hc != 4) {
    if (hc == 0) {
      jpeg_destroy_decompress(&cinfo);
      return false;
    }
    cinfo.out_color_space = cinfo.jpeg_color_space;
    kind = 255;
  } else {
    switch (cinfo.jpeg_color_space) {
      case JCS_YCbCr:
        cinfo.out_color_space = color_transform ? JCS_RGB : JCS_YCbCr;
        kind = 1;
        break;
      case JCS_GRAYSCALE:
        cinfo.out_color_space = JCS_GRAYSCALE;
        kind = 0;
        break;
      case JCS_YCCK:
        // libjpeg has no YCCK to RGB conversion; the samples come out as stored and are turned
        // into CMYK after decoding.
        cinfo.out_color_space = JCS_YCCK;
        kind = 2;
        break;
      case JCS_CMYK:
        cinfo.out_color_space = JCS_CMYK;
        kind = 2;
        break;
      default:
        cinfo.out_color_space = JCS_RGB;
        kind = 1;
        break;
    }
  }
  const bool ycck = cinfo.out_color_space == JCS_YCCK;
  jpeg_start_decompress(&cinfo);
  // Tighter than the header check and made before the buffer is sized: four components at 16384 x
  // 16384 already take 1 GiB.
  if (cinfo.output_width > 16384 || cinfo.output_height > 16384) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  const size_t stride =
      static_cast<size_t>(cinfo.output_width) * static_cast<size_t>(cinfo.output_components);
  // The samples are megabytes: their pages are asked for in one call, not one fault per 4 KiB
  // as the clearing below first touches them.
  samples.reserve(stride * cinfo.output_height);
  prefault_for_write(samples.data(), stride * cinfo.output_height);
  samples.resize(stride * cinfo.output_height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = samples.data() + stride * cinfo.output_scanline;
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) break;
  }
  out.w = cinfo.output_width;
  out.h = cinfo.output_height;
  out.comps = cinfo.output_components;
  // Raises an error if rows are still unread, so leaving the loop early ends in the setjmp branch
  // and not in a partial image.
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  if (ycck) {
    for (size_t i = 0; i + 3 < samples.size(); i += 4) {
      const float y = samples[i], cb = samples[i + 1], cr = samples[i + 2];
      auto clamp = [](float v) -> uint8_t {
        return static_cast<uint8_t>(v < 0.0f ? 0.0f : v > 255.0f ? 255.0f : v);
      };
      // Each line is 255 minus the usual YCbCr to RGB result, with the offsets of 128 folded into
      // the constant: 434.456 = 255 + 1.402 * 128. Y = 100 with Cb = Cr = 128 gives about 155 here
      // and 154.965, cut to 154, in the next line. The fourth sample, K, is left as it is.
      samples[i] = clamp(434.456f - y - 1.402f * cr);
      samples[i + 1] = clamp(119.541f - y + 0.344f * cb + 0.714f * cr);
      samples[i + 2] = clamp(481.816f - y - 1.772f * cb);
    }
  }
  return true;
}

}  // namespace

std::optional<Bytes> filter_decode_dct(const PdfDict* params, ByteView data,
                                       const ImageDecodeHint& hint,
                                       std::optional<StreamImageInfo>& info) {
  // The frame header stores each side in 16 bits, so a larger hint could not be written into it
  // below.
  if (hint.width >= 65536 || hint.height >= 65536 || data.size() < 2) return std::nullopt;
  const auto sof = find_frame(data);
  if (!sof) return std::nullopt;
  const size_t p = *sof;
  const uint32_t fh = (static_cast<uint32_t>(data[p + 5]) << 8) | data[p + 6];
  const uint32_t fw = (static_cast<uint32_t>(data[p + 7]) << 8) | data[p + 8];
  // A frame larger than the image dictionary says is decoded at the dictionary's size; a hint
  // without a size replaces nothing.
  Bytes patched;
  ByteView input = data;
  // Areas are compared, not sides: a 200 x 100 frame under a 100 x 50 hint is patched (20000 >
  // 5000), a 50 x 100 frame is not.
  if (hint.width != 0 && hint.height != 0 &&
      static_cast<uint64_t>(fh) * fw > static_cast<uint64_t>(hint.width) * hint.height) {
    // The input is only a view, so the header is changed in a copy, which must outlive run_jpeg
    // because input then points into it.
    patched.assign(data.begin(), data.end());
    patched[p + 5] = static_cast<uint8_t>(hint.height >> 8);
    patched[p + 6] = static_cast<uint8_t>(hint.height);
    patched[p + 7] = static_cast<uint8_t>(hint.width >> 8);
    patched[p + 8] = static_cast<uint8_t>(hint.width);
    input = patched;
  }
  bool color_transform = true;
  if (params) {
    // Without the entry the transform stays on; an integer other than 1 turns it off. It matters
    // only for YCbCr files, whose samples are then passed on unconverted though kind still says
    // RGB.
    if (auto ct = pdf_dict_get_integer(*params, "ColorTransform")) color_transform = *ct == 1;
  }
  Decoded d;
  uint8_t kind = 255;
  if (!run_jpeg(input, hint, color_transform, d, kind)) return std::nullopt;
  StreamImageInfo si;
  si.width = d.w;
  si.height = d.h;
  si.bits_per_component = 8;
  si.color_kind = kind;
  si.component_count = static_cast<uint8_t>(d.comps);
  // Set only once decoding has succeeded; each failure above leaves the caller's info untouched.
  info = si;
  return std::move(d.samples);
}

}  // namespace folaria::syntax
