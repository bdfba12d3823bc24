/*
 * Encodes 8-bit rows as PNG through libpng and converts premultiplied pixels to straight alpha.
 * The writer opens the output, asks the row callback for one row at a time from the top, and
 * commits the output as good only after the encoder has finished. A libpng error jumps out of the
 * encoder, leaving its text and errno in a struct the caller owns, and the output is then dropped.
 */
#include "tools/ovpdf/png_file.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/ovpdf/output_file.h"

namespace ovpdf {
namespace {

int channels(PngColour c) {
  switch (c) {
    case PngColour::Gray:
      return 1;
    case PngColour::GrayAlpha:
      return 2;
    case PngColour::Rgb:
      return 3;
    case PngColour::Rgba:
      return 4;
  }
  return 4;
}

int png_type(PngColour c) {
  switch (c) {
    case PngColour::Gray:
      return PNG_COLOR_TYPE_GRAY;
    case PngColour::GrayAlpha:
      return PNG_COLOR_TYPE_GRAY_ALPHA;
    case PngColour::Rgb:
      return PNG_COLOR_TYPE_RGB;
    case PngColour::Rgba:
      return PNG_COLOR_TYPE_RGBA;
  }
  return PNG_COLOR_TYPE_RGBA;
}

// Why the encoder stopped, kept for the one line of the failure instead of libpng's own print:
// its text and the system's error at that moment (a write that failed).
struct PngFailure {
  std::string text;
  int err = 0;
};

void on_png_error(png_structp png, png_const_charp message) {
  auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
  // Taken first, since assigning the text may allocate and change errno.
  failure->err = errno;
  failure->text = message ? message : "";
  // An error handler must not return to libpng; this lands at the setjmp in encode, which frees
  // both structs.
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// The encoder proper; nothing it owns changes after setjmp, so a longjmp leaves no leak.
bool encode(FILE* f, const PngRows& r, std::vector<uint8_t>& row, PngFailure& failure) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, on_png_error, on_png_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, r.width, r.height, 8, png_type(r.colour), PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (r.fast) {
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  }
  png_write_info(png, info);
  for (uint32_t y = 0; y < r.height; ++y) {
    r.row(y, row.data());
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::string write_png_file(const std::string& path, const PngRows& rows) {
  OutputFile out;
  if (std::string e = out.open(path); !e.empty()) return e;
  // Widened before multiplying: 2^30 pixels of 4 channels would wrap to 0 in 32 bits.
  std::vector<uint8_t> row(size_t{rows.width} * channels(rows.colour));
  PngFailure failure;
  if (!encode(out.stream(), rows, row, failure)) {
    // Asked before the commit, which gives up the stream.
    const bool write_failed = std::ferror(out.stream()) != 0;
    (void)out.commit(/*failed=*/true);
    if (write_failed && failure.err)
      return "cannot write " + path + ": " + std::strerror(failure.err);
    return "cannot write " + path + ": the PNG encoder failed" +
           (failure.text.empty() ? "" : " (" + failure.text + ")");
  }
  return out.commit();
}

void unpremultiply_rgba(const uint8_t* p, size_t n, uint8_t* o) {
  for (size_t i = 0; i < n; ++i, p += 4, o += 4) {
    if (p[3] == 0) {
      o[0] = o[1] = o[2] = o[3] = 0;
      continue;
    }
    // Rounds to nearest: 50 at alpha 100 gives (12750 + 50) / 100 = 128. A colour above its alpha,
    // such as 200 at 100, would give 510 and is held at 255. Alpha is written last, so converting
    // in place also works.
    for (int k = 0; k < 3; k++) o[k] = uint8_t(std::min(255u, (p[k] * 255u + p[3] / 2) / p[3]));
    o[3] = p[3];
  }
}

}  // namespace ovpdf
