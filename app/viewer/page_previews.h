#pragma once
// JPEG page previews drawn by PDFium, and the start-up PDFium self-check.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/core/expected.h"

namespace orvanta {

struct PagePreview {
  std::uint32_t page = 0;
  std::vector<std::uint8_t> jpeg;
};

inline constexpr std::int32_t kPreviewWidth = 640;

// Baseline JPEG of RGBA pixels (alpha ignored): quality 70, 4:2:0, standard tables, JFIF 1.02.
Result<std::vector<std::uint8_t>> encode_preview_jpeg(std::span<const std::uint8_t> rgba,
                                                      int width, int height);

// Draws the given pages at 640 px wide on the calling thread, in the given order; pages that
// cannot be drawn are left out. An image too large or an encoder failure fails the whole call.
Result<std::vector<PagePreview>> pdf_render_previews_jpeg(const std::string& path,
                                                          std::span<const std::uint32_t> pages);

// "/tmp/a.pdf" -> "/tmp/a.preview.jpg"; "/tmp/doc" and "/tmp/.doc" gain ".preview.jpg".
std::string preview_output_path(const std::string& value);

// The OV_PDFIUM_CHECK self-check: reports where PDFium was found and whether it loaded, and
// when `value` names a regular file draws its page 1 beside it. Writes "[pdfium]" lines only.
void pdfium_self_check(const std::string& value);

}  // namespace orvanta
